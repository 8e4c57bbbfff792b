#pragma once
// Cursor's agent transcripts: ~/.cursor/projects/<project key>/agent-transcripts/<session>/
// <session>.jsonl and, for the sub-agents a session started, .../<session>/subagents/<id>.jsonl.
// Listing, decoding a project key back into a path, and reading a transcript whole or from an
// offset onward, line by line through the one line reader (a line over its bound is skipped).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cursor/summary.hpp"
#include "session/source.hpp"
#include "support/cache.hpp"

namespace orvane::cursor {

struct TranscriptRef {
    std::filesystem::path path;
    std::string session_id;
    std::string project_key;
    std::optional<std::string> parent_session_id;
    bool is_subagent = false;
};

struct TranscriptRead {
    CursorTranscriptSummary summary;
    // Up to here complete lines were consumed.
    std::uint64_t offset = 0;
    // The hash given to the read now covers every byte up to `offset` (no over-long line was
    // skipped unseen).
    bool hashed = false;
};

// Messages read for the monitor are cut to this many characters.
inline constexpr std::size_t MONITOR_MESSAGE_CHARS = 200;

// 36 bytes with '-' at 8, 13, 18 and 23.
bool is_uuid_shaped(std::string_view name);

// Every transcript below the projects folder, in listing order; unreadable folders give nothing.
std::vector<TranscriptRef> collect_transcript_refs(const std::filesystem::path& projects_dir);

// The key is the project path with '/' turned into '-'; dashes are resolved against the disk,
// longest existing run first.
std::filesystem::path decode_cursor_project_key(std::string_view key);

// Reads complete lines from `start`, continuing `previous` or starting a new summary, which keeps
// every message. A final line without a line feed is left for the next read.
tl::expected<TranscriptRead, session::source::SessionDetectorError> parse_transcript_range(
    const std::filesystem::path& path, const TranscriptRef& ref, bool truncate, std::uint64_t start,
    std::optional<CursorTranscriptSummary> previous);

// The same, also feeding every consumed byte into `hash` (when given), which must hold the hash
// of the bytes before `start`: the bytes are hashed as they are read, not read again for it. A new
// summary keeps its messages as `keep` says; a continued one keeps them as it did.
tl::expected<TranscriptRead, session::source::SessionDetectorError> read_transcript_range(
    const std::filesystem::path& path, const TranscriptRef& ref, bool truncate, std::uint64_t start,
    std::optional<CursorTranscriptSummary> previous, support::cache::ContentHash* hash, CursorMessages::Keep keep);

// What a read does with one complete line (without its line feed); true when the line was a
// record (a turn's end or a message), which a new transcript needs to count as a finished turn.
// Lines are parsed with simdjson, and with nlohmann's reader when simdjson refuses them.
bool read_transcript_line(CursorTranscriptSummary& summary, bool is_subagent, bool truncate, std::string_view line);
// The same through nlohmann's reader alone: the plain definition, which the first must match.
bool read_transcript_line_plain(CursorTranscriptSummary& summary, bool is_subagent, bool truncate,
                                std::string_view line);

void push_monitor_message(CursorTranscriptSummary& summary, std::string role, session::MessageType kind,
                          std::string text, bool truncate);

// The "text" of every text block, joined with line feeds.
std::string collect_text_blocks(const nlohmann::json& blocks);

// The request inside <user_query>, else after </timestamp>, else the whole text; trimmed.
std::string extract_user_query(std::string_view text);

std::optional<std::string> infer_subagent_role(std::string_view text);

// The first `max` characters of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max);

// Unicode lower case of UTF-8 text.
std::string lower_case(std::string_view text);

// Modification time in ms since the epoch, rounded down (negative before 1970); 0 when unreadable.
std::int64_t file_modified_ms(const std::filesystem::path& path);

// "/message/content" when it is an array, else an empty array.
const nlohmann::json& content_blocks(const nlohmann::json& line);

}  // namespace orvane::cursor
