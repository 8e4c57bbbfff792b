/*
 * Computes the time left until a deadline and formats it for display.
 */
#include "TovrinModel/Countdown.hpp"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

namespace tovrin {

double Countdown::remaining(Clock::time_point now) const
{
    const double left = std::chrono::duration<double>(deadline - now).count();
    return left < 0 ? 0 : left;
}

bool Countdown::isExpired(Clock::time_point now) const
{
    // The deadline itself counts as expired, matching a remaining time of zero.
    return now >= deadline;
}

std::string formatRemaining(double seconds)
{
    // Rounds before splitting so carries work out: 3599.6 becomes 3600 and prints "1:00:00", not
    // "60:00".
    const std::int64_t total = std::llround(seconds);
    const std::int64_t minutes = (total % 3600) / 60;
    const std::int64_t secs = total % 60;
    if (total < 3600) {
        return fmt::format("{:02}:{:02}", minutes, secs);
    }
    return fmt::format("{}:{:02}:{:02}", total / 3600, minutes, secs);
}

}  // namespace tovrin
