// The command-line client against a fake `tailscale` that the test writes:
// a shell script printing a chosen status document, exiting with a chosen
// code, recording its arguments and TAILSCALE_BE_CLI, or hanging.

#include "Common/CoroutineTesting.hpp"
#include "Common/FileTesting.hpp"
#include "ShellTestSupport.hpp"
#include "Tovrin/Tailscale/TailscaleClient.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::runToEnd;

// Stands in for the daemon behind the client: a test sets presenceNow and launches before a call
// and reads launched afterwards. Neither coroutine awaits anything, so the answers come without a
// wait of their own.
class FakeDaemon final : public TailscaleDaemon {
public:
    TailscaleDaemonPresence presenceNow = TailscaleDaemonPresence::absent;
    bool launches = true;
    int launched = 0;
    QCoro::Task<TailscaleDaemonPresence> presence() override { co_return presenceNow; }
    QCoro::Task<bool> launch() override
    {
        // Counted before the answer, so a refused launch counts too: one refused and one granted
        // launch leave 2.
        ++launched;
        co_return launches;
    }
};

// A process that is gone or only waits to be reaped.
bool ended(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, hence
    // the look at its state below.
    if (kill(pid, 0) != 0) {
        return true;
    }
    // Named in full: built in one unit with the clamshell tests, this file
    // sees their reader too.
    const std::string stat = tovrin::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is sought. In "12 (sleep) Z 1" it is at index 9 and the state letter two further, at 11.
    const auto close = stat.rfind(')');
    // A process reaped between the two looks leaves no text, which gives false here; the next call
    // then ends at the failing kill(). Callers waiting for an end therefore poll this.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// One temporary folder holding the fake scripts, their record of calls and any pid files, with a
// client over it. make() has to come before status() and apply(), which dereference client. The
// client is declared last, so it is destroyed before the folder and its scripts go.
struct Tool {
    QTemporaryDir folder;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::unique_ptr<LocalTailscaleClient> client;

    Tool() { testing::ensureCoreApplication(); }

    std::string path(const std::string& name) const { return folder.path().toStdString() + "/" + name; }

    // Writes the fake tool `name` with `body` after a line that records the call.
    void write(const std::string& body, const std::string& name = "tailscale", mode_t mode = 0755)
    {
        std::ofstream out(path(name));
        // The path of the record is fixed now, while the escaped-free $TAILSCALE_BE_CLI and $* are
        // left for the shell to expand at each run. Lines are appended, so a second run adds a
        // second line.
        out << "#!/bin/sh\necho \"BE_CLI=$TAILSCALE_BE_CLI $*\" >> '" << path("calls") << "'\n" << body << "\n";
        // Closed before anything runs it: the text is then complete, and Linux refuses to execute
        // a file still open for writing.
        out.close();
        chmod(path(name).c_str(), mode);
    }

    // An empty list stands for the folder's own "tailscale", not for no tool at all; a test of a
    // missing tool passes paths that do not exist. The short limit lets hanging scripts end
    // quickly. The reference holds until the next make().
    LocalTailscaleClient& make(std::vector<std::string> candidates = {},
                               std::chrono::milliseconds limit = 300ms)
    {
        LocalTailscaleClient::Options options;
        options.candidates = candidates.empty() ? std::vector<std::string>{path("tailscale")} : candidates;
        options.limit = limit;
        options.daemon = daemon;
        options.log = log;
        client = std::make_unique<LocalTailscaleClient>(options);
        return *client;
    }

    TailscaleState status() { return *runToEnd([this] { return client->status(); }).value; }
    bool apply(TailscaleAction action) { return *runToEnd([this, action] { return client->apply(action); }).value; }
    std::string calls() const { return tovrin::readFile(path("calls")); }
};

std::string printing(const std::string& document, int code)
{
    // The quoted 'EOF' keeps the shell from expanding anything in the document. The explicit exit
    // sets the code, which would otherwise be that of cat.
    return "cat <<'EOF'\n" + document + "\nEOF\nexit " + std::to_string(code);
}

// A document that decodes decides the state whatever the exit code, as the NeedsLogin row with
// exit 1 shows. Without one the daemon's presence decides: stopped gives clientClosed, running or
// absent gives unavailable.
TEST(LocalTailscaleClient, StatusComesFromTheDocumentOrFromTheDaemon)
{
    struct Case {
        const char* name;
        std::string body;
        TailscaleDaemonPresence daemon;
        TailscaleState expected;
    };
    // Fields the client has to pass over without failing to decode the rest.
    const std::string extra = R"("Version": "1.2.3", "Peer": {}, "Health": ["x"])";
    // An empty self leaves the key out, while "null" writes it with a null value; the rows cover
    // both.
    auto document = [&](const std::string& backend, const std::string& self) {
        return "{" + extra + R"(, "BackendState": ")" + backend + "\"" + (self.empty() ? "" : ", \"Self\": " + self) +
               "}";
    };
    const std::vector<Case> cases{
        {"running online", printing(document("Running", R"({"Online": true, "HostName": "h"})"), 0),
         TailscaleDaemonPresence::running, TailscaleState::connected},
        {"running offline", printing(document("Running", R"({"Online": false})"), 0), TailscaleDaemonPresence::running,
         TailscaleState::offline},
        {"running, Online missing", printing(document("Running", R"({"HostName": "h"})"), 0),
         TailscaleDaemonPresence::running, TailscaleState::connected},
        {"running, no Self", printing(document("Running", ""), 0), TailscaleDaemonPresence::running,
         TailscaleState::connected},
        {"stopped", printing(document("Stopped", R"({"Online": false})"), 0), TailscaleDaemonPresence::running,
         TailscaleState::disconnected},
        {"starting", printing(document("Starting", ""), 0), TailscaleDaemonPresence::running,
         TailscaleState::connecting},
        {"needs login, exit 1", printing(document("NeedsLogin", "null"), 1), TailscaleDaemonPresence::running,
         TailscaleState::needsLogin},
        {"needs machine auth", printing(document("NeedsMachineAuth", ""), 0), TailscaleDaemonPresence::running,
         TailscaleState::needsApproval},
        {"no state", printing(document("NoState", ""), 0), TailscaleDaemonPresence::running,
         TailscaleState::unavailable},
        {"Online not a Boolean, daemon stopped", printing(document("Running", R"({"Online": "yes"})"), 0),
         TailscaleDaemonPresence::stopped, TailscaleState::clientClosed},
        {"empty output, exit 0, daemon stopped", "exit 0", TailscaleDaemonPresence::stopped,
         TailscaleState::clientClosed},
        {"empty output, daemon running", "exit 1", TailscaleDaemonPresence::running, TailscaleState::unavailable},
        {"not JSON, no daemon", printing("failed to connect to local tailscaled", 1), TailscaleDaemonPresence::absent,
         TailscaleState::unavailable},
    };
    for (const auto& c : cases) {
        Tool tool;
        tool.write(c.body);
        tool.daemon->presenceNow = c.daemon;
        tool.make();
        EXPECT_EQ(tool.status(), c.expected) << c.name;
        // Each row has a fresh folder, so the exact comparison also proves that the tool ran just
        // once.
        EXPECT_EQ(tool.calls(), "BE_CLI=1 status --json --peers=false\n") << c.name;
    }
}

TEST(LocalTailscaleClient, UpAndDownSucceedOnlyOnExitZero)
{
    struct Case {
        TailscaleAction action;
        int code;
        std::string argument;
    };
    for (const auto& c : std::vector<Case>{{TailscaleAction::connect, 0, "up"},
                                           {TailscaleAction::connect, 1, "up"},
                                           {TailscaleAction::disconnect, 0, "down"},
                                           {TailscaleAction::disconnect, 2, "down"}}) {
        Tool tool;
        // Standard input is the null device: a tool that reads it sees its end at once.
        tool.write("cat > /dev/null; echo printed; exit " + std::to_string(c.code));
        tool.make();
        EXPECT_EQ(tool.apply(c.action), c.code == 0) << c.argument << " " << c.code;
        EXPECT_EQ(tool.calls(), "BE_CLI=1 " + c.argument + "\n");
        // A failed "up" does not fall back to starting the daemon.
        EXPECT_EQ(tool.daemon->launched, 0);
    }
}

TEST(LocalTailscaleClient, AHangingToolIsKilledAtTheLimit)
{
    Tool tool;
    // The object lacks its closing brace, so it stays undecodable. With exec the sleep takes the
    // shell's place, and killing the tool leaves no child behind.
    tool.write("echo '{\"BackendState\": \"Running\"'; exec sleep 30");
    tool.daemon->presenceNow = TailscaleDaemonPresence::stopped;
    tool.make();
    // What it printed before it was killed does not decode: the daemon decides.
    EXPECT_EQ(tool.status(), TailscaleState::clientClosed);
    // A second run against the same hanging script; its line is the last in the log, and 0.3 s is
    // the 300 ms default of make().
    EXPECT_FALSE(tool.apply(TailscaleAction::connect));
    ASSERT_FALSE(tool.log->lines().empty());
    EXPECT_NE(tool.log->lines().back().find("up killed after 0.3 s"), std::string::npos) << tool.log->lines().back();
}

TEST(LocalTailscaleClient, AHangingWrapperDiesWithItsChildAndTheClientIsFreeAgain)
{
    Tool tool;
    // The child holds the output pipe open and ignores the wrapper's end.
    tool.write("sleep 30 &\necho $! > '" + tool.path("child") + "'\nwait");
    tool.make();
    EXPECT_FALSE(tool.apply(TailscaleAction::disconnect));
    const pid_t child = std::stoi(tovrin::readFile(tool.path("child")));
    // Polled, because an orphan killed with its wrapper may take a moment to vanish or become a
    // zombie.
    EXPECT_TRUE(eventually([&] { return ended(child); }));

    // Replaces the script under the same path and keeps the same client, which must accept a new
    // run after the killed one.
    tool.write(printing(R"({"BackendState": "Stopped"})", 0));
    EXPECT_EQ(tool.status(), TailscaleState::disconnected);
}

TEST(LocalTailscaleClient, ARunEndsWhenTheToolExitsEvenIfItsChildHoldsTheOutput)
{
    Tool tool;
    tool.write("sleep 120 &\necho $! > '" + tool.path("child") + "'\n" +
               printing(R"({"BackendState": "Running", "Self": {"Online": true}})", 0));
    // A limit a loaded machine cannot reach before the tool is done, but far
    // short of the child's end: a run that waited for the end of the output
    // would be killed at it (and say so in the log).
    tool.make({}, 30s);
    EXPECT_EQ(tool.status(), TailscaleState::connected);
    const pid_t child = std::stoi(tovrin::readFile(tool.path("child")));
    // Not killed by the client: the run ended with the tool.
    EXPECT_FALSE(ended(child));
    EXPECT_TRUE(tool.log->lines().empty());
    // The client left this child alone, so the test ends it rather than leave it sleeping for 120
    // s.
    kill(child, SIGKILL);
}

TEST(LocalTailscaleClient, NoToolMeansNotInstalledAndNothingRuns)
{
    Tool tool;
    // A stopped daemon would give clientClosed if it were asked, so notInstalled below shows that
    // the missing tool is decided first.
    tool.daemon->presenceNow = TailscaleDaemonPresence::stopped;
    tool.make({tool.path("missing"), tool.path("also-missing")});
    EXPECT_EQ(tool.status(), TailscaleState::notInstalled);
    EXPECT_FALSE(tool.apply(TailscaleAction::connect));
    EXPECT_FALSE(tool.apply(TailscaleAction::disconnect));
    EXPECT_EQ(tool.calls(), "");
    // Starting the daemon needs no tool.
    EXPECT_TRUE(tool.apply(TailscaleAction::launch));
    EXPECT_EQ(tool.daemon->launched, 1);
    // cancel() with nothing in flight does nothing.
    tool.client->cancel();
}

TEST(LocalTailscaleClient, ANonExecutableCandidateIsSkipped)
{
    Tool tool;
    // Present but without an execute bit. The two scripts print different states, so the status
    // also tells which one ran.
    tool.write(printing(R"({"BackendState": "Running"})", 0), "first", 0644);
    tool.write(printing(R"({"BackendState": "Stopped"})", 0), "second");
    tool.make({tool.path("first"), tool.path("second")});
    EXPECT_EQ(tool.client->executable(), tool.path("second"));
    EXPECT_EQ(tool.status(), TailscaleState::disconnected);
}

TEST(LocalTailscaleClient, LaunchAsksTheDaemon)
{
    Tool tool;
    tool.make();
    tool.daemon->launches = false;
    EXPECT_FALSE(tool.apply(TailscaleAction::launch));
    tool.daemon->launches = true;
    EXPECT_TRUE(tool.apply(TailscaleAction::launch));
    EXPECT_EQ(tool.daemon->launched, 2);
}

TEST(LocalTailscaleClient, CancelKillsTheRunInFlight)
{
    Tool tool;
    tool.write("exec sleep 30");
    LocalTailscaleClient::Options options;
    options.candidates = {tool.path("tailscale")};
    // As long as the script sleeps, so that a quick end comes from cancel() and not from the
    // limit.
    options.limit = 30s;
    options.log = tool.log;
    LocalTailscaleClient client(options);
    std::optional<bool> result;
    // The coroutine reaches its captures through this closure, so the lambda is named and outlives
    // the task.
    auto run = [&]() -> QCoro::Task<void> { result = co_await client.apply(TailscaleAction::connect); };
    auto task = run();
    // The script records its call first, so a line there means the process is running and cancel()
    // has something to kill.
    ASSERT_TRUE(eventually([&] { return !tool.calls().empty(); }));
    client.cancel();
    ASSERT_TRUE(eventually([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_NE(tool.log->lines().back().find("cancelled"), std::string::npos);
}

}  // namespace
}  // namespace tovrin
