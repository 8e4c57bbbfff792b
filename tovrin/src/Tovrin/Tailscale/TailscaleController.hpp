#pragma once
// The Tailscale keeper: while started it checks the client every 15 seconds
// and when the machine wakes, publishes the client's state, and carries out
// what the mode asks for (up, down, or start the daemon), waiting 15 seconds
// after an attempt that worked and 60 after one that failed. It reports state
// changes, mode changes and the first failure of a run of failures through
// onEvent. The user's mode is kept under "tailscale.mode.v1".
//
// Main thread only. One worker runs checks one after another; requests that
// arrive during a check fold into one more. A generation number, bumped by
// stop() and every mode change, makes a check whose world has changed drop its
// results.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "Tovrin/Tailscale/TailscaleClient.hpp"
#include "TovrinModel/TailscalePolicy.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinPlatform/WakeNotifier.hpp"

#include <QCoroTask>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#endif

namespace tovrin {

// The keeper's sense of time: a clock that keeps counting while the machine
// sleeps (so a back-off does not outlast a night), and a repeating call.
// Tests drive a manual one.
class KeeperClock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~KeeperClock() = default;
    virtual Duration now() = 0;
    // Calls `fire` every `period` until the returned object is destroyed.
    virtual std::unique_ptr<QObject> repeat(std::chrono::milliseconds period, std::function<void()> fire) = 0;
};

// CLOCK_BOOTTIME and a coarse QTimer (well within the 2-second tolerance).
class SystemKeeperClock final : public KeeperClock {
public:
    Duration now() override;
    std::unique_ptr<QObject> repeat(std::chrono::milliseconds period, std::function<void()> fire) override;
};

class TailscaleController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view modeKey = "tailscale.mode.v1";
    static constexpr std::chrono::milliseconds checkPeriod = std::chrono::seconds(15);
    static constexpr std::chrono::seconds retryAfterSuccess{15};
    static constexpr std::chrono::seconds retryAfterFailure{60};

    // Reads the stored mode (monitor when absent or not exactly a mode);
    // starts nothing and sends no event. The mode in force stays monitor
    // until applyPreferredMode(). `wake` may be null.
    TailscaleController(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<TailscaleClient> client,
                        std::shared_ptr<KeeperClock> clock = std::make_shared<SystemKeeperClock>(),
                        std::shared_ptr<WakeNotifier> wake = nullptr, QObject* parent = nullptr);
    ~TailscaleController() override;

    // Periodic checks, the wake check and one check at once. Twice is once.
    void start();
    // Stops the checks, drops the results of the check in flight and kills
    // its tool run. The state, mode and failure note stay.
    void stop();
    bool isStarted() const { return repeater_ != nullptr; }

    // The user's or the phone's choice: stored and applied unless it is the
    // mode in force.
    void select(TailscaleMode mode);
    // Makes the mode in force follow the stored choice.
    void applyPreferredMode();
    // Asks for a check; nothing while not started.
    void refresh();

    TailscaleMode mode() const { return mode_; }
    TailscaleMode preferredMode() const { return preferredMode_; }
    TailscaleState state() const { return state_; }
    // The last attempt failed and the client is still not where the mode wants it.
    bool actionFailed() const { return actionFailed_; }
    // A check is running.
    bool isChecking() const { return workerRunning_; }

    // A state, mode or failure text to report.
    std::function<void(const std::string&)> onEvent;

signals:
    // After any change of mode(), state() or actionFailed().
    void changed();

private:
    QCoro::Task<void> work();
    QCoro::Task<void> reconcile();
    void update(TailscaleState state);
    void setActionFailed(bool failed);
    void report(const std::string& text);

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<TailscaleClient> client_;
    std::shared_ptr<KeeperClock> clock_;
    std::shared_ptr<WakeNotifier> wake_;
    TailscaleMode mode_ = TailscaleMode::monitor;
    TailscaleMode preferredMode_ = TailscaleMode::monitor;
    TailscaleState state_ = TailscaleState::checking;
    bool actionFailed_ = false;
    // Present exactly while started.
    std::unique_ptr<QObject> repeater_;
    QMetaObject::Connection wakeConnection_;
    bool workerRunning_ = false;
    std::int64_t generation_ = 0;
    bool pending_ = false;
    // No action is attempted before this time; none is the distant past.
    std::optional<KeeperClock::Duration> nextAttempt_;
};

// "Checking…", "Connected", "Connecting", else the text of "tailscale.<case>".
std::string title(TailscaleState state);
// The text of "tailscale.<raw value>".
std::string title(TailscaleMode mode);

}  // namespace tovrin
