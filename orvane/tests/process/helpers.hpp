#pragma once
// Real helper processes for the process tests: copies of /bin/sleep (or /bin/sh) under chosen
// names, with a chosen working folder, environment, open files, owner and terminal.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::process_testing {

// A private folder below the system temp folder, readable by every user, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file (creating folders) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content,
                                std::filesystem::perms perms = std::filesystem::perms(0644));
    // A copy of /bin/sleep (or another program) named `name` in folder "bin".
    std::filesystem::path program_copy(const std::string& name, const std::string& original = "/bin/sleep");

private:
    std::filesystem::path path_;
};

enum class RunAs {
    Same,
    Nobody,                    // real, effective and saved user nobody
    RealNobodyEffectiveRoot,   // owner (real uid) nobody, but only root may look inside
};

struct HelperSpec {
    std::filesystem::path program{};
    std::vector<std::string> argv{};                  // argv[0] included
    std::optional<std::filesystem::path> cwd{};
    std::optional<std::vector<std::string>> env{};    // unset: inherit
    std::optional<std::filesystem::path> stdin_file{};
    RunAs run_as = RunAs::Same;
    std::optional<std::string> controlling_tty{};     // pty slave to become the controlling terminal
    bool new_session = false;                         // a session of its own, without a terminal
    bool own_group = false;                         // new process group, killed whole at the end
};

// A started helper; killed with SIGKILL and reaped when dropped.
class Helper {
public:
    static Helper start(const HelperSpec& spec);
    // A renamed copy of /bin/sleep sleeping 300 seconds.
    static Helper sleeper(TempDir& dir, const std::string& name, HelperSpec extra = {});

    Helper(Helper&& other) noexcept;
    Helper& operator=(Helper&&) = delete;
    ~Helper();

    pid_t pid() const { return pid_; }
    // Kills (SIGKILL) and reaps; returns the raw wait status.
    int kill_and_reap();
    // Waits for the helper to end by itself (at most `limit`); raw status, or none on time-out.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    bool reaped() const { return reaped_; }

private:
    explicit Helper(pid_t pid, bool group) : pid_(pid), group_(group) {}
    pid_t pid_ = -1;
    bool group_ = false;
    bool reaped_ = false;
};

uid_t nobody_uid();
bool running_as_root();

// Runs `body` in a forked child that has dropped to user nobody; its return value is the
// child's exit code (a crash or an exception gives 255). Returns the exit code.
int run_as_nobody(const std::function<int()>& body);

// Polls `condition` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Sets (or unsets) environment variables and the working folder for one test; restores them.
class EnvGuard {
public:
    EnvGuard();
    ~EnvGuard();
    void set(const std::string& name, const std::optional<std::string>& value);
    void chdir(const std::filesystem::path& folder);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::filesystem::path cwd_;
};

}  // namespace orvane::process_testing
