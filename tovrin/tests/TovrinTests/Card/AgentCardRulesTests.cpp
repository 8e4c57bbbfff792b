// What the agent card shows for each activity.

#include "Tovrin/Card/AgentCardRules.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace AgentCardRules;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Whole minutes are left uncapped, so 4500 s is 75 × 60 and reads "75:00" where an hour clock
// would say 1:15:00. Fractions are dropped, not rounded: 59.99 stays "0:59" instead of jumping to
// "1:00". A negative time, as after a missed deadline, reads "0:00".
TEST(AgentCardRules, ClockCutsSecondsAndDoesNotWrapHours)
{
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0:00"}, {59, "0:59"}, {59.99, "0:59"}, {299.5, "4:59"}, {4500, "75:00"}, {-3, "0:00"}, {61, "1:01"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(clock(value), text) << value;
    }
}

TEST(AgentCardRules, TheGraceLineAndBarFollowTheClock)
{
    const auto now = WallClock::now();
    // The grace lasts 300 s and ends 299.7 s from `now`: cut to 299 whole seconds it reads 4:59,
    // while the fraction keeps the decimals, 299.7 / 300 = 0.999.
    const AgentActivityUI::Grace grace{now + minutes(5) - milliseconds(300), 300};
    EXPECT_EQ(graceLine(grace, now), "Grace period · 4:59");
    EXPECT_GT(graceFraction(grace.endsAt, grace.total, now), 0.99);
    // Past its end, until the next publication: 0:00 and an empty bar.
    EXPECT_EQ(graceLine(grace, now + minutes(6)), "Grace period · 0:00");
    EXPECT_EQ(graceFraction(grace.endsAt, grace.total, now + minutes(6)), 0);
    // A total of zero gives an empty bar instead of a division by zero.
    EXPECT_EQ(graceFraction(grace.endsAt, 0, now), 0);
}

TEST(AgentCardRules, RunningListsTheThreeEarliestAndCountsAll)
{
    const auto now = WallClock::now();
    std::vector<RunningTask> tasks;
    // The ages fall from first to last, so the list is already in order of start, and the three
    // lines expected are its first three entries.
    const std::vector<std::pair<const char*, seconds>> seen{
        {"Claude Code", minutes(75)}, {"Codex", seconds(59)}, {"Pi", seconds(5)}, {"Cursor Agent", seconds(2)},
        {"Codex", seconds(1)}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        tasks.push_back({"task" + std::to_string(i), seen[i].first, now - seen[i].second});
    }
    const auto activity = AgentActivityUI::running(tasks);
    EXPECT_EQ(title(activity), "5 agents working");
    EXPECT_EQ(runningLines(tasks, now), (std::vector<std::string>{"Claude Code  75:00", "Codex  0:59", "Pi  0:05"}));
}

TEST(AgentCardRules, DotsTitlesAndPulse)
{
    const auto running = AgentActivityUI::running({{"claude:1", "Claude Code", WallClock::now()}});
    const auto grace = AgentActivityUI::grace(WallClock::now(), 60);
    const auto standby = AgentActivityUI::standby();
    const auto unavailable = AgentActivityUI::unavailable();
    EXPECT_EQ(dotColour(running), (DotColour{DotColour::Tint::green, 1.0}));
    EXPECT_EQ(dotColour(standby), (DotColour{DotColour::Tint::secondary, 1.0}));
    // Grace and unavailable share one dot, the secondary tint at 0.6; standby has the same tint at
    // full strength.
    EXPECT_EQ(dotColour(grace), dotColour(unavailable));
    EXPECT_EQ(dotColour(grace), (DotColour{DotColour::Tint::secondary, 0.6}));
    EXPECT_TRUE(pulses(running, false));
    // The second argument stills the dot even while agents run.
    EXPECT_FALSE(pulses(running, true));
    EXPECT_FALSE(pulses(grace, false));
    EXPECT_EQ(title(running), "1 agent working");
    // Two tasks of the same agent count as two, and the noun turns plural.
    EXPECT_EQ(title(AgentActivityUI::running({{"a:1", "Pi", WallClock::now()}, {"a:2", "Pi", WallClock::now()}})),
              "2 agents working");
    EXPECT_EQ(title(standby), "Waiting for agents");
    EXPECT_EQ(title(unavailable), "Agent monitoring unavailable");
    EXPECT_EQ(title(grace), "Grace period");
    EXPECT_EQ(subtitle(standby), "Stays awake while a coding agent works");
    EXPECT_EQ(subtitle(unavailable), "The orvane watcher could not be run");
    EXPECT_EQ(subtitle(running), "");
}

}  // namespace
}  // namespace tovrin
