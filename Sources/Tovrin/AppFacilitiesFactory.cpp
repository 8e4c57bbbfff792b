/*
 * Gathers the facilities a run works with, once, before the application uses them. An environment
 * variable picks between two variants, which differ here in how the helper's settings are opened
 * and in what is listed as missing; the rest is built the same way for both. The result is
 * returned by value, and its callbacks capture what they need by value, so they outlive this call.
 */
#include "Tovrin/AppFacilitiesFactory.hpp"

#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"
#include "TovrinPlatform/LinuxProcessInspector.hpp"
#include "TovrinPlatform/Syslog.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>

namespace tovrin {

namespace {

bool simulatedPlatform()
{
    const char* platform = std::getenv("TOVRIN_PLATFORM");
    // The view compares characters, not pointers, and the match is exact: "SIM" or an empty value
    // counts as not simulated.
    return platform != nullptr && std::string_view(platform) == "sim";
}

// The simulated world has no settings pane: it notes that one was opened.
void noteOpenedSettings(const std::string& world)
{
    QDir().mkpath(QString::fromStdString(world));
    QFile file(QString::fromStdString(world + "/opened-settings"));
    // Appending leaves one line per opening, so repeated openings can be counted; if the file
    // cannot be opened, nothing is noted.
    if (file.open(QIODevice::Append)) {
        file.write("helper\n");
    }
}

}  // namespace

RunFacilities makeRunFacilities(const std::string& programPath)
{
    RunFacilities run;
    run.simulated = simulatedPlatform();
    auto& facilities = run.facilities;
    facilities.defaults = std::make_shared<JsonFileUserDefaults>(JsonFileUserDefaults::standardPath());
    facilities.log = std::make_shared<Syslog>();
    facilities.powerBackend = makePowerAssertionBackend();
    // The log goes in here, so facilities.log has to be assigned before this line.
    facilities.clamshell =
        std::make_shared<ClamshellAdapter>(std::make_shared<Clamshell>(makeClamshellFacilities(), facilities.log));
    facilities.watcher = std::make_shared<MissingAgentActivityWatcher>();
    facilities.statusItem = std::make_shared<HeadlessStatusItem>();
    facilities.alerts = std::make_shared<StandardErrorAlertPresenter>();
    facilities.loginItem = std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::standardPath(), programPath);
    facilities.processes = std::make_shared<LinuxProcessInspector>();
    // Ends the event loop with code 0; the code after exec() still runs.
    facilities.terminate = [] { QCoreApplication::exit(0); };

    if (run.simulated) {
        const std::string world = simulatedWorldFolder();
        facilities.openHelperSettings = [world] { noteOpenedSettings(world); };
    } else {
        auto log = facilities.log;
        facilities.openHelperSettings = [log] {
            log->write("Tovrin: enable the helper with: sudo systemctl enable --now " +
                       std::string(HelperInstallation::socketUnit));
        };
        run.missing.push_back("power assertions: no Linux backend in this build, so the awake modes hold nothing");
    }
    run.missing.push_back("agent watching: the orvane runs are not wired in this build");
    return run;
}

}  // namespace tovrin
