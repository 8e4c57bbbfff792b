#pragma once
// JSON strings for writers of large documents that build their text without a value tree.

#include <string>
#include <string_view>

#include <simdjson.h>

#include "support/json.hpp"

namespace orvane::support::json {

// Appends one text as a JSON string exactly as `write` writes it (escapes, invalid UTF-8
// replaced).
void append_string(std::string& out, std::string_view text);

// Appends a floating-point number exactly as `write` writes it.
void append_double(std::string& out, double value);

// Appends a parsed value exactly as write(to_value(value, Duplicates::LastWins), layout) writes it,
// without building the value tree: keys in byte order, a repeated key once with its last value.
void append_element(std::string& out, simdjson::dom::element value, Layout layout);

}  // namespace orvane::support::json
