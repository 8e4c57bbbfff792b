/*
 * Checks by table that parse_semver takes the first run of ASCII digits and dots made of exactly
 * three numbers that each fit 32 bits, whatever text surrounds it.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using orvane::support::parse_semver;
using orvane::support::SemVer;

TEST(ParseSemverTest, Table) {
    struct Case {
        std::string text;
        std::optional<SemVer> expected;
    };
    const std::vector<Case> cases = {
        {"2.1.145 (Claude Code)", SemVer{2, 1, 145}},
        {"claude version 2.1.145-beta", SemVer{2, 1, 145}},
        {"v1.2 then 3.4.5", SemVer{3, 4, 5}},
        {"1.2.3.4 and 2.1.145.", std::nullopt},
        {"1..2", std::nullopt},
        {"1..2 9.8.7", SemVer{9, 8, 7}},
        {"0.0.0", SemVer{0, 0, 0}},
        {"007.01.2", SemVer{7, 1, 2}},
        {"4294967295.0.1", SemVer{4294967295u, 0, 1}},
        {"4294967296.0.1", std::nullopt},
        {"1.2.99999999999999999999", std::nullopt},
        {"4294967296.0.1 1.0.0", SemVer{1, 0, 0}},
        {".1.2.3", SemVer{1, 2, 3}},  // the run starts at the first digit
        {"1.2.3.", std::nullopt},
        {"1.2.", std::nullopt},
        {"no digits here", std::nullopt},
        {"", std::nullopt},
        {"12", std::nullopt},
        {"x1.2.3y", SemVer{1, 2, 3}},
        {"1.2.3-4.5.6", SemVer{1, 2, 3}},
        {"\xef\xbc\x91.2.3 4.5.6", SemVer{4, 5, 6}},  // a full-width digit is not an ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_semver(c.text), c.expected) << "'" << c.text << "'";
    }
}
