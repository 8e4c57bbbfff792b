#pragma once
// How long the "always" mode keeps the machine awake.

#include <array>
#include <optional>
#include <string_view>

namespace tovrin {

enum class KeepDuration {
    minutes15,
    minutes30,
    hour1,
    hours2,
    hours5,
    indefinite,
};

inline constexpr std::array<KeepDuration, 6> allKeepDurations{
    KeepDuration::minutes15, KeepDuration::minutes30, KeepDuration::hour1,
    KeepDuration::hours2,    KeepDuration::hours5,    KeepDuration::indefinite,
};

std::string_view rawValue(KeepDuration duration);
// Exact, case-sensitive match of a raw value; none for anything else.
std::optional<KeepDuration> keepDurationFromRawValue(std::string_view text);
// The length in seconds; none for indefinite.
std::optional<double> seconds(KeepDuration duration);

}  // namespace tovrin
