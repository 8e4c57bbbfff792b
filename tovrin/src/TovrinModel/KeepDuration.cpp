/*
 * Maps each duration to its text form and back, and to a length in seconds. Parsing walks
 * allKeepDurations and compares with rawValue, so a spelling lives in one switch, and a duration
 * left out of that array would never parse.
 */
#include "TovrinModel/KeepDuration.hpp"

namespace tovrin {

std::string_view rawValue(KeepDuration duration)
{
    switch (duration) {
    case KeepDuration::minutes15:
        return "minutes15";
    case KeepDuration::minutes30:
        return "minutes30";
    case KeepDuration::hour1:
        return "hour1";
    case KeepDuration::hours2:
        return "hours2";
    case KeepDuration::hours5:
        return "hours5";
    case KeepDuration::indefinite:
        return "indefinite";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "hour1";
}

std::optional<KeepDuration> keepDurationFromRawValue(std::string_view text)
{
    for (KeepDuration duration : allKeepDurations) {
        if (rawValue(duration) == text) {
            return duration;
        }
    }
    return std::nullopt;
}

std::optional<double> seconds(KeepDuration duration)
{
    switch (duration) {
    case KeepDuration::minutes15:
        return 900;
    case KeepDuration::minutes30:
        return 1800;
    case KeepDuration::hour1:
        return 3600;
    case KeepDuration::hours2:
        return 7200;
    case KeepDuration::hours5:
        return 18000;
    case KeepDuration::indefinite:
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tovrin
