// The keeper over a scripted client and a manual clock: what it checks,
// when it acts, what it reports, and what a late result may not do.

#include "Common/CoroutineTesting.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "ShellTestSupport.hpp"
#include "TailscaleTestSupport.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Tailscale/TailscaleController.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/WakeNotifier.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using tailscaletesting::ManualKeeperClock;
using tailscaletesting::ScriptedTailscaleClient;

// Runs a TailscaleController against a scripted client, in-memory defaults and a hand-moved clock,
// so that a minute of checks costs no real minute. A typical test prepares the fakes, calls
// make(), acts on the controller and waits with settle() for the check to end. It then reads what
// happened from the client's list of calls, the events gathered here and the stored mode. The
// fakes are shared with the controller, so a test can change the client's answers between checks,
// or while one is held in flight.
struct Keeper {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ScriptedTailscaleClient> client = std::make_shared<ScriptedTailscaleClient>();
    std::shared_ptr<ManualKeeperClock> clock = std::make_shared<ManualKeeperClock>();
    std::shared_ptr<WakeNotifier> wake = std::make_shared<WakeNotifier>();
    // Null until make() has run; settle() and advance() use it, so they come after.
    std::unique_ptr<TailscaleController> controller;
    std::vector<std::string> events;

    Keeper() { testing::ensureCoreApplication(); }

    // Apart from the constructor, so that a test can first store a mode or put another wake
    // notifier in place. The callback holds `this`: the Keeper must stay where it is from here on.
    // It is attached after construction, so an event sent by the controller's constructor would
    // not be gathered.
    TailscaleController& make()
    {
        controller = std::make_unique<TailscaleController>(defaults, client, clock, wake);
        controller->onEvent = [this](const std::string& text) { events.push_back(text); };
        return *controller;
    }

    // Waits until the worker has nothing more to do.
    void settle()
    {
        // Holds at once for a controller that was never started. On a timeout ASSERT_TRUE leaves
        // only settle(); the test that called it is marked failed but runs on.
        ASSERT_TRUE(eventually([this] { return !controller->isChecking(); }));
    }

    void advance(std::chrono::seconds by)
    {
        // A repeat that falls due must have set the controller checking before this returns, or
        // settle() would find it idle and come back too early.
        clock->advance(by);
        settle();
    }
};

TEST(TailscaleController, ReadsOnlyAnExactStoredModeAndStartsInMonitor)
{
    struct Case {
        std::optional<std::string> stored;
        TailscaleMode preferred;
    };
    // Near misses count as no choice: "KeepOn" and "keepOn " differ from a mode by one letter's
    // case and by one space, and both give monitor.
    for (const auto& c : std::vector<Case>{{std::nullopt, TailscaleMode::monitor},
                                           {"keepOn", TailscaleMode::keepOn},
                                           {"keepOff", TailscaleMode::keepOff},
                                           {"KeepOn", TailscaleMode::monitor},
                                           {"keepOn ", TailscaleMode::monitor},
                                           {"", TailscaleMode::monitor}}) {
        Keeper keeper;
        if (c.stored) {
            keeper.defaults->setString("tailscale.mode.v1", *c.stored);
        }
        auto& controller = keeper.make();
        EXPECT_EQ(controller.preferredMode(), c.preferred) << c.stored.value_or("(none)");
        // The stored mode is only known at this point, not in force: that takes
        // applyPreferredMode().
        EXPECT_EQ(controller.mode(), TailscaleMode::monitor);
        EXPECT_EQ(controller.state(), TailscaleState::checking);
        EXPECT_TRUE(keeper.events.empty());
        // Reading repairs nothing: a value that is no mode stays as it was, and a missing one
        // stays missing.
        EXPECT_EQ(keeper.defaults->stringValue("tailscale.mode.v1"), c.stored);
    }
}

TEST(TailscaleController, AdoptsTheStoredModeOnceWithOneEvent)
{
    Keeper keeper;
    keeper.defaults->setString("tailscale.mode.v1", "keepOff");
    auto& controller = keeper.make();
    controller.applyPreferredMode();
    // The mode is in force by now, so this call must add no second "Keep off".
    controller.applyPreferredMode();
    EXPECT_EQ(controller.mode(), TailscaleMode::keepOff);
    EXPECT_EQ(keeper.events, std::vector<std::string>{"Keep off"});
    // Not started: nothing was asked of the client.
    EXPECT_TRUE(keeper.client->calls.empty());
}

TEST(TailscaleController, SelectingTheModeInForceDoesNothing)
{
    Keeper keeper;
    auto& controller = keeper.make();
    controller.select(TailscaleMode::monitor);
    // A write here would turn the mode a controller starts with into a stored choice.
    EXPECT_FALSE(keeper.defaults->contains("tailscale.mode.v1"));
    EXPECT_TRUE(keeper.events.empty());
}

TEST(TailscaleController, MonitorOnlyReadsTheStatus)
{
    Keeper keeper;
    keeper.client->current = TailscaleState::disconnected;
    auto& controller = keeper.make();
    controller.start();
    keeper.settle();
    keeper.advance(15s);
    // One reading at the start and one from the repeat at 15 s. Both find the same state, so the
    // event below is sent once.
    EXPECT_EQ(keeper.client->calls, (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(controller.state(), TailscaleState::disconnected);
    EXPECT_EQ(keeper.events, std::vector<std::string>{"Disconnected"});
    EXPECT_FALSE(keeper.defaults->contains("tailscale.mode.v1"));
}

TEST(TailscaleController, TheModeAsksForTheActionItNeeds)
{
    struct Case {
        TailscaleMode mode;
        TailscaleState state;
        std::optional<std::string> action;
    };
    // With keepOn just two of the listed states lead to an action, and needsLogin is left alone.
    // With keepOff, connecting and offline count as on and are disconnected too.
    for (const auto& c : std::vector<Case>{
             {TailscaleMode::keepOn, TailscaleState::disconnected, "connect"},
             {TailscaleMode::keepOn, TailscaleState::clientClosed, "launch"},
             {TailscaleMode::keepOn, TailscaleState::connected, std::nullopt},
             {TailscaleMode::keepOn, TailscaleState::needsLogin, std::nullopt},
             {TailscaleMode::keepOn, TailscaleState::notInstalled, std::nullopt},
             {TailscaleMode::keepOff, TailscaleState::connected, "disconnect"},
             {TailscaleMode::keepOff, TailscaleState::connecting, "disconnect"},
             {TailscaleMode::keepOff, TailscaleState::offline, "disconnect"},
             {TailscaleMode::keepOff, TailscaleState::disconnected, std::nullopt},
             {TailscaleMode::keepOff, TailscaleState::clientClosed, std::nullopt},
         }) {
        Keeper keeper;
        keeper.client->current = c.state;
        auto& controller = keeper.make();
        // Chosen before the start, so that the first check already runs in this mode and the list
        // of calls has no earlier reading in it.
        controller.select(c.mode);
        controller.start();
        keeper.settle();
        std::vector<std::string> expected{"status"};
        if (c.action) {
            // The state is read again after an action. The script lets the action succeed without
            // changing the state, so the second reading still finds it unwanted, and no second
            // action may follow from that.
            expected = {"status", *c.action, "status"};
        }
        EXPECT_EQ(keeper.client->calls, expected) << rawValue(c.mode) << " " << caseName(c.state);
    }
}

TEST(TailscaleController, AFailedConnectIsReportedOnceAndRetriedAfterAMinute)
{
    Keeper keeper;
    keeper.client->current = TailscaleState::disconnected;
    // Makes the client's actions fail while its status can still be read.
    keeper.client->applies = false;
    auto& controller = keeper.make();
    controller.select(TailscaleMode::keepOn);
    controller.start();
    keeper.settle();
    EXPECT_TRUE(controller.actionFailed());
    EXPECT_EQ(keeper.client->count("connect"), 1u);
    const std::vector<std::string> firstEvents{"Keep on", "Disconnected", "The last Tailscale action failed"};
    EXPECT_EQ(keeper.events, firstEvents);

    // Checks every 15 s, but no attempt before 60 s have passed.
    keeper.advance(15s);
    keeper.advance(15s);
    keeper.advance(15s);
    EXPECT_EQ(keeper.client->count("connect"), 1u);
    // Two readings round the first attempt, then one each at 15, 30 and 45 s: 2 + 3 = 5.
    EXPECT_EQ(keeper.client->count("status"), 5u);
    keeper.advance(15s);
    EXPECT_EQ(keeper.client->count("connect"), 2u);
    EXPECT_TRUE(controller.actionFailed());
    // The second attempt, at 60 s, failed as well, but the failure was already standing and is not
    // told again.
    EXPECT_EQ(keeper.events, firstEvents);

    // A success clears the note and sends no failure text.
    keeper.client->applies = true;
    keeper.client->afterSuccess = TailscaleState::connected;
    // The last attempt was at 60 s, so the next is due at 120 s, which this reaches exactly.
    keeper.advance(60s);
    EXPECT_EQ(keeper.client->count("connect"), 3u);
    EXPECT_FALSE(controller.actionFailed());
    EXPECT_EQ(controller.state(), TailscaleState::connected);
    EXPECT_EQ(keeper.events.back(), "Connected");
}

TEST(TailscaleController, ASuccessThatLeavesTheClientAwayIsRetriedAfterFifteenSecondsUnreported)
{
    Keeper keeper;
    keeper.client->current = TailscaleState::disconnected;
    auto& controller = keeper.make();
    controller.select(TailscaleMode::keepOn);
    controller.start();
    keeper.settle();
    EXPECT_FALSE(controller.actionFailed());
    // Moves the clock alone: at 14 s no repeat is due, and the check comes from refresh(). It
    // finds the client still disconnected but must not connect again yet.
    keeper.clock->advance(14s);
    controller.refresh();
    keeper.settle();
    EXPECT_EQ(keeper.client->count("connect"), 1u);
    keeper.advance(1s);
    // At 15 s the wait after a success is over; after a failure it would have lasted until 60 s.
    EXPECT_EQ(keeper.client->count("connect"), 2u);
    EXPECT_EQ(keeper.events, (std::vector<std::string>{"Keep on", "Disconnected"}));
}

TEST(TailscaleController, AModeChangeDuringACheckDropsItAndChecksAgainAtOnce)
{
    Keeper keeper;
    keeper.client->current = TailscaleState::disconnected;
    keeper.client->applies = false;
    auto& controller = keeper.make();
    controller.select(TailscaleMode::keepOn);
    controller.start();
    keeper.settle();
    // The failure matters for what follows: it leaves both a note and a wait until 60 s, and the
    // mode change must clear the two.
    ASSERT_TRUE(controller.actionFailed());
    keeper.events.clear();

    keeper.client->hold = true;
    keeper.client->current = TailscaleState::connected;
    keeper.clock->advance(15s);
    // The worker reaches the client in its own time. Selecting before that would not catch a check
    // under way.
    ASSERT_TRUE(eventually([&] { return keeper.client->inFlight == 1; }));
    // Compared with the count so far, since the steps above may have cancelled too.
    const auto cancelsBefore = keeper.client->cancels;
    controller.select(TailscaleMode::keepOff);
    EXPECT_EQ(keeper.client->cancels, cancelsBefore + 1);
    EXPECT_FALSE(controller.actionFailed());
    // The new answers are set before the hold is lifted, because the next check runs as soon as
    // the held one lets go.
    keeper.client->applies = true;
    keeper.client->afterSuccess = TailscaleState::disconnected;
    keeper.client->hold = false;
    keeper.settle();
    // The held check published nothing; the new one, with no back-off,
    // disconnected at once.
    EXPECT_EQ(keeper.events, (std::vector<std::string>{"Keep off", "Connected", "Disconnected"}));
    // The clock stands at 15 s. Had the wait from the failed connect stayed, nothing would be
    // tried before 60 s.
    EXPECT_EQ(keeper.client->count("disconnect"), 1u);
    EXPECT_EQ(keeper.defaults->stringValue("tailscale.mode.v1"), "keepOff");
}

TEST(TailscaleController, StopDuringACheckPublishesNothingFromIt)
{
    Keeper keeper;
    keeper.client->current = TailscaleState::connected;
    auto& controller = keeper.make();
    // Set before the start, so that the very first reading is the one caught.
    keeper.client->hold = true;
    controller.start();
    ASSERT_TRUE(eventually([&] { return keeper.client->inFlight == 1; }));
    controller.stop();
    EXPECT_EQ(keeper.client->cancels, 1);
    keeper.client->hold = false;
    keeper.settle();
    // The held reading would have said connected. The state is still the one the controller was
    // made with, so the late answer was dropped.
    EXPECT_EQ(controller.state(), TailscaleState::checking);
    EXPECT_TRUE(keeper.events.empty());
    EXPECT_EQ(keeper.client->calls.size(), 1u);
    EXPECT_EQ(keeper.clock->liveRepeats(), 0);
}

TEST(TailscaleController, StartingTwiceKeepsOneTimerAndOneWakeObserver)
{
    Keeper keeper;
    auto& controller = keeper.make();
    controller.start();
    controller.start();
    keeper.settle();
    EXPECT_EQ(keeper.clock->liveRepeats(), 1);
    // Taken as it stands, since the second start() may or may not have asked for a check of its
    // own.
    const auto before = keeper.client->count("status");
    emit keeper.wake->woke();
    keeper.settle();
    // A second observer would ask again during the check the first began, and that would make
    // before + 2.
    EXPECT_EQ(keeper.client->count("status"), before + 1);
}

TEST(TailscaleController, RequestsDuringACheckFoldIntoOneMore)
{
    Keeper keeper;
    auto& controller = keeper.make();
    keeper.client->hold = true;
    controller.start();
    ASSERT_TRUE(eventually([&] { return keeper.client->inFlight == 1; }));
    controller.refresh();
    emit keeper.wake->woke();
    controller.refresh();
    keeper.client->hold = false;
    keeper.settle();
    // The one under way and one for the three requests together, not four.
    EXPECT_EQ(keeper.client->count("status"), 2u);
}

TEST(TailscaleController, NothingIsCheckedWhileNotStartedButAChoiceIsKept)
{
    Keeper keeper;
    auto& controller = keeper.make();
    controller.refresh();
    emit keeper.wake->woke();
    controller.select(TailscaleMode::keepOn);
    keeper.clock->advance(60s);
    // settle() would prove nothing here, as an idle controller passes it at once. Running the
    // event loop gives a queued request its chance to show.
    QCoreApplication::processEvents();
    EXPECT_TRUE(keeper.client->calls.empty());
    EXPECT_EQ(controller.mode(), TailscaleMode::keepOn);
    EXPECT_EQ(keeper.defaults->stringValue("tailscale.mode.v1"), "keepOn");

    // Stopped again after running: the wake observer is gone too.
    controller.start();
    keeper.settle();
    controller.stop();
    const auto calls = keeper.client->calls.size();
    emit keeper.wake->woke();
    // Four intervals of 15 s: a timer left behind would have called the client.
    keeper.clock->advance(60s);
    QCoreApplication::processEvents();
    EXPECT_EQ(keeper.client->calls.size(), calls);
}

TEST(TailscaleController, EveryStateAndModeHasATitle)
{
    for (auto state : allTailscaleStates) {
        // A key without a text is expected to come back as the key itself, so a title that starts
        // with "tailscale." is one nobody wrote.
        EXPECT_EQ(title(state).rfind("tailscale.", 0), std::string::npos) << caseName(state);
    }
    for (auto mode : allTailscaleModes) {
        EXPECT_EQ(title(mode).rfind("tailscale.", 0), std::string::npos) << rawValue(mode);
    }
    EXPECT_NE(Strings::text("tailscale.actionFailed"), "tailscale.actionFailed");
    EXPECT_EQ(title(TailscaleState::clientClosed), "Tailscale daemon stopped");
}

TEST(TailscaleController, LogindSayingTheMachineWokeAsksForOneCheck)
{
    // Declared before the keeper, so that it is destroyed after the notifier that uses its
    // connection.
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    ASSERT_TRUE(bus.startTemplate("logind", "org.freedesktop.login1")) << bus.failure();
    Keeper keeper;
    // Replaced before make(), which hands the pointer to the controller.
    keeper.wake = std::make_shared<LogindWakeNotifier>(bus.connection());
    auto& controller = keeper.make();
    controller.start();
    keeper.settle();
    ASSERT_EQ(keeper.client->count("status"), 1u);

    // logind sends PrepareForSleep with true before the machine sleeps and with false once it has
    // woken.
    auto emitSleep = [&](bool starting) {
        auto reply = bus.mock("org.freedesktop.login1", "EmitSignal",
                              {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                               QStringLiteral("b"), QVariantList{starting}},
                              QStringLiteral("/org/freedesktop/login1"));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    emitSleep(true);
    emitSleep(false);
    // Waits for the count and not with settle(): the signal comes over the bus, and until it
    // arrives the controller is idle.
    ASSERT_TRUE(eventually([&] { return keeper.client->count("status") == 2u; }));
    keeper.settle();
    // Going to sleep asked for nothing.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(keeper.client->count("status"), 2u);
}

}  // namespace
}  // namespace tovrin
