/*
 * Checks how a session's process is stopped, described and traced back to the application that
 * hosts it. Stopping goes through detection, a comparison of start times and then the signal;
 * table tests replace these steps with lambdas, and later tests send real signals to helper
 * processes. The hosting tests give helpers the names of known applications, or build chains of
 * shells, and let the walk up the parent processes find them. Log checks read the entries that
 * debug_log collects, so they come after the calls that write them.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "session/actions.hpp"
#include "support/debug_log.hpp"
#include "helpers.hpp"
#include "support/process.hpp"

namespace orvane::session::actions {
namespace {

using namespace orvane::process_testing;
using session::source::DetectedSession;
using session::source::Detection;
using session::source::SessionDetectorError;
using session::source::SessionProvider;
namespace fs = std::filesystem;

// Every test below runs on this fixture, so quiet mode is set before each one; nothing here
// switches it back afterwards.
class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override { support::debug_log::QUIET_MODE = true; }
};

// The session id is derived from the pid, so 4242 gives "s-4242". A start of nullopt stands for a
// session whose start time was not recorded.
DetectedSession detected(SessionProvider provider, std::uint32_t pid, bool can_stop,
                         std::optional<std::uint64_t> start) {
    DetectedSession s;
    s.provider = provider;
    s.pid = pid;
    s.can_stop = can_stop;
    s.pid_start_secs = start;
    s.session_id = "s-" + std::to_string(pid);
    return s;
}

// The lambda holds its own copy of the sessions, so the step stays usable after the argument is
// gone and gives the same answer on each call.
DetectStep detecting(std::vector<DetectedSession> sessions) {
    return [sessions] { return tl::expected<Detection, SessionDetectorError>(Detection{sessions, {}}); };
}

// Compares whole messages, so a changed prefix or number in the log text makes the check fail.
bool logged(std::string_view message) {
    const auto entries = support::debug_log::entries();
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.message == message; });
}

// ---- stop --------------------------------------------------------------------------------------

TEST_F(ActionsTest, StopChecksTheSessionAndItsStartBeforeSignalling) {
    constexpr std::uint32_t PID = 4242;
    const auto claude = SessionProvider::ClaudeCode;
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::vector<DetectedSession> sessions;
        // What the injected lookup reports as the start time now; nullopt plays a process that no
        // longer exists.
        std::optional<std::uint64_t> live_start;
        std::optional<std::string> error;  // none: signalled
    };
    const std::string not_stoppable = "PID 4242 is not a Claude Code session orvane can stop";
    const std::string changed = "The process has changed since it was detected; not stopping it";
    const std::string unconfirmed = "Cannot confirm the process start time; not stopping it";
    // The recorded and live start may differ by one second either way: 1001 or 999 against 1000 is
    // accepted, 1002 or 998 is refused. In "first match decides" the Codex entry and the
    // unstoppable one are passed over, and the third entry, with start 1000, is used. The fourth
    // would be refused with its start of 5, so the search must end at the first suitable entry.
    const Case cases[] = {
        {"same start", PID, {detected(claude, PID, true, 1000)}, 1000, std::nullopt},
        {"one second later", PID, {detected(claude, PID, true, 1000)}, 1001, std::nullopt},
        {"one second earlier", PID, {detected(claude, PID, true, 1000)}, 999, std::nullopt},
        {"two seconds later", PID, {detected(claude, PID, true, 1000)}, 1002, changed},
        {"two seconds earlier", PID, {detected(claude, PID, true, 1000)}, 998, changed},
        {"no recorded start", PID, {detected(claude, PID, true, std::nullopt)}, 1000, unconfirmed},
        {"process gone", PID, {detected(claude, PID, true, 1000)}, std::nullopt, unconfirmed},
        {"codex session", PID, {detected(SessionProvider::Codex, PID, true, 1000)}, 1000, not_stoppable},
        {"not stoppable", PID, {detected(claude, PID, false, 1000)}, 1000, not_stoppable},
        {"other pid", PID, {detected(claude, PID + 1, true, 1000)}, 1000, not_stoppable},
        {"no sessions", PID, {}, 1000, not_stoppable},
        {"pid 0", 0, {detected(claude, 0, true, 1000)}, 1000, "PID 0 is not a Claude Code session orvane can stop"},
        {"first match decides",
         PID,
         {detected(SessionProvider::Codex, PID, true, 5), detected(claude, PID, false, 5),
          detected(claude, PID, true, 1000), detected(claude, PID, true, 5)},
         1000,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so an empty list proves that the refusal came before the signal
        // step, and a single pid proves that it ran exactly once.
        std::vector<std::uint32_t> signalled;
        const auto result = stop_session_by_pid_with(
            c.pid, detecting(c.sessions), [&](std::uint32_t) { return c.live_start; },
            [&](std::uint32_t pid) -> tl::expected<void, std::string> {
                signalled.push_back(pid);
                return {};
            });
        if (c.error) {
            // Must stop the test here: reading error() from a result that holds a value is
            // undefined.
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
            EXPECT_TRUE(signalled.empty()) << c.what;
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from a success.
            EXPECT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_EQ(signalled, std::vector<std::uint32_t>{c.pid}) << c.what;
        }
    }
    EXPECT_TRUE(logged("[stop_session] Stopping PID: 4242"));
    EXPECT_TRUE(logged("[stop_session] SIGTERM sent successfully"));
}

TEST_F(ActionsTest, StopReportsDetectionAndSignalFailures) {
    // A detection error is returned with a prefix in front of its own text, unlike a signal error,
    // which comes back unchanged.
    const auto failed = stop_session_by_pid_with(
        7, [] { return tl::expected<Detection, SessionDetectorError>(tl::unexpect, SessionDetectorError::timeout(2000)); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to detect sessions: CLI subprocess timed out after 2000ms");

    // The live start of 50 equals the recorded one, so control reaches the signal step and the
    // error can only come from there.
    const auto refused = stop_session_by_pid_with(
        7, detecting({detected(SessionProvider::ClaudeCode, 7, true, 50)}), [](std::uint32_t) { return 50u; },
        [](std::uint32_t) -> tl::expected<void, std::string> { return tl::make_unexpected("Process 7 is no longer running"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Process 7 is no longer running");
}

TEST_F(ActionsTest, StopSendsARealSigtermToTheDetectedProcess) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    // The real start time is needed because the default steps are used here: they look up the live
    // process and send a real signal. Adding 3 to it exceeds the one second of tolerance.
    const auto start = process_start_secs(pid);
    ASSERT_TRUE(start);

    // A start time that no longer matches: nothing is sent.
    auto refused = stop_session_by_pid_with(pid, detecting({detected(SessionProvider::ClaudeCode, pid, true, *start + 3)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The process has changed since it was detected; not stopping it");
    // No exit within the wait shows that the refused call sent nothing that ended the helper, and
    // leaves it running for the accepted call.
    EXPECT_FALSE(helper.wait_for_exit(std::chrono::milliseconds(100)));

    auto stopped = stop_session_by_pid_with(pid, detecting({detected(SessionProvider::ClaudeCode, pid, true, *start)}));
    ASSERT_TRUE(stopped) << stopped.error();
    const auto status = helper.wait_for_exit(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    // The raw wait status tells death by a signal from a normal exit, so a helper that merely
    // finished would not pass.
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);

    // Reaped now: the process is gone.
    EXPECT_EQ(process_start_secs(pid), std::nullopt);
}

TEST_F(ActionsTest, SendSigtermRefusesGroupAddressesAndNamesErrors) {
    // To kill(), 0 means the caller's own process group and a negative number a group or, for -1,
    // every process it may signal. As a signed 32-bit pid, 2147483648 becomes the lowest negative
    // number and 4294967295 becomes -1, so both must be refused before the conversion. PID 1 is
    // the init process.
    for (const std::uint32_t pid : {0u, 1u, 2147483648u, 4294967295u}) {
        const auto r = send_sigterm(pid);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Refusing to signal PID " + std::to_string(pid));
    }

    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    // Reaping matters: an ended child that has not been waited for still accepts signals, and the
    // call would then succeed instead of reporting a missing process.
    helper.kill_and_reap();
    const auto gone = send_sigterm(pid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Process " + std::to_string(pid) + " is no longer running");
    EXPECT_TRUE(logged("[stop_session] SIGTERM failed: No such process"));
}

TEST_F(ActionsTest, SendSigtermToAnotherUsersProcessIsNotPermitted) {
    TOVRIN_NEED_MACHINE(!running_as_root() ? "root, to look from another user" : "");
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    // The lambda reports through its return value: 0 only for the expected error text, 1 for a
    // success or any other error.
    const int code = run_as_nobody([pid] {
        const auto r = send_sigterm(pid);
        return !r && r.error() == "Not permitted to stop process " + std::to_string(pid) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    // The helper must still be running, which confirms that the signal was not delivered despite
    // the error.
    EXPECT_FALSE(helper.wait_for_exit(std::chrono::milliseconds(100)));
}

// ---- ps ----------------------------------------------------------------------------------------

TEST_F(ActionsTest, PsFieldReadsOneColumnOfOneProcess) {
    TempDir dir;
    // A new session has no controlling terminal, which is what makes the tty column "?" whatever
    // terminal the test runner has.
    auto helper = Helper::sleeper(dir, "claude", {.new_session = true});
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    EXPECT_EQ(ps_field(pid, "comm"), "claude");
    EXPECT_EQ(ps_field(pid, "ppid"), std::to_string(::getpid()));
    EXPECT_EQ(ps_field(pid, "tty"), "?");

    helper.kill_and_reap();
    // A process that is gone gives a present but empty string, not nullopt, so callers have to
    // check for both.
    EXPECT_EQ(ps_field(pid, "comm"), "");
}

// The answers come from /proc; they must be what the ps tool itself prints, including for a
// process on a pseudo terminal.
TEST_F(ActionsTest, PsFieldAgreesWithThePsTool) {
    const auto ps = [](std::uint32_t pid, const char* field) {
        // The "=" after the field name suppresses the header line, leaving just the value, which
        // is then stripped of the padding that ps adds.
        const std::string cmd = std::string("/bin/ps -o ") + field + "= -p " + std::to_string(pid);
        std::string out;
        if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, pipe)) out += buf;
            ::pclose(pipe);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        while (!out.empty() && out.front() == ' ') out.erase(0, 1);
        return out;
    };
    // A child on a fresh pseudo terminal, so "tty" names a real device.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Both grantpt and unlockpt have to succeed before the other end of the pseudo terminal can be
    // opened.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a string at once, because ptsname returns a pointer to storage that a later call
    // may overwrite.
    const std::string slave = ::ptsname(master);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // setsid makes the child a session leader without a terminal, so on Linux the first terminal
    // it opens becomes its controlling one. Failures leave through _exit, which keeps the forked
    // copy from running the test runner's exit handlers or flushing its buffers a second time.
    if (child == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    // Until the exec has happened the child still carries the test runner's name, and may not have
    // its terminal yet. Polls for at most 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && ps_field(static_cast<std::uint32_t>(child), "comm") != "sleep"; ++i) ::usleep(10000);

    // Covers a process with a known terminal, the runner with whatever terminal it has, and PID 1.
    // The checks inside do not abort the test, so the child is still killed and reaped below.
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(::getpid()), 1u}) {
        for (const char* field : {"comm", "ppid", "tty"}) {
            EXPECT_EQ(ps_field(pid, field), ps(pid, field)) << "pid " << pid << " field " << field;
        }
    }
    // Dropping five characters removes "/dev/", so "/dev/pts/3" is expected as "pts/3".
    EXPECT_EQ(ps_field(static_cast<std::uint32_t>(child), "tty"), slave.substr(5));  // "/dev/pts/N"
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(master);
}

// ---- open target -------------------------------------------------------------------------------

TEST_F(ActionsTest, HostingApplicationFromTheProcessName) {
    struct Case {
        const char* name;
        const char* app;
    };
    // The names cover a removed ".app" ending, helper and server processes mapped to their
    // application, and a match that ignores case ("KITTY"). "iTermServer-3.5" has 15 characters,
    // the most that Linux keeps of a process name.
    const Case cases[] = {
        {"PyCharm CE.app", "PyCharm CE"}, {"Cursor.app", "Cursor"},     {"kitty.app", "kitty"},
        {"iTerm2", "iTerm"},              {"iTermServer-3.5", "iTerm"}, {"wezterm-gui", "WezTerm"},
        {"Code Helper", "Visual Studio Code"}, {"KITTY", "kitty"},      {"konsole", "Konsole"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The walk starts at the given pid itself, so the helper's own name is matched before its
        // parents are looked at.
        auto helper = Helper::sleeper(dir, c.name);
        EXPECT_EQ(find_parent_app(static_cast<std::uint32_t>(helper.pid())), c.app) << c.name;
    }
}

TEST_F(ActionsTest, OpenTargetOfAnIdeAnEditorAndAPlainApplication) {
    TempDir dir;
    auto pycharm = Helper::sleeper(dir, "PyCharm CE.app");
    EXPECT_EQ(session_open_target(static_cast<std::uint32_t>(pycharm.pid()), true), OpenTarget::Project);
    // With false as the second argument the same IDE has no target at all; it does not fall back
    // to Application.
    EXPECT_EQ(session_open_target(static_cast<std::uint32_t>(pycharm.pid()), false), std::nullopt);
    EXPECT_EQ(session_open_target(0, true), std::nullopt);

    // Whether Cursor's command-line tool is found depends on the machine, so the Application
    // answer is expected only where it is absent.
    if (!get_app_cli("Cursor")) {
        auto cursor = Helper::sleeper(dir, "Cursor.app");
        EXPECT_EQ(session_open_target(static_cast<std::uint32_t>(cursor.pid()), true), OpenTarget::Application);
    }
}

TEST_F(ActionsTest, TabTerminalIsTheTargetOnlyWithATerminalDevice) {
    // O_CLOEXEC keeps the helpers from inheriting the master end, which would hold the terminal
    // open after it is closed here.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The conditions run left to right and stop at the first failure, so grantpt and unlockpt are
    // never called on a bad descriptor.
    TOVRIN_NEED_MACHINE(master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ? "pseudo-terminals" : "");
    const std::string slave = ::ptsname(master);
    TempDir dir;
    {
        // The inner block destroys this helper before the master is closed; closing first would
        // hang up the terminal it is using.
        auto with_tty = Helper::sleeper(dir, "iTerm2", {.controlling_tty = slave});
        const auto pid = static_cast<std::uint32_t>(with_tty.pid());
        EXPECT_EQ(get_session_tty(pid), slave.substr(std::string("/dev/").size()));
        EXPECT_EQ(session_open_target(pid, true), OpenTarget::Terminal);
    }
    ::close(master);

    // Same application name, but no terminal of its own, so the target changes from Terminal to
    // Application.
    auto without = Helper::sleeper(dir, "iTerm2", {.new_session = true});
    const auto pid = static_cast<std::uint32_t>(without.pid());
    // The walk goes up to the test runner, which may itself have a terminal.
    if (ps_field(static_cast<std::uint32_t>(::getpid()), "tty") == "?") {
        EXPECT_EQ(get_session_tty(pid), std::nullopt);
        EXPECT_EQ(session_open_target(pid, true), OpenTarget::Application);
    }
}

// A shell copy named `top` runs a chain of `depth` shells whose last one becomes "leaf".
struct Chain {
    Helper top;
    // Stays 0 when the leaf was not found in time; the tests assert on it before using it.
    std::uint32_t leaf;

    // Ending the leaf lets every shell above it finish its "wait" and exit in turn, so no
    // process is left without its parent.
    ~Chain() {
        // A leaf of 0 must not reach kill(), where it would address the test runner's own process
        // group. The members are destroyed after this body, so top can still be waited for here.
        if (leaf != 0 && top.pid() > 0) {
            ::kill(static_cast<pid_t>(leaf), SIGKILL);
            top.wait_for_exit(std::chrono::seconds(20));
        }
    }
};

// Each script level with a count above 0 starts itself with one less and waits, and the level at 0
// turns into the leaf by exec, keeping its pid. A depth of 2 thus gives top, two shells and the
// leaf. The "& wait" keeps every shell alive as a parent; without it a shell may replace itself
// with its last command and shorten the chain.
Chain start_chain(TempDir& dir, const std::string& top_name, int depth, const std::string& leaf_name) {
    const auto leaf_program = dir.program_copy(leaf_name);
    const auto chain = dir.write("bin/chain",
                                 "#!/bin/sh\nif [ \"$1\" -gt 0 ]; then \"$0\" $(($1 - 1)) & wait; else exec '" +
                                     leaf_program.string() + "' 300; fi\n",
                                 fs::perms(0755));
    const auto shell = dir.program_copy(top_name, "/bin/sh");
    // The group of its own is inherited by all shells below, and is how the leaf is recognised
    // later.
    auto top = Helper::start({.program = shell,
                              .argv = {top_name, "-c", "'" + chain.string() + "' " + std::to_string(depth) + " & wait"},
                              .own_group = true});
    std::uint32_t leaf = 0;
    // A timeout is not reported here; it shows as a leaf of 0. The table is refreshed on each
    // attempt, because the leaf gets its name only once its exec is done.
    eventually([&] {
        support::process::ProcessTable table;
        table.refresh_all();
        for (auto& p : table.processes()) {
            // The name alone could match a process of another test running at the same time, so
            // the process group has to be that of this chain as well.
            if (p.name() == leaf_name && ::getpgid(static_cast<pid_t>(p.pid())) == top.pid()) {
                leaf = p.pid();
                return true;
            }
        }
        return false;
    });
    // The result is built in place. Chain's destructor kills the leaf, so it must not run on a
    // temporary on the way out.
    return {std::move(top), leaf};
}

TEST_F(ActionsTest, ParentChainIsWalkedForTwentyProcessesAtMost) {
    TempDir dir;
    {
        // At depth 0 the leaf is a direct child of kitty, so one step up the parents is enough.
        auto direct = start_chain(dir, "kitty", 0, "claude");
        ASSERT_NE(direct.leaf, 0u);
        EXPECT_EQ(find_parent_app(direct.leaf), "kitty");
        EXPECT_EQ(session_open_target(direct.leaf, true), OpenTarget::Application);
    }
    {
        // leaf, 18 shells, then kitty as the 20th process looked at.
        auto reachable = start_chain(dir, "kitty", 18, "leaf18");
        ASSERT_NE(reachable.leaf, 0u);
        EXPECT_EQ(find_parent_app(reachable.leaf), "kitty");
    }
    {
        // One shell more: the leaf and 19 shells use up the 20 processes looked at, so kitty, the
        // 21st, is not reached and the fallback answers.
        auto too_deep = start_chain(dir, "kitty", 19, "leaf19");
        ASSERT_NE(too_deep.leaf, 0u);
        EXPECT_EQ(find_parent_app(too_deep.leaf), "Terminal");
    }
}

TEST_F(ActionsTest, ReachingTheRootFallsBackToTerminal) {
    // The name of PID 1 differs between machines, so it is read first and used to build the
    // expected log line.
    auto init = ps_field(1, "comm");
    ASSERT_TRUE(init);
    EXPECT_EQ(find_parent_app(1), "Terminal") << "pid 1 is " << *init;
    EXPECT_TRUE(logged("[open_session] Starting with PID: 1"));
    EXPECT_TRUE(logged("[open_session] Step 0: PID 1 -> comm: " + *init));
    // A parent of 0 ends the walk, well before the limit of 20 is reached.
    EXPECT_TRUE(logged("[open_session] Parent PID: 0"));
    EXPECT_TRUE(logged("[open_session] Reached root"));
    EXPECT_TRUE(logged("[open_session] Falling back to Terminal"));
}

TEST_F(ActionsTest, SchemesAndEditorTools) {
    EXPECT_EQ(jetbrains_url_scheme("IntelliJ IDEA CE"), "idea");
    EXPECT_EQ(jetbrains_url_scheme("PyCharm CE"), "pycharm");
    EXPECT_EQ(jetbrains_url_scheme("Android Studio"), "studio");
    // Case matters here, unlike in the match on process names.
    EXPECT_EQ(jetbrains_url_scheme("pycharm"), std::nullopt);
    EXPECT_EQ(jetbrains_url_scheme("Visual Studio Code"), std::nullopt);
    EXPECT_EQ(get_app_cli("Terminal"), std::nullopt);
    EXPECT_EQ(get_app_cli("PyCharm"), std::nullopt);

    // The editors' tools are found on PATH, in absolute folders only, executable files only.
    TempDir dir;
    EnvGuard env;
    // This folder is never created, so tools installed on the machine cannot affect the answer.
    env.set("PATH", (dir / "empty").string());
    EXPECT_EQ(get_app_cli("Zed"), std::nullopt);
    EXPECT_EQ(get_app_cli("Windsurf"), std::nullopt);

    const auto zeditor = dir.write("a/zeditor", "#!/bin/sh\n", fs::perms(0755));
    dir.write("b/windsurf", "not a program\n", fs::perms(0644));
    fs::create_directories(dir / "c" / "code");  // a folder is no tool
    // Each entry before the last holds a trap: a relative folder, a windsurf without execute
    // permission, and a folder named code, whose execute bits a plain permission check would
    // accept. The only usable tool is in "a".
    env.set("PATH", "relative:" + (dir / "b").string() + ":" + (dir / "c").string() + ":" + (dir / "a").string());
    // Zed goes by two tool names; with no zed present the search goes on to zeditor.
    EXPECT_EQ(get_app_cli("Zed"), zeditor.string());
    EXPECT_EQ(get_app_cli("Windsurf"), std::nullopt);
    EXPECT_EQ(get_app_cli("Visual Studio Code"), std::nullopt);

    const auto zed = dir.write("b/zed", "#!/bin/sh\n", fs::perms(0755));
    EXPECT_EQ(get_app_cli("Zed"), zed.string()) << "\"zed\" is looked for first";
}

}  // namespace
}  // namespace orvane::session::actions
