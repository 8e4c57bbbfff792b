/*
 * Converts between UTC instants and their text or Unix-number forms. Reading checks fixed
 * positions first, then the optional fraction and the required zone, and turns local time into UTC
 * at the end. Both writers share split(), which gives the calendar date and the time of day.
 * Conversions to coarser units round down, so instants before 1970 behave like later ones.
 */
#include "support/time.hpp"

#include <fmt/format.h>

namespace orvane::support::time {
namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits; `out` is changed only on success.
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

}  // namespace

Timestamp now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The order matters: the size test comes before the first direct index, and 19 characters
    // cover the text through the seconds.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() refuses days the month lacks, such as 30 February.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

    std::size_t i = 19;
    std::int64_t frac_ns = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000 ns.
        // After nine digits the scale is 0 and further ones add nothing.
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            frac_ns += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    // A time without a zone is refused.
    if (i >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        // Sign, two digits, colon and two digits.
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    // Local time is UTC plus the offset, so the offset is subtracted: 10:00 at -05:30 (-330
    // minutes) becomes 15:30 UTC.
    const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
    return Timestamp{local - minutes{offset_min}} + nanoseconds{frac_ns};
}

namespace {

struct Fields {
    year_month_day ymd;
    hh_mm_ss<nanoseconds> hms;
};

Fields split(Timestamp t) {
    // floor, not truncation, keeps the time of day non-negative: 1 ns before the epoch is
    // 1969-12-31 23:59:59.999999999.
    const auto day_start = floor<days>(t);
    return {year_month_day{day_start}, hh_mm_ss<nanoseconds>{t - day_start}};
}

}  // namespace

std::string format_rfc3339(Timestamp t) {
    const auto [ymd, hms] = split(t);
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                           hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    const auto ns = hms.subseconds().count();
    if (ns != 0) {
        // Tries the shortest exact form first: 120,000,000 ns gives ".120", 1,500,000 ns gives
        // ".001500".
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

// Milliseconds are cut, not rounded, so 999,999,999 ns prints as .999 and does not spill into the
// next second.
std::string format_log_time(Timestamp t) {
    const auto [ymd, hms] = split(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count() / 1'000'000);
}

std::int64_t to_unix_millis(Timestamp t) {
    // 1 ns before the epoch gives -1, where truncation would give 0.
    return floor<milliseconds>(t).time_since_epoch().count();
}

std::int64_t to_unix_seconds(Timestamp t) { return floor<seconds>(t).time_since_epoch().count(); }

// Stored as nanoseconds, so `ms` must stay within about 9.22e12 of zero to fit 64 bits.
Timestamp from_unix_millis(std::int64_t ms) { return Timestamp{milliseconds{ms}}; }

}  // namespace orvane::support::time
