#pragma once
// A real program run with its standard output lost in one of the ways a shell gives: a full disk
// (/dev/full, ENOSPC), a closed descriptor (`>&-`, EBADF), a pipe whose reader has gone (EPIPE),
// or a file that fills up part-way (a file size bound, EFBIG once the first bytes are in). Its
// standard error is captured and its standard input holds the bytes given. It leads a process
// group of its own, ended with it when the value goes. Both halves' tests use it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fixture.hpp"
#include "testing/process_group.hpp"

namespace orvane::testing {

enum class Lost { FullDisk, Closed, ReaderGone, FillsUp };

inline std::string_view lost_name(Lost how) {
    switch (how) {
        case Lost::FullDisk:
            return "on /dev/full";
        case Lost::Closed:
            return "closed";
        case Lost::ReaderGone:
            return "a pipe without reader";
        case Lost::FillsUp:
            return "a file that fills up";
    }
    return "";
}

// The three ways every program is tried with.
inline constexpr Lost EVERY_LOSS[] = {Lost::FullDisk, Lost::Closed, Lost::ReaderGone};

// What a file that fills up takes before it refuses: more than one buffer of every writer here.
inline constexpr rlim_t FILLS_UP_AT = 262'144;

class LostOutputRun {
public:
    using Clock = std::chrono::steady_clock;

    LostOutputRun(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  Lost how, std::string_view input = {}) {
        write_file(folder_ / "in", input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, (folder_ / "in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int pipe_ends[2] = {-1, -1};
        switch (how) {
            case Lost::FullDisk:
                posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
                break;
            case Lost::Closed:
                posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
                break;
            case Lost::ReaderGone:
                if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
                ::close(pipe_ends[0]);  // nobody will read it
                posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
                break;
            case Lost::FillsUp:
                posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ / "out").c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
                break;
        }
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const auto argv = c_strings(argv_text);
        const auto envp = c_strings(env);
        // The bound is inherited across exec; a write past it then fails with EFBIG, as SIGXFSZ
        // is ignored, rather than ending the program.
        rlimit saved{};
        struct sigaction ignore {};
        struct sigaction saved_action {};
        if (how == Lost::FillsUp) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit bound = saved;
            bound.rlim_cur = FILLS_UP_AT;
            ::setrlimit(RLIMIT_FSIZE, &bound);
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ignore, &saved_action);
        }
        const int spawned = spawn_in_group(&pid_, program.c_str(), &actions, argv.data(), envp.data());
        if (how == Lost::FillsUp) {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::sigaction(SIGXFSZ, &saved_action, nullptr);
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + program);
        group_ = pid_;
    }
    LostOutputRun(const LostOutputRun&) = delete;
    LostOutputRun& operator=(const LostOutputRun&) = delete;
    ~LostOutputRun() {
        end_group(group_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Whether it has ended, without waiting (for a test whose event loop must keep running).
    bool ended() {
        if (pid_ < 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        status_ = status;
        end_group(group_);  // nothing it started writes on
        return true;
    }

    // Waits until it has ended or `limit` has passed; whether it ended.
    bool wait(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!ended()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // How it ended: "exit N" or "signal NAME", once ended.
    std::string ending() const {
        if (status_ == -1) return "running";
        if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
        const char* name = sigabbrev_np(WTERMSIG(status_));
        return std::string("signal ") + (name != nullptr ? name : std::to_string(WTERMSIG(status_)));
    }

    std::string stderr_text() const { return read_file(folder_ / "err"); }
    // What reached the file of Lost::FillsUp.
    std::string written() const { return read_file(folder_ / "out"); }
    pid_t pid() const { return pid_; }

private:
    TempDir folder_{"lost-output"};
    pid_t pid_ = -1;
    pid_t group_ = -1;
    int status_ = -1;
};

}  // namespace orvane::testing
