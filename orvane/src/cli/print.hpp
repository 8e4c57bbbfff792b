#pragma once
// How commands print JSON: one document per command, or one compact line per event.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/json.hpp"

namespace orvane::cli {

// One value and a newline in one write, pretty (two-space) or compact.
tl::expected<void, std::string> print_json(const support::json::Value& value, bool pretty);
tl::expected<void, std::string> print_json(const support::json::OrderedValue& value, bool pretty);

// A document already written as JSON text, and a newline, in one write.
void print_written(std::string text);

// Text as it is, in one write (a piece of a document written in parts).
void print_raw(std::string_view text);

// One compact value and a newline, then a flush. Never fails.
void print_line(const support::json::Value& value);

}  // namespace orvane::cli
