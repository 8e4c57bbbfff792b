#include "TovrinPlatform/BusServices.hpp"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QThread>
#include <QStringList>

#include <limits>
#include <utility>

namespace tovrin {

bool busOffers(const QDBusConnection& bus, const QString& service)
{
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return false;
    }
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(service);
    if (registered.isValid() && registered.value()) {
        return true;
    }
    // A service the bus starts on demand counts too.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

namespace {

// A ping of a late service, and a call given up, wait for their answer as
// long as the service lives (libdbus's infinite time-out): the bus answers
// them with an error when the service goes.
constexpr int lateServicePingMilliseconds = std::numeric_limits<int>::max();

}  // namespace

bool isLateReply(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage) {
        return false;
    }
    const QString name = reply.errorName();
    return name == QDBusError::errorString(QDBusError::NoReply) ||
           name == QDBusError::errorString(QDBusError::Timeout) ||
           name == QDBusError::errorString(QDBusError::TimedOut);
}

LateService::LateService(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service))
{
    if (!bus_.isConnected()) {
        return;
    }
    // A service that comes back as a new process answers again.
    auto* watcher = new QDBusServiceWatcher(service_, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                const bool wasLate = late_;
                late_ = false;
                if (!owner.isEmpty() || wasLate) {
                    emit answering();
                }
            });
}

QDBusMessage LateService::call(const QDBusMessage& message, LateAnswer lateAnswer)
{
    if (late_) {
        return message.createErrorReply(QDBusError::NoReply, service_ + QStringLiteral(" has not answered yet"));
    }
    // Sent with the bus's long time-out, so an answer that comes after the
    // wait below is still seen (and what it grants given back), never lost
    // while the service keeps it. Replies arrive on Qt's bus thread, so the
    // call finishes without this thread's event loop.
    QDBusPendingCall pending = bus_.asyncCall(message, lateServicePingMilliseconds);
    const QDeadlineTimer deadline(blockingLimit);
    while (!pending.isFinished() && !deadline.hasExpired()) {
        QThread::msleep(2);
    }
    if (pending.isFinished()) {
        const QDBusMessage reply = pending.reply();
        note(reply);
        return reply;
    }
    becomeLate();
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [lateAnswer = std::move(lateAnswer)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (lateAnswer && finished->reply().type() == QDBusMessage::ReplyMessage) {
                    lateAnswer(finished->reply());
                }
            });
    return message.createErrorReply(QDBusError::NoReply,
                                    service_ + QStringLiteral(" did not answer within a second"));
}

void LateService::note(const QDBusMessage& reply)
{
    if (isLateReply(reply)) {
        becomeLate();
    }
}

void LateService::becomeLate()
{
    if (late_) {
        return;
    }
    late_ = true;
    ping();
}

void LateService::ping()
{
    const auto message = QDBusMessage::createMethodCall(service_, QStringLiteral("/"),
                                                        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, lateServicePingMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        if (!late_) {
            return;
        }
        if (isLateReply(finished->reply())) {
            ping();
            return;
        }
        // Any answer, even a refusal, shows it runs again (or is gone, which
        // callers learn at once from their next call).
        late_ = false;
        emit answering();
    });
}

}  // namespace tovrin
