#pragma once
// The application's texts, held as UTF-8 in std::string, as Qt shows them.

#include <QString>

#include <string>
#include <string_view>

namespace tovrin {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace tovrin
