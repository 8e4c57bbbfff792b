// Every test program runs watched (testing/watched_run.hpp): whatever ends it, what it started
// ends and what it made in its temporary folder goes. Here a test program in miniature
// (testing/watched_probe.cpp) ends each way, in a temporary folder of this test's, and what it
// left is looked for afterwards.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixture.hpp"
#include "testing/process_group.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

struct ProbeEnd {
    int status = 0;
    std::string report;
    std::string errors;
};

// Runs the probe in `mode` with TMPDIR at `dir`, and waits for it to end.
ProbeEnd run_watched_probe(const TempDir& dir, const std::string& mode) {
    const fs::path report = dir / "report";
    const fs::path errors = dir / "errors";
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("TMPDIR=")) continue;
        env.emplace_back(*entry);
    }
    env.push_back("TMPDIR=" + tmp.string());
    const std::vector<std::string> argv{ORVANE_WATCHED_PROBE_BINARY, mode, report.string()};
    auto args = orvane::testing::c_strings(argv);
    auto envp = orvane::testing::c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProbeEnd ended;
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return ended;
    while (::waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
    }
    ended.report = orvane::testing::read_file(report);
    ended.errors = orvane::testing::read_file(errors);
    return ended;
}

// The values of the report's lines that start with `key`.
std::vector<std::string> noted_in_report(const std::string& report, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + " ")) values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

TEST(WatchedRun, NothingOutlivesTheTestProgramHoweverItEnds) {
    struct Case {
        std::string mode;
        int exit_code;       // -1: ended by `signal`
        int signal;
        bool names_leftovers;
    };
    const std::vector<Case> cases = {
        {"clean", 0, 0, false},
        // A passing run that left something names it.
        {"leave", 0, 0, true},
        {"fail", 3, 0, true},
        // The warden ends as its test program did, so ctest reports the crash.
        {"crash", -1, SIGABRT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir("watched");
        const ProbeEnd ended = run_watched_probe(dir, c.mode);
        if (c.exit_code >= 0) {
            ASSERT_TRUE(WIFEXITED(ended.status)) << ended.errors;
            EXPECT_EQ(WEXITSTATUS(ended.status), c.exit_code) << ended.errors;
        } else {
            ASSERT_TRUE(WIFSIGNALED(ended.status)) << ended.errors;
            EXPECT_EQ(WTERMSIG(ended.status), c.signal);
        }
        // The program ran in a folder of its own inside the TMPDIR it was given.
        const auto tmpdirs = noted_in_report(ended.report, "tmpdir");
        ASSERT_EQ(tmpdirs.size(), 1u) << ended.report;
        EXPECT_EQ(fs::path(tmpdirs[0]).parent_path(), dir / "tmp");
        const auto processes = noted_in_report(ended.report, "process");
        ASSERT_EQ(processes.size(), 2u) << ended.report;
        for (const auto& pid : processes) {
            EXPECT_FALSE(orvane::testing::process_runs(static_cast<pid_t>(std::stol(pid)))) << "still runs: " << pid;
        }
        EXPECT_FALSE(orvane::testing::process_runs(static_cast<pid_t>(std::stol(noted_in_report(ended.report, "runner").at(0)))));
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "its temporary folder was left";
        if (c.names_leftovers) {
            for (const auto& pid : processes) {
                EXPECT_NE(ended.errors.find("left running, now ended: " + pid + " "), std::string::npos) << ended.errors;
            }
            EXPECT_NE(ended.errors.find("left in its temporary folder, now removed: made"), std::string::npos)
                << ended.errors;
        } else {
            EXPECT_EQ(ended.errors.find("left"), std::string::npos) << ended.errors;
        }
    }
}

// A write to a child that has ended is an error the program sees, not its end.
TEST(WatchedRun, AWriteToAnEndedChildFailsWithoutEndingTheProgram) {
    TempDir dir("watched");
    const ProbeEnd ended = run_watched_probe(dir, "dead-child");
    ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
    EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.errors;
    EXPECT_EQ(noted_in_report(ended.report, "write"), std::vector<std::string>{std::strerror(EPIPE)});
}

}  // namespace
