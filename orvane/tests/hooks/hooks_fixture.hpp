/*
 * Gives each test a home and configuration folder of its own and runs the real binary against them
 * as a child process. ConfigTest points HOME and CLAUDE_CONFIG_DIR into a temporary folder through
 * ScopedEnv, and run_orvane hands the current environment to the child, so the test and the binary
 * see the same paths. Input and output travel through files in a scratch folder, which allows one
 * run at a time per folder. The file helpers and the runner report a broken setup by throwing,
 * which also works outside a test body.
 */
#pragma once
// A temporary HOME and Claude configuration folder for one test, file helpers, and a runner for
// the real orvane binary with chosen standard input.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixture.hpp"
#include "testing/program.hpp"

extern char** environ;

namespace orvane::hooks_testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    // Tests name files in folders that do not exist yet, so the parents are made here.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline unsigned mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    // lstat gives the mode of a link itself, not of its target. The mask drops the file type and
    // keeps the permission and special bits: 0100644 becomes 0644.
    return status.st_mode & 07777;
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    // The order of a directory_iterator is unspecified; sorting makes the result comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// Sets modification (and access) time to `seconds_ago` before now.
inline void age_file(const fs::path& path, long seconds_ago) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
    // AT_SYMLINK_NOFOLLOW ages a link itself and leaves its target alone.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// Sets a variable, or removes it when given nullopt, and puts the earlier state back on
// destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copied at once, because the pointer from getenv may not outlast the setenv below.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // Empty when the variable was not set, which is different from being set to an empty string.
    std::optional<std::string> old_;
};

// The shared temporary folder, named for these tests. Its path is canonical, as the safe walk
// refuses symbolic links anywhere on the path.
struct TempDir : orvane::testing::TempDir {
    TempDir() : orvane::testing::TempDir("orvane-hooks") {}
};

// HOME at <tmp>/home and CLAUDE_CONFIG_DIR at <tmp>/config (not created).
class ConfigTest : public ::testing::Test {
protected:
    // The order of these members matters: the paths are built from `tmp` and the variables from
    // the paths. Destruction runs backwards, so the environment is restored before the folder
    // object goes.
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path config = tmp / "config";
    fs::path hooks_folder = config / "orvane" / "hooks";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.string()};

    void SetUp() override { fs::create_directories(home); }
};

struct RunResult {
    // Stays -1 for a child that did not exit by itself, such as one ended by a signal.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the real orvane binary with `args`, the given bytes on standard input, and the test's
// environment.
inline RunResult run_orvane(const std::vector<std::string>& args, std::string_view input,
                            const fs::path& scratch) {
    const fs::path in = scratch / "run.stdin";
    const fs::path out = scratch / "run.stdout";
    const fs::path err = scratch / "run.stderr";
    write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files instead of pipes: an input of more than 1 MiB or a long output cannot fill a pipe and
    // leave both processes waiting for each other.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto argv_text = orvane::testing::orvane_argv(args);
    const auto argv = orvane::testing::c_strings(argv_text);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, ORVANE_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, and then there is no child to wait for.
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return result;
}

}  // namespace orvane::hooks_testing
