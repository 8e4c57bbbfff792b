// The copy of a JSON text with its runaway strings cut: valid JSON whatever the cut falls on,
// the kept part a prefix of the string, and a note saying how many bytes were left out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/shorten.hpp"

namespace {

using orvane::support::shorten::JsonShortener;

std::string shortened(std::string_view text, std::size_t keep, std::size_t piece = SIZE_MAX,
                      std::size_t limit = 1 << 20) {
    JsonShortener shortener(keep, limit);
    for (std::size_t at = 0; at < text.size(); at += piece) shortener.feed(text.substr(at, piece));
    EXPECT_FALSE(shortener.overflowed());
    return std::string(shortener.text());
}

std::string note(std::uint64_t left_out) { return " [\xE2\x80\xA6 " + std::to_string(left_out) + " bytes left out]"; }

// The string as written (between its quotes) and the cut a bound of 8 gives it: whole characters,
// escapes and surrogate pairs are kept or left out together.
TEST(JsonShortener, CutsOnlyBetweenCharactersAndEscapes) {
    struct Case {
        std::string written;
        std::string kept;
    } cases[] = {
        {"abcdefgh", "abcdefgh"},                                      // at the bound: whole
        {"abcdefghi", "abcdefgh"},                                     // one over
        {"abcdefg\xC3\xA9xyz", "abcdefg\xC3\xA9"},                    // a two-byte character across the bound
        {"abcdef\xE2\x80\xA6xyz", "abcdef\xE2\x80\xA6"},              // three bytes across it
        {"abcdefg\\nxyz", "abcdefg\\n"},                               // an escape across it
        {"abcde\\u00e9xyz", "abcde\\u00e9"},                           // a \u escape across it
        {"abc\\ud83d\\ude00xyz", "abc\\ud83d\\ude00"},                 // a surrogate pair stays whole
        {"abcdefgh\\\"\\\\xyz", "abcdefgh"},                            // escaped quote and backslash left out
    };
    for (const auto& c : cases) {
        const std::string text = "{\"k\":\"" + c.written + "\",\"n\":1}";
        const std::string cut = shortened(text, 8);
        const std::size_t left_out = c.written.size() - c.kept.size();
        const std::string want = "{\"k\":\"" + c.kept + (left_out > 0 ? note(left_out) : "") + "\",\"n\":1}";
        EXPECT_EQ(cut, want) << c.written;
        // Still valid JSON, and the kept text is the string's beginning.
        const auto whole = nlohmann::json::parse(text);
        const auto parsed = nlohmann::json::parse(cut);
        EXPECT_EQ(parsed["n"], 1);
        const std::string value = parsed["k"];
        const std::string original = whole["k"];
        const std::string kept = left_out > 0 ? value.substr(0, value.size() - note(left_out).size()) : value;
        EXPECT_EQ(original.substr(0, kept.size()), kept) << c.written;
    }
}

TEST(JsonShortener, EveryLongStringIsCutKeysAndShortStringsAreKept) {
    const std::string big(100, 'x');
    const std::string text = "{\"" + big + "\":[\"" + big + "\",\"short\",{\"k\":\"" + big + "\"}],\"b\":true}";
    const std::string want = "{\"" + big.substr(0, 10) + note(90) + "\":[\"" + big.substr(0, 10) + note(90) +
                             "\",\"short\",{\"k\":\"" + big.substr(0, 10) + note(90) + "\"}],\"b\":true}";
    // Fed whole or a byte at a time, the copy is the same.
    for (const std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
        JsonShortener shortener(10, 1 << 20);
        for (std::size_t at = 0; at < text.size(); at += piece) shortener.feed(std::string_view(text).substr(at, piece));
        EXPECT_EQ(shortener.text(), want) << piece;
        EXPECT_EQ(shortener.cuts(), 3u) << piece;
    }
    EXPECT_TRUE(nlohmann::json::accept(want));
}

TEST(JsonShortener, AReusedShortenerStartsOverAndACopyPastItsLimitIsGivenUp) {
    JsonShortener shortener(4, 32);
    shortener.feed("[\"aaaaaaaa\"]");
    EXPECT_EQ(shortener.text(), "[\"aaaa" + note(4) + "\"]");
    shortener.reset();
    shortener.feed("[1,2,3]");
    EXPECT_EQ(shortener.text(), "[1,2,3]");
    EXPECT_EQ(shortener.cuts(), 0u);
    // Numbers are never cut: a text of them longer than the limit cannot be copied.
    shortener.reset();
    shortener.feed("[" + std::string(40, '1') + "]");
    EXPECT_TRUE(shortener.overflowed());
    EXPECT_LE(shortener.text().size(), 32u);
}

}  // namespace
