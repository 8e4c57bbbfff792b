#pragma once
// The deadline of the "always" mode and the text of the time left.

#include <chrono>
#include <string>

namespace tovrin {

struct Countdown {
    using Clock = std::chrono::system_clock;

    Clock::time_point deadline;

    // Seconds from `now` to the deadline, never negative.
    double remaining(Clock::time_point now) const;
    bool isExpired(Clock::time_point now) const;

    friend bool operator==(const Countdown&, const Countdown&) = default;
};

// "mm:ss" under an hour, else "h:mm:ss" (hours not limited to 24), after
// rounding to the nearest second with halves away from zero. Takes a finite,
// non-negative number of seconds.
std::string formatRemaining(double seconds);

}  // namespace tovrin
