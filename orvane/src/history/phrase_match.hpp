#pragma once
// Text tests of the full-text search: whether a message holds the phrase, optionally as a whole
// word. Callers fold case themselves, so a text and its phrase are compared as given.

#include <string>
#include <string_view>

#include <unicode/umachine.h>

namespace orvane::history {

// An empty phrase never matches. With `whole_word`, an occurrence counts only when the characters
// just before and after it are not alphanumeric (ASCII letters and digits, Unicode Alphabetic,
// categories Nd, Nl and No); occurrences are tried one after another, overlapping ones included.
bool phrase_match(std::string_view text, std::string_view phrase, bool whole_word);

// ASCII letters and digits, Unicode Alphabetic, and the categories Nd, Nl and No; a negative
// value (no character) is not alphanumeric.
bool is_alphanumeric(UChar32 c);

// The full Unicode default lower-case mapping of a UTF-8 text (final sigma included).
std::string lower_case(std::string_view text);

}  // namespace orvane::history
