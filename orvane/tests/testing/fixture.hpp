#pragma once
// What the watcher's tests share: a private temporary folder, environment variables set for one
// test, and real helper processes with a chosen name, working folder and environment.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("write failed: " + path.string());
    }
}

// Appends `bytes` in one write, as an agent adds to its transcript: a reader never sees the file
// shorter than it was.
inline void append_file(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("open for append failed: " + path.string());
    }
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (wrote != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("append failed: " + path.string());
    }
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Texts as the null-ended array of C strings that exec and posix_spawn take; valid while `texts`
// lives unchanged (neither writes through them).
inline std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// A private folder, removed with everything in it. Its path is canonical, so paths that the
// kernel reports (working folders, executables) read back exactly as built here.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "orvane-test") {
        std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

// A folder on a file system that keeps a file time far outside what the watcher's time type
// holds (ext4 cannot; tmpfs can), found by setting such a time and reading it back: the temporary
// folder, else /dev/shm, else none.
inline std::optional<fs::path> far_time_folder() {
    constexpr std::int64_t YEAR_1019 = -30'000'000'000;
    for (const fs::path& parent : {fs::temp_directory_path(), fs::path("/dev/shm")}) {
        std::string pattern = (parent / "orvane-time-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) continue;
        const fs::path probe = fs::path(pattern) / "probe";
        const bool written = static_cast<bool>(std::ofstream(probe) << "x");
        const timespec times[2] = {{YEAR_1019, 0}, {YEAR_1019, 0}};
        struct stat st {};
        const bool kept = written && ::utimensat(AT_FDCWD, probe.c_str(), times, 0) == 0 &&
                          ::stat(probe.c_str(), &st) == 0 && st.st_mtim.tv_sec == YEAR_1019;
        std::error_code ec;
        fs::remove_all(pattern, ec);
        if (kept) return parent;
    }
    return std::nullopt;
}

// Runs `body` in a child process as a user other than this one, so that a file this user made
// and may not let others read is unreadable to it: "nobody", which only root can become. The
// child's exit code is body's answer (126 when the user could not be taken on, 255 when body
// threw). Root reads a file whatever its mode, so a test of an unreadable file runs its reader
// here when run as root.
template <class Body>
int as_nobody(Body body) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        int code = 255;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "as nobody: %s\n", e.what());
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives `paths` to "nobody" (see as_nobody), each folder opened to it.
inline void hand_to_nobody(const std::vector<fs::path>& paths) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    for (const auto& path : paths) {
        if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("chown failed: " + path.string());
    }
}

// Sets or removes environment variables for the life of the guard.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Copies a system program to `target` (creating folders) so a helper runs under that name.
inline fs::path install_copy(const fs::path& program, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
}

// A real process, killed and reaped when the value goes.
class Helper {
public:
    // Runs `executable` with the whole argument vector `argv` (argv[0] included), in `cwd`, with
    // exactly the environment `env` ("NAME=value" entries). Standard input is a pipe the helper
    // holds open, so a shell waiting on `read` waits until the process is killed. With `user`
    // (user and group id), the process drops to that user before the exec.
    Helper(const fs::path& executable, const std::vector<std::string>& argv, const fs::path& cwd,
           const std::vector<std::string>& env = {}, std::optional<std::pair<uid_t, gid_t>> user = std::nullopt) {
        std::vector<char*> args = c_strings(argv);
        std::vector<char*> envp = c_strings(env);
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string exe = executable.string();
        const std::string dir = cwd.string();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(dir.c_str()) != 0) {
                ::_exit(126);
            }
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
                ::_exit(125);
            }
            ::execve(exe.c_str(), args.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
        wait_until_running(executable, argv.empty() ? std::string() : argv.front());
    }
    // A copy of /bin/sh named `name` in `bin_dir`, waiting on its input, with the arguments
    // after "-c" "read x" "<name>" as given.
    static Helper shell_named(const fs::path& bin_dir, const std::string& name, const std::vector<std::string>& args,
                              const fs::path& cwd) {
        const fs::path program = install_copy("/bin/sh", bin_dir / name);
        std::vector<std::string> argv{name, "-c", "read x", name};
        argv.insert(argv.end(), args.begin(), args.end());
        return Helper(program, argv, cwd);
    }

    Helper(Helper&& other) noexcept : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)) {}
    Helper& operator=(Helper&&) = delete;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { stop(); }

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Kills the process and leaves it unreaped, as a parent that does not wait for its child
    // does: it stays in the process table as a zombie (state Z) until the helper is dropped or
    // stopped. Returns once the kernel shows it so, with no thread left running.
    void end_unreaped() {
        ::kill(pid_, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process_state(pid_) != 'Z' || thread_count(pid_) > 1) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("helper did not become a zombie");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // For the program ORVANE_LEADER_EXITS_BINARY (testing/leader_exits.cpp): ends its main thread
    // while another runs on, and returns once the kernel shows the main thread ended (Z).
    void end_main_thread() {
        // Its second thread starts once SIGUSR1 is blocked (before that, the signal would end it).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (thread_count(pid_) < 2) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("helper's second thread did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(pid_, SIGUSR1);
        while (process_state(pid_) != 'Z') {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("helper's main thread did not end");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The state letter of field 3 of /proc/PID/stat (after the name's last ')'); 0 when unreadable.
    static char process_state(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
    }

    // The "Threads:" count of /proc/PID/status; 0 when unreadable.
    static int thread_count(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
        }
        return 0;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

private:
    // Until the exec has happened, /proc shows the test binary; wait for the helper's own image.
    // The kernel switches the executable link before it sets up the new argument and environment
    // area, so wait for the arguments too: until then they read as empty.
    void wait_until_running(const fs::path& executable, const std::string& argv0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const fs::path proc = fs::path("/proc") / std::to_string(pid_);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::read_symlink(proc / "exe", ec) == executable && first_argument(proc) == argv0) {
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("helper ended at once: " + executable.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        throw std::runtime_error("helper did not start: " + executable.string());
    }

    static std::string first_argument(const fs::path& proc) {
        std::ifstream in(proc / "cmdline", std::ios::binary);
        std::string first;
        std::getline(in, first, '\0');
        return first;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
};

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvane::testing
