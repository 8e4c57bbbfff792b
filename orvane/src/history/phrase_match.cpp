/*
 * Looks for a phrase in UTF-8 text by its bytes, and lower-cases text for comparisons that ignore
 * case. For whole words, phrase_match has ICU decode the characters on both sides of an occurrence
 * and puts them to is_alphanumeric. lower_case handles ASCII by itself and gives other text to a
 * case map opened once and shared.
 */
#include "history/phrase_match.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace orvane::history {

bool is_alphanumeric(UChar32 c) {
    // Negative values come from the text's edges and from malformed bytes, so both count as a word
    // boundary.
    if (c < 0) return false;
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    // Alphabetic leaves out digits such as U+0663, so the number categories are asked separately.
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

namespace {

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
        // Moves on by one character, not by the phrase's length. For `a a` in `xa a a`, the
        // occurrence at 1 fails because of the x, and the overlapping one at 3 matches.
        start = next_char(text, at);
    }
    return false;
}

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's map; lower-casing through a const map is safe from any thread.
const UCaseMap* root_case_map() {
    // Opened at the first call, by one thread only, as C++ guarantees for a static; null when ICU
    // cannot open it.
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string out(text);
    if (is_ascii(text)) {
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return out;
    }
    const auto* map = root_case_map();
    // The bound keeps the enlarged buffer's size within ICU's int32_t. Beyond it, or without a
    // map, the text comes back unchanged.
    if (map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return out;
    // Lower-casing grows a text by at most half again (U+0130 takes two bytes to three).
    out.resize(text.size() * 3 / 2 + 4);
    UErrorCode status = U_ZERO_ERROR;
    auto length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
    // ICU reports the length it needs, so the second try fits. The status is reset first because
    // ICU does nothing when handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        length = ucasemap_utf8ToLower(map, out.data(), length, text.data(), static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace orvane::history
