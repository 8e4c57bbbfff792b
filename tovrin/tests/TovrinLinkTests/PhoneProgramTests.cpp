// The real tovrin_phone against the host in-process, through the TLS test
// relay on 127.0.0.1; the phone keeps its record in a private Secret Service.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <cstdlib>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Common/Needs.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Common/Eventually.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Outcome {
    int exitCode = -1;
    std::string output;
};

// The phone's account in the keyring: one per test, since ctest runs them side by side against
// one Secret Service and each pairs and forgets its own.
QString testAccount()
{
    return QStringLiteral("phone-program-test-") +
           QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Runs the program while the event loop serves the host.
Outcome phone(const QStringList& arguments, const QString& ca)
{
    QProcess process;
    const QString program = QFileInfo(QStringLiteral(TOVRIN_TEST_RELAY_BINARY)).dir().filePath("tovrin_phone");
    process.start(program,
                  QStringList{"--account", testAccount(), "--ca", ca} + arguments);
    const bool ended = eventually([&] { return process.state() == QProcess::NotRunning; }, 60s);
    if (!ended) process.kill();
    process.waitForFinished();
    return {process.exitCode(), process.readAllStandardOutput().trimmed().toStdString()};
}

TEST(PhoneProgram, PairsSendsIsRefusedAndIsLeftUnansweredAfterRevoke)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    QTemporaryDir folder;
    const auto certificates = relayCertificates(folder.path());
    ASSERT_TRUE(certificates);
    TestRelay relay;
    ASSERT_TRUE(relay.listen(0, certificates->server));
    const QString ca = folder.filePath("ca.pem");
    ASSERT_TRUE(QFile::exists(ca));

    std::string awake = "off";
    PhoneLinkHost host("paired-phone", PhoneLinkHost::Environment{std::make_shared<InMemorySecretStore>(),
                                                            std::make_shared<BootClock>(),
                                                            RelayTrust{false, {certificates->authority}}, {}});
    host.apply = [&awake](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
        if (command.text() == "always") co_return std::string("无效的唤醒模式。");
        awake = command.text();
        co_return std::nullopt;
    };
    host.snapshot = [&awake] {
        ComputerStatus status(ReferenceClock::now());
        status.awake = awake;
        return status;
    };
    host.invite(relay.origin().toString().toStdString(), "Desk");
    ASSERT_TRUE(eventually([&] { return host.qr().has_value(); }));

    const auto paired = phone({"--name", "Pixel", "pair", QString::fromStdString(*host.qr())}, ca);
    EXPECT_EQ(paired.exitCode, 0) << paired.output;
    ASSERT_TRUE(host.device());
    EXPECT_EQ(host.device()->name, "Pixel");

    const auto sent = phone({"send", "wake", "agentOnly"}, ca);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_EQ(awake, "agentOnly");
    EXPECT_NE(sent.output.find("\"awake\":\"agentOnly\""), std::string::npos) << sent.output;

    const auto refused = phone({"send", "wake", "always"}, ca);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("无效的唤醒模式。"), std::string::npos) << refused.output;

    host.revoke();
    const auto unanswered = phone({"send", "wake", "off"}, ca);
    EXPECT_EQ(unanswered.exitCode, 2) << unanswered.output;
    EXPECT_EQ(awake, "agentOnly");

    EXPECT_EQ(phone({"forget"}, ca).exitCode, 0);
}

// The computer's side of these tests: a host on the given relay that keeps
// the awake mode it is told.
struct Computer {
    std::string awake = "off";
    PhoneLinkHost host;

    explicit Computer(const RelayCertificates& certificates)
        : host("paired-phone", PhoneLinkHost::Environment{std::make_shared<InMemorySecretStore>(),
                                                       std::make_shared<BootClock>(),
                                                       RelayTrust{false, {certificates.authority}}, {}})
    {
        host.apply = [this](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
            awake = command.text();
            co_return std::nullopt;
        };
        host.snapshot = [this] {
            ComputerStatus status(ReferenceClock::now());
            status.awake = awake;
            return status;
        };
    }
};

QString phoneProgram()
{
    return QFileInfo(QStringLiteral(TOVRIN_TEST_RELAY_BINARY)).dir().filePath("tovrin_phone");
}

// Pairing from standard input keeps the code off the command line, and the
// shell keeps its link while it waits for a line: through a relay that drops
// a connection idle for 5 seconds (as relays on the way do), a command typed
// after more than twice that runs.
TEST(PhoneProgram, PairsFromStandardInputAndTheShellRunsACommandAfterAPause)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    QTemporaryDir folder;
    const auto certificates = relayCertificates(folder.path());
    ASSERT_TRUE(certificates);
    constexpr int idleSeconds = 5;
    TestRelay relay(TestRelay::Limits{.idleSeconds = idleSeconds});
    ASSERT_TRUE(relay.listen(0, certificates->server));
    const QString ca = folder.filePath("ca.pem");
    Computer computer(*certificates);
    computer.host.invite(relay.origin().toString().toStdString(), "Desk");
    ASSERT_TRUE(eventually([&] { return computer.host.qr().has_value(); }));

    QProcess pairing;
    pairing.start(phoneProgram(), {"--account", testAccount(), "--ca", ca, "--name", "Pixel", "pair", "-"});
    ASSERT_TRUE(pairing.waitForStarted());
    pairing.write(QByteArray::fromStdString(*computer.host.qr()) + "\n");
    pairing.closeWriteChannel();
    ASSERT_TRUE(eventually([&] { return pairing.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(pairing.exitCode(), 0) << pairing.readAllStandardOutput().toStdString();
    ASSERT_TRUE(computer.host.device());
    EXPECT_EQ(computer.host.device()->name, "Pixel");

    QProcess shell;
    shell.start(phoneProgram(), {"--account", testAccount(), "--ca", ca, "shell"});
    ASSERT_TRUE(shell.waitForStarted());
    QByteArray said;
    const auto lines = [&] {
        said += shell.readAllStandardOutput();
        return said.count('\n');
    };
    shell.write("status\n");
    ASSERT_TRUE(eventually([&] { return lines() == 1; }, 60s));
    // The pause: the relay sees the phone keep its link for well over its idle limit.
    const QString controlRoom = QString::fromStdString(WireCipher(computer.host.device()->key.view()).room());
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
    EXPECT_EQ(computer.awake, "agentOnly");
    shell.write("quit\n");
    ASSERT_TRUE(eventually([&] { return shell.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(shell.exitCode(), 0) << said.toStdString();

    QProcess forget;
    forget.start(phoneProgram(), {"--account", testAccount(), "forget"});
    ASSERT_TRUE(eventually([&] { return forget.state() == QProcess::NotRunning; }, 60s));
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
    phone.start(phoneProgram(), {"--account", testAccount(), "pair", QString::fromStdString(code)});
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
