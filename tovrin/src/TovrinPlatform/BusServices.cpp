#include "TovrinPlatform/BusServices.hpp"

#include <QAssociativeIterable>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <QStringList>

#include <QSequentialIterable>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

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

namespace {

void appendPart(QByteArray& out, QByteArrayView part)
{
    out += QByteArray::number(part.size());
    out += ':';
    out += part;
}

// One argument as its type's name and its content; false when its content
// cannot be read so.
bool appendArgument(QByteArray& out, const QVariant& value)
{
    const QMetaType type = value.metaType();
    appendPart(out, QByteArrayView(type.name()));
    switch (type.id()) {
    case QMetaType::UnknownType:
        return true;
    case QMetaType::QString:
        appendPart(out, value.toString().toUtf8());
        return true;
    case QMetaType::QByteArray:
        appendPart(out, value.toByteArray());
        return true;
    case QMetaType::Bool:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        appendPart(out, QByteArray::number(value.toLongLong()));
        return true;
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        appendPart(out, QByteArray::number(value.toULongLong()));
        return true;
    case QMetaType::Double:
        appendPart(out, QByteArray::number(std::bit_cast<quint64>(value.toDouble()), 16));
        return true;
    default:
        break;
    }
    if (type == QMetaType::fromType<QDBusVariant>()) {
        return appendArgument(out, value.value<QDBusVariant>().variant());
    }
    if (type == QMetaType::fromType<QDBusObjectPath>()) {
        appendPart(out, value.value<QDBusObjectPath>().path().toUtf8());
        return true;
    }
    if (type == QMetaType::fromType<QDBusSignature>()) {
        appendPart(out, value.value<QDBusSignature>().signature().toUtf8());
        return true;
    }
    if (type == QMetaType::fromType<QDBusArgument>()) {
        // Reading one would use it up before it is sent.
        return false;
    }
    if (value.canView<QAssociativeIterable>()) {
        // A map's entries in an order of their own, not the order they were put in.
        std::vector<QByteArray> entries;
        const auto map = value.value<QAssociativeIterable>();
        for (auto entry = map.begin(); entry != map.end(); ++entry) {
            QByteArray one;
            if (!appendArgument(one, entry.key()) || !appendArgument(one, entry.value())) {
                return false;
            }
            entries.push_back(std::move(one));
        }
        std::sort(entries.begin(), entries.end());
        appendPart(out, QByteArray::number(static_cast<qulonglong>(entries.size())));
        for (const QByteArray& entry : entries) {
            appendPart(out, entry);
        }
        return true;
    }
    if (value.canView<QSequentialIterable>()) {
        QByteArray elements;
        qulonglong count = 0;
        for (const QVariant& element : value.value<QSequentialIterable>()) {
            if (!appendArgument(elements, element)) {
                return false;
            }
            ++count;
        }
        appendPart(out, QByteArray::number(count));
        out += elements;
        return true;
    }
    // A structure of a registered type, a descriptor: not read.
    return false;
}

}  // namespace

QString callPurpose(const QDBusMessage& message)
{
    const QString method = message.service() + QLatin1Char(' ') + message.path() + QLatin1Char(' ') +
                           message.interface() + QLatin1Char('.') + message.member();
    QByteArray arguments;
    for (const QVariant& argument : message.arguments()) {
        if (!appendArgument(arguments, argument)) {
            // Told apart from every other call.
            static std::atomic<quint64> unread{0};
            return method + QStringLiteral(" #%1").arg(++unread);
        }
    }
    return method + QLatin1Char(' ') +
           QString::fromLatin1(QCryptographicHash::hash(arguments, QCryptographicHash::Sha256).toHex());
}

LateService::LateService(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service))
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &LateService::ping);
    if (!bus_.isConnected()) {
        return;
    }
    // A service that comes back as a new process answers again.
    auto* watcher = new QDBusServiceWatcher(service_, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                const bool wasLate = late_;
                late_ = false;
                retryDelay_.reset();
                retry_.stop();
                if (!owner.isEmpty() || wasLate) {
                    emit answersAgain();
                }
            });
}

LateService::LateAnswer LateService::notKept()
{
    return NotKept{};
}

QString LateService::purposeOf(const QDBusMessage& message, QString purpose) const
{
    if (purpose.isEmpty()) {
        purpose = callPurpose(message);
    }
    return purpose;
}

QDBusMessage LateService::call(const QDBusMessage& message, LateAnswer lateAnswer, QString purpose)
{
    purpose = purposeOf(message, std::move(purpose));
    if (auto kept = kept_.find(purpose); kept != kept_.end()) {
        // A caller that failed while it was awaited asks again as the late
        // answer comes: it serves that call.
        return *kept;
    }
    if (auto waiting = inFlight_.find(purpose); waiting != inFlight_.end()) {
        // The answer awaited serves this caller too; the latest caller says
        // what becomes of it.
        if (lateAnswer) {
            *waiting = std::move(lateAnswer);
        }
        askedWhileAwaited_.insert(purpose);
        return message.createErrorReply(QDBusError::NoReply, service_ + QStringLiteral(" has not answered yet"));
    }
    // Sent with the bus's long time-out, so an answer that comes after the
    // wait below is still seen (and used or given back), never lost while the
    // service keeps it. Replies arrive on Qt's bus thread, so the call
    // finishes without this thread's event loop.
    QDBusPendingCall pending = bus_.asyncCall(message, lateServicePingMilliseconds);
    QString giveUp = QStringLiteral(" has not answered yet");
    if (!late_) {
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
        giveUp = QStringLiteral(" did not answer within a second");
    }
    inFlight_.insert(purpose, std::move(lateAnswer));
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, purpose](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusMessage reply = finished->reply();
        const LateAnswer take = inFlight_.take(purpose);
        const bool askedMeanwhile = askedWhileAwaited_.remove(purpose);
        if (isLateReply(reply)) {
            // Gone without answering, or waiting on another service itself.
            if (late_) {
                retryLater();
            }
            return;
        }
        if (take) {
            take(reply);
            // What a caller took is kept only until the listeners have had
            // it: told even when another answer ended the lateness first. A
            // change's answer holds nothing for them.
            answered(take.target<NotKept>() == nullptr);
            return;
        }
        // Kept only while the listeners are told: the callers that failed
        // meanwhile ask again now and have it; a call made later asks anew,
        // as the answer may be stale by then. Told once more, after another
        // answer ended the lateness, only when a caller asked meanwhile: the
        // listeners hear of one return once, whatever order the answers
        // come in.
        kept_.insert(purpose, reply);
        answered(askedMeanwhile);
        kept_.remove(purpose);
    });
    return message.createErrorReply(QDBusError::NoReply, service_ + giveUp);
}

void LateService::send(const QDBusMessage& message, LateAnswer answer, QString purpose,
                       std::chrono::milliseconds lateAfter)
{
    purpose = purposeOf(message, std::move(purpose));
    if (!bus_.isConnected()) {
        // Without the bus a call never finishes: answered as one that
        // failed, later, as a reply would come.
        const QDBusMessage failure = message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no bus"));
        QMetaObject::invokeMethod(
            this, [answer = std::move(answer), failure] { answer(failure); }, Qt::QueuedConnection);
        return;
    }
    if (auto waiting = inFlight_.find(purpose); waiting != inFlight_.end()) {
        *waiting = std::move(answer);
        return;
    }
    inFlight_.insert(purpose, std::move(answer));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, lateServicePingMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, purpose](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusMessage reply = finished->reply();
        const LateAnswer take = inFlight_.take(purpose);
        if (take) {
            take(reply);
        }
        if (!isLateReply(reply)) {
            answered(false);
        } else if (late_) {
            retryLater();
        }
    });
    // Not answered in time: late (its answer is still awaited and used).
    QTimer::singleShot(lateAfter, watcher, [this, watcher] {
        if (!watcher->isFinished()) {
            becomeLate();
            retryLater();
        }
    });
}

void LateService::note(const QDBusMessage& reply)
{
    if (isLateReply(reply)) {
        becomeLate();
        retryLater();
    } else if (late_) {
        answered(false);
    }
}

void LateService::answered(bool evenIfNotLate)
{
    const bool wasLate = std::exchange(late_, false);
    retryDelay_.reset();
    retry_.stop();
    if (wasLate || evenIfNotLate) {
        emit answersAgain();
    }
}

void LateService::becomeLate()
{
    late_ = true;
}

void LateService::retryLater()
{
    if (retry_.isActive() || pinging_) {
        return;
    }
    retry_.start(std::chrono::milliseconds(static_cast<long long>(retryDelay_.next() * 1000)));
}

void LateService::ping()
{
    pinging_ = true;
    const auto message = QDBusMessage::createMethodCall(service_, QStringLiteral("/"),
                                                        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, lateServicePingMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        pinging_ = false;
        if (!late_) {
            return;
        }
        if (isLateReply(finished->reply())) {
            retryLater();
            return;
        }
        // It runs (a stopped service only once it goes on): what failed may
        // be tried again, without waiting, as the service stays late until a
        // real call of it is answered.
        emit answersAgain();
    });
}

}  // namespace tovrin
