#include "support/standard_output.hpp"

#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace orvane::support::standard_output {
namespace {

struct State {
    std::mutex mutex;
    bool written = false;
    std::optional<std::string> failure;
};

State& state() {
    static State shared;
    return shared;
}

// The reader of the pipe is gone: end as the default action of SIGPIPE ends a program, whatever
// the program set for it.
void end_as_pipe_closed() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
}

// Keeps the first failure; the caller holds the lock.
void keep(State& s, int error) {
    if (error == EPIPE) end_as_pipe_closed();
    if (!s.failure) s.failure = std::strerror(error);
}

// Hands over what C stdio holds (a library's printf before ours); false when that failed.
bool flush_stdio(State& s) {
    if (__fpending(stdout) > 0) s.written = true;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    if (std::ferror(stdout) && errno == 0) {
        // The C library lost a buffer earlier and kept only the mark, not its reason.
        if (!s.failure) s.failure = "an earlier write through the C library failed";
        return false;
    }
    keep(s, errno);
    return false;
}

}  // namespace

bool write(std::string_view bytes) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.failure) return false;
    errno = 0;
    if (!flush_stdio(s)) return false;
    s.written = s.written || !bytes.empty();
    while (!bytes.empty()) {
        const auto n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            keep(s, errno);
            return false;
        }
        if (n == 0) {
            // No error and no progress: a device that takes nothing would be written to forever.
            s.failure = "standard output took no bytes";
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void fail(int error) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    keep(s, error);
}

std::optional<std::string> failure() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.failure;
}

std::optional<std::string> finish() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.failure) return s.failure;
    errno = 0;
    if (!flush_stdio(s)) return s.failure;
    if (s.written) {
        // The descriptor stays open (something may still write to it as the process ends); a
        // copy's close is a close all the same to the file system.
        const int copy = ::dup(STDOUT_FILENO);
        if (copy < 0) {
            keep(s, errno);
        } else if (::close(copy) != 0 && errno != EINTR) {
            keep(s, errno);
        }
    }
    return s.failure;
}

}  // namespace orvane::support::standard_output
