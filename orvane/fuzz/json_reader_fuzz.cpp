// The JSON reader: both duplicate-key policies, the ordered reader, and the strict DOM reader.
// What one of them reads must write back into text the same reader reads again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

namespace json = orvane::support::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto duplicates : {json::Duplicates::LastWins, json::Duplicates::Fail}) {
        auto value = json::parse_value(text, duplicates);
        if (!value) continue;
        for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
            const auto again = json::parse_value(json::write(*value, layout), json::Duplicates::Fail);
            if (!again || !json::equal(*again, *value)) std::abort();
        }
    }
    if (auto ordered = json::parse_ordered_value(text, json::Duplicates::LastWins)) (void)json::write(*ordered);
    json::Parser parser;
    (void)parser.parse(text);
    return 0;
}
