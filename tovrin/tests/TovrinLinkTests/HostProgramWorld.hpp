#pragma once
// The real Tovrin, headless in the simulated world with "devices" on and a
// phone paired in the (private) Secret Service, on the in-process TLS test
// relay, which records every frame and can replay them; the real
// tovrin_phone as the phone. For the hello-replay and silent-relay tests and
// the benchmark. The caller runs the event loop (tests through eventually()).
// Tovrin's pairing has one fixed account in the Secret Service, so a test with
// this world runs on a Secret Service of its own (TOVRIN_ON_OWN_SECRET_SERVICE).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/GroupProcess.hpp"
#include "Common/SimulatedHome.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/PhoneRemote.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinTestRelay/TestRelay.hpp"

namespace tovrin::linktest {

class HostProgramWorld {
public:
    static constexpr const char* phoneAccount = "phone-replay-test";

    // Empty when ready to start Tovrin, else what failed. `computersRelay`:
    // where the computer's pairing says the relay is (a proxy in front of it),
    // when not the relay itself.
    std::string prepare(std::optional<QUrl> computersRelay = std::nullopt)
    {
        if (!folder_.isValid()) return "no temporary folder";
        certificates_ = relayCertificates(folder_.filePath("relay"));
        if (!certificates_) return "no relay certificates";
        if (!relay.listen(0, certificates_->server)) return "the relay cannot listen";
        const QDir root(folder_.path());
        for (const char* sub : {"home", "config/tovrin", "run", "sim", "state"}) {
            if (!root.mkpath(sub)) return "cannot make the home folders";
        }
        QFile::setPermissions(root.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (!QFile::copy(ca(), root.filePath("sim/relay-ca.pem"))) return "cannot copy the relay's authority";
        // "devices" on: the computer opens its control pipe at start.
        QFile defaults(root.filePath("config/tovrin/defaults.json"));
        if (!defaults.open(QIODevice::WriteOnly)) return "cannot write the defaults";
        defaults.write(R"({"awakeMode":"off",)" + moreDefaults + R"("platform.preferences.v1":{"data":")"
                       + QByteArray(R"({"plugins":["devices"],"cards":["wake","devices"],"scenes":[]})").toBase64()
                       + R"("}})");
        defaults.close();

        auto key = crypto::randomBytes(32);
        if (!key) return "no random key";
        const SecretBytes secret(*key);
        const std::string server = relay.origin().toString().toStdString();
        const std::string computers = computersRelay ? computersRelay->toString().toStdString() : server;
        if (!DeviceVault(store_, "paired-phone").save(PairedDevice{computers, "Replay Phone", secret})) {
            return "cannot store the computer's pairing";
        }
        const PhoneRemote::Saved phone{PairedDevice{server, "Replay Computer", secret}, {}, {}, {}};
        if (!DeviceVault(store_, phoneAccount).save(phone)) return "cannot store the phone's pairing";
        cipher_ = std::make_unique<WireCipher>(secret.view());
        controlRoom = QString::fromStdString(cipher_->room());

        environment = testing::simulatedHomeEnvironment(root.path(), root.filePath("home"));
        return {};
    }

    ~HostProgramWorld()
    {
        for (QProcess* process : {&tovrin, &phone_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(30000)) process->kill();
            process->waitForFinished();
        }
        // With all they started (Tovrin's run of orvane), before the home goes.
        tovrin.endGroup();
        phone_.endGroup();
        (void)DeviceVault(store_, phoneAccount).remove();
        (void)DeviceVault(store_, "paired-phone").remove();
    }

    void startTovrin(const QString& program)
    {
        tovrin.setProcessEnvironment(environment);
        tovrin.setProcessChannelMode(QProcess::MergedChannels);
        tovrin.start(program, {});
    }

    // What Tovrin said so far, and how often it said `text`.
    qsizetype logSays(const QByteArray& text)
    {
        log += tovrin.readAll();
        return log.count(text);
    }

    // The relay's authority, which the phone is given.
    QString ca() const { return folder_.filePath("relay/ca.pem"); }

    // Starts `tovrin_phone status`, whose end the caller awaits.
    QProcess& startPhone(const QString& program)
    {
        phone_.setProcessEnvironment(environment);
        phone_.start(program, {"--account", phoneAccount, "--ca", ca(), "status"});
        return phone_;
    }

    // The client of a phone's hello, or none for any other frame.
    std::optional<Uuid> helloClient(const QByteArray& data) const
    {
        const auto opened = cipher_->open(
            {reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())},
            LinkRole::phone);
        if (!opened || opened->as<LinkMessage::Hello>() == nullptr) return std::nullopt;
        return opened->as<LinkMessage::Hello>()->client;
    }

    // From now on the relay keeps the first hello of each client in `hellos` and
    // passes nothing else of the phone's on, so the sessions those hellos
    // begin never see a fresh request. pass() ends that.
    void recordHellos()
    {
        relay.filter = [this](const TestRelay::Frame& frame) -> std::optional<QByteArray> {
            if (frame.from != "phone") return frame.data;
            const auto client = helloClient(frame.data);
            if (!client) return std::nullopt;
            if (std::find(clients_.begin(), clients_.end(), *client) == clients_.end()) {
                clients_.push_back(*client);
                hellos.push_back(frame.data);
            }
            return frame.data;
        };
    }
    void pass() { relay.filter = nullptr; }

    // Sends the recorded hellos to the computer again, alternately, `count` times.
    void replayHellos(int count)
    {
        for (int i = 0; i < count; ++i) {
            relay.injectBinary(controlRoom, "mac", hellos[static_cast<std::size_t>(i) % hellos.size()]);
        }
    }

    // Whether the process has mapped a file whose path contains `part`.
    static bool maps(qint64 pid, const QString& part)
    {
        QFile file(QStringLiteral("/proc/%1/maps").arg(pid));
        if (!file.open(QIODevice::ReadOnly)) return false;
        return QString::fromUtf8(file.readAll()).contains(part);
    }

    // More settings of Tovrin's, each `"key":value,`, written by prepare().
    QByteArray moreDefaults;
    TestRelay relay;
    QString controlRoom;
    QProcessEnvironment environment;
    testing::GroupProcess tovrin;
    QByteArray log;
    std::vector<QByteArray> hellos;

private:
    QTemporaryDir folder_;
    std::optional<RelayCertificates> certificates_;
    LibsecretStore store_;
    std::unique_ptr<WireCipher> cipher_;
    testing::GroupProcess phone_;
    std::vector<Uuid> clients_;
};

}  // namespace tovrin::linktest
