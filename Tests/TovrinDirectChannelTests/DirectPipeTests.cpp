// Two relay pipes that switch to the real direct channel and back, through
// the test relay and its STUN responder on 127.0.0.1 in the namespace.
#include <gtest/gtest.h>

#include <QPointer>

#include <memory>
#include <vector>

#include "Common/Eventually.hpp"
#include "DirectTestSupport.hpp"
#include "TovrinDirectChannel/DirectChannels.hpp"
#include "TovrinLink/RemotePipe.hpp"
#include "TovrinTestRelay/TestRelay.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Side {
    std::unique_ptr<RemotePipe> pipe;
    std::vector<LinkMessage> messages;  // signalling left out
    std::vector<bool> paths;
    int ready = 0;
    int peerLeft = 0;
    QPointer<WebDirectChannel> channel;
};

LinkMessage hello(int n)
{
    return LinkMessage::Hello{Uuid(Uuid::Bytes{static_cast<std::uint8_t>(n)})};
}

class DirectPipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVRIN_NEED_LOOPBACK_NAMESPACE();
        ASSERT_TRUE(relay.listen(0));
        ASSERT_TRUE(stun.listen(3478));
    }

    void make(Side& side, LinkRole role)
    {
        // The real channels, and a handle on the newest one for the test.
        DirectChannelFactory factory = [&side]() -> std::unique_ptr<DirectChannel> {
            auto channel = std::make_unique<WebDirectChannel>();
            side.channel = channel.get();
            return channel;
        };
        side.pipe = std::make_unique<RemotePipe>(relay.origin(), key, role, clock, RelayTrust{}, factory);
        RemotePipe* pipe = side.pipe.get();
        // The owner's part: signalling goes to the pipe's channel, the rest is kept.
        pipe->onMessage = [&side, pipe](const LinkMessage& message) {
            if (const auto* s = std::get_if<LinkMessage::Signal>(&message.value)) {
                pipe->receiveSignal(s->client, s->session, s->json);
            } else {
                side.messages.push_back(message);
            }
        };
        pipe->onReady = [&side] { ++side.ready; };
        pipe->onPeerLeft = [&side] { ++side.peerLeft; };
        pipe->onPath = [&side](bool open) { side.paths.push_back(open); };
        pipe->start();
    }

    std::size_t relayed() const { return relay.frames().size(); }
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
    ASSERT_TRUE(eventually([&] { return mac.ready == 2 && phone.ready == 2; }));

    mac.pipe->enableDirect(client, session);
    phone.pipe->enableDirect(client, session);
    ASSERT_TRUE(eventually([&] { return mac.pipe->direct() && phone.pipe->direct(); }, 30s));
    EXPECT_EQ(mac.paths, std::vector<bool>{true});
    EXPECT_EQ(phone.paths, std::vector<bool>{true});

    // Direct: the relay forwards no binary frame, both ways.
    const std::size_t before = relayed();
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
    EXPECT_EQ(relayed(), before + 1);

    // "left" while direct calls nothing ("ready" behind it shows it was taken).
    ASSERT_TRUE(relay.injectText(room(), QStringLiteral("mac"), QStringLiteral("left")));
    ASSERT_TRUE(relay.injectText(room(), QStringLiteral("mac"), QStringLiteral("ready")));
    ASSERT_TRUE(eventually([&] { return mac.ready == 3; }));
    EXPECT_EQ(mac.peerLeft, 0);

    // The Mac's page dies: back to the relay, and the next message goes there.
    ASSERT_TRUE(directtest::killRenderer(mac.channel ? mac.channel->page() : nullptr));
    ASSERT_TRUE(eventually([&] { return !mac.pipe->direct(); }));
    EXPECT_EQ(mac.paths, (std::vector<bool>{true, false}));
    mac.pipe->send(hello(4), false);
    ASSERT_TRUE(eventually([&] { return phone.messages.size() == 3; }));
    EXPECT_EQ(phone.messages[2], hello(4));
    EXPECT_EQ(relayed(), before + 2);

    // With the relay path back, "left" reaches the owner again.
    ASSERT_TRUE(relay.injectText(room(), QStringLiteral("mac"), QStringLiteral("left")));
    ASSERT_TRUE(eventually([&] { return mac.peerLeft == 1; }));
    mac.pipe->stop();
    phone.pipe->stop();
}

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
    EXPECT_FALSE(mac.pipe->direct());
    EXPECT_EQ(mac.paths, std::vector<bool>{true});
    phone.pipe->enableDirect(client, next);
    ASSERT_TRUE(eventually([&] { return mac.pipe->direct() && phone.pipe->direct(); }, 30s));
    EXPECT_EQ(mac.paths, (std::vector<bool>{true, true}));
    const std::size_t before = relayed();
    phone.pipe->send(hello(5), false);
    ASSERT_TRUE(eventually([&] { return mac.messages.size() == 1; }));
    EXPECT_EQ(relayed(), before);
    mac.pipe->stop();
    phone.pipe->stop();
}

}  // namespace
}  // namespace tovrin
