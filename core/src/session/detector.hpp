#pragma once
// Claude Code detection helpers shared by both backends.

#include <filesystem>
#include <string>

namespace orvane::session::detector {

// The name Claude Code gives a working folder's project folder: every character that is not an
// ASCII letter or digit becomes one "-" (invalid UTF-8 is decoded lossily first, so each
// replaced sequence also becomes one "-"). "/Users/ann/my_app.web" gives "-Users-ann-my-app-web".
std::string encode_path_for_matching(const std::filesystem::path& path);

}  // namespace orvane::session::detector
