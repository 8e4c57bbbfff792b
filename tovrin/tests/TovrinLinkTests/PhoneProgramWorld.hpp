#pragma once
// The real tovrin_phone against a computer in-process: a PhoneLinkHost on an
// in-memory store that keeps the awake mode it is told, on the TLS test relay
// on 127.0.0.1. The phone keeps its record in the private Secret Service under
// an account of the test's own. The caller runs the event loop (through
// eventually()).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Common/Eventually.hpp"
#include "TovrinLink/ComputerStatus.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin::linktest {

// The phone's account in the keyring: one per test, since ctest runs them side
// by side against one Secret Service and each pairs and forgets its own.
inline QString phoneTestAccount()
{
    return QStringLiteral("phone-program-test-")
           + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

class PhoneProgramWorld {
public:
    struct Outcome {
        int exitCode = -1;
        std::string output;
    };

    explicit PhoneProgramWorld(TestRelay::Limits limits = {}) : relay(limits) {}

    ~PhoneProgramWorld()
    {
        (void)phone({"forget"});
        if (host) host->stop();
    }

    // Empty when the relay listens and the computer is ready, else what failed.
    std::string prepare()
    {
        if (!folder_.isValid()) return "no temporary folder";
        certificates_ = relayCertificates(folder_.path());
        if (!certificates_) return "no relay certificates";
        if (!relay.listen(0, certificates_->server)) return "the relay cannot listen";
        host = std::make_unique<PhoneLinkHost>(
            "paired-phone",
            PhoneLinkHost::Environment{store, std::make_shared<BootClock>(), RelayTrust{false, {certificates_->authority}}, {}});
        host->apply = [this](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
            awake = command.text();
            co_return std::nullopt;
        };
        host->snapshot = [this] {
            ComputerStatus status(ReferenceClock::now());
            status.awake = awake;
            if (dress) dress(status);
            return status;
        };
        return {};
    }

    // The relay's authority, which the phone is given.
    QString ca() const { return folder_.filePath("ca.pem"); }
    // The phone's options before its command.
    QStringList options() const { return {"--account", phoneTestAccount(), "--ca", ca()}; }

    // Starts the program with the phone's options and `arguments`.
    void start(QProcess& process, const QStringList& arguments) const { process.start(phoneProgram(), options() + arguments); }

    // Runs the program to its end, within two minutes (a loaded machine).
    Outcome phone(const QStringList& arguments)
    {
        QProcess process;
        start(process, arguments);
        const bool ended =
            testing::eventually([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(120));
        if (!ended) process.kill();
        process.waitForFinished();
        return {ended ? process.exitCode() : -1, process.readAllStandardOutput().trimmed().toStdString()};
    }

    // Invites a phone through `server` (the relay, or a proxy in front of it),
    // naming the computer `computerName`, and pairs the program with the code
    // read from its standard input; empty when paired, else what failed.
    std::string pairFromStandardInput(const QUrl& server, const QStringList& before = {},
                                      const std::string& computerName = "Desk")
    {
        host->invite(server.toString().toStdString(), computerName);
        if (!testing::eventually([&] { return host->qr().has_value(); })) return "no pairing code";
        if (const auto invite = PairInvite::parse(*host->qr(), ReferenceClock::now())) advertisedName = invite->name;
        QProcess pairing;
        start(pairing, before + QStringList{"pair", "-"});
        if (!pairing.waitForStarted()) return "the phone did not start";
        pairing.write(QByteArray::fromStdString(*host->qr()) + "\n");
        pairing.closeWriteChannel();
        if (!testing::eventually([&] { return pairing.state() == QProcess::NotRunning; }, std::chrono::seconds(120))) {
            return "the pairing did not end";
        }
        if (pairing.exitCode() != 0) return "the pairing failed: " + pairing.readAllStandardOutput().toStdString();
        if (!host->device()) return "the computer kept no pairing";
        return {};
    }

    TestRelay relay;
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<PhoneLinkHost> host;
    // What the computer was last told.
    std::string awake = "off";
    // Fills in the rest of each status the computer sends.
    std::function<void(ComputerStatus&)> dress;
    // The computer's name in the last invitation, as the test read it.
    std::string advertisedName;

private:
    QTemporaryDir folder_;
    std::optional<RelayCertificates> certificates_;
};

}  // namespace tovrin::linktest
