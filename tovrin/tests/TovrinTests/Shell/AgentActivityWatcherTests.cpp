// The agent watcher: over a scripted runner and clocks the test moves, then
// over the real orvane in a fixture home with a fake Claude Code.

#include "ShellTestSupport.hpp"

#include "Tovrin/Shell/AgentActivityWatcher.hpp"

#include "cli/orvane_run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tovrin {
namespace {

using namespace shelltesting;
using testing::eventually;
namespace detection_testing = orvane::detection_testing;
namespace cli_testing = orvane::cli_testing;
using AgentDetection::Activities;
using AgentDetection::Activity;
using AgentDetection::Provider;

// Results handed out one per run, in order; a run waits while `held`.
class ScriptedRuns {
public:
    // An empty optional stands for a failed run, while an empty Activities is a success that found
    // no sessions; the watcher treats the two differently.
    void push(std::optional<Activities> result)
    {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
        changed_.notify_all();
    }
    void hold(bool held)
    {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    // Counts runs that have begun, including one still waiting, so a test can tell that a held run
    // has reached the runner.
    int runs() const
    {
        std::lock_guard lock(mutex_);
        return runs_;
    }

    // The returned function keeps a pointer to this object and runs on the watcher's worker, so
    // the object has to outlive any run still waiting in it.
    AgentActivityWatcher::Runner runner()
    {
        return [this](const std::string&) {
            std::unique_lock lock(mutex_);
            // Counted before the wait; counted after it, a held run would stay invisible and tests
            // waiting for the count would time out.
            ++runs_;
            // A run also waits when nothing has been pushed, so a scan without a scripted result
            // stays in flight until a push arrives.
            changed_.wait(lock, [this] { return !held_ && !results_.empty(); });
            auto result = std::move(results_.front());
            results_.pop_front();
            return result;
        };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<Activities>> results_;
    bool held_ = false;
    int runs_ = 0;
};

Activities sessions(std::initializer_list<std::pair<const char*, Provider>> list)
{
    Activities activities;
    for (const auto& [key, provider] : list) {
        activities.insert(Activity{key, provider});
    }
    return activities;
}

// Drives a watcher by hand: results come from the script and time moves only when a test moves it,
// so timestamps can be compared exactly.
class WatcherModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureCoreApplication();
        // An executable that exists: the scripted runner never starts it.
        AgentActivityWatcher::Options options;
        options.executable = "/bin/true";
        // Long enough that no timed scan falls inside a test, which would take a scripted result
        // and upset the run counts.
        options.interval = std::chrono::hours(1);  // the test scans by hand
        options.runner = runs.runner();
        options.bootClock = [this] { return boot; };
        options.now = [this] { return wall; };
        watcher = std::make_unique<AgentActivityWatcher>(options);
        watcher->setOnChange([this] { ++changes; });
    }

    void TearDown() override
    {
        // Let a held run finish so no worker waits past the test.
        runs.hold(false);
        // Releasing the hold is not enough for a run that found the queue empty, so one last
        // result is queued for it. If no run is waiting, it simply stays unused.
        runs.push(std::nullopt);
        eventually([this] { return !watcher->scanInFlight(); });
    }

    // Hands out `result` for the next run, starts it and waits for it.
    void scanWith(std::optional<Activities> result)
    {
        runs.push(std::move(result));
        // Read before the scan starts, so that a count above it can only come from the new run.
        const int before = runs.runs();
        if (!watcher->isStarted()) {
            watcher->start();
        } else {
            watcher->scan();
        }
        // The count shows that a new run began, and the flag that it is over. A failed assertion
        // here returns only from this helper; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return runs.runs() > before && !watcher->scanInFlight(); }));
    }

    // Moves both clocks together, as ordinary time does. A test that needs to tell them apart
    // changes one of them directly.
    void advance(std::chrono::seconds by)
    {
        boot += by;
        wall += by;
    }

    // Declared before the watcher and so destroyed after it, because the watcher's runner points
    // into this object.
    ScriptedRuns runs;
    std::chrono::nanoseconds boot{std::chrono::hours(100)};
    WallClock::time_point wall = WallClock::now();
    std::unique_ptr<AgentActivityWatcher> watcher;
    int changes = 0;
};

TEST_F(WatcherModel, ATaskKeepsItsFirstSightingAndANewOneIsOrderedByTime)
{
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}}));
    const auto first = wall;
    advance(std::chrono::seconds(5));
    // The new sessions are listed with pi before codex, so the order checked below cannot simply
    // be the order given here.
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}, {"pi:b", Provider::pi}, {"codex:c", Provider::codex}}));
    advance(std::chrono::seconds(5));
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}, {"pi:b", Provider::pi}, {"codex:c", Provider::codex}}));
    // With the first scan at T, a keeps T while b and c get T+5; the third scan at T+10 moves none
    // of them.
    const auto& tasks = watcher->runningTasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].id, "claude-code:a");
    EXPECT_EQ(tasks[0].startedAt, first);
    EXPECT_EQ(tasks[0].name, "Claude Code");
    // Seen first in the same run: same time, ordered by id.
    EXPECT_EQ(tasks[1].id, "codex:c");
    EXPECT_EQ(tasks[2].id, "pi:b");
    EXPECT_EQ(tasks[1].startedAt, tasks[2].startedAt);
    // Every applied result calls onChange, changed or not.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(watcher->idleForWiFi(), false);

    // Vanishing and coming back is a new sighting.
    scanWith(sessions({{"pi:b", Provider::pi}, {"codex:c", Provider::codex}}));
    advance(std::chrono::seconds(5));
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}, {"pi:b", Provider::pi}, {"codex:c", Provider::codex}}));
    // It came back at T+15, later than the T+5 of the other two, so it now sorts last instead of
    // first.
    EXPECT_EQ(watcher->runningTasks().back().id, "claude-code:a");
    EXPECT_EQ(watcher->runningTasks().back().startedAt, wall);
}

TEST_F(WatcherModel, TwoFailuresChangeNothingVisibleAndTheThirdStartsGraceAndUnavailability)
{
    watcher->setGraceMinutes(3);
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}, {"codex:b", Provider::codex}}));
    ASSERT_EQ(changes, 1);
    scanWith(std::nullopt);
    scanWith(std::nullopt);
    // The first two failures in a row are silent: the list and availability stay as the last
    // success left them. Idleness is already unknown, though, and not through age, since no clock
    // has moved.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(watcher->runningTasks().size(), 2u);
    EXPECT_TRUE(watcher->isAvailable());
    EXPECT_FALSE(watcher->idleForWiFi().has_value());

    scanWith(std::nullopt);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(watcher->runningTasks().empty());
    EXPECT_FALSE(watcher->isAvailable());
    ASSERT_TRUE(watcher->graceEndsAt().has_value());
    // Grace counts from the scan that emptied the list, here the third failure: 3 minutes from
    // now, or 180 seconds in total.
    EXPECT_EQ(*watcher->graceEndsAt(), wall + std::chrono::minutes(3));
    EXPECT_EQ(watcher->graceTotal(), 180);

    // A success with tasks ends the grace period and restores availability.
    scanWith(sessions({{"codex:b", Provider::codex}}));
    EXPECT_TRUE(watcher->isAvailable());
    EXPECT_FALSE(watcher->graceEndsAt().has_value());
    EXPECT_EQ(watcher->graceTotal(), 0);
    EXPECT_EQ(watcher->runningTasks().front().startedAt, wall) << "first sightings were dropped with the list";
}

TEST_F(WatcherModel, GraceFollowsTheMinutesAtItsStartAndEndsAtTheFirstScanPastItsEnd)
{
    watcher->setGraceMinutes(5);
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}}));
    // Going from one task to none is what starts the grace period; this is a success, not a
    // failure.
    scanWith(Activities{});
    ASSERT_TRUE(watcher->graceEndsAt().has_value());
    const auto end = *watcher->graceEndsAt();
    // A new setting leaves a running grace period alone, so the end stays at 5 minutes and does
    // not move to 15.
    watcher->setGraceMinutes(15);
    EXPECT_EQ(*watcher->graceEndsAt(), end);

    // The machine slept past the end: the next scan ends it.
    advance(std::chrono::seconds(301));
    const int before = changes;
    scanWith(Activities{});
    EXPECT_FALSE(watcher->graceEndsAt().has_value());
    // A lower bound, so the test does not fix whether the end of grace and the applied result are
    // reported separately.
    EXPECT_GE(changes, before + 1);
    EXPECT_TRUE(watcher->isAvailable());
}

TEST_F(WatcherModel, NoGracePeriodAtZeroMinutes)
{
    watcher->setGraceMinutes(0);
    scanWith(sessions({{"claude-code:a", Provider::claudeCode}}));
    scanWith(Activities{});
    EXPECT_FALSE(watcher->graceEndsAt().has_value());
    // One call for each of the two scans, and none added for a grace period.
    EXPECT_EQ(changes, 2);
}

TEST_F(WatcherModel, IdlenessIsUnknownTwelveSecondsAfterTheLastSuccess)
{
    scanWith(Activities{});
    EXPECT_EQ(watcher->idleForWiFi(), true);
    // Only the boot clock moves, which shows that the age of a success is measured by it and not
    // by wall time. At 11 seconds the answer still holds; at exactly 12 it is gone.
    boot += std::chrono::seconds(11);
    EXPECT_EQ(watcher->idleForWiFi(), true);
    boot += std::chrono::seconds(1);
    EXPECT_FALSE(watcher->idleForWiFi().has_value());
}

TEST_F(WatcherModel, AResultArrivingAfterStopIsDroppedAndARestartRunsAgain)
{
    scanWith(Activities{});
    runs.hold(true);
    runs.push(sessions({{"claude-code:a", Provider::claudeCode}}));
    watcher->scan();
    ASSERT_TRUE(eventually([&] { return runs.runs() == 2; }));
    watcher->stop();
    watcher->start();
    // Stopping does not cancel the worker: the old run still counts as in flight after the
    // restart, so the new start has to wait for it.
    EXPECT_TRUE(watcher->scanInFlight());
    // The queue now holds a, then b. The held second run takes a, which is dropped, and the third
    // run takes b.
    runs.push(sessions({{"pi:b", Provider::pi}}));
    runs.hold(false);
    // The old result is dropped and a fresh run starts at once.
    ASSERT_TRUE(eventually([&] { return runs.runs() == 3 && !watcher->scanInFlight(); }));
    ASSERT_EQ(watcher->runningTasks().size(), 1u);
    EXPECT_EQ(watcher->runningTasks().front().id, "pi:b");

    runs.hold(true);
    runs.push(sessions({{"codex:c", Provider::codex}}));
    watcher->scan();
    ASSERT_TRUE(eventually([&] { return runs.runs() == 4; }));
    watcher->stop();
    runs.hold(false);
    ASSERT_TRUE(eventually([&] { return !watcher->scanInFlight(); }));
    // The pi task was listed before the stop, so this shows both that the old list is gone and
    // that the late codex result was not applied.
    EXPECT_TRUE(watcher->runningTasks().empty());
    EXPECT_FALSE(watcher->isStarted());
}

TEST(WatcherProgram, AMissingProgramIsUnavailableUntilAStartFindsIt)
{
    testing::ensureCoreApplication();
    detection_testing::TempDir folder;
    const auto program = folder / "orvane";
    AgentActivityWatcher::Options options;
    // The path is checked on disk even though a runner is supplied, so the fake runner does not
    // hide a missing program.
    options.executable = program.string();
    int runs = 0;
    options.runner = [&runs](const std::string&) {
        ++runs;
        return std::optional<Activities>(Activities{});
    };
    AgentActivityWatcher watcher(options);
    watcher.start();
    EXPECT_FALSE(watcher.isAvailable());
    EXPECT_FALSE(watcher.isStarted());
    // Not executable is missing too.
    detection_testing::write_file(program, "#!/bin/sh\n");
    watcher.start();
    EXPECT_FALSE(watcher.isStarted());
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    watcher.start();
    EXPECT_TRUE(watcher.isStarted());
    EXPECT_TRUE(watcher.isAvailable());
    // A count of one after three starts shows that the two refused starts never reached the
    // runner.
    ASSERT_TRUE(eventually([&] { return runs == 1 && !watcher.scanInFlight(); }));
}

// A wrapper that runs the real orvane in the fixture home, whatever the
// test process's own environment.
std::string wrapper(const detection_testing::TempDir& folder, const cli_testing::OrvaneHome& home)
{
    // env -i clears the inherited environment, so only the fixture's variables reach the program.
    // With exec, no shell is left between the watcher and the program.
    std::string script = "#!/bin/sh\nexec env -i";
    for (const auto& variable : home.env()) {
        // Each NAME=value pair is single-quoted to survive spaces; a value must not contain a
        // single quote itself, which would end the quoting early.
        script += " '" + variable + "'";
    }
    script += " '" + std::string(ORVANE_BINARY) + "' \"$@\"\n";
    const auto path = folder / "orvane";
    detection_testing::write_file(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

TEST(WatcherProgram, AWorkingClaudeCodeSessionOfTheRealWatcherIsCounted)
{
    testing::ensureCoreApplication();
    cli_testing::OrvaneHome home;
    home.start_agent("11111111-2222-3333-4444-555555555555", "proj", "Fix the build", "On it");
    home.list_agents({"busy"});
    detection_testing::TempDir folder;
    const auto program = wrapper(folder, home);

    // Run directly first, so a problem with the program or its output shows up apart from the
    // watcher's own handling.
    const auto activities = AgentActivityWatcher::runOrvane(program);
    ASSERT_TRUE(activities.has_value());
    ASSERT_EQ(activities->size(), 1u);
    EXPECT_EQ(activities->begin()->provider, Provider::claudeCode);

    AgentActivityWatcher::Options options;
    options.executable = program;
    AgentActivityWatcher watcher(options);
    int changes = 0;
    watcher.setOnChange([&] { ++changes; });
    watcher.start();
    ASSERT_TRUE(eventually([&] { return changes == 1; }));
    ASSERT_EQ(watcher.runningTasks().size(), 1u);
    EXPECT_EQ(watcher.runningTasks().front().name, "Claude Code");
    EXPECT_EQ(watcher.idleForWiFi(), false);

    // The session still exists but is no longer working, so it must leave the list, and the scan
    // counts as a success with nothing running.
    home.list_agents({"idle"});
    watcher.scan();
    ASSERT_TRUE(eventually([&] { return changes == 2; }));
    EXPECT_TRUE(watcher.runningTasks().empty());
    EXPECT_EQ(watcher.idleForWiFi(), true);
}

TEST(WatcherProgram, FailedRunsOfTheProgram)
{
    testing::ensureCoreApplication();
    detection_testing::TempDir folder;
    struct Case {
        const char* name;
        const char* script;
    };
    // Each case isolates one cause: a well-formed document with status 3, status 0 with empty
    // output, valid JSON of the wrong shape, and a 30-second sleep against the 500 ms limit.
    const std::vector<Case> cases{
        {"non-zero status", "#!/bin/sh\necho '{\"sessions\": []}'\nexit 3\n"},
        {"no output", "#!/bin/sh\nexit 0\n"},
        {"not the document", "#!/bin/sh\necho '[1, 2]'\n"},
        {"hangs past the limit", "#!/bin/sh\nexec sleep 30\n"},
    };
    for (const auto& c : cases) {
        const auto path = folder / "program";
        detection_testing::write_file(path, c.script);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        EXPECT_FALSE(AgentActivityWatcher::runOrvane(path.string(), std::chrono::milliseconds(500)).has_value())
            << c.name;
    }
    // A path that does not exist gives the same empty result as a failed run, not an exception.
    EXPECT_FALSE(AgentActivityWatcher::runOrvane((folder / "absent").string()).has_value());
}

}  // namespace
}  // namespace tovrin
