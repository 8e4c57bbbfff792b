#include "TovrinTestRelay/TestRelay.hpp"

#include <QHostAddress>

#include <algorithm>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace tovrin {

TestRelay::TestRelay(QObject* parent) : TestRelay(Limits{}, parent) {}

TestRelay::TestRelay(Limits limits, QObject* parent) : QObject(parent), limits_(limits) {}

TestRelay::~TestRelay()
{
    for (auto& [name, room] : rooms_) {
        for (QWebSocket* socket : {room.mac.data(), room.phone.data()}) {
            if (socket) {
                socket->disconnect(this);
                socket->abort();
            }
        }
    }
}

bool TestRelay::listen(quint16 port, std::optional<QSslConfiguration> tls)
{
    server_ = new QWebSocketServer(QStringLiteral("tovrin test relay"),
                                   tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (tls) server_->setSslConfiguration(*tls);
    connect(server_, &QWebSocketServer::newConnection, this, &TestRelay::accept);
    return server_->listen(QHostAddress::LocalHost, port);
}

quint16 TestRelay::port() const
{
    return server_ ? server_->serverPort() : 0;
}

QUrl TestRelay::origin() const
{
    QUrl url;
    url.setScheme(server_ && server_->secureMode() == QWebSocketServer::SecureMode ? QStringLiteral("https")
                                                                                    : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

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

QString TestRelay::overCap(const QString& address) const
{
    if (static_cast<int>(open_.size()) >= limits_.connections) return QStringLiteral("too many connections");
    const auto fromThere = std::count_if(open_.begin(), open_.end(), [&](const auto& entry) { return entry.second == address; });
    if (fromThere >= limits_.perAddress) return QStringLiteral("too many connections from ") + address;
    return {};
}

void TestRelay::track(QWebSocket* socket, const QString& address)
{
    open_.emplace(socket, address);
    // Without a context object: it must outlive disconnect(this) of a replaced socket.
    const QPointer<TestRelay> self(this);
    connect(socket, &QObject::destroyed, [self, socket] {
        if (self) self->open_.erase(socket);
    });
    if (limits_.idleSeconds <= 0) return;
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(limits_.idleSeconds * 1000);
    connect(socket, &QWebSocket::binaryMessageReceived, idle, qOverload<>(&QTimer::start));
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    idle->start();
}

void TestRelay::accept()
{
    static const QRegularExpression path(QStringLiteral("^/v1/([0-9a-f]{64})/(mac|phone)$"));
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        const QString address = socket->peerAddress().toString();
        if (const QString refusal = overCap(address); !refusal.isEmpty()) {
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
            older->disconnect(this);
            older->close(QWebSocketProtocol::CloseCodeNormal);
            older->deleteLater();
        }
        slot(room, role) = socket;
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket, room, role](const QByteArray& data) { binaryFrom(socket, room, role, data); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket, room, role] { closed(socket, room, role); });

        socket->sendTextMessage(QStringLiteral("ready"));
        if (QWebSocket* peer = find(room, other)) {
            peer->sendTextMessage(QStringLiteral("peer"));
            socket->sendTextMessage(QStringLiteral("peer"));
        }
    }
}

void TestRelay::binaryFrom(QWebSocket* socket, const QString& room, const QString& role, const QByteArray& data)
{
    if (find(room, role) != socket) return;
    frames_.push_back(Frame{room, role, data});
    std::optional<QByteArray> passed = data;
    if (filter) passed = filter(frames_.back());
    if (!passed) return;
    const QString other = role == QStringLiteral("mac") ? QStringLiteral("phone") : QStringLiteral("mac");
    if (QWebSocket* peer = find(room, other)) peer->sendBinaryMessage(*passed);
}

void TestRelay::closed(QWebSocket* socket, const QString& room, const QString& role)
{
    if (find(room, role) != socket) return;
    slot(room, role) = nullptr;
    socket->deleteLater();
    const QString other = role == QStringLiteral("mac") ? QStringLiteral("phone") : QStringLiteral("mac");
    if (QWebSocket* peer = find(room, other)) {
        peer->sendTextMessage(QStringLiteral("left"));
    } else {
        rooms_.erase(room);
    }
}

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
    socket->abort();
    return true;
}

}  // namespace tovrin
