#pragma once
// The user's home folder.

#include <filesystem>
#include <optional>

namespace orvane::support {

// $HOME when an absolute path, else the password database's entry for this user
// (`environment::home`).
std::optional<std::filesystem::path> home_dir();

}  // namespace orvane::support
