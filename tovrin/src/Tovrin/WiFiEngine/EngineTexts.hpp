#pragma once
// The Wi-Fi engine's own texts, for its files alone.

#include "Tovrin/Look/Strings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::engineTexts {

inline const std::string separator = " · ";

inline std::string joined(const std::vector<std::string>& parts, std::string_view with)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += with;
        }
        text += part;
    }
    return text;
}

}  // namespace tovrin::engineTexts
