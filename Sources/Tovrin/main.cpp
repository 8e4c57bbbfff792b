// The Tovrin entry point: one instance per session, the application
// delegate, and one quit path for the user, the card and the signals.

#include "Tovrin/AppDelegate.hpp"
#include "Tovrin/AppFacilitiesFactory.hpp"
#include "Tovrin/LibraryExit.hpp"
#include "Tovrin/Appearance.hpp"
#include "Tovrin/PopoverController.hpp"
#include "Tovrin/QuitSignals.hpp"
#include "Tovrin/SingleInstance.hpp"
#include "Tovrin/Strings.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinDirectChannel/DirectChannels.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {

// Without a display the application still runs, on the offscreen platform.
void chooseHeadlessPlatform()
{
    // Either variable being set counts as a display, even with an empty value, since getenv
    // returns null only for an unset one. A QT_QPA_PLATFORM that is already set is left alone.
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!display && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to run before QApplication is constructed, because Qt reads QT_QPA_PLATFORM and loads
    // its platform plugin there.
    chooseHeadlessPlatform();
    tovrin::prepareDirectChannels();
    QApplication application(argc, argv);
    tovrin::setApplicationDirectChannels(tovrin::directChannels());
    QApplication::setApplicationName("Tovrin");
    // The application lives on in the tray or headless, so closing a dialog or the card must not
    // end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);

    tovrin::SingleInstance instance(tovrin::SingleInstance::standardFolder());
    tovrin::AppDelegate* delegate = nullptr;
    // The callback holds the `delegate` variable by reference, not its present value. A reopen
    // request that arrives before the delegate is built finds null and is dropped; later ones
    // reach it.
    switch (instance.claim([&delegate] {
        if (delegate != nullptr) {
            delegate->applicationShouldHandleReopen();
        }
    })) {
    case tovrin::SingleInstance::Outcome::first:
        // Even the first instance can carry an error text. It is printed as a warning and the
        // start goes on.
        if (!instance.error().isEmpty()) {
            std::fprintf(stderr, "Tovrin: %s\n", qPrintable(instance.error()));
        }
        break;
    case tovrin::SingleInstance::Outcome::handedOver:
        std::fprintf(stderr, "Tovrin already runs; it was asked to show itself.\n");
        return 0;
    case tovrin::SingleInstance::Outcome::unreachable:
        std::fprintf(stderr, "Tovrin already runs but does not answer.\n");
        return 1;
    case tovrin::SingleInstance::Outcome::failed:
        std::fprintf(stderr, "Tovrin: %s\n", qPrintable(instance.error()));
        return 1;
    }

    auto run = tovrin::makeRunFacilities(QCoreApplication::applicationFilePath().toStdString());
    // With a display the tray icon and its card replace the headless forms.
    const bool windows = QGuiApplication::platformName() != "offscreen";
    // Created even without windows, so that the reset at the end of main needs no check. The
    // popover does not exist yet, and its target is set once it does.
    auto forwarding = std::make_shared<tovrin::ForwardingStatusItem>();
    if (windows) {
        tovrin::captureSystemAppearance();
        tovrin::apply(tovrin::storedAppearance(*run.facilities.defaults));
        run.facilities.statusItem = forwarding;
        run.facilities.alerts = std::make_shared<tovrin::MessageBoxAlertPresenter>();
        if (!run.simulated) {
            // No settings pane enables the helper here: show the command.
            auto logged = run.facilities.openHelperSettings;
            // Both captures are copies: `logged` keeps the earlier function, which the new one
            // calls first, and `alerts` is the message box presenter set just above. Neither
            // refers to `run.facilities`, which is moved from below.
            auto alerts = run.facilities.alerts;
            run.facilities.openHelperSettings = [logged, alerts] {
                logged();
                alerts->inform(tovrin::Strings::text("panel.helper.enableTitle"),
                               "sudo systemctl enable --now " + std::string(tovrin::HelperInstallation::socketUnit));
            };
        }
    }
    // Changes to `run.facilities` have to come before this move. `run.simulated` and `run.missing`
    // lie outside it and stay readable for the start message.
    tovrin::AppDelegate appDelegate(std::move(run.facilities));
    delegate = &appDelegate;
    tovrin::QuitSignals quitSignals([&appDelegate] { appDelegate.requestQuit(); });
    // Declared after the delegate and therefore destroyed before it, so the model and Wi-Fi
    // controller it was given outlive it.
    std::unique_ptr<tovrin::PopoverController> popover;
    if (windows) {
        popover = std::make_unique<tovrin::PopoverController>(appDelegate.model(), &appDelegate.wifi(),
                                                              [&appDelegate] { appDelegate.requestQuit(); });
        forwarding->setTarget(popover.get());
    }

    // A zero timer fires only once exec runs the event loop, when the signal handling and the
    // popover are in place. For a simulated, windowless run with pid 4242 the message begins
    // "Tovrin runs without a window (pid 4242, simulated platform)".
    QTimer::singleShot(0, &appDelegate, [&appDelegate, &run, windows] {
        appDelegate.applicationDidFinishLaunching();
        const auto pid = static_cast<long>(::getpid());
        std::fprintf(stderr,
                     "Tovrin runs %s (pid %ld%s), awake mode \"%s\". "
                     "Stop it with Ctrl+C or: kill %ld\n",
                     windows ? "in the system tray" : "without a window", pid,
                     run.simulated ? ", simulated platform" : "",
                     std::string(tovrin::rawValue(appDelegate.state().mode())).c_str(), pid);
        for (const auto& line : run.missing) {
            std::fprintf(stderr, "Tovrin: not available: %s\n", line.c_str());
        }
        std::fflush(stderr);
    });
    tovrin::setLibraryExitEndsAtOnce(true);
    const int status = QApplication::exec();
    tovrin::setLibraryExitEndsAtOnce(false);
    // A run of the watcher may still be under way: let it end before the
    // application object it reports to goes.
    QThreadPool::globalInstance()->waitForDone();
    // The delegate's facilities may still share this item while the locals are destroyed, and the
    // popover goes before the delegate. Clearing the target keeps the item from forwarding to a
    // destroyed popover.
    forwarding->setTarget(nullptr);
    return status;
}
