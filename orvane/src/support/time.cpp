/*
 * Converts between instants held as 64-bit nanoseconds and RFC 3339 text, Unix milliseconds and
 * Unix seconds. Both text readers go through parse_parts, which keeps seconds and nanoseconds
 * apart, so the millisecond reader can serve years a Timestamp cannot hold. Conversions into a
 * Timestamp that could leave its range are computed in __int128 and narrowed by in_range, which
 * gives nullopt instead of wrapping. Both writers take their fields from split. Counts before 1970
 * are negative and round toward the past, except in seconds_between.
 */
#include "support/time.hpp"

#include <limits>

#include <fmt/format.h>

namespace orvane::support::time {
namespace {

using namespace std::chrono;

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// Reads exactly n ASCII digits at pos, accepting no sign or space. The length is checked first, so
// a caller may pass a pos beyond the end; on failure out keeps its old value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Nanoseconds since the epoch, given wide, as a Timestamp when it holds them.
std::optional<Timestamp> in_range(__int128 ns) {
    if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return Timestamp{nanoseconds{static_cast<std::int64_t>(ns)}};
}

// Division in C++ cuts toward zero, which would put instants before 1970 in the following second
// or day. With a = -1 and b = 1'000'000'000 the quotient is 0, the remainder is -1 and the signs
// differ, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The calendar fields of an instant, split on counts so the first and last days of the range
// (whose midnights lie outside it) split too.
struct Fields {
    year_month_day ymd;
    std::int64_t hours, minutes, seconds, subseconds;
};

Fields split(Timestamp t) {
    const std::int64_t ns = t.time_since_epoch().count();
    const std::int64_t secs = floor_div(ns, NS_PER_SECOND);
    // Adding a second before the last remainder keeps this in 0 to 999'999'999. One nanosecond
    // before the epoch gives 999'999'999 here and -1 in secs, so it splits as 23:59:59 of
    // 1969-12-31.
    const std::int64_t sub = (ns % NS_PER_SECOND + NS_PER_SECOND) % NS_PER_SECOND;
    const std::int64_t day = floor_div(secs, SECONDS_PER_DAY);
    const std::int64_t of_day = secs - day * SECONDS_PER_DAY;
    return {year_month_day{sys_days{days{day}}}, of_day / 3600, of_day / 60 % 60, of_day % 60, sub};
}

// An RFC 3339 time as whole seconds since the epoch and the nanoseconds after them: any time the
// form can write (years 0000 to 9999) fits.
struct Parsed {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

std::optional<Parsed> parse_parts(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // Once the length of 19 is known, the fixed positions up to the seconds can be indexed
    // directly; an s[...] test moved ahead of it would read past the end of short text.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

    std::size_t i = 19;
    std::int64_t frac_ns = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        std::int64_t scale = 100'000'000;
        // The scale falls from 100'000'000 to 1 over nine digits and is 0 after that, so further
        // digits are consumed but add nothing; ".5" gives 500'000'000.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            frac_ns += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // "+05:30" gives 330 and "-05:30" gives -330. The offset is subtracted below, since a
        // positive one means local time is ahead of UTC.
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * SECONDS_PER_DAY + h * 3600 + mi * 60 + sec -
                              std::int64_t{offset_min} * 60;
    return Parsed{secs, frac_ns};
}

}  // namespace

Timestamp now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    const auto parsed = parse_parts(s);
    if (!parsed) return std::nullopt;
    // Seconds of years 0000 to 9999 fit 64 bits; their nanoseconds need the wider count.
    return in_range(static_cast<__int128>(parsed->seconds) * NS_PER_SECOND + parsed->nanoseconds);
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    const auto parsed = parse_parts(s);
    if (!parsed) return std::nullopt;
    // The nanoseconds are never negative, so cutting them rounds toward the past even before 1970:
    // 1969-12-31T23:59:59.9995Z is seconds -1 and 999'500'000 ns, giving -1000 + 999 = -1.
    return parsed->seconds * 1000 + parsed->nanoseconds / 1'000'000;
}

std::string format_rfc3339(Timestamp t) {
    const Fields f = split(t);
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(f.ymd.year()),
                           static_cast<unsigned>(f.ymd.month()), static_cast<unsigned>(f.ymd.day()), f.hours,
                           f.minutes, f.seconds);
    const auto ns = f.subseconds;
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

std::string format_log_time(Timestamp t) {
    const Fields f = split(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(f.ymd.year()),
                       static_cast<unsigned>(f.ymd.month()), static_cast<unsigned>(f.ymd.day()), f.hours, f.minutes,
                       f.seconds, f.subseconds / 1'000'000);
}

std::int64_t to_unix_millis(Timestamp t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }

std::int64_t to_unix_seconds(Timestamp t) { return floor_div(t.time_since_epoch().count(), NS_PER_SECOND); }

std::optional<Timestamp> from_unix_millis(std::int64_t ms) { return in_range(static_cast<__int128>(ms) * 1'000'000); }

std::optional<Timestamp> from_unix_time(std::int64_t seconds, std::int64_t nanoseconds) {
    return in_range(static_cast<__int128>(seconds) * NS_PER_SECOND + nanoseconds);
}

std::int64_t seconds_between(Timestamp from, Timestamp to) {
    // The difference can reach about 1.8e19 ns, twice what signed 64 bits hold; divided down to
    // seconds it fits again.
    const __int128 ns = static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
    return static_cast<std::int64_t>(ns / NS_PER_SECOND);
}

}  // namespace orvane::support::time
