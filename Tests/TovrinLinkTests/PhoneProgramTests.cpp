// The real tovrin_phone against the host in-process, through the TLS test
// relay on 127.0.0.1; the phone keeps its record in a private Secret Service.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

#include "TovrinCore/InMemorySecretStore.hpp"
#include "TovrinLink/MobileHost.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Common/Eventually.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// What one run of the phone program leaves behind. The test tells three exit codes apart: 0 for
// success, 1 for a command the host refused, 2 for one that got no answer.
struct Outcome {
    int exitCode = -1;
    std::string output;
};

// Runs the program while the event loop serves the host.
Outcome phone(const QStringList& arguments, const QString& ca)
{
    QProcess process;
    // The program is expected in the same directory as the relay binary, whose path is compiled
    // in.
    const QString program = QFileInfo(QStringLiteral(TOVRIN_TEST_RELAY_BINARY)).dir().filePath("tovrin_phone");
    // Each run is a new process under the same account, so the pairing has to come from the stored
    // record: "pair" leaves it there and the later "send" runs depend on it.
    process.start(program,
                  QStringList{"--account", "phone-program-test", "--ca", ca} + arguments);
    const bool ended = eventually([&] { return process.state() == QProcess::NotRunning; }, 60s);
    // A run that outlasts the 60 seconds is killed, and the wait below reaps it before its exit
    // code and output are read.
    if (!ended) process.kill();
    process.waitForFinished();
    return {process.exitCode(), process.readAllStandardOutput().trimmed().toStdString()};
}

TEST(PhoneProgram, PairsSendsIsRefusedAndIsLeftUnansweredAfterRevoke)
{
    // The marker must be exactly "1". Without it the phone would write its record to whatever
    // Secret Service the session offers, so the test is skipped.
    const char* marker = std::getenv("TOVRIN_PRIVATE_SECRET_SERVICE");
    if (marker == nullptr || std::string(marker) != "1") {
        GTEST_SKIP() << "no private Secret Service: run under scripts/with-secret-service";
    }
    linktest::ensureApplication();
    QTemporaryDir folder;
    // One set of certificates serves three parties: the relay presents the server one, the host
    // trusts the authority directly, and the phone reads the authority from ca.pem in this folder.
    const auto certificates = relayCertificates(folder.path());
    ASSERT_TRUE(certificates);
    TestRelay relay;
    ASSERT_TRUE(relay.listen(0, certificates->server));
    const QString ca = folder.filePath("ca.pem");
    ASSERT_TRUE(QFile::exists(ca));

    // Declared before the host, so it outlives the callbacks below that hold a reference to it.
    std::string awake = "off";
    MobileHost host("paired-phone", MobileHost::Environment{std::make_shared<InMemorySecretStore>(),
                                                            std::make_shared<BootClock>(),
                                                            RelayTrust{false, {certificates->authority}}, {}});
    // A returned text is a refusal and nullopt is success. "always" returns before the assignment,
    // so a refused command leaves awake as it was.
    host.apply = [&awake](RemoteCommand command, MobileHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
        if (command.text() == "always") co_return std::string("无效的唤醒模式。");
        awake = command.text();
        co_return std::nullopt;
    };
    host.snapshot = [&awake] {
        MacStatus status(ReferenceClock::now());
        status.awake = awake;
        return status;
    };
    host.invite(relay.origin().toString().toStdString(), "Desk");
    // The invitation completes through the event loop, so the code has to be awaited before it is
    // dereferenced below.
    ASSERT_TRUE(eventually([&] { return host.qr().has_value(); }));

    const auto paired = phone({"--name", "Pixel", "pair", QString::fromStdString(*host.qr())}, ca);
    EXPECT_EQ(paired.exitCode, 0) << paired.output;
    ASSERT_TRUE(host.device());
    EXPECT_EQ(host.device()->name, "Pixel");

    const auto sent = phone({"send", "wake", "agentOnly"}, ca);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_EQ(awake, "agentOnly");
    // The phone prints the status it got back, which the snapshot callback builds from awake.
    // Finding the new mode there shows the whole round trip, not just the delivery.
    EXPECT_NE(sent.output.find("\"awake\":\"agentOnly\""), std::string::npos) << sent.output;

    const auto refused = phone({"send", "wake", "always"}, ca);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("无效的唤醒模式。"), std::string::npos) << refused.output;

    // The phone still holds its record here, so it does send. Exit code 2 instead of 1 shows
    // silence rather than a refusal, and awake staying at "agentOnly" shows that "off" was never
    // applied.
    host.revoke();
    const auto unanswered = phone({"send", "wake", "off"}, ca);
    EXPECT_EQ(unanswered.exitCode, 2) << unanswered.output;
    EXPECT_EQ(awake, "agentOnly");

    // Forgetting succeeds even though the host has already revoked this phone.
    EXPECT_EQ(phone({"forget"}, ca).exitCode, 0);
}

}  // namespace
}  // namespace tovrin
