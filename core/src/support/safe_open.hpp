#pragma once
// Opening folders and files below a path that someone else may be able to change: folder by
// folder from the root without following a symbolic link, and reading with a size bound.
// (open_regular, for a single file whose last component only must not be a link, sits in
// support/cache.hpp.)

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/cache.hpp"

namespace orvane::support::safe_open {

// Opens a directory by walking down from "/" without following a symbolic link anywhere; with
// `create`, missing directories are made with mode 0700.
tl::expected<cache::File, std::string> safe_directory(const std::filesystem::path& path, bool create);

// Opens a name in an open directory without following a link (read-only, or read-write and created
// 0600 with `create`, never truncated); it must be a regular file with exactly one link.
tl::expected<cache::File, std::string> safe_file(const cache::File& directory,
                                                std::string_view name, bool create);

// The file's bytes from its current position, refusing more than `limit`.
tl::expected<std::string, std::string> bounded_read(const cache::File& file, std::size_t limit);

}  // namespace orvane::support::safe_open
