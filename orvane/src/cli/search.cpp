/*
 * Runs a full-text search and turns its hits into one JSON document. cmd_search checks the query
 * and the home folder, lets the history search find the hits and passes them to cmd_search_output,
 * which applies the project filter and the limit. Hits of codex, cursor and pi bring their own
 * project path and time. For the other providers both are looked up from the transcript on disk,
 * which makes those hits the costly ones. An error in the checks or the search returns before
 * anything is printed.
 */
#include "cli/search.hpp"

#include <algorithm>

#include "claude/files.hpp"
#include "claude/parser.hpp"
#include "cli/print.hpp"
#include "history/files.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/sanitize.hpp"
#include "support/text.hpp"

namespace orvane::cli {

namespace fs = std::filesystem;
using support::json::Value;

namespace session_json {

namespace {

constexpr int CWD_LINES = 50;

// Folds A to Z by hand, so the locale plays no part and other bytes must match exactly. "Codex"
// equals "codex"; texts of different length are unequal.
bool same_ascii_letters(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Claude Code writes no sessions index today; its records name the working folder themselves.
std::optional<std::string> transcript_cwd(const fs::path& transcript) {
    auto file = history::open_regular_following(transcript);
    if (!file) return std::nullopt;
    // The reader is given just the descriptor, so `file` has to stay open until the loop ends.
    support::lines::LineReader reader(file->fd());
    support::json::Parser parser;
    std::string_view line;
    for (int n = 0; n < CWD_LINES && reader.next(line) == support::lines::LineReader::Step::Line; ++n) {
        if (support::text::trim_whitespace(line).empty()) continue;
        auto parsed = parser.parse_padded(line);
        if (!parsed) continue;
        simdjson::dom::object record;
        if (parsed->get_object().get(record)) continue;
        std::string_view cwd;
        // simdjson returns an error code, zero for success, hence the negation. The text is copied
        // because the view points into memory of the parser, which is gone once this function
        // returns.
        if (!record["cwd"].get_string().get(cwd) && !cwd.empty()) return std::string(cwd);
    }
    return std::nullopt;
}

Value nullable_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> claude_hit_location(const fs::path& home,
                                                                                     const std::string& session_id) {
    const auto transcript = claude::files::find_claude_session_file_under(home, session_id);
    // Both values are absent here, so with a project filter cmd_search_output drops the hit.
    if (!transcript) return {};
    auto modified = history::file_modified_rfc3339(*transcript);
    const auto folder = transcript->parent_path().filename().native();
    // This test precedes the index, so a folder with such a name yields no project even if its
    // index holds one. The time is still returned.
    if (folder.empty() || !support::text::is_valid_utf8(folder)) return {std::nullopt, std::move(modified)};
    // The transcript was found in Claude Code's folder; its index lies beside it.
    const auto index = claude::parser::parse_sessions_index(transcript->parent_path() / "sessions-index.json");
    // The first entry's path stands for the whole folder; it is not matched against the session
    // id.
    if (index && !index->entries.empty())
        return {support::text::lossy_utf8(index->entries.front().projectPath.native()), std::move(modified)};
    if (auto cwd = transcript_cwd(*transcript)) return {std::move(*cwd), std::move(modified)};
    std::string project = folder;
    // A leading dash marks a name made from an absolute path: "-home-app" becomes "/home/app",
    // while "my-app" stays as it is. Dashes that belonged to the real path turn into slashes as
    // well, which is why this guess comes last.
    if (project.starts_with('-')) std::replace(project.begin(), project.end(), '-', '/');
    return {std::move(project), std::move(modified)};
}

Value format_search_hit(const history::DeepSearchHit& hit, const std::optional<std::string>& project_path,
                        const std::optional<std::string>& modified) {
    Value object = Value::object();
    object["agentKind"] = hit.agent_kind;
    object["modified"] = nullable_text(modified);
    object["projectPath"] = nullable_text(project_path);
    object["provider"] = hit.provider;
    object["sessionId"] = hit.session_id;
    object["snippet"] = support::sanitize::strip_system_tags(hit.snippet);
    object["surface"] = nullable_text(hit.surface);
    return object;
}

}  // namespace session_json

Value cmd_search_output(const fs::path& home, const std::string& query, const std::vector<history::DeepSearchHit>& hits,
                        const std::optional<std::string>& project, std::size_t limit) {
    Value kept = Value::array();
    std::size_t count = 0;
    for (const auto& hit : hits) {
        // Tested before the lookup below, so no transcript is searched for once the limit is
        // reached.
        if (count >= limit) break;
        std::optional<std::string> project_path;
        std::optional<std::string> modified;
        if (session_json::same_ascii_letters(hit.provider, "codex") ||
            session_json::same_ascii_letters(hit.provider, "cursor") ||
            session_json::same_ascii_letters(hit.provider, "pi")) {
            project_path = hit.project_path;
            modified = hit.modified;
        } else {
            std::tie(project_path, modified) = session_json::claude_hit_location(home, hit.session_id);
        }
        // The filter is a plain, case-sensitive substring test: "app" accepts "/work/app" and
        // "/work/myapp". A hit without a project path fails it. Dropped hits do not count towards
        // the limit.
        if (project && (!project_path || project_path->find(*project) == std::string::npos)) continue;
        kept.push_back(session_json::format_search_hit(hit, project_path, modified));
        ++count;
    }
    Value document = Value::object();
    document["hits"] = std::move(kept);
    document["query"] = query;
    // Says that the limit was reached, not that further hits are known, since the loop stops
    // without looking on.
    document["truncated"] = count == limit;
    return document;
}

tl::expected<void, std::string> cmd_search(const std::string& query, const std::optional<std::string>& project,
                                           std::size_t limit, bool case_sensitive, bool whole_word, bool pretty) {
    if (support::text::trim_whitespace(query).empty())
        return tl::make_unexpected(std::string("Search query cannot be empty"));
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    auto hits = history::deep_search_under(*home, query, case_sensitive, whole_word);
    if (!hits) return tl::make_unexpected(std::move(hits.error()));
    return print_json(cmd_search_output(*home, query, *hits, project, limit), pretty);
}

}  // namespace orvane::cli
