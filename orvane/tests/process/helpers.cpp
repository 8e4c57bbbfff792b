/*
 * Starts and cleans up real child processes for the process tests, and undoes a test's changes to
 * files, environment and working folder. Helper::start forks, sets the child up step by step and
 * executes the program, while a pipe tells the parent whether that worked, so a returned Helper
 * already runs its program. The object then owns the child until kill_and_reap, wait_for_exit or
 * the destructor collects its status. TempDir and EnvGuard likewise clean up in their destructors.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/fixture.hpp"

namespace orvane::process_testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-proc-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern holds the real name afterwards. It creates
    // the folder for the owner alone, which is why the permissions are widened below.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    // Helpers that run as another user must reach their programs and folders.
    fs::permissions(path_, fs::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const std::string& relative, const std::string& content, fs::perms perms) {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    {
        // The inner block closes the stream before the file is handed out: the content is flushed,
        // and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(file, perms);
    return file;
}

fs::path TempDir::program_copy(const std::string& name, const std::string& original) {
    const fs::path bin = path_ / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms(0755));
    const fs::path target = bin / name;
    // An earlier copy is reused, so several helpers can share a name. The name alone decides: a
    // second call with another original still gets the first program.
    if (!fs::exists(target)) {
        fs::copy_file(original, target);
        fs::permissions(target, fs::perms(0755));
    }
    return target;
}

uid_t nobody_uid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

static gid_t nobody_gid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_gid : 65534;
}

bool running_as_root() {
    return ::geteuid() == 0;
}

Helper Helper::start(const HelperSpec& spec) {
    // Everything the child needs is prepared before fork: after it only system calls are made.
    std::vector<std::string> args = spec.argv;
    if (args.empty()) {
        args.push_back(spec.program.filename().string());
    }
    const auto argv = orvane::testing::c_strings(args);
    std::vector<char*> envp;
    if (spec.env) {
        envp = orvane::testing::c_strings(*spec.env);
    }
    const std::string program = spec.program.string();
    const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    const std::string stdin_file = spec.stdin_file ? spec.stdin_file->string() : std::string("/dev/null");
    const std::string tty = spec.controlling_tty.value_or("");
    const uid_t nobody = nobody_uid();
    const gid_t nogroup = nobody_gid();

    int status_pipe[2];
    // Both ends close on exec. A successful start therefore shows as end of file in the parent,
    // while a failed step sends its errno first.
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // _exit ends the child without running the exit handlers and destructors that it inherited
        // from the test program.
        auto fail = [&] {
            const int error = errno;
            (void)!::write(status_pipe[1], &error, sizeof error);
            ::_exit(127);
        };
        ::close(status_pipe[0]);
        // setsid creates a new group itself and fails for a process that already leads one, so
        // setpgid is left out when a session follows.
        if (spec.own_group && !spec.new_session && tty.empty() && ::setpgid(0, 0) != 0) {
            fail();
        }
        // Only a session leader can acquire a controlling terminal, so asking for a terminal
        // implies a new session.
        if (spec.new_session || !tty.empty()) {
            if (::setsid() < 0) {
                fail();
            }
        }
        if (!tty.empty()) {
            const int t = ::open(tty.c_str(), O_RDWR);  // first terminal opened becomes the controlling one
            if (t < 0) {
                fail();
            }
        }
        const int in = ::open(stdin_file.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) {
            fail();
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            fail();
        }
        // The identity changes last, because nobody may lack the right to open the files or enter
        // the folder above. Groups go before the user, since after setuid the child could no
        // longer change them.
        if (spec.run_as == RunAs::Nobody) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) {
                fail();
            }
        } else if (spec.run_as == RunAs::RealNobodyEffectiveRoot) {
            // The arguments are the real, effective and saved user, so only the real one becomes
            // nobody.
            if (::setresuid(nobody, 0, 0) != 0) {
                fail();
            }
        }
        if (spec.env) {
            ::execve(program.c_str(), argv.data(), envp.data());
        } else {
            ::execv(program.c_str(), argv.data());
        }
        // The exec calls return only on failure, so errno holds the reason here.
        fail();
    }
    ::close(status_pipe[1]);
    int error = 0;
    ssize_t n;
    // This waits until the child has executed its program or failed. The parent's write end had to
    // be closed first, or end of file would never come.
    while ((n = ::read(status_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(status_pipe[0]);
    // Bytes arrived, so a step failed. The child is reaped here because no Helper will own it.
    if (n > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("helper could not start: " + std::string(std::strerror(error)));
    }
    return Helper(pid, spec.own_group);
}

Helper Helper::sleeper(TempDir& dir, const std::string& name, HelperSpec extra) {
    // Any program in extra is overwritten, but its argv is kept, so a caller can pass {"node",
    // "0"} for a helper that ends at once.
    extra.program = dir.program_copy(name);
    if (extra.argv.empty()) {
        extra.argv = {name, "300"};
    }
    return start(extra);
}

Helper::Helper(Helper&& other) noexcept : pid_(other.pid_), group_(other.group_), reaped_(other.reaped_) {
    // The moved-from object must not kill or wait for a child that now has another owner.
    other.pid_ = -1;
}

Helper::~Helper() {
    // After reaping, the kernel may give the pid to another process, so it must not be signalled
    // again.
    if (pid_ > 0 && !reaped_) {
        kill_and_reap();
    }
}

int Helper::kill_and_reap() {
    // A negative pid addresses the whole group led by the helper, so children it started there die
    // too.
    if (group_) {
        ::kill(-pid_, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

std::optional<int> Helper::wait_for_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // reaped_ stays false on time-out, so the destructor still kills the helper.
    return std::nullopt;
}

int run_as_nobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int code = 255;
        if (::setgroups(0, nullptr) == 0 && ::setgid(nobody_gid()) == 0 && ::setuid(nobody_uid()) == 0) {
            try {
                // Body works on a copy of the parent's memory, so only the exit code comes back,
                // and only its low 8 bits: 256 would arrive as 0.
                code = body();
            } catch (...) {
                code = 255;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is checked before the clock, so it is tried at least once even with a
        // limit of zero.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

EnvGuard::EnvGuard() : cwd_(fs::current_path()) {}

EnvGuard::~EnvGuard() {
    // Going back from the newest change ends with the oldest value. If PATH went from A to B to C,
    // then A and B were saved; B is put back first, then A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    std::error_code ignored;
    fs::current_path(cwd_, ignored);
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer from
    // getenv.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void EnvGuard::chdir(const fs::path& folder) {
    // Nothing is saved here, as the constructor already remembered the folder to return to.
    fs::current_path(folder);
}

}  // namespace orvane::process_testing
