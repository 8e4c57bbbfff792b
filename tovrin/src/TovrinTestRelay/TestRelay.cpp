/*
 * Joins the "mac" and "phone" WebSocket connections of a room and passes binary frames between
 * them, recording each so that a test can replay it. A connection goes from RelayListener to
 * incoming(), which has admit() count and time it in handshakes_ while TLS and the WebSocket
 * upgrade run. accept() then moves it to open_ and, once its path is checked, to its place in
 * rooms_. After that binaryFrom() and closed() serve it. Signals drive all of this, and closing a
 * socket can call back into these methods, so the tables are changed before a socket is closed or
 * its signals are cut first.
 */
#include "TovrinTestRelay/TestRelay.hpp"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovrin {

namespace {

constexpr int listenBacklog = 4096;
// Accepted in one turn of the event loop, so that a flood that reconnects as
// fast as it is closed cannot keep the loop from everything else.
constexpr int acceptsPerTurn = 64;

// The listening socket on 127.0.0.1. Hands each accepted connection on at
// once, so none waits in a queue while its handshakes run.
class RelayListener : public QObject {
public:
    RelayListener(std::function<void(qintptr)> incoming, QObject* parent)
        : QObject(parent), incoming_(std::move(incoming))
    {
    }
    ~RelayListener() override
    {
        if (fd_ >= 0) ::close(fd_);
    }

    // With port 0 the kernel picks a free one, and getsockname puts it into `address` for port()
    // to report.
    bool listen(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A burst of connections waits in the kernel's queue, each then
        // accepted and counted at once, rather than being dropped and tried
        // again later in waves.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, listenBacklog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            // Keeps the destructor from closing the number again, which may belong to another
            // descriptor by then.
            fd_ = -1;
            return false;
        }
        port_ = ntohs(address.sin_port);
        auto* ready = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(ready, &QSocketNotifier::activated, this, [this] {
            for (int i = 0; i < acceptsPerTurn; ++i) {
                // Fails without blocking once the queue is empty. When the turn's limit ends the
                // loop instead, the socket is still readable and the notifier fires again.
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (connection < 0) return;
                // The receiver owns the descriptor from here on.
                incoming_(connection);
            }
        });
        return true;
    }
    quint16 port() const { return port_; }

private:
    std::function<void(qintptr)> incoming_;
    int fd_ = -1;
    quint16 port_ = 0;
};

}  // namespace

TestRelay::TestRelay(QObject* parent) : TestRelay(Limits{}, parent) {}

TestRelay::TestRelay(Limits limits, QObject* parent) : QObject(parent), limits_(limits) {}

TestRelay::~TestRelay()
{
    for (auto& [name, room] : rooms_) {
        for (QWebSocket* socket : {room.mac.data(), room.phone.data()}) {
            if (socket) {
                // Signals are cut first: abort() reports a disconnect, and closed() could then
                // erase from rooms_ while this loop walks it.
                socket->disconnect(this);
                socket->abort();
            }
        }
    }
}

bool TestRelay::listen(quint16 port, std::optional<QSslConfiguration> tls)
{
    tls_ = std::move(tls);
    // The WebSocket server never listens: it is handed each connection once
    // its TLS is up, so that every connection is counted and timed from the
    // moment it is accepted.
    server_ = new QWebSocketServer(QStringLiteral("tovrin test relay"), QWebSocketServer::NonSecureMode, this);
    connect(server_, &QWebSocketServer::newConnection, this, &TestRelay::accept);
    auto* listener = new RelayListener([this](qintptr descriptor) { incoming(descriptor); }, this);
    listener_ = listener;
    if (listener->listen(port)) {
        port_ = listener->port();
        return true;
    }
    return false;
}

quint16 TestRelay::port() const
{
    return port_;
}

QUrl TestRelay::origin() const
{
    QUrl url;
    url.setScheme(tls_ ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

void TestRelay::incoming(qintptr descriptor)
{
    // Children of the listener, as Qt's own server keeps its sockets.
    QTcpSocket* socket = tls_ ? new QSslSocket(listener_) : new QTcpSocket(listener_);
    // On failure the socket has not taken the descriptor, so it is closed by hand.
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(static_cast<int>(descriptor));
        delete socket;
        return;
    }
    // Comes before any handshake step, so that a client that connects and sends nothing is already
    // counted and on a deadline.
    admit(socket);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closeHandshake(socket); });
    if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
        secure->setSslConfiguration(*tls_);
        // From then on the WebSocket server reads it; it counts on until accept().
        connect(secure, &QSslSocket::encrypted, this, [this, secure] { server_->handleConnection(secure); });
        secure->startServerEncryption();
    } else {
        server_->handleConnection(socket);
    }
}

void TestRelay::admit(QTcpSocket* socket)
{
    const QString address = socket->peerAddress().toString();
    Handshake& entry = handshakes_[socket];
    entry.address = address;
    entry.port = socket->peerPort();
    // handshakes_ is keyed by socket pointer, which says nothing about age; this number tells
    // which connection came first.
    entry.order = arrivals_++;
    entry.deadline = new QTimer(this);
    entry.deadline->setSingleShot(true);
    connect(entry.deadline, &QTimer::timeout, this, [this, socket] { closeHandshake(socket); });
    entry.deadline->start(limits_.handshakeSeconds * 1000);
    // Covers a socket deleted elsewhere before its handshake ended. By then the pointer serves
    // only as a key.
    connect(socket, &QObject::destroyed, this, [this, socket] { handshakeOver(socket); });

    // Unfinished handshakes may use what the open connections leave of a
    // cap, and always one, so that a connection past a cap still hears why.
    const auto makeRoom = [&](int cap, const std::function<bool(const QString&)>& counted) {
        const auto open = std::count_if(open_.begin(), open_.end(), [&](const auto& o) { return counted(o.second); });
        // With a cap of 10 and 7 open, 3 may be unfinished and a fourth closes the oldest; with 10
        // or more open, 1 may.
        const auto room = std::max<std::ptrdiff_t>(cap - open, 1);
        // Closing an entry erases it from handshakes_, so the count starts afresh each time rather
        // than going on with a spoilt iterator. The new socket is never the one chosen, and the
        // loop ends when it is the only one left.
        for (;;) {
            std::ptrdiff_t unfinished = 0;
            QTcpSocket* oldest = nullptr;
            std::uint64_t oldestOrder = 0;
            for (const auto& [other, handshake] : handshakes_) {
                if (!counted(handshake.address)) continue;
                ++unfinished;
                if (other != socket && (oldest == nullptr || handshake.order < oldestOrder)) {
                    oldest = other;
                    oldestOrder = handshake.order;
                }
            }
            if (unfinished <= room || oldest == nullptr) return;
            closeHandshake(oldest);
        }
    };
    // The address's own cap goes first: what it closes may already bring the total under its cap,
    // sparing the handshakes of other addresses.
    makeRoom(limits_.perAddress, [&](const QString& from) { return from == address; });
    makeRoom(limits_.connections, [](const QString&) { return true; });
}

// Ends the count and the deadline but leaves the socket alone, so it serves a connection that goes
// on as well as one being destroyed. A second call finds no entry and does nothing.
void TestRelay::handshakeOver(QTcpSocket* socket)
{
    const auto it = handshakes_.find(socket);
    if (it == handshakes_.end()) return;
    // Perhaps from inside its own signal.
    it->second.deadline->stop();
    it->second.deadline->deleteLater();
    handshakes_.erase(it);
}

void TestRelay::closeHandshake(QTcpSocket* socket)
{
    if (!handshakes_.count(socket)) return;
    // The entry goes before abort(), whose disconnected signal leads back here and must find
    // nothing. The socket is deleted later because this may be running inside one of its signals.
    handshakeOver(socket);
    socket->abort();
    socket->deleteLater();
}

// Creates the room when there is none, so it is for storing; find() looks without leaving empty
// rooms behind. In both, a role other than "mac" means the phone.
QPointer<QWebSocket>& TestRelay::slot(const QString& room, const QString& role)
{
    Room& entry = rooms_[room];
    return role == QStringLiteral("mac") ? entry.mac : entry.phone;
}

QWebSocket* TestRelay::find(const QString& room, const QString& role) const
{
    const auto it = rooms_.find(room);
    if (it == rooms_.end()) return nullptr;
    return role == QStringLiteral("mac") ? it->second.mac.data() : it->second.phone.data();
}

bool TestRelay::connected(const QString& room, const QString& role) const
{
    return find(room, role) != nullptr;
}

// Asked before track(), so the newcomer is not in open_ yet: with a cap of 2 and two open, the
// third is refused. Empty means there is room.
QString TestRelay::overCap(const QString& address) const
{
    if (static_cast<int>(open_.size()) >= limits_.connections) return QStringLiteral("too many connections");
    const auto fromThere = std::count_if(open_.begin(), open_.end(), [&](const auto& entry) { return entry.second == address; });
    if (fromThere >= limits_.perAddress) return QStringLiteral("too many connections from ") + address;
    return {};
}

void TestRelay::track(QWebSocket* socket, const QString& address)
{
    // Counted until the object is destroyed, not merely disconnected, so a replaced socket still
    // takes up a place while it closes.
    open_.emplace(socket, address);
    // Without a context object: it must outlive disconnect(this) of a replaced socket.
    const QPointer<TestRelay> self(this);
    connect(socket, &QObject::destroyed, [self, socket] {
        // `self` is null when the relay's own destruction deletes its child sockets, at which
        // point open_ is already gone.
        if (self) self->open_.erase(socket);
    });
    // Zero or less switches the idle limit off.
    if (limits_.idleSeconds <= 0) return;
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(limits_.idleSeconds * 1000);
    // Only binary messages received restart the timer. Text, and frames sent to this socket, do
    // not, so a side that just listens is cut off too.
    connect(socket, &QWebSocket::binaryMessageReceived, idle, qOverload<>(&QTimer::start));
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    idle->start();
}

void TestRelay::accept()
{
    // Anchored at both ends: the room is exactly 64 lowercase hex digits, and the role one of the
    // two words.
    static const QRegularExpression path(QStringLiteral("^/v1/([0-9a-f]{64})/(mac|phone)$"));
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        const QString address = socket->peerAddress().toString();
        // The WebSocket does not give out its TCP socket, so the handshake is found by the peer's
        // port and address.
        for (const auto& [tcp, handshake] : handshakes_) {
            if (handshake.port == socket->peerPort() && handshake.address == address) {
                QTcpSocket* finished = tcp;
                // Cuts the links that would close the TCP socket as an unfinished handshake.
                // handshakeOver() then erases the entry being looked at, so the loop has to stop
                // there.
                finished->disconnect(this);
                handshakeOver(finished);
                break;
            }
        }
        if (const QString refusal = overCap(address); !refusal.isEmpty()) {
            // Counts refusals over a cap only; a wrong path, below, is closed without being
            // counted.
            ++refused_;
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, refusal);
            socket->deleteLater();
            continue;
        }
        const auto match = path.match(socket->requestUrl().path());
        if (!match.hasMatch() || socket->requestUrl().hasQuery()) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        ++accepted_;
        track(socket, address);
        const QString room = match.captured(1);
        const QString role = match.captured(2);
        const QString other = role == QStringLiteral("mac") ? QStringLiteral("phone") : QStringLiteral("mac");
        socket->setMaxAllowedIncomingMessageSize(maxFrameBytes);
        socket->setMaxAllowedIncomingFrameSize(maxFrameBytes);

        // A newer connection of a role replaces the older, without "left".
        if (QWebSocket* older = find(room, role)) {
            // Must come before close(): while the older socket still holds its place, closed()
            // would tell the peer "left". The link made in track() has no receiver object, so it
            // survives this and open_ still loses the entry.
            older->disconnect(this);
            older->close(QWebSocketProtocol::CloseCodeNormal);
            older->deleteLater();
        }
        slot(room, role) = socket;
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket, room, role](const QByteArray& data) { binaryFrom(socket, room, role, data); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket, room, role] { closed(socket, room, role); });

        socket->sendTextMessage(QStringLiteral("ready"));
        // Both sides hear "peer" whichever came second. When one side is replaced, the side that
        // stayed hears it again, with no "left" in between.
        if (QWebSocket* peer = find(room, other)) {
            peer->sendTextMessage(QStringLiteral("peer"));
            socket->sendTextMessage(QStringLiteral("peer"));
        }
    }
}

void TestRelay::binaryFrom(QWebSocket* socket, const QString& room, const QString& role, const QByteArray& data)
{
    // A socket that no longer holds its place may not speak for the role.
    if (find(room, role) != socket) return;
    // Recorded before the filter runs, so a frame that is dropped or altered keeps its index and
    // its original bytes.
    frames_.push_back(Frame{room, role, data});
    std::optional<QByteArray> passed = data;
    // The filter's answer is what gets passed on; none drops the frame.
    if (filter) passed = filter(frames_.back());
    if (!passed) return;
    const QString other = role == QStringLiteral("mac") ? QStringLiteral("phone") : QStringLiteral("mac");
    // With no peer connected the frame is not kept for later delivery, though it stays in the
    // record.
    if (QWebSocket* peer = find(room, other)) peer->sendBinaryMessage(*passed);
}

void TestRelay::closed(QWebSocket* socket, const QString& room, const QString& role)
{
    // A socket already replaced must not empty the place its successor holds.
    if (find(room, role) != socket) return;
    slot(room, role) = nullptr;
    socket->deleteLater();
    const QString other = role == QStringLiteral("mac") ? QStringLiteral("phone") : QStringLiteral("mac");
    if (QWebSocket* peer = find(room, other)) {
        peer->sendTextMessage(QStringLiteral("left"));
    } else {
        // The room goes with its last connection.
        rooms_.erase(room);
    }
}

// `role` is the receiver here, not the sender. The data goes straight to that socket, past the
// filter and the record.
bool TestRelay::injectBinary(const QString& room, const QString& role, const QByteArray& data)
{
    QWebSocket* socket = find(room, role);
    if (!socket) return false;
    socket->sendBinaryMessage(data);
    return true;
}

bool TestRelay::injectText(const QString& room, const QString& role, const QString& text)
{
    QWebSocket* socket = find(room, role);
    if (!socket) return false;
    socket->sendTextMessage(text);
    return true;
}

// Sends the recorded bytes, not what the filter made of them, to the side opposite the sender. The
// replay is not recorded, so indexes stay as they were. False for an index past the end or when
// the receiver is not connected.
bool TestRelay::replay(std::size_t index)
{
    if (index >= frames_.size()) return false;
    const Frame& frame = frames_[index];
    const QString other = frame.from == QStringLiteral("mac") ? QStringLiteral("phone") : QStringLiteral("mac");
    return injectBinary(frame.room, other, frame.data);
}

bool TestRelay::dropConnection(const QString& room, const QString& role)
{
    QWebSocket* socket = find(room, role);
    if (!socket) return false;
    // Ends the connection without a closing handshake, as a lost network would. The disconnect
    // then runs closed(), and a connected peer hears "left".
    socket->abort();
    return true;
}

}  // namespace tovrin
