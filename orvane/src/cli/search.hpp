#pragma once
// The search command: full-text search over every agent's stored sessions.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "history/search.hpp"
#include "support/json.hpp"

namespace orvane::cli {

// Refuses a query that is blank, searches with the query as typed, keeps the first `limit` hits
// that pass the project filter and prints the search document.
tl::expected<void, std::string> cmd_search(const std::string& query, const std::optional<std::string>& project,
                                           std::size_t limit, bool case_sensitive, bool whole_word, bool pretty);

// The search document over hits already found.
support::json::Value cmd_search_output(const std::filesystem::path& home, const std::string& query,
                                       const std::vector<history::DeepSearchHit>& hits,
                                       const std::optional<std::string>& project, std::size_t limit);

namespace session_json {

// (project path, modification time) of a Claude Code hit: the transcript's modification time;
// the project from the folder's sessions-index.json, else the "cwd" of the transcript's first
// record that has one (first 50 lines), else the folder's name with every "-" read as "/".
std::pair<std::optional<std::string>, std::optional<std::string>> claude_hit_location(
    const std::filesystem::path& home, const std::string& session_id);

// The search hit object.
support::json::Value format_search_hit(const history::DeepSearchHit& hit, const std::optional<std::string>& project_path,
                                       const std::optional<std::string>& modified);

}  // namespace session_json
}  // namespace orvane::cli
