// The application's programs that print an answer, run for real with their
// standard output lost: on a full disk, closed, or a pipe whose reader has
// gone. A write that fails, even one found only as the program ends, ends it
// with its failure status and the system's reason on standard error; a
// reader that has gone ends it by SIGPIPE, quietly; a stream (the phone's
// `status --watch`) ends instead of going on into nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "LinkTestSupport.hpp"
#include "PhoneProgramWorld.hpp"
#include "testing/lost_output.hpp"

extern char** environ;

namespace tovrin {
namespace {

using orvane::testing::EVERY_LOSS;
using orvane::testing::Lost;
using orvane::testing::LostOutputRun;

std::vector<std::string> environment(const std::vector<std::string>& extra = {})
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string programBeside(const char* name)
{
    return QFileInfo(QStringLiteral(TOVRIN_TEST_RELAY_BINARY)).dir().filePath(QString::fromUtf8(name)).toStdString();
}

// What a run with its output lost `how` must end with: `failed` and the
// reason after `said` (a line of text, or a JSON document's message).
struct Expected {
    std::string failed;
    std::string said;
    std::string after;
};

std::string reasonOf(Lost how)
{
    return how == Lost::FullDisk ? "No space left on device" : "Bad file descriptor";
}

void expectEnding(LostOutputRun& run, Lost how, const Expected& expected)
{
    if (how == Lost::ReaderGone) {
        EXPECT_EQ(run.ending(), "signal PIPE");
        EXPECT_EQ(run.stderr_text(), "");
        return;
    }
    EXPECT_EQ(run.ending(), expected.failed);
    EXPECT_EQ(run.stderr_text(), expected.said + reasonOf(how) + expected.after);
}

// One-shot answers: the application's help and version (which the C library
// writes only as the program ends), the test relay's help and port, and the
// Wi-Fi tool's document in the simulated world.
TEST(LostOutputProgram, AnAnswerThatCannotBeWrittenFailsTheProgram)
{
    QTemporaryDir world;
    ASSERT_TRUE(world.isValid());
    // A radio that is on and sees two networks, so a scan has something to print.
    QFile file(world.filePath("world.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"onAC": true, "wifi": {"device": "wlan0", "power": true, "current": "Cafe",
        "networks": [{"ssid": "Home", "security": "wpa2", "strength": -50},
                     {"ssid": "Cafe", "security": "open", "strength": -70}]}})");
    file.close();
    const std::vector<std::string> simulated{"TOVRIN_PLATFORM=sim", "TOVRIN_SIM_DIR=" + world.path().toStdString()};
    const Expected application{"exit 1", "Tovrin: cannot write to standard output: ", "\n"};
    const Expected relay{"exit 1", "tovrin_test_relay: cannot write to standard output: ", "\n"};
    const Expected wifi{"exit 1", "{\n  \"error\": \"output\",\n  \"message\": \"", "\"\n}\n"};
    struct Program {
        std::string path;
        std::vector<std::string> args;
        Expected expected;
    };
    const std::vector<Program> programs{
        {TOVRIN_APP_BINARY, {"--version"}, application},
        {TOVRIN_APP_BINARY, {"--help"}, application},
        {TOVRIN_APP_BINARY, {"-h"}, application},
        {TOVRIN_TEST_RELAY_BINARY, {"--port", "0"}, relay},
        {TOVRIN_TEST_RELAY_BINARY, {"--help"}, relay},
        {programBeside("tovrin-wifi"), {"power"}, wifi},
        {programBeside("tovrin-wifi"), {"scan"}, wifi},
    };
    for (const auto& program : programs) {
        for (const Lost how : EVERY_LOSS) {
            std::string words = QFileInfo(QString::fromStdString(program.path)).fileName().toStdString();
            for (const auto& word : program.args) words += " " + word;
            SCOPED_TRACE(words + " with standard output " + std::string(orvane::testing::lost_name(how)));
            LostOutputRun run(program.path, program.args, environment(simulated), how);
            ASSERT_TRUE(run.wait(std::chrono::seconds(60))) << "still running";
            expectEnding(run, how, program.expected);
        }
    }
}

// The phone's answers, and its stream of statuses, which stops at the first
// it cannot write.
TEST(LostOutputProgram, ThePhonesAnswerThatCannotBeWrittenFailsIt)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    linktest::PhoneProgramWorld world;
    ASSERT_EQ(world.prepare(), "");
    ASSERT_EQ(world.pairFromStandardInput(world.relay.origin()), "");
    const Expected phone{"exit 2", "tovrin_phone: cannot write to standard output: ", "\n"};
    // A runtime folder of its own, or Qt says on standard error that it makes one.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const auto env = environment({"XDG_RUNTIME_DIR=" + runtime.path().toStdString()});
    std::vector<std::string> options;
    for (const auto& option : world.options()) options.push_back(option.toStdString());
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"status"}, {"status", "--watch"}, {"send", "wake", "agentOnly"}, {"shell"}}) {
        for (const Lost how : EVERY_LOSS) {
            std::string words = "tovrin_phone";
            for (const auto& word : command) words += " " + word;
            SCOPED_TRACE(words + " with standard output " + std::string(orvane::testing::lost_name(how)));
            std::vector<std::string> args = options;
            args.insert(args.end(), command.begin(), command.end());
            // The shell's commands come on standard input, and then its end.
            LostOutputRun run(linktest::phoneProgram().toStdString(), args, env, how,
                              command.front() == "shell" ? "status\nstatus\n" : "");
            // The computer answers in this process: its event loop runs while the phone does.
            ASSERT_TRUE(testing::eventually([&] { return run.ended(); }, std::chrono::seconds(90))) << "still running";
            expectEnding(run, how, phone);
        }
    }
}

}  // namespace
}  // namespace tovrin
