#pragma once
// Time stamps: RFC 3339 reading and writing, the log's millisecond form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::support::time {

// UTC instant with nanosecond resolution (years 1678 to 2262).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)"; "t" and " " also separate date
// and time. Fractions beyond nanoseconds are cut. Leap second 60 is refused.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction is left out when zero,
// otherwise 3, 6 or 9 digits, as few as show it exactly.
std::string format_rfc3339(Timestamp t);

// "%Y-%m-%dT%H:%M:%S%.3fZ": always three digits of milliseconds.
std::string format_log_time(Timestamp t);

std::int64_t to_unix_millis(Timestamp t);
std::int64_t to_unix_seconds(Timestamp t);
Timestamp from_unix_millis(std::int64_t ms);

}  // namespace orvane::support::time
