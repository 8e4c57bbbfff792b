/*
 * Carries sealed messages over a relay WebSocket or, while one is open, a direct channel.
 * attempt() opens a socket, and a failure goes through connectionFailed(), which drops it and sets
 * the wait for the next attempt. Frames from both paths meet in receive(). Socket handlers compare
 * their socket with socket_, so a late event from a replaced one is ignored. An owner's callback
 * may destroy the pipe, so code that touches the pipe after one checks a QPointer first.
 */
#include "TovrinLink/RemotePipe.hpp"

#include "TovrinPlatform/RegularFile.hpp"

#include <QDir>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWebSocket>

#include <algorithm>

namespace tovrin {

RelayTrust RelayTrust::forApplication(const QString& simulatedFolder)
{
    RelayTrust trust;
    if (!simulatedFolder.isEmpty()) {
        // If the read yields nothing, the extra list stays empty and the system authorities alone
        // count.
        const auto pem = RegularFile::readWhole(QDir(simulatedFolder).filePath(QStringLiteral("relay-ca.pem")).toStdString());
        if (pem) trust.extraAuthorities = QSslCertificate::fromData(QByteArray::fromStdString(*pem), QSsl::Pem);
    }
    return trust;
}

RemotePipe::RemotePipe(QUrl origin, std::span<const std::uint8_t> key, LinkRole role, LinkClock& clock,
                       RelayTrust trust, DirectChannelFactory directChannels, QObject* parent)
    : QObject(parent),
      origin_(std::move(origin)),
      role_(role),
      cipher_(key),
      clock_(clock),
      trust_(std::move(trust)),
      directChannels_(std::move(directChannels))
{
    if (!directChannels_) directChannels_ = [] { return std::make_unique<UnavailableDirectChannel>(); };
}

RemotePipe::~RemotePipe()
{
    stop();
}

std::optional<QUrl> RemotePipe::relayUrl() const
{
    if (!origin_.isValid() || origin_.host().isEmpty()) return std::nullopt;
    QUrl url;
    url.setScheme(origin_.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 ? QStringLiteral("wss")
                                                                                              : QStringLiteral("ws"));
    url.setHost(origin_.host());
    if (origin_.port() >= 0) url.setPort(origin_.port());
    url.setPath(QStringLiteral("/v1/") + QString::fromStdString(cipher_.room()) + u'/'
                + QString::fromUtf8(rawValue(role_).data(), static_cast<qsizetype>(rawValue(role_).size())));
    if (!url.isValid()) return std::nullopt;
    return url;
}

void RemotePipe::start()
{
    if (started_ || stopped_ || !relayUrl()) return;
    started_ = true;
    attempt();
}

void RemotePipe::attempt()
{
    if (stopped_) return;
    const auto url = relayUrl();
    if (!url) return;
    // The delay doubles as each later attempt begins, so the waits run 1, 2, 4, 8, 12, …
    if (attempts_++ > 0) delay_ = std::min(2 * delay_, maxBackoffSeconds);

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Both limits are needed because a message may be split into frames: two frames of 40000 bytes
    // each pass the frame limit, but their message exceeds 65536.
    socket->setMaxAllowedIncomingMessageSize(maxFrameBytes);
    socket->setMaxAllowedIncomingFrameSize(maxFrameBytes);
    if (url->scheme() == QStringLiteral("wss")) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> authorities = trust_.extraAuthorities;
        if (trust_.systemAuthorities) authorities += QSslConfiguration::systemCaCertificates();
        // This replaces the default list, so without systemAuthorities only the extra ones are
        // accepted.
        tls.setCaCertificates(authorities);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setSslConfiguration(tls);
    }
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray& frame) { binaryArrived(socket, frame); });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { textArrived(socket, text); });
    connect(socket, &QWebSocket::pong, this,
            [this, socket](quint64, const QByteArray& payload) { pongArrived(socket, payload); });
    // One failure can raise both signals; the first to arrive drops the socket, so the retry is
    // scheduled once.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { connectionFailed(socket); });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket] { connectionFailed(socket); });
    // The socket and its deadline are in place before open(), so that a failure reported from
    // inside it is handled like a later one.
    socket_ = socket;
    handshake_ = clock_.wait(handshakeSeconds, [this, socket] { connectionFailed(socket, true); });
    socket->open(*url);
}

void RemotePipe::firstMessage(QWebSocket* socket)
{
    // The pending handshake wait doubles as the mark that nothing has come yet. Without this
    // return each later frame would restart the ping cycle.
    if (!handshake_) return;
    handshake_.reset();
    schedulePing(socket);
}

void RemotePipe::schedulePing(QWebSocket* socket)
{
    awaitedPong_.reset();
    keepalive_ = clock_.wait(pingSeconds, [this, socket] { ping(socket); });
}

void RemotePipe::ping(QWebSocket* socket)
{
    if (stopped_ || socket != socket_) return;
    // The number ties a pong to its ping: a repeated pong for "1" is ignored while "2" is awaited.
    QByteArray payload = QByteArray::number(++pings_);
    awaitedPong_ = payload;
    // No pong in time: the connection no longer carries data, whatever its socket says.
    keepalive_ = clock_.wait(pongSeconds, [this, socket] { connectionFailed(socket, true); });
    socket->ping(payload);
}

void RemotePipe::pongArrived(QWebSocket* socket, const QByteArray& payload)
{
    if (stopped_ || socket != socket_ || !awaitedPong_ || payload != *awaitedPong_) return;
    schedulePing(socket);
}

void RemotePipe::dropSocket(bool silent)
{
    handshake_.reset();
    keepalive_.reset();
    awaitedPong_.reset();
    if (!socket_) return;
    QWebSocket* socket = std::exchange(socket_, nullptr);
    // Nothing this socket still receives reaches the owner.
    socket->disconnect(this);
    if (socket->state() == QAbstractSocket::ConnectedState && !silent) {
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    } else {
        socket->abort();  // never opened, gone or silent: nothing to say goodbye on
    }
    // Deletion is deferred because this can run inside one of the socket's own signals.
    socket->deleteLater();
}

void RemotePipe::connectionFailed(QWebSocket* socket, bool silent)
{
    if (stopped_ || socket != socket_) return;
    dropSocket(silent);
    const QPointer<RemotePipe> self(this);
    // While the direct channel is open the loss goes unreported, but the relay is still retried.
    // If the callback stops or destroys the pipe, no retry is set.
    if (!direct_ && onLost) onLost();
    if (!self || stopped_) return;
    backoff_ = clock_.wait(delay_, [this] {
        backoff_.reset();
        attempt();
    });
}

void RemotePipe::binaryArrived(QWebSocket* socket, const QByteArray& frame)
{
    if (stopped_ || socket != socket_) return;
    // The frame counts as a sign of life before it is opened, so even one that fails to open ends
    // the handshake wait.
    firstMessage(socket);
    receive({reinterpret_cast<const std::uint8_t*>(frame.constData()), static_cast<std::size_t>(frame.size())});
}

void RemotePipe::receive(std::span<const std::uint8_t> frame)
{
    auto message = cipher_.open(frame, otherRole(role_));
    if (!message) return;  // dropped without a report; the connection stays
    if (onMessage) onMessage(*message);
}

void RemotePipe::textArrived(QWebSocket* socket, const QString& text)
{
    if (stopped_ || socket != socket_) return;
    firstMessage(socket);
    if (text == QStringLiteral("ready") || text == QStringLiteral("peer")) {
        const QPointer<RemotePipe> self(this);
        if (onReady) onReady();
        // attempt() may have raised the delay for this connection already. Setting it to 1 here
        // makes the wait after its loss one second, and the attempt that follows raises it to 2.
        if (self) delay_ = 1;
    } else if (text == QStringLiteral("left")) {
        if (!direct_ && onPeerLeft) onPeerLeft();
    }
}

void RemotePipe::send(const LinkMessage& message, bool relayOnly)
{
    if (stopped_) return;
    const auto frame = cipher_.seal(message, role_);
    if (!frame) return;
    if (!direct_ || relayOnly) {
        // Nothing is queued: a message sent between two connections is gone, and an owner that
        // needs it must send it again.
        if (socket_ && socket_->isValid()) {
            socket_->sendBinaryMessage(
                QByteArray(reinterpret_cast<const char*>(frame->data()), static_cast<qsizetype>(frame->size())));
        }
        return;
    }
    if (rtc_) rtc_->call("send", base64Encode(*frame));
}

void RemotePipe::enableDirect(const Uuid& client, const Uuid& session)
{
    if (stopped_) return;
    // A repeated call for the same session leaves the channel alone, even one still being set up.
    if (rtcSession_ && *rtcSession_ == std::make_pair(client, session)) return;
    dropChannel();
    direct_ = false;
    rtc_ = directChannels_();
    rtcSession_ = std::make_pair(client, session);
    DirectChannel* channel = rtc_.get();
    const QPointer<RemotePipe> self(this);
    // Each callback checks that its channel is still the pipe's own.
    const auto current = [self, channel] { return self && !self->stopped_ && self->rtc_.get() == channel; };
    channel->onSignal = [self, current, client, session](const std::string& text) {
        // Signals set the direct channel up, so they take the relay even while direct_ is true.
        if (current()) self->send(LinkMessage::Signal{client, session, text}, true);
    };
    channel->onState = [self, current](bool open) {
        if (!current()) return;
        self->direct_ = open;
        if (self->onPath) self->onPath(open);
    };
    channel->onPacket = [self, current](const Bytes& frame) {
        if (current()) self->receive(frame);
    };
    // Started last, so that a signal raised from inside start() finds its callbacks set.
    channel->start(role_ == LinkRole::phone, origin_.host().toStdString());
}

void RemotePipe::stopDirect()
{
    dropChannel();
    rtcSession_.reset();
    // The owner hears of the change only if the channel was open, and by then channel and session
    // are cleared, so the callback may call enableDirect() again.
    if (std::exchange(direct_, false) && onPath) onPath(false);
}

void RemotePipe::receiveSignal(const Uuid& client, const Uuid& session, const std::string& json)
{
    // Signals left over from an earlier session must not reach the present channel.
    if (stopped_ || !rtc_ || !rtcSession_ || *rtcSession_ != std::make_pair(client, session)) return;
    if (json.size() > maxSignalBytes) return;
    rtc_->call("signal", json);
}

void RemotePipe::dropChannel()
{
    if (!rtc_) return;
    // Moved out first, so rtc_ is already null while the channel stops and a callback still
    // running fails its check for the current channel.
    auto channel = std::move(rtc_);
    channel->onSignal = nullptr;
    channel->onState = nullptr;
    channel->onPacket = nullptr;
    channel->stop();
}

void RemotePipe::stop()
{
    if (stopped_) return;
    // Set before the teardown, since the handlers test it; a second call, such as the destructor's
    // after an owner's stop(), returns above.
    stopped_ = true;
    backoff_.reset();
    dropSocket();
    dropChannel();
    rtcSession_.reset();
    direct_ = false;
}

}  // namespace tovrin
