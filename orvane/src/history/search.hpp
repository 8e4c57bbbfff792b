#pragma once
// Full-text search over every agent's stored sessions: Claude Code transcripts, archived Codex
// threads, Cursor and Pi transcripts; one hit per matching session.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "codex/archive.hpp"
#include "history/prefilter.hpp"

namespace orvane::history {

struct DeepSearchHit {
    std::string session_id;
    std::string snippet;
    std::optional<std::string> project_path;
    // RFC 3339 in UTC.
    std::optional<std::string> modified;
    std::string provider;
    std::optional<std::string> surface;
    std::string agent_kind;

    bool operator==(const DeepSearchHit&) const = default;
};

// `query` as typed: the needle is the query itself for a case-sensitive search, else its lower
// case. An empty needle gives no hit and touches no file. Hits come grouped by provider
// ("claudeCode", "codex", "cursor", "pi"), each group ordered by session id.
tl::expected<std::vector<DeepSearchHit>, std::string> deep_search_under(const std::filesystem::path& home,
                                                                        std::string_view query, bool case_sensitive,
                                                                        bool whole_word);

// The Claude Code transcripts searched: "<project>/<id>.jsonl" one level below
// "projects" in Claude Code's folder (claude::files::claude_dir_under), ids with a "-" that do not
// begin with "agent-".
std::vector<std::filesystem::path> claude_search_files(const std::filesystem::path& home);

// The first matching text of one transcript as a hit; nothing when none matches, or the file
// is not a readable regular file of valid UTF-8. `needle` is folded already.
std::optional<DeepSearchHit> search_claude_transcript(const std::filesystem::path& path, std::string_view needle,
                                                      bool case_sensitive, bool whole_word);
// The same with the prefilter's scanner at `level`, one of `prefilter::supported_levels()`.
std::optional<DeepSearchHit> search_claude_transcript(const std::filesystem::path& path, std::string_view needle,
                                                      bool case_sensitive, bool whole_word, prefilter::Level level);

// (working folder, modification time) of an archived Codex thread.
std::pair<std::optional<std::string>, std::optional<std::string>> codex_snapshot_metadata(
    const codex::archive::CodexRolloutSnapshot& thread);

// The modification time of a file as RFC 3339 in UTC; nothing when it cannot be read.
std::optional<std::string> file_modified_rfc3339(const std::filesystem::path& path);

}  // namespace orvane::history
