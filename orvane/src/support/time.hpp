#pragma once
// Time stamps: RFC 3339 reading and writing, the log's millisecond form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::support::time {

// UTC instant with nanosecond resolution, held in 64 bits: from 1677-09-21T00:12:43.145224192Z
// to 2262-04-11T23:47:16.854775807Z. Every way in from outside (text, milliseconds, a file's
// time) checks that range and gives no time for one beyond it, as for text that is not a time.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)"; "t" and " " also separate date
// and time. Fractions beyond nanoseconds are cut. Leap second 60 is refused, and so is a time
// outside the range above.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// The same form as milliseconds since the epoch (the fraction below them cut toward the past),
// for every time it can write: years 0000 to 9999, not only the range above.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction is left out when zero,
// otherwise 3, 6 or 9 digits, as few as show it exactly.
std::string format_rfc3339(Timestamp t);

// "%Y-%m-%dT%H:%M:%S%.3fZ": always three digits of milliseconds.
std::string format_log_time(Timestamp t);

std::int64_t to_unix_millis(Timestamp t);
std::int64_t to_unix_seconds(Timestamp t);
// None outside the range above.
std::optional<Timestamp> from_unix_millis(std::int64_t ms);
// A file's time (seconds and nanoseconds as in struct timespec); none outside the range above.
std::optional<Timestamp> from_unix_time(std::int64_t seconds, std::int64_t nanoseconds);

// Whole seconds from `from` to `to`, truncated toward zero (negative when `to` is earlier). Exact
// for any two instants, where `to - from` in nanoseconds would overflow for ones 292 years apart.
std::int64_t seconds_between(Timestamp from, Timestamp to);

}  // namespace orvane::support::time
