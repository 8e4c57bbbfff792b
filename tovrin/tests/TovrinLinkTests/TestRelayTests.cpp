// The test relay's own contract, seen by plain WebSocket clients, and its STUN answer.
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QWebSocket>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TovrinTestRelay/StunResponder.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Common/Eventually.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using testing::eventually;

const QString room = QString(64, u'a');

// A raw client that keeps what it hears.
struct Client {
    QStringList texts;
    QList<QByteArray> frames;
    bool closed = false;
    QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString closeReason;
    // Last, so it goes first: a socket still open says it closed as it goes.
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();

    Client(const TestRelay& relay, const QString& path)
    {
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [this](const QString& t) { texts << t; });
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived, [this](const QByteArray& b) { frames << b; });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [this] {
            closed = true;
            closeCode = socket->closeCode();
            closeReason = socket->closeReason();
        });
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(relay.port()).arg(path)));
    }
};

class TestRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        linktest::ensureApplication();
        ASSERT_TRUE(relay.listen());
    }
    TestRelay relay;
};

TEST_F(TestRelayTest, RefusesOtherPaths)
{
    for (const QString& path : {QStringLiteral("/v1/") + room + "/tablet", QStringLiteral("/v1/") + QString(64, u'A') + "/mac",
                                QStringLiteral("/v1/") + QString(63, u'a') + "/mac", QStringLiteral("/v2/") + room + "/mac",
                                QStringLiteral("/v1/") + room + "/mac/x", QStringLiteral("/")}) {
        Client client(relay, path);
        ASSERT_TRUE(eventually([&] { return client.closed; })) << path.toStdString();
        EXPECT_TRUE(client.texts.isEmpty()) << path.toStdString();
    }
    EXPECT_EQ(relay.acceptedConnections(), 0);
}

TEST_F(TestRelayTest, ReadyPeerFramesLeftAndReplacement)
{
    Client mac(relay, "/v1/" + room + "/mac");
    ASSERT_TRUE(eventually([&] { return mac.texts == QStringList{"ready"}; }));
    mac.socket->sendBinaryMessage("dropped: nobody listens");
    Client phone(relay, "/v1/" + room + "/phone");
    ASSERT_TRUE(eventually([&] { return phone.texts == QStringList({"ready", "peer"}) && mac.texts.size() == 2; }));
    EXPECT_EQ(mac.texts.last(), "peer");

    mac.socket->sendBinaryMessage(QByteArray("\x00\x01\xff", 3));
    ASSERT_TRUE(eventually([&] { return phone.frames.size() == 1; }));
    EXPECT_EQ(phone.frames[0], QByteArray("\x00\x01\xff", 3));

    // A newer phone replaces the older without a "left"; then the computer goes.
    Client newer(relay, "/v1/" + room + "/phone");
    ASSERT_TRUE(eventually([&] { return phone.closed && newer.texts.size() == 2; }));
    EXPECT_EQ(mac.texts.count("left"), 0);
    mac.socket->close();
    ASSERT_TRUE(eventually([&] { return newer.texts.contains("left"); }));

    // Over 65536 bytes closes the sender with 1009.
    Client big(relay, "/v1/" + room + "/mac");
    ASSERT_TRUE(eventually([&] { return big.texts.contains("peer"); }));
    big.socket->sendBinaryMessage(QByteArray(65537, 'x'));
    ASSERT_TRUE(eventually([&] { return big.closed; }));
    EXPECT_EQ(big.closeCode, QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_TRUE(newer.frames.isEmpty());
}

TEST_F(TestRelayTest, ForgetsARoomWhenItsLastMemberLeaves)
{
    auto mac = std::make_unique<Client>(relay, "/v1/" + room + "/mac");
    auto phone = std::make_unique<Client>(relay, "/v1/" + room + "/phone");
    const QString other = QString(64, u'b');
    auto alone = std::make_unique<Client>(relay, "/v1/" + other + "/phone");
    ASSERT_TRUE(eventually([&] { return phone->texts.contains("peer") && alone->texts.contains("ready"); }));
    EXPECT_EQ(relay.rooms(), 2u);
    mac->socket->close();
    ASSERT_TRUE(eventually([&] { return phone->texts.contains("left"); }));
    EXPECT_EQ(relay.rooms(), 2u) << "the phone is still in it";
    phone->socket->close();
    alone->socket->abort();
    ASSERT_TRUE(eventually([&] { return relay.rooms() == 0; }));
    ASSERT_TRUE(eventually([&] { return relay.openConnections() == 0; }));
}

TEST(TestRelayCaps, RefusesPastEachCapWithTheReasonAndTakesNewOnesOnceBelow)
{
    linktest::ensureApplication();
    struct Case {
        TestRelay::Limits limits;
        int open;
        QString reason;
    };
    for (const Case& c : {Case{{.connections = 3, .perAddress = 10}, 3, "too many connections"},
                          Case{{.connections = 10, .perAddress = 2}, 2, "too many connections from 127.0.0.1"}}) {
        SCOPED_TRACE(c.reason.toStdString());
        TestRelay relay(c.limits);
        ASSERT_TRUE(relay.listen());
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < c.open; ++i) {
            held.push_back(std::make_unique<Client>(relay, "/v1/" + QString(64, QChar(u'a' + i)) + "/mac"));
            ASSERT_TRUE(eventually([&] { return held.back()->texts.contains("ready"); }));
        }
        Client refused(relay, "/v1/" + room + "/phone");
        ASSERT_TRUE(eventually([&] { return refused.closed; }));
        EXPECT_TRUE(refused.texts.isEmpty());
        EXPECT_EQ(refused.closeCode, QWebSocketProtocol::CloseCodePolicyViolated);
        EXPECT_EQ(refused.closeReason.toStdString(), c.reason.toStdString());
        EXPECT_EQ(relay.refusedConnections(), 1);

        held.front()->socket->close();
        ASSERT_TRUE(eventually([&] { return relay.openConnections() == c.open - 1; }));
        Client later(relay, "/v1/" + room + "/phone");
        EXPECT_TRUE(eventually([&] { return later.texts.contains("ready"); }));
    }
}

TEST_F(TestRelayTest, AnswersStunBindingRequests)
{
    StunResponder stun;
    ASSERT_TRUE(stun.listen(0));
    QUdpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress::LocalHost, 0));
    QByteArray request("\x00\x01\x00\x00\x21\x12\xa4\x42", 8);
    request += QByteArray("transaction!", 12);
    client.writeDatagram(request, QHostAddress::LocalHost, stun.port());
    ASSERT_TRUE(eventually([&] { return client.hasPendingDatagrams(); }));
    const QByteArray answer = client.receiveDatagram().data();
    ASSERT_EQ(answer.size(), 32);
    EXPECT_EQ(answer.left(4), QByteArray("\x01\x01\x00\x0c", 4));
    EXPECT_EQ(answer.mid(8, 12), QByteArray("transaction!"));
    // XOR-MAPPED-ADDRESS: the client's own port and 127.0.0.1, each XORed with the cookie.
    const auto port = static_cast<quint16>(((static_cast<quint8>(answer[26]) << 8) | static_cast<quint8>(answer[27])) ^ 0x2112);
    EXPECT_EQ(port, client.localPort());
    EXPECT_EQ(answer.mid(28, 4), QByteArray("\x5e\x12\xa4\x43", 4));  // 127.0.0.1 ^ 0x2112A442
}

// From 127.0.0.2, keeps `count` TCP connections to the relay open or opening
// and never sends a byte on them: one the relay closes is opened again at
// once. Prints "sent" once the first `count` are under way; ends when its
// standard input closes.
constexpr const char* floodScript = R"(
import errno, resource, select, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
poller = select.poll()
held = {}
def open_one():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind(('127.0.0.2', 0))
    s.connect_ex(('127.0.0.1', port))
    held[s.fileno()] = s
    poller.register(s, select.POLLIN)
for _ in range(count):
    open_one()
print('sent', flush=True)
poller.register(sys.stdin, select.POLLIN)
while True:
    for fd, _ in poller.poll():
        if fd == sys.stdin.fileno():
            sys.exit(0)
        s = held.pop(fd)
        poller.unregister(fd)
        s.close()
        open_one()
)";

// A client that opens `url`, trusting `authority` when given.
struct SecureClient {
    QStringList texts;
    bool closed = false;
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();

    SecureClient(const QUrl& url, const std::optional<QSslCertificate>& authority)
    {
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [this](const QString& t) { texts << t; });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [this] { closed = true; });
        if (authority) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates({*authority});
            socket->setSslConfiguration(tls);
        }
        socket->open(url);
    }
};

// Two thousand connections from another address that never start their
// handshake, each opened again as soon as the relay closes it, take up no
// more than that address's cap: the relay answers a real client during the
// flood, and holds no more than a cap's worth of the flood's connections.
TEST(TestRelayCaps, AnswersARealClientDuringAFloodOfSilentConnections)
{
    linktest::ensureApplication();
    QTemporaryDir folder;
    const auto certificates = relayCertificates(folder.path());
    ASSERT_TRUE(certificates);
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TestRelay relay;
        ASSERT_TRUE(relay.listen(0, tls ? std::optional(certificates->server) : std::nullopt));
        QProcess flood;
        flood.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"), QString::fromUtf8(floodScript), QString::number(relay.port()),
                     QStringLiteral("2000")});
        ASSERT_TRUE(eventually([&] { return flood.canReadLine() || flood.state() == QProcess::NotRunning; }));
        ASSERT_EQ(flood.readLine().trimmed(), "sent") << flood.readAllStandardError().toStdString();

        const QUrl url(QStringLiteral("%1://127.0.0.1:%2/v1/%3/mac").arg(tls ? "wss" : "ws").arg(relay.port()).arg(room));
        SecureClient client(url, tls ? std::optional(certificates->authority) : std::nullopt);
        // The relay's one thread turns the flood over as fast as the machine lets it, and the
        // client's handshake takes its turns between: on a loaded machine that is slow.
        EXPECT_TRUE(eventually([&] { return client.texts.contains("ready") || client.closed; }, std::chrono::minutes(2)));
        EXPECT_EQ(client.texts, QStringList{"ready"});
        EXPECT_LE(relay.unfinishedHandshakes() + relay.openConnections(), TestRelay::defaultMaxPerAddress + 1);
        EXPECT_EQ(flood.state(), QProcess::Running) << "the flood ended before the client was answered";
        flood.closeWriteChannel();
        EXPECT_TRUE(eventually([&] { return flood.state() == QProcess::NotRunning; }));
    }
}

// A raw TCP connection to the relay on 127.0.0.1; -1 when it cannot be made.
int silentConnection(const TestRelay& relay)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the relay has closed `fd` (its end reads as finished or reset).
bool closedByRelay(int fd)
{
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// An unfinished handshake counts against the caps from its first moment: a
// newcomer that finds a cap taken up by them closes the oldest; and one left
// alone is closed at its deadline.
TEST(TestRelayCaps, UnfinishedHandshakesCountAgainstTheCapsAndEndAtTheirDeadline)
{
    linktest::ensureApplication();
    struct Case {
        TestRelay::Limits limits;
        std::string name;
    };
    for (const Case& c : {Case{{.connections = 2, .perAddress = 10, .handshakeSeconds = 1}, "in all"},
                          Case{{.connections = 10, .perAddress = 2, .handshakeSeconds = 1}, "from one address"}}) {
        SCOPED_TRACE(c.name);
        TestRelay relay(c.limits);
        ASSERT_TRUE(relay.listen());
        const int first = silentConnection(relay);
        const int second = silentConnection(relay);
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        ASSERT_TRUE(eventually([&] { return relay.unfinishedHandshakes() == 2; }));
        EXPECT_FALSE(closedByRelay(first));

        // The cap is full of unfinished handshakes: a newcomer closes the oldest.
        const int third = silentConnection(relay);
        ASSERT_GE(third, 0);
        EXPECT_TRUE(eventually([&] { return closedByRelay(first); }));
        EXPECT_FALSE(closedByRelay(second));
        EXPECT_EQ(relay.unfinishedHandshakes(), 2);

        // A real client is answered, and the rest end at their deadline.
        Client real(relay, "/v1/" + room + "/mac");
        EXPECT_TRUE(eventually([&] { return real.texts.contains("ready"); }));
        EXPECT_TRUE(eventually([&] { return closedByRelay(second) && closedByRelay(third); }));
        EXPECT_EQ(relay.unfinishedHandshakes(), 0);
        EXPECT_FALSE(real.closed);
        for (int fd : {first, second, third}) ::close(fd);
    }
}

}  // namespace
}  // namespace tovrin
