#pragma once
// The list command: the sessions of one detection pass, filtered, as one document.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/enrichment.hpp"
#include "support/json.hpp"

namespace orvane::cli {

// Runs one detection pass and prints the list document, pretty when asked. Fails with the
// pass's own text, or with the printer's.
tl::expected<void, std::string> cmd_list(const std::optional<std::string>& project,
                                         const std::optional<std::string>& status, bool compact, bool pretty);

namespace list {

// True when the session passes both filters: the project path holds `project` (bytes, case
// included; an empty filter keeps all), and the status's name equals `status` ignoring ASCII
// case (an empty filter keeps none). An absent filter keeps all.
bool keeps(const session::enrichment::Session& session, const std::optional<std::string>& project,
           const std::optional<std::string>& status);

// The list document over the sessions of a pass: the kept ones, compact or full, in order.
support::json::Value document(std::vector<session::enrichment::Session> sessions,
                              const session::source::DetectionDiagnostics& diagnostics,
                              const std::optional<std::string>& project, const std::optional<std::string>& status,
                              bool compact);

}  // namespace list
}  // namespace orvane::cli
