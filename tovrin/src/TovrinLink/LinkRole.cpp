/*
 * Maps each link role to its fixed text and back, giving nullopt for other text.
 */
#include "TovrinLink/LinkRole.hpp"

namespace tovrin {

std::string_view rawValue(LinkRole role)
{
    return role == LinkRole::mac ? "mac" : "phone";
}

std::optional<LinkRole> linkRoleFromRawValue(std::string_view text)
{
    if (text == "mac") return LinkRole::mac;
    if (text == "phone") return LinkRole::phone;
    return std::nullopt;
}

}  // namespace tovrin
