/*
 * Turns the chosen mode into actions on the client through one loop of checks. The timer, a wake,
 * start() and a mode change all end in refresh(), which marks a check as pending and launches
 * work() if no worker runs. work() awaits reconcile() until nothing is pending, and reconcile()
 * reads the status, publishes it and applies what the policy asks for. Each co_await may outlive
 * the controller or its mode, so self and generation_ are tested after it before members are
 * touched.
 */
#include "Tovrin/Tailscale/TailscaleController.hpp"

#include "Tovrin/Look/Strings.hpp"

#include <QTimer>

#include <time.h>

namespace tovrin {

KeeperClock::Duration SystemKeeperClock::now()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::unique_ptr<QObject> SystemKeeperClock::repeat(std::chrono::milliseconds period, std::function<void()> fire)
{
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::CoarseTimer);
    // The timer is also the connection's context, so destroying the returned object ends the calls
    // and frees the callback.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(fire));
    timer->start(period);
    return timer;
}

TailscaleController::TailscaleController(std::shared_ptr<UserDefaults> defaults,
                                         std::shared_ptr<TailscaleClient> client, std::shared_ptr<KeeperClock> clock,
                                         std::shared_ptr<WakeNotifier> wake, QObject* parent)
    : QObject(parent),
      defaults_(std::move(defaults)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      wake_(std::move(wake))
{
    if (auto stored = defaults_->stringValue(modeKey)) {
        if (auto mode = tailscaleModeFromRawValue(*stored)) {
            preferredMode_ = *mode;
        }
    }
}

TailscaleController::~TailscaleController()
{
    stop();
}

void TailscaleController::start()
{
    if (repeater_) {
        return;
    }
    QPointer<TailscaleController> self(this);
    repeater_ = clock_->repeat(checkPeriod, [self] {
        if (self) {
            self->refresh();
        }
    });
    if (wake_) {
        wakeConnection_ = connect(wake_.get(), &WakeNotifier::woke, this, &TailscaleController::refresh);
    }
    // Must follow the assignment of repeater_: refresh() does nothing while that is null.
    refresh();
}

void TailscaleController::stop()
{
    if (!repeater_) {
        return;
    }
    repeater_.reset();
    disconnect(wakeConnection_);
    // Bumped before cancel(), so a check that resumes because of the cancellation already finds
    // itself stale.
    ++generation_;
    pending_ = false;
    client_->cancel();
}

void TailscaleController::select(TailscaleMode mode)
{
    if (mode == mode_) {
        return;
    }
    preferredMode_ = mode;
    defaults_->setString(modeKey, std::string(rawValue(mode)));
    applyPreferredMode();
}

void TailscaleController::applyPreferredMode()
{
    if (preferredMode_ == mode_) {
        return;
    }
    mode_ = preferredMode_;
    // Logged before anything reacts to the new mode.
    report(title(mode_));
    emit changed();
    ++generation_;
    // The back-off belonged to the old mode. If a failure at 100 s held attempts until 160 s, a
    // mode chosen at 110 s may still act at once.
    nextAttempt_.reset();
    setActionFailed(false);
    client_->cancel();
    refresh();
}

void TailscaleController::refresh()
{
    if (!repeater_) {
        return;
    }
    pending_ = true;
    if (workerRunning_) {
        return;
    }
    // Set before work() is called, because the coroutine runs at once up to its first suspension
    // and a nested refresh() must not start a second worker. Dropping the returned task does not
    // stop the coroutine.
    workerRunning_ = true;
    (void)work();
}

QCoro::Task<void> TailscaleController::work()
{
    QPointer<TailscaleController> self(this);
    while (self && self->pending_ && self->repeater_) {
        // Cleared before the check, not after, so a request arriving during the await survives and
        // gives another pass.
        self->pending_ = false;
        co_await self->reconcile();
    }
    if (self) {
        self->workerRunning_ = false;
    }
}

QCoro::Task<void> TailscaleController::reconcile()
{
    QPointer<TailscaleController> self(this);
    // The client outlives this check even when the controller does not.
    const std::shared_ptr<TailscaleClient> client = client_;
    const std::int64_t generation = generation_;

    const TailscaleState state = co_await client->status();
    if (!self || self->generation_ != generation) {
        co_return;
    }
    update(state);
    const auto wanted = action(mode_, state);
    if (!wanted) {
        setActionFailed(false);
        nextAttempt_.reset();
        co_return;
    }
    // The back-off holds back the action, not the status already published above. After a failure
    // at 0 s, checks at 15, 30 and 45 s just update the state.
    if (nextAttempt_ && clock_->now() < *nextAttempt_) {
        co_return;
    }

    const bool ok = co_await client->apply(*wanted);
    if (!self || self->generation_ != generation) {
        co_return;
    }
    nextAttempt_ = clock_->now() + (ok ? KeeperClock::Duration(retryAfterSuccess) : KeeperClock::Duration(retryAfterFailure));

    // The status is read again because the result of apply() does not settle the matter: a failed
    // attempt counts as failed only if the policy still wants an action afterwards.
    const TailscaleState after = co_await client->status();
    if (!self || self->generation_ != generation) {
        co_return;
    }
    update(after);
    const bool stillWanted = action(mode_, after).has_value();
    const bool failed = !ok && stillWanted;
    if (failed && !actionFailed_) {
        report(Strings::text("tailscale.actionFailed"));
    }
    setActionFailed(failed);
    if (!stillWanted) {
        nextAttempt_.reset();
    }
}

void TailscaleController::update(TailscaleState state)
{
    if (state == state_) {
        return;
    }
    state_ = state;
    emit changed();
    report(title(state));
}

void TailscaleController::setActionFailed(bool failed)
{
    if (failed == actionFailed_) {
        return;
    }
    actionFailed_ = failed;
    emit changed();
}

void TailscaleController::report(const std::string& text)
{
    if (onEvent) {
        onEvent(text);
    }
}

std::string title(TailscaleState state)
{
    switch (state) {
    case TailscaleState::checking:
        return Strings::text("wifi.Checking…");
    case TailscaleState::connected:
        return Strings::text("wifi.Connected");
    case TailscaleState::connecting:
        return Strings::text("wifi.Connecting");
    default:
        return Strings::text("tailscale." + std::string(caseName(state)));
    }
}

std::string title(TailscaleMode mode)
{
    return Strings::text("tailscale." + std::string(rawValue(mode)));
}

}  // namespace tovrin
