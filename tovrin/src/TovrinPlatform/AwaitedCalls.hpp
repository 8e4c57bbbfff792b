#pragma once
// Asynchronous calls to a service whose callers each wait a limit of their
// own (NetworkManager's reads and joins, systemd's answers about Tailscale's
// unit), one call per purpose in flight. A caller that stops waiting does not
// end the call: it stays in flight (with no time-out of its own; the bus ends
// it with an error should the service go), and a later caller for the same
// purpose waits on it instead of sending another, so its answer, however
// late, serves whoever waits when it comes, and a service that answers
// slowly or never holds at most one call per purpose, however often its
// callers ask.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QHash>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>

namespace tovrin {

class AwaitedCalls final : public QObject {
    Q_OBJECT

public:
    explicit AwaitedCalls(QDBusConnection bus, QObject* parent = nullptr);

    // The reply to `message`, or a NoReply error when none came within
    // `limit`. While a call for the same purpose is in flight nothing is
    // sent: this caller waits on that call's answer. The purpose is the
    // whole call (`callPurpose`): every argument, maps and arrays by their
    // content, so a call whose answer could differ (a scan for a named
    // network beside the plain scan, another network's) is sent of its own.
    QCoro::Task<QDBusMessage> call(QDBusMessage message, std::chrono::milliseconds limit);

    // How many calls are in flight now: at most one per purpose.
    qsizetype inFlight() const { return calls_.size(); }

private:
    QDBusConnection bus_;
    // A call counts as in flight until its answer is in, not until the main
    // thread has heard of it: an answer already in is never handed to a
    // later caller. `id` tells a call from the one sent anew after it.
    struct InFlight {
        QDBusPendingCall call;
        quint64 id = 0;
    };
    QHash<QString, InFlight> calls_;
    quint64 sent_ = 0;
};

}  // namespace tovrin
