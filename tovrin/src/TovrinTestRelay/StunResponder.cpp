/*
 * Tells each IPv4 sender of a binding request the address and port it was seen from; other
 * datagrams get no answer. listen() has to come first, as it creates the socket the answers go
 * through, and port() is 0 until then.
 */
#include "TovrinTestRelay/StunResponder.hpp"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace tovrin {

namespace {

constexpr quint32 magicCookie = 0x2112A442;

void put16(QByteArray& out, quint16 value)
{
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xff));
}

void put32(QByteArray& out, quint32 value)
{
    put16(out, static_cast<quint16>(value >> 16));
    put16(out, static_cast<quint16>(value & 0xffff));
}

quint16 get16(const QByteArray& in, int at)
{
    // char may be signed: without the casts a byte such as 0xA4 would be sign-extended and spoil
    // the high bits.
    return static_cast<quint16>((static_cast<quint8>(in[at]) << 8) | static_cast<quint8>(in[at + 1]));
}

}  // namespace

StunResponder::StunResponder(QObject* parent) : QObject(parent) {}

bool StunResponder::listen(quint16 port)
{
    socket_ = new QUdpSocket(this);
    connect(socket_, &QUdpSocket::readyRead, this, &StunResponder::answer);
    return socket_->bind(QHostAddress::LocalHost, port);
}

quint16 StunResponder::port() const
{
    return socket_ ? socket_->localPort() : 0;
}

void StunResponder::answer()
{
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram request = socket_->receiveDatagram(1500);
        const QByteArray in = request.data();
        // A binding request: type 0x0001, the magic cookie, a 12-byte transaction id.
        if (in.size() < 20 || get16(in, 0) != 0x0001 || (get16(in, 4) << 16 | get16(in, 6)) != magicCookie) continue;
        bool isV4 = false;
        const quint32 address = request.senderAddress().toIPv4Address(&isV4);
        if (!isV4) continue;
        const auto port = static_cast<quint16>(request.senderPort());

        QByteArray out;
        put16(out, 0x0101);  // binding success response
        put16(out, 12);      // one XOR-MAPPED-ADDRESS attribute
        // The cookie and the transaction id go back unchanged, so the client can match the answer
        // to its request.
        out.append(in.mid(4, 16));
        put16(out, 0x0020);
        put16(out, 8);
        put16(out, 0x0001);  // IPv4
        put16(out, static_cast<quint16>(port ^ (magicCookie >> 16)));
        put32(out, address ^ magicCookie);
        socket_->writeDatagram(out, request.senderAddress(), request.senderPort());
    }
}

}  // namespace tovrin
