#pragma once
// `orvane api schema`: the JSON Schema of the engine protocol "orp/1", carried by the program as
// the exact text of orvane/src/cli/api_schema.json, whole or reduced to its public part.

#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/json.hpp"

namespace orvane::cli::api_schema {

// The embedded document, byte for byte (two-space indent, keys in byte order, a final newline).
std::string_view embedded_text();

// The text `print` writes: the document, reduced to its public part when asked, written with
// two-space indentation and keys in byte order, and a newline. Fails with "embedded orp schema is
// JSON" should the embedded text not parse.
tl::expected<std::string, std::string> render(bool public_only);

// Writes `render` to standard output.
tl::expected<void, std::string> print(bool public_only);

// Reduces a parsed document in place to its public part: internal members and ticket references
// stripped, then "$defs" cut to the definitions the rest of the document still reaches.
void to_public(support::json::Value& document);

namespace public_part {

// Removes ticket references ("(D12)", "A:3", "C1a-7", "§4.2") from a description.
std::string without_ticket_references(std::string_view text);

// Recursively removes members whose value is an object marked internal ("x-visibility" or
// "x-stability" equal to "internal"), ticket references from text descriptions, and names in an
// array "required" that no longer name a member of "properties".
void strip(support::json::Value& value);

// Adds to `names` every definition name that `value` reaches through "#/$defs/<name>"
// references, directly or through the definitions in `definitions`. A name is followed once, so
// cycles end; a name without a definition is added and reaches nothing.
void refs(const support::json::Value& value, const support::json::Value& definitions, std::set<std::string>& names);

}  // namespace public_part

}  // namespace orvane::cli::api_schema
