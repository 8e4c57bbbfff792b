#pragma once
// Reads the first dotted three-part version out of a version text.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace orvane::support {

// (major, minor, patch); compares in that order.
using SemVer = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// The first run of digits and dots that is exactly three non-empty digit pieces, each fitting in
// 32 bits. "2.1.145 (Claude Code)" gives (2, 1, 145); "1.2.3.4" gives none.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace orvane::support
