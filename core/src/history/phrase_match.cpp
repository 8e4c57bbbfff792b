/*
 * Looks for a phrase in UTF-8 text byte for byte, on request accepting just those places with no
 * letter or digit next to them, and lower-cases text. The search itself does not ignore case: a
 * caller who wants that passes both text and phrase through lower_case first.
 */
#include "history/phrase_match.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvane::history {
namespace {

// A negative value stands for the edge of the text or a malformed character and is not
// alphanumeric, so a phrase at either end can still be a whole word. An underscore is a boundary
// too.
bool is_alphanumeric(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The character ending just before byte `at`; none at the start.
UChar32 char_before(std::string_view text, std::size_t at) {
    if (at == 0) return -1;
    auto i = static_cast<int32_t>(at);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    return c;
}

UChar32 char_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return -1;
    auto i = static_cast<int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c;
}

std::size_t next_char(std::string_view text, std::size_t at) {
    auto i = static_cast<int32_t>(at);
    U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()));
    return static_cast<std::size_t>(i);
}

}  // namespace

bool phrase_match(std::string_view text, std::string_view phrase, bool whole_word) {
    if (phrase.empty()) return false;
    if (!whole_word) return text.find(phrase) != std::string_view::npos;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto at = text.find(phrase, start);
        if (at == std::string_view::npos) return false;
        const auto end = at + phrase.size();
        if (!is_alphanumeric(char_before(text, at)) && !is_alphanumeric(char_at(text, end))) return true;
        // Moves on by one character, not by the phrase, so overlapping places are tried: "a a" in
        // "xa a a" fails at 1 but matches at 3.
        start = next_char(text, at);
    }
    return false;
}

std::string lower_case(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace orvane::history
