#pragma once
// The choice of the Claude Code detection backend: the registry backend when the installed
// `claude` offers the agents listing, else the legacy process scan. ORVANE_DETECTOR_BACKEND
// settles the choice without running `claude`.

#include <chrono>
#include <cstdint>
#include <memory>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::session {

enum class BackendMode : std::uint8_t { Automatic, Cli, Legacy };

// "cli" and "legacy", exactly; anything else (other case, blanks, empty, unset) is automatic.
BackendMode mode_from_env();

// The backend the mode asks for; automatic mode probes `claude` on every call. Fails only when
// the legacy backend is chosen and there is no home folder.
tl::expected<std::unique_ptr<source::SessionSource>, source::SessionDetectorError> create_session_source();

inline constexpr std::chrono::milliseconds PROBE_VERSION_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds PROBE_LISTING_TIMEOUT{3000};

// `claude --version` names 2.1.145 or later, and `claude agents --json` prints one JSON array.
// Every problem (missing, failing, slow, other output) answers false.
bool probe_claude_supports_agents_json();
bool probe_version_supports();
bool probe_command_works();

}  // namespace orvane::session
