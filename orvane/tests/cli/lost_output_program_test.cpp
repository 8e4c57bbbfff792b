// Every command of the real `orvane` with its standard output lost: on a full disk, closed, a pipe
// whose reader has gone, and (for the large documents) a file that fills up after the first
// buffers. A write that fails ends the command with status 1 and the system's reason in the error
// document; a reader that has gone ends it by SIGPIPE, quietly; a command that prints nothing is
// not failed by an output it never used.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/orvane_run.hpp"
#include "cost/cache.hpp"
#include "cost/cost_fixture.hpp"
#include "testing/lost_output.hpp"

namespace orvane::cli_testing::lost_output {
namespace {

using orvane::testing::EVERY_LOSS;
using orvane::testing::Lost;
using orvane::testing::LostOutputRun;

constexpr const char* LIVE_ID = "0a1b2c3d-0000-4000-8000-00000000000a";
// A stored transcript of some megabytes.
constexpr const char* LONG_ID = "0a1b2c3d-0000-4000-8000-00000000000b";
// One of the cost cache's records.
constexpr const char* CACHED_ID = "00000007-0000-4000-8000-000000000007";

const std::string STATUS_INPUT = R"({"session_id":"s","rate_limits":{"five_hour":{"used_percentage":23.5}}})";

// A conversation of a few megabytes, one exchange after another; made once, as every case writes
// the same.
const std::string& long_transcript() {
    static const std::string body = [] {
        std::string lines;
        const std::string words(900, 'w');
        for (int i = 0; i < 3000; ++i) {
            const std::int64_t t = 1'765'000'000'000 + i * 2000;
            lines += detection_testing::user_line(fmt::format("question {} {}", i, words), t);
            lines += detection_testing::assistant_text_line(fmt::format("answer {} {}", i, words), t + 1000);
        }
        return lines;
    }();
    return body;
}

// The records of many transcripts Claude Code has removed: the report runs to megabytes.
const std::string& large_cache_file() {
    static const std::string file = cost::encode_cost_cache(cost_testing::large_cache(20'000));
    return file;
}

struct Command {
    std::vector<std::string> args;
    std::string input = {};
    // Also tried with a file that fills up after its first buffers.
    bool large = false;
    // The error text before the system's reason.
    std::string error = "Failed to write output: ";
    // `stop` ends a live session of its own, whose process id follows the words.
    bool stops_a_session = false;
};

class LostOutput : public ::testing::Test {
protected:
    LostOutput() {
        home_.start_agent(LIVE_ID, "work", "fix the tests", "Done.");
        home_.list_agents({"idle"});
        testing::write_file(home_.claude_dir() / "tasks" / LIVE_ID / "1.json",
                            R"({"id":"1","subject":"Fix the tests","status":"in_progress","blocks":[]})");
        testing::write_file(home_.project_folder(home_.path() / "long") / (std::string(LONG_ID) + ".jsonl"),
                            long_transcript());
        testing::write_file(home_.claude_dir() / "cost-cache.json", large_cache_file());
        // One whole run first, so that no later one has a transcript to add to the cache (whose
        // writing is not what is tried here).
        const Ran primed = home_.run({"cost"});
        EXPECT_EQ(primed.code, 0) << primed.err;
        EXPECT_GT(primed.out.size(), 4u << 20);
    }

    std::vector<std::string> args_of(const Command& command) {
        std::vector<std::string> args = command.args;
        if (command.stops_a_session) {
            const auto& agent = home_.start_agent(fmt::format("0a1b2c3d-0000-4000-8000-{:012x}", ++stopped_), "stop-me",
                                                  "stop me", "Done.");
            statuses_.push_back("idle");
            home_.list_agents(statuses_);
            args.push_back(std::to_string(agent.pid()));
        }
        return args;
    }

    OrvaneHome home_;
    std::vector<std::string> statuses_{"idle"};
    int stopped_ = 0;
};

// Every command, each a case of its own so that the table runs side by side.
std::vector<Command> every_command() {
    return {
        {{"list"}},
        {{"list", "--compact"}},
        {{"status"}},
        {{"history"}},
        {{"search", "tests"}},
        {{"view", LIVE_ID}},
        {{"view", LONG_ID}, "", true},
        {{"view", LONG_ID, "--last", "2"}},
        {{"tasks", LIVE_ID}},
        {{"cost"}, "", true},
        {{"--pretty", "cost"}, "", true},
        {{"cost", "--daily"}},
        {{"cost", "--weekly"}},
        {{"cost", "--since", "2026-11-01"}},
        {{"cost", "--project", "/home/dev/project-3"}},
        {{"cost", "--session", CACHED_ID}},
        {{"cost", "--session-prefix", "00000007"}},
        {{"api", "schema"}},
        {{"api", "schema", "--public"}},
        {{"--help"}},
        {{"help"}},
        {{"help", "cost"}},
        {{"list", "--help"}},
        {{"--version"}},
        {{"-V"}},
        {{"hooks", "--install"}},
        {{"hooks", "--uninstall"}},
        {{"usage-bridge"}, STATUS_INPUT},
        {{"usage-bridge", "--passthrough"}, STATUS_INPUT, false, "Cannot forward status line: "},
        {{"usage-bridge", "--install"}},
        {{"wait", LIVE_ID, "--until", "done"}},
        {{"watch", "--interval", "1"}},
        {{"watch", "--compact", "--interval", "3600"}},
        {{"stop"}, "", false, "Failed to write output: ", true},
    };
}

// How a run whose output was lost `how` ends: the error document with `error` and the system's
// reason, or quietly by SIGPIPE.
void expect_ended_as_lost(const LostOutputRun& run, Lost how, const std::string& error) {
    switch (how) {
        case Lost::FullDisk:
            EXPECT_EQ(run.ending(), "exit 1");
            EXPECT_EQ(run.stderr_text(), "{\"error\":\"" + error + "No space left on device\"}\n");
            break;
        case Lost::Closed:
            EXPECT_EQ(run.ending(), "exit 1");
            EXPECT_EQ(run.stderr_text(), "{\"error\":\"" + error + "Bad file descriptor\"}\n");
            break;
        case Lost::ReaderGone:
            EXPECT_EQ(run.ending(), "signal PIPE");
            EXPECT_EQ(run.stderr_text(), "");
            break;
        case Lost::FillsUp:
            EXPECT_EQ(run.ending(), "exit 1");
            EXPECT_EQ(run.stderr_text(), "{\"error\":\"" + error + "File too large\"}\n");
            // The first buffers went out: the failure came part-way.
            EXPECT_EQ(run.written().size(), orvane::testing::FILLS_UP_AT);
            break;
    }
}

class LostOutputOf : public LostOutput, public ::testing::WithParamInterface<Command> {};

TEST_P(LostOutputOf, AFailedWriteFailsTheCommandWithTheSystemsReason) {
    const Command& command = GetParam();
    std::vector<Lost> losses(std::begin(EVERY_LOSS), std::end(EVERY_LOSS));
    if (command.large) losses.push_back(Lost::FillsUp);
    for (const Lost how : losses) {
        const auto args = args_of(command);
        std::string words;
        for (const auto& word : args) words += word + " ";
        SCOPED_TRACE(words + "with standard output " + std::string(orvane::testing::lost_name(how)));
        LostOutputRun run(ORVANE_BINARY, args, home_.env(), how, command.input);
        ASSERT_TRUE(run.wait(std::chrono::seconds(180))) << "still running";
        expect_ended_as_lost(run, how, command.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Every, LostOutputOf, ::testing::ValuesIn(every_command()),
                         [](const ::testing::TestParamInfo<Command>& info) {
                             std::string name;
                             for (const auto& word : info.param.args) {
                                 for (const char c : word) {
                                     name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                                 }
                                 name += '_';
                             }
                             return name;
                         });

// `self` answers only inside a Claude Code session: here its caller is a shell named claude, listed
// as a session, that runs it as a child and ends the way it did (by the same signal, if one ended it).
TEST_F(LostOutput, SelfFailsLikeEveryOtherCommand) {
    const fs::path dir = home_.path() / "claude-shell";
    fs::create_directories(dir);
    const auto claude = testing::install_copy("/bin/sh", dir / "claude");
    const std::string script = "while [ ! -f \"" + (dir / "go").string() + "\" ]; do sleep 0.02; done; \"" +
                               ORVANE_BINARY + "\" self; s=$?; [ $s -gt 128 ] && kill -$((s - 128)) $$; exit $s";
    const std::string id = "5e1f5e1f-0000-4000-8000-000000000001";
    testing::write_file(home_.project_folder(dir) / (id + ".jsonl"),
                        detection_testing::user_line("who am i", testing::now_ms() - 2000));
    for (const Lost how : EVERY_LOSS) {
        SCOPED_TRACE(std::string("self with standard output ") + std::string(orvane::testing::lost_name(how)));
        fs::remove(dir / "go");
        LostOutputRun run(claude.string(), {"-c", script}, home_.env(), how);
        home_.claude().set_listing(fmt::format(
            R"([{{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"n","status":"idle"}}])",
            run.pid(), dir.string(), testing::now_ms(), id));
        testing::write_file(dir / "go", "");
        ASSERT_TRUE(run.wait(std::chrono::seconds(60))) << "still running";
        expect_ended_as_lost(run, how, "Failed to write output: ");
    }
}

// A command that prints nothing is not failed by an output it never used.
TEST_F(LostOutput, ACommandThatPrintsNothingSucceedsWhateverItsOutput) {
    const std::string event = R"({"session_id":"s1","transcript_path":")" +
                              (home_.project_folder(home_.path() / "work") / (std::string(LIVE_ID) + ".jsonl")).string() +
                              R"(","cwd":"/tmp/proj","permission_mode":"default","hook_event_name":"Stop"})";
    for (const Lost how : EVERY_LOSS) {
        SCOPED_TRACE(orvane::testing::lost_name(how));
        LostOutputRun run(ORVANE_BINARY, {"hooks"}, home_.env(), how, event);
        ASSERT_TRUE(run.wait(std::chrono::seconds(60))) << "still running";
        EXPECT_EQ(run.ending(), "exit 0");
        EXPECT_EQ(run.stderr_text(), "");
    }
}

}  // namespace
}  // namespace orvane::cli_testing::lost_output
