// The copy of a JSON text with its long strings cut: whatever the input and however it is fed,
// the copy stays within its limit, comes out the same, and a text the strict reader reads is
// still read after the cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/shorten.hpp"

namespace json = orvane::support::json;
using orvane::support::shorten::JsonShortener;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the bound and the size of the pieces.
    const std::size_t keep = data[0] % 16;
    const std::size_t piece = 1 + data[0] / 16;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::size_t limit = 4096;

    JsonShortener whole(keep, limit);
    whole.feed(text);
    JsonShortener pieces(keep, limit);
    for (std::size_t at = 0; at < text.size(); at += piece) pieces.feed(text.substr(at, piece));
    if (whole.text().size() > limit || pieces.text().size() > limit || whole.overflowed() != pieces.overflowed())
        std::abort();
    if (whole.overflowed()) return 0;
    if (whole.text() != pieces.text()) std::abort();
    json::Parser parser;
    if (!parser.parse(text)) return 0;
    const std::string copy(whole.text());
    if (!parser.parse(copy)) std::abort();
    return 0;
}
