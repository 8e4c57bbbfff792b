#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "support/child.hpp"

namespace orvane::support::child {
namespace {

using namespace orvane::process_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command shell(const std::string& script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    c.stdout_mode = Stdio::Pipe;
    c.stderr_mode = Stdio::Pipe;
    return c;
}

// Orphaned grandchildren become our children while it lives, so they can be reaped.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Ends a grandchild a test started through a shell; it printed its own pid.
void kill_printed_pid(const std::string& text) {
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(ChildRun, CapturesBothStreamsAndTheRawStatus) {
    auto r = run(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(r) << r.error().code.message();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->timed_out);
    ASSERT_TRUE(WIFEXITED(r->status));
    EXPECT_EQ(WEXITSTATUS(r->status), 3);
    EXPECT_FALSE(exited_successfully(r->status));

    auto killed = run(shell("kill -TERM $$"));
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(killed->status));
    EXPECT_EQ(WTERMSIG(killed->status), SIGTERM);
    EXPECT_FALSE(exited_successfully(killed->status));
}

TEST(ChildRun, NullStandardInputReadsAsEmpty) {
    auto r = run(shell("cat; echo end"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "end\n");
    EXPECT_TRUE(exited_successfully(r->status));
}

TEST(ChildRun, DeadlineKillsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(shell("exec sleep 30"), {.timeout = 200ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    ASSERT_TRUE(WIFSIGNALED(r->status));
    EXPECT_EQ(WTERMSIG(r->status), SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ChildRun, GrandchildHoldingThePipeDoesNotKeepTheCallerWaiting) {
    Subreaper reaper;
    // The child ends at once; the background sleep keeps both pipes open.
    auto start = std::chrono::steady_clock::now();
    auto r = run(shell("sleep 30 & echo $!"), {.timeout = 20s});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(exited_successfully(r->status));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    kill_printed_pid(r->out);

    // The child itself hangs and is killed at the limit; its grandchild still holds the pipes.
    start = std::chrono::steady_clock::now();
    r = run(shell("sleep 30 & echo $!; exec sleep 30"), {.timeout = 300ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    kill_printed_pid(r->out);
}

TEST(ChildRun, OutputBeyondTheBoundIsReadAndDropped) {
    // 1 MB is far more than a pipe holds: the child only finishes because we keep reading.
    auto r = run(shell("head -c 1000000 /dev/zero; echo tail >&2"), {.timeout = 20s, .max_output = 1000});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(exited_successfully(r->status));
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->out_truncated);
    EXPECT_EQ(r->err, "tail\n");
    EXPECT_FALSE(r->err_truncated);
}

TEST(ChildRun, BareNameIsFoundInTheGivenSearchPathWhichTheChildSeesAsPath) {
    TempDir dir;
    dir.write("bin/tool", "#!/bin/sh\nprintf '%s|%s' \"$PATH\" \"$ORVANE_CHILD_TEST\"\n", fs::perms(0755));
    EnvGuard env;
    env.set("ORVANE_CHILD_TEST", "kept");

    Command c;
    c.program = "tool";
    c.search_path = (dir / "bin").string();
    c.stdout_mode = Stdio::Pipe;
    auto r = run(c);
    ASSERT_TRUE(r) << r.error().code.message();
    EXPECT_EQ(r->out, (dir / "bin").string() + "|kept");

    // Not in the search path: cannot be started, whatever the watcher's own PATH holds.
    env.set("PATH", (dir / "bin").string());
    c.search_path = "/nonexistent";
    auto missing = run(c);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    // Without a search path of its own the watcher's PATH is used.
    c.search_path.reset();
    r = run(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, (dir / "bin").string() + "|kept");
}

TEST(ChildRun, FindProgramSkipsRelativeEntriesAndFilesThatCannotRun) {
    TempDir dir;
    dir.write("a/tool", "#!/bin/sh\n", fs::perms(0644));
    dir.write("b/tool", "#!/bin/sh\n", fs::perms(0755));
    fs::create_directories(dir / "c" / "tool");
    dir.write("tool", "#!/bin/sh\n", fs::perms(0755));
    dir.write("rel/tool", "#!/bin/sh\n", fs::perms(0755));
    EnvGuard env;
    env.chdir(dir.path());

    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    const std::string c = (dir / "c").string();
    EXPECT_EQ(find_program("tool", c + ":" + a + ":" + b), (dir / "b" / "tool").string());
    // The current folder (empty entry, ".") and relative folders are never searched.
    EXPECT_EQ(find_program("tool", ":.:rel:" + a), std::nullopt);
    EXPECT_EQ(find_program("tool", ""), std::nullopt);
    EXPECT_EQ(find_program("tool", ":" + b + "/"), (dir / "b" / "tool").string());
    EXPECT_EQ(find_program("sub/tool", b), std::nullopt);
}

TEST(ChildRun, ProgramThatCannotBeStartedIsAnError) {
    TempDir dir;
    const auto not_executable = dir.write("plain", "#!/bin/sh\n", fs::perms(0644));
    Command c;
    c.program = not_executable.string();
    auto r = run(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::permission_denied);

    c.program = (dir / "absent").string();
    r = run(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

TEST(ChildSpawn, TryWaitThenKillGivesTheRawStatusAndDroppingReaps) {
    Command c;
    c.program = "/bin/sleep";
    c.args = {"30"};
    auto child = Child::spawn(c);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    auto state = child->try_wait();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->has_value());
    EXPECT_FALSE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));

    // A child dropped while running is killed and reaped: its pid is gone from the system.
    pid_t dropped = -1;
    {
        auto other = Child::spawn(c);
        ASSERT_TRUE(other);
        dropped = other->pid();
    }
    EXPECT_NE(dropped, pid);
    EXPECT_EQ(::kill(dropped, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace orvane::support::child
