#pragma once
// The environment the real Tovrin (or tovrin_phone) runs in for a test: a temporary folder with
// the configuration, state and runtime folders inside it, and the simulated world in its "sim"
// folder, so that nothing of the machine's own is read or written. No display: a test that wants
// one adds DISPLAY afterwards.

#include <QProcessEnvironment>
#include <QString>

namespace tovrin::testing {

// `root` holds config/, state/, run/ (which the caller makes owner-only, as a runtime folder is)
// and sim/; `home` is the HOME folder, root itself or a folder inside it.
inline QProcessEnvironment simulatedHomeEnvironment(const QString& root, const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", root + "/config");
    environment.insert("XDG_STATE_HOME", root + "/state");
    environment.insert("XDG_RUNTIME_DIR", root + "/run");
    environment.insert("TOVRIN_PLATFORM", "sim");
    environment.insert("TOVRIN_SIM_DIR", root + "/sim");
    return environment;
}

}  // namespace tovrin::testing
