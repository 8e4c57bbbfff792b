// The real `orvane` over a home folder with Codex rollouts in today's and yesterday's folders,
// and a real process named `codex` holding a terminal thread's rollout open.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "codex_fixture.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/program.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using orvane::testing::Program;
using support::json::Value;
using Steady = std::chrono::steady_clock;

std::string rfc3339_ago(Clock::time_point now, std::chrono::seconds ago) {
    return support::time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now - ago));
}

std::string local_day(Clock::time_point when) {
    const std::time_t t = Clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Thread ids unique to this test process. A Codex process is matched to a rollout by the file's
// name alone, so a `codex` of a test running beside this one (in this suite or another checkout)
// holding a rollout of the same name would keep this test's terminal thread alive.
std::string thread_id(int n) { return fmt::format("0199b00{}-0000-7000-8000-{:012}", n, ::getpid()); }
const std::string T_TWO_FILES = thread_id(1);
const std::string T_CHILD = thread_id(2);
const std::string T_PARENT = thread_id(3);
const std::string T_INTERNAL = thread_id(4);
const std::string T_TERMINAL = thread_id(5);

class CodexHome {
public:
    CodexHome() {
        using namespace std::chrono_literals;
        const auto at = [&](std::chrono::seconds ago) { return rfc3339_ago(now_, ago); };
        const std::string today = local_day(now_);
        const std::string yesterday = local_day(now_ - 24h);

        // A desktop thread over two rollouts, one begun yesterday, idle for ten minutes.
        add(yesterday, T_TWO_FILES, 3h,
            session_meta(at(26h), T_TWO_FILES, "/w/site", "Codex Desktop", "vscode") +
                message(at(26h), "user", "build the site") + event(at(26h), "task_started") +
                event(at(26h), "task_complete"));
        add(today, T_TWO_FILES, 10min,
            session_meta(at(1h), T_TWO_FILES, "/w/site", "Codex Desktop", "vscode") +
                record(at(1h), "turn_context", {{"model", "gpt-x"}, {"effort", "high"}}) +
                event(at(1h), "task_started") + message(at(11min), "user", "and the footer") +
                event(at(10min), "agent_message", {{"message", "Footer done."}}) + event(at(10min), "task_complete"));
        // A sub-agent at work, started by a thread idle for ten hours.
        add(yesterday, T_PARENT, 10h,
            session_meta(at(11h), T_PARENT, "/w/api", "codex_exec", "exec") +
                message(at(11h), "user", "review the api") + event(at(11h), "task_started") +
                event(at(10h), "task_complete"));
        add(today, T_CHILD, 30s,
            session_meta(at(5min), T_CHILD, "/w/api", "codex_exec",
                         {{"subagent", {{"thread_spawn", {{"parent_thread_id", T_PARENT}, {"agent_nickname", "Bacon"},
                                                          {"agent_role", "explorer"}}}}}}) +
                message(at(5min), "user", "look at the routes") + event(at(5min), "task_started"));
        // An internal agent: never shown.
        add(today, T_INTERNAL, 30s,
            session_meta(at(5min), T_INTERNAL, "/w/api", "codex_exec", {{"subagent", {{"other", "guardian"}}}}) +
                event(at(5min), "task_started"));
        // A terminal thread, quiet for twenty seconds.
        terminal_rollout_ = add(today, T_TERMINAL, 20s,
                                session_meta(at(2min), T_TERMINAL, "/w/cli tool", "codex-tui", "vscode") +
                                    message(at(2min), "user", "run the tests") + event(at(2min), "task_started") +
                                    function_call(at(1min), "exec_command",
                                                  R"({"cmd":"make test","sandbox_permissions":"require_escalated"})") +
                                    token_usage(at(20s)));
        write_file(home_ / ".codex" / "session_index.jsonl",
                   fmt::format(R"({{"id":"{}","thread_name":"Site rebuild"}})" "\n", T_TWO_FILES));
    }

    fs::path add(const std::string& day, const std::string& id, std::chrono::seconds age, const std::string& content) {
        const fs::path path = home_ / ".codex/sessions" / day / ("rollout-2026-01-01T00-00-00-" + id + ".jsonl");
        write_file(path, content);
        set_modified(path, now_ - age);
        return path;
    }

    // A copy of /bin/sh named `codex` holding the terminal thread's rollout open.
    orvane::testing::Helper start_terminal_codex() const {
        const fs::path program = orvane::testing::install_copy("/bin/sh", home_ / "bin" / "codex");
        return orvane::testing::Helper(program, {"codex", "-c", "exec 3<\"$1\"; read x", "codex",
                                                  terminal_rollout_.string()},
                                       home_.path());
    }

    // The program whose main thread ends (testing/leader_exits.cpp), named `codex`, holding the
    // terminal thread's rollout open.
    orvane::testing::Helper start_threaded_codex() const {
        const fs::path program = orvane::testing::install_copy(ORVANE_LEADER_EXITS_BINARY, home_ / "bin" / "codex");
        return orvane::testing::Helper(program, {"codex"}, home_.path(),
                                       {"LEADER_EXITS_HOLD=" + terminal_rollout_.string()});
    }

    // The time zone is passed on, so the program's day folders are the test's.
    std::vector<std::string> env() const {
        std::vector<std::string> env{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
        return env;
    }

    // The Codex sessions of one `orvane list`, by id.
    std::map<std::string, Value> list() const {
        Program program({"list"}, env(), Program::Stderr::Dropped);
        const Value document = *support::json::parse_value(program.all_output(std::chrono::seconds(30)),
                                                           support::json::Duplicates::Fail);
        std::map<std::string, Value> sessions;
        for (const auto& s : document.at("sessions")) {
            if (s.at("provider") == "codex") sessions[s.at("id").get<std::string>()] = s;
        }
        return sessions;
    }

    Clock::time_point now() const { return now_; }
    const fs::path& terminal_rollout() const { return terminal_rollout_; }

private:
    TempDir home_;
    Clock::time_point now_ = Clock::now();
    fs::path terminal_rollout_;
};

// Waits until the process has the file open.
void wait_until_open(std::uint32_t pid, const fs::path& file) {
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < deadline) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
            if (fs::read_symlink(fd.path(), ec) == file) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the helper never opened " << file;
}

TEST(CodexList, PrintsTheLiveCodexThreads) {
    CodexHome home;
    auto codex = home.start_terminal_codex();
    wait_until_open(codex.pid(), home.terminal_rollout());

    const auto sessions = home.list();
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{T_TWO_FILES, T_CHILD, T_PARENT, T_TERMINAL}));

    const auto modified = [&](std::chrono::seconds ago) { return rfc3339_ago(home.now(), ago); };
    using namespace std::chrono_literals;
    const Value two_files = sessions.at(T_TWO_FILES);
    EXPECT_EQ(two_files, Value::parse(fmt::format(
                             R"({{"agentKind":"root","canOpen":false,"canRename":false,"canStop":false,
                                 "codexTitle":"Site rebuild","firstPrompt":"build the site","id":"{0}",
                                 "kind":"interactive","latestMessage":"Footer done.","messageCount":3,
                                 "modified":"{1}","pid":0,
                                 "projectPath":"/w/site","provider":"codex","rootSessionId":"{0}",
                                 "sessionKey":"codex:{0}","sessionName":"site","sourceHealth":"fresh",
                                 "status":"WaitingForInput","surface":"app"}})",
                             T_TWO_FILES, modified(10min))))
        << two_files.dump(2);
    EXPECT_EQ(sessions.at(T_CHILD), Value::parse(fmt::format(
                                        R"({{"agentKind":"subagent","agentNickname":"Bacon","agentRole":"explorer",
                                            "canOpen":false,"canRename":false,"canStop":false,
                                            "firstPrompt":"look at the routes","id":"{0}","kind":"interactive",
                                            "latestMessage":"look at the routes","messageCount":1,"modified":"{1}",
                                            "parentThreadId":"{2}","pid":0,"projectPath":"/w/api","provider":"codex",
                                            "rootSessionId":"{0}","sessionKey":"codex:{0}","sessionName":"Bacon",
                                            "sourceHealth":"fresh","status":"Working","surface":"exec"}})",
                                        T_CHILD, modified(5min), T_PARENT)))
        << sessions.at(T_CHILD).dump(2);
    // Idle for ten hours, held by no process: listed because its sub-agent works.
    EXPECT_EQ(sessions.at(T_PARENT), Value::parse(fmt::format(
                                         R"({{"agentKind":"root","canOpen":false,"canRename":false,"canStop":false,
                                             "firstPrompt":"review the api","id":"{0}","kind":"interactive",
                                             "latestMessage":"review the api","messageCount":1,"modified":"{1}",
                                             "pid":0,"projectPath":"/w/api","provider":"codex","rootSessionId":"{0}",
                                             "sessionKey":"codex:{0}","sessionName":"api","sourceHealth":"stale",
                                             "status":"WaitingForInput","surface":"exec"}})",
                                         T_PARENT, modified(10h))))
        << sessions.at(T_PARENT).dump(2);
    // The approval request is a minute old: past the 35 seconds an escalation may take.
    EXPECT_EQ(sessions.at(T_TERMINAL), Value::parse(fmt::format(
                                           R"({{"agentKind":"root","canOpen":false,"canRename":false,"canStop":false,
                                               "firstPrompt":"run the tests","id":"{0}","kind":"interactive",
                                               "latestMessage":"run the tests","messageCount":1,"modified":"{1}",
                                               "pendingToolName":"exec_command","pid":0,"projectPath":"/w/cli tool",
                                               "provider":"codex","rootSessionId":"{0}","sessionKey":"codex:{0}",
                                               "sessionName":"cli tool","sourceHealth":"fresh",
                                               "status":"NeedsAttention","surface":"app"}})",
                                           T_TERMINAL, modified(20s))))
        << sessions.at(T_TERMINAL).dump(2);

    // Nobody holds the terminal thread's quiet rollout any more: it goes. A pass that cannot read
    // the open files of some `codex` (one that ended while the pass looked, from a test beside
    // this one) keeps every terminal thread for that pass, so wait for a pass that drops it.
    codex.stop();
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    bool listed = true;
    while (listed && Steady::now() < deadline) {
        listed = home.list().contains(T_TERMINAL);
        if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(listed) << "the stopped terminal thread is still listed";
}

// A Codex whose main thread has ended while another thread runs on still holds its rollout open,
// shown in that thread's descriptors: its quiet terminal thread is still listed. Killed and not
// collected, it holds nothing.
TEST(CodexList, ACodexWhoseMainThreadEndedKeepsItsThreadListed) {
    CodexHome home;
    auto codex = home.start_threaded_codex();
    codex.end_main_thread();

    const auto sessions = home.list();
    ASSERT_TRUE(sessions.contains(T_TERMINAL));
    EXPECT_EQ(sessions.at(T_TERMINAL).at("status"), "NeedsAttention");

    codex.end_unreaped();
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    bool listed = true;
    while (listed && Steady::now() < deadline) {
        listed = home.list().contains(T_TERMINAL);
        if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(listed) << "the ended codex still keeps its terminal thread";
}

TEST(CodexList, WatchReportsATerminalThreadStartingAndStopping) {
    CodexHome home;
    auto codex = home.start_terminal_codex();
    wait_until_open(codex.pid(), home.terminal_rollout());
    Program watch({"watch", "-i", "1"}, home.env(), Program::Stderr::Dropped);
    const auto next_event_of = [&](const std::string& id) -> std::optional<Value> {
        const auto deadline = Steady::now() + std::chrono::seconds(30);
        while (Steady::now() < deadline) {
            auto line = watch.next_line(std::chrono::seconds(30));
            if (!line) return std::nullopt;
            auto event = support::json::parse_value(*line, support::json::Duplicates::Fail);
            if (event && event->value("sessionKey", "") == "codex:" + id) return *event;
        }
        return std::nullopt;
    };
    auto started = next_event_of(T_TERMINAL);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->at("event"), "started");
    codex.stop();
    auto stopped = next_event_of(T_TERMINAL);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->at("event"), "stopped");
}

}  // namespace
}  // namespace orvane::codex
