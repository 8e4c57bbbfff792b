#pragma once
// The world of the detection tests: a private folder used as HOME, environment variables set for
// one test, real helper processes with a chosen name, arguments and working folder, a fake
// `claude` tool on a private PATH, and transcript lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace orvane::detection_testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write failed: " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t now_secs() { return now_ms() / 1000; }

// Sets a file's modification time to `seconds_ago` before now (fractions allowed).
inline void set_age(const fs::path& path, double seconds_ago) {
    const auto now = std::chrono::system_clock::now();
    const auto then = now - std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::duration<double>(seconds_ago));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(then.time_since_epoch()).count();
    struct timeval times[2];
    for (auto& t : times) {
        t.tv_sec = static_cast<time_t>(us / 1'000'000);
        t.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    }
    if (::utimes(path.c_str(), times) != 0) throw std::runtime_error("utimes failed: " + path.string());
}

// A private folder, removed with everything in it. Its path is canonical, so working folders
// that the kernel reports read back exactly as built here.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvane-detection-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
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

// A real process, killed and reaped when the value goes. Standard input is a pipe held open, so
// a shell waiting on `read` waits until the process is killed.
class Helper {
public:
    Helper(const fs::path& executable, const std::vector<std::string>& argv, const fs::path& cwd) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        char* envp[] = {nullptr};
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string exe = executable.string();
        const std::string dir = cwd.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::execve(exe.c_str(), args.data(), envp);
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
        wait_until_running(executable);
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
    void wait_until_running(const fs::path& executable) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const fs::path exe_link = fs::path("/proc") / std::to_string(pid_) / "exe";
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::read_symlink(exe_link, ec) == executable) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("helper ended at once: " + executable.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        throw std::runtime_error("helper did not start: " + executable.string());
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
};

// A fake `claude` in its own folder: "--version" prints the file `version`; "agents --json"
// prints `agents.json`, first sleeping for the seconds in `sleep` when that file exists. Exits
// with the code in `exit_code` (0 when absent). Every run appends its arguments to `calls`.
class FakeClaude {
public:
    explicit FakeClaude(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        write_file(dir_ / "claude",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" + d + "/calls'\n"
                   "if [ \"$1\" = --version ]; then /bin/cat '" + d + "/version' 2>/dev/null; else\n"
                   "if [ -f '" + d + "/sleep' ]; then exec /bin/sleep \"$(/bin/cat '" + d + "/sleep')\"; fi\n"
                   "/bin/cat '" + d + "/agents.json' 2>/dev/null; fi\n"
                   "if [ -f '" + d + "/exit_code' ]; then exit \"$(/bin/cat '" + d + "/exit_code')\"; fi\n"
                   "exit 0\n");
        fs::permissions(dir_ / "claude", fs::perms::owner_all);
        set_version("2.1.346 (Claude Code)\n");
        set_listing("[]");
    }

    const fs::path& dir() const { return dir_; }
    void set_version(std::string_view text) const { write_file(dir_ / "version", text); }
    void set_listing(std::string_view json) const { write_file(dir_ / "agents.json", json); }
    void set_exit_code(int code) const { write_file(dir_ / "exit_code", std::to_string(code)); }
    void set_sleep(int seconds) const { write_file(dir_ / "sleep", std::to_string(seconds)); }

    // The argument texts of every run, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "calls"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path dir_;
};

// ---- transcript lines ----------------------------------------------------------------------

inline std::string iso_time(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03dZ", buffer, static_cast<int>(ms % 1000));
    return out;
}

inline std::string user_line(std::string_view text, std::int64_t ms, std::string_view uuid = "u1") {
    return std::string(R"({"type":"user","uuid":")") + std::string(uuid) + R"(","timestamp":")" + iso_time(ms) +
           R"(","message":{"role":"user","content":")" + std::string(text) + "\"}}\n";
}

inline std::string assistant_text_line(std::string_view text, std::int64_t ms, std::string_view model = "claude-x",
                                       std::string_view stop = "end_turn", std::string_view uuid = "a1") {
    return std::string(R"({"type":"assistant","uuid":")") + std::string(uuid) + R"(","timestamp":")" + iso_time(ms) +
           R"(","message":{"model":")" + std::string(model) + R"(","id":"m-)" + std::string(uuid) +
           R"(","role":"assistant","stop_reason":")" + std::string(stop) +
           R"(","content":[{"type":"text","text":")" + std::string(text) + "\"}]}}\n";
}

inline std::string assistant_tool_line(std::string_view tool, std::string_view tool_id, std::string_view input_json,
                                       std::int64_t ms, std::string_view uuid = "a2") {
    return std::string(R"({"type":"assistant","uuid":")") + std::string(uuid) + R"(","timestamp":")" + iso_time(ms) +
           R"(","message":{"model":"claude-x","id":"m-)" + std::string(uuid) +
           R"(","role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":")" +
           std::string(tool_id) + R"(","name":")" + std::string(tool) + R"(","input":)" + std::string(input_json) +
           "}]}}\n";
}

}  // namespace orvane::detection_testing
