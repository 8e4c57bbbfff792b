// The real Tovrin on Linux facilities with logind and the screen saver mocked
// on private buses: a stored keep-awake scene without conditions holds the
// machine through a logind inhibitor from launch until quit.

#include "DBusTestSupport.hpp"

#include "TovrinCore/PlatformPreferences.hpp"
#include "TovrinCore/RecordCoding.hpp"

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>

namespace tovrin {
namespace {

using namespace dbustesting;
namespace fs = std::filesystem;

// Answers the inhibitors known to logind on the given system bus as the plain text of
// systemd-inhibit, which the test searches for words. The bus address is changed in the child's
// environment alone. The call blocks for up to ten seconds, and a listing that is not done by then
// is killed and gives an empty text.
std::string inhibitors(const QString& systemBus)
{
    QProcess list;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", systemBus);
    environment.insert("SYSTEMD_PAGER", "");
    list.setProcessEnvironment(environment);
    list.start("systemd-inhibit", {"--list", "--no-pager"});
    if (!list.waitForFinished(10000)) {
        list.kill();
        list.waitForFinished();
        return {};
    }
    return list.readAllStandardOutput().toStdString();
}

// Starts the program on a prepared settings file and expects the inhibitor to appear without any
// further action, then to be gone after SIGTERM. The scene has to be written before the launch,
// since nothing changes the settings afterwards.
TEST(SceneWakeProgram, AKeepAwakeSceneHoldsTheMachineUntilQuit)
{
    // The buses are declared before the mocks that live on them, so they are destroyed last.
    PrivateBus system;
    PrivateBus session;
    ASSERT_TRUE(system.isConnected() && session.isConnected());
    MockService logind(system, true, "logind", "org.freedesktop.login1");
    MockService screenSaver(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(logind.started() && screenSaver.started());

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path root = home.path().toStdString();
    fs::create_directories(root / "config" / "tovrin");
    fs::create_directories(root / "run");
    // Mode 0700, as a runtime directory is expected to be closed to other users.
    fs::permissions(root / "run", fs::perms::owner_all);
    // A scene as the scenes page saves it: keep-awake on, no conditions.
    PlatformScene desk("Desk");
    desk.keepAwake = true;
    // Encoding uses the program's own record code, so the stored form follows any change to it. It
    // can fail, hence the check before the record is dereferenced.
    const auto record = coding::encodeDocument(PlatformPreferences({}, {}, {desk}, std::nullopt));
    ASSERT_TRUE(record.has_value());
    // The record is JSON itself and would need its quotes escaped inside another JSON string.
    // Base64 uses no character that needs escaping, so it can be pasted between the quotes below.
    const QByteArray data = QByteArray::fromStdString(*record).toBase64();
    // The temporary stream closes the file at the end of the statement, so the program finds it
    // complete.
    std::ofstream(root / "config" / "tovrin" / "defaults.json")
        << R"({"platform.preferences.v1": {"data": ")" << data.toStdString() << R"("}})";

    auto environment = QProcessEnvironment::systemEnvironment();
    // Inherited display and platform settings are dropped, so the test does not depend on the
    // session it is run from.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TOVRIN_PLATFORM", "TOVRIN_SIM_DIR"}) {
        environment.remove(name);
    }
    // Whatever the program derives from the home directory also lands in the temporary folder, not
    // in the real home of the user running the test.
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    environment.insert("XDG_STATE_HOME", QString::fromStdString((root / "state").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "run").string()));
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    environment.insert("DBUS_SESSION_BUS_ADDRESS", session.address());

    QProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.setProcessChannelMode(QProcess::ForwardedChannels);
    tovrin.start(TOVRIN_APP_BINARY, {});
    ASSERT_TRUE(tovrin.waitForStarted(10000));
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both words are looked for in the same listing. The program needs a while to start
            // and read its scene, so the listing is repeated for up to a minute.
            const auto text = inhibitors(system.address());
            return text.find("Tovrin") != std::string::npos && text.find("idle") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << inhibitors(system.address());

    ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    // The exit code below means something only once the process has ended, so a program that hangs
    // on quitting stops the test here.
    ASSERT_TRUE(tovrin.waitForFinished(30000));
    EXPECT_EQ(tovrin.exitCode(), 0);
    // No polling here: an inhibitor still listed after the process has ended is a failure.
    EXPECT_EQ(inhibitors(system.address()).find("Tovrin"), std::string::npos);
}

}  // namespace
}  // namespace tovrin
