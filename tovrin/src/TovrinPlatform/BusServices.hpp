#pragma once
// Whether a D-Bus service is there to be called, and whether it answers: the
// check behind the start-up lines that name what this machine lacks, and the
// watch on a service that keeps its name but does not answer (stopped, busy,
// swapped out), so the main thread never waits on it for long.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace tovrin {

// True when `service` owns its name on `bus` now, or the bus starts it on
// demand; false when the bus itself is not connected. Asked of the bus alone,
// so a service that owns its name but does not answer counts as there.
bool busOffers(const QDBusConnection& bus, const QString& service);

// True for the error replies that mean "no answer in time", not a refusal.
bool isLateReply(const QDBusMessage& reply);

// One service on one bus, as its callers have found it: answering, or late
// since a call to it ran out of time. While it is late, blocking calls fail at
// once instead of waiting again, and a ping waits for it off the main thread;
// when that ping is answered, or another process takes the name, `answering`
// is emitted, and what failed meanwhile can be tried again.
class LateService final : public QObject {
    Q_OBJECT

public:
    // How long a blocking call may hold the main thread.
    static constexpr std::chrono::milliseconds blockingLimit{1000};

    LateService(QDBusConnection bus, QString service, QObject* parent = nullptr);

    // What to do with an answer that comes after its call was given up (a
    // late Inhibit's cookie or handle, to be given back at once).
    using LateAnswer = std::function<void(const QDBusMessage& reply)>;

    // `message` sent and its reply awaited for at most `blockingLimit`; while
    // the service is late, a NoReply error at once. A reply that comes after
    // the wait was given up goes to `lateAnswer`.
    QDBusMessage call(const QDBusMessage& message, LateAnswer lateAnswer = {});
    // A reply got elsewhere (an asynchronous call): a time-out makes the
    // service late.
    void note(const QDBusMessage& reply);
    bool isLate() const { return late_; }
    const QString& service() const { return service_; }

signals:
    void answering();

private:
    void becomeLate();
    void ping();

    QDBusConnection bus_;
    QString service_;
    bool late_ = false;
};

}  // namespace tovrin
