/*
 * Measures a countdown against a stored deadline: start() sets it and reports the full length,
 * later ticks report what remains, and the tick that finds it expired calls onExpire instead of
 * onTick.
 */
#include "Tovrin/Shell/SessionTimer.hpp"

namespace tovrin {

SessionTimer::SessionTimer(std::chrono::milliseconds interval, QObject* parent) : QObject(parent)
{
    timer_.setInterval(interval);
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &SessionTimer::tick);
}

void SessionTimer::start(std::optional<double> seconds)
{
    timer_.stop();
    countdown_.reset();
    if (!seconds) {
        return;
    }
    const auto length = std::chrono::duration_cast<Countdown::Clock::duration>(std::chrono::duration<double>(*seconds));
    countdown_ = Countdown{Countdown::Clock::now() + length};
    timer_.start();
    if (onTick) {
        onTick(*seconds);
    }
}

void SessionTimer::cancel()
{
    timer_.stop();
    countdown_.reset();
}

void SessionTimer::tick()
{
    if (!countdown_) {
        return;
    }
    const auto now = Countdown::Clock::now();
    if (countdown_->isExpired(now)) {
        // Cancelled before the callback, so a countdown that onExpire starts is not wiped
        // afterwards.
        cancel();
        if (onExpire) {
            onExpire();
        }
        return;
    }
    if (onTick) {
        onTick(countdown_->remaining(now));
    }
}

}  // namespace tovrin
