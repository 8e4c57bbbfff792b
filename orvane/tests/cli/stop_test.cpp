#include "cli/stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "orvane_run.hpp"
#include "support/json.hpp"

namespace orvane::cli {
namespace {

using cli_testing::OrvaneHome;
using cli_testing::Ran;

TEST(StopTarget, OnlyUnsignedDecimalProcessIds) {
    struct Case {
        std::string target;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"123", 123},         {"+123", 123},      {"0", 0},           {"007", 7},
        {"4294967295", 4294967295u},              {"4294967296", std::nullopt},
        {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+", std::nullopt},
        {"++1", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt}, {"abc", std::nullopt},
        {"aaaaaaaa-0000", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stop::parse_target(c.target), c.pid) << "'" << c.target << "'";
}

// A zombie: the agent ended and waits for its parent (this test) to reap it.
bool has_ended(std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto stat = detection_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(StopProgram, StopsALiveClaudeCodeSessionQuietly) {
    OrvaneHome home;
    auto& agent = home.start_agent("cccccccc-0000-4000-8000-00000000000c", "work-c", "go", "ok");
    home.list_agents({"busy"});
    const Ran ran = home.run({"stop", "+" + std::to_string(agent.pid())});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "{\"pid\":" + std::to_string(agent.pid()) + ",\"stopped\":true}\n");
    // Stopping records debug log entries; none of them reaches standard error.
    EXPECT_EQ(ran.err, "");
    EXPECT_TRUE(has_ended(agent.pid()));
}

// A session whose process has ended, though its parent has not collected it, cannot be stopped:
// nothing runs to stop, and saying "stopped" would claim an effect that did not happen.
TEST(StopProgram, AnEndedUnreapedAgentIsNotStopped) {
    OrvaneHome home;
    auto& agent = home.start_agent("ffffffff-0000-4000-8000-00000000000f", "work-f", "go", "ok");
    home.list_agents({"busy"});
    agent.process->end_unreaped();
    const Ran ran = home.run({"stop", std::to_string(agent.pid())});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, support::json::write(support::json::Value{
                           {"error", "PID " + std::to_string(agent.pid()) + " is not a Claude Code session orvane can stop"}}) +
                           "\n");
}

// A Claude Code whose main thread has ended while another thread runs on still runs: both
// backends list its session (the legacy one finds its working folder through that thread), and
// `stop` stops it.
TEST(StopProgram, AClaudeCodeWhoseMainThreadEndedIsListedAndStopped) {
    OrvaneHome home;
    auto& agent = home.start_agent("abababab-0000-4000-8000-0000000000ab", "work-t", "go", "ok", 600,
                                   ORVANE_LEADER_EXITS_BINARY);
    home.list_agents({"busy"});
    agent.process->end_main_thread();
    const std::uint32_t pid = agent.pid();
    for (const std::string backend : {"cli", "legacy"}) {
        SCOPED_TRACE(backend);
        const Ran ran = home.run({"list", "--compact"}, backend);
        ASSERT_EQ(ran.code, 0) << ran.err;
        const auto document = support::json::parse_value(ran.out, support::json::Duplicates::Fail);
        ASSERT_TRUE(document) << ran.out;
        bool listed = false;
        for (const auto& session : (*document)["sessions"]) {
            listed = listed || (session["pid"] == pid && session["id"] == agent.session_id);
        }
        EXPECT_TRUE(listed) << ran.out;
    }

    const Ran ran = home.run({"stop", std::to_string(pid)}, "legacy");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "{\"pid\":" + std::to_string(pid) + ",\"stopped\":true}\n");
    // Ended once no thread is left: its main thread showed Z all along.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing::Helper::thread_count(static_cast<pid_t>(pid)) > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(testing::Helper::thread_count(static_cast<pid_t>(pid)), 1);
}

TEST(StopProgram, RefusalsAreErrorDocuments) {
    OrvaneHome home;
    auto& agent = home.start_agent("dddddddd-0000-4000-8000-00000000000d", "work-d", "go", "ok");
    home.list_agents({"busy"});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"stop", ""}, "stop target required (PID or worker session id/prefix)"},
        {{"stop", "abc"}, "invalid stop target 'abc': expected a numeric PID"},
        {{"stop", "--", "-5"}, "invalid stop target '-5': expected a numeric PID"},
        {{"stop", " 5"}, "invalid stop target ' 5': expected a numeric PID"},
        {{"stop", "4294967296"}, "invalid stop target '4294967296': expected a numeric PID"},
        {{"stop", "0"}, "PID 0 is not a Claude Code session orvane can stop"},
        // A live process, but not an agent session.
        {{"stop", std::to_string(::getpid())},
         "PID " + std::to_string(::getpid()) + " is not a Claude Code session orvane can stop"},
    };
    for (const auto& c : cases) {
        const Ran ran = home.run(c.args);
        EXPECT_EQ(ran.code, 1) << c.args.back();
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, support::json::write(support::json::Value{{"error", c.error}}) + "\n");
    }
    // The agent was left alone.
    const auto stat = detection_testing::read_file("/proc/" + std::to_string(agent.pid()) + "/stat");
    EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "S");
}

}  // namespace
}  // namespace orvane::cli
