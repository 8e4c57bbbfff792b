// The real Tovrin program on the simulated platform, with its settings,
// runtime and simulated-world folders in a temporary folder.

#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/FileTesting.hpp"
#include "Common/GroupProcess.hpp"
#include "Common/SimulatedHome.hpp"

#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// Runs the built program as a child process in a temporary home and judges it by what it leaves
// behind: its output, its exit status, the stored settings and the simulated power files. A test
// may write settings or simulated state before start(), which launches the program and returns a
// reference to a process the fixture keeps. The program works at its own pace, so tests wait with
// eventually() or saysInTime() before comparing exact values. Long-running instances are ended
// with signal() and checked with expectCleanExit(); TearDown ends the group of whatever is left
// and removes the folder.
class TovrinProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureCoreApplication();
        // mkdtemp overwrites the six X characters in place and returns the same buffer, so the
        // pattern has to be a writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "tovrin-program-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        fs::create_directories(root_ / "run");
        // fs::permissions replaces the whole mode by default, so this folder ends up as 0700
        // whatever the umask was.
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(root_ / "sim");
    }

    void TearDown() override
    {
        // Each with all it started (a run of orvane), before the home goes.
        for (auto& process : processes_) {
            process->endGroup();
        }
        processes_.clear();
        fs::remove_all(root_);
    }

    fs::path defaultsFile() const { return root_ / "config" / "tovrin" / "defaults.json"; }
    fs::path sim(const std::string& name) const { return root_ / "sim" / name; }

    // The reference stays valid when later starts grow the vector, because the vector moves the
    // unique_ptr and not the process it points to. The second-start test relies on this while it
    // holds several at once.
    QProcess& start(const QStringList& arguments = {})
    {
        const QString root = QString::fromStdString(root_.string());
        const QProcessEnvironment environment = testing::simulatedHomeEnvironment(root, root);
        auto process = std::make_unique<testing::GroupProcess>();
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(QString::fromStdString(root_.string()));
        process->start(TOVRIN_APP_BINARY, arguments);
        // An ASSERT macro cannot be used in a function that returns a value, so a failed launch is
        // recorded here and the test carries on.
        EXPECT_TRUE(process->waitForStarted(10000));
        processes_.push_back(std::move(process));
        return *processes_.back();
    }

    // Everything the program wrote on standard error so far.
    std::string errors(QProcess& process)
    {
        // Reading drains the pipe buffer, so the new piece is appended to what was read before.
        // Without that, a text found by one call would be gone for the next.
        errorText_[&process] += process.readAllStandardError().toStdString();
        return errorText_[&process];
    }

    // The search covers everything written since the process started, so a message that has
    // already been read matches at once. To wait for a repeat of the same message, count its
    // occurrences instead, as the second-start test does.
    bool saysInTime(QProcess& process, const std::string& text)
    {
        return eventually([&] { return errors(process).find(text) != std::string::npos; });
    }

    // The process must not have been seen to end yet: QProcess then reports 0 as its id, and kill
    // with 0 signals the whole group of the caller.
    void signal(QProcess& process, int number) { ::kill(static_cast<pid_t>(process.processId()), number); }

    // Ends normally with status 0.
    void expectCleanExit(QProcess& process)
    {
        // A failed ASSERT returns from this helper but not from the test that called it. It still
        // keeps the exit status from being read while the process runs.
        ASSERT_TRUE(eventually([&] { return process.state() == QProcess::NotRunning; }));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << errors(process);
    }

    // The simulated sleep switch: "1" while system sleep is off.
    std::string sleepSwitch() const
    {
        // Trailing newlines and spaces are dropped, so a file holding "1" and a newline compares
        // equal to "1".
        std::string text = readFile(sim("sleep-disabled"));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    nlohmann::json assertions() const
    {
        // The false turns off exceptions: text that does not parse, such as a file caught half
        // written, gives a discarded value. That counts as an empty list, so a polling caller
        // simply tries again.
        auto list = nlohmann::json::parse(readFile(sim("power-assertions.json")), nullptr, false);
        return list.is_discarded() ? nlohmann::json::array() : list;
    }

    fs::path root_;
    std::vector<std::unique_ptr<testing::GroupProcess>> processes_;
    // Standard error read so far, by process. The pointers serve as keys and are not followed.
    std::map<QProcess*, std::string> errorText_;
};

TEST_F(TovrinProgram, StoredAlwaysWithTheLidHoldsEverythingAndSigtermReleasesIt)
{
    writeFile(defaultsFile(), R"({"awakeMode": "always", "preventClamshell": true})");
    QProcess& tovrin = start();
    // Both conditions sit in one wait because the assertions and the switch live in separate files
    // and may change at different moments.
    ASSERT_TRUE(eventually([&] { return assertions().size() == 2 && sleepSwitch() == "1"; }))
        << errors(tovrin);
    // One snapshot serves the four checks below, which also fix the order: the system assertion
    // comes first, the display one second.
    const auto held = assertions();
    EXPECT_EQ(held[0]["type"], "PreventUserIdleSystemSleep");
    EXPECT_EQ(held[0]["name"], "Tovrin: keep system awake");
    EXPECT_EQ(held[1]["type"], "PreventUserIdleDisplaySleep");
    EXPECT_EQ(held[1]["name"], "Tovrin: keep display awake");
    ASSERT_TRUE(saysInTime(tovrin, "awake mode \"always\""));

    signal(tovrin, SIGTERM);
    signal(tovrin, SIGINT);  // a repeat while quitting changes nothing
    expectCleanExit(tovrin);
    EXPECT_TRUE(assertions().empty());
    EXPECT_EQ(sleepSwitch(), "0");
    // Quitting clears the flag that marks the sleep switch as changed, so the next start has
    // nothing to repair, yet it leaves the user's chosen mode as it was.
    const auto stored = nlohmann::json::parse(readFile(defaultsFile()));
    EXPECT_EQ(stored["clamshellModified"], false);
    EXPECT_EQ(stored["awakeMode"], "always");
}

TEST_F(TovrinProgram, ALeftOverSleepSwitchIsRepairedAndTheUserTold)
{
    // The flag and the switch together imitate a run that ended without switching sleep back on.
    // With the mode off, nothing in these settings asks for the switch again.
    writeFile(defaultsFile(), R"({"clamshellModified": true, "awakeMode": "off"})");
    writeFile(sim("sleep-disabled"), "1");
    QProcess& tovrin = start();
    ASSERT_TRUE(saysInTime(tovrin, "Sleep settings restored"));
    ASSERT_TRUE(saysInTime(tovrin, "left system sleep switched off. It has been switched back on."));
    // Read once, without waiting, so the switch and the stored flag must both be put right before
    // the message is written.
    EXPECT_EQ(sleepSwitch(), "0");
    EXPECT_EQ(nlohmann::json::parse(readFile(defaultsFile()))["clamshellModified"], false);
    signal(tovrin, SIGINT);
    expectCleanExit(tovrin);
}

TEST_F(TovrinProgram, ASecondStartAsksTheFirstToShowItselfAndEnds)
{
    QProcess& first = start();
    ASSERT_TRUE(saysInTime(first, "runs without a window"));
    // A first start with no earlier settings opens the card: without a
    // display it says there is none, and says so first.
    const std::string cardLine = "Tovrin: there is no display, so the card is not shown.\n";
    ASSERT_TRUE(saysInTime(first, cardLine));
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the card line.
    EXPECT_EQ(errors(first).rfind(cardLine, 0), 0u) << errors(first);

    // The second start hears that the first has nothing to show.
    QProcess& second = start();
    expectCleanExit(second);
    EXPECT_EQ(errors(second), "Tovrin already runs, without a display, so it has no window to show.\n");
    ASSERT_TRUE(eventually([&] {
        const std::string text = errors(first);
        // The first and last match differ once the line occurs twice: first from this instance's
        // own launch, then from the request of the second start.
        return text.find(cardLine) != text.rfind(cardLine);
    })) << errors(first);
    EXPECT_EQ(first.state(), QProcess::Running);

    // A hangup has to end the program as cleanly as SIGTERM and SIGINT do in the other tests.
    signal(first, SIGHUP);
    expectCleanExit(first);
    // Once it has gone, a new start is the first again.
    QProcess& third = start();
    ASSERT_TRUE(saysInTime(third, "runs without a window"));
    signal(third, SIGTERM);
    expectCleanExit(third);
}

// Every file and folder below the temporary root, as paths relative to it.
std::vector<std::string> contents(const fs::path& root)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no specified order, so the list is sorted to make two snapshots
    // comparable with ==. Only paths are compared, not what the files hold.
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(TovrinProgram, HelpAndVersionPrintAndTouchNothing)
{
    // The snapshot already holds the run and sim folders made by SetUp, so it is compared with the
    // later one and not with an empty list.
    const auto before = contents(root_);
    std::string help;
    // The order matters: "--help" fills the text that "-h" is then compared with.
    for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h"), QStringLiteral("--version")}) {
        SCOPED_TRACE(option.toStdString());
        QProcess& tovrin = start({option});
        expectCleanExit(tovrin);
        const std::string output = tovrin.readAllStandardOutput().toStdString();
        EXPECT_EQ(errors(tovrin), "");
        if (option == "--help") {
            EXPECT_EQ(output.rfind("usage: Tovrin [-h | --help | --version]\n", 0), 0u) << output;
            EXPECT_NE(output.find("-h, --help"), std::string::npos) << output;
            help = output;
        } else if (option == "-h") {
            EXPECT_EQ(output, help);
        } else {
            EXPECT_EQ(output.rfind("Tovrin ", 0), 0u) << output;
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        }
    }
    // No settings, no instance lock, no simulated world: the folders are as they were.
    EXPECT_EQ(contents(root_), before);
}

TEST_F(TovrinProgram, AnUnknownArgumentOrTwoOptionsAreAUsageError)
{
    struct Case {
        QStringList arguments;
        std::string says;
    };
    const auto before = contents(root_);
    // The second case shows that a stray argument is reported even after a valid option, and the
    // last that repeating one option counts as two.
    for (const Case& c : std::vector<Case>{
             {{"--frobnicate"}, "Tovrin: unknown argument '--frobnicate'; "},
             {{"--help", "extra"}, "Tovrin: unknown argument 'extra'; "},
             {{"start"}, "Tovrin: unknown argument 'start'; "},
             {{"--version", "--help"}, "Tovrin: one option at a time; "},
             {{"-h", "-h"}, "Tovrin: one option at a time; "},
         }) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess& tovrin = start(c.arguments);
        // expectCleanExit does not fit here, since a usage error ends normally but with status 2.
        ASSERT_TRUE(eventually([&] { return tovrin.state() == QProcess::NotRunning; }));
        EXPECT_EQ(tovrin.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tovrin.exitCode(), 2);
        // The message and the usage text form one line, for example "Tovrin: unknown argument
        // 'start'; usage: Tovrin [-h | --help | --version]".
        EXPECT_EQ(errors(tovrin), c.says + "usage: Tovrin [-h | --help | --version]\n");
        EXPECT_EQ(tovrin.readAllStandardOutput().toStdString(), "");
    }
    EXPECT_EQ(contents(root_), before);
}

}  // namespace
}  // namespace tovrin
