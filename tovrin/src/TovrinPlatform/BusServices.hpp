#pragma once
// Whether a D-Bus service is there to be called, and whether it answers: the
// check behind the start-up lines that name what this machine lacks, and the
// watch on a service that keeps its name but does not answer (stopped, busy,
// swapped out), so the main thread never waits on it for long.

#include "TovrinModel/RetryDelay.hpp"

#include <QDBusConnection>
#include <QHash>
#include <QSet>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tovrin {

// True when `service` owns its name on `bus` now, or the bus starts it on
// demand; false when the bus itself is not connected. Asked of the bus alone,
// so a service that owns its name but does not answer counts as there.
bool busOffers(const QDBusConnection& bus, const QString& service);

// True for the error replies that mean "no answer in time", not a refusal.
bool isLateReply(const QDBusMessage& reply);

// What a call asks, as the key of its purpose: its service, object,
// interface and method, and every argument by type and content (a container
// element by element, a map's entries whatever order they were put in, a
// variant by what it holds). Two calls share it exactly when every argument
// that could change the answer is the same: a scan for a named network is
// not the plain scan. The arguments enter as a digest, so no password in a
// call is kept in a key. A call with an argument that cannot be read so (a
// structure of a registered type, a descriptor) has a key of its own.
QString callPurpose(const QDBusMessage& message);

// One service on one bus, as its callers have found it: answering, or late
// since a call to it ran out of time. Whatever keeps it late (stopped, busy,
// waiting on another service, never answering), the main thread waits on it
// at most once until it has answered a real call again:
//  - A blocking call waits at most `blockingLimit`, and not at all while the
//    service is late. A call it gave up stays in flight, and its answer, when
//    it comes, goes to its `LateAnswer` (to be used, or given back if it is no
//    longer wanted), or else serves the calls for the same purpose made while
//    `answersAgain` tells of it (the callers that failed meanwhile asking
//    again), and no later one: a call made after it came asks anew, so an
//    answer never stands stale for a much later call.
//  - An asynchronous call (`send`) never holds the main thread: its answer
//    goes to the caller whenever it comes, however late.
//  - One call per purpose is in flight: while one waits, another for the same
//    purpose is not sent (a blocking one fails at once, an asynchronous one
//    takes the awaited answer), so nothing pending grows with time.
//  - A real answer (even a refusal) ends the lateness and emits `answersAgain`
//    (what failed meanwhile can be tried again). So does another process
//    taking the name.
//  - A reply that says "no answer in time" (a caller's own time-out, or the
//    service's own wait on another) is retried after a wait that doubles from
//    1 s to 30 s (RetryDelay): then a Peer.Ping, which a stopped service
//    answers only once it goes on, and on its answer `answersAgain`, while
//    the service stays late until a real call is answered.
class LateService final : public QObject {
    Q_OBJECT

public:
    // How long a blocking call may hold the main thread.
    static constexpr std::chrono::milliseconds blockingLimit{1000};

    LateService(QDBusConnection bus, QString service, QObject* parent = nullptr);

    // What to do with the answer to a call that was given up (a late
    // Inhibit's descriptor, cookie or handle: kept if still wanted, else
    // given back at once). Called with real answers and refusals, before
    // `answersAgain`. Without one, the answer serves the calls made while
    // `answersAgain` tells of it: right for a read, never for a call that
    // changes something, which passes `notKept()`.
    using LateAnswer = std::function<void(const QDBusMessage& reply)>;
    // For a call that changes something: its late answer stands for no other
    // call (a new one is sent anew once it has come), and holds nothing the
    // listeners need be told of.
    static LateAnswer notKept();

    // `message` sent and its reply awaited as said above; a NoReply error
    // when it was not had in time. `purpose` tells calls apart that must not
    // wait together: by default the whole call (`callPurpose`); a caller
    // names one of its own where an answer serves calls that differ (a late
    // inhibitor taken whatever the reason it was asked with).
    QDBusMessage call(const QDBusMessage& message, LateAnswer lateAnswer = {}, QString purpose = {});
    // `message` sent without waiting; `answer` gets its reply whenever it
    // comes (no time-out: an error only when the service goes). Unanswered
    // after `lateAfter`, the service is late until it answers. While a call
    // for `purpose` is awaited nothing is sent: the latest `answer` takes its
    // reply, the earlier one's is not called.
    void send(const QDBusMessage& message, LateAnswer answer, QString purpose = {},
              std::chrono::milliseconds lateAfter = blockingLimit);
    // A reply got elsewhere (an asynchronous call of the caller's own): one
    // that ran out of time makes the service late, a real one ends that.
    void note(const QDBusMessage& reply);
    bool isLate() const { return late_; }
    // Whether a call for `purpose` waits for its answer.
    bool inFlight(const QString& purpose) const { return inFlight_.contains(purpose); }
    // How many calls given up are still awaited: at most one per purpose.
    qsizetype awaited() const { return inFlight_.size(); }
    const QString& service() const { return service_; }

signals:
    void answersAgain();

private:
    // A real answer: no longer late; `evenIfNotLate` emits `answersAgain`
    // even when it was not (a late answer waits to be used).
    void answered(bool evenIfNotLate);
    void becomeLate();
    void retryLater();
    void ping();
    QString purposeOf(const QDBusMessage& message, QString purpose) const;
    // What `notKept()` holds, told apart from a real taker.
    struct NotKept {
        void operator()(const QDBusMessage&) const {}
    };

    QDBusConnection bus_;
    QString service_;
    bool late_ = false;
    // The calls given up and still awaited, by purpose, with what takes
    // their answer.
    QHash<QString, LateAnswer> inFlight_;
    // Answers that came late with no `LateAnswer`, by purpose, while
    // `answersAgain` tells of them.
    QHash<QString, QDBusMessage> kept_;
    // Purposes a caller asked for while their call was awaited.
    QSet<QString> askedWhileAwaited_;
    RetryDelay retryDelay_;
    QTimer retry_;
    bool pinging_ = false;
};

}  // namespace tovrin
