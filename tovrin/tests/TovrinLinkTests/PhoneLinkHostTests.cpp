// The computer's host against the TLS test relay on 127.0.0.1, with a phone
// made of the link's own parts: pairing, commands, and frames an attacker
// made, each of which must get no answer and change nothing.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/UnicodeText.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "Common/Eventually.hpp"
#include "Common/HeldSecretStore.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using linktest::repeated;

QByteArray qbytes(const Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

Uuid uuidOf(std::uint8_t n)
{
    return Uuid(Uuid::Bytes{n, 1, 2, 3});
}

class PhoneLinkHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        linktest::ensureApplication();
        certificates = relayCertificates(folder.path());
        ASSERT_TRUE(certificates);
        ASSERT_TRUE(relay.listen(0, certificates->server));
        trust = RelayTrust{false, {certificates->authority}};
        store = std::make_shared<InMemorySecretStore>();
        clock = std::make_shared<ManualClock>();
        host = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{store, clock, trust, {}});
        host->apply = [this](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
            applied.push_back(command);
            if (command.kind() == RemoteCommand::Kind::wake && command.text() == "always") {
                co_return std::string("无效的唤醒模式。");
            }
            if (command.kind() == RemoteCommand::Kind::wake) awake = command.text();
            co_return std::nullopt;
        };
        host->snapshot = [this] {
            ComputerStatus status(clock->now());
            status.awake = awake;
            return status;
        };
    }

    std::string server() const { return relay.origin().toString().toStdString(); }

    std::unique_ptr<RemotePipe> phonePipe(std::span<const std::uint8_t> key, std::vector<LinkMessage>& heard)
    {
        auto pipe = std::make_unique<RemotePipe>(relay.origin(), key, LinkRole::phone, *clock, trust);
        pipe->onMessage = [&heard](const LinkMessage& m) { heard.push_back(m); };
        RemotePipe* raw = pipe.get();
        pipe->onReady = [this, raw] { ++readyCount[raw]; };
        return pipe;
    }

    // Opens an invitation and waits for its code.
    PairInvite inviteAndRead()
    {
        host->invite(server(), "Desk");
        EXPECT_TRUE(eventually([&] { return host->qr().has_value(); }));
        auto invite = PairInvite::parse(host->qr().value_or(""), clock->now());
        EXPECT_TRUE(invite);
        return *invite;
    }

    // Pairs as a phone would and returns the phone's record.
    PairedDevice pair()
    {
        const PairInvite invite = inviteAndRead();
        auto phoneKey = crypto::X25519PrivateKey::generate();
        auto device = PairedDevice::make(invite, "Desk", *phoneKey, invite.hostPublicKey);
        std::vector<LinkMessage> heard;
        auto pipe = phonePipe(invite.secret.view(), heard);
        pipe->start();
        EXPECT_TRUE(eventually([&] { return readyCount[pipe.get()] > 0; }));
        pipe->send(LinkMessage::Enroll{phoneKey->publicKey(), "Pixel"}, true);
        EXPECT_TRUE(eventually([&] { return host->device().has_value(); })) << host->errorText();
        return *device;
    }

    static QString room(std::span<const std::uint8_t> key) { return QString::fromStdString(WireCipher(key).room()); }

    // The phone side of a paired link: hello, then requests.
    struct Phone {
        std::unique_ptr<RemotePipe> pipe;
        std::vector<LinkMessage> heard;
        Uuid client = uuidOf(7);
        Uuid session;
        std::uint64_t sequence = 0;
    };

    std::unique_ptr<Phone> connect(const PairedDevice& device)
    {
        auto phone = std::make_unique<Phone>();
        phone->pipe = phonePipe(device.key.view(), phone->heard);
        phone->pipe->start();
        EXPECT_TRUE(eventually([&] { return host->reachable() && readyCount[phone->pipe.get()] > 0; }));
        phone->pipe->send(LinkMessage::Hello{phone->client}, true);
        EXPECT_TRUE(eventually([&] { return !phone->heard.empty(); }));
        if (const auto* welcome = phone->heard.back().as<LinkMessage::Welcome>()) phone->session = welcome->session;
        phone->heard.clear();
        return phone;
    }

    LinkMessage::Request request(Phone& phone, RemoteCommand command, double expiresIn = 30)
    {
        return LinkMessage::Request{phone.client, phone.session, ++phone.sequence,
                                    clock->now() + ReferenceClock::duration(expiresIn), std::move(command)};
    }

    // Sends and waits for the reply of that sequence.
    std::optional<LinkMessage::Reply> ask(Phone& phone, const LinkMessage::Request& r)
    {
        phone.pipe->send(r, false);
        const LinkMessage::Reply* found = nullptr;
        eventually([&] {
            for (const auto& m : phone.heard) {
                if (const auto* reply = m.as<LinkMessage::Reply>(); reply && reply->sequence == r.sequence) found = reply;
            }
            return found != nullptr;
        });
        if (found == nullptr) return std::nullopt;
        return *found;
    }

    // After an attack: a read request behind it is answered and nothing else is.
    void expectOnlyTheProbeAnswered(Phone& phone)
    {
        const auto probe = request(phone, RemoteCommand::read());
        const auto reply = ask(phone, probe);
        ASSERT_TRUE(reply);
        for (const auto& m : phone.heard) {
            const auto* other = m.as<LinkMessage::Reply>();
            EXPECT_TRUE(other == nullptr || other->sequence == probe.sequence) << "an attack got an answer";
        }
    }

    QTemporaryDir folder;
    std::optional<RelayCertificates> certificates;
    TestRelay relay;
    RelayTrust trust;
    std::shared_ptr<InMemorySecretStore> store;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<PhoneLinkHost> host;
    std::vector<RemoteCommand> applied;
    std::string awake = "off";
    std::map<RemotePipe*, int> readyCount;
};

TEST_F(PhoneLinkHostTest, PairsAnswersCommandsAndKeepsTheDeviceAcrossStop)
{
    const PairedDevice device = pair();
    EXPECT_FALSE(host->inviting());
    EXPECT_FALSE(host->qr());
    EXPECT_EQ(host->device()->name, "Pixel");
    EXPECT_EQ(host->device()->key, device.key);
    // Stored: a new host restores it. It trusts no relay, so its pipe never
    // takes the computer's place in the room while it runs.
    PhoneLinkHost second("paired-phone", PhoneLinkHost::Environment{store, clock, RelayTrust{false, {}}, {}});
    second.restore();
    ASSERT_TRUE(eventually([&] { return second.device().has_value(); }));
    EXPECT_EQ(second.device()->key, device.key);
    second.stop();

    auto phone = connect(device);
    const auto read = ask(*phone, request(*phone, RemoteCommand::read()));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->error);
    EXPECT_TRUE(applied.empty()) << "read never runs the hook";

    const auto wake = ask(*phone, request(*phone, RemoteCommand::wake("agentOnly")));
    ASSERT_TRUE(wake);
    EXPECT_FALSE(wake->error);
    EXPECT_EQ(wake->status.awake, "agentOnly") << "the reply shows the command's effect";

    const auto refused = ask(*phone, request(*phone, RemoteCommand::wake("always")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "无效的唤醒模式。");
    EXPECT_EQ(refused->status.awake, "agentOnly");

    host->apply.reset();
    const auto notReady = ask(*phone, request(*phone, RemoteCommand::wake("off")));
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->error, "Mac 未准备好。");

    host->stop();
    EXPECT_FALSE(host->reachable());
    EXPECT_TRUE(host->device());
    EXPECT_EQ(host->controlPipe(), nullptr);
}

TEST_F(PhoneLinkHostTest, HelloKeepsTheSessionForTheSameClientAndBeginsAnewForAnother)
{
    const PairedDevice device = pair();
    auto phone = connect(device);
    const Uuid first = phone->session;
    phone->pipe->send(LinkMessage::Hello{phone->client}, true);
    ASSERT_TRUE(eventually([&] { return !phone->heard.empty(); }));
    EXPECT_EQ(phone->heard.back().as<LinkMessage::Welcome>()->session, first);
    phone->heard.clear();

    const auto stale = request(*phone, RemoteCommand::read());
    phone->pipe->send(LinkMessage::Hello{uuidOf(9)}, true);
    ASSERT_TRUE(eventually([&] { return !phone->heard.empty(); }));
    EXPECT_NE(phone->heard.back().as<LinkMessage::Welcome>()->session, first);
    phone->heard.clear();
    phone->pipe->send(stale, false);
    phone->client = uuidOf(9);
    phone->session = host->gate().session();
    phone->sequence = 0;
    expectOnlyTheProbeAnswered(*phone);
}

TEST_F(PhoneLinkHostTest, AttacksOnThePairedLinkGetNoAnswerAndChangeNothing)
{
    const PairedDevice device = pair();
    auto phone = connect(device);
    const QString controlRoom = room(device.key.view());
    WireCipher cipher(device.key.view());
    WireCipher stranger(linktest::countingKey());

    struct Attack {
        const char* name;
        std::function<void()> send;
    };
    const std::vector<Attack> attacks = {
        {"replayed request",
         [&] {
             const auto first = request(*phone, RemoteCommand::wake("agentOnly"));
             ASSERT_TRUE(ask(*phone, first));
             awake = "off";
             applied.clear();
             phone->heard.clear();
             std::size_t index = relay.frames().size();
             while (index > 0 && relay.frames()[index - 1].from != "phone") --index;
             ASSERT_TRUE(relay.replay(index - 1));
         }},
        {"tampered frame",
         [&] {
             auto frame = cipher.seal(request(*phone, RemoteCommand::wake("agentOnly")), LinkRole::phone);
             frame->back() ^= 1;
             relay.injectBinary(controlRoom, "mac", qbytes(*frame));
         }},
        {"wrong key",
         [&] {
             auto frame = stranger.seal(request(*phone, RemoteCommand::wake("agentOnly")), LinkRole::phone);
             relay.injectBinary(controlRoom, "mac", qbytes(*frame));
         }},
        {"70000-byte frame",
         [&] {
             // The pipe drops a connection that sends it too much, and comes back.
             relay.injectBinary(controlRoom, "mac", QByteArray(70000, 'x'));
             ASSERT_TRUE(eventually([&] { return !host->reachable(); }));
             clock->advance(1);
             ASSERT_TRUE(eventually([&] { return host->reachable() && relay.connected(controlRoom, "mac"); }));
         }},
        {"malformed JSON with the right key",
         [&] {
             const auto key = cipher.directionKey(LinkRole::phone);
             const Bytes nonce(crypto::gcmNonceBytes, 3);
             auto sealed = crypto::aesGcmSeal(key->view(), nonce, linktest::bytesOf("{\"request\":{\"client\":"));
             Bytes frame = nonce;
             frame.insert(frame.end(), sealed->begin(), sealed->end());
             relay.injectBinary(controlRoom, "mac", qbytes(frame));
         }},
        {"expires more than 60 s ahead", [&] { phone->pipe->send(request(*phone, RemoteCommand::wake("agentOnly"), 61), false); }},
        {"already expired", [&] { phone->pipe->send(request(*phone, RemoteCommand::wake("agentOnly"), 0), false); }},
        {"sequence not above the last",
         [&] {
             auto r = request(*phone, RemoteCommand::wake("agentOnly"));
             r.sequence = 1;
             phone->pipe->send(r, false);
         }},
        {"another session", [&] {
             auto r = request(*phone, RemoteCommand::wake("agentOnly"));
             r.session = uuidOf(3);
             phone->pipe->send(r, false);
         }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        phone->heard.clear();
        applied.clear();
        attack.send();
        expectOnlyTheProbeAnswered(*phone);
        EXPECT_TRUE(applied.empty());
        EXPECT_EQ(awake, "off");
    }
    // A request dropped for its expiry still counted: the next must be above it.
    const auto far = request(*phone, RemoteCommand::read(), 120);
    phone->pipe->send(far, false);
    phone->heard.clear();
    auto behind = request(*phone, RemoteCommand::read());
    behind.sequence = far.sequence;
    phone->pipe->send(behind, false);
    expectOnlyTheProbeAnswered(*phone);
}

TEST_F(PhoneLinkHostTest, EnrolmentsOutOfPlaceAreIgnored)
{
    const PairInvite invite = inviteAndRead();
    std::vector<LinkMessage> heard;
    auto pipe = phonePipe(invite.secret.view(), heard);
    pipe->start();
    ASSERT_TRUE(eventually([&] { return readyCount[pipe.get()] > 0; }));
    auto phoneKey = crypto::X25519PrivateKey::generate();
    Bytes longKey = phoneKey->publicKey();
    longKey.push_back(0);
    Bytes shortKey(phoneKey->publicKey().begin(), phoneKey->publicKey().end() - 1);
    const std::vector<LinkMessage> wrong = {
        LinkMessage::Enroll{longKey, "Pixel"},
        LinkMessage::Enroll{shortKey, "Pixel"},
        LinkMessage::Enroll{phoneKey->publicKey(), std::string(257, 'n')},
        LinkMessage::Request{uuidOf(1), uuidOf(2), 1, clock->now() + ReferenceClock::duration(30), RemoteCommand::read()},
        LinkMessage::Hello{uuidOf(1)},
    };
    for (const auto& m : wrong) pipe->send(m, true);
    // A valid one behind them all is the first to take effect.
    pipe->send(LinkMessage::Enroll{phoneKey->publicKey(), std::string(256, 'n')}, true);
    ASSERT_TRUE(eventually([&] { return host->device().has_value(); }));
    EXPECT_TRUE(heard.empty()) << "the invitation pipe never answers";
}

TEST_F(PhoneLinkHostTest, AnEnrolmentAfterCancelInviteOrExpiryChangesNothing)
{
    for (const bool expire : {false, true}) {
        SCOPED_TRACE(expire);
        const PairInvite invite = inviteAndRead();
        std::vector<LinkMessage> heard;
        auto pipe = phonePipe(invite.secret.view(), heard);
        pipe->start();
        ASSERT_TRUE(eventually([&] { return readyCount[pipe.get()] > 0; }));
        const QString inviteRoom = room(invite.secret.view());
        WireCipher cipher(invite.secret.view());
        if (expire) {
            clock->advance(300);
            EXPECT_EQ(host->error(), std::string(errorDescription(LinkError::expired)));
        } else {
            host->cancelInvite();
        }
        EXPECT_FALSE(host->inviting());
        EXPECT_FALSE(host->qr());
        auto phoneKey = crypto::X25519PrivateKey::generate();
        // Straight to the room even though the host's pipe has gone.
        auto frame = cipher.seal(LinkMessage::Enroll{phoneKey->publicKey(), "Pixel"}, LinkRole::phone);
        relay.injectBinary(inviteRoom, "mac", qbytes(*frame));
        pipe->send(LinkMessage::Enroll{phoneKey->publicKey(), "Pixel"}, true);
        eventually([] { return false; }, 300ms);
        EXPECT_FALSE(host->device());
        EXPECT_FALSE(store->copyData(DeviceVault::service, "paired-phone"));
    }
}

TEST_F(PhoneLinkHostTest, InviteEdgeCases)
{
    // A second invite replaces the first: the old room is left.
    const PairInvite first = inviteAndRead();
    host->invite(server(), std::string(70, 'a') + "é");
    ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
    const auto second = PairInvite::parse(*host->qr(), clock->now());
    ASSERT_TRUE(second);
    EXPECT_NE(second->secret, first.secret);
    EXPECT_EQ(second->name, std::string(60, 'a'));
    EXPECT_TRUE(eventually([&] { return !relay.connected(room(first.secret.view()), "mac"); }));

    // A bad address closes the open invitation and says so.
    host->invite("http://127.0.0.1:1", "Desk");
    EXPECT_FALSE(host->inviting());
    EXPECT_EQ(host->error(), std::string(errorDescription(LinkError::address)));

    // The relay lost: the code goes and the retry text shows; it comes back.
    const PairInvite third = inviteAndRead();
    ASSERT_TRUE(relay.dropConnection(room(third.secret.view()), "mac"));
    ASSERT_TRUE(eventually([&] { return !host->qr().has_value(); }));
    EXPECT_EQ(host->error(), "连接服务失败，正在重试。");
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
    EXPECT_FALSE(host->error());

    // While paired, invite does nothing.
    host->cancelInvite();
    pair();
    host->invite(server(), "Desk");
    EXPECT_FALSE(host->inviting());
}

// The computer's name goes into the invitation as its first 60 characters,
// and no more than a phone accepts (1 to 255 bytes), cut between characters:
// every code the computer shows is one the phone's own reader takes.
TEST_F(PhoneLinkHostTest, TheAdvertisedNameIsOneEveryPhoneAccepts)
{
    const std::string technologist = "\U0001F469\u200D\U0001F4BB";                          // 11 bytes
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // 25 bytes
    const std::string flag = "\U0001F1E8\U0001F1F3";                                        // 8 bytes
    const std::string accented = "e\u0301";                                                  // 3 bytes
    const std::string replacement = "\uFFFD";
    const struct {
        const char* what;
        std::string name;
        std::string advertised;
    } cases[] = {
        {"plain letters, cut by characters", std::string(70, 'a') + "\u00E9", std::string(60, 'a')},
        {"60 ZWJ emoji (660 bytes)", repeated(technologist, 60), repeated(technologist, 23)},
        {"flags", repeated(flag, 70), repeated(flag, 31)},
        {"families", repeated(family, 12), repeated(family, 10)},
        {"combining accents", repeated(accented, 70), repeated(accented, 60)},
        {"CJK", repeated("\u4E2D", 70), repeated("\u4E2D", 60)},
        {"four-byte emoji", repeated("\U0001F600", 70), repeated("\U0001F600", 60)},
        {"exactly 255 bytes", "a" + repeated(technologist, 23) + "b", "a" + repeated(technologist, 23) + "b"},
        {"one letter under 300 accents", "a" + repeated("\u0301", 300), "a" + repeated("\u0301", 127)},
        {"bytes that are not UTF-8", std::string(100, '\xFF'), repeated(replacement, 60)},
        {"empty", "", "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->invite(server(), c.name);
        ASSERT_TRUE(eventually([&] { return host->qr().has_value(); }));
        const auto invite = PairInvite::parse(*host->qr(), clock->now());
        host->cancelInvite();
        EXPECT_TRUE(invite) << errorDescription(invite.error());
        if (invite) {
            EXPECT_EQ(invite->name, c.advertised);
        }
    }
}

// A status whose names would not seal into one frame is answered all the same, its names cut
// between characters, the short ones whole, every rule set there with its id; one that fits
// goes whole.
TEST_F(PhoneLinkHostTest, AStatusTooLargeForOneFrameIsAnsweredWithItsNamesCut)
{
    const std::string technologist = "\U0001F469\u200D\U0001F4BB";
    struct Case {
        const char* what;
        std::vector<std::string> sets;
        std::vector<std::string> agents;
    };
    std::vector<std::string> manyLongSets;
    for (int i = 0; i < 40; ++i) manyLongSets.push_back(repeated(i % 2 ? "\u4E2D" : technologist, 2000));
    manyLongSets.push_back("Office");
    const std::vector<Case> cases{
        {"names that fit", {repeated(technologist, 60), "a" + repeated("\u0301", 300), "Office"}, {"Claude Code"}},
        {"40 rule sets of 2000 characters", manyLongSets, {"Claude Code"}},
        {"an agent's name of 60000 characters", {"Office"}, {repeated("e\u0301", 60000), "Codex"}},
    };
    auto phone = connect(pair());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->snapshot = [&] {
            ComputerStatus status(clock->now());
            for (std::size_t i = 0; i < c.sets.size(); ++i) {
                status.sets.push_back(RemoteRuleSet{uuidOf(static_cast<std::uint8_t>(i + 10)), c.sets[i]});
            }
            status.agents = c.agents;
            return status;
        };
        const auto reply = ask(*phone, request(*phone, RemoteCommand::read()));
        ASSERT_TRUE(reply) << "no answer";
        ASSERT_EQ(reply->status.sets.size(), c.sets.size());
        ASSERT_EQ(reply->status.agents.size(), c.agents.size());
        const bool fits = encodeLinkMessage(LinkMessage::Reply{phone->client, phone->session, 1, host->snapshot(), {}})
                              .size() <= WireCipher::maxMessageBytes;
        const auto cutBetweenCharacters = [&](const std::string& sent, const std::string& whole) {
            EXPECT_FALSE(sent.empty());
            EXPECT_TRUE(whole.starts_with(sent));
            std::string prefix;
            for (std::size_t characters = 0; (prefix = text::prefixOfCharacters(whole, characters)).size() < sent.size();) {
                ++characters;
            }
            EXPECT_EQ(prefix, sent) << "not cut between characters";
            if (fits || whole.size() <= 16) {
                EXPECT_EQ(sent, whole);
            }
        };
        for (std::size_t i = 0; i < c.sets.size(); ++i) {
            EXPECT_EQ(reply->status.sets[i].id, uuidOf(static_cast<std::uint8_t>(i + 10)));
            cutBetweenCharacters(reply->status.sets[i].name, c.sets[i]);
        }
        for (std::size_t i = 0; i < c.agents.size(); ++i) cutBetweenCharacters(reply->status.agents[i], c.agents[i]);
    }
}

TEST_F(PhoneLinkHostTest, RevokeForgetsThePhoneAndItsRequestsGoUnanswered)
{
    const PairedDevice device = pair();
    auto phone = connect(device);
    const auto pending = request(*phone, RemoteCommand::wake("agentOnly"));
    host->revoke();
    ASSERT_TRUE(eventually([&] { return !host->device(); }));
    EXPECT_EQ(host->controlPipe(), nullptr);
    EXPECT_FALSE(store->copyData(DeviceVault::service, "paired-phone"));
    phone->pipe->send(pending, false);
    eventually([] { return false; }, 300ms);
    EXPECT_TRUE(phone->heard.empty());
    EXPECT_EQ(awake, "off");
    // Revoking with nothing stored succeeds too; a store failure keeps the
    // pairing, and one of a store that did not answer keeps the revoke waiting.
    host->revoke();
    ASSERT_TRUE(eventually([&] { return !host->waitingOnStore(); }));
    EXPECT_FALSE(host->error());
    const PairedDevice again = pair();
    store->failEveryCall(SecretStoreStatus::interactionNotAllowed);
    host->revoke();
    ASSERT_TRUE(eventually([&] { return host->error().has_value(); }));
    EXPECT_TRUE(host->device());
    EXPECT_FALSE(host->revoking());
    EXPECT_EQ(host->error(),
              std::string(errorDescription(LinkError::storage)) + " (injected failure)");
    store->failEveryCall(SecretStoreStatus::notAvailable);
    host->revoke();
    clock->advance(PhoneLinkHost::firstRetrySeconds);
    eventually([] { return false; }, 300ms);
    EXPECT_TRUE(host->revoking());
    EXPECT_TRUE(host->device());
    store->failEveryCall(std::nullopt);
    ASSERT_TRUE(eventually([&] {
        clock->advance(PhoneLinkHost::maxRetrySeconds);
        return !host->device();
    }));
    EXPECT_FALSE(host->revoking());
    EXPECT_FALSE(host->error());
}

TEST_F(PhoneLinkHostTest, ReachableFollowsTheRelay)
{
    const PairedDevice device = pair();
    ASSERT_TRUE(eventually([&] { return host->reachable(); }));
    ASSERT_TRUE(relay.dropConnection(room(device.key.view()), "mac"));
    ASSERT_TRUE(eventually([&] { return !host->reachable(); }));
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return host->reachable(); }));
}


// A direct channel that only records what the host and its pipe do with it.
struct ChannelRecord {
    int made = 0;
    int alive = 0;
    int mostAlive = 0;
    int started = 0;
    std::vector<std::string> signalled;
};

class RecordedChannel final : public DirectChannel {
public:
    explicit RecordedChannel(ChannelRecord& record) : record_(record)
    {
        ++record_.made;
        record_.mostAlive = std::max(record_.mostAlive, ++record_.alive);
    }
    ~RecordedChannel() override { --record_.alive; }
    void start(bool, const std::string&) override { ++record_.started; }
    void call(std::string_view operation, const std::string& text) override
    {
        if (operation == "signal") record_.signalled.push_back(text);
    }
    void stop() override {}

private:
    ChannelRecord& record_;
};

TEST_F(PhoneLinkHostTest, TheDirectChannelWaitsForAFreshRequestAndGoesWithItsSession)
{
    ChannelRecord record;
    host = std::make_unique<PhoneLinkHost>(
        "paired-phone", PhoneLinkHost::Environment{store, clock, trust, [&record] {
                                                    return std::make_unique<RecordedChannel>(record);
                                                }});
    const PairedDevice device = pair();
    auto phone = connect(device);
    const QString controlRoom = room(device.key.view());
    const Uuid other = uuidOf(9);
    phone->pipe->send(LinkMessage::Hello{other}, true);
    ASSERT_TRUE(eventually([&] { return host->gate().client() == other; }));
    // The two hellos, as a relay recorded them, replayed again and again.
    std::vector<QByteArray> hellos;
    WireCipher cipher(device.key.view());
    for (const auto& frame : relay.frames()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data.constData());
        const auto opened = cipher.open({bytes, static_cast<std::size_t>(frame.data.size())}, LinkRole::phone);
        if (frame.room == controlRoom && opened && opened->as<LinkMessage::Hello>()) hellos.push_back(frame.data);
    }
    ASSERT_EQ(hellos.size(), 2u);
    // Every replayed hello of the client in session is welcomed again: the
    // phone hears them all once the host has handled the whole replay. Only
    // then does the clock move, so no replay can take the next session's place.
    const auto welcomesFor = [&](const Uuid& client) {
        return std::count_if(phone->heard.begin(), phone->heard.end(), [&](const LinkMessage& m) {
            const auto* welcome = m.as<LinkMessage::Welcome>();
            return welcome != nullptr && welcome->client == client;
        });
    };
    ASSERT_TRUE(eventually([&] { return welcomesFor(other) == 1; })) << "the welcome of the phone's own hello";
    phone->heard.clear();
    for (int round = 0; round < 200; ++round) {
        relay.injectBinary(controlRoom, "mac", hellos[static_cast<std::size_t>(round) % 2]);
    }
    ASSERT_TRUE(eventually([&] { return welcomesFor(other) == 100; })) << welcomesFor(other) << " welcomes";
    EXPECT_EQ(record.made, 0) << "no channel for sessions that never sent a fresh request";

    // The real phone: a new session, its offer early, then an expired request, then a fresh one.
    clock->advance(PhoneLinkHost::newSessionSeconds);
    phone->client = uuidOf(11);
    phone->pipe->send(LinkMessage::Hello{phone->client}, true);
    ASSERT_TRUE(eventually([&] { return welcomesFor(phone->client) == 1; }));
    for (const auto& m : phone->heard) {
        const auto* welcome = m.as<LinkMessage::Welcome>();
        if (welcome != nullptr && welcome->client == phone->client) phone->session = welcome->session;
    }
    phone->heard.clear();
    phone->sequence = 0;
    phone->pipe->send(LinkMessage::Signal{phone->client, phone->session, "{\"sdp\":1}"}, true);
    phone->pipe->send(request(*phone, RemoteCommand::read(), 0), false);
    const auto fresh = ask(*phone, request(*phone, RemoteCommand::read()));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(record.made, 1);
    EXPECT_EQ(record.started, 1);
    EXPECT_EQ(record.signalled, std::vector<std::string>{"{\"sdp\":1}"}) << "the early offer reaches the channel";
    EXPECT_TRUE(host->directStarted());
    ASSERT_TRUE(ask(*phone, request(*phone, RemoteCommand::read())));
    EXPECT_EQ(record.made, 1) << "one channel a session";

    // A replayed hello resets the session: its channel goes at once, none comes back.
    clock->advance(PhoneLinkHost::newSessionSeconds);
    relay.injectBinary(controlRoom, "mac", hellos[0]);
    ASSERT_TRUE(eventually([&] { return record.alive == 0; }));
    EXPECT_FALSE(host->directStarted());
    EXPECT_EQ(record.made, 1);
    EXPECT_EQ(record.mostAlive, 1);
}

TEST_F(PhoneLinkHostTest, NewSessionsAreRationed)
{
    const PairedDevice device = pair();
    auto phone = connect(device);  // the first of the ration
    const auto welcomes = [&] {
        return std::count_if(phone->heard.begin(), phone->heard.end(),
                             [](const LinkMessage& m) { return m.as<LinkMessage::Welcome>() != nullptr; });
    };
    const auto helloBurst = [&](std::uint8_t first, int count, long expected) {
        phone->heard.clear();
        for (int i = 0; i < count; ++i) phone->pipe->send(LinkMessage::Hello{uuidOf(static_cast<std::uint8_t>(first + i))}, true);
        EXPECT_TRUE(eventually([&] { return welcomes() >= expected; }));
        eventually([] { return false; }, 300ms);
    };
    const long rest = static_cast<long>(PhoneLinkHost::maxNewSessionsAtOnce) - 1;
    helloBurst(20, 10, rest);
    EXPECT_EQ(welcomes(), rest);
    clock->advance(PhoneLinkHost::newSessionSeconds);
    helloBurst(40, 5, 1);
    EXPECT_EQ(welcomes(), 1);
    // A phone whose hello went unanswered says hello again later, and is welcomed.
    clock->advance(PhoneLinkHost::newSessionSeconds);
    helloBurst(44, 1, 1);
    EXPECT_EQ(welcomes(), 1);
    EXPECT_EQ(host->gate().client(), uuidOf(44));
}

// ---- the order of the store's answers ----------------------------------------

using Call = tovrin::testing::HeldSecretStore::Call;
using Held = tovrin::testing::HeldSecretStore;

const char* callName(Call call)
{
    switch (call) {
    case Call::add: return "add";
    case Call::update: return "update";
    case Call::copyData: return "copyData";
    case Call::copyAttributes: return "copyAttributes";
    case Call::remove: return "remove";
    case Call::canKeep: return "canKeep";
    }
    return "?";
}

// A host over a store whose every call waits on a gate of its own, and the
// settings a revoke is remembered in across a quit.
class StoreOrder : public PhoneLinkHostTest {
protected:
    void SetUp() override
    {
        PhoneLinkHostTest::SetUp();
        host = makeHost();
        qrWhileAStoredPhoneIsUnknown = false;
    }
    void TearDown() override
    {
        // No call of the test's may stay waiting on a worker.
        held->release();
    }

    // As the application makes it (at a start).
    std::unique_ptr<PhoneLinkHost> makeHost()
    {
        auto made = std::make_unique<PhoneLinkHost>("paired-phone", PhoneLinkHost::Environment{held, clock, trust, {}});
        made->rememberRevokesIn(defaults);
        QObject::connect(made.get(), &PhoneLinkHost::changed, made.get(), [this, raw = made.get()] {
            if (raw->qr() && storedDevice()) qrWhileAStoredPhoneIsUnknown = true;
        });
        return made;
    }

    std::optional<PairedDevice> storedDevice()
    {
        auto stored = DeviceVault(held->inner(), "paired-phone").load<PairedDevice>();
        return stored ? *stored : std::nullopt;
    }

    // A phone paired before the test, its pipe open.
    PairedDevice pairedAtStart()
    {
        const PairedDevice stored{server(), "Earlier phone", SecretBytes(linktest::countingKey())};
        EXPECT_TRUE(DeviceVault(held->inner(), "paired-phone").save(stored));
        host->restore();
        EXPECT_TRUE(eventually([&] { return host->controlPipe() != nullptr; }));
        return stored;
    }

    // A phone enrols on an open invitation; the host's save of it waits on the
    // store from now on. Returns the phone's record.
    PairedDevice enrolWithTheStoreHeld()
    {
        const PairInvite invite = inviteAndRead();
        auto phoneKey = crypto::X25519PrivateKey::generate();
        auto device = PairedDevice::make(invite, "Desk", *phoneKey, invite.hostPublicKey);
        std::vector<LinkMessage> heard;
        enrolling = phonePipe(invite.secret.view(), heard);
        enrolling->start();
        EXPECT_TRUE(eventually([&] { return readyCount[enrolling.get()] > 0; }));
        held->hold(Held::every);
        enrolling->send(LinkMessage::Enroll{phoneKey->publicKey(), "Pixel"}, true);
        EXPECT_TRUE(eventually([&] { return held->asked(Call::update) > 0; }));
        return *device;
    }

    // The program ends: its store calls are never answered; then it starts
    // again on the same store and settings, the phone link on.
    void quitAndStartAgain()
    {
        host->stop();
        host.reset();
        held->abandon();
        host = makeHost();
        host->restore();
    }

    // Answers every call waiting, and every call those lead to, the earliest
    // kind in `order` first (a refused kind with `refusal`), until the host
    // waits on none.
    void answerIn(const std::vector<Call>& order, std::optional<Call> refused = std::nullopt)
    {
        for (int round = 0; round < 20; ++round) {
            std::vector<Call> waiting;
            ASSERT_TRUE(eventually([&] {
                waiting = held->waiting();
                return !waiting.empty() || !host->waitingOnStore();
            })) << "the host waits on a call that never reaches the store";
            if (waiting.empty()) return;
            auto kind = std::find_first_of(order.begin(), order.end(), waiting.begin(), waiting.end());
            const Call call = kind != order.end() ? *kind : waiting.front();
            const int before = held->answered();
            std::optional<SecretStoreError> refusal;
            if (refused == call) refusal = SecretStoreError{SecretStoreStatus::internalComponent, "refused"};
            ASSERT_TRUE(held->open(call, refusal));
            ASSERT_TRUE(eventually([&] { return held->answered() > before; }));
        }
        FAIL() << "the host keeps asking the store";
    }

    // What the link shows and serves is what the store holds.
    void expectShowsAndServesTheStoredPhone(std::optional<PairedDevice> phone)
    {
        const auto stored = storedDevice();
        ASSERT_EQ(host->device().has_value(), stored.has_value()) << host->errorText();
        if (!stored) {
            EXPECT_EQ(host->controlPipe(), nullptr);
            return;
        }
        EXPECT_EQ(host->device()->name, stored->name);
        EXPECT_EQ(host->device()->key, stored->key);
        ASSERT_NE(host->controlPipe(), nullptr) << "paired, but no pipe open for the phone";
        ASSERT_TRUE(phone);
        EXPECT_EQ(phone->key, stored->key);
        auto connected = connect(*phone);
        EXPECT_NE(connected->session, Uuid()) << "the phone is not welcomed";
        const auto reply = ask(*connected, request(*connected, RemoteCommand::read()));
        EXPECT_TRUE(reply) << "the phone's status goes unanswered";
    }

    std::shared_ptr<tovrin::testing::HeldSecretStore> held = std::make_shared<tovrin::testing::HeldSecretStore>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::unique_ptr<RemotePipe> enrolling;
    bool qrWhileAStoredPhoneIsUnknown = false;
};

TEST_F(StoreOrder, EveryOrderOfTheStoresAnswersEndsWithTheStoredPhoneShownAndServed)
{
    enum class Story {
        enrolThenToggle,      // a save waits; the plugin goes off and on
        lateRestoreThenCode,  // a restore waits on its timer; a code is asked for
        revokeThenToggle,     // a revoke waits; the plugin goes off and on
        revokeThenQuit,       // a revoke waits; Tovrin quits and starts again
        enrolThenQuit,        // a save waits; Tovrin quits and starts again
    };
    struct Case {
        const char* name;
        Story story;
        std::vector<Call> calls;  // every order of these is tried
        std::optional<Call> refused;
    };
    const std::vector<Case> cases{
        {"enrolment, plugin toggled", Story::enrolThenToggle, {Call::update, Call::add, Call::copyData}, {}},
        {"late restore, code asked", Story::lateRestoreThenCode, {Call::canKeep, Call::copyData}, {}},
        {"revoke, plugin toggled", Story::revokeThenToggle, {Call::remove, Call::copyData}, {}},
        {"refused revoke, plugin toggled", Story::revokeThenToggle, {Call::remove, Call::copyData}, Call::remove},
        {"revoke, quit", Story::revokeThenQuit, {Call::remove, Call::copyData}, {}},
        {"refused revoke, quit", Story::revokeThenQuit, {Call::remove, Call::copyData}, Call::remove},
        {"enrolment, quit", Story::enrolThenQuit, {Call::update, Call::add, Call::copyData}, {}},
    };
    for (const auto& c : cases) {
        auto order = c.calls;
        std::sort(order.begin(), order.end());
        do {
            std::string named = c.name;
            for (Call call : order) named += std::string(" ") + callName(call);
            SCOPED_TRACE(named);
            held = std::make_shared<Held>();
            defaults = std::make_shared<InMemoryUserDefaults>();
            host = makeHost();
            qrWhileAStoredPhoneIsUnknown = false;
            std::optional<PairedDevice> phone;

            switch (c.story) {
            case Story::enrolThenToggle:
                host->restore();
                phone = enrolWithTheStoreHeld();
                host->stop();
                host->restore();
                break;
            case Story::lateRestoreThenCode: {
                phone = PairedDevice{server(), "Earlier phone", SecretBytes(linktest::countingKey())};
                ASSERT_TRUE(DeviceVault(held->inner(), "paired-phone").save(*phone));
                held->hold(Held::every);
                host->restore();
                ASSERT_TRUE(eventually([&] { return held->waiting().size() == 1; }));
                // The keyring is locked: the load is asked again later.
                ASSERT_TRUE(held->open(Call::copyData, SecretStoreError{SecretStoreStatus::interactionNotAllowed, "locked"}));
                ASSERT_TRUE(eventually([&] { return !host->waitingOnStore(); }));
                host->invite(server(), "Desk");
                break;
            }
            case Story::revokeThenToggle:
                phone = pairedAtStart();
                held->hold(Held::every);
                host->revoke();
                host->stop();
                host->restore();
                break;
            case Story::revokeThenQuit:
                phone = pairedAtStart();
                held->hold(Held::every);
                host->revoke();
                ASSERT_TRUE(eventually([&] { return held->asked(Call::remove) > 0; }));
                quitAndStartAgain();
                break;
            case Story::enrolThenQuit:
                host->restore();
                phone = enrolWithTheStoreHeld();
                quitAndStartAgain();
                break;
            }
            answerIn(order, c.refused);
            if (::testing::Test::HasFatalFailure()) return;
            // The relay's answer to an invitation still open comes in its own time.
            if (host->inviting()) eventually([&] { return host->qr().has_value(); }, 2s);
            EXPECT_FALSE(qrWhileAStoredPhoneIsUnknown) << "a new code was offered while a phone was stored";
            expectShowsAndServesTheStoredPhone(phone);
            if (c.refused) {
                // The phone is still paired, and the section says why.
                EXPECT_EQ(host->error(), std::string(errorDescription(LinkError::storage)) + " (refused)");
            }
            // A revoke the store has answered is not done again at the next start.
            EXPECT_FALSE(defaults->contains(PhoneLinkHost::revokePendingKey));
            held->release();
            host.reset();
            enrolling.reset();
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// A revoke the store did not answer (libsecret gave up waiting, or the
// keyring was gone) is no refusal: the store may still remove the item, or
// never have heard of the call. The revoke stands, remembered across a quit,
// and is asked again until the store answers; meanwhile a phone not yet
// known at a start is not served. A locked keyring answers, and refuses.
TEST_F(StoreOrder, ARevokeTheStoreDidNotAnswerStandsUntilItAnswers)
{
    const SecretStoreError unanswered{SecretStoreStatus::notAvailable, "the Secret Service did not answer"};
    const SecretStoreError locked{SecretStoreStatus::interactionNotAllowed, "the item is locked"};
    struct Case {
        const char* name;
        bool quit;        // Tovrin quits while the revoke waits, and starts again
        bool storeCheck;  // the asking again comes from a store check that passes, not the wait
    };
    const Case cases[] = {
        {"in the same run, asked again after the wait", false, false},
        {"in the same run, asked again when a store check passes", false, true},
        {"at the next start, asked again after the wait", true, false},
        {"at the next start, asked again when a store check passes", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held = std::make_shared<Held>();
        defaults = std::make_shared<InMemoryUserDefaults>();
        host = makeHost();
        pairedAtStart();
        const int loads = held->asked(Call::copyData);
        held->hold(Held::every);
        host->revoke();
        ASSERT_TRUE(eventually([&] { return held->asked(Call::remove) == 1; }));
        if (c.quit) {
            quitAndStartAgain();
            ASSERT_TRUE(eventually([&] { return held->asked(Call::remove) == 2; }));
        }
        const int asked = held->asked(Call::remove);
        int heard = 0;
        QObject::connect(host.get(), &PhoneLinkHost::changed, host.get(), [&heard] { ++heard; });
        // Unanswered twice: each time the revoke still stands.
        for (int round = 0; round < 2; ++round) {
            const int before = heard;
            ASSERT_TRUE(held->open(Call::remove, unanswered));
            ASSERT_TRUE(eventually([&] { return held->answered(Call::remove) == asked + round && heard > before; }));
            EXPECT_TRUE(host->revoking());
            EXPECT_EQ(defaults->boolValue(PhoneLinkHost::revokePendingKey), true);
            EXPECT_EQ(host->error(), std::nullopt) << "an unanswered revoke reads as a refusal";
            if (c.quit) {
                // The revoked phone is neither shown nor served, nor looked for.
                EXPECT_FALSE(host->device());
                EXPECT_EQ(host->controlPipe(), nullptr);
                EXPECT_EQ(held->asked(Call::copyData), loads);
            } else {
                EXPECT_TRUE(host->device());
            }
            EXPECT_EQ(held->asked(Call::remove), asked + round) << "asked again before its wait";
            if (c.storeCheck) {
                host->checkStore();
                ASSERT_TRUE(eventually([&] { return held->open(Call::canKeep); }));
                ASSERT_TRUE(eventually([&] { return held->asked(Call::remove) == asked + round + 1; }));
            } else {
                // The wait starts once the host has heard the answer, which the test cannot see.
                ASSERT_TRUE(eventually([&] {
                    clock->advance(PhoneLinkHost::maxRetrySeconds);
                    return held->asked(Call::remove) == asked + round + 1;
                }));
            }
        }
        // It answers: the phone goes, for good.
        answerIn({Call::remove, Call::copyData, Call::canKeep});
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(host->revoking());
        EXPECT_FALSE(defaults->contains(PhoneLinkHost::revokePendingKey));
        EXPECT_EQ(host->error(), std::nullopt);
        EXPECT_FALSE(storedDevice());
        expectShowsAndServesTheStoredPhone(std::nullopt);
        held->release();
        host.reset();
    }

    SCOPED_TRACE("a locked keyring");
    held = std::make_shared<Held>();
    defaults = std::make_shared<InMemoryUserDefaults>();
    host = makeHost();
    const PairedDevice phone = pairedAtStart();
    held->hold(Held::every);
    host->revoke();
    ASSERT_TRUE(eventually([&] { return held->waiting().size() == 1; }));
    ASSERT_TRUE(held->open(Call::remove, locked));
    ASSERT_TRUE(eventually([&] { return !host->revoking(); }));
    EXPECT_FALSE(defaults->contains(PhoneLinkHost::revokePendingKey));
    EXPECT_EQ(host->error(), std::string(errorDescription(LinkError::storage)) + " (the item is locked)");
    held->release();
    expectShowsAndServesTheStoredPhone(phone);
    clock->advance(PhoneLinkHost::maxRetrySeconds);
    QCoreApplication::processEvents();
    EXPECT_EQ(held->asked(Call::remove), 1) << "a refused revoke is asked again";
}

// An enrolment's save the store did not answer may still be kept by it (the
// keyring does the call it got, however late): no new code is shown until a
// load has found out, and a phone found kept is shown and served, its
// failure text gone. A phone the store never got (libsecret gave up before
// the keyring heard the write) is saved again, and then shown and served:
// it enrolled, and waits to be welcomed.
TEST_F(StoreOrder, AnEnrolmentTheStoreDidNotAnswerIsShownOnceALoadFindsItKept)
{
    const SecretStoreError unanswered{SecretStoreStatus::notAvailable, "the Secret Service did not answer"};
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept late" : "never kept");
        held = std::make_shared<Held>();
        defaults = std::make_shared<InMemoryUserDefaults>();
        host = makeHost();
        host->restore();
        const PairedDevice phone = enrolWithTheStoreHeld();
        const int loads = held->asked(Call::copyData);
        ASSERT_TRUE(held->open(Call::update, unanswered));
        ASSERT_TRUE(eventually([&] { return !host->saving(); }));
        EXPECT_FALSE(host->device());
        EXPECT_EQ(host->error(), std::string(errorDescription(LinkError::storage)) + " (the Secret Service did not answer)");
        EXPECT_TRUE(host->pairingUnknown());
        EXPECT_FALSE(host->qr()) << "a new code while the store may hold the phone";
        EXPECT_TRUE(host->keepingPairing());
        if (kept) {
            ASSERT_TRUE(DeviceVault(held->inner(), "paired-phone").save(phone));
        }
        // The first wait; the relay's own waits on the clock are longer.
        ASSERT_TRUE(eventually([&] {
            clock->advance(PhoneLinkHost::firstRetrySeconds);
            return held->asked(Call::copyData) > loads;
        }));
        answerIn({Call::copyData, Call::canKeep});
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(host->pairingUnknown());
        EXPECT_FALSE(qrWhileAStoredPhoneIsUnknown);
        EXPECT_FALSE(host->keepingPairing());
        EXPECT_EQ(host->error(), std::nullopt);
        EXPECT_EQ(held->asked(Call::update) + held->asked(Call::add), kept ? 1 : 3) << "saved again, or not";
        expectShowsAndServesTheStoredPhone(phone);
        held->release();
        host.reset();
        enrolling.reset();
    }
}

// A store check that met a silent store waits to be asked again; once the
// store has answered another call (a load, a revoke), it is asked at once,
// so its note does not outlast the silence.
TEST_F(StoreOrder, AnAnswerOfTheStoreAsksALateCheckAtOnce)
{
    const SecretStoreError unanswered{SecretStoreStatus::notAvailable, "the Secret Service did not answer"};
    for (const Call answered : {Call::copyData, Call::remove}) {
        SCOPED_TRACE(callName(answered));
        held = std::make_shared<Held>();
        defaults = std::make_shared<InMemoryUserDefaults>();
        host = makeHost();
        if (answered == Call::remove) {
            pairedAtStart();
            held->hold(Held::every);
            host->revoke();
        } else {
            held->hold(Held::every);
            host->restore();
        }
        ASSERT_TRUE(eventually([&] { return held->asked(answered) > 0; }));
        host->checkStore();
        ASSERT_TRUE(eventually([&] { return held->open(Call::canKeep, unanswered); }));
        ASSERT_TRUE(eventually([&] { return host->storeProblem().has_value(); }));
        ASSERT_TRUE(held->open(answered));
        // No wait ends meanwhile: the clock stands still.
        ASSERT_TRUE(eventually([&] { return held->asked(Call::canKeep) == 2; })) << "the check waits for its timer";
        ASSERT_TRUE(eventually([&] { return held->open(Call::canKeep); }));
        ASSERT_TRUE(eventually([&] { return !host->storeProblem(); }));
        held->release();
        host.reset();
    }
}

}  // namespace
}  // namespace tovrin
