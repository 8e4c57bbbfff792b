// A parsed value written straight from the parse is the text the value tree would give.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/json_string.hpp"

namespace {

using namespace orvane::support::json;

// Each text is parsed once and then written in two ways, straight from the parsed element and
// through the value tree. The repeated and unsorted keys matter most: the direct writer has to
// reach the same order and the same last value without building the tree.
TEST(AppendElement, WritesWhatTheValueTreeWrites) {
    const char* cases[] = {
        "null", "true", "false", "0", "-0", "-1", "9223372036854775807", "-9223372036854775808",
        "18446744073709551615", "1.0", "-0.0", "0.1", "1e300", "1.5e-7", "0.000001", "123456789012345678.0",
        R"("")", R"("plain")", R"("quote \" backslash \\ tab \t nul \u0000 del \u007f é 😀 \ud83d\ude00")",
        "[]", "{}", "[[],{},[[]]]", "[1,\"a\",null,[true,{}]]",
        R"({"b":1,"a":2,"B":3,"":4,"é":5,"a\"":6,"ab":7,"a b":8})",
        R"({"dup":1,"x":{"dup":"first","dup":"second","dup":"third"},"dup":[2]})",
        R"({"k":{"k":{"k":{"k":[{"z":null,"y":-2.5}]}}}})",
    };
    for (const char* text : cases) {
        Parser parser;
        auto element = parser.parse(text);
        ASSERT_TRUE(element) << text;
        auto value = to_value(*element, Duplicates::LastWins);
        ASSERT_TRUE(value) << text;
        for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
            // The text already in the string shows that the writer appends and does not overwrite.
            std::string out = "prefix ";
            append_element(out, *element, layout);
            EXPECT_EQ(out, "prefix " + write(*value, layout)) << text;
        }
    }
}

// Byte by byte, as a JSON string of valid UTF-8 is escaped.
std::string reference_escape(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

TEST(AppendString, EscapesEveryByteThatNeedsItAtEveryOffset) {
    // Each byte that needs an escape, at every place in and around a sixteen-byte block, beside
    // bytes above 0x7F (which need none).
    for (int special = 0; special < 0x80; ++special) {
        // Forty bytes make two full sixteen-byte blocks and a tail of eight.
        for (std::size_t at = 0; at < 40; ++at) {
            std::string text(40, 'a');
            // The two-byte character stays clear of the tested byte: places 0 to 19 put it at 30,
            // places 20 to 39 put it at 5.
            text.replace(at < 20 ? 30 : 5, 2, "\xc3\xa9");
            text[at] = static_cast<char>(special);
            std::string out = "x";
            append_string(out, text);
            ASSERT_EQ(out, "x" + reference_escape(text)) << special << " at " << at;
        }
    }
    std::string long_text;
    // Line feeds fall at 0, 97, 194 and so on, quotes at 89, 178 and so on, so the distance
    // between escapes keeps changing.
    for (int i = 0; i < 5000; ++i) long_text += (i % 97 == 0) ? '\n' : (i % 89 == 0) ? '"' : static_cast<char>('a' + i % 26);
    std::string out;
    append_string(out, long_text);
    EXPECT_EQ(out, reference_escape(long_text));
}

}  // namespace
