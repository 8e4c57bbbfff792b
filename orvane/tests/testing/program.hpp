#pragma once
// One run of the real `orvane` binary with its output read as it comes: line by line within a
// deadline, or whole once it has ended; killed and reaped when the value goes, with all it started
// (it leads a process group of its own).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixture.hpp"
#include "testing/process_group.hpp"

namespace orvane::testing {

// The real program's argument vector: its path, then `args`.
inline std::vector<std::string> orvane_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class Program {
public:
    using Clock = std::chrono::steady_clock;
    // Standard error read by stderr_text(), or sent to the null device.
    enum class Stderr { Captured, Dropped };

    // `parent`, when given, is a program that starts `orvane` in its place (exec).
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
            Stderr stderr_to = Stderr::Captured, const char* parent = nullptr) {
        int out[2];
        int err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (stderr_to == Stderr::Captured && ::pipe2(err, O_CLOEXEC) != 0)) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (stderr_to == Stderr::Captured) {
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        auto argv_text = orvane_argv(args);
        if (parent != nullptr) argv_text.insert(argv_text.begin(), parent);
        const auto argv = c_strings(argv_text);
        const auto envp = c_strings(env);
        const int spawned =
            spawn_in_group(&pid_, parent != nullptr ? parent : ORVANE_BINARY, &actions, argv.data(), envp.data());
        group_ = pid_;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (err[1] >= 0) ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        end_group(group_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    // The next line of standard output, or nothing when none came in time or the stream ended.
    std::optional<std::string> next_line(std::chrono::seconds limit) { return next_line_of(out_, buffer_, limit); }

    // The next line of captured standard error, or nothing when none came in time or it ended.
    std::optional<std::string> next_error_line(std::chrono::milliseconds limit) {
        return next_line_of(err_, err_buffer_, limit);
    }

    // Standard output line by line until it ends or no line comes within `limit`.
    std::string all_output(std::chrono::seconds limit) {
        std::string out;
        while (auto line = next_line(limit)) out += *line + "\n";
        return out;
    }

    // Waits for the end; the exit status, or -1 after the limit or a death by signal.
    int wait(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Waits for the end; whether it came within the limit, by signal `signal`.
    bool ended_by_signal(int signal, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(status) && WTERMSIG(status) == signal;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Everything left on a stream once the program has ended.
    std::string rest_of_stdout() { return buffer_ + drain(out_); }
    std::string stderr_text() { return err_buffer_ + drain(err_); }

    void terminate() { ::kill(pid_, SIGTERM); }
    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // Whether the program's main thread waits in a sleep or a poll with no child of its own: it
    // is between two passes.
    bool resting() const {
        const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_);
        std::ifstream children(task + "/children");
        std::string child;
        if (!children || (children >> child)) return false;
        std::ifstream syscall(task + "/syscall");
        long number = -1;
        if (!(syscall >> number)) return false;
        // x86-64: poll, ppoll, nanosleep, clock_nanosleep
        return number == 7 || number == 271 || number == 35 || number == 230;
    }

    // Nobody reads standard output any more.
    void close_stdout() {
        ::close(out_);
        out_ = -1;
    }

private:
    static std::string drain(int fd) {
        std::string text;
        char chunk[4096];
        for (;;) {
            const auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return text;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next line of a stream read into `buffer`, or nothing when none came in time or the
    // stream ended (or was never opened). What is there already is read, however short the limit.
    static std::optional<std::string> next_line_of(int fd, std::string& buffer, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            if (fd < 0) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) {
                if (Clock::now() >= deadline) return std::nullopt;
                continue;
            }
            char chunk[4096];
            const auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    pid_t group_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string buffer_;
    std::string err_buffer_;
};

}  // namespace orvane::testing
