// The pure text operations of the search, from the cases their callers rely on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "history/phrase_match.hpp"
#include "history/snippet.hpp"

namespace orvane::history {
namespace {

const std::string E = "\u2026";

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// 600 ASCII bytes with "NEEDL" at `at`.
std::string ascii_with_needle_at(std::size_t at) {
    std::string text(600, '.');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    text.replace(at, 5, "NEEDL");
    return text;
}

TEST(ExtractSnippet, ByteWindowsAroundTheFirstMatch) {
    struct Case {
        std::string name;
        std::string text;
        std::string haystack;
        std::string needle;
        std::string expected;
    };
    const auto middle = ascii_with_needle_at(300);
    const auto early = ascii_with_needle_at(10);
    const auto late = ascii_with_needle_at(575);
    // Three-byte characters on both sides: both window edges fall inside one and widen.
    const auto euros = repeat("\u20ac", 100) + "needle" + repeat("\u20ac", 50);
    // Folding lengthens U+0130 from two bytes to three: the window, measured in the folded text,
    // lands inside a character of the text and is widened to it.
    const auto dotted = "x" + repeat("\u0130", 40) + " hello" + repeat("y", 100);
    const auto dotted_folded = lower_case(dotted);
    // Folding moved the match past the end of the text: clamped, never sliced out of range.
    const auto far = repeat("\u0130", 200) + " hello";
    const auto long_text = repeat("\u0436", 250);
    const Case cases[] = {
        {"middle", middle, middle, "NEEDL", E + middle.substr(220, 165) + E},
        {"near the start", early, early, "NEEDL", early.substr(0, 95) + E},
        {"near the end", late, late, "NEEDL", E + late.substr(495)},
        {"widened to whole characters", euros, euros, "needle", E + euros.substr(219, 387 - 219) + E},
        {"shifted by folding", dotted, dotted_folded, "hello", E + dotted.substr(41)},
        {"clamped to the text", far, lower_case(far), "hello", E},
        {"absent needle", long_text, long_text, "zz", repeat("\u0436", 200)},
        {"empty needle", long_text, long_text, "", repeat("\u0436", 200)},
        {"short text without match", "abc", "abc", "zz", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_snippet(c.text, c.haystack, c.needle), c.expected) << c.name;
}

TEST(ExtractMessageText, UserStringsAndAssistantTextBlocks) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"type":"user","message":{"role":"user","content":"hello there"}})", "hello there"},
        {R"({"type":"user","message":{"content":""}})", ""},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"secret"}]}})", std::nullopt},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","name":"Bash","input":{}},{"type":"text","text":"b"}]}})",
         "a b"},
        {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hidden"}]}})", std::nullopt},
        {R"({"type":"assistant","message":{"content":"plain"}})", std::nullopt},
        {R"({"type":"system","message":{"content":"x"}})", std::nullopt},
        {R"({"type":"summary","summary":"x"})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"type":"user","message":{"content":"a\nb \"quoted\""}})", "a\nb \"quoted\""},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_message_text(c.line), c.expected) << c.line;
}

TEST(PiTextMatches, SubstringsAndPieces) {
    struct Case {
        std::string text;
        std::string needle;
        bool case_sensitive;
        bool whole_word;
        bool expected;
    };
    const Case cases[] = {
        {"foo-bar baz", "bar", false, true, true},
        {"foo bar baz", "foo bar", false, true, false},  // a needle with a space never matches whole words
        {"foo bar baz", "foo bar", false, false, true},
        {"FooBar", "foobar", false, false, true},
        {"FooBar", "foobar", true, false, false},
        {"rebuild", "build", false, true, false},
        {"build_all", "build", false, true, true},  // the underscore is no letter: it cuts a piece
        {"\u0416\u0443\u043a", "\u0436\u0443\u043a", false, true, true},
        {"anything", "", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pi_text_matches(c.text, c.needle, c.case_sensitive, c.whole_word), c.expected)
            << c.text << " / " << c.needle << " cs " << c.case_sensitive << " ww " << c.whole_word;
    }
}

TEST(PiSnippet, CharacterWindows) {
    // 300 Cyrillic characters with "abc" at character 150.
    std::string text = repeat("\u0436", 150) + "abc" + repeat("\u0436", 147);
    const std::string window = repeat("\u0436", 80) + "abc" + repeat("\u0436", 120);
    EXPECT_EQ(pi_snippet(text, "ABC"), E + window + E);
    // No occurrence: the window starts at 0.
    EXPECT_EQ(pi_snippet(text, "zzz"), repeat("\u0436", 123) + E);
    EXPECT_EQ(pi_snippet(text, ""), repeat("\u0436", 150) + "abc" + repeat("\u0436", 47));
    EXPECT_EQ(pi_snippet("short abc", "abc"), "short abc");
    // The lower-cased text is longer than the text: the window never starts past the end.
    EXPECT_EQ(pi_snippet(repeat("\u0130", 100) + "x", "x"), E);
}

TEST(LowerCase, FullDefaultMapping) {
    EXPECT_EQ(lower_case("Hello WORLD"), "hello world");
    EXPECT_EQ(lower_case("\u0130"), "i\u0307");
    EXPECT_EQ(lower_case("\u212a"), "k");
    EXPECT_EQ(lower_case("\u039f\u0394\u039f\u03a3 \u03a3\u039f"), "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf");
    EXPECT_EQ(lower_case(repeat("\u0130", 1000)), repeat("i\u0307", 1000));
}

}  // namespace
}  // namespace orvane::history
