#pragma once
// The merged history: one entry per past session of Claude Code (its prompt history, kept while
// the transcript exists), Codex (the archive), Cursor and Pi, newest first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "claude/title_store.hpp"
#include "codex/archive.hpp"

namespace orvane::history {

struct HistoryEntry {
    std::string session_id;
    // A prompt of the session as the agent recorded it, uncleaned; may be empty.
    std::string display;
    // Milliseconds since the epoch, negative before 1970 (a Cursor or Pi file's time may be); the
    // list is ordered by it.
    std::int64_t timestamp = 0;
    std::string project;
    std::string project_name;
    std::optional<std::string> custom_title;
    std::optional<std::string> codex_title;
    std::optional<std::string> cursor_title;
    std::optional<std::string> ai_title;
    std::string provider;
    std::optional<std::string> surface;
    std::optional<std::string> agent_kind;
    // Set only by a page-size limit this watcher does not apply; always false here.
    bool truncated = false;

    bool operator==(const HistoryEntry&) const = default;
};

// The last component of a project path; "unknown" when it has none or it is not UTF-8.
std::string project_name_of(std::string_view project);

// The history for the user's home folder, or "Failed to get home directory". Claude Code titles
// are kept across runs in the cache folder's history title store.
tl::expected<std::vector<HistoryEntry>, std::string> get_history();
// Claude Code, Codex, Cursor and Pi, largest timestamp first; equal timestamps keep that order.
// Claude Code's history.jsonl and transcripts are read in its folder (claude::files::claude_dir_under).
// Fails only when that history.jsonl exists but cannot be read as UTF-8 text. With
// `title_folder`, the titles of transcripts unchanged since the last run come from the history
// title store there (claude::title_store::HISTORY_STORE), which is then rewritten to hold the
// transcripts of this run; the entries are the same with the store and without it.
tl::expected<std::vector<HistoryEntry>, std::string> get_history_in(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& title_folder = std::nullopt);

// One entry per session id of a history.jsonl text: the display and timestamp of its latest
// line, the project of its earliest. Unreadable lines and lines without a session id are skipped.
std::vector<HistoryEntry> parse_history_jsonl(std::string_view text);

// Keeps the entries whose transcript exists in `projects_dir` and adds their titles. With
// `titles`, each transcript is read only as far as the store needs, and the store is left
// holding exactly the kept transcripts.
std::vector<HistoryEntry> filter_and_enrich(std::vector<HistoryEntry> entries, const std::filesystem::path& projects_dir,
                                            claude::title_store::Store* titles = nullptr);

// The archived Codex threads, internal ones left out.
std::vector<HistoryEntry> codex_history_entries(const std::vector<codex::archive::CodexRolloutSnapshot>& snapshots);

// One entry per Pi transcript, in the order of the transcript tree.
std::vector<HistoryEntry> pi_history_entries(const std::filesystem::path& home);

}  // namespace orvane::history
