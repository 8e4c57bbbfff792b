#pragma once
// The world of the registry tests: a private temporary folder, environment variables set for one
// test, real helper processes with a chosen name, working folder and environment, and a fake
// `claude` tool that prints a chosen agents listing.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::registry_testing {

namespace fs = std::filesystem;

// The team lead's session id of the team fixtures.
inline constexpr const char* LEAD = "0123abcd-0123-0123-0123-0123456789ab";

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("write failed: " + path.string());
    }
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private folder, removed with everything in it. Its path is canonical, so paths that the
// kernel reports (working folders, executables) read back exactly as built here.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvane-registry-XXXXXX").string();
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
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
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
        wait_until_running(executable);
    }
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
            if (fs::read_symlink(exe_link, ec) == executable) {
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

    pid_t pid_ = -1;
    int stdin_ = -1;
};

// A fake `claude` in its own folder: prints `agents.json` of that folder, then exits with the
// code in `exit_code` (0 when absent), first sleeping for the seconds in `sleep` when that file
// exists; every run appends its arguments to `calls` and writes its pid to `pid`.
class FakeClaude {
public:
    explicit FakeClaude(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        write_file(dir_ / "claude",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" + d + "/calls'\n"
                   "echo $$ > '" + d + "/pid'\n"
                   "if [ -f '" + d + "/sleep' ]; then /bin/sleep \"$(/bin/cat '" + d + "/sleep')\"; fi\n"
                   "/bin/cat '" + d + "/agents.json' 2>/dev/null\n"
                   "if [ -f '" + d + "/exit_code' ]; then exit \"$(/bin/cat '" + d + "/exit_code')\"; fi\n"
                   "exit 0\n");
        fs::permissions(dir_ / "claude", fs::perms::owner_all);
        set_output("[]");
    }

    const fs::path& dir() const { return dir_; }
    void set_output(std::string_view json) const { write_file(dir_ / "agents.json", json); }
    void set_exit_code(int code) const { write_file(dir_ / "exit_code", std::to_string(code)); }
    void set_sleep(int seconds) const { write_file(dir_ / "sleep", std::to_string(seconds)); }
    // How many times the tool was run.
    int calls() const {
        const std::string text = read_file(dir_ / "calls");
        int n = 0;
        for (char c : text) n += c == '\n';
        return n;
    }
    // The process id of the last run.
    pid_t last_pid() const { return static_cast<pid_t>(std::stol(read_file(dir_ / "pid"))); }
    std::string last_arguments() const {
        std::string text = read_file(dir_ / "calls");
        if (!text.empty()) text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }

private:
    fs::path dir_;
};

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvane::registry_testing
