#pragma once
// The application's texts: a table from key to English text. A key that is
// not in the table shows as itself, so a missing text is visible rather than
// blank. Patterns take `%@` (a text) and `%d` (an integer) in argument order;
// `%%` is a percent sign.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::Strings {

using Argument = std::variant<std::string, std::int64_t>;

std::string text(std::string_view key);
// text(key) used as a pattern.
std::string format(std::string_view key, const std::vector<Argument>& arguments);
// Fills a pattern; a placeholder without an argument stays as written.
std::string fill(std::string_view pattern, const std::vector<Argument>& arguments);
// The Wi-Fi engine's and views' texts: text("wifi." + the English text).
std::string wifi(std::string_view english);

}  // namespace tovrin::Strings
