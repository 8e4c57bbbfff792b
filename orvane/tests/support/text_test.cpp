/*
 * Checks the text helpers on small tables of input and expected output: repairing and validating
 * UTF-8, trimming and splitting at Unicode white space, shortening by characters, and taking paths
 * apart without touching the file system. Related helpers are held against each other as well as
 * against fixed answers. Validity must agree with whether the repair changed anything, and a file
 * name must agree with the last path component.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace text = orvane::support::text;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that begin a well-formed sequence but do not finish it are replaced together, and decoding
// resumes at the first byte that does not fit. E2 82 before "A" gives one mark and keeps the "A".
// After ED only 80 to 9F may follow, so ED A0 80 breaks at once and gives three marks.
TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xFF", R},
        {"a\x80\x80" "b", "a" + R + R + "b"},                 // lone continuation bytes: one each
        {"\xE2\x82", R},                                   // truncated three-byte sequence: one
        {"\xE2\x82" "A", R + "A"},                         // truncated, then ASCII
        {"\xF0\x9F\x98", R},                               // truncated four-byte sequence: one
        {"\xED\xA0\x80", R + R + R},                       // surrogate: second byte out of range
        {"\xC0\xAF", R + R},                               // overlong lead byte
        {"\xF4\x90\x80\x80", R + R + R + R},               // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // a whole emoji
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
        // Input is valid exactly when the repair returns it unchanged.
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Whitespace, TrimAndSplitUseUnicodeWhiteSpace) {
    const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B";  // ZWSP is not White_Space
    EXPECT_EQ(text::trim_whitespace(nbsp + " \t\nhi there\r\n" + ideo), "hi there");
    EXPECT_EQ(text::trim_whitespace(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
    EXPECT_EQ(text::trim_whitespace("   "), "");
    EXPECT_EQ(text::trim_start_whitespace("  a  "), "a  ");
    EXPECT_EQ(text::trim_end_whitespace("  a  "), "  a");
    // An undecodable byte is not whitespace and is never split.
    EXPECT_EQ(text::trim_whitespace(" \xFF "), "\xFF");

    // The em space, the two newlines in a row and the trailing no-break space each act as a
    // separator or an edge, and none of them yields an empty piece.
    const std::string spaced = "  one\u2003two\n\nthree" + nbsp;
    const auto pieces = text::split_whitespace(spaced);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "one");
    EXPECT_EQ(pieces[1], "two");
    EXPECT_EQ(pieces[2], "three");
    // U+0085 is a control character that counts as white space, so it becomes a single space like
    // the mixed run before it.
    EXPECT_EQ(text::collapse_whitespace("\ta \n b\u0085c  "), "a b c");
    EXPECT_TRUE(text::split_whitespace(" \n\t").empty());
}

// The limit counts characters of the original, and the three dots come on top: "hello" at 4 gives
// seven characters. Text that fits gets no dots, so the empty string at 0 stays empty while "a" at
// 0 becomes only the dots.
TEST(Truncate, CutsByCharactersNotBytes) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"hello", 5, "hello"},
        {"hello", 4, "hell..."},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9..."},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80..."},
        {"", 0, ""},
        {"a", 0, "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(text::truncate_chars(c.in, c.max), c.out) << c.in;
    EXPECT_EQ(text::char_count("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

// Repeated and trailing slashes disappear, and "." survives only at the start of a relative path.
// ".." is kept, not resolved against the name before it.
TEST(PathComponents, LexicalLikeAPathLibrary) {
    using K = text::ComponentKind;
    struct Case {
        std::string path;
        std::vector<text::PathComponent> parts;
    } cases[] = {
        {"/a//b/./c/", {{K::RootDir, "/"}, {K::Normal, "a"}, {K::Normal, "b"}, {K::Normal, "c"}}},
        {"./a/../b", {{K::CurDir, "."}, {K::Normal, "a"}, {K::ParentDir, ".."}, {K::Normal, "b"}}},
        {"/./x", {{K::RootDir, "/"}, {K::Normal, "x"}}},
        {"a/.", {{K::Normal, "a"}}},
        {"", {}},
        {"/", {{K::RootDir, "/"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(text::path_components(c.path), c.parts) << c.path;
    EXPECT_EQ(text::file_name("/tmp/x.jsonl"), "x.jsonl");
    EXPECT_EQ(text::file_name("/tmp/.."), "");
    EXPECT_EQ(text::file_name("/"), "");
    // The file name is the last component when it is a name, whatever the dots and slashes.
    for (const char* path : {"", ".", "./", "./.", "..", "a", "a/", "a//", "a/.", "a/./", "a/..", "/.", "/./",
                             "/a/./.", "./a", "../a", "a/b/c.js", "//x//y//", ".a", "a/.b/.", "/..", "x/../"}) {
        const auto parts = text::path_components(path);
        // The emptiness test comes first because back() on an empty vector is undefined. "a/./"
        // ends in the name "a", while "x/../" ends in a parent component and so has no file name.
        const std::string_view expected =
            parts.empty() || parts.back().kind != K::Normal ? std::string_view() : parts.back().text;
        EXPECT_EQ(text::file_name(path), expected) << path;
    }
}

}  // namespace
