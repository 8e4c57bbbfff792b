#pragma once
// A program a test runs leads a process group of its own, and what it starts stays in that group
// (unless it leaves it on purpose, as a daemon does): ending the group ends the whole tree. A
// program killed alone leaves its children running, and they go on writing into the home the
// test removes next (an `orvane list` that Tovrin started writes its title cache there).

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::testing {

// The parent and the group of the process `/proc/<pid>` shows, while it runs: one that has ended
// but that its parent has not collected yet (state Z or X) runs no more.
struct RunningProcess {
    pid_t parent = 0;
    pid_t group = 0;
};
inline std::optional<RunningProcess> running_process(const std::filesystem::path& proc) {
    std::ifstream in(proc / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (name) state ppid pgrp ...: the name may hold anything, so read after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (!(fields >> state >> parent >> pgrp) || state == 'Z' || state == 'X') return std::nullopt;
    return RunningProcess{static_cast<pid_t>(parent), static_cast<pid_t>(pgrp)};
}

// The group the process `/proc/<pid>` shows is in; 0 when it runs not.
inline pid_t running_group_of(const std::filesystem::path& proc) {
    const auto process = running_process(proc);
    return process ? process->group : 0;
}

// Whether process `pid` runs.
inline bool process_runs(pid_t pid) {
    return pid > 0 && running_group_of(std::filesystem::path("/proc") / std::to_string(pid)) != 0;
}

// The processes of group `group` that still run.
inline std::vector<pid_t> running_in_group(pid_t group) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (running_group_of(it->path()) == group) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// posix_spawn, the program leading a process group of its own (its pid is the group's).
inline int spawn_in_group(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, char* const argv[],
                          char* const envp[]) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = ::posix_spawn(pid, path, actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// Ends every process of group `group` at once (SIGKILL, as a crash would) and waits until none
// runs; false when some still runs after `limit`. A process that forks meanwhile is ended with
// its child on the next round. The group is signalled only while a process of it is seen to run:
// its number cannot be taken by another group then, even when its leader has been collected.
inline bool end_group(pid_t group, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (group <= 1) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (running_in_group(group).empty()) return true;
        if (::kill(-group, SIGKILL) != 0 && errno == ESRCH) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace orvane::testing
