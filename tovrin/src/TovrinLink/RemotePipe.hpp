#pragma once
// One side's connection to the other through the relay, with an optional
// direct channel. Sealed messages go out as binary frames to
// <ws|wss>://<origin host>/v1/<room>/<role>; whatever does not open is
// dropped. A failed connection is retried forever, waiting 1, 2, 4, 8, 12,
// 12, … seconds on a clock that counts through suspend; a "ready" or "peer"
// from the relay starts the back-off again from 1 second.
//
// A relay that goes silent is noticed, since nothing else would notice it:
// QWebSocket waits for ever, and a connection that stops carrying data (a
// Wi-Fi change, a NAT that forgets it without a reset) never fails by itself.
// So a connection counts as failed when the relay's first message has not
// come within `handshakeSeconds` of the attempt, and, once it has, when a
// WebSocket ping (sent `pingSeconds` after the last pong) is not answered
// within `pongSeconds`. Every WebSocket server answers pings by itself. The
// waits are on the pipe's clock, which counts through suspend: after a
// resume the next ping goes out at once.
//
// Main thread only. Owners set the callbacks before start(), may call send()
// or stop() from inside one, and call stop() before they let the pipe go
// (destroying it stops it too). After stop() no callback runs, not even for a
// frame already on its way.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>

#include "TovrinModel/Uuid.hpp"
#include "TovrinLink/DirectChannel.hpp"
#include "TovrinLink/LinkClock.hpp"
#include "TovrinLink/LinkMessage.hpp"
#include "TovrinLink/LinkRole.hpp"
#include "TovrinLink/WireCipher.hpp"

class QWebSocket;

namespace tovrin {

// Which certificate authorities a TLS relay may be signed by. Qt checks the
// certificate and the host name; errors are never ignored.
struct RelayTrust {
    bool systemAuthorities = true;
    QList<QSslCertificate> extraAuthorities;

    // The application's trust: the system's authorities, and in the simulated
    // world (its folder given) also the relay-ca.pem kept there, when present.
    static RelayTrust forApplication(const QString& simulatedFolder = {});
};

class RemotePipe : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxFrameBytes = 65536;
    static constexpr int maxBackoffSeconds = 12;
    static constexpr std::size_t maxSignalBytes = 39999;
    // From an attempt to the relay's first message: far beyond any working
    // relay's handshake and "ready", even over a slow mobile path.
    static constexpr double handshakeSeconds = 30;
    // A silent connection is noticed within pingSeconds + pongSeconds.
    static constexpr double pingSeconds = 10;
    static constexpr double pongSeconds = 6;

    // Connects nothing. The clock must outlive the pipe.
    RemotePipe(QUrl origin, std::span<const std::uint8_t> key, LinkRole role, LinkClock& clock,
               RelayTrust trust = {}, DirectChannelFactory directChannels = {}, QObject* parent = nullptr);
    ~RemotePipe() override;

    std::function<void(const LinkMessage&)> onMessage;
    std::function<void()> onReady;
    std::function<void()> onPeerLeft;
    std::function<void()> onLost;
    std::function<void(bool)> onPath;

    bool direct() const { return direct_; }
    LinkRole role() const { return role_; }
    const QUrl& origin() const { return origin_; }
    const WireCipher& cipher() const { return cipher_; }
    // The relay URL, or none when the origin cannot make one.
    std::optional<QUrl> relayUrl() const;

    // Begins connecting; nothing when already started or stopped, or when the
    // origin makes no relay URL.
    void start();
    // Ends the pipe for good; calls no callback.
    void stop();
    // Seals and sends; a message that does not seal, or has nowhere to go, is dropped.
    void send(const LinkMessage& message, bool relayOnly);
    // Starts the direct channel for one link session, unless it runs for it already.
    void enableDirect(const Uuid& client, const Uuid& session);
    // Stops the direct channel, if one runs, and goes back to the relay.
    void stopDirect();
    // Hands a signalling text to the direct channel of that session.
    void receiveSignal(const Uuid& client, const Uuid& session, const std::string& json);

private:
    void attempt();
    // `silent`: the relay stopped answering, so no close frame is sent.
    void connectionFailed(QWebSocket* socket, bool silent = false);
    void binaryArrived(QWebSocket* socket, const QByteArray& frame);
    void textArrived(QWebSocket* socket, const QString& text);
    // Ends the wait for the relay's first message and starts the pings.
    void firstMessage(QWebSocket* socket);
    void schedulePing(QWebSocket* socket);
    void ping(QWebSocket* socket);
    void pongArrived(QWebSocket* socket, const QByteArray& payload);
    void receive(std::span<const std::uint8_t> frame);
    void dropSocket(bool silent = false);
    void dropChannel();

    QUrl origin_;
    LinkRole role_;
    WireCipher cipher_;
    LinkClock& clock_;
    RelayTrust trust_;
    DirectChannelFactory directChannels_;

    bool started_ = false;
    bool stopped_ = false;
    bool direct_ = false;
    int delay_ = 1;
    int attempts_ = 0;
    QWebSocket* socket_ = nullptr;
    std::unique_ptr<LinkWait> backoff_;
    // The deadline of the current socket's opening handshake and the relay's first message.
    std::unique_ptr<LinkWait> handshake_;
    // Once the relay has spoken: the wait for the next ping, or for the pong of the last.
    std::unique_ptr<LinkWait> keepalive_;
    // The payload of the ping whose pong is awaited, if one is.
    std::optional<QByteArray> awaitedPong_;
    std::uint64_t pings_ = 0;
    std::unique_ptr<DirectChannel> rtc_;
    std::optional<std::pair<Uuid, Uuid>> rtcSession_;
};

}  // namespace tovrin
