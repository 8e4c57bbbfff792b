#pragma once
// The countdown of the "always" mode. The deadline is a wall-clock time read
// again on every tick, never a count of ticks: QTimer does not run while the
// machine is suspended, so the first tick after a resume may end it at once.
// Main thread only.

#include <QObject>
#include <QTimer>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "TovrinModel/Countdown.hpp"


#include <chrono>
#include <functional>
#include <optional>
#endif

namespace tovrin {

class SessionTimer final : public QObject {
    Q_OBJECT
public:
    explicit SessionTimer(std::chrono::milliseconds interval = std::chrono::seconds(1), QObject* parent = nullptr);

    // Replaces any running countdown; none only stops what runs. Calls onTick
    // with the whole duration at once.
    void start(std::optional<double> seconds);
    // Stops without calling anything.
    void cancel();

    const std::optional<Countdown>& countdown() const { return countdown_; }

    std::function<void(double remaining)> onTick;
    std::function<void()> onExpire;

private:
    void tick();

    QTimer timer_;
    std::optional<Countdown> countdown_;
};

}  // namespace tovrin
