#pragma once
// The two sides of the link. The raw value names a side's relay path and
// completes the sender label of its direction key.

#include <optional>
#include <string_view>

namespace tovrin {

enum class LinkRole { mac, phone };

std::string_view rawValue(LinkRole role);
// Exact, case-sensitive: "Mac" is no role.
std::optional<LinkRole> linkRoleFromRawValue(std::string_view text);
// The side a frame of this side is opened by.
constexpr LinkRole otherRole(LinkRole role) { return role == LinkRole::mac ? LinkRole::phone : LinkRole::mac; }

}  // namespace tovrin
