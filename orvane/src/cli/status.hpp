#pragma once
// `orvane status`: counts of the live sessions by status and project, and those that wait for a
// permission.

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "session/enrichment.hpp"
#include "support/json.hpp"

namespace orvane::cli {

namespace status {
// The status document over the sessions whose project path contains `project` (all when it is
// absent or empty).
support::json::Value document(std::vector<session::enrichment::Session> sessions,
                              const std::optional<std::string>& project);
}  // namespace status

// Runs one detection pass and prints the status document.
tl::expected<void, std::string> cmd_status(const std::optional<std::string>& project, bool pretty);

}  // namespace orvane::cli
