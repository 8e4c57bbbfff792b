// Two relay pipes that switch to the real direct channel and back, through
// the test relay and its STUN responder on 127.0.0.1 in the namespace.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "Common/Eventually.hpp"
#include "DirectTestSupport.hpp"
#include "TovrinDirectChannel/DirectChannels.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/RemotePipe.hpp"
#include "TovrinTestRelay/TestRelay.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Drives a Mac pipe and a phone pipe through a test relay and tells which path a message took by
// counting the frames the relay has recorded. The make() helper wires a pipe to a Side, whose
// fields collect what the pipe reports; the tests wait on those fields before comparing. Signals
// are handed back to the pipe that delivered them, because the direct path is negotiated through
// the relay. Both ends must be ready first, then be enabled with the same client and session. One
// test puts a real host in place of the Mac's pipe and reads the relayed frames by kind.
struct Side {
    std::unique_ptr<RemotePipe> pipe;
    std::vector<LinkMessage> messages;  // signalling left out
    std::vector<bool> paths;
    int ready = 0;
    int peerLeft = 0;
    // Becomes null by itself once the channel is destroyed, so a test can look at it after the
    // pipe has dropped the channel it owns.
    QPointer<WebDirectChannel> channel;
};

// The number is cut to one byte, so 1 to 5 give messages that differ, while 257 would equal
// hello(1).
LinkMessage hello(int n)
{
    return LinkMessage::Hello{Uuid(Uuid::Bytes{static_cast<std::uint8_t>(n)})};
}

class DirectPipeTest : public ::testing::Test {
protected:
    // The namespace check comes first because the STUN port is fixed and could collide with the
    // machine's own network. The relay takes any free port, and make() asks it for the resulting
    // origin.
    void SetUp() override
    {
        TOVRIN_NEED_LOOPBACK_NAMESPACE();
        ASSERT_TRUE(relay.listen(0));
        ASSERT_TRUE(stun.listen(3478));
    }

    // The callbacks hold `side` by reference, so a Side must stay where it is for as long as its
    // pipe can call back. As the Side owns the pipe, a plain local in the test is enough.
    void make(Side& side, LinkRole role)
    {
        // The real channels, and a handle on the newest one for the test.
        DirectChannelFactory factory = [&side]() -> std::unique_ptr<DirectChannel> {
            auto channel = std::make_unique<WebDirectChannel>();
            // Taken before the return hands the channel over to the pipe. A later call overwrites
            // it, so the handle follows the newest channel.
            side.channel = channel.get();
            return channel;
        };
        side.pipe = std::make_unique<RemotePipe>(relay.origin(), key, role, clock, RelayTrust{}, factory);
        // The callbacks capture this plain pointer; they are stored in the pipe itself and so do
        // not outlive it.
        RemotePipe* pipe = side.pipe.get();
        // The owner's part: signalling goes to the pipe's channel, the rest is kept.
        pipe->onMessage = [&side, pipe](const LinkMessage& message) {
            // Signals never enter `messages`, so the sizes the tests wait for do not depend on how
            // many signals a negotiation takes.
            if (const auto* s = std::get_if<LinkMessage::Signal>(&message.value)) {
                pipe->receiveSignal(s->client, s->session, s->json);
            } else {
                side.messages.push_back(message);
            }
        };
        pipe->onReady = [&side] { ++side.ready; };
        pipe->onPeerLeft = [&side] { ++side.peerLeft; };
        pipe->onPath = [&side](bool open) { side.paths.push_back(open); };
        // Started last, when every callback is in place, so that no early report is lost.
        pipe->start();
    }

    // Counts frames of every kind since the relay began. Signalling has already added some by the
    // time a path is open, so the tests compare with an earlier count and not with zero.
    std::size_t relayed() const { return relay.frames().size(); }
    // Derived from the same key as the pipes use, so injected text reaches the room they are in.
    QString room() const { return QString::fromStdString(WireCipher(key).room()); }

    TestRelay relay;
    StunResponder stun;
    BootClock clock;
    const Bytes key = linktest::countingKey();
    const Uuid client = Uuid(Uuid::Bytes{1, 2, 3});
    const Uuid session = Uuid(Uuid::Bytes{4, 5, 6});
};

TEST_F(DirectPipeTest, PipesGoDirectAndFallBackToTheRelay)
{
    Side mac, phone;
    make(mac, LinkRole::mac);
    make(phone, LinkRole::phone);
    // Two reports on each side are the starting point; the "ready" injected further down brings
    // the Mac's count to 3.
    ASSERT_TRUE(eventually([&] { return mac.ready == 2 && phone.ready == 2; }));

    mac.pipe->enableDirect(client, session);
    phone.pipe->enableDirect(client, session);
    ASSERT_TRUE(eventually([&] { return mac.pipe->direct() && phone.pipe->direct(); }, 30s));
    // Exactly one entry: the path opened once and did not flicker on the way.
    EXPECT_EQ(mac.paths, std::vector<bool>{true});
    EXPECT_EQ(phone.paths, std::vector<bool>{true});

    // Direct: the relay forwards no binary frame, both ways.
    const std::size_t before = relayed();
    // One message each way, both allowed to go direct. Their arrival is awaited before the count
    // is compared, since a frame still under way would not show in it.
    phone.pipe->send(hello(1), false);
    mac.pipe->send(hello(2), false);
    ASSERT_TRUE(eventually([&] { return mac.messages.size() == 1 && phone.messages.size() == 1; }));
    EXPECT_EQ(mac.messages[0], hello(1));
    EXPECT_EQ(phone.messages[0], hello(2));
    EXPECT_EQ(relayed(), before);

    // Relay-only messages still take the relay.
    mac.pipe->send(hello(3), true);
    ASSERT_TRUE(eventually([&] { return phone.messages.size() == 2; }));
    EXPECT_EQ(phone.messages[1], hello(3));
    // One frame more than the baseline is hello(3) alone; the direct path stays open meanwhile.
    EXPECT_EQ(relayed(), before + 1);

    // "left" while direct calls nothing ("ready" behind it shows it was taken).
    ASSERT_TRUE(relay.injectText(room(), QStringLiteral("mac"), QStringLiteral("left")));
    ASSERT_TRUE(relay.injectText(room(), QStringLiteral("mac"), QStringLiteral("ready")));
    ASSERT_TRUE(eventually([&] { return mac.ready == 3; }));
    EXPECT_EQ(mac.peerLeft, 0);

    // The Mac's page dies: back to the relay, and the next message goes there.
    ASSERT_TRUE(directtest::killRenderer(mac.channel ? mac.channel->page() : nullptr));
    // The kill returns before the pipe has noticed it, so the change is awaited. Only then is
    // hello(4) certain to be sent with the direct path closed.
    ASSERT_TRUE(eventually([&] { return !mac.pipe->direct(); }));
    EXPECT_EQ(mac.paths, (std::vector<bool>{true, false}));
    mac.pipe->send(hello(4), false);
    ASSERT_TRUE(eventually([&] { return phone.messages.size() == 3; }));
    EXPECT_EQ(phone.messages[2], hello(4));
    // Traced from the baseline: hello(3) made it 1, hello(4) makes it 2. The fallback added no
    // binary frame of its own.
    EXPECT_EQ(relayed(), before + 2);

    // With the relay path back, "left" reaches the owner again.
    ASSERT_TRUE(relay.injectText(room(), QStringLiteral("mac"), QStringLiteral("left")));
    ASSERT_TRUE(eventually([&] { return mac.peerLeft == 1; }));
    mac.pipe->stop();
    phone.pipe->stop();
}

// The computer's host with the real channel and a phone pipe that offers as
// soon as it is welcomed: the host keeps the early offer, starts listening
// only once the session's first fresh request is admitted, and then the
// link goes direct and carries the replies.
TEST_F(DirectPipeTest, AHostGoesDirectOnlyAfterTheSessionsFirstFreshRequest)
{
    QTemporaryDir folder;
    const auto certificates = relayCertificates(folder.path());
    ASSERT_TRUE(certificates);
    TestRelay secure;
    ASSERT_TRUE(secure.listen(0, certificates->server));
    // Host and phone get the same trust, holding the authority that came with the relay's server
    // certificate.
    const RelayTrust trust{false, {certificates->authority}};
    auto store = std::make_shared<InMemorySecretStore>();
    const std::string server = secure.origin().toString().toStdString();
    // The host learns the server and the key only from this record, so it has to be saved in the
    // same store and under the same account name before restore() runs.
    ASSERT_TRUE(DeviceVault(*store, "paired-phone").save(PairedDevice{server, "Phone", SecretBytes(key)}));
    // Counts how often the host asks for a channel. It is declared before the host because the
    // factory refers to it.
    int hostChannels = 0;
    PhoneLinkHost host("paired-phone", PhoneLinkHost::Environment{store, std::make_shared<BootClock>(), trust, [&hostChannels] {
                                                                ++hostChannels;
                                                                return std::make_unique<WebDirectChannel>();
                                                            }});
    host.restore();
    ASSERT_TRUE(eventually([&] { return host.reachable(); }));

    // Wired by hand and not by make(), which is tied to the fixture's relay and default trust.
    Side phone;
    phone.pipe = std::make_unique<RemotePipe>(secure.origin(), key, LinkRole::phone, clock, trust,
                                              [] { return std::make_unique<WebDirectChannel>(); });
    RemotePipe* pipe = phone.pipe.get();
    pipe->onMessage = [&phone, pipe](const LinkMessage& message) {
        if (const auto* s = std::get_if<LinkMessage::Signal>(&message.value)) {
            pipe->receiveSignal(s->client, s->session, s->json);
        } else {
            phone.messages.push_back(message);
        }
    };
    pipe->onReady = [&phone] { ++phone.ready; };
    pipe->onPath = [&phone](bool open) { phone.paths.push_back(open); };
    pipe->start();
    ASSERT_TRUE(eventually([&] { return phone.ready > 0; }));
    // Sent over the relay; the answer brings the session that the direct channel and the requests
    // must name.
    pipe->send(LinkMessage::Hello{client}, true);
    ASSERT_TRUE(eventually([&] { return !phone.messages.empty(); }));
    const auto* welcome = phone.messages.back().as<LinkMessage::Welcome>();
    ASSERT_NE(welcome, nullptr);
    // Copied out at once: `welcome` points into `phone.messages`, which may move its elements when
    // later messages are added.
    const Uuid granted = welcome->session;
    pipe->enableDirect(client, granted);

    // The phone's offer reaches the host before any request: kept, no page yet.
    const WireCipher cipher(key);
    // How many relayed frames hold a message of the kind `Kind`.
    const auto relayedOfKind = [&]<class Kind>(Kind*) {
        int count = 0;
        for (const auto& frame : secure.frames()) {
            // A frame is opened with the role of its sender, so one cipher reads both directions.
            // Frames that do not open, or hold another kind, are not counted.
            const auto opened = cipher.open(
                {reinterpret_cast<const std::uint8_t*>(frame.data.constData()), static_cast<std::size_t>(frame.data.size())},
                frame.from == "phone" ? LinkRole::phone : LinkRole::mac);
            if (opened && opened->as<Kind>() != nullptr) ++count;
        }
        return count;
    };
    // The null pointer only names the kind for deduction and is never read.
    const auto phoneSignalled = [&] { return relayedOfKind(static_cast<LinkMessage::Signal*>(nullptr)) > 0; };
    ASSERT_TRUE(eventually(phoneSignalled, 30s));
    EXPECT_EQ(hostChannels, 0);
    EXPECT_FALSE(pipe->direct());

    std::uint64_t sequence = 0;
    const auto ask = [&] {
        // Numbers run 1, 2 and so on, so a reply to an earlier request cannot satisfy a later
        // wait.
        const auto sent = ++sequence;
        pipe->send(LinkMessage::Request{client, granted, sent, clock.now() + ReferenceClock::duration(20),
                                        RemoteCommand::read()},
                   false);
        // Searches all kept messages, because the reply need not be the last one to arrive.
        return eventually([&] {
            for (const auto& m : phone.messages) {
                if (const auto* reply = m.as<LinkMessage::Reply>(); reply && reply->sequence == sent) return true;
            }
            return false;
        }, 30s);
    };
    ASSERT_TRUE(ask());
    EXPECT_EQ(hostChannels, 1);
    ASSERT_TRUE(eventually([&] { return pipe->direct(); }, 30s));
    // Both baselines are taken once the path is open, so they include the first request and its
    // reply. The second round must leave them as they are.
    const int requests = relayedOfKind(static_cast<LinkMessage::Request*>(nullptr));
    const int replies = relayedOfKind(static_cast<LinkMessage::Reply*>(nullptr));
    ASSERT_TRUE(ask());
    EXPECT_EQ(relayedOfKind(static_cast<LinkMessage::Request*>(nullptr)), requests) << "the request went direct";
    EXPECT_EQ(relayedOfKind(static_cast<LinkMessage::Reply*>(nullptr)), replies) << "the reply went direct";
    // The second request used the channel already there; the host did not ask for another.
    EXPECT_EQ(hostChannels, 1);
    pipe->stop();
    host.stop();
}

// A new session closes the old path without reporting false, so the Mac's history reads true,
// true. Losing the page in the first test gives true, false.
TEST_F(DirectPipeTest, ANewSessionStartsAFreshChannelWithoutAReport)
{
    Side mac, phone;
    make(mac, LinkRole::mac);
    make(phone, LinkRole::phone);
    ASSERT_TRUE(eventually([&] { return mac.ready == 2 && phone.ready == 2; }));
    mac.pipe->enableDirect(client, session);
    phone.pipe->enableDirect(client, session);
    ASSERT_TRUE(eventually([&] { return mac.pipe->direct() && phone.pipe->direct(); }, 30s));

    const Uuid next = Uuid(Uuid::Bytes{7, 8, 9});
    mac.pipe->enableDirect(client, next);
    // Checked without waiting: the old path must be closed by the time enableDirect returns, even
    // though the phone is still on the old session.
    EXPECT_FALSE(mac.pipe->direct());
    EXPECT_EQ(mac.paths, std::vector<bool>{true});
    phone.pipe->enableDirect(client, next);
    ASSERT_TRUE(eventually([&] { return mac.pipe->direct() && phone.pipe->direct(); }, 30s));
    EXPECT_EQ(mac.paths, (std::vector<bool>{true, true}));
    // Taken after the second negotiation, so that its signalling is not mistaken for a relayed
    // message.
    const std::size_t before = relayed();
    phone.pipe->send(hello(5), false);
    ASSERT_TRUE(eventually([&] { return mac.messages.size() == 1; }));
    EXPECT_EQ(relayed(), before);
    mac.pipe->stop();
    phone.pipe->stop();
}

}  // namespace
}  // namespace tovrin
