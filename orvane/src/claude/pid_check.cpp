/*
 * Turns the start times a registry record carries into one figure in epoch seconds and compares it
 * with the start of a running process. RecordedStart::from_record reads the two fields
 * independently, effective_start_secs reconciles them, and owned_by applies a tolerance to the
 * result. Text that does not fit an accepted form becomes an absent value rather than an error, so
 * a malformed field weakens the check instead of stopping it. The code keeps no state between
 * calls.
 */
#include "claude/pid_check.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <string>

#include "support/process.hpp"
#include "support/text.hpp"

namespace orvane::claude::pid_check {
namespace {

using namespace std::chrono;

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Index of a short ("Mon") or full ("Monday") name, letter case ignored.
template <std::size_t N>
std::optional<unsigned> name_index(std::string_view text, const std::array<std::string_view, N>& full) {
    for (std::size_t i = 0; i < N; ++i) {
        // Only the exact three-letter form or the whole name matches: "Sep" and "september" give
        // 8, "Sept" gives none.
        if (ascii_iequal(text, full[i]) || ascii_iequal(text, full[i].substr(0, 3))) {
            return static_cast<unsigned>(i);
        }
    }
    return std::nullopt;
}

// Takes digits only, without sign or blanks. The callers' limits of 2 and 6 digits also keep the
// sum within unsigned.
std::optional<unsigned> small_number(std::string_view text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Sunday must stay first: the index is compared with weekday::c_encoding(), which counts from
// Sunday as 0.
constexpr std::array<std::string_view, 7> WEEKDAYS{"sunday",   "monday", "tuesday", "wednesday",
                                                   "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> MONTHS{"january", "february", "march",     "april",
                                                  "may",     "june",     "july",      "august",
                                                  "september", "october", "november", "december"};

// On Linux Claude Code writes "procStart" as field 22 of /proc/PID/stat: clock ticks since
// boot, a bare decimal text.
std::optional<std::uint64_t> parse_proc_start_ticks(std::string_view text) {
    const std::string_view trimmed = support::text::trim_whitespace(text);
    // Nineteen digits reach at most 9999999999999999999, which still fits 64 unsigned bits, so the
    // loop below cannot wrap.
    if (trimmed.empty() || trimmed.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t ticks = 0;
    for (const char c : trimmed) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return support::process::ticks_to_epoch_secs(ticks);
}

}  // namespace

bool pid_is_alive(std::uint32_t pid) {
    return support::process::is_running(pid);
}

std::optional<std::uint64_t> parse_proc_start_text(std::string_view text) {
    const auto pieces = support::text::split_whitespace(text);
    // weekday, month, day, HH:MM:SS, year
    if (pieces.size() != 5) {
        return std::nullopt;
    }
    const auto weekday_index = name_index(pieces[0], WEEKDAYS);
    const auto month_index = name_index(pieces[1], MONTHS);
    const auto day_number = small_number(pieces[2], 2);
    const auto year_number = small_number(pieces[4], 6);
    if (!weekday_index || !month_index || !day_number || !year_number) {
        return std::nullopt;
    }
    const std::string_view clock = pieces[3];
    const auto c1 = clock.find(':');
    // The second search runs only after a first colon was found, since adding 1 to npos would wrap
    // to 0.
    const auto c2 = c1 == std::string_view::npos ? c1 : clock.find(':', c1 + 1);
    if (c2 == std::string_view::npos || clock.find(':', c2 + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto hours = small_number(clock.substr(0, c1), 2);
    // For "09:05:03" the colons are at 2 and 5, so this takes two characters from position 3,
    // "05".
    const auto minutes = small_number(clock.substr(c1 + 1, c2 - c1 - 1), 2);
    const auto seconds = small_number(clock.substr(c2 + 1), 2);
    if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) {
        return std::nullopt;
    }
    // The month index counts from 0 while chrono months count from 1.
    const year_month_day date{year{static_cast<int>(*year_number)}, month{*month_index + 1}, day{*day_number}};
    // Day numbers are only checked here, against the month and leap year: 30 February ends in
    // none.
    if (!date.ok()) {
        return std::nullopt;
    }
    const sys_days days{date};
    if (weekday{days}.c_encoding() != *weekday_index) {
        return std::nullopt;
    }
    // "Mon Mar 3 09:05:03 2025" is day 20150, so 1740960000 + 32400 + 300 + 3 = 1740992703. The LL
    // factors keep the arithmetic in 64 bits.
    const auto secs = days.time_since_epoch().count() * 86400LL + *hours * 3600LL + *minutes * 60LL + *seconds;
    if (secs < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(secs);
}

RecordedStart RecordedStart::from_record(const nlohmann::json& record) {
    RecordedStart start;
    if (!record.is_object()) {
        return start;
    }
    if (const auto it = record.find("procStart"); it != record.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        start.proc_start_secs = parse_proc_start_text(text);
        // The two forms cannot be confused: the date needs five pieces, the tick count is one run
        // of digits.
        if (!start.proc_start_secs) {
            start.proc_start_secs = parse_proc_start_ticks(text);
        }
    }
    if (const auto it = record.find("startedAt"); it != record.end()) {
        // In nlohmann::json is_number_integer() is also true for unsigned values, so those are
        // excluded here and range-checked below. A floating-point number matches neither branch
        // and leaves the field absent.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            start.started_at_ms = it->get<std::int64_t>();
        } else if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
                start.started_at_ms = static_cast<std::int64_t>(value);
            }
        }
    }
    return start;
}

std::optional<std::uint64_t> RecordedStart::effective_start_secs() const {
    if (started_at_ms && *started_at_ms > -1000) {
        // Truncated towards zero, so anything above -1000 ms gives 0 or more.
        const std::int64_t s = *started_at_ms / 1000;
        if (proc_start_secs) {
            // The wider type lets a small start go below zero after subtracting 600 and holds any
            // unsigned 64-bit value without wrapping.
            const __int128 p = *proc_start_secs;
            // The process start wins only when it lies from 600 seconds before to 5 seconds after
            // "startedAt". With startedAt 1000000 ms, s is 1000: a process start of 400 is
            // returned as it is, while 399 or 1006 is dropped in favour of 1000.
            if (p >= static_cast<__int128>(s) - 600 && p <= static_cast<__int128>(s) + 5) {
                return *proc_start_secs;
            }
        }
        return static_cast<std::uint64_t>(s);
    }
    return proc_start_secs;
}

bool RecordedStart::owned_by(std::uint64_t process_start_secs) const {
    const auto effective = effective_start_secs();
    if (!effective) {
        return true;
    }
    // Only a later start rules a process out, as when a pid was reused: with an effective start of
    // 1000, 1005 passes and 1006 does not. Near the top of the range the bound saturates, because
    // a wrapped sum would reject nearly every process.
    const std::uint64_t bound = *effective > UINT64_MAX - 5 ? UINT64_MAX : *effective + 5;
    return process_start_secs <= bound;
}

}  // namespace orvane::claude::pid_check
