// The real program over a home folder whose transcript changes under it, with a live `claude`
// process (a renamed copy of /bin/sh, resuming the session) working in the project folder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detection/detection_fixture.hpp"
#include "claude/detector.hpp"
#include "support/json.hpp"
#include "testing/program.hpp"

namespace orvane::cli::watch {
namespace {

using namespace orvane::detection_testing;
using orvane::testing::Program;
using support::json::Value;
using Clock = std::chrono::steady_clock;

// Other tests run beside these with fake `claude` processes of their own; a session id unique to
// this test process keeps their processes from resuming our transcript.
const std::string S1 = fmt::format("aaaaaaaa-1111-4000-8000-{:012}", ::getpid());

Value parse(const std::optional<std::string>& line) {
    EXPECT_TRUE(line) << "no line";
    if (!line) return Value();
    auto value = support::json::parse_value(*line, support::json::Duplicates::Fail);
    EXPECT_TRUE(value) << *line;
    return value ? *value : Value();
}

// A project folder with one finished turn in its transcript and a `claude` process working there.
class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() {
        cwd_ = home_ / "work";
        fs::create_directories(cwd_);
        transcript_ = home_.path() / ".claude" / "projects" / claude::detector::encode_path_for_matching(cwd_) /
                      (S1 + ".jsonl");
        const std::int64_t old = now_ms() - 600'000;
        write_file(transcript_, user_line("build it", old) + assistant_text_line("Done.", old + 1000));
        set_age(transcript_, 60);
        // Resumed by id, so it is paired with its transcript however old the file is.
        claude_.emplace(Helper::shell_named(home_ / "bin", "claude", {"--resume", S1}, cwd_));
        tool_.set_version("1.0.0 (Claude Code)\n");
    }

    std::vector<std::string> env() const {
        std::vector<std::string> env{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                     "ORVANE_DETECTOR_BACKEND=legacy"};
        return with_sanitizer_options(std::move(env));
    }

    // The backend is chosen anew on every pass by asking `claude --version`; the fake answers
    // with a version too old for the agents listing, so the legacy scan runs as above, and every
    // pass leaves a line in the fake's calls.
    std::vector<std::string> probing_env() const {
        std::vector<std::string> env{"HOME=" + home_.path().string(),
                                     "PATH=" + tool_.dir().string() + ":/usr/bin:/bin"};
        return with_sanitizer_options(std::move(env));
    }

    // Returns once the program has begun its second pass since `calls_before`: its first pass,
    // which saw the transcript as it was, is over. The program asks `claude --version` once as
    // it starts (can it run `claude`?), then once per pass.
    void await_second_pass(std::size_t calls_before) const {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (tool_.calls().size() < calls_before + 3) {
            ASSERT_LT(Clock::now(), deadline) << "the program never polled twice";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::vector<std::string> with_sanitizer_options(std::vector<std::string> env) {
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        return env;
    }

    // A new prompt: the session works. Appended, as Claude Code writes: a pass that reads the
    // transcript meanwhile sees it whole.
    void prompt() { append_file(transcript_, user_line("and test it", now_ms(), "u2")); }

    // The turn ends, written long enough ago that nothing counts as fresh.
    void finish_turn() {
        append_file(transcript_, assistant_text_line("Tested.", now_ms() - 60'000, "claude-x", "end_turn", "a3"));
        set_age(transcript_, 60);
    }

    TempDir home_;
    FakeClaude tool_{home_ / "tool"};
    fs::path cwd_;
    fs::path transcript_;
    std::optional<Helper> claude_;
};

TEST_F(EndToEnd, WatchFollowsASessionFromStartToStop) {
    Program watch({"watch", "--interval", "1", "--compact"}, env());

    Value event = parse(watch.next_line(std::chrono::seconds(30)));
    ASSERT_EQ(event["event"], "started");
    EXPECT_EQ(event["schema"], 1);
    EXPECT_EQ(event["provider"], "claudeCode");
    EXPECT_EQ(event["sessionKey"], std::string("claudeCode:") + S1);
    EXPECT_EQ(event["sessionId"], S1);
    EXPECT_EQ(event["status"], "WaitingForInput");
    EXPECT_FALSE(event.contains("previousStatus"));
    EXPECT_EQ(event["session"]["pid"], claude_->pid());
    EXPECT_EQ(event["session"]["projectPath"], cwd_.string());
    EXPECT_FALSE(event["session"].contains("firstPrompt"));  // compact
    EXPECT_TRUE(event["timestamp"].get<std::string>().ends_with("+00:00"));

    prompt();
    event = parse(watch.next_line(std::chrono::seconds(30)));
    ASSERT_EQ(event["event"], "status_changed");
    EXPECT_EQ(event["status"], "Working");
    EXPECT_EQ(event["previousStatus"], "WaitingForInput");
    EXPECT_EQ(event["session"]["id"], S1);

    claude_->stop();
    event = parse(watch.next_line(std::chrono::seconds(30)));
    const Value expected{{"event", "stopped"}, {"previousStatus", "Working"}, {"schema", 1},
                         {"sessionId", S1},    {"sessionKey", std::string("claudeCode:") + S1}};
    event.erase("timestamp");
    EXPECT_EQ(event, expected);

    watch.terminate();
    EXPECT_FALSE(watch.next_line(std::chrono::seconds(5)));
    EXPECT_EQ(watch.stderr_text(), "");
}

TEST_F(EndToEnd, WatchEndsQuietlyOnceNobodyReadsItEvenWithoutEvents) {
    claude_->stop();
    const auto calls = tool_.calls().size();
    Program watch({"watch", "--interval", "1"}, probing_env());
    await_second_pass(calls);
    watch.close_stdout();
    // As every other command whose reader has gone, and as the next line's write would end it.
    EXPECT_TRUE(watch.ended_by_signal(SIGPIPE, std::chrono::seconds(30)));
    EXPECT_EQ(watch.stderr_text(), "");
}

TEST_F(EndToEnd, AQuietWatchWithALongIntervalEndsOnceItsReaderIsGone) {
    claude_->stop();
    const auto calls = tool_.calls().size();
    // As `orvane watch --changes-only | head -c1` with nothing to print: the reader goes while the
    // program sleeps between passes.
    Program watch({"watch", "--changes-only", "--interval", "3600"}, probing_env());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (tool_.calls().size() < calls + 2 || !watch.resting()) {
        ASSERT_LT(Clock::now(), deadline) << "the program never finished a pass";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watch.close_stdout();
    ASSERT_TRUE(watch.ended_by_signal(SIGPIPE, std::chrono::seconds(30))) << "still sleeping with nobody to read it";
    EXPECT_EQ(watch.stderr_text(), "");
}

TEST_F(EndToEnd, WaitEndsWithItsExitStatuses) {
    {
        Program wait({"wait", "nope", "--until", "done"}, env());
        EXPECT_EQ(wait.wait(std::chrono::seconds(30)), 2);
        EXPECT_EQ(wait.rest_of_stdout(), "");
        EXPECT_EQ(wait.stderr_text(), "{\"error\":\"No live session matches 'nope'\"}\n");
    }
    prompt();
    {
        // Resolved by prefix, still working when the time is up.
        Program wait({"wait", "aaaaaaaa-1111", "--until", "done", "--timeout", "2"}, env());
        EXPECT_EQ(wait.wait(std::chrono::seconds(30)), 124);
        EXPECT_EQ(wait.rest_of_stdout(), "");
        EXPECT_EQ(wait.stderr_text(), "");
    }
    {
        const auto calls = tool_.calls().size();
        Program wait({"wait", std::string("claudeCode:") + S1, "--until", "done", "-i", "1"}, probing_env());
        await_second_pass(calls);  // its first poll saw the session working
        finish_turn();
        EXPECT_EQ(wait.wait(std::chrono::seconds(30)), 0);
        const Value event = parse(wait.next_line(std::chrono::seconds(1)));
        ASSERT_EQ(event["event"], "status_changed");
        EXPECT_EQ(event["status"], "WaitingForInput");
        EXPECT_EQ(event["previousStatus"], "Working");
        EXPECT_EQ(event["session"]["sessionKey"], std::string("claudeCode:") + S1);
        EXPECT_EQ(wait.rest_of_stdout(), "");
        EXPECT_EQ(wait.stderr_text(), "");  // the poller still ran: no sanitizer report either
    }
    prompt();
    {
        const auto calls = tool_.calls().size();
        Program wait({"wait", "aaaa", "--until", "needs-input", "-i", "1"}, probing_env());
        await_second_pass(calls);
        claude_->stop();
        EXPECT_EQ(wait.wait(std::chrono::seconds(30)), 3);
        const Value event = parse(wait.next_line(std::chrono::seconds(1)));
        ASSERT_EQ(event["event"], "stopped");
        EXPECT_EQ(event["previousStatus"], "Working");
        EXPECT_FALSE(event.contains("session"));
        EXPECT_EQ(wait.stderr_text(), "");
    }
}

}  // namespace
}  // namespace orvane::cli::watch
