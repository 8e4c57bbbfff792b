// Every question the watcher asks of a process — does it run, what are its facts — over a real
// process that has ended but whose parent has not collected it (a zombie). It has no program,
// folder, arguments or open files any more, and must count as ended everywhere.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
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
#include "support/process.hpp"
#include "testing/fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using session::agent_liveness::OpenKeys;

// What a check is given: the process, the folder it works in, and the home folder of the run.
struct Subject {
    std::uint32_t pid;
    fs::path work;
    fs::path home;
};

struct Check {
    const char* what;
    // The process is a copy of /bin/sh with this name, running a script at `script` (below the
    // test's folder) that holds `held` open and waits on its input.
    std::string name;
    std::string script;
    std::string held;
    // Whether the check counts the process as running. For a scan that gives up, every
    // session counts as alive: that is counting it too.
    std::function<bool(const Subject&)> counts;
};

bool pi_scan_counts(const Subject& s) {
    process::ProcessTable table;
    const auto map = pi::scan_processes(table, pi::is_pi_candidate_name, pi::classify_pi_process);
    return !map || map->contains(s.work.string());
}

bool open_file_scan_counts(bool cursor, const std::string& key) {
    namespace liveness = session::agent_liveness;
    process::ProcessTable table;
    const auto keys = cursor ? liveness::scan_open_files(table, liveness::is_cursor_candidate_name, true,
                                                         liveness::classify_cursor_process, liveness::cursor_chat_key)
                             : liveness::scan_open_files(table, liveness::is_codex_candidate_name, false,
                                                         liveness::classify_codex_process, liveness::codex_rollout_key);
    return !keys || keys->contains(key);
}

std::vector<std::uint32_t> one(std::uint32_t pid) { return {pid}; }

const std::string ROLLOUT = "rollout-2025-01-01T10-00-00-zombie-" + std::to_string(::getpid()) + ".jsonl";
const std::string CHAT = "chat-zombie-" + std::to_string(::getpid());

std::vector<Check> checks() {
    return {
        {"Claude Code registry liveness", "claude", "lib/run", "",
         [](const Subject& s) { return claude::pid_check::pid_is_alive(s.pid); }},
        {"a process read by its pid", "claude", "lib/run", "",
         [](const Subject& s) { return process::Process(s.pid).readable(); }},
        {"the whole process table", "claude", "lib/run", "",
         [](const Subject& s) {
             process::ProcessTable table;
             table.refresh_all();
             auto* p = table.find(s.pid);
             return p != nullptr && p->name().has_value();
         }},
        {"processes read by their pids", "claude", "lib/run", "",
         [](const Subject& s) { return !process::read_processes(one(s.pid)).empty(); }},
        {"Claude Code registry start times", "claude", "lib/run", "",
         [](const Subject& s) { return claude::detector_cli::process_start_times(one(s.pid)).contains(s.pid); }},
        {"hidden sessions' and teammates' facts", "claude", "lib/run", "",
         [](const Subject& s) { return claude::hidden_sessions::read_process_facts(one(s.pid)).contains(s.pid); }},
        {"the legacy process scan", "claude", "lib/run", "",
         [](const Subject& s) {
             claude::detector::LegacySessionSource source(s.home);
             const auto found = source.find_claude_processes();
             return std::any_of(found.begin(), found.end(), [&](const auto& p) { return p.pid == s.pid; });
         }},
        {"the start time stop checks", "claude", "lib/run", "",
         [](const Subject& s) { return session::actions::process_start_secs(s.pid).has_value(); }},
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

TEST(Zombie, EveryCheckCountsTheLiveProcessButNotItsZombie) {
    // Processes named "pi" and "node" change what every Pi test beside this one sees.
    pi_testing::PiProcessLock lock;
    for (const auto& check : checks()) {
        SCOPED_TRACE(check.what);
        testing::TempDir dir("orvane-zombie");
        const fs::path work = dir.path() / "work";
        const fs::path home = dir.path() / "home";
        fs::create_directories(work);
        fs::create_directories(home);
        const fs::path held = check.held.empty() ? fs::path("/dev/null") : dir.path() / check.held;
        if (!check.held.empty()) testing::write_file(held, "{}\n");
        const fs::path script = dir.path() / check.script;
        testing::write_file(script, "exec 3<'" + held.string() + "'\nread x\n");
        const fs::path program = testing::install_copy("/bin/sh", dir.path() / "bin" / check.name);

        testing::Helper helper(program, {check.name, script.string()}, work);
        const Subject subject{helper.pid(), work, home};
        // Running is not yet holding its file open: the shell gets there when it is scheduled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool counted = check.counts(subject);
        while (!counted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            counted = check.counts(subject);
        }
        EXPECT_TRUE(counted) << "while it runs";

        helper.end_unreaped();
        EXPECT_FALSE(check.counts(subject)) << "once it has ended, unreaped";
    }
}

}  // namespace
}  // namespace orvane
