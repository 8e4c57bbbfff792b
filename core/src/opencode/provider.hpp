#pragma once
// OpenCode sessions, asked of the configured local OpenCode server.

#include <vector>

#include "session/source.hpp"

namespace orvane::opencode {

// The sessions of the configured server, each carrying its summary, with `official_name` equal
// to `session_name`. Empty when no server is configured or it cannot be reached. Never fails.
std::vector<session::source::DetectedSession> detect_once();

}  // namespace orvane::opencode
