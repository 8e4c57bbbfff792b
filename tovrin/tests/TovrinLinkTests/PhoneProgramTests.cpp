// The real tovrin_phone against the host in-process, through the TLS test
// relay on 127.0.0.1; the phone keeps its record in a private Secret Service.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <cstdlib>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Common/Needs.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Common/Eventually.hpp"
#include "LinkTestSupport.hpp"
#include "PhoneProgramWorld.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

using linktest::phoneProgram;
using linktest::phoneTestAccount;
using linktest::PhoneProgramWorld;
using linktest::repeated;

TEST(PhoneProgram, PairsSendsIsRefusedAndIsLeftUnansweredAfterRevoke)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    PhoneProgramWorld world;
    ASSERT_EQ(world.prepare(), "");
    ASSERT_TRUE(QFile::exists(world.ca()));
    PhoneLinkHost& host = *world.host;
    host.apply = [&world](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
        if (command.text() == "always") co_return std::string("无效的唤醒模式。");
        world.awake = command.text();
        co_return std::nullopt;
    };
    host.invite(world.relay.origin().toString().toStdString(), "Desk");
    ASSERT_TRUE(eventually([&] { return host.qr().has_value(); }));

    const auto paired = world.phone({"--name", "Pixel", "pair", QString::fromStdString(*host.qr())});
    EXPECT_EQ(paired.exitCode, 0) << paired.output;
    ASSERT_TRUE(host.device());
    EXPECT_EQ(host.device()->name, "Pixel");

    const auto sent = world.phone({"send", "wake", "agentOnly"});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_EQ(world.awake, "agentOnly");
    EXPECT_NE(sent.output.find("\"awake\":\"agentOnly\""), std::string::npos) << sent.output;

    const auto refused = world.phone({"send", "wake", "always"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("无效的唤醒模式。"), std::string::npos) << refused.output;

    host.revoke();
    ASSERT_TRUE(eventually([&] { return !host.device(); }));
    const auto unanswered = world.phone({"send", "wake", "off"});
    EXPECT_EQ(unanswered.exitCode, 2) << unanswered.output;
    EXPECT_EQ(world.awake, "agentOnly");

    EXPECT_EQ(world.phone({"forget"}).exitCode, 0);
}

// Pairing from standard input keeps the code off the command line, and the
// shell keeps its link while it waits for a line: through a relay that drops
// a connection idle for 5 seconds (as relays on the way do), a command typed
// after more than twice that runs.
TEST(PhoneProgram, PairsFromStandardInputAndTheShellRunsACommandAfterAPause)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    constexpr int idleSeconds = 5;
    PhoneProgramWorld world(TestRelay::Limits{.idleSeconds = idleSeconds});
    ASSERT_EQ(world.prepare(), "");
    ASSERT_EQ(world.pairFromStandardInput(world.relay.origin(), {"--name", "Pixel"}), "");
    EXPECT_EQ(world.host->device()->name, "Pixel");
    TestRelay& relay = world.relay;

    QProcess shell;
    world.start(shell, {"shell"});
    ASSERT_TRUE(shell.waitForStarted());
    QByteArray said;
    const auto lines = [&] {
        said += shell.readAllStandardOutput();
        return said.count('\n');
    };
    shell.write("status\n");
    ASSERT_TRUE(eventually([&] { return lines() == 1; }, 60s));
    // The pause: the relay sees the phone keep its link for well over its idle limit.
    const QString controlRoom = QString::fromStdString(WireCipher(world.host->device()->key.view()).room());
    const auto phoneFrames = [&] {
        return std::count_if(relay.frames().begin(), relay.frames().end(),
                             [&](const TestRelay::Frame& f) { return f.room == controlRoom && f.from == "phone"; });
    };
    const auto before = phoneFrames();
    QElapsedTimer paused;
    paused.start();
    ASSERT_TRUE(eventually([&] { return paused.elapsed() > 2 * idleSeconds * 1000 && phoneFrames() > before + 2; }, 60s))
        << "the phone sent nothing while it waited";
    shell.write("send wake agentOnly\n");
    ASSERT_TRUE(eventually([&] { return lines() == 2; }, 60s));
    EXPECT_NE(said.split('\n')[1].indexOf("\"awake\":\"agentOnly\""), -1) << said.toStdString();
    EXPECT_EQ(world.awake, "agentOnly");
    shell.write("quit\n");
    ASSERT_TRUE(eventually([&] { return shell.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(shell.exitCode(), 0) << said.toStdString();
}

// Each side writes only what the other takes, whatever the two are named: the
// computer's name goes into the pairing code cut to what every phone accepts,
// the phone's into its enrolment cut to what the computer answers, and names
// of every kind in the status come back whole to the real phone program.
TEST(PhoneProgram, NamesOfEveryKindPairAndComeBackInTheStatus)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    const std::string technologist = "\U0001F469\u200D\U0001F4BB"; // one character of 11 bytes
    const std::string accented = "e\u0301";                          // one character of 3 bytes
    struct Case {
        const char* what;
        std::string computer, phone;
        std::string advertised, enrolled;
    };
    const std::vector<Case> cases{
        {"a computer of 60 ZWJ emoji", repeated(technologist, 60), "Pixel", repeated(technologist, 23), "Pixel"},
        {"a phone of 60 ZWJ emoji", "Desk", repeated(technologist, 60), "Desk", repeated(technologist, 23)},
        {"combining and CJK names", repeated(accented, 70), repeated("\u4E2D", 70), repeated(accented, 60),
         repeated("\u4E2D", 60)},
    };
    const std::vector<std::string> setNames{repeated(technologist, 80), "a" + repeated("\u0301", 300),
                                            repeated("\u4E2D", 2000), repeated("\U0001F1E8\U0001F1F3", 90), "Office"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PhoneProgramWorld world;
        ASSERT_EQ(world.prepare(), "");
        world.dress = [&](ComputerStatus& status) {
            for (std::size_t i = 0; i < setNames.size(); ++i) {
                status.sets.push_back(RemoteRuleSet{Uuid(Uuid::Bytes{static_cast<std::uint8_t>(i + 1)}), setNames[i]});
            }
            status.agents = {"Claude Code", repeated(technologist, 40)};
            status.ssid = "caf\xE9";
        };
        const std::string paired =
            world.pairFromStandardInput(world.relay.origin(), {"--name", QString::fromStdString(c.phone)}, c.computer);
        EXPECT_EQ(paired, "");
        if (!paired.empty()) continue;
        EXPECT_EQ(world.advertisedName, c.advertised);
        ASSERT_TRUE(world.host->device());
        EXPECT_EQ(world.host->device()->name, c.enrolled);

        const auto shown = world.phone({"status"});
        ASSERT_EQ(shown.exitCode, 0) << shown.output;
        const auto status = linkjson::readDocument(shown.output, [](linkjson::Element root) {
            return macStatusFromJson(linkjson::requiredMember(linkjson::object(root, "output"), "status"));
        });
        ASSERT_TRUE(status) << shown.output;
        ASSERT_EQ(status->sets.size(), setNames.size());
        for (std::size_t i = 0; i < setNames.size(); ++i) EXPECT_EQ(status->sets[i].name, setNames[i]);
        ASSERT_EQ(status->agents.size(), 2u);
        EXPECT_EQ(status->agents[1], repeated(technologist, 40));
        // A network name that is not UTF-8 arrives repaired, not refused.
        EXPECT_EQ(status->ssid, "caf\uFFFD");
    }
}

// A command line that is wrong is refused before anything is read: here the
// authority file named by --ca is a named pipe no one writes, which would hold
// up a read for good.
TEST(PhoneProgram, TheWholeCommandLineIsCheckedBeforeAnyFileIsRead)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString pipe = folder.filePath("ca.pem");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QStringList wrong[] = {
        {"status", "extra"}, {"status", "--watch", "extra"}, {"pair"}, {"pair", "-", "x"},
        {"forget", "now"},   {"send", "bogus", "x"},         {"send"}, {"shell", "x"},
        {"nonsense"},
    };
    for (const QStringList& words : wrong) {
        QProcess phone;
        phone.start(phoneProgram(), QStringList{"--ca", pipe} + words);
        const bool ended = phone.waitForFinished(30000);
        if (!ended) {
            phone.kill();
            phone.waitForFinished();
        }
        ASSERT_TRUE(ended) << words.join(' ').toStdString() << ": still running";
        EXPECT_EQ(phone.exitCode(), 64) << words.join(' ').toStdString();
        EXPECT_TRUE(QString::fromUtf8(phone.readAllStandardError()).contains("usage: tovrin_phone"))
            << words.join(' ').toStdString();
    }
}

// Started by a parent that left SIGTERM ignored and every signal blocked (all
// of which survives exec), it still ends on SIGTERM: here while it waits for
// a pairing code on standard input.
TEST(PhoneProgram, EndsOnSigtermWhateverItsParentLeftIt)
{
    QProcess phone;
    phone.start(ORVANE_CARELESS_PARENT_BINARY, {phoneProgram(), "pair", "-"});
    ASSERT_TRUE(phone.waitForStarted(10000));
    const auto pid = static_cast<pid_t>(phone.processId());
    // Sent again until it ends: the first may come before the program has started.
    const bool ended = eventually(
        [&] {
            ::kill(pid, SIGTERM);
            return phone.waitForFinished(100);
        },
        30s);
    if (!ended) {
        phone.kill();
        phone.waitForFinished();
    }
    ASSERT_TRUE(ended) << "SIGTERM did not end it";
    EXPECT_EQ(phone.exitStatus(), QProcess::CrashExit);
}

TEST(PhoneProgram, HelpSaysTheCodeArgumentIsVisibleToOtherUsers)
{
    QProcess help;
    help.start(phoneProgram(), {});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_EQ(help.exitCode(), 64);
    const QString usage = QString::fromUtf8(help.readAllStandardError());
    EXPECT_TRUE(usage.contains("pair -")) << usage.toStdString();
    EXPECT_TRUE(usage.contains("visible to other")) << usage.toStdString();
}

// The code given as an argument leaves the command line, which every user can
// read, before anything else is set up: here the application itself is held
// up, connecting to an X display (an abstract socket the test listens on and
// never answers), while the process list is read.
TEST(PhoneProgram, TheCodeArgumentLeavesTheCommandLineBeforeAnythingElseRuns)
{
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    int display = 0;
    for (int candidate = 6000 + ::getpid() % 1000; display == 0 && candidate < 8000; ++candidate) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(candidate);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0) display = candidate;
    }
    ASSERT_NE(display, 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    const std::string code = "TOVRIN-CODE-THAT-MUST-NOT-SHOW-" + std::to_string(::getpid());
    QProcess phone;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    phone.setProcessEnvironment(environment);
    phone.start(phoneProgram(), {"--account", phoneTestAccount(), "pair", QString::fromStdString(code)});
    ASSERT_TRUE(phone.waitForStarted());

    int connected = -1;
    ASSERT_TRUE(eventually([&] {
        connected = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connected >= 0 || phone.state() == QProcess::NotRunning;
    }, 60s));
    ASSERT_GE(connected, 0) << "the program ended before it set up its application: "
                            << phone.readAllStandardError().toStdString();
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(phone.processId()));
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    const std::string seen = commandLine.readAll().toStdString();
    EXPECT_NE(seen.find("pair"), std::string::npos) << "not the program's command line";
    EXPECT_EQ(seen.find(code), std::string::npos);
    EXPECT_EQ(seen.find(code.substr(0, 12)), std::string::npos);

    phone.kill();
    phone.waitForFinished();
    ::close(connected);
    ::close(listener);
}

}  // namespace
}  // namespace tovrin
