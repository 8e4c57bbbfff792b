/*
 * Runs other programs through posix_spawn and owns each child's process id and captured pipe ends
 * until it is reaped. In run, Child::spawn sets up arguments, environment and pipes, two Capture
 * objects take over the read ends, and a poll loop alternates between checking the child and
 * reading its output until it ends or the deadline passes. A final drain then empties the pipes.
 * The wait status is stored at reaping, because the kernel may reuse the process id afterwards.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace orvane::support::child {
namespace {

// Call this straight after the failing call: a later one, such as the close in a cleanup, may
// overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // -1 means "not held", so a second call cannot close a number the kernel has since given
        // to another file.
        fd = -1;
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // The descriptor becomes readable when the process ends, which lets poll wait for the exit and
    // the output together.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    // Fails the way a kernel without the call does, so run needs just one check for its fallback.
    errno = ENOSYS;
    return -1;
#endif
}

// RAII holders for the posix_spawn structures.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t start = 0;
    // For "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends. A start equal to the size is
    // still a legal substr and gives an empty entry, which is skipped.
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string_view::npos) {
            end = search_path.size();
        }
        const std::string_view folder = search_path.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/') {
            continue;
        }
        std::string candidate(folder);
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        struct stat st {};
        // stat follows symbolic links, so a link to a program counts. The regular-file test keeps
        // out folders, which can also pass X_OK.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// ---- Child ------------------------------------------------------------------------------------

tl::expected<Child, std::error_code> Child::spawn(const Command& command) {
    if (command.stdin_mode == Stdio::Pipe || command.program.empty()) {
        return tl::make_unexpected(std::make_error_code(std::errc::invalid_argument));
    }

    std::string path_value;
    // A search path that is set but empty stays empty: a bare name is then not found, with no
    // fallback to PATH.
    if (command.search_path) {
        path_value = *command.search_path;
    } else if (const char* current = std::getenv("PATH")) {
        path_value = current;
    }

    std::string executable;
    if (command.program.find('/') != std::string::npos) {
        executable = command.program;
    } else if (auto found = find_program(command.program, path_value)) {
        executable = std::move(*found);
    } else {
        return tl::make_unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }

    // The pointers borrow from `command`, and the cast only satisfies the C signature. The two
    // extra places are for argv[0] and the closing null.
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // Environment: inherited, with PATH replaced when the command brings its own.
    std::string path_entry;
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (command.search_path && std::string_view(*e).starts_with("PATH=")) {
            continue;
        }
        envp.push_back(*e);
    }
    if (command.search_path) {
        path_entry = "PATH=" + *command.search_path;
        // Points into path_entry, which must stay alive and unchanged until posix_spawn returns.
        envp.push_back(path_entry.data());
    }
    envp.push_back(nullptr);

    FileActions fa;
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    auto cleanup = [&] {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
            close_fd(*fd);
        }
    };

    if (command.stdin_mode == Stdio::Null) {
        posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    struct Target {
        Stdio mode;
        int fd;
        std::array<int, 2>* pipe;
    };
    for (Target t : {Target{command.stdout_mode, STDOUT_FILENO, &out_pipe},
                     Target{command.stderr_mode, STDERR_FILENO, &err_pipe}}) {
        if (t.mode == Stdio::Null) {
            posix_spawn_file_actions_addopen(&fa.actions, t.fd, "/dev/null", O_WRONLY, 0);
        } else if (t.mode == Stdio::Pipe) {
            // Close-on-exec keeps the original ends out of started programs, while the dup2 copy
            // at the target number loses the flag and survives. An inherited write end elsewhere
            // would delay end of file.
            if (::pipe2(t.pipe->data(), O_CLOEXEC) != 0) {
                // Saved before cleanup, whose closes may change errno.
                const auto error = last_error();
                cleanup();
                return tl::make_unexpected(error);
            }
            posix_spawn_file_actions_adddup2(&fa.actions, (*t.pipe)[1], t.fd);
        }
    }

    // The child starts with no blocked signals and SIGPIPE at its default, whatever the
    // watcher chose for itself.
    SpawnAttr sa;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, executable.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        cleanup();
        return tl::make_unexpected(std::error_code(rc, std::system_category()));
    }

    Child child;
    child.pid_ = pid;
    // The parent's write ends must go, or the read ends would never reach end of file.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    child.out_fd_ = out_pipe[0];
    child.err_fd_ = err_pipe[0];
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_), out_fd_(other.out_fd_),
      err_fd_(other.err_fd_) {
    // With pid_ at -1 the moved-from object's release neither kills nor waits.
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Kills and reaps the child held so far before taking the other; the self-check above
        // keeps a self-assignment from killing its own child.
        release();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        out_fd_ = other.out_fd_;
        err_fd_ = other.err_fd_;
        other.pid_ = -1;
        other.out_fd_ = -1;
        other.err_fd_ = -1;
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    close_pipes();
    // The pid test matters: kill with -1 would signal every process this user may signal. The wait
    // after the kill removes the zombie and is repeated when a signal interrupts it.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    pid_ = -1;
}

int Child::take_stdout_fd() {
    return std::exchange(out_fd_, -1);
}

int Child::take_stderr_fd() {
    return std::exchange(err_fd_, -1);
}

void Child::close_pipes() {
    close_fd(out_fd_);
    close_fd(err_fd_);
}

tl::expected<std::optional<int>, std::error_code> Child::try_wait() {
    // The stored status answers repeated calls, since a second waitpid on a reaped child would
    // fail.
    if (reaped_) {
        return status_;
    }
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return status;
        }
        if (r == 0) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            return tl::make_unexpected(last_error());
        }
    }
}

tl::expected<int, std::error_code> Child::wait() {
    if (reaped_) {
        return status_;
    }
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return status;
        }
        if (errno != EINTR) {
            return tl::make_unexpected(last_error());
        }
    }
}

std::error_code Child::kill() {
    // A reaped id may already belong to another process. A child that has ended but is not reaped
    // still holds its id, so signalling it is harmless.
    if (reaped_ || pid_ <= 0) {
        return {};
    }
    if (::kill(pid_, SIGKILL) != 0) {
        return last_error();
    }
    return {};
}

// ---- run -----------------------------------------------------------------------------------------

namespace {

// Owns `fd` but only borrows `sink` and `truncated`, which must outlive it.
struct Capture {
    int fd = -1;
    std::string* sink = nullptr;
    bool* truncated = nullptr;
    std::size_t limit = 0;

    // One read; closes the descriptor at end of file or on an error.
    // Returns false when nothing more is available right now.
    bool read_once() {
        if (fd < 0) {
            return false;
        }
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // With a limit of 10, 8 bytes held and 5 read, room is 2: two bytes are kept and
            // truncated is set. Reading goes on past the limit so that the child does not block on
            // a full pipe.
            const std::size_t room = limit > sink->size() ? limit - sink->size() : 0;
            const std::size_t take = std::min(room, static_cast<std::size_t>(n));
            sink->append(buf, take);
            if (take < static_cast<std::size_t>(n)) {
                *truncated = true;
            }
            return true;
        }
        // An interrupted read returns true so that drain tries again; EAGAIN returns false and
        // leaves the descriptor open for the next poll.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return errno == EINTR;
        }
        close_fd(fd);
        return false;
    }

    // Needs a non-blocking descriptor: an empty pipe with a writer left then ends the loop instead
    // of blocking it.
    void drain() {
        while (read_once()) {
        }
        close_fd(fd);
    }
};

}  // namespace

std::string_view RunError::step_name() const {
    switch (step) {
        case Step::Spawn:
            return "spawn";
        case Step::Wait:
            return "wait";
        case Step::Read:
            return "read";
    }
    return "spawn";
}

tl::expected<RunOutput, RunError> run(const Command& command, const RunLimits& limits) {
    auto spawned = Child::spawn(command);
    if (!spawned) {
        return tl::make_unexpected(RunError{RunError::Step::Spawn, spawned.error()});
    }
    Child child = std::move(*spawned);
    RunOutput output;

    Capture out{child.take_stdout_fd(), &output.out, &output.out_truncated, limits.max_output};
    Capture err{child.take_stderr_fd(), &output.err, &output.err_truncated, limits.max_output};
    for (int fd : {out.fd, err.fd}) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = limits.timeout ? std::optional(Clock::now() + *limits.timeout) : std::nullopt;
    int pidfd = open_pidfd(child.pid());

    std::optional<RunError> failure;
    for (;;) {
        // Checked before the deadline, so a child that has already ended is not reported as timed
        // out.
        auto state = child.try_wait();
        if (!state) {
            failure = RunError{RunError::Step::Wait, state.error()};
            break;
        }
        if (state->has_value()) {
            output.status = **state;
            break;
        }
        if (deadline && Clock::now() >= *deadline) {
            output.timed_out = true;
            child.kill();
            // Cannot be skipped after the kill: it reaps the child and supplies the status. If the
            // child ended just before the signal, this is its own exit status, with timed_out
            // still set.
            auto status = child.wait();
            if (!status) {
                failure = RunError{RunError::Step::Wait, status.error()};
                break;
            }
            output.status = *status;
            break;
        }

        int wait_ms = -1;
        if (deadline) {
            // Rounded up, so 0.4 ms left waits 1 ms rather than spinning on zero. Longer waits are
            // cut to 60 seconds and the loop comes round again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (pidfd < 0) {
            // Without a process descriptor the end of the child is noticed by looking again.
            wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
        }

        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        // A closed stream gets no slot and stays -1, so the positions in `fds` shift with what is
        // still open.
        int out_slot = -1;
        int err_slot = -1;
        if (out.fd >= 0) {
            out_slot = static_cast<int>(n);
            fds[n++] = {out.fd, POLLIN, 0};
        }
        if (err.fd >= 0) {
            err_slot = static_cast<int>(n);
            fds[n++] = {err.fd, POLLIN, 0};
        }
        if (pidfd >= 0) {
            // Its revents are not examined: waking poll is enough, as the next round starts with
            // try_wait.
            fds[n++] = {pidfd, POLLIN, 0};
        }
        const int ready = ::poll(fds.data(), n, wait_ms);
        if (ready < 0 && errno != EINTR) {
            failure = RunError{RunError::Step::Read, last_error()};
            break;
        }
        if (ready > 0) {
            // Any event counts, including a hang-up without data; the read then sees end of file
            // and closes the descriptor, which would otherwise wake poll at once each round.
            if (out_slot >= 0 && fds[out_slot].revents != 0) {
                out.read_once();
            }
            if (err_slot >= 0 && fds[err_slot].revents != 0) {
                err.read_once();
            }
        }
    }

    // What the child wrote before it ended is in the pipes now; a grandchild that still holds
    // them open adds nothing we wait for.
    out.drain();
    err.drain();
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    // Tested only after the descriptors are closed. On a failure the child's destructor kills and
    // reaps it if that has not happened yet.
    if (failure) {
        return tl::make_unexpected(*failure);
    }
    return output;
}

bool exited_successfully(int raw_status) {
    // The exit code is meaningful only after a normal exit, so a child killed by a signal gives
    // false.
    return WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0;
}

}  // namespace orvane::support::child
