#include "TovrinPlatform/AwaitedCalls.hpp"

#include "TovrinPlatform/BusServices.hpp"

#include <QCoroSignal>
#include <QDBusError>
#include <QDBusPendingCallWatcher>

#include <limits>
#include <utility>

namespace tovrin {

namespace {

// A call in flight waits for its answer as long as the service lives.
constexpr int untilAnswered = std::numeric_limits<int>::max();

}  // namespace

AwaitedCalls::AwaitedCalls(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

QCoro::Task<QDBusMessage> AwaitedCalls::call(QDBusMessage message, std::chrono::milliseconds limit)
{
    const QString purpose = callPurpose(message);
    auto waiting = calls_.find(purpose);
    // An answer that is already in (its watcher not yet told) may be stale
    // for this caller: asked anew.
    if (waiting == calls_.end() || waiting->call.isFinished()) {
        const quint64 id = ++sent_;
        waiting = calls_.insert(purpose, InFlight{bus_.asyncCall(message, untilAnswered), id});
        // Out of flight once answered, whoever waits on it by then.
        auto* done = new QDBusPendingCallWatcher(waiting->call, this);
        connect(done, &QDBusPendingCallWatcher::finished, this, [this, purpose, id](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            if (auto call = calls_.find(purpose); call != calls_.end() && call->id == id) {
                calls_.erase(call);
            }
        });
    }
    QDBusPendingCall pending = waiting->call;
    if (!pending.isFinished()) {
        QDBusPendingCallWatcher answer(pending);
        (void)co_await qCoro(&answer, &QDBusPendingCallWatcher::finished, limit);
    }
    if (!pending.isFinished()) {
        co_return message.createErrorReply(QDBusError::NoReply,
                                           message.service() + QStringLiteral(" has not answered yet"));
    }
    co_return pending.reply();
}

}  // namespace tovrin
