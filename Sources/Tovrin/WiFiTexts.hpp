#pragma once
// The Wi-Fi views' texts: looked up under "wifi." and the English text, the
// English text (or a given one) when the table has no entry.

#include "Tovrin/Strings.hpp"

#include <QString>

#include <string>
#include <string_view>

namespace tovrin {

inline QString wifiText(std::string_view english, std::string_view fallback)
{
    const std::string key = "wifi." + std::string(english);
    const std::string found = Strings::text(key);
    return QString::fromStdString(found == key ? std::string(fallback) : found);
}

inline QString wifiText(std::string_view english) { return wifiText(english, english); }

}  // namespace tovrin
