// The time parser and formatter: text, milliseconds and file times from outside, at any value.
// A parsed time written out must read back as the same instant; nothing may overflow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/time.hpp"

namespace tm_ = orvane::support::time;

namespace {

// Writes and reads back an instant: the formats must agree with each other and with the counts.
void check(tm_::Timestamp t) {
    const auto again = tm_::parse_rfc3339(tm_::format_rfc3339(t));
    if (!again || *again != t) std::abort();
    const auto log = tm_::format_log_time(t);
    if (log.size() != 24) std::abort();
    const auto ms = tm_::from_unix_millis(tm_::to_unix_millis(t));
    if (ms && *ms > t) std::abort();
    (void)tm_::to_unix_seconds(t);
    (void)tm_::seconds_between(t, tm_::now());
    (void)tm_::seconds_between(tm_::now(), t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto parsed = tm_::parse_rfc3339(text)) check(*parsed);

    // The first 16 bytes as counts: milliseconds, and seconds with nanoseconds.
    if (size >= 16) {
        std::int64_t first = 0;
        std::int64_t second = 0;
        std::memcpy(&first, data, sizeof first);
        std::memcpy(&second, data + 8, sizeof second);
        if (const auto t = tm_::from_unix_millis(first)) check(*t);
        if (const auto t = tm_::from_unix_time(first, second % 1'000'000'000)) check(*t);
        const auto a = tm_::from_unix_millis(first);
        const auto b = tm_::from_unix_millis(second);
        if (a && b) (void)tm_::seconds_between(*a, *b);
    }
    return 0;
}
