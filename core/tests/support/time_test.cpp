/*
 * Checks the conversions between Timestamp and its text and millisecond forms. Expected instants
 * are built from calendar arithmetic on 2025-03-01 09:05:03 UTC, not by the parser, so a parsing
 * error cannot hide itself. Only the round trips let one conversion confirm another.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace tm_ = orvane::support::time;
using namespace std::chrono;

namespace {

TEST(Rfc3339, ParsesFractionsZuluAndOffsets) {
    const auto base = tm_::Timestamp{sys_days{2025y / 3 / 1} + 9h + 5min + 3s};
    // The offset is subtracted to reach UTC: 10:05:03+01:00 and 04:35:03-04:30 both mean
    // 09:05:03Z.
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
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.expected) << c.text;
    }
}

TEST(Rfc3339, RefusesMalformedText) {
    // Each text breaks one rule, among them a day the month lacks, hour 24, second 60, a point
    // without digits, an offset without its colon, and characters before or after the timestamp.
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
    // The fraction grows in groups of three digits, as far as the value needs: 200ms gives .200,
    // 1500us gives .001500 and 7ns takes all nine. A whole second has none.
    EXPECT_EQ(tm_::format_rfc3339(base + 200ms), "2025-03-01T09:05:03.200+00:00");
    EXPECT_EQ(tm_::format_rfc3339(base + 1500us), "2025-03-01T09:05:03.001500+00:00");
    EXPECT_EQ(tm_::format_rfc3339(base + 7ns), "2025-03-01T09:05:03.000000007+00:00");
    EXPECT_EQ(tm_::format_rfc3339(tm_::Timestamp{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(tm_::format_rfc3339(tm_::Timestamp{} - 1s), "1969-12-31T23:59:59+00:00");
    // Round trip.
    const auto t = base + 123456us;
    EXPECT_EQ(tm_::parse_rfc3339(tm_::format_rfc3339(t)), t);
}

TEST(LogTime, AlwaysThreeDigitsOfMilliseconds) {
    const auto base = tm_::Timestamp{sys_days{2025y / 3 / 1} + 9h + 5min + 3s};
    EXPECT_EQ(tm_::format_log_time(base + 200ms), "2025-03-01T09:05:03.200Z");
    EXPECT_EQ(tm_::format_log_time(base), "2025-03-01T09:05:03.000Z");
    // Finer digits are cut, not rounded, so 999999us stays within its second.
    EXPECT_EQ(tm_::format_log_time(base + 999999us), "2025-03-01T09:05:03.999Z");
    // Rounds down, not towards zero: one nanosecond before the epoch is millisecond -1, not 0.
    EXPECT_EQ(tm_::to_unix_millis(tm_::Timestamp{} - 1ns), -1);
    EXPECT_EQ(tm_::to_unix_millis(tm_::from_unix_millis(1797145739503)), 1797145739503);
}

}  // namespace
