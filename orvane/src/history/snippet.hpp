#pragma once
// The pure text operations of the full-text search besides the phrase test: the snippet around a
// match, the searchable text of one Claude Code transcript line, and Pi's own word test and
// snippet. None of them reads files or keeps state.

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace orvane::history {

// Byte windows and character windows are this wide on each side of a match.
inline constexpr std::size_t SNIPPET_CONTEXT = 80;
inline constexpr std::size_t PI_SNIPPET_AFTER = 120;
// Without a match, a snippet is the text's first characters.
inline constexpr std::size_t SNIPPET_HEAD_CHARS = 200;
inline constexpr std::string_view ELLIPSIS = "\u2026";

// `text` as found, `haystack` the text that was searched (folded or not), `needle` the folded
// query. 80 bytes of the haystack on each side of the first occurrence, applied to `text` and
// widened to whole characters, "…" on each cut side. Without an occurrence: the first 200
// characters. Both ends are clamped to `text`, whose length may differ from the haystack's.
std::string extract_snippet(std::string_view text, std::string_view haystack, std::string_view needle);

// The searchable text of a transcript line: a user line's string content, or an assistant line's
// text blocks joined by one space. Nothing for anything else.
std::optional<std::string> extract_message_text(std::string_view line);

// The same over a line already parsed.
std::optional<std::string> message_text_of(simdjson::dom::element line);

// Pi's test: a substring, or with `whole_word` a piece between non-alphanumeric characters equal
// to the needle (so a needle holding a space never matches). The text is lower-cased first unless
// the search is case-sensitive; the needle is already.
bool pi_text_matches(std::string_view text, std::string_view needle, bool case_sensitive, bool whole_word);

// Pi's snippet, in characters: 80 before the lower-cased query's first occurrence in the
// lower-cased text and 120 after it, "…" on each cut side.
std::string pi_snippet(std::string_view text, std::string_view query);

// The first n characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace orvane::history
