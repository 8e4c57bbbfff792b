/*
 * Runs one detection pass and prints its sessions as a JSON status document; status::document
 * takes the sessions as an argument, so filtering and building need no pass.
 */
#include "cli/status.hpp"

#include <utility>

#include "cli/print.hpp"
#include "cli/session_json.hpp"

namespace orvane::cli {

support::json::Value status::document(std::vector<session::enrichment::Session> sessions,
                                      const std::optional<std::string>& project) {
    // The match is a case-sensitive substring: "app" keeps both "/src/app" and "/src/webapp".
    if (project && !project->empty())
        std::erase_if(sessions, [&](const auto& s) { return s.projectPath.find(*project) == std::string::npos; });
    return session_json::status_document(sessions);
}

tl::expected<void, std::string> cmd_status(const std::optional<std::string>& project, bool pretty) {
    auto pass = session::enrichment::detect_and_enrich_sessions();
    if (!pass) return tl::make_unexpected(std::move(pass.error()));
    return print_json(status::document(std::move(pass->first), project), pretty);
}

}  // namespace orvane::cli
