#pragma once
// A WebSocket relay for tests and trials, on 127.0.0.1 only.
//
// Path /v1/<64 lower-case hex>/<mac|phone>; anything else is refused. A new
// connection gets "ready"; once both roles of a room are there both get
// "peer"; when one goes, the other gets "left". A newer connection of a role
// replaces the older. Binary frames go unchanged to the other role (dropped
// when it is absent); a frame over 65536 bytes closes its sender with 1009.
// A room is forgotten when its last member leaves. Connections are capped,
// per client address and in all: one past a cap is closed at once with 1008
// (policy) and a reason that names the cap. A connection counts against the
// caps from the moment it is accepted, and must finish its TLS and WebSocket
// handshakes within a deadline; a newcomer that finds a cap taken up by
// unfinished handshakes closes the oldest of them, so connections that never
// start their handshake cannot keep a real client out.
//
// In-process, tests can also watch and meddle: every frame is recorded, a
// filter may change or drop it, and frames, texts and disconnections can be
// injected.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace tovrin {

class TestRelay : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxFrameBytes = 65536;
    static constexpr int defaultMaxConnections = 256;
    static constexpr int defaultMaxPerAddress = 64;
    static constexpr int defaultHandshakeSeconds = 10;

    struct Limits {
        int connections = defaultMaxConnections;
        int perAddress = defaultMaxPerAddress;
        // A connection that sends no frame for this long is dropped (0: never).
        // For tests of the link's keepalive, as relays on the way do.
        int idleSeconds = 0;
        // How long a connection may take to finish its TLS and WebSocket
        // handshakes before it is closed.
        int handshakeSeconds = defaultHandshakeSeconds;
    };

    struct Frame {
        QString room;
        QString from;  // "mac" or "phone"
        QByteArray data;
    };

    explicit TestRelay(QObject* parent = nullptr);
    explicit TestRelay(Limits limits, QObject* parent = nullptr);
    ~TestRelay() override;

    // Listens on 127.0.0.1:`port` (0: any free port), in TLS when a
    // configuration is given. False when the port cannot be had.
    bool listen(quint16 port = 0, std::optional<QSslConfiguration> tls = std::nullopt);
    quint16 port() const;
    // "http://127.0.0.1:PORT", or https with TLS: what a pipe takes as origin.
    QUrl origin() const;

    // Every binary frame sent by a client, in order of arrival.
    const std::vector<Frame>& frames() const { return frames_; }
    // Sees each frame before it is passed on: returns the bytes to pass on
    // (changed or not), or none to drop the frame.
    std::function<std::optional<QByteArray>(const Frame&)> filter;

    // Sends to the connection of `role` in `room`, as the relay; false when absent.
    bool injectBinary(const QString& room, const QString& role, const QByteArray& data);
    bool injectText(const QString& room, const QString& role, const QString& text);
    // Passes a recorded frame on again, to its original destination.
    bool replay(std::size_t index);
    // Drops the connection of `role` in `room` at once (no close handshake).
    bool dropConnection(const QString& room, const QString& role);
    // Whether `role` of `room` is connected.
    bool connected(const QString& room, const QString& role) const;
    // Connections accepted so far, refused ones not counted.
    int acceptedConnections() const { return accepted_; }
    // Connections refused for a cap so far.
    int refusedConnections() const { return refused_; }
    // Connections open now, and rooms with at least one member.
    int openConnections() const { return static_cast<int>(open_.size()); }
    // Connections accepted whose handshakes are not finished yet.
    int unfinishedHandshakes() const { return static_cast<int>(handshakes_.size()); }
    std::size_t rooms() const { return rooms_.size(); }

private:
    struct Room {
        QPointer<QWebSocket> mac;
        QPointer<QWebSocket> phone;
    };
    // A connection that has not finished its handshakes.
    struct Handshake {
        QString address;
        quint16 port = 0;
        std::uint64_t order = 0;  // of arrival
        QTimer* deadline = nullptr;
    };
    void incoming(qintptr descriptor);
    // Counts a new connection against the caps, closing the oldest
    // unfinished handshakes that leave it no room.
    void admit(QTcpSocket* socket);
    void handshakeOver(QTcpSocket* socket);
    void closeHandshake(QTcpSocket* socket);
    void accept();
    void binaryFrom(QWebSocket* socket, const QString& room, const QString& role, const QByteArray& data);
    void closed(QWebSocket* socket, const QString& room, const QString& role);
    QPointer<QWebSocket>& slot(const QString& room, const QString& role);
    QWebSocket* find(const QString& room, const QString& role) const;
    // Why a connection from `address` is refused, or empty when it may stay.
    QString overCap(const QString& address) const;
    void track(QWebSocket* socket, const QString& address);

    QObject* listener_ = nullptr;
    quint16 port_ = 0;
    // Takes each connection once its TLS is up, for the WebSocket handshake.
    QWebSocketServer* server_ = nullptr;
    std::optional<QSslConfiguration> tls_;
    std::map<QTcpSocket*, Handshake> handshakes_;
    std::uint64_t arrivals_ = 0;
    std::map<QString, Room> rooms_;
    std::vector<Frame> frames_;
    int accepted_ = 0;
    int refused_ = 0;
    Limits limits_;
    // Every open connection and the address it came from.
    std::map<QWebSocket*, QString> open_;
};

// For the program and TLS tests: a certificate authority and a certificate for
// 127.0.0.1 signed by it, made in `folder` on first use (ca.pem, cert.pem,
// key.pem) and read from there afterwards. None on failure.
struct RelayCertificates {
    QSslConfiguration server;
    QSslCertificate authority;
};
std::optional<RelayCertificates> relayCertificates(const QString& folder);

}  // namespace tovrin
