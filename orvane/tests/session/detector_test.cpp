#include "claude/detector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvane::claude::detector::encode_path_for_matching;

TEST(EncodePathForMatchingTest, Table) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/Users/ann/my_app.web", "-Users-ann-my-app-web"},
        {"/home/bob/Project 2", "-home-bob-Project-2"},
        {"", ""},
        {"/", "-"},
        {"relative/dir", "relative-dir"},
        {"/a//b/", "-a--b-"},
        // One "-" per character, not per byte.
        {"/home/j\xc3\xbcrgen", "-home-j-rgen"},          // ü, two bytes
        {"/tmp/\xe6\x97\xa5\xe6\x9c\xac", "-tmp---"},    // two CJK characters
        {"/x/\xf0\x9f\x98\x80y", "-x--y"},               // an emoji, four bytes
        // Invalid UTF-8: each replaced sequence is one character.
        {"/bad\xff", "-bad-"},
        {"/bad\xff\xfe", "-bad--"},
        {"/cut\xe6\x97", "-cut-"},                        // a truncated three-byte sequence
        {"/cut\xe6\x97/z", "-cut--z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_path_for_matching(c.path), c.expected) << "'" << c.path << "'";
    }
}
