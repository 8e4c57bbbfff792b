/*
 * Checks the conversions between RFC 3339 text, Unix counts and a nanosecond timestamp. Expected
 * instants for ordinary dates are built from chrono calendar arithmetic, so the parser is not
 * judged by its own output. The formatter is first compared with literal text and then fed back to
 * the parser as a round trip. Later tests push the same functions to the ends of a signed 64-bit
 * nanosecond count, where a conversion has to answer with an empty optional.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tm_ = orvane::support::time;
using namespace std::chrono;

namespace {

TEST(Rfc3339, ParsesFractionsZuluAndOffsets) {
    const auto base = tm_::Timestamp{sys_days{2025y / 3 / 1} + 9h + 5min + 3s};
    // An offset is subtracted to reach UTC: 10:05:03+01:00 and 04:35:03-04:30 both come to
    // 09:05:03, so they share one expected value.
    struct Case {
        std::string text;
        tm_::Timestamp expected;
    } cases[] = {
        {"2025-03-01T09:05:03Z", base},
        {"2025-03-01t09:05:03z", base},
        {"2025-03-01 09:05:03Z", base},
        {"2025-03-01T09:05:03.2Z", base + 200ms},
        {"2025-03-01T09:05:03.123456789Z", base + 123456789ns},
        {"2025-03-01T09:05:03.1234567891Z", base + 123456789ns},  // beyond nanoseconds: cut
        {"2025-03-01T10:05:03+01:00", base},
        {"2025-03-01T04:35:03-04:30", base},
        {"2025-03-01T09:05:03+00:00", base},
    };
    for (const auto& c : cases) {
        const auto t = tm_::parse_rfc3339(c.text);
        // ASSERT leaves the test here on an empty result, so the dereference below only happens on
        // a parsed time.
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.expected) << c.text;
    }
}

TEST(Rfc3339, RefusesMalformedText) {
    // Each text breaks one rule, among them a missing offset, 30 February, hour 24, second 60, a
    // point with no digits, an offset without its colon, and text before or after the time.
    for (const char* bad : {"", "2025-03-01", "2025-03-01T09:05:03", "2025-02-30T00:00:00Z",
                            "2025-03-01T24:00:00Z", "2025-03-01T09:05:60Z", "2025-03-01T09:05:03.Z",
                            "2025-03-01T09:05:03+0100", "2025-03-01T09:05:03Zjunk", "2025-3-01T09:05:03Z",
                            " 2025-03-01T09:05:03Z"}) {
        EXPECT_FALSE(tm_::parse_rfc3339(bad)) << bad;
    }
}

TEST(Rfc3339, WritesShortestFractionAndUtcOffset) {
    const auto base = tm_::Timestamp{sys_days{2025y / 3 / 1} + 9h + 5min + 3s};
    EXPECT_EQ(tm_::format_rfc3339(base), "2025-03-01T09:05:03+00:00");
    // The fraction comes in groups of three digits, as few as hold the value exactly: none, 3, 6
    // or 9. So 200 ms gives .200 and 1500 us gives .001500.
    EXPECT_EQ(tm_::format_rfc3339(base + 200ms), "2025-03-01T09:05:03.200+00:00");
    EXPECT_EQ(tm_::format_rfc3339(base + 1500us), "2025-03-01T09:05:03.001500+00:00");
    EXPECT_EQ(tm_::format_rfc3339(base + 7ns), "2025-03-01T09:05:03.000000007+00:00");
    EXPECT_EQ(tm_::format_rfc3339(tm_::Timestamp{}), "1970-01-01T00:00:00+00:00");
    // One second before the epoch belongs to the previous day, so the day must be found by
    // rounding down; truncating toward zero would leave a negative time of day.
    EXPECT_EQ(tm_::format_rfc3339(tm_::Timestamp{} - 1s), "1969-12-31T23:59:59+00:00");
    // Round trip.
    const auto t = base + 123456us;
    EXPECT_EQ(tm_::parse_rfc3339(tm_::format_rfc3339(t)), t);
}

TEST(LogTime, AlwaysThreeDigitsOfMilliseconds) {
    const auto base = tm_::Timestamp{sys_days{2025y / 3 / 1} + 9h + 5min + 3s};
    EXPECT_EQ(tm_::format_log_time(base + 200ms), "2025-03-01T09:05:03.200Z");
    EXPECT_EQ(tm_::format_log_time(base), "2025-03-01T09:05:03.000Z");
    // Cut, not rounded: rounding 999.999 ms up would carry into the next second.
    EXPECT_EQ(tm_::format_log_time(base + 999999us), "2025-03-01T09:05:03.999Z");
    // Rounds down, not toward zero, so one nanosecond before the epoch is already millisecond -1.
    EXPECT_EQ(tm_::to_unix_millis(tm_::Timestamp{} - 1ns), -1);
    EXPECT_EQ(tm_::to_unix_millis(*tm_::from_unix_millis(1797145739503)), 1797145739503);
}

}  // namespace

namespace {

// The edges of what the time type holds, and years well beyond them: every way in gives no time
// outside, and every instant inside is written and read back unchanged.
TEST(TimeRange, ATimeTheTypeCannotHoldIsNoTime) {
    // The edge is judged on the UTC instant, after the offset: the earliest time written with
    // +00:01 lies a minute too early and is refused, while with -00:01 it lies a minute inside.
    struct Case {
        std::string text;
        bool held;
    } cases[] = {
        {"0001-01-01T00:00:00Z", false},
        {"1000-12-13T10:00:00.500Z", false},
        {"1677-09-21T00:12:43.145224191Z", false},
        {"1677-09-21T00:12:43.145224192Z", true},
        {"1677-09-21T00:12:43.145224192-00:01", true},
        {"1677-09-21T00:12:43.145224192+00:01", false},
        {"1678-01-01T00:00:00Z", true},
        {"2262-01-01T00:00:00Z", true},
        {"2262-04-11T23:47:16.854775807Z", true},
        {"2262-04-11T23:47:16.854775808Z", false},
        {"2262-04-11T23:47:16.854775807+00:01", true},
        {"2262-04-11T23:47:16.854775807-00:01", false},
        {"2263-01-01T00:00:00Z", false},
        {"9999-12-31T23:59:59.999999999-23:59", false},
    };
    for (const auto& c : cases) {
        const auto t = tm_::parse_rfc3339(c.text);
        ASSERT_EQ(t.has_value(), c.held) << c.text;
        if (!t) continue;
        EXPECT_EQ(tm_::parse_rfc3339(tm_::format_rfc3339(*t)), t) << c.text;
        EXPECT_EQ(tm_::format_log_time(*t).size(), 24u) << c.text;
    }
    EXPECT_EQ(tm_::format_rfc3339(tm_::Timestamp::min()), "1677-09-21T00:12:43.145224192+00:00");
    EXPECT_EQ(tm_::format_rfc3339(tm_::Timestamp::max()), "2262-04-11T23:47:16.854775807+00:00");
    // The millisecond shown, .145, starts before the earliest instant itself, so the rounded value
    // does not fit in a nanosecond timestamp.
    EXPECT_EQ(tm_::format_log_time(tm_::Timestamp::min()), "1677-09-21T00:12:43.145Z");

    // Milliseconds, as OpenCode and Cursor give them: the limits, and a day past them.
    constexpr std::int64_t day = 86'400'000;
    // Division drops the remainder, giving 9,223,372,036,854. The negative limit has the same
    // size, because one millisecond further passes the minimum of -9,223,372,036,854.775808 ms.
    constexpr std::int64_t last_ms = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    for (const auto& [ms, held] : std::vector<std::pair<std::int64_t, bool>>{
             {last_ms, true}, {last_ms - day, true}, {last_ms + 1, false}, {last_ms + day, false},
             {-last_ms, true}, {-last_ms + day, true}, {-last_ms - 1, false}, {-last_ms - day, false},
             {std::numeric_limits<std::int64_t>::max(), false}, {std::numeric_limits<std::int64_t>::min(), false}}) {
        const auto t = tm_::from_unix_millis(ms);
        ASSERT_EQ(t.has_value(), held) << ms;
        if (!t) continue;
        EXPECT_EQ(tm_::to_unix_millis(*t), ms) << ms;
        EXPECT_EQ(tm_::parse_rfc3339(tm_::format_rfc3339(*t)), t) << ms;
    }
    EXPECT_EQ(tm_::format_rfc3339(*tm_::from_unix_millis(-last_ms)), "1677-09-21T00:12:43.146+00:00");

    // File times.
    EXPECT_FALSE(tm_::from_unix_time(9'223'372'037, 0));
    // Seconds and nanoseconds together reach exactly the maximum count, so the bound applies to
    // their sum; one nanosecond more is refused below.
    EXPECT_TRUE(tm_::from_unix_time(9'223'372'036, 854'775'807));
    EXPECT_FALSE(tm_::from_unix_time(9'223'372'036, 854'775'808));
    EXPECT_FALSE(tm_::from_unix_time(std::numeric_limits<std::int64_t>::min(), 0));
    // Nanoseconds count forward from the second even before 1970: -1 s plus 500,000,000 ns is -0.5
    // s.
    EXPECT_EQ(tm_::from_unix_time(-1, 500'000'000), tm_::Timestamp{} - 500ms);
}

TEST(TimeRange, SecondsBetweenAnyTwoInstantsDoNotOverflow) {
    const auto first = tm_::Timestamp::min();
    const auto last = tm_::Timestamp::max();
    // The span is 2^64 - 1 nanoseconds, about twice what a signed 64-bit count holds, so
    // subtracting the two timestamps directly would overflow.
    EXPECT_EQ(tm_::seconds_between(first, last), 18'446'744'073);
    EXPECT_EQ(tm_::seconds_between(last, first), -18'446'744'073);
    EXPECT_EQ(tm_::seconds_between(tm_::Timestamp{}, tm_::Timestamp{} + 1999ms), 1);
    // Whole seconds are cut toward zero in both directions, unlike the milliseconds above: -1.999
    // s gives -1, not -2.
    EXPECT_EQ(tm_::seconds_between(tm_::Timestamp{} + 1999ms, tm_::Timestamp{}), -1);
}

}  // namespace
