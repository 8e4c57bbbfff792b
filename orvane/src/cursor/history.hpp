#pragma once
// The read side of Cursor's transcripts for history, search, the conversation view and session
// references. Nothing here keeps state except the history's composer map.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cursor/composer.hpp"
#include "cursor/summary.hpp"

namespace orvane::cursor {

// One row of the merged history, as the Cursor provider fills it.
struct HistoryEntry {
    std::string session_id;
    std::string display;
    std::string project_path;
    std::string project_name;
    std::string provider;
    std::optional<std::string> custom_title;
    std::optional<std::string> codex_title;
    std::optional<std::string> cursor_title;
    std::optional<std::string> ai_title;
    std::string surface;
    std::string agent_kind;
    // The transcript's time in milliseconds since the epoch, negative before 1970.
    std::int64_t timestamp = 0;
    bool closing = false;

    bool operator==(const HistoryEntry&) const = default;
};

struct DeepSearchHit {
    std::string session_id;
    std::string snippet;
    std::string provider;
    std::string agent_kind;
    std::optional<std::string> project_path;
    std::optional<std::string> modified;
    std::optional<std::string> surface;

    bool operator==(const DeepSearchHit&) const = default;
};

inline constexpr std::string_view NO_CONVERSATION_YET = "(No conversation yet)";

using PhraseTest = std::function<bool(std::string_view text, std::string_view query, bool whole_word)>;
using SnippetMaker = std::function<std::string(std::string_view message, std::string_view tested, std::string_view query)>;
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One entry per own transcript (sub-agents left out); the composer map waits at most 100 ms.
std::vector<HistoryEntry> cursor_history_entries(const std::filesystem::path& home);
// The same over a chosen database (none: no composer data).
std::vector<HistoryEntry> cursor_history_entries_with(const std::filesystem::path& home, const OverlayMap& overlays);

// At most one hit per own transcript, in listing order.
std::vector<DeepSearchHit> search_cursor_transcripts(const std::filesystem::path& home, std::string_view query,
                                                     bool case_sensitive, bool whole_word, const PhraseTest& phrase_test,
                                                     const SnippetMaker& snippet);

tl::expected<std::vector<CursorMessage>, std::string> find_cursor_conversation_with_progress(
    std::string_view session_id, bool include_tools, const Progress& progress);
tl::expected<std::vector<CursorMessage>, std::string> find_cursor_conversation_under(
    const std::filesystem::path& projects_dir, std::string_view session_id, bool include_tools, const Progress& progress);
// The same below a given home folder.
tl::expected<std::vector<CursorMessage>, std::string> find_cursor_conversation_in_home(
    const std::filesystem::path& home, std::string_view session_id, bool include_tools, const Progress& progress);

std::vector<std::string> list_session_ids(const std::filesystem::path& home, std::string_view prefix);

}  // namespace orvane::cursor
