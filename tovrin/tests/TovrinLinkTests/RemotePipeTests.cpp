// The relay pipe against the test relay on 127.0.0.1: meeting, back-off
// timelines on a manual clock, a relay that goes silent, frames an attacker
// made, and switching to a scripted direct channel.
#include <gtest/gtest.h>

#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "TovrinLink/RemotePipe.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Common/Eventually.hpp"
#include "LinkTestSupport.hpp"
#include "StallingProxy.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// What one pipe told its owner.
struct Heard {
    // Kept in arrival order with repeats, so a test can check by index that a replayed frame was
    // handed over twice.
    std::vector<LinkMessage> messages;
    // Counts the relay's "ready" and the notice that the other side is there alike. A pipe alone
    // on the relay reaches 1, one that has met its peer reaches 2, and the count runs on over
    // reconnections.
    int ready = 0;
    int peerLeft = 0;
    int lost = 0;
    // One entry for each onPath call, so a test can tell a path that was reported closed from one
    // that changed without a report.
    std::vector<bool> paths;
};

// The callbacks hold a reference to `heard`, so it has to outlive the pipe. The tests declare
// their Heard before the pipe, which is then destroyed first.
void listen(RemotePipe& pipe, Heard& heard)
{
    pipe.onMessage = [&heard](const LinkMessage& m) { heard.messages.push_back(m); };
    pipe.onReady = [&heard] { ++heard.ready; };
    pipe.onPeerLeft = [&heard] { ++heard.peerLeft; };
    pipe.onLost = [&heard] { ++heard.lost; };
    pipe.onPath = [&heard](bool open) { heard.paths.push_back(open); };
}

// Messages that differ by their number alone, to tell which one arrived. The number is cut to
// eight bits: hello(257) would equal hello(1).
LinkMessage hello(int n)
{
    return LinkMessage::Hello{Uuid(Uuid::Bytes{static_cast<std::uint8_t>(n)})};
}

// Copies the data, so a sealed frame that is a temporary can be passed in and the result kept
// after it is gone.
QByteArray bytes(const Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// Listens on a port the system picks and gives it up again, so a connection there is refused at
// once instead of hanging. The back-off tests need that quick failure, and one of them later
// starts a relay on the same port.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // Has to be read before close(): a QTcpServer that is not listening reports port 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QUrl originAt(quint16 port)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

// A direct channel the test drives by hand.
struct ScriptedChannel final : DirectChannel {
    // Lives outside the channel because the pipe owns its channels and may replace them. The
    // counts therefore run over all channels made in a test, and the log must outlive the pipe.
    struct Log {
        int made = 0;
        std::vector<std::pair<bool, std::string>> starts;
        // Operation and text of each call, in order. Signalling and sending share this list, so a
        // test's indices count both.
        std::vector<std::pair<std::string, std::string>> calls;
        int stops = 0;
        // The newest channel still alive, or null. It is not owned; tests use it to fire the
        // callbacks the pipe has set on the channel.
        ScriptedChannel* current = nullptr;
    };
    explicit ScriptedChannel(Log& log) : log(log) { log.current = this; }
    ~ScriptedChannel() override
    {
        // A replacement may register itself before the old channel is destroyed. Without the
        // check, the old one's destructor would then clear the pointer to the new one.
        if (log.current == this) log.current = nullptr;
    }
    // Records the request and reports nothing back. The channel counts as open when the test calls
    // onState(true) itself.
    void start(bool offer, const std::string& host) override { log.starts.emplace_back(offer, host); }
    void call(std::string_view operation, const std::string& text) override
    {
        log.calls.emplace_back(std::string(operation), text);
    }
    // Does not call onState(false), so when direct() turns false after a stop, the pipe has done
    // that on its own.
    void stop() override { ++log.stops; }
    Log& log;
};

class RemotePipeTest : public ::testing::Test {
protected:
    void SetUp() override { linktest::ensureApplication(); }

    // Sets the callbacks before the pipe is returned, and so before any start(), so that no event
    // goes unheard. The clock and `heard` are passed by reference and must outlive the pipe.
    // Without `channels` the pipe has no direct channel to switch to.
    std::unique_ptr<RemotePipe> pipe(const QUrl& origin, LinkRole role, LinkClock& clock, Heard& heard,
                                     RelayTrust trust = {}, DirectChannelFactory channels = {})
    {
        auto made = std::make_unique<RemotePipe>(origin, key, role, clock, std::move(trust), std::move(channels));
        listen(*made, heard);
        return made;
    }
    // Derived from the key alone, so both roles get the same room. Tests use it with a role's name
    // to pick out one connection at the relay.
    QString room() const { return QString::fromStdString(WireCipher(key).room()); }

    const Bytes key = linktest::countingKey();
    BootClock bootClock;
};

// The same pipes on the relay plain (ws) and with TLS (wss).
class RemotePipeOverRelay : public RemotePipeTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the relay and the pipes use Qt sockets, which need
        // the application object.
        RemotePipeTest::SetUp();
        certificates = relayCertificates(folder.path());
        ASSERT_TRUE(certificates);
        // Port 0 lets the system choose a free one, so tests do not collide. With nullopt for the
        // certificate the relay listens without TLS.
        ASSERT_TRUE(relay.listen(0, tls() ? std::optional(certificates->server) : std::nullopt));
        // Leaves the system's authorities out, so a TLS connection succeeds through the test's own
        // authority or not at all.
        trust = RelayTrust{false, {certificates->authority}};
    }
    bool tls() const { return GetParam(); }

    QTemporaryDir folder;
    std::optional<RelayCertificates> certificates;
    TestRelay relay;
    RelayTrust trust;
};

// Bool() gives false and then true, so each TEST_P runs twice, with the suffixes Plain and Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RemotePipeOverRelay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(RemotePipeOverRelay, TwoPipesMeetAndExchangeBothWays)
{
    Heard macHeard, phoneHeard;
    auto mac = pipe(relay.origin(), LinkRole::mac, bootClock, macHeard, trust);
    auto phone = pipe(relay.origin(), LinkRole::phone, bootClock, phoneHeard, trust);
    // The address is known before start(). It is built from the origin's host and port, the room
    // and the role, and its scheme follows the origin: wss for TLS, ws otherwise.
    EXPECT_EQ(mac->relayUrl()->toString(),
              QStringLiteral("%1://127.0.0.1:%2/v1/%3/mac").arg(tls() ? "wss" : "ws").arg(relay.port()).arg(room()));
    mac->start();
    phone->start();
    // "ready" and then "peer" on the first; the second may see them either way round.
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 2 && phoneHeard.ready == 2; }));

    mac->send(hello(1), false);
    phone->send(hello(2), false);
    ASSERT_TRUE(eventually([&] { return !macHeard.messages.empty() && !phoneHeard.messages.empty(); }));
    EXPECT_EQ(phoneHeard.messages.front(), hello(1));
    EXPECT_EQ(macHeard.messages.front(), hello(2));
    // What crossed the relay was sealed.
    ASSERT_EQ(relay.frames().size(), 2u);
    EXPECT_FALSE(relay.frames()[0].data.contains("hello"));
    // Both counters start at 0 and only grow, so a sum of 0 means that neither pipe lost its
    // connection.
    EXPECT_EQ(macHeard.lost + phoneHeard.lost, 0);
    mac->stop();
    phone->stop();
}

TEST_F(RemotePipeTest, TrustsTheSimulatedWorldsAuthorityOnlyThere)
{
    QTemporaryDir world;
    const auto certificates = relayCertificates(world.path());
    ASSERT_TRUE(certificates);
    // relayCertificates leaves the authority in ca.pem, while forApplication picks it up from
    // relay-ca.pem in the directory it is given.
    QFile::copy(world.filePath("ca.pem"), world.filePath("relay-ca.pem"));
    const RelayTrust simulated = RelayTrust::forApplication(world.path());
    EXPECT_TRUE(simulated.systemAuthorities);
    EXPECT_EQ(simulated.extraAuthorities, QList<QSslCertificate>{certificates->authority});
    EXPECT_TRUE(RelayTrust::forApplication().extraAuthorities.isEmpty());

    TestRelay relay;
    ASSERT_TRUE(relay.listen(0, certificates->server));
    Heard heard;
    auto mac = pipe(relay.origin(), LinkRole::mac, bootClock, heard, simulated);
    mac->start();
    // Stops at 1 because no phone joins. Reaching it takes a complete TLS handshake, so the extra
    // authority is shown to work and not just to be listed.
    ASSERT_TRUE(eventually([&] { return heard.ready == 1; }));
    mac->stop();
}

TEST_F(RemotePipeTest, AnOriginWithoutHostStartsNothing)
{
    ManualClock clock;
    Heard heard;
    auto mac = pipe(QUrl(), LinkRole::mac, clock, heard);
    EXPECT_FALSE(mac->relayUrl());
    mac->start();
    // Neither a connection deadline nor a back-off is pending: without an address the pipe does
    // not even begin an attempt, so there is no loss to report either.
    EXPECT_TRUE(clock.pendingWaits().empty());
    EXPECT_EQ(heard.lost, 0);
}

TEST_F(RemotePipeTest, BootClockWaitsFireAndCancel)
{
    std::vector<int> fired;
    auto cancelled = bootClock.wait(0.01, [&] { fired.push_back(1); });
    auto kept = bootClock.wait(0.02, [&] { fired.push_back(2); });
    // Letting go of the handle cancels the wait. This one was due first, at 10 ms against 20 ms,
    // so had it survived, its 1 would stand in front of the 2.
    cancelled.reset();
    ASSERT_TRUE(eventually([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<int>{2});
}

TEST_F(RemotePipeTest, RefusesARelayOutsideItsTrust)
{
    QTemporaryDir served, other;
    const auto certificates = relayCertificates(served.path());
    const auto stranger = relayCertificates(other.path());
    ASSERT_TRUE(certificates && stranger);
    TestRelay relay;
    ASSERT_TRUE(relay.listen(0, certificates->server));
    // One trust knows a different test authority, the other just the system's. Neither vouches for
    // this relay's certificate, so both must fail.
    for (const RelayTrust& trust : {RelayTrust{false, {stranger->authority}}, RelayTrust{true, {}}}) {
        Heard heard;
        // On a manual clock the back-off does not run out by itself, so the count of losses stays
        // at exactly 1 while the test looks at it.
        ManualClock clock;
        auto mac = pipe(relay.origin(), LinkRole::mac, clock, heard, trust);
        mac->start();
        ASSERT_TRUE(eventually([&] { return heard.lost == 1; }));
        EXPECT_EQ(heard.ready, 0);
        // The TLS handshake fails before any WebSocket is set up, so the relay has no connection
        // to count.
        EXPECT_EQ(relay.acceptedConnections(), 0);
        mac->stop();
    }
}

TEST_F(RemotePipeTest, UnreachableRelayBacksOffOneTwoFourEightTwelve)
{
    ManualClock clock;
    Heard heard;
    auto mac = pipe(originAt(closedPort()), LinkRole::mac, clock, heard);
    mac->start();
    std::vector<double> waits;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        // The refusal comes through a real socket and takes real time, so it is awaited. The
        // back-off after it passes only when the clock is advanced.
        ASSERT_TRUE(eventually([&] { return heard.lost == attempt; })) << attempt;
        const auto pending = clock.pendingWaits();
        // Exactly one wait: the failed attempt's handshake deadline must be gone by the time the
        // back-off is set, or it could fire into the next attempt.
        ASSERT_EQ(pending.size(), 1u);
        waits.push_back(pending.front());
        clock.advance(pending.front());
    }
    // The wait doubles from 1 to 8 and is then held at 12 where doubling would give 16. The sixth
    // failure shows that it stays there.
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 12, 12}));
    // The last advance has already begun a seventh attempt, so this start() meets a running pipe,
    // and the stop() after it has to clear that attempt's deadline too.
    mac->start();  // a second start does nothing
    mac->stop();
    EXPECT_TRUE(clock.pendingWaits().empty());
}

TEST_F(RemotePipeTest, ARelayThatAcceptsAndNeverAnswersCountsAsNeverOpened)
{
    // A listener that takes the connection and never answers the handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // Takes over the sockets, which QTcpServer hands out as its own children. Declared after
    // `silent`, the list is destroyed first, so each socket is deleted once and leaves its parent
    // in time.
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection()) accepted.emplace_back(socket);
    });
    ManualClock clock;
    Heard heard;
    auto mac = pipe(originAt(silent.serverPort()), LinkRole::mac, clock, heard);
    mac->start();
    // Bytes to read mean that the handshake request has arrived: the connection itself is open,
    // and what the pipe still waits for is the answer.
    ASSERT_TRUE(eventually([&] { return accepted.size() == 1 && accepted[0]->bytesAvailable() > 0; }));
    EXPECT_EQ(heard.lost, 0);

    // The deadline fires inside advance(), so the loss can be checked at once. It enters the
    // ordinary back-off: 1 second after this attempt, 2 after the next.
    clock.advance(RemotePipe::handshakeSeconds);
    EXPECT_EQ(heard.lost, 1);
    EXPECT_EQ(clock.pendingWaits(), std::vector<double>{1});
    ASSERT_TRUE(eventually([&] { return accepted[0]->state() == QAbstractSocket::UnconnectedState; }))
        << "the pipe lets the silent connection go";
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return accepted.size() == 2; })) << "a second attempt";
    clock.advance(RemotePipe::handshakeSeconds);
    EXPECT_EQ(heard.lost, 2);
    EXPECT_EQ(clock.pendingWaits(), std::vector<double>{2});
    mac->stop();
    EXPECT_TRUE(clock.pendingWaits().empty());
}

// The relay takes the WebSocket and then says nothing, not even "ready" (a
// proxy holds back all it sends after its handshake answer): the connection
// counts as failed once the first message is overdue, and the next attempt,
// through to a relay that speaks, serves. Both roles.
TEST_F(RemotePipeTest, ARelayThatNeverSpeaksAfterTheHandshakeIsLeftAndTheNextAttemptServes)
{
    for (const LinkRole role : {LinkRole::mac, LinkRole::phone}) {
        TestRelay relay;
        ASSERT_TRUE(relay.listen());
        linktest::StallingProxy proxy(relay.port());
        ASSERT_TRUE(proxy.listen());
        proxy.holdAfterHandshake = true;
        ManualClock clock;
        Heard heard;
        auto side = pipe(proxy.origin(false), role, clock, heard);
        side->start();
        // Waits until the proxy is holding something back, so the clock does not move before the
        // relay has answered the handshake.
        ASSERT_TRUE(eventually([&] { return proxy.held() == 1; }));
        const QString name = QString::fromUtf8(rawValue(role).data(), static_cast<qsizetype>(rawValue(role).size()));
        ASSERT_TRUE(eventually([&] { return relay.connected(room(), name); })) << "the relay took the WebSocket";
        EXPECT_EQ(heard.ready, 0);

        // One second short of the deadline nothing may happen yet; the next second brings the
        // loss. The deadline thus covers the time up to the relay's first message, not just the
        // WebSocket handshake.
        clock.advance(RemotePipe::handshakeSeconds - 1);
        EXPECT_EQ(heard.lost, 0) << rawValue(role);
        clock.advance(1);
        EXPECT_EQ(heard.lost, 1) << rawValue(role) << ": the silent relay holds the pipe";
        ASSERT_TRUE(eventually([&] { return !proxy.clientOpen(0); })) << "the pipe lets the silent connection go";

        // Has to come before the clock moves: advancing by 1 starts the second attempt, which the
        // proxy would otherwise hold back as well.
        proxy.holdAfterHandshake = false;
        ASSERT_EQ(clock.pendingWaits(), std::vector<double>{1});
        clock.advance(1);
        ASSERT_TRUE(eventually([&] { return heard.ready == 1; })) << rawValue(role);
        // The held connection and the one that replaced it. More would mean that the pipe had
        // tried again while an attempt was still running.
        EXPECT_EQ(proxy.connections(), 2);
        // Speaking, the relay is held to its pings from now on.
        EXPECT_EQ(clock.pendingWaits(), std::vector<double>{RemotePipe::pingSeconds});
        side->stop();
        EXPECT_TRUE(clock.pendingWaits().empty());
    }
}

// Two pipes meet through a proxy on the real relay, plain and TLS. While the
// relay answers their pings they keep their connections for as long as the
// test runs; when the proxy stops carrying anything, both ways, without
// closing (a Wi-Fi change, a NAT that forgot the connection), each pipe
// notices within a ping and its deadline, reports the loss, and its next
// attempt meets the other again.
TEST_P(RemotePipeOverRelay, AConnectionThatStopsCarryingDataIsNoticedByItsPingsAndReplaced)
{
    linktest::StallingProxy proxy(relay.port());
    ASSERT_TRUE(proxy.listen());
    // Both pipes share this clock, so pendingWaits() lists the waits of both, and one advance()
    // moves both sides alike.
    ManualClock clock;
    Heard macHeard, phoneHeard;
    auto mac = pipe(proxy.origin(tls()), LinkRole::mac, clock, macHeard, trust);
    auto phone = pipe(proxy.origin(tls()), LinkRole::phone, clock, phoneHeard, trust);
    mac->start();
    phone->start();
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 2 && phoneHeard.ready == 2; }));

    const std::vector<double> pinging{RemotePipe::pingSeconds, RemotePipe::pingSeconds};
    const std::vector<double> awaitingPongs{RemotePipe::pongSeconds, RemotePipe::pongSeconds};
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(clock.pendingWaits(), pinging) << round;
        // Sends both pings and puts each pipe's pong deadline in place of its ping wait. The pongs
        // travel over real sockets, so the return to the ping wait has to be awaited.
        clock.advance(RemotePipe::pingSeconds);
        ASSERT_EQ(clock.pendingWaits(), awaitingPongs) << round;
        ASSERT_TRUE(eventually([&] { return clock.pendingWaits() == pinging; })) << round << ": the relay answers";
    }
    EXPECT_EQ(macHeard.lost + phoneHeard.lost, 0);
    EXPECT_EQ(proxy.connections(), 2);

    proxy.stall();
    // Goes into the stalled connection and is lost. The pipe does not send it again after
    // reconnecting: the first message the computer gets later is hello(2).
    phone->send(hello(1), false);
    clock.advance(RemotePipe::pingSeconds);
    // Together with the last second below this makes pingSeconds + pongSeconds, the longest a
    // silent connection can go unnoticed.
    clock.advance(RemotePipe::pongSeconds - 1);
    eventually([] { return false; }, 200ms);  // the chance for a pong that must not come
    EXPECT_EQ(macHeard.lost + phoneHeard.lost, 0);
    clock.advance(1);
    EXPECT_EQ(macHeard.lost, 1) << "the stalled connection holds the computer's pipe";
    EXPECT_EQ(phoneHeard.lost, 1) << "the stalled connection holds the phone's pipe";
    EXPECT_TRUE(macHeard.messages.empty());

    // The earlier "ready" has reset the back-off, so this loss counts as a first failure and 1
    // second is enough for both pipes.
    clock.advance(1);
    // Two notices from the first meeting and two from the second make 4; the comparison leaves
    // room for further ones.
    ASSERT_TRUE(eventually([&] { return macHeard.ready >= 4 && phoneHeard.ready >= 4; }));
    EXPECT_EQ(proxy.connections(), 4);
    phone->send(hello(2), false);
    ASSERT_TRUE(eventually([&] { return macHeard.messages.size() == 1; }));
    EXPECT_EQ(macHeard.messages[0], hello(2));
    mac->stop();
    phone->stop();
}

TEST_F(RemotePipeTest, ReadyOnALaterConnectionResetsTheBackOff)
{
    ManualClock clock;
    Heard heard;
    const quint16 port = closedPort();
    auto mac = pipe(originAt(port), LinkRole::mac, clock, heard);
    mac->start();
    ASSERT_TRUE(eventually([&] { return heard.lost == 1; }));
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return heard.lost == 2; }));
    EXPECT_EQ(clock.pendingWaits(), std::vector<double>{2});

    TestRelay relay;
    // The same port as before, because the pipe keeps the origin it was made with and will try
    // there again.
    ASSERT_TRUE(relay.listen(port));
    clock.advance(2);
    ASSERT_TRUE(eventually([&] { return heard.ready == 1; }));
    ASSERT_TRUE(relay.dropConnection(room(), "mac"));
    ASSERT_TRUE(eventually([&] { return heard.lost == 3; }));
    // This is the third loss. Without the reset, the waits of 1 and 2 would be followed by 4; the
    // "ready" in between takes it back to 1.
    EXPECT_EQ(clock.pendingWaits(), std::vector<double>{1});
    mac->stop();
}

TEST_F(RemotePipeTest, ReadyPeerLeftAndASecondStart)
{
    TestRelay relay;
    ASSERT_TRUE(relay.listen());
    ManualClock clock;
    Heard macHeard, phoneHeard;
    auto mac = pipe(relay.origin(), LinkRole::mac, clock, macHeard);
    mac->start();
    // Called while the first attempt is still under way, before any "ready", when a second
    // connection would be easiest to open by mistake.
    mac->start();
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 1; }));
    auto phone = pipe(relay.origin(), LinkRole::phone, clock, phoneHeard);
    phone->start();
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 2 && phoneHeard.ready == 2; }));
    EXPECT_EQ(relay.acceptedConnections(), 2) << "the second start() connected nothing";

    phone->stop();
    ASSERT_TRUE(eventually([&] { return macHeard.peerLeft == 1; }));
    // The other side's leaving is not a loss: the computer's own connection to the relay stays
    // open, and just onPeerLeft is called.
    EXPECT_EQ(macHeard.lost, 0);
    // A pipe that its owner stops does not report that stop back as a loss or as a peer that left.
    EXPECT_EQ(phoneHeard.peerLeft + phoneHeard.lost, 0);
    mac->stop();
}

TEST_F(RemotePipeTest, NothingArrivesAfterStop)
{
    TestRelay relay;
    ASSERT_TRUE(relay.listen());
    Heard macHeard, phoneHeard;
    auto mac = pipe(relay.origin(), LinkRole::mac, bootClock, macHeard);
    auto phone = pipe(relay.origin(), LinkRole::phone, bootClock, phoneHeard);
    mac->start();
    phone->start();
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 2 && phoneHeard.ready == 2; }));
    const Heard before = macHeard;
    // The relay has the frame on its way to the computer as it stops.
    relay.filter = [&](const TestRelay::Frame& frame) {
        // Runs while the relay handles the phone's frame, which fixes the stop between sending and
        // delivery. Returning the data lets the relay go on with the frame as usual.
        mac->stop();
        return std::optional(frame.data);
    };
    phone->send(hello(3), false);
    ASSERT_TRUE(eventually([&] { return !relay.connected(room(), "mac") && relay.frames().size() == 1; }));
    // The phone hears that the computer left, so the relay has dealt with the stop. Checked
    // earlier, the absence of messages below would prove little.
    ASSERT_TRUE(eventually([&] { return phoneHeard.peerLeft == 1; }));
    EXPECT_TRUE(macHeard.messages.empty());
    EXPECT_EQ(macHeard.ready, before.ready);
    EXPECT_EQ(macHeard.lost, 0);
    EXPECT_EQ(macHeard.peerLeft, 0);
    phone->stop();
}

TEST_F(RemotePipeTest, DropsFramesThatDoNotOpenAndKeepsTheConnection)
{
    TestRelay relay;
    ASSERT_TRUE(relay.listen());
    ManualClock clock;
    Heard heard;
    auto mac = pipe(relay.origin(), LinkRole::mac, clock, heard);
    mac->start();
    ASSERT_TRUE(eventually([&] { return heard.ready == 1; }));

    const WireCipher ours(key);
    Bytes otherKey = key;
    // One changed bit in a copy makes a different key; the pipe's own key stays as it is.
    otherKey[5] ^= 0x40;
    // Sealed correctly for this direction, so the one bit flipped next is all that can make the
    // pipe refuse it.
    Bytes tampered = *ours.seal(hello(9), LinkRole::phone);
    tampered[14] ^= 1;
    // Each of these must be dropped on its own without closing the connection. The third has the
    // right key but the computer's own role, so a frame sent back to its sender does not open.
    const std::pair<const char*, QByteArray> attacks[] = {
        {"sealed with another key", bytes(*WireCipher(otherKey).seal(hello(9), LinkRole::phone))},
        {"tampered", bytes(tampered)},
        {"sealed by the computer itself", bytes(*ours.seal(hello(9), LinkRole::mac))},
        {"49153 bytes", QByteArray(49153, 'x')},
    };
    int delivered = 0;
    for (const auto& [name, frame] : attacks) {
        ASSERT_TRUE(relay.injectBinary(room(), "mac", frame)) << name;
        ASSERT_TRUE(relay.injectText(room(), "mac", "surprise")) << name;  // unknown text: ignored
        // A valid frame follows each bad one on the same connection. Frames arrive in order, so
        // its delivery shows that the bad one has been dealt with, and no waiting for something
        // not to happen is needed.
        ASSERT_TRUE(relay.injectBinary(room(), "mac", bytes(*ours.seal(hello(++delivered), LinkRole::phone))));
        ASSERT_TRUE(eventually([&] { return static_cast<int>(heard.messages.size()) == delivered; })) << name;
        EXPECT_EQ(heard.messages.back(), hello(delivered)) << name;
    }
    EXPECT_EQ(heard.lost, 0);
    EXPECT_EQ(heard.ready, 1);
    EXPECT_EQ(relay.acceptedConnections(), 1);

    // A replayed frame reaches the owner twice: refusing it is the session gate's job.
    const QByteArray valid = bytes(*ours.seal(hello(42), LinkRole::phone));
    relay.injectBinary(room(), "mac", valid);
    relay.injectBinary(room(), "mac", valid);
    // Four valid frames from the loop and this one twice make 6, so the two copies are at index 4
    // and 5.
    ASSERT_TRUE(eventually([&] { return heard.messages.size() == 6; }));
    EXPECT_EQ(heard.messages[4], hello(42));
    EXPECT_EQ(heard.messages[5], hello(42));

    // 70000 bytes exceed the frame limit: the connection closes, nothing is delivered, the pipe comes back.
    relay.injectBinary(room(), "mac", QByteArray(70000, 'x'));
    ASSERT_TRUE(eventually([&] { return heard.lost == 1; }));
    EXPECT_EQ(heard.messages.size(), 6u);
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return heard.ready == 2; }));
    EXPECT_EQ(relay.acceptedConnections(), 2);
    mac->stop();
}

TEST_F(RemotePipeTest, SwitchesToTheDirectChannelAndBack)
{
    TestRelay relay;
    ASSERT_TRUE(relay.listen());
    ManualClock clock;
    ScriptedChannel::Log log;
    // Given to the computer's pipe alone. The phone's has no channels, so signalling that reaches
    // it goes to its owner as an ordinary message, where the test can read it.
    const auto channels = [&log] {
        ++log.made;
        return std::make_unique<ScriptedChannel>(log);
    };
    Heard macHeard, phoneHeard;
    auto mac = pipe(relay.origin(), LinkRole::mac, clock, macHeard, {}, channels);
    auto phone = pipe(relay.origin(), LinkRole::phone, clock, phoneHeard);
    mac->start();
    phone->start();
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 2 && phoneHeard.ready == 2; }));

    const Uuid client = Uuid::random(), session = Uuid::random();
    mac->enableDirect(client, session);
    ASSERT_EQ(log.made, 1);
    EXPECT_EQ(log.starts.back(), std::make_pair(false, std::string("127.0.0.1")));  // the computer listens
    mac->enableDirect(client, session);
    EXPECT_EQ(log.made, 1) << "same session: the channel keeps running";

    // The channel's signalling goes to the other side by relay.
    log.current->onSignal(R"({"type":"offer"})");
    ASSERT_TRUE(eventually([&] { return phoneHeard.messages.size() == 1; }));
    EXPECT_EQ(phoneHeard.messages[0], LinkMessage(LinkMessage::Signal{client, session, R"({"type":"offer"})"}));

    // Signalling from the other side: only this session's, under 40000 bytes.
    mac->receiveSignal(client, session, std::string(39999, 's'));
    mac->receiveSignal(client, session, std::string(40000, 's'));
    mac->receiveSignal(client, Uuid::random(), "other session");
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "signal");
    EXPECT_EQ(log.calls[0].second.size(), 39999u);

    // Open: ordinary messages take the channel as Base64 text, relay-only ones the relay.
    log.current->onState(true);
    EXPECT_TRUE(mac->direct());
    EXPECT_EQ(macHeard.paths, std::vector<bool>{true});
    // Counted before sending, so that the check for one frame more, after two messages, shows that
    // hello(5) did not also cross the relay.
    const std::size_t relayed = relay.frames().size();
    mac->send(hello(5), false);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].first, "send");
    const auto sealed = base64Decode(log.calls[1].second);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(WireCipher(key).open(*sealed, LinkRole::mac), hello(5));
    mac->send(hello(6), true);
    ASSERT_TRUE(eventually([&] { return phoneHeard.messages.size() == 2; }));
    EXPECT_EQ(phoneHeard.messages[1], hello(6));
    EXPECT_EQ(relay.frames().size(), relayed + 1);

    // A packet from the channel opens like a relay frame; one that does not open is dropped.
    log.current->onPacket(*WireCipher(key).seal(hello(7), LinkRole::phone));
    log.current->onPacket(Bytes(40, 1));
    // Checked without waiting: onPacket hands the message over before it returns. The 40 bytes
    // that do not open have added nothing.
    ASSERT_EQ(macHeard.messages.size(), 1u);
    EXPECT_EQ(macHeard.messages[0], hello(7));

    // While direct, "left" and relay failures stay quiet, and the relay comes back.
    relay.injectText(room(), "mac", "left");
    relay.dropConnection(room(), "mac");
    // The back-off, beside the pipes' pings.
    ASSERT_TRUE(eventually([&] {
        const auto waits = clock.pendingWaits();
        // Looks for the 1 second back-off anywhere in the list, because the phone's pipe has its
        // own wait on the same clock.
        return std::find(waits.begin(), waits.end(), 1.0) != waits.end();
    }));
    EXPECT_EQ(macHeard.lost, 0);
    EXPECT_EQ(macHeard.peerLeft, 0);
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return relay.connected(room(), "mac") && macHeard.ready >= 3; }));

    // Closed: sending returns to the relay.
    log.current->onState(false);
    EXPECT_FALSE(mac->direct());
    EXPECT_EQ(macHeard.paths, (std::vector<bool>{true, false}));
    mac->send(hello(8), false);
    ASSERT_TRUE(eventually([&] { return phoneHeard.messages.size() == 3; }));
    EXPECT_EQ(phoneHeard.messages[2], hello(8));
    // Still the signal and hello(5): nothing more was passed to the channel after it closed.
    EXPECT_EQ(log.calls.size(), 2u);

    // A new session: the old channel stops, direct goes false without onPath.
    log.current->onState(true);
    // Kept to compare addresses and not to be used, since the pipe may have destroyed this channel
    // once the new session begins.
    ScriptedChannel* first = log.current;
    mac->enableDirect(client, Uuid::random());
    EXPECT_EQ(log.made, 2);
    EXPECT_EQ(log.stops, 1);
    EXPECT_NE(log.current, first);
    EXPECT_FALSE(mac->direct());
    // The last true is from the reopening just above. No false follows it, although direct() has
    // changed, because the owner itself asked for the new session.
    EXPECT_EQ(macHeard.paths, (std::vector<bool>{true, false, true}));

    mac->stop();
    // One stop for the first channel when its session was replaced, and one now for the second.
    EXPECT_EQ(log.stops, 2);
    phone->stop();
}

TEST_F(RemotePipeTest, TheRelayProgramSurvivesARestart)
{
    QTemporaryDir folder;
    QProcess program;
    program.start(QStringLiteral(TOVRIN_TEST_RELAY_BINARY), {"--tls", folder.path()});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(eventually([&] { return program.canReadLine(); }));
    // The program prints its port as its first line. toUInt() gives 0 for text that is no number,
    // which the next check catches.
    const quint16 port = static_cast<quint16>(program.readLine().trimmed().toUInt());
    ASSERT_NE(port, 0);
    QFile authorityFile(folder.filePath("ca.pem"));
    ASSERT_TRUE(authorityFile.open(QIODevice::ReadOnly));
    const auto authorities = QSslCertificate::fromData(authorityFile.readAll(), QSsl::Pem);
    ASSERT_FALSE(authorities.isEmpty());

    ManualClock clock;
    const RelayTrust trust{false, authorities};
    const QUrl origin(QStringLiteral("https://127.0.0.1:%1").arg(port));
    Heard macHeard, phoneHeard;
    auto mac = pipe(origin, LinkRole::mac, clock, macHeard, trust);
    auto phone = pipe(origin, LinkRole::phone, clock, phoneHeard, trust);
    mac->start();
    phone->start();
    ASSERT_TRUE(eventually([&] { return macHeard.ready == 2 && phoneHeard.ready == 2; }));
    mac->send(hello(1), false);
    ASSERT_TRUE(eventually([&] { return phoneHeard.messages.size() == 1; }));

    // SIGKILL cannot be handled, so the relay has no chance to say goodbye; the pipes learn of it
    // from their connections breaking.
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGKILL), 0);
    ASSERT_TRUE(program.waitForFinished());
    ASSERT_TRUE(eventually([&] { return macHeard.lost == 1 && phoneHeard.lost == 1; }));

    QProcess again;
    // The same folder and port, because both pipes keep their origin and the authority read above:
    // the new process must be found at the old address with a certificate that authority vouches
    // for.
    again.start(QStringLiteral(TOVRIN_TEST_RELAY_BINARY), {"--tls", folder.path(), "--port", QString::number(port)});
    ASSERT_TRUE(again.waitForStarted());
    ASSERT_TRUE(eventually([&] { return again.canReadLine(); }));
    EXPECT_EQ(again.readLine().trimmed().toUInt(), port);
    clock.advance(1);
    // Two from the first meeting and at least the "ready" of the new connection. Once both have
    // it, both are on the relay and can send.
    ASSERT_TRUE(eventually([&] { return macHeard.ready >= 3 && phoneHeard.ready >= 3; }));
    phone->send(hello(2), false);
    mac->send(hello(3), false);
    // The phone already holds hello(1) from before the restart, so it is at 2 while the computer
    // gets its first message.
    ASSERT_TRUE(eventually([&] { return macHeard.messages.size() == 1 && phoneHeard.messages.size() == 2; }));
    EXPECT_EQ(macHeard.messages[0], hello(2));
    EXPECT_EQ(phoneHeard.messages[1], hello(3));
    mac->stop();
    phone->stop();
    // Ended and awaited here, so that the QProcess is not destroyed while its program still runs.
    again.kill();
    again.waitForFinished();
}

}  // namespace
}  // namespace tovrin
