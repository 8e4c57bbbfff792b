/*
 * Builds the set of services one run of the application works with, and collects in plain lines
 * what this machine cannot offer. One reading of the environment picks the simulated or the Linux
 * form of each service that differs between them; the rest are the same in both. The log is made
 * first and the settings next, because later services are built with them. A service that finds
 * its backing absent is still handed over, and a line in the missing list tells the person. A
 * second check, made against the features and scenes switched on, asks the message buses only for
 * what those need.
 */
#include "Tovrin/App/AppFacilitiesFactory.hpp"

#include "Tovrin/Shell/AgentActivityWatcher.hpp"
#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/DBusPowerAssertionBackend.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinPlatform/LinuxProcessInspector.hpp"
#include "TovrinPlatform/RunningApplications.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"
#include "TovrinPlatform/WiFiRadioFacilities.hpp"
#include "TovrinPlatform/Syslog.hpp"
#include "TovrinPlatform/WakeNotifier.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin {

namespace {

bool simulatedPlatform()
{
    // The match is exact: "SIM", an empty value or an unset variable all select Linux.
    const char* platform = std::getenv("TOVRIN_PLATFORM");
    return platform != nullptr && std::string_view(platform) == "sim";
}

// The simulated world has no settings pane: it notes that one was opened.
void noteOpenedSettings(const std::string& world)
{
    // Opening a file does not create its folder, so the folder is made first. Each call appends
    // one line, so the file counts the openings; if it cannot be opened, the note is dropped.
    QDir().mkpath(QString::fromStdString(world));
    QFile file(QString::fromStdString(world + "/opened-settings"));
    if (file.open(QIODevice::Append)) {
        file.write("helper\n");
    }
}

}  // namespace

RunFacilities makeRunFacilities(const std::string& programPath)
{
    RunFacilities run;
    run.simulated = simulatedPlatform();
    // A reference, so the services are filled in place inside the value returned at the end.
    auto& facilities = run.facilities;
    facilities.log = std::make_shared<Syslog>();
    // A settings file that cannot be used is kept aside before anything is
    // read from it: the person is told at start where it went; what happens
    // later is told as it happens.
    auto defaults = std::make_shared<JsonFileUserDefaults>(JsonFileUserDefaults::standardPath());
    defaults->settle();
    for (auto& notice : defaults->takeNotices()) {
        // The log line is built before the notice is moved into the list, since the move may leave
        // it empty.
        facilities.log->write("Tovrin: " + notice);
        run.notices.push_back(std::move(notice));
    }
    // Set only after the start-up notices were taken: those wait in the list for the caller to
    // print, while later ones go straight to the log and standard error. The handler holds its own
    // share of the log, because the caller moves the facilities out of the result.
    defaults->setNoticeHandler([log = facilities.log](const std::string& notice) {
        log->write("Tovrin: " + notice);
        std::fprintf(stderr, "Tovrin: %s\n", notice.c_str());
        std::fflush(stderr);
    });
    facilities.defaults = defaults;
    ClamshellFacilities clamshell = makeClamshellFacilities();
    // Read before the facilities are moved into the clamshell object below.
    if (clamshell.unavailable) {
        run.missing.push_back("the clamshell helper and the sleep switch: " + *clamshell.unavailable +
                              ", so the lid cannot be kept from sleeping");
    }
    facilities.clamshell =
        std::make_shared<ClamshellAdapter>(std::make_shared<Clamshell>(std::move(clamshell), facilities.log));
    AgentActivityWatcher::Options watching;
    watching.executable = AgentActivityWatcher::standardExecutable();
    facilities.watcher = std::make_shared<AgentActivityWatcher>(watching);
    // Headless forms by default; with a display, main puts its own tray icon and alerts in their
    // place before the delegate is built.
    facilities.trayIcon = std::make_shared<HeadlessTrayIcon>();
    facilities.alerts = std::make_shared<StandardErrorAlertPresenter>();
    // The simulated world keeps its login item in its own folder, never
    // among the desktop's real ones.
    facilities.loginItem = std::make_shared<XdgAutostartLoginItem>(
        run.simulated ? std::filesystem::path(simulatedWorldFolder()) / "autostart" / "tovrin.desktop"
                      : XdgAutostartLoginItem::standardPath(),
        programPath, facilities.log);
    facilities.processes = std::make_shared<LinuxProcessInspector>();
    // Needs the settings and the log already in place: before their assignment above, both
    // pointers are null.
    facilities.location = makeLocationManager(facilities.defaults, std::make_shared<LocationQuestionDialog>(), facilities.log);
    facilities.terminate = [] { QCoreApplication::exit(0); };

    if (run.simulated) {
        const std::string world = simulatedWorldFolder();
        // What the simulated facilities read: one that cannot read it answers as
        // unavailable, so the reason is said once, here.
        if (const auto read = SimulatedWorldFile(world).read(); !read) {
            run.missing.push_back("the simulated world (" + read.error() + ")");
        }
        facilities.powerBackend = std::make_shared<SimulatedPowerAssertionBackend>(world);
        // The folder is captured by value, since the function outlives this block.
        facilities.openHelperSettings = [world] { noteOpenedSettings(world); };
    } else {
        auto dbus = std::make_shared<DBusPowerAssertionBackend>(QDBusConnection::systemBus(),
                                                                QDBusConnection::sessionBus());
        for (const auto& line : dbus->missingServices()) {
            run.missing.push_back(line);
        }
        facilities.powerBackend = dbus;
        auto log = facilities.log;
        facilities.openHelperSettings = [log] {
            log->write("Tovrin: enable the helper with: sudo systemctl enable --now " +
                       std::string(HelperInstallation::socketUnit));
        };
    }
    facilities.tailscaleClient = run.simulated ? makeSimulatedTailscaleClient(simulatedWorldFolder(), facilities.log)
                                               : makeLinuxTailscaleClient(facilities.log);
    // The two arms make different types, so the first is converted to the base pointer to give the
    // expression one common type.
    facilities.wake = run.simulated ? std::shared_ptr<WakeNotifier>(std::make_shared<SimulatedWakeNotifier>(simulatedWorldFolder()))
                                    : std::make_shared<LogindWakeNotifier>(QDBusConnection::systemBus());
    const WiFiRadioFacilities radio = makeWiFiRadioFacilities(facilities.log);
    std::shared_ptr<SecretStore> keychain;
    if (run.simulated) {
        // Held in memory only, so simulated passwords end with the process and never reach the
        // desktop's keyring.
        keychain = std::make_shared<InMemorySecretStore>();
        facilities.applications = std::make_shared<SimulatedRunningApplications>(simulatedWorldFolder());
    } else {
        keychain = std::make_shared<LibsecretStore>();
        auto applications = std::make_shared<SystemdRunningApplications>(QDBusConnection::sessionBus());
        if (!applications->hasUserManager()) {
            run.missing.push_back("running applications: no systemd user manager on the session bus");
        }
        facilities.applications = applications;
    }
    facilities.wifiPasswords =
        std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
    // Shares the password store assigned just above, so the radio and the facilities' other users
    // see the same entries.
    facilities.wifiRadio = std::make_shared<WiFiRadio>(
        WiFiRadio::Facilities{radio.radio, facilities.wifiPasswords, radio.power, WiFiRadio::systemClock()});
    const QFileInfo orvane(QString::fromStdString(watching.executable));
    // Both tests are needed: a folder with search permission also counts as executable.
    if (!orvane.isFile() || !orvane.isExecutable()) {
        run.missing.push_back("agent watching: no orvane program at " + watching.executable);
    }
    return run;
}

// Reads the settings as they stand at the call, so main asks only after launch.
std::vector<std::string> missingForFeatures(const PlatformPreferences& platform, bool simulated)
{
    std::vector<std::string> missing;
    if (simulated) {
        return missing;
    }
    const bool wifi = platform.plugins.contains(PlatformFeature::wifi);
    const bool devices = platform.plugins.contains(PlatformFeature::devices);
    // Takes the condition to test as a member function pointer. Disabled scenes count for nothing,
    // and an empty list gives false. With the Wi-Fi feature off and one enabled scene that needs
    // location but no networks, only GeoClue is looked for.
    auto scenesNeed = [&](bool (PlatformPredicate::*test)() const) {
        return std::any_of(platform.scenes.begin(), platform.scenes.end(), [test](const PlatformScene& scene) {
            return scene.enabled && (scene.condition.predicate.*test)();
        });
    };
    const QDBusConnection system = QDBusConnection::systemBus();
    const QDBusConnection session = QDBusConnection::sessionBus();
    if ((wifi || scenesNeed(&PlatformPredicate::needsNetworks)) &&
        !busOffers(system, QStringLiteral("org.freedesktop.NetworkManager"))) {
        missing.push_back("NetworkManager (org.freedesktop.NetworkManager) on the system bus: Wi-Fi networks "
                          "cannot be seen or joined");
    }
    if ((wifi || scenesNeed(&PlatformPredicate::needsLocation)) &&
        !busOffers(system, QStringLiteral("org.freedesktop.GeoClue2"))) {
        missing.push_back("GeoClue (org.freedesktop.GeoClue2) on the system bus: the computer's position is "
                          "unknown, so place conditions cannot be met");
    }
    // Scenes play no part here. The last wording can assume the devices feature is on, because the
    // outer test has ruled out both being off.
    if ((wifi || devices) && !busOffers(session, QStringLiteral("org.freedesktop.secrets"))) {
        const char* what = wifi && devices ? "Wi-Fi passwords and the paired phone cannot be kept"
                           : wifi          ? "Wi-Fi passwords cannot be kept"
                                           : "the paired phone cannot be kept";
        missing.push_back(std::string("the Secret Service (org.freedesktop.secrets) on the session bus: ") + what);
    }
    return missing;
}

}  // namespace tovrin
