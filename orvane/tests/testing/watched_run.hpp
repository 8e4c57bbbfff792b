#pragma once
// How every test program runs: watched by a small parent process that outlives it, so that what
// a test starts ends and what it makes goes however the test program ends (it passes, fails, is
// killed or crashes).
//
// The program forks at once. The parent (the warden) makes a private temporary folder, becomes
// the reaper of every orphan below it, and waits. The child runs the tests with TMPDIR naming
// that folder, so every temporary folder a test makes (and the sockets of the private buses)
// lies inside it. When the child ends, the warden ends every process still running below it
// (SIGTERM, then SIGKILL after a deadline), removes the folder, and exits as the child did,
// naming on standard error what the tests left (Qt makes its fallback runtime folder there by
// design, so a leftover is named here, not a failure).
//
// When the warden itself is killed (ctest's time-out does so, with every process below it, which
// it finds by parent), the child dies with it and the folder stays inside the run's own
// temporary folder, which scripts/test removes.
//
// SIGPIPE no longer ends the program: a write to a child that has died is an error the test
// sees. A handler rather than SIG_IGN, so the programs the tests start (which inherit an
// ignored signal, not a handler) keep the default.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/process_group.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::testing::watched {

namespace fs = std::filesystem;

inline void ignore_signal(int) {}

// A write to a closed pipe or socket returns EPIPE instead of ending this process.
inline void survive_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// Every running process below `root` (its children, theirs, ...).
inline std::vector<pid_t> running_below(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const std::string_view name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
            if (const auto process = running_process(std::filesystem::path("/proc") / name)) {
                all.emplace_back(static_cast<pid_t>(std::stol(std::string(name))), process->parent);
            }
        }
        ::closedir(proc);
    }
    std::vector<pid_t> below{root};
    for (std::size_t i = 0; i < below.size(); ++i) {
        for (const auto& [pid, parent] : all) {
            if (parent == below[i]) below.push_back(pid);
        }
    }
    below.erase(below.begin());
    return below;
}

inline std::string command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

// Collects every ended child (orphans adopted by the warden included) without waiting.
inline void reap_ended() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends every process below this one. A process about to end by itself (a service that has just
// lost its bus) gets `own_end` to do so and is not named; then SIGTERM, so that a bus or a
// display server removes its socket, then SIGKILL for what still runs after `grace`. Returns what
// had to be ended.
inline std::vector<std::string> end_everything_below(std::chrono::milliseconds own_end, std::chrono::milliseconds grace) {
    std::vector<std::string> found;
    const pid_t self = ::getpid();
    const auto ends_by_itself = std::chrono::steady_clock::now() + own_end;
    for (;;) {
        reap_ended();
        if (running_below(self).empty() || std::chrono::steady_clock::now() > ends_by_itself) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t pid : running_below(self)) found.push_back(std::to_string(pid) + " " + command_line_of(pid));
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // One that cannot be ended (stuck in the kernel) is named and left, not waited for forever.
    const auto give_up = deadline + std::chrono::seconds(60);
    int signal = SIGTERM;
    for (;;) {
        reap_ended();
        const auto left = running_below(self);
        if (left.empty()) break;
        if (std::chrono::steady_clock::now() > give_up) {
            for (const pid_t pid : left) found.push_back(std::to_string(pid) + " (could not be ended)");
            break;
        }
        if (signal == SIGTERM && std::chrono::steady_clock::now() > deadline) signal = SIGKILL;
        for (const pid_t pid : left) {
            ::kill(pid, signal);
            // A stopped process must run to see SIGTERM.
            if (signal == SIGTERM) ::kill(pid, SIGCONT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(signal == SIGTERM ? 20 : 5));
    }
    return found;
}

// What is in `folder`, a line each, and gone afterwards.
inline std::vector<std::string> remove_folder(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        found.push_back(it->path().filename().string());
    }
    // Whatever a test made unreadable or unwritable goes too.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(folder, ec);
    return found;
}

inline pid_t child_pid = 0;

inline void pass_on(int signal) {
    if (child_pid > 0) ::kill(child_pid, signal);
}

// Runs `tests` (which returns the exit code) watched as described above; returns the exit code
// of the whole, or ends by the child's signal.
template <class Tests>
int run(int argc, char** argv, Tests tests) {
    survive_broken_pipes();
    // gtest runs a death test's statement in this same program again: the outer run watches it.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return tests();
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/t-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "test program: no private temporary folder under %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const fs::path folder = pattern;
    // Tests run peers as other users, which pass through it and open it as a folder (a safe walk
    // opens each folder on the way), as they would /tmp.
    ::chmod(folder.c_str(), 0755);
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t warden = ::getpid();
    child_pid = ::fork();
    if (child_pid < 0) {
        std::perror("test program: fork");
        remove_folder(folder);
        return 1;
    }
    if (child_pid == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        // Ends with the warden, when ctest kills it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != warden) ::_exit(1);
        return tests();
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction action {};
        action.sa_handler = pass_on;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == child_pid) break;
        if (ended < 0 && errno != EINTR) {
            status = 1 << 8;
            break;
        }
    }
    const auto processes = end_everything_below(std::chrono::seconds(5), std::chrono::seconds(10));
    const auto files = remove_folder(folder);
    for (const auto& process : processes) {
        std::fprintf(stderr, "test program: left running, now ended: %s\n", process.c_str());
    }
    for (const auto& file : files) {
        std::fprintf(stderr, "test program: left in its temporary folder, now removed: %s\n", file.c_str());
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        std::fprintf(stderr, "test program: ended by signal %d (%s)\n", signal, ::strsignal(signal));
        ::signal(signal, SIG_DFL);
        // No core file of the warden.
        ::prctl(PR_SET_DUMPABLE, 0);
        ::raise(signal);
        return 128 + signal;
    }
    // The warden ran no test: its leak check and the sanitizers' teardown at exit would only cost
    // the time that every one of the thousands of test processes pays again.
    std::fflush(nullptr);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace orvane::testing::watched
