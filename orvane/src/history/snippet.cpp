/*
 * Cuts display snippets out of long texts and pulls the searchable text out of transcript lines.
 * Two ways of cutting stand side by side: extract_snippet counts bytes and then widens to whole
 * characters, while pi_snippet decodes to code points and counts those. A raw line goes from
 * extract_message_text through a per-thread parser into message_text_of, which also takes lines
 * parsed elsewhere. What it finds is copied into an owned string, because parsed values refer to
 * the parser's storage.
 */
#include "history/snippet.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/utf8.h>

#include "history/phrase_match.hpp"
#include "support/json.hpp"

namespace orvane::history {

namespace json = support::json;

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so another byte starts a character. Both ends
// of the text count as boundaries, which also keeps text[at] in range.
bool is_boundary(std::string_view text, std::size_t at) {
    return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // An ill-formed sequence makes c negative and becomes U+FFFD; U8_NEXT still moves i
        // forward, so the loop ends.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (const char32_t c : chars) {
        std::array<std::uint8_t, 4> bytes{};
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(bytes.data(), n, 4, static_cast<UChar32>(c), error);
        if (!error) out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(n));
    }
    return out;
}

// Reused so that its buffers survive from line to line. A new parse on the same thread invalidates
// the elements of the one before.
json::Parser& thread_parser() {
    thread_local json::Parser parser;
    return parser;
}

}  // namespace

// The result is a view into `text`. For "aéb" and n = 2 it spans 3 bytes: one for "a", two for
// "é".
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) {
        ++at;
        while (at < text.size() && !is_boundary(text, at)) ++at;
    }
    return text.substr(0, at);
}

std::string extract_snippet(std::string_view text, std::string_view haystack, std::string_view needle) {
    // find would report an empty needle at 0, so it is treated as absent instead.
    const auto p = needle.empty() ? std::string_view::npos : haystack.find(needle);
    if (p == std::string_view::npos) return std::string(first_chars(text, SNIPPET_HEAD_CHARS));
    // The window is measured in the haystack; folding may have made it longer than the text.
    auto lo = std::min(p >= SNIPPET_CONTEXT ? p - SNIPPET_CONTEXT : 0, text.size());
    // A 5-byte needle at 100 in a 300-byte text gives lo = 20 and hi = 185, so both sides get an
    // ellipsis.
    auto hi = std::min(p + needle.size() + SNIPPET_CONTEXT, text.size());
    while (lo > 0 && !is_boundary(text, lo)) --lo;
    while (hi < text.size() && !is_boundary(text, hi)) ++hi;
    hi = std::max(hi, lo);
    std::string out;
    if (lo > 0) out += ELLIPSIS;
    out += text.substr(lo, hi - lo);
    if (hi < text.size()) out += ELLIPSIS;
    return out;
}

std::optional<std::string> extract_message_text(std::string_view line) {
    auto parsed = thread_parser().parse(line);
    if (!parsed) return std::nullopt;
    return message_text_of(*parsed);
}

std::optional<std::string> message_text_of(simdjson::dom::element line) {
    simdjson::dom::object record;
    // simdjson's get returns an error code: a true condition means that the value is not of the
    // wanted type.
    if (line.get_object().get(record)) return std::nullopt;
    auto fields = json::find_fields<2>(record, {"type", "message"}, json::Duplicates::LastWins);
    if (!fields || !(*fields)[0].value || !(*fields)[1].value) return std::nullopt;
    std::string_view type;
    if ((*fields)[0].value->get_string().get(type)) return std::nullopt;
    simdjson::dom::object message;
    if ((*fields)[1].value->get_object().get(message)) return std::nullopt;
    auto content_field = json::find_fields<1>(message, {"content"}, json::Duplicates::LastWins);
    if (!content_field || !(*content_field)[0].value) return std::nullopt;
    const auto content = *(*content_field)[0].value;
    if (type == "user") {
        std::string_view text;
        // Content that is not a string gives nothing here, while an empty string is returned as an
        // empty text.
        if (content.get_string().get(text)) return std::nullopt;
        return std::string(text);
    }
    if (type != "assistant") return std::nullopt;
    simdjson::dom::array blocks;
    if (content.get_array().get(blocks)) return std::nullopt;
    std::string joined;
    // A flag, not joined.empty(), decides on the space: the blocks "" and "b" give " b".
    bool first = true;
    for (const auto block : blocks) {
        simdjson::dom::object object;
        if (block.get_object().get(object)) continue;
        auto block_fields = json::find_fields<2>(object, {"type", "text"}, json::Duplicates::LastWins);
        if (!block_fields || !(*block_fields)[0].value || !(*block_fields)[1].value) continue;
        std::string_view block_type;
        std::string_view text;
        if ((*block_fields)[0].value->get_string().get(block_type) || block_type != "text") continue;
        if ((*block_fields)[1].value->get_string().get(text)) continue;
        if (!first) joined += ' ';
        joined += text;
        first = false;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

bool pi_text_matches(std::string_view text, std::string_view needle, bool case_sensitive, bool whole_word) {
    if (needle.empty()) return false;
    const std::string folded = case_sensitive ? std::string(text) : lower_case(text);
    if (!whole_word) return folded.find(needle) != std::string::npos;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
    const auto length = static_cast<int32_t>(folded.size());
    int32_t piece_start = 0;
    int32_t i = 0;
    // Runs one step past the last character, so that the end of the text closes the final piece.
    // In "ab cd" the space at 2 closes "ab" and moves piece_start to 3; at 5 the piece "cd" is
    // compared.
    while (i <= length) {
        const int32_t at = i;
        UChar32 c = -1;
        if (i < length) U8_NEXT(bytes, i, length, c);
        else ++i;
        if (at == length || !is_alphanumeric(c)) {
            if (std::string_view(folded).substr(static_cast<std::size_t>(piece_start),
                                                static_cast<std::size_t>(at - piece_start)) == needle)
                return true;
            piece_start = i;
        }
    }
    return false;
}

std::string pi_snippet(std::string_view text, std::string_view query) {
    const auto t = code_points(text);
    const auto q = code_points(lower_case(query));
    if (t.empty() || q.empty()) return utf8(std::u32string_view(t).substr(0, SNIPPET_HEAD_CHARS));
    const auto l = code_points(lower_case(text));
    auto found = std::u32string_view(l).find(q);
    const std::size_t i = found == std::u32string_view::npos ? 0 : found;
    // The index found in the lower-cased text is applied to the original. With a 5-character query
    // at 100 in 300 characters, reach is 225 and start is 20.
    const std::size_t reach = i + q.size() + PI_SNIPPET_AFTER;
    const std::size_t end = std::min(reach, t.size());
    // The lower-cased text may be longer than the text: never start past the end.
    const std::size_t start = std::min(i >= SNIPPET_CONTEXT ? i - SNIPPET_CONTEXT : 0, end);
    std::string out;
    if (start > 0) out += ELLIPSIS;
    out += utf8(std::u32string_view(t).substr(start, end - start));
    if (reach < t.size()) out += ELLIPSIS;
    return out;
}

}  // namespace orvane::history
