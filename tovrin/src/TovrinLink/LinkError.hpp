#pragma once
// The phone link's failures. Each case has one fixed text, the one the user
// sees; equality goes by case alone.

#include <array>
#include <string_view>

namespace tovrin {

enum class LinkError { address, invitation, expired, invalid, storage };

inline constexpr std::array allLinkErrors{LinkError::address, LinkError::invitation, LinkError::expired,
                                          LinkError::invalid, LinkError::storage};

// The text of the case; never empty.
std::string_view errorDescription(LinkError error);

}  // namespace tovrin
