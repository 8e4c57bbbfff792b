// The phone remote against the real host, both on the TLS test relay on
// 127.0.0.1 with a manual clock: pairing, polling, commands and their
// time-outs, replies the phone must not take, and a relay that goes silent.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <signal.h>

#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/PhoneRemote.hpp"
#include "TovrinLink/RemotePipe.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Common/Eventually.hpp"
#include "Common/HeldSecretStore.hpp"
#include "LinkTestSupport.hpp"
#include "StallingProxy.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class PhoneRemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        linktest::ensureApplication();
        certificates = relayCertificates(folder.path());
        ASSERT_TRUE(certificates);
        ASSERT_TRUE(relay.listen(0, certificates->server));
        trust = RelayTrust{false, {certificates->authority}};
        makeSides();
    }

    // Both sides anew, each with an empty store of its own.
    void makeSides()
    {
        phone.reset();
        host.reset();
        macStore = std::make_shared<InMemorySecretStore>();
        phoneStore = std::make_shared<InMemorySecretStore>();
        host = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{macStore, clock, trust, {}});
        host->apply = [this](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
            if (command.text() == "always") co_return std::string("无效的唤醒模式。");
            awake = command.text();
            co_return std::nullopt;
        };
        host->snapshot = [this] {
            ComputerStatus status(clock->now());
            status.awake = awake;
            return status;
        };
        phone = std::make_unique<PhoneRemote>(phoneStore, "phone-simulator", clock, trust);
    }

    void pairBoth()
    {
        host->invite(relay.origin().toString().toStdString(), "Desk");
        ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
        ASSERT_TRUE(phone->pair(*host->qr(), "Pixel"));
        ASSERT_TRUE(eventually([&] { return phone->online() && !phone->confirming(); }));
        EXPECT_EQ(host->device()->name, "Pixel");
        EXPECT_EQ(phone->device()->name, "Desk");
        EXPECT_FALSE(host->inviting());
    }

    QString controlRoom() const { return QString::fromStdString(WireCipher(phone->device()->key.view()).room()); }

    QTemporaryDir folder;
    std::optional<RelayCertificates> certificates;
    TestRelay relay;
    RelayTrust trust;
    std::shared_ptr<InMemorySecretStore> macStore = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<InMemorySecretStore> phoneStore = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<PhoneLinkHost> host;
    std::unique_ptr<PhoneRemote> phone;
    std::string awake = "off";
};

TEST_F(PhoneRemoteTest, PairsPollsAndSendsCommands)
{
    pairBoth();
    // The record no longer carries the invitation; a new remote resumes from it.
    {
        PhoneRemote again(phoneStore, "phone-simulator", clock, RelayTrust{false, {certificates->authority}});
        again.resume();
        ASSERT_TRUE(again.device());
        EXPECT_EQ(again.device()->key, phone->device()->key);
        EXPECT_FALSE(again.confirming());
        again.stop();
    }
    EXPECT_EQ(phone->status()->awake, "off");

    phone->submit(RemoteCommand::wake("agentOnly"));
    EXPECT_TRUE(phone->working());
    ASSERT_TRUE(eventually([&] { return !phone->working(); }));
    EXPECT_FALSE(phone->error());
    EXPECT_EQ(phone->status()->awake, "agentOnly");

    phone->submit(RemoteCommand::wake("always"));
    ASSERT_TRUE(eventually([&] { return !phone->working(); }));
    EXPECT_EQ(phone->error(), "无效的唤醒模式。");

    // Every 3 s a status read; the status follows the computer.
    awake = "off";
    const std::size_t before = relay.frames().size();
    clock->advance(3);
    ASSERT_TRUE(eventually([&] { return phone->status()->awake == "off"; }));
    EXPECT_GT(relay.frames().size(), before);
}

TEST_F(PhoneRemoteTest, ACommandWithoutAReplyTimesOutAndALostLinkSaysSo)
{
    pairBoth();
    // Replies no longer reach the phone.
    relay.filter = [](const TestRelay::Frame& frame) -> std::optional<QByteArray> {
        if (frame.from == "mac") return std::nullopt;
        return frame.data;
    };
    phone->submit(RemoteCommand::wake("agentOnly"));
    ASSERT_TRUE(eventually([&] { return awake == "agentOnly"; }));
    clock->advance(12);
    EXPECT_TRUE(phone->working()) << "exactly 12 s is not yet a time-out";
    clock->advance(3);
    EXPECT_FALSE(phone->working());
    EXPECT_EQ(phone->error(), "Mac 尚未确认操作结果，请查看刷新后的状态。");

    relay.filter = nullptr;
    clock->advance(3);
    ASSERT_TRUE(eventually([&] { return phone->online(); }));
    relay.filter = [](const TestRelay::Frame& frame) -> std::optional<QByteArray> {
        if (frame.from == "mac") return std::nullopt;
        return frame.data;
    };
    phone->submit(RemoteCommand::wake("off"));
    const Uuid client = phone->client();
    ASSERT_TRUE(relay.dropConnection(controlRoom(), "phone"));
    ASSERT_TRUE(eventually([&] { return !phone->online(); }));
    EXPECT_EQ(phone->error(), "连接中断，尚未确认操作结果。重新连接后请查看 Mac 的状态。");
    EXPECT_NE(phone->client(), client);

    // The relay comes back: a new hello, a new session, online again.
    relay.filter = nullptr;
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return phone->online(); }));
}

TEST_F(PhoneRemoteTest, SubmitIsRefusedOfflineOrWhileWorking)
{
    phone->submit(RemoteCommand::wake("agentOnly"));
    EXPECT_FALSE(phone->working());
    pairBoth();
    relay.filter = [](const TestRelay::Frame& frame) -> std::optional<QByteArray> {
        if (frame.from == "mac") return std::nullopt;
        return frame.data;
    };
    const auto fromPhone = [&] {
        return std::count_if(relay.frames().begin(), relay.frames().end(),
                             [](const TestRelay::Frame& f) { return f.from == "phone"; });
    };
    phone->submit(RemoteCommand::wake("agentOnly"));
    ASSERT_TRUE(phone->working());
    ASSERT_TRUE(eventually([&] { return awake == "agentOnly"; }));
    const auto sent = fromPhone();
    phone->submit(RemoteCommand::wake("off"));
    clock->advance(3);  // a poll while working sends no status read
    eventually([] { return false; }, 200ms);
    EXPECT_EQ(fromPhone(), sent);
    EXPECT_EQ(awake, "agentOnly");
}

TEST_F(PhoneRemoteTest, RepliesOutsideTheWindowAreIgnored)
{
    pairBoth();
    relay.filter = [](const TestRelay::Frame& frame) -> std::optional<QByteArray> {
        if (frame.from == "mac") return std::nullopt;
        return frame.data;
    };
    // A read goes out unanswered; its sequence is the last the phone sent.
    const std::size_t before = relay.frames().size();
    clock->advance(3);
    ASSERT_TRUE(eventually([&] { return relay.frames().size() > before; }));
    WireCipher cipher(phone->device()->key.view());
    std::size_t index = relay.frames().size();
    while (index > 0 && relay.frames()[index - 1].from != "phone") --index;
    ASSERT_GT(index, 0u);
    const auto& last = relay.frames()[index - 1].data;
    const auto sent = cipher.open(std::span(reinterpret_cast<const std::uint8_t*>(last.data()),
                                            static_cast<std::size_t>(last.size())), LinkRole::phone);
    ASSERT_TRUE(sent);
    const auto* read = sent->as<LinkMessage::Request>();
    ASSERT_NE(read, nullptr);

    struct Case {
        const char* name;
        std::function<void(LinkMessage::Reply&)> change;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"beyond the last sent", [](LinkMessage::Reply& r) { r.sequence += 1; }, false},
        {"another client", [](LinkMessage::Reply& r) { r.client = Uuid::random(); }, false},
        {"another session", [](LinkMessage::Reply& r) { r.session = Uuid::random(); }, false},
        {"not above the newest", [](LinkMessage::Reply& r) { r.sequence -= 1; }, false},
        {"the answer to the last read", [](LinkMessage::Reply&) {}, true},
        {"the same again", [](LinkMessage::Reply&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerStatus status(clock->now() + ReferenceClock::duration(1000));
        status.awake = c.name;
        LinkMessage::Reply reply{read->client, read->session, read->sequence, status, std::nullopt};
        c.change(reply);
        auto frame = cipher.seal(reply, LinkRole::mac);
        ASSERT_TRUE(relay.injectBinary(controlRoom(), "phone",
                                       QByteArray(reinterpret_cast<const char*>(frame->data()),
                                                  static_cast<qsizetype>(frame->size()))));
        if (c.taken) {
            EXPECT_TRUE(eventually([&] { return phone->status()->awake == c.name; }));
        } else {
            eventually([] { return false; }, 150ms);
            EXPECT_NE(phone->status()->awake, c.name);
        }
    }
}

TEST_F(PhoneRemoteTest, RevokedPhoneGetsNoAnswerAndForgetClearsIt)
{
    pairBoth();
    host->revoke();
    ASSERT_TRUE(eventually([&] { return !host->device(); }));
    for (int poll = 0; poll < 5; ++poll) {
        clock->advance(3);
        eventually([] { return false; }, 50ms);
    }
    EXPECT_FALSE(phone->online());
    phone->submit(RemoteCommand::wake("agentOnly"));
    EXPECT_FALSE(phone->working());
    EXPECT_EQ(awake, "off");
    phone->forget();
    EXPECT_FALSE(phone->device());
    EXPECT_FALSE(phone->status());
    EXPECT_FALSE(phoneStore->copyData(DeviceVault::service, "phone-simulator"));
    phone->forget();
    EXPECT_FALSE(phone->error());
}

// One failure of the store reads the same on every path of both sides: the
// link's storage text, then the store's own reason.
TEST_F(PhoneRemoteTest, AStoreFailureReadsTheSameOnEveryPath)
{
    // The test store's failures carry this message.
    const std::string expected = "无法保存设备凭据，请检查本机钥匙串。 (injected failure)";
    struct Case {
        const char* name;
        // Leaves the failure in `error()` of the side it returns.
        std::function<std::optional<std::string>()> meet;
    };
    const Case cases[] = {
        {"the computer restoring its pairing",
         [this] {
             pairBoth();
             host->stop();
             macStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             host->restore();
             EXPECT_TRUE(eventually([&] { return host->error().has_value(); }));
             return host->error();
         }},
        {"the computer keeping an enrolled phone",
         [this] {
             host->invite(relay.origin().toString().toStdString(), "Desk");
             EXPECT_TRUE(eventually([&] { return host->qr().has_value(); }));
             macStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             EXPECT_TRUE(phone->pair(*host->qr(), "Pixel"));
             EXPECT_TRUE(eventually([&] { return host->error().has_value(); }));
             return host->error();
         }},
        {"the computer revoking",
         [this] {
             pairBoth();
             macStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             host->revoke();
             EXPECT_TRUE(eventually([&] { return host->error().has_value(); }));
             return host->error();
         }},
        {"the phone reading its pairing",
         [this] {
             pairBoth();
             phone->stop();
             phoneStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             phone->resume();
             return phone->error();
         }},
        {"the phone keeping a pairing",
         [this] {
             host->invite(relay.origin().toString().toStdString(), "Desk");
             EXPECT_TRUE(eventually([&] { return host->qr().has_value(); }));
             phoneStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             const auto paired = phone->pair(*host->qr(), "Pixel");
             return paired ? std::nullopt : std::optional<std::string>(paired.error().message);
         }},
        {"the phone marking its pairing confirmed",
         [this] {
             host->invite(relay.origin().toString().toStdString(), "Desk");
             EXPECT_TRUE(eventually([&] { return host->qr().has_value(); }));
             EXPECT_TRUE(phone->pair(*host->qr(), "Pixel"));
             phoneStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             EXPECT_TRUE(eventually([&] { return phone->error().has_value(); }));
             EXPECT_TRUE(phone->confirming());
             return phone->error();
         }},
        {"the phone forgetting",
         [this] {
             pairBoth();
             phoneStore->failEveryCall(SecretStoreStatus::interactionNotAllowed);
             phone->forget();
             return phone->error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSides();
        EXPECT_EQ(c.meet(), expected);
    }
}

// The computer's first reply confirms the pairing; the phone then keeps its
// record without the invitation. That save waits off the main thread, one at a
// time: statuses go on arriving while the store is silent, a store that does
// not answer is asked again only after a wait that doubles, not at every
// reply, and a record deleted meanwhile (another run's forget) is not added
// back.
TEST_F(PhoneRemoteTest, AConfirmationTheStoreIsSlowToKeepNeitherHoldsTheLinkNorPilesUp)
{
    using Call = tovrin::testing::HeldSecretStore::Call;
    const auto pairWith = [&](std::shared_ptr<tovrin::testing::HeldSecretStore> held) {
        phone = std::make_unique<PhoneRemote>(held, "phone-simulator", clock, trust);
        host->invite(relay.origin().toString().toStdString(), "Desk");
        EXPECT_TRUE(eventually([&] { return host->qr().has_value(); }));
        EXPECT_TRUE(phone->pair(*host->qr(), "Pixel"));
    };
    const auto stored = [&] {
        auto loaded = DeviceVault(*phoneStore, "phone-simulator").load<PhoneRemote::Saved>();
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    };
    const auto nextStatus = [&](const std::string& mode) {
        awake = mode;
        clock->advance(PhoneRemote::pollSeconds);
        return eventually([&] { return phone->status() && phone->status()->awake == mode; });
    };

    {
        SCOPED_TRACE("a store that answers late");
        auto held = std::make_shared<tovrin::testing::HeldSecretStore>(phoneStore);
        pairWith(held);
        const int before = held->asked(Call::update);
        held->hold({Call::update, Call::add});
        ASSERT_TRUE(eventually([&] { return held->asked(Call::update) == before + 1; }));
        for (const char* mode : {"agentOnly", "off", "agentOnly", "off"}) {
            ASSERT_TRUE(nextStatus(mode)) << "no status while the store is silent";
        }
        EXPECT_TRUE(phone->online());
        EXPECT_TRUE(phone->confirming());
        EXPECT_EQ(held->asked(Call::update), before + 1) << "asked again while the first call waits";
        held->release();
        ASSERT_TRUE(eventually([&] { return !phone->confirming(); }));
        EXPECT_EQ(phone->error(), std::nullopt);
        ASSERT_TRUE(stored());
        EXPECT_FALSE(stored()->invite) << "the kept record still waits for a confirmation";
        EXPECT_EQ(held->asked(Call::add), 1) << "only pairing's own";
    }
    {
        SCOPED_TRACE("a store that does not answer");
        makeSides();
        auto held = std::make_shared<tovrin::testing::HeldSecretStore>(phoneStore);
        pairWith(held);
        const int before = held->asked(Call::update);
        phoneStore->failEveryCall(SecretStoreStatus::notAvailable);
        ASSERT_TRUE(eventually([&] { return phone->error().has_value(); }));
        // Ten replies, 30 seconds: the waits of 1, 2, 4 and 8 seconds fit.
        for (int reply = 0; reply < 10; ++reply) {
            ASSERT_TRUE(nextStatus(reply % 2 == 0 ? "agentOnly" : "off"));
        }
        const int tries = held->asked(Call::update) - before;
        EXPECT_GE(tries, 2);
        EXPECT_LE(tries, 5) << "asked again at every reply";
        EXPECT_TRUE(phone->confirming());
        phoneStore->failEveryCall(std::nullopt);
        // The replies go on, as the phone's polls do. The try still under way
        // may fail after this point and set the next wait (up to the longest),
        // so the confirmation comes at the first reply past that wait.
        const int repliesPastTheLongestWait = static_cast<int>(2 * RetryDelay::maxSeconds / PhoneRemote::pollSeconds) + 2;
        for (int reply = 0; reply < repliesPastTheLongestWait && phone->confirming(); ++reply) {
            ASSERT_TRUE(nextStatus(reply % 2 == 0 ? "agentOnly" : "off"));
        }
        ASSERT_TRUE(eventually([&] { return !phone->confirming(); }));
        EXPECT_EQ(phone->error(), std::nullopt);
    }
    {
        SCOPED_TRACE("a record deleted while the save waits");
        makeSides();
        auto held = std::make_shared<tovrin::testing::HeldSecretStore>(phoneStore);
        pairWith(held);
        const int before = held->asked(Call::update);
        held->hold({Call::update, Call::add});
        ASSERT_TRUE(eventually([&] { return held->asked(Call::update) == before + 1; }));
        ASSERT_TRUE(phoneStore->remove(DeviceVault::service, "phone-simulator"));
        held->release();
        ASSERT_TRUE(eventually([&] { return !phone->confirming(); }));
        EXPECT_FALSE(phoneStore->copyData(DeviceVault::service, "phone-simulator")) << "a forgotten pairing came back";
    }
}

TEST_F(PhoneRemoteTest, AnExpiredCodeIsRefusedBeforeAnythingIsStored)
{
    host->invite(relay.origin().toString().toStdString(), "Desk");
    ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
    const std::string code = *host->qr();
    clock->advance(300);
    const auto paired = phone->pair(code, "Pixel");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message, std::string(errorDescription(LinkError::expired)));
    EXPECT_FALSE(phoneStore->copyData(DeviceVault::service, "phone-simulator"));
}

// Every pipe of both sides goes through a proxy that, now and then, stops
// carrying the connections open through it, both ways, without closing them:
// the computer's invitation pipe, then its control pipe and the phone's. Each
// notices within a ping and its deadline, says so (the code is taken off the
// screen, the computer is unreachable, the phone offline), and comes back
// through a new connection; a command then runs.
TEST_F(PhoneRemoteTest, EveryPipeOfBothSidesComesBackFromARelayThatWentSilent)
{
    linktest::StallingProxy proxy(relay.port());
    ASSERT_TRUE(proxy.listen());
    const double noticed = RemotePipe::pingSeconds + RemotePipe::pongSeconds;

    host->invite(proxy.origin(true).toString().toStdString(), "Desk");
    ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
    proxy.stall();
    clock->advance(noticed);
    EXPECT_FALSE(host->qr()) << "a code on a relay that no longer hears";
    EXPECT_EQ(host->error(), std::string(PhoneLinkHost::relayLostError));
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
    EXPECT_EQ(proxy.connections(), 2);

    ASSERT_TRUE(phone->pair(*host->qr(), "Pixel"));
    ASSERT_TRUE(eventually([&] { return phone->online() && !phone->confirming() && host->reachable(); }));
    proxy.stall();
    clock->advance(noticed);
    EXPECT_FALSE(host->reachable()) << "the computer's control pipe did not notice";
    EXPECT_FALSE(phone->online()) << "the phone's control pipe did not notice";
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return phone->online() && host->reachable(); }));
    phone->submit(RemoteCommand::wake("agentOnly"));
    ASSERT_TRUE(eventually([&] { return !phone->working(); }));
    EXPECT_FALSE(phone->error());
    EXPECT_EQ(awake, "agentOnly");
}

// The relay as its own program, so it can die as a process does.
class RelayProgram {
public:
    explicit RelayProgram(QString folder) : folder_(std::move(folder)) {}
    ~RelayProgram() { kill(); }

    // Starts on `port` (0: any) and returns the port it listens on, 0 on failure.
    quint16 start(quint16 port = 0)
    {
        QStringList arguments{"--tls", folder_};
        if (port != 0) arguments << "--port" << QString::number(port);
        process_.start(QStringLiteral(TOVRIN_TEST_RELAY_BINARY), arguments);
        if (!process_.waitForStarted() || !eventually([&] { return process_.canReadLine(); })) return 0;
        return static_cast<quint16>(process_.readLine().trimmed().toUInt());
    }
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished();
        }
    }
    RelayTrust trust() const
    {
        QFile authority(folder_ + "/ca.pem");
        authority.open(QIODevice::ReadOnly);
        return RelayTrust{false, QSslCertificate::fromData(authority.readAll(), QSsl::Pem)};
    }

private:
    QString folder_;
    QProcess process_;
};

TEST(RelayRestart, ReachableAndOnlineComeBackAndACommandInFlightEndsAsLost)
{
    linktest::ensureApplication();
    QTemporaryDir folder;
    RelayProgram relay(folder.path());
    const quint16 port = relay.start();
    ASSERT_NE(port, 0);
    const RelayTrust trust = relay.trust();
    ASSERT_FALSE(trust.extraAuthorities.isEmpty());
    auto clock = std::make_shared<ManualClock>();
    PhoneLinkHost host("paired-phone", PhoneLinkHost::Environment{std::make_shared<InMemorySecretStore>(), clock, trust, {}});
    // The computer holds the command until the test lets it go.
    bool holding = true;
    int applied = 0;
    host.apply = [&holding, &applied](RemoteCommand, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
        ++applied;
        while (holding) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        }
        co_return std::nullopt;
    };
    host.snapshot = [clock] { return ComputerStatus(clock->now()); };
    PhoneRemote phone(std::make_shared<InMemorySecretStore>(), "phone-simulator", clock, trust);

    host.invite(QStringLiteral("https://127.0.0.1:%1").arg(port).toStdString(), "Desk");
    ASSERT_TRUE(eventually([&] { return host.qr().has_value(); }));
    ASSERT_TRUE(phone.pair(*host.qr(), "Pixel"));
    ASSERT_TRUE(eventually([&] { return phone.online() && !phone.confirming() && host.reachable(); }));

    phone.submit(RemoteCommand::wake("agentOnly"));
    ASSERT_TRUE(eventually([&] { return applied == 1; }));
    relay.kill();
    ASSERT_TRUE(eventually([&] { return !phone.online() && !host.reachable(); }));
    EXPECT_FALSE(phone.working());
    EXPECT_EQ(phone.error(), std::string(PhoneRemote::linkLostError));
    holding = false;

    ASSERT_EQ(relay.start(port), port);
    // The clock skips the pipes' back-off, but stands while a handshake or a ping is under
    // way: their deadlines run on the same clock, and on a loaded machine a handshake
    // outlasts many rounds of this loop.
    const auto handshaking = [&] {
        const auto waits = clock->pendingWaits();
        return std::find(waits.begin(), waits.end(), RemotePipe::handshakeSeconds) != waits.end()
               || std::find(waits.begin(), waits.end(), RemotePipe::pongSeconds) != waits.end();
    };
    ASSERT_TRUE(eventually([&] {
        if (!handshaking()) clock->advance(1);
        return phone.online() && host.reachable();
    }));
    phone.submit(RemoteCommand::wake("off"));
    ASSERT_TRUE(eventually([&] { return !phone.working(); }));
    EXPECT_FALSE(phone.error());
    EXPECT_EQ(applied, 2);
    phone.stop();
    host.stop();
}

}  // namespace
}  // namespace tovrin
