/*
 * Checks phrase matching and the lower-casing that goes with it. One table runs phrase_match over
 * text, phrase and whole-word flag, with both strings passed as they stand, and a second test
 * checks lower_case by itself. Word edges are judged by whole Unicode characters, not by ASCII
 * bytes, so a Cyrillic or Greek letter beside the phrase rules out a whole word.
 */
#include <gtest/gtest.h>

#include <string>

#include "history/phrase_match.hpp"

namespace orvane::history {
namespace {

TEST(PhraseMatch, SubstringsAndWholeWords) {
    struct Case {
        std::string text;
        std::string phrase;
        bool whole_word;
        bool expected;
    };
    // An empty phrase matches nothing, not even empty text. An underscore ends a word, so
    // build_all holds the word build, unlike the word edge of common regular expressions.
    const Case cases[] = {
        {"", "", false, false},
        {"anything", "", false, false},
        {"anything", "", true, false},
        {"rebuild it", "build", false, true},
        {"run build", "build", true, true},
        {"build_all", "build", true, true},
        {"rebuild", "build", true, false},
        {"a1b", "1", true, false},
        {"\u0436build", "build", true, false},  // after a Cyrillic letter
        {"\u03b1build", "build", true, false},  // after a Greek letter
        {"build\u00b2", "build", true, false},  // a superscript digit (No) is alphanumeric
        {"xfoo foo", "foo", true, true},        // the first occurrence fails, the second holds
        {"\u00e9a \u00e9", "\u00e9", true, true},
        {"\u00e9a", "\u00e9", true, false},
        {"say: hello, world!", "hello, world", true, true},
        {"aaa", "aa", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(phrase_match(c.text, c.phrase, c.whole_word), c.expected)
            << "text '" << c.text << "' phrase '" << c.phrase << "' whole word " << c.whole_word;
    }
}

TEST(PhraseMatch, LowerCaseFoldsUnicode) {
    EXPECT_EQ(lower_case("Hello \u00c9T\u00c9"), "hello \u00e9t\u00e9");
    // Folding depends on the neighbours: a capital sigma that ends a word becomes U+03C2 instead
    // of U+03C3.
    EXPECT_EQ(lower_case("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
}

}  // namespace
}  // namespace orvane::history
