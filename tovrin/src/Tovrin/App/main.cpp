// The Tovrin entry point: one instance per session, the application
// delegate, and one quit path for the user, the card and the signals.

#include "Tovrin/App/AppDelegate.hpp"
#include "Tovrin/App/AppFacilitiesFactory.hpp"
#include "Tovrin/App/LibraryExit.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/DesktopSettings.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"
#include "Tovrin/Shell/QuitSignals.hpp"
#include "Tovrin/Shell/SingleInstance.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "TovrinPlatform/OffMainThread.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinDirectChannel/DirectChannels.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"
#include "support/standard_output.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>
#endif

namespace {

constexpr const char* usage = "usage: Tovrin [-h | --help | --version]";

bool knownOption(std::string_view option)
{
    return option == "--help" || option == "-h" || option == "--version";
}

// What was printed must have reached standard output's file (the C library
// writes it only as the program ends): else the reason, and status 1. A
// reader that closed the pipe ends the program by SIGPIPE.
int finishAnswer()
{
    if (const auto lost = orvane::support::standard_output::finish()) {
        std::fprintf(stderr, "Tovrin: cannot write to standard output: %s\n", lost->c_str());
        return 1;
    }
    return 0;
}

// Tovrin takes no arguments but these, one at a time, which print and end
// before anything is opened or written. None: start the application.
std::optional<int> answerCommandLine(int argc, char** argv)
{
    if (argc < 2) {
        return std::nullopt;
    }
    for (int i = 1; i < argc; ++i) {
        if (!knownOption(argv[i])) {
            std::fprintf(stderr, "Tovrin: unknown argument '%s'; %s\n", argv[i], usage);
            return 2;
        }
    }
    if (argc > 2) {
        std::fprintf(stderr, "Tovrin: one option at a time; %s\n", usage);
        return 2;
    }
    const std::string_view option(argv[1]);
    if (option == "--version") {
        std::printf("Tovrin %s\n", TOVRIN_VERSION);
        return finishAnswer();
    }
    std::printf("%s\n\n"
                "Keeps this computer awake while you, or your coding agents, work; keeps the\n"
                "lid from sleeping, chooses Wi-Fi networks by your rules, keeps Tailscale on\n"
                "or off, and lets a paired phone see and change all of it. It lives in the\n"
                "system tray; without a tray its card opens in a window, and without a\n"
                "display it runs headless.\n\n"
                "  -h, --help  print this help and exit\n"
                "  --version   print the version and exit\n\n"
                "TOVRIN_PLATFORM=sim runs it in the simulated world, kept in TOVRIN_SIM_DIR.\n",
                usage);
    return finishAnswer();
}

// Without a display the application still runs, on the offscreen platform.
// An empty variable names no display (and Qt takes an empty platform as none).
void chooseHeadlessPlatform()
{
    namespace environment = orvane::support::environment;
    const bool display = environment::value("DISPLAY") || environment::value("WAYLAND_DISPLAY");
    if (!display && !environment::value("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The leak check of the sanitizer builds runs after the display is closed,
// and closing it unloads Mesa's GL driver: what the driver still held would be
// reported as a leak of a module with no name, and end the run with status 1.
// Kept loaded until the end, its globals are scanned like every other
// library's, and whatever is still reported names its module.
void keepModulesLoadedForTheLeakCheck()
{
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &paths);
    for (const auto& path : paths) {
        dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    // The quit signals get handlers of their own below; they must not stay blocked.
    orvane::support::take_inherited_signals({});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    if (const auto status = answerCommandLine(argc, argv)) {
        return *status;
    }
    chooseHeadlessPlatform();
    tovrin::prepareDirectChannels();
    QApplication application(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
    // Post routines run before the application object closes the display.
    qAddPostRoutine(keepModulesLoadedForTheLeakCheck);
#endif
    tovrin::setApplicationDirectChannels(tovrin::directChannels());
    QApplication::setApplicationName("Tovrin");
    QApplication::setQuitOnLastWindowClosed(false);

    // With a display the tray icon and its card replace the headless forms.
    const bool windows = QGuiApplication::platformName() != "offscreen";
    tovrin::SingleInstance instance(tovrin::SingleInstance::standardFolder());
    tovrin::AppDelegate* delegate = nullptr;
    switch (instance.claim([&delegate, windows] {
        if (delegate != nullptr) {
            delegate->applicationShouldHandleReopen();
        }
        return windows;
    })) {
    case tovrin::SingleInstance::Outcome::first:
        if (!instance.error().isEmpty()) {
            std::fprintf(stderr, "Tovrin: %s\n", qPrintable(instance.error()));
        }
        break;
    case tovrin::SingleInstance::Outcome::handedOver:
        std::fprintf(stderr, "Tovrin already runs; it was asked to show itself.\n");
        return 0;
    case tovrin::SingleInstance::Outcome::runsWithoutDisplay:
        std::fprintf(stderr, "Tovrin already runs, without a display, so it has no window to show.\n");
        return 0;
    case tovrin::SingleInstance::Outcome::unreachable:
        std::fprintf(stderr, "Tovrin already runs but does not answer.\n");
        return 1;
    case tovrin::SingleInstance::Outcome::failed:
        std::fprintf(stderr, "Tovrin: %s\n", qPrintable(instance.error()));
        return 1;
    }

    auto run = tovrin::makeRunFacilities(QCoreApplication::applicationFilePath().toStdString());
    auto forwarding = std::make_shared<tovrin::ForwardingTrayIcon>();
    if (windows) {
        tovrin::captureSystemAppearance();
        tovrin::apply(tovrin::storedAppearance(*run.facilities.defaults));
        tovrin::DesktopContrast::follow(QDBusConnection::sessionBus());
        tovrin::DesktopMotion::follow(QDBusConnection::sessionBus());
        // Before any window shows, so the very first Tab is seen.
        tovrin::followKeyboardNavigation();
        tovrin::WindowPlacement::keepWindowsOnScreen();
        run.facilities.trayIcon = forwarding;
        run.facilities.alerts = std::make_shared<tovrin::MessageBoxAlertPresenter>();
        if (!run.simulated) {
            // No settings pane enables the helper here: show the command.
            auto logged = run.facilities.openHelperSettings;
            auto alerts = run.facilities.alerts;
            run.facilities.openHelperSettings = [logged, alerts] {
                logged();
                alerts->inform(tovrin::Strings::text("panel.helper.enableTitle"),
                               "sudo systemctl enable --now " + std::string(tovrin::HelperInstallation::socketUnit));
            };
        }
    }
    tovrin::AppDelegate appDelegate(std::move(run.facilities));
    delegate = &appDelegate;
    tovrin::QuitSignals quitSignals([&appDelegate] { appDelegate.requestQuit(); });
    std::unique_ptr<tovrin::TrayCard> popover;
    if (windows) {
        popover = std::make_unique<tovrin::TrayCard>(appDelegate.model(), &appDelegate.wifi(),
                                                              [&appDelegate] { appDelegate.requestQuit(); });
        forwarding->setTarget(popover.get());
    }

    QTimer::singleShot(0, &appDelegate, [&appDelegate, &run, &popover] {
        appDelegate.applicationDidFinishLaunching();
        for (auto& line : tovrin::missingForFeatures(appDelegate.wifi().platform(), run.simulated)) {
            run.missing.push_back(std::move(line));
        }
        const auto pid = static_cast<long>(::getpid());
        const char* where = !popover              ? "without a window"
                            : popover->usesWindow() ? "in a window, since no system tray is running"
                                                    : "in the system tray";
        std::fprintf(stderr,
                     "Tovrin runs %s (pid %ld%s), awake mode \"%s\". "
                     "Stop it with Ctrl+C or: kill %ld\n",
                     where, pid,
                     run.simulated ? ", simulated platform" : "",
                     std::string(tovrin::rawValue(appDelegate.state().mode())).c_str(), pid);
        for (const auto& line : run.notices) {
            std::fprintf(stderr, "Tovrin: %s\n", line.c_str());
        }
        for (const auto& line : run.missing) {
            std::fprintf(stderr, "Tovrin: not available: %s\n", line.c_str());
        }
        std::fflush(stderr);
    });
    tovrin::setLibraryExitEndsAtOnce(true);
    const int status = QApplication::exec();
    tovrin::setLibraryExitEndsAtOnce(false);
    // A run of the watcher may still be under way: let it end before the
    // application object it reports to goes. A call to a service that does
    // not answer is not waited for.
    QThreadPool::globalInstance()->waitForDone();
    tovrin::endOffMainThreadCalls();
    forwarding->setTarget(nullptr);
    return status;
}
