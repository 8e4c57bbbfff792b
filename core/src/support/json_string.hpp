#pragma once
// JSON strings for writers of large documents that build their text without a value tree.

#include <string>
#include <string_view>

namespace orvane::support::json {

// Appends one text as a JSON string exactly as `write` writes it (escapes, invalid UTF-8
// replaced).
void append_string(std::string& out, std::string_view text);

}  // namespace orvane::support::json
