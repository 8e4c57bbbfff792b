#pragma once
// Opening the agents' files for the history and the search.

#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

#include "support/cache.hpp"

namespace orvane::history {

// The file opened for reading when it is a regular file (links followed). The open never blocks,
// so a named pipe in a transcript's place cannot hang a search.
tl::expected<support::cache::File, std::error_code> open_regular_following(const std::filesystem::path& path);

}  // namespace orvane::history
