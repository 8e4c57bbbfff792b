// The serial operation chain and the mode operations, over a fake clamshell
// whose switch the test holds, fails or lets through.

#include "ShellTestSupport.hpp"

#include "Tovrin/Look/Strings.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace shelltesting;
using testing::eventually;

QCoro::Task<void> record(std::vector<int>* order, int step)
{
    order->push_back(step);
    co_return;
}

QCoro::Task<void> capture(QCoro::Task<PhoneLinkHost::Reply> request, std::optional<PhoneLinkHost::Reply>* out)
{
    *out = co_await request;
}

TEST(OperationChain, RunsInQueueOrderAndNothingInsideEnqueue)
{
    Shell shell;
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    auto& app = shell.launch();
    shell.clamshell->hold = true;

    std::vector<int> order;
    app.model().onSelectMode(AwakeMode::always);  // waits in the switch
    app.enqueue([&order] { return record(&order, 2); });
    app.enqueue([&order] { return record(&order, 3); });
    EXPECT_TRUE(shell.clamshell->calls.empty()) << "enqueue ran an operation itself";

    ASSERT_TRUE(eventually([&] { return shell.clamshell->inFlight == 1; }));
    // Later operations wait for the held one.
    QCoreApplication::processEvents();
    EXPECT_TRUE(order.empty());

    shell.clamshell->hold = false;
    shell.settle();
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_EQ(shell.clamshell->calls, (std::vector<bool>{true}));
    EXPECT_EQ(app.state().mode(), AwakeMode::always);
}

TEST(OperationChain, QuitDuringAPendingChangeEndsAfterItWithSleepBackOn)
{
    Shell shell;
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    auto& app = shell.launch();
    shell.clamshell->hold = true;
    app.model().onSelectMode(AwakeMode::always);
    ASSERT_TRUE(eventually([&] { return shell.clamshell->inFlight == 1; }));

    app.requestQuit();
    app.requestQuit();  // a repeat while quitting is ignored
    EXPECT_TRUE(app.isQuitting());
    // Give the chain every chance to end too early.
    eventually([] { return false; }, 100ms);
    EXPECT_EQ(shell.terminations, 0);

    shell.clamshell->hold = false;
    ASSERT_TRUE(eventually([&] { return shell.terminations == 1; }));
    shell.settle();
    EXPECT_EQ(shell.terminations, 1);
    EXPECT_EQ(shell.clamshell->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(shell.clamshell->disabled, false);
    EXPECT_TRUE(shell.power->held.empty());
    EXPECT_EQ(shell.defaults->boolValue(SleepManager::flagKey), false);
    EXPECT_FALSE(app.timer().countdown().has_value());
}

TEST(OperationChain, ADurationChosenWhileAChangeWaitsRestartsTheCountdownAtOnce)
{
    Shell shell;
    shell.defaults->setString(AppState::modeKey, "always");
    shell.defaults->setString(AppState::selectedDurationKey, "minutes15");
    auto& app = shell.launch();
    ASSERT_TRUE(app.timer().countdown().has_value());
    const auto now = Countdown::Clock::now();
    EXPECT_LE(app.timer().countdown()->remaining(now), 900);

    shell.clamshell->hold = true;
    app.model().onToggleClamshell();  // lid prevention on: waits in the switch
    ASSERT_TRUE(eventually([&] { return shell.clamshell->inFlight == 1; }));
    app.model().onSelectDuration(KeepDuration::hours2);
    EXPECT_GT(app.timer().countdown()->remaining(Countdown::Clock::now()), 3600);
    EXPECT_EQ(app.model().selectedDuration(), KeepDuration::hours2);

    shell.clamshell->hold = false;
    shell.settle();
    EXPECT_GT(app.timer().countdown()->remaining(Countdown::Clock::now()), 3600);
    // The assertions were not taken again for the duration.
    EXPECT_EQ(shell.power->creations, 2);
}

TEST(OperationChain, APhoneCommandGoingStaleWhileQueuedIsRefused)
{
    Shell shell;
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    auto& app = shell.launch();
    shell.clamshell->hold = true;
    app.model().onSelectMode(AwakeMode::always);
    ASSERT_TRUE(eventually([&] { return shell.clamshell->inFlight == 1; }));

    bool valid = true;
    std::optional<PhoneLinkHost::Reply> reply;
    auto request = capture(app.model().mobile().handle(RemoteCommand::wake("off"), [&] { return valid; }),
                           &reply);
    valid = false;  // the session ends while the command waits
    shell.clamshell->hold = false;
    ASSERT_TRUE(eventually([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->error, std::string(AppDelegate::revokedError));
    EXPECT_EQ(app.state().mode(), AwakeMode::always);
    EXPECT_EQ(reply->status.awake, "always");
}

TEST(OperationChain, TheCountdownsEndSwitchesTheModeOffLikeAUserChoice)
{
    Shell shell;
    auto& app = shell.launch();
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    app.model().onSelectMode(AwakeMode::always);
    shell.settle();
    ASSERT_TRUE(shell.holdsSystem());
    // The countdown itself ends on its first tick past a short deadline.
    app.timer().start(0.05);
    ASSERT_TRUE(eventually([&] { return app.state().mode() == AwakeMode::off && app.chainIdle(); }));
    EXPECT_TRUE(shell.power->held.empty());
    EXPECT_EQ(shell.clamshell->disabled, false);
    EXPECT_EQ(app.model().mode(), AwakeMode::off);
    EXPECT_FALSE(app.model().remainingText().has_value());
}

TEST(OperationChain, RecoveryAfterAnInterruptedRunSwitchesSleepOnAndTellsTheUser)
{
    Shell shell;
    shell.defaults->setBool(SleepManager::flagKey, true);
    shell.clamshell->disabled = true;
    shell.launch();
    EXPECT_EQ(shell.clamshell->disabled, false);
    EXPECT_EQ(shell.defaults->boolValue(SleepManager::flagKey), false);
    ASSERT_TRUE(eventually([&] { return !shell.alerts->shown.empty(); }));
    EXPECT_EQ(shell.alerts->shown.front().first, Strings::text("notify.recovered.title"));
    EXPECT_EQ(shell.alerts->shown.front().second, Strings::text("notify.recovered.body"));
}

// What remains when lid-closed prevention cannot be switched on.
struct FallBackCase {
    const char* name;
    // The stored mode, or for a user's choice the mode chosen (from "off").
    AwakeMode mode;
    bool agentRunning;
    // How the failing change comes about. Except at launch, the launch
    // succeeds and the switch fails afterwards.
    enum class Trigger { launch, userMode, agentChange, lidToggle, displayToggle } trigger;
    AwakeMode expectedMode;
    bool expectedStoredLid;
    bool expectedShownLid;
    bool expectedSystem;
    bool expectedDisplay;
    bool expectedCountdown;
};

class FallBacks : public ::testing::TestWithParam<FallBackCase> {};

TEST_P(FallBacks, LeaveTheStateTheRulesAskFor)
{
    using Trigger = FallBackCase::Trigger;
    const auto& c = GetParam();
    Shell shell;
    shell.defaults->setString(AppState::modeKey,
                              std::string(rawValue(c.trigger == Trigger::userMode ? AwakeMode::off : c.mode)));
    // The lid toggle switches prevention on; the other cases start with it on.
    shell.defaults->setBool(AppState::preventClamshellKey, c.trigger != Trigger::lidToggle);
    if (c.agentRunning) {
        shell.watcher->tasks = {RunningTask{"claude:1", "Claude Code", WallClock::now()}};
        shell.watcher->idle = false;
    }
    shell.clamshell->failDisable = c.trigger == Trigger::launch;
    auto& app = shell.launch();
    // From here on the switch fails, and sleep is on as far as the system says.
    shell.clamshell->failDisable = true;
    shell.clamshell->disabled = false;
    switch (c.trigger) {
    case Trigger::launch:
        break;
    case Trigger::userMode:
        app.model().onSelectMode(c.mode);
        break;
    case Trigger::agentChange:
        shell.watcher->report({RunningTask{"codex:1", "Codex", WallClock::now()}});
        ASSERT_TRUE(eventually([&] { return !shell.clamshell->calls.empty(); }));
        break;
    case Trigger::lidToggle:
        app.model().onToggleClamshell();
        break;
    case Trigger::displayToggle:
        app.model().onToggleDisplaySleep();
        break;
    }
    shell.settle();

    EXPECT_EQ(app.state().mode(), c.expectedMode);
    EXPECT_EQ(app.state().preventClamshell(), c.expectedStoredLid);
    EXPECT_EQ(app.model().preventClamshell(), c.expectedShownLid);
    EXPECT_EQ(shell.holdsSystem(), c.expectedSystem);
    EXPECT_EQ(shell.holdsDisplay(), c.expectedDisplay);
    EXPECT_EQ(app.timer().countdown().has_value(), c.expectedCountdown);
    EXPECT_EQ(shell.clamshell->disabled, false);
}

using T = FallBackCase::Trigger;
INSTANTIATE_TEST_SUITE_P(
    Shell, FallBacks,
    ::testing::Values(
        // A user's "always" returns to "off" with the lid option off and nothing held.
        FallBackCase{"userAlways", AwakeMode::always, false, T::userMode, AwakeMode::off, false, false, false, false,
                     false},
        // The launch restore keeps "always" without the lid for this run.
        FallBackCase{"launchAlways", AwakeMode::always, false, T::launch, AwakeMode::always, true, false, true, true,
                     true},
        // A user's "agentOnly" with an agent at work drops the lid option and retries.
        FallBackCase{"userAgentOnly", AwakeMode::agentOnly, true, T::userMode, AwakeMode::agentOnly, false, false,
                     true, true, false},
        // An agent starting drops the lid for this run only.
        FallBackCase{"agentChange", AwakeMode::agentOnly, false, T::agentChange, AwakeMode::agentOnly, true, false,
                     true, true, false},
        // Restored "agentOnly" with an agent at work: automatic, so only for this run.
        FallBackCase{"launchAgentOnly", AwakeMode::agentOnly, true, T::launch, AwakeMode::agentOnly, true, false, true,
                     true, false},
        // The lid toggle in "always" turns the option off; the assertions stay.
        FallBackCase{"lidToggleAlways", AwakeMode::always, false, T::lidToggle, AwakeMode::always, false, false, true,
                     true, true},
        // The display toggle in "agentOnly" turns the lid off, retries, and lets the display sleep.
        FallBackCase{"displayToggleAgentOnly", AwakeMode::agentOnly, true, T::displayToggle, AwakeMode::agentOnly,
                     false, false, true, false, false},
        // The lid toggle in "off" only stores the option.
        FallBackCase{"lidToggleOff", AwakeMode::off, false, T::lidToggle, AwakeMode::off, true, true, false, false,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperationChain, AUserChoiceTriesTheLidAgainAfterALaunchFallBack)
{
    Shell shell;
    shell.defaults->setString(AppState::modeKey, "always");
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    shell.clamshell->failDisable = true;
    auto& app = shell.launch();
    ASSERT_TRUE(app.clamshellDegraded());
    shell.clamshell->failDisable = false;
    app.model().onSelectMode(AwakeMode::always);
    shell.settle();
    EXPECT_FALSE(app.clamshellDegraded());
    EXPECT_EQ(shell.clamshell->disabled, true);
    EXPECT_TRUE(app.model().preventClamshell());
}

TEST(OperationChain, AgentOnlyWithoutAgentsStopsTheManager)
{
    Shell shell;
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    auto& app = shell.launch();
    app.model().onSelectMode(AwakeMode::agentOnly);
    shell.settle();
    EXPECT_TRUE(shell.power->held.empty());
    EXPECT_TRUE(shell.watcher->started);

    shell.watcher->report({RunningTask{"claude:a", "Claude Code", WallClock::now()}});
    ASSERT_TRUE(eventually([&] { return shell.holdsSystem() && app.chainIdle(); }));
    EXPECT_EQ(shell.clamshell->disabled, true);
    EXPECT_TRUE(app.model().agentActivity().isRunning());
    EXPECT_EQ(app.model().agentMonitorText(), "Claude Code");

    shell.watcher->report({});
    ASSERT_TRUE(eventually([&] { return !shell.holdsSystem() && app.chainIdle(); }));
    EXPECT_EQ(shell.clamshell->disabled, false);
}

TEST(OperationChain, AgentChangesWhileTheChainWaitsFoldIntoOneQueuedOperation)
{
    Shell shell;
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    shell.watcher->tasks = {RunningTask{"claude:1", "Claude Code", WallClock::now()}};
    shell.watcher->idle = false;
    auto& app = shell.launch();
    shell.clamshell->hold = true;
    app.model().onSelectMode(AwakeMode::agentOnly);  // waits for the password prompt
    ASSERT_TRUE(eventually([&] { return shell.clamshell->inFlight == 1; }));

    for (int i = 0; i < 10; ++i) {
        shell.watcher->report({RunningTask{"claude:1", "Claude Code", WallClock::now()}});
        eventually([] { return false; }, std::chrono::milliseconds(5));
    }
    EXPECT_EQ(app.pendingOperations(), 1u);
    shell.clamshell->hold = false;
    shell.settle();
    EXPECT_TRUE(shell.holdsSystem());
}

TEST(OperationChain, AnAutomaticAttemptThatWasRefusedIsNotRepeatedEveryTick)
{
    Shell shell;
    shell.defaults->setString(AppState::modeKey, "agentOnly");
    shell.defaults->setBool(AppState::preventClamshellKey, true);
    auto& app = shell.launch();
    // A hung helper: every switch is refused and leaves the state unknown.
    shell.clamshell->failDisable = true;
    shell.clamshell->failEnable = true;
    shell.clamshell->unconfirmed = true;
    const auto before = shell.clamshell->calls.size();

    for (int i = 0; i < 5; ++i) {
        shell.watcher->report({RunningTask{"claude:1", "Claude Code", WallClock::now()}});
        eventually([&] { return !app.chainIdle(); }, std::chrono::milliseconds(200));
        shell.settle();
    }
    // One attempt and its retry without the lid; no more prompts after that.
    EXPECT_EQ(shell.clamshell->calls.size() - before, 2u);
    EXPECT_TRUE(shell.holdsSystem());

    // A user action tries again.
    app.model().onSelectMode(AwakeMode::agentOnly);
    shell.settle();
    EXPECT_GT(shell.clamshell->calls.size() - before, 2u);
}

}  // namespace
}  // namespace tovrin
