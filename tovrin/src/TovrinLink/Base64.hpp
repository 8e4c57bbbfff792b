#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" fill), the one form every byte
// string of the link takes. The decoder accepts only what the encoder writes:
// a length that is a multiple of 4, no blanks or line breaks, "=" only as the
// last one or two characters, and no stray bits in the last character (no
// standard writer makes them, so a text that has them was altered).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tovrin
