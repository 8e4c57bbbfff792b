// What launch wires together: scenes holding the machine awake, the optional
// features, the agent watcher's starting and stopping, reopening.

#include "ShellTestSupport.hpp"

#include "Tovrin/Look/Strings.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace shelltesting;
using testing::eventually;

PlatformScene keepAwakeScene(std::string name)
{
    PlatformScene scene(std::move(name));
    scene.keepAwake = true;
    return scene;
}

TEST(ShellWiring, TwoScenesHoldingTheMachineArePublishedInSceneOrder)
{
    Shell shell;
    auto& app = shell.launch();
    PlatformPreferences platform = app.wifi().platform();
    // The scene in the middle does not ask for wakefulness, so the published names skip it and
    // keep the order of the rest: Office, then Build.
    platform.scenes = {keepAwakeScene("Office"), PlatformScene("Quiet"), keepAwakeScene("Build")};
    app.wifi().setPlatform(platform);
    EXPECT_EQ(app.model().sceneWakeSources(), (std::vector<std::string>{"Office", "Build"}));
    EXPECT_TRUE(app.scenePower().hasSystem());
    EXPECT_FALSE(app.scenePower().hasDisplay());
    EXPECT_TRUE(shell.status->active);
    // The mode's assertions are not involved.
    EXPECT_FALSE(app.power().hasSystem());

    // With no scene left the assertion must go as well as the names, and the tray icon turns
    // inactive.
    platform.scenes.clear();
    app.wifi().setPlatform(platform);
    EXPECT_TRUE(app.model().sceneWakeSources().empty());
    EXPECT_TRUE(shell.power->held.empty());
    EXPECT_FALSE(shell.status->active);
}

TEST(ShellWiring, ASceneAssertionThatCannotBeTakenPublishesNoNames)
{
    Shell shell;
    auto& app = shell.launch();
    // Set before the scene is added, so the request that the scene causes is the one that fails.
    // The names must then stay empty, because they would claim a hold that does not exist.
    shell.power->failCreation = true;
    PlatformPreferences platform = app.wifi().platform();
    platform.scenes = {keepAwakeScene("Office")};
    app.wifi().setPlatform(platform);
    EXPECT_TRUE(app.model().sceneWakeSources().empty());
    EXPECT_FALSE(app.model().isHoldingAwake());
}

TEST(ShellWiring, QuitReleasesTheSceneAssertion)
{
    Shell shell;
    auto& app = shell.launch();
    PlatformPreferences platform = app.wifi().platform();
    platform.scenes = {keepAwakeScene("Office")};
    app.wifi().setPlatform(platform);
    // Without this check the final one would also pass if the scene had never taken an assertion.
    ASSERT_FALSE(shell.power->held.empty());
    app.requestQuit();
    // Termination is waited for before the assertions are read, and the count must be exactly one.
    ASSERT_TRUE(eventually([&] { return shell.terminations == 1; }));
    EXPECT_TRUE(shell.power->held.empty());
}

TEST(ShellWiring, TheDevicesFeatureRunsThePhoneLinkAndTheWatcher)
{
    Shell shell;
    auto& app = shell.launch();
    EXPECT_FALSE(shell.watcher->started);
    PlatformPreferences platform = app.wifi().platform();
    platform.plugins = {PlatformFeature::devices, PlatformFeature::tailscale};
    app.wifi().setPlatform(platform);
    EXPECT_TRUE(app.model().mobile().isRestored());
    EXPECT_TRUE(app.model().tailscale().isStarted());
    EXPECT_TRUE(shell.watcher->started);

    // An unchanged feature set restarts nothing.
    app.model().tailscale().stop();
    // The link was stopped by hand just above as a probe: if an unchanged set were applied again,
    // it would be running afterwards.
    app.updatePlugins();
    EXPECT_FALSE(app.model().tailscale().isStarted());

    // Dropping one feature while keeping the other must stop the phone link and the watcher that
    // came with it.
    platform.plugins = {PlatformFeature::tailscale};
    app.wifi().setPlatform(platform);
    EXPECT_FALSE(app.model().mobile().isRestored());
    EXPECT_FALSE(shell.watcher->started);
}

TEST(ShellWiring, TheWatcherRunsWhileAnyoneNeedsIt)
{
    Shell shell;
    auto& app = shell.launch();
    EXPECT_FALSE(shell.watcher->started);
    // Three needs are tried in turn: an observer, the Wi-Fi mode and the awake mode. The first two
    // are withdrawn before the next begins, which shows that one alone is enough to run the
    // watcher.
    app.model().onObserveAgents(true);
    EXPECT_TRUE(shell.watcher->started);
    app.model().onObserveAgents(false);
    EXPECT_FALSE(shell.watcher->started);

    // The Wi-Fi engine waiting for agents needs it too.
    app.wifi().selectMode(WiFiMode::waitForAgent, false);
    EXPECT_TRUE(shell.watcher->started);
    app.wifi().selectMode(WiFiMode::off, false);
    EXPECT_FALSE(shell.watcher->started);

    app.model().onSelectMode(AwakeMode::agentOnly);
    // The mode change is given time to finish before the watcher is checked, unlike the two needs
    // above.
    shell.settle();
    EXPECT_TRUE(shell.watcher->started);
}

TEST(ShellWiring, AnUnknownAgentStateShowsUnavailableEvenWithTasksListed)
{
    Shell shell;
    shell.watcher->tasks = {{"claude:1", "Claude Code", WallClock::now()}};
    // An empty idle value means the state is unknown. The text then says unavailable although a
    // task is listed, while the activity still counts as running.
    shell.watcher->idle = std::nullopt;
    auto& app = shell.launch();
    EXPECT_EQ(app.model().agentMonitorText(), Strings::text("panel.agent.unavailable"));
    EXPECT_TRUE(app.model().agentActivity().isRunning());

    // Three tasks with two distinct names: the repeated name appears once in the text, and the
    // order differs from the list, where "Pi" comes first.
    shell.watcher->tasks = {{"pi:2", "Pi", WallClock::now()}, {"claude:1", "Claude Code", WallClock::now()},
                            {"claude:3", "Claude Code", WallClock::now()}};
    shell.watcher->idle = false;
    app.syncModel();
    EXPECT_EQ(app.model().agentMonitorText(), "Claude Code, Pi");

    shell.watcher->tasks.clear();
    shell.watcher->available = false;
    app.syncModel();
    EXPECT_EQ(app.model().agentActivity(), AgentActivityUI::unavailable());
}

TEST(ShellWiring, TheCardOpensByItselfOnlyOnTheFirstLaunch)
{
    Shell first;
    first.launch();
    EXPECT_EQ(first.status->cards, 1);

    Shell later;
    // A stored mode is enough for the launch to count as a later one, so it must be written before
    // launch().
    later.defaults->setString(AppState::modeKey, "off");  // an earlier version's setting
    later.launch();
    EXPECT_EQ(later.status->cards, 0);
}

TEST(ShellWiring, ReopeningShowsTheCardOnlyWithoutAVisibleWindow)
{
    Shell shell;
    // The stored mode keeps the launch itself from opening the card, so the count starts at 0 and
    // the first reopening makes it 1.
    shell.defaults->setString(AppState::modeKey, "off");
    auto& app = shell.launch();
    app.applicationShouldHandleReopen();
    EXPECT_EQ(shell.status->cards, 1);
    shell.status->visibleWindow = true;
    app.applicationShouldHandleReopen();
    // Still 1: the second reopening found a visible window and added no card.
    EXPECT_EQ(shell.status->cards, 1);
}

TEST(ShellWiring, TheTrayBadgeFollowsTheNetworkWaitingForItsPassword)
{
    Shell shell;
    auto& app = shell.launch();
    EXPECT_EQ(shell.status->passwordNeeded, std::nullopt);
    // The badge carries the network's name and not just a flag, and an empty value removes it
    // again.
    app.wifi().setPasswordNeededForSwitch("Office");
    EXPECT_EQ(shell.status->passwordNeeded, "Office");
    app.wifi().setPasswordNeededForSwitch(std::nullopt);
    EXPECT_EQ(shell.status->passwordNeeded, std::nullopt);
}

TEST(ForwardingTrayIcon, ATrayMadeLateGetsTheIconAndBadgeSetBefore)
{
    ForwardingTrayIcon forwarding;
    forwarding.setActive(true);
    forwarding.setPasswordNeeded("Office");
    RecordingTrayIcon tray;
    // Attaching the target must replay both values set earlier, since the new tray has received
    // neither call. Later changes go straight through, as the last check shows.
    forwarding.setTarget(&tray);
    EXPECT_TRUE(tray.active);
    EXPECT_EQ(tray.passwordNeeded, "Office");
    forwarding.setPasswordNeeded(std::nullopt);
    EXPECT_EQ(tray.passwordNeeded, std::nullopt);
}

TEST(ShellWiring, TheHelperApprovalHintAndTheEnableAction)
{
    Shell shell;
    // Both values are set before launch because the helper is registered during it; the check
    // below expects exactly one registration, with true.
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    shell.clamshell->helperStatus = HelperStatus::requiresApproval;
    auto& app = shell.launch();
    EXPECT_EQ(shell.clamshell->registrations, std::vector<bool>{true});
    EXPECT_TRUE(app.model().showHelperApprovalHint());
    // While approval is pending, the enable action leads to the helper settings, which must open
    // once.
    app.model().onEnableHelper();
    EXPECT_EQ(shell.helperSettingsOpened, 1);
}

}  // namespace
}  // namespace tovrin
