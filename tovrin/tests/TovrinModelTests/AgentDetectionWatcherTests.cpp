// The core decodes what the real watcher prints: `orvane list --compact` over a private home
// folder with live `claude` processes, their registry records and transcripts.

#include "TovrinModel/AgentDetection.hpp"

#include <gtest/gtest.h>

#include "cli/orvane_run.hpp"

namespace tovrin::AgentDetection {
namespace {

using orvane::cli_testing::OrvaneHome;

TEST(AgentDetectionWatcherTest, NoAgentsDecodeToNoActivity)
{
    OrvaneHome home;
    const auto ran = home.run({"list", "--compact"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto decoded = decode(ran.out);
    ASSERT_TRUE(decoded) << decoded.error().message << "\n" << ran.out;
    EXPECT_TRUE(decoded->empty());
}

TEST(AgentDetectionWatcherTest, OnlyTheWorkingSessionOfTheWatcherCounts)
{
    constexpr const char* busy = "aaaaaaaa-0000-4000-8000-0000000000a1";
    constexpr const char* idle = "bbbbbbbb-0000-4000-8000-0000000000b2";
    OrvaneHome home;
    home.start_agent(busy, "busy-project", "build it", "Working on it.");
    home.start_agent(idle, "idle-project", "look around", "Done.");
    home.list_agents({"busy", "idle"});

    const auto ran = home.run({"list", "--compact"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto decoded = decode(ran.out);
    ASSERT_TRUE(decoded) << decoded.error().message << "\n" << ran.out;
    EXPECT_EQ(*decoded, (Activities{Activity{std::string("claudeCode:") + busy, Provider::claudeCode}})) << ran.out;
}

}  // namespace
}  // namespace tovrin::AgentDetection
