#pragma once
// Answers STUN binding requests (RFC 5389) on UDP, for the direct channel's
// trials on one machine: the answer names the address the request came from.

#include <QObject>

class QUdpSocket;

namespace tovrin {

class StunResponder : public QObject {
    Q_OBJECT
public:
    explicit StunResponder(QObject* parent = nullptr);
    // Binds 127.0.0.1:`port`; false when the port cannot be had.
    bool listen(quint16 port = 3478);
    quint16 port() const;

private:
    void answer();
    QUdpSocket* socket_ = nullptr;
};

}  // namespace tovrin
