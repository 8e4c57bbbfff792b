#pragma once
// The Wi-Fi views' texts: looked up under "wifi." and the English text, which
// is also the text when the table has no other.

#include "Tovrin/Look/Strings.hpp"

#include <QString>

#include <string>
#include <string_view>

namespace tovrin {

inline QString wifiText(std::string_view english) { return QString::fromStdString(Strings::wifi(english)); }

// What a view shows where a value is missing.
inline constexpr const char* emDash = "\u2014";

}  // namespace tovrin
