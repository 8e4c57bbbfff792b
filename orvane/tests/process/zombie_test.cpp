// Every question the watcher asks of a process — does it run, what are its facts — over a real
// process that has ended but whose parent has not collected it (a zombie), and over a real process
// whose main thread has ended while another thread runs on. The zombie has no program, folder,
// arguments or open files any more, and must count as ended everywhere. The other still runs: its
// main thread's folder in /proc shows none of those facts, its other thread's shows them all,
// and every question must find them there.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "claude/detector.hpp"
#include "claude/detector_cli.hpp"
#include "claude/hidden_sessions.hpp"
#include "claude/pid_check.hpp"
#include "pi/liveness.hpp"
#include "pi/pi_fixture.hpp"
#include "session/actions.hpp"
#include "session/agent_liveness.hpp"
#include "support/open_files.hpp"
#include "support/process.hpp"
#include "testing/fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using session::agent_liveness::OpenKeys;

// What a check is given: the process, its program, the folder it works in, and the home folder
// of the run.
struct Subject {
    std::uint32_t pid;
    fs::path program;
    fs::path work;
    fs::path home;
};

// What a check made of the process.
enum class Seen {
    Counted,     // it runs, with the facts it was started with
    NotCounted,  // it does not run, or its facts were not found
    CannotTell,  // the scan gave up: every session then counts as alive
};

std::string text(Seen seen) {
    return seen == Seen::Counted ? "counted" : seen == Seen::NotCounted ? "not counted" : "cannot tell";
}

Seen seen(bool counted) { return counted ? Seen::Counted : Seen::NotCounted; }

struct Check {
    const char* what;
    // The process is a program with this name, started as `name script` (the script below the
    // test's folder), holding `held` open.
    std::string name;
    std::string script;
    std::string held;
    std::function<Seen(const Subject&)> counts;
};

Seen pi_scan_counts(const Subject& s) {
    process::ProcessTable table;
    const auto map = pi::scan_processes(table, pi::is_pi_candidate_name, pi::classify_pi_process);
    return !map ? Seen::CannotTell : seen(map->contains(s.work.string()));
}

Seen open_file_scan_counts(bool cursor, const std::string& key) {
    namespace liveness = session::agent_liveness;
    process::ProcessTable table;
    const auto keys = cursor ? liveness::scan_open_files(table, liveness::is_cursor_candidate_name, true,
                                                         liveness::classify_cursor_process, liveness::cursor_chat_key)
                             : liveness::scan_open_files(table, liveness::is_codex_candidate_name, false,
                                                         liveness::classify_codex_process, liveness::codex_rollout_key);
    return !keys ? Seen::CannotTell : seen(keys->contains(key));
}

std::vector<std::uint32_t> one(std::uint32_t pid) { return {pid}; }

// Every process is started with it in its environment.
const std::string CHILD_MARKER = "CLAUDE_CODE_CHILD_SESSION=1";

const std::string ROLLOUT = "rollout-2025-01-01T10-00-00-zombie-" + std::to_string(::getpid()) + ".jsonl";
const std::string CHAT = "chat-zombie-" + std::to_string(::getpid());

std::vector<Check> checks() {
    return {
        {"Claude Code registry liveness", "claude", "lib/run", "",
         [](const Subject& s) { return seen(claude::pid_check::pid_is_alive(s.pid)); }},
        {"a process read by its pid", "claude", "lib/run", "",
         [](const Subject& s) { return seen(process::Process(s.pid).readable()); }},
        {"the facts all threads share, read by its pid", "claude", "lib/run", "",
         [](const Subject& s) {
             process::Process p(s.pid);
             const auto environment = p.environment(std::array<std::string_view, 1>{"CLAUDE_CODE_CHILD_SESSION"});
             return seen(p.exe() == s.program.string() && p.cwd() == s.work.string() && !p.argv().empty() &&
                         p.argv().front() == "claude" && environment &&
                         *environment == std::vector<std::string>{CHILD_MARKER});
         }},
        {"the whole process table", "claude", "lib/run", "",
         [](const Subject& s) {
             process::ProcessTable table;
             table.refresh_all();
             auto* p = table.find(s.pid);
             return seen(p != nullptr && p->name().has_value());
         }},
        {"processes read by their pids", "claude", "lib/run", "",
         [](const Subject& s) { return seen(!process::read_processes(one(s.pid)).empty()); }},
        {"Claude Code registry start times", "claude", "lib/run", "",
         [](const Subject& s) { return seen(claude::detector_cli::process_start_times(one(s.pid)).contains(s.pid)); }},
        {"hidden sessions' and teammates' facts", "claude", "lib/run", "",
         [](const Subject& s) {
             const auto facts = claude::hidden_sessions::read_process_facts(one(s.pid));
             const auto found = facts.find(s.pid);
             return seen(found != facts.end() && found->second.executable == s.program &&
                         found->second.working_folder == s.work && found->second.first_argument == "claude" &&
                         found->second.child_session && found->second.same_user);
         }},
        {"the legacy process scan", "claude", "lib/run", "",
         [](const Subject& s) {
             claude::detector::LegacySessionSource source(s.home);
             const auto found = source.find_claude_processes();
             return seen(std::any_of(found.begin(), found.end(),
                                     [&](const auto& p) { return p.pid == s.pid && p.cwd == s.work; }));
         }},
        {"the start time stop checks", "claude", "lib/run", "",
         [](const Subject& s) { return seen(session::actions::process_start_secs(s.pid).has_value()); }},
        {"its open files", "codex", "lib/run", "sessions/" + ROLLOUT,
         [](const Subject& s) {
             const auto paths = support::open_files::open_file_paths(s.pid);
             if (!paths) return Seen::CannotTell;
             return seen(std::any_of(paths->begin(), paths->end(),
                                     [](const std::string& path) { return path.ends_with("/sessions/" + ROLLOUT); }));
         }},
        {"Pi, a process named pi", "pi", "lib/run", "", pi_scan_counts},
        {"Pi, node running a script named pi", "node", "lib/pi", "", pi_scan_counts},
        {"Pi, bun running a script named pi", "bun", "lib/pi", "", pi_scan_counts},
        {"Cursor, node running cursor-agent", "node", "lib/cursor-agent/index.js", "chats/a/" + CHAT + "/store.db",
         [](const Subject&) { return open_file_scan_counts(true, CHAT); }},
        {"Cursor, a process named cursor-agent", "cursor-agent", "cursor-agent", "chats/a/" + CHAT + "/store.db",
         [](const Subject&) { return open_file_scan_counts(true, CHAT); }},
        {"Codex", "codex", "lib/run", "sessions/" + ROLLOUT,
         [](const Subject&) { return open_file_scan_counts(false, ROLLOUT); }},
    };
}

// A check's folders: the test's own, the process's working folder and the home folder of the run.
struct Stage {
    testing::TempDir dir{"orvane-zombie"};
    fs::path work = dir.path() / "work";
    fs::path home = dir.path() / "home";
    fs::path held;
    fs::path script;

    explicit Stage(const Check& check) {
        fs::create_directories(work);
        fs::create_directories(home);
        held = check.held.empty() ? fs::path("/dev/null") : dir.path() / check.held;
        if (!check.held.empty()) testing::write_file(held, "{}\n");
        script = dir.path() / check.script;
        testing::write_file(script, "exec 3<'" + held.string() + "'\nread x\n");
    }
};

// Asks until the check counts the process (running is not yet holding its file open: a shell
// gets there when it is scheduled) or the deadline passes; the last answer.
Seen once_counted(const Check& check, const Subject& subject) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Seen answer = check.counts(subject);
    while (answer != Seen::Counted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = check.counts(subject);
    }
    return answer;
}

TEST(Zombie, EveryCheckCountsTheLiveProcessButNotItsZombie) {
    // Processes named "pi" and "node" change what every Pi test beside this one sees.
    pi_testing::PiProcessLock lock;
    for (const auto& check : checks()) {
        SCOPED_TRACE(check.what);
        Stage stage(check);
        const fs::path program = testing::install_copy("/bin/sh", stage.dir.path() / "bin" / check.name);
        testing::Helper helper(program, {check.name, stage.script.string()}, stage.work, {CHILD_MARKER});
        const Subject subject{helper.pid(), program, stage.work, stage.home};
        EXPECT_EQ(text(once_counted(check, subject)), text(Seen::Counted)) << "while it runs";

        helper.end_unreaped();
        EXPECT_EQ(text(check.counts(subject)), text(Seen::NotCounted)) << "once it has ended, unreaped";
    }
}

// The main thread ends (pthread_exit) while another thread runs on holding the file open: the
// process runs, in its folder, with its arguments, environment and program, and every check
// finds them, none giving up.
TEST(Zombie, EveryCheckCountsAProcessWhoseMainThreadHasEnded) {
    pi_testing::PiProcessLock lock;
    for (const auto& check : checks()) {
        SCOPED_TRACE(check.what);
        Stage stage(check);
        const fs::path program = testing::install_copy(ORVANE_LEADER_EXITS_BINARY, stage.dir.path() / "bin" / check.name);
        testing::Helper helper(program, {check.name, stage.script.string()}, stage.work,
                               {CHILD_MARKER, "LEADER_EXITS_HOLD=" + stage.held.string()});
        helper.end_main_thread();
        const Subject subject{helper.pid(), program, stage.work, stage.home};
        EXPECT_EQ(text(once_counted(check, subject)), text(Seen::Counted));

        helper.end_unreaped();
        EXPECT_EQ(text(check.counts(subject)), text(Seen::NotCounted)) << "once it has ended, unreaped";
    }
}

}  // namespace
}  // namespace orvane
