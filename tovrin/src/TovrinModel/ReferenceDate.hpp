#pragma once
// Points in time as stored in the application's records: seconds, with
// fraction, since 2001-01-01 00:00:00 UTC. Keeping the stored number itself
// (a double) as the representation makes a decoded date re-encode to the very
// same number.

#include <chrono>

namespace tovrin {

struct ReferenceClock {
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<double>;
    using time_point = std::chrono::time_point<ReferenceClock>;
    static constexpr bool is_steady = false;

    // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
    static constexpr double unixOffset = 978307200.0;

    static time_point fromSeconds(double secondsSinceReferenceDate) {
        return time_point(duration(secondsSinceReferenceDate));
    }
    static double seconds(time_point t) { return t.time_since_epoch().count(); }

    static time_point fromSystem(std::chrono::system_clock::time_point t) {
        const auto sinceUnixEpoch = std::chrono::duration_cast<duration>(t.time_since_epoch()).count();
        return fromSeconds(sinceUnixEpoch - unixOffset);
    }
    static double unixSeconds(time_point t) { return seconds(t) + unixOffset; }

    static time_point now() { return fromSystem(std::chrono::system_clock::now()); }
};

using ReferenceDate = ReferenceClock::time_point;

}  // namespace tovrin
