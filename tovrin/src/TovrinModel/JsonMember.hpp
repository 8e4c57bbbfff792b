#pragma once
// Looking up a member of a JSON object read with simdjson, which keeps repeated keys.

#include <optional>
#include <string_view>

#include <simdjson.h>

namespace tovrin {

// The value of the last member named `key` (a repeated key counts with its last value), or none.
inline std::optional<simdjson::dom::element> lastMember(const simdjson::dom::object& object, std::string_view key)
{
    std::optional<simdjson::dom::element> found;
    for (const auto field : object) {
        if (field.key == key) {
            found = field.value;
        }
    }
    return found;
}

}  // namespace tovrin
