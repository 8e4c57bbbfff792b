#pragma once
// A TCP proxy on 127.0.0.1 in front of a relay, for the tests of a relay that
// goes silent. stall() makes every connection open through it stop carrying
// data, both ways, without closing either end: what a Wi-Fi change or a NAT
// that forgets a connection without a reset does. Connections made later pass
// again. With `holdAfterHandshake` set, a new connection carries the client's
// opening handshake and the relay's answer to it (plain WebSocket only), and
// nothing after: a relay that accepts the WebSocket and never says a word.
// The relay's end of a stalled connection stays open, as the relay would see it.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <memory>
#include <vector>

namespace tovrin::linktest {

class StallingProxy {
public:
    explicit StallingProxy(quint16 target) : target_(target) {}
    ~StallingProxy()
    {
        for (auto& pair : pairs_) {
            for (QTcpSocket* socket : {pair->client, pair->relay}) {
                socket->disconnect();
                socket->abort();
                delete socket;
            }
        }
    }

    bool listen()
    {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection()) accept(client);
        });
        return server_.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return server_.serverPort(); }
    // The origin a pipe takes to reach the relay through the proxy.
    QUrl origin(bool tls) const { return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(port())); }

    // Where later connections go.
    void setTarget(quint16 target) { target_ = target; }
    bool holdAfterHandshake = false;

    // Every connection open now stops carrying data, both ways.
    void stall()
    {
        for (auto& pair : pairs_) pair->stalled = true;
    }
    // Connections accepted so far.
    int connections() const { return static_cast<int>(pairs_.size()); }
    // Connections whose handshake answer went through and that hold everything after it.
    int held() const
    {
        int count = 0;
        for (const auto& pair : pairs_) count += pair->answered && pair->stalled ? 1 : 0;
        return count;
    }
    // Whether the client's end of connection `index` is still open.
    bool clientOpen(std::size_t index) const
    {
        return index < pairs_.size() && pairs_[index]->client->state() == QAbstractSocket::ConnectedState;
    }

private:
    struct Pair {
        QTcpSocket* client = nullptr;
        QTcpSocket* relay = nullptr;
        bool stalled = false;
        bool hold = false;
        bool answered = false;
        QByteArray early;  // from the client, before the relay's end is up
        QByteArray answer;  // the relay's answer, until its end is found
    };

    void accept(QTcpSocket* client)
    {
        client->setParent(nullptr);
        auto pair = std::make_unique<Pair>();
        Pair* p = pair.get();
        p->client = client;
        p->relay = new QTcpSocket;
        p->hold = holdAfterHandshake;
        pairs_.push_back(std::move(pair));

        QObject::connect(client, &QTcpSocket::readyRead, client, [p] {
            const QByteArray data = p->client->readAll();
            if (p->stalled) return;
            if (p->relay->state() == QAbstractSocket::ConnectedState) {
                p->relay->write(data);
            } else {
                p->early += data;
            }
        });
        QObject::connect(p->relay, &QTcpSocket::connected, p->relay, [p] {
            if (!p->stalled && !p->early.isEmpty()) p->relay->write(p->early);
            p->early.clear();
        });
        QObject::connect(p->relay, &QTcpSocket::readyRead, p->relay, [p] {
            QByteArray data = p->relay->readAll();
            if (p->stalled) return;
            if (p->hold) {
                p->answer += data;
                const auto end = p->answer.indexOf("\r\n\r\n");
                if (end < 0) return;
                p->client->write(p->answer.left(end + 4));
                p->answered = true;
                p->stalled = true;
                return;
            }
            p->client->write(data);
        });
        // A closed end closes the other, unless the connection stalled: then nobody hears of it.
        QObject::connect(client, &QTcpSocket::disconnected, client, [p] {
            if (!p->stalled) p->relay->disconnectFromHost();
        });
        QObject::connect(p->relay, &QTcpSocket::disconnected, p->relay, [p] {
            if (!p->stalled) p->client->disconnectFromHost();
        });
        p->relay->connectToHost(QHostAddress::LocalHost, target_);
    }

    quint16 target_;
    QTcpServer server_;
    std::vector<std::unique_ptr<Pair>> pairs_;
};

}  // namespace tovrin::linktest
