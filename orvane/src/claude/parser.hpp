#pragma once
// Reading of Claude Code transcript records: one JSON object per line, read strictly into
// `SessionEntry`; the tail of a transcript; the conversation shown to users; the titles a
// transcript records; and the sessions index of a project folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "session/message.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"

namespace orvane::claude::parser {

// The conversation's types are every agent's; Claude Code's reader names them here too.
using session::ExtractedMessage;
using session::ImageBlock;
using session::image_block_json;
using session::is_system_content;
using session::message_type_name;
using session::MessageType;

// ---- Records ---------------------------------------------------------------------------------

// The message of a user line, reduced from whatever shape it had.
struct UserMessage {
    std::string role;
    std::string content;
    std::vector<ImageBlock> images;
    bool is_tool_result = false;
};

struct Usage {
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
};

// One block of an assistant message.
struct MessageContent {
    struct Text {
        std::string text;
    };
    struct Thinking {
        std::string thinking;
        std::optional<std::string> signature;
    };
    struct ToolUse {
        std::string id;
        std::string name;
        support::json::Value input;
    };
    struct ToolResult {
        std::string tool_use_id;
        std::string content;
        std::optional<bool> is_error;
    };
    // Any other "type", "image" included.
    struct Unknown {};

    std::variant<Text, Thinking, ToolUse, ToolResult, Unknown> block;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&block);
    }
};

struct AssistantMessage {
    std::string model;
    std::string id;
    std::string role;
    std::vector<MessageContent> content;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    std::optional<Usage> usage;
};

// The keys that user and assistant lines share.
struct SessionEntryBase {
    std::string uuid;
    // As written (an RFC 3339 time).
    std::string timestamp;
    std::optional<std::string> sessionId;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> version;
    std::optional<std::string> gitBranch;
    std::optional<std::string> parentUuid;
    std::optional<bool> isSidechain;
    std::optional<std::string> slug;
};

// One transcript line, tagged by its "type".
struct SessionEntry {
    struct User {
        SessionEntryBase base;
        UserMessage message;
    };
    struct Assistant {
        SessionEntryBase base;
        AssistantMessage message;
    };
    struct FileHistorySnapshot {
        std::string messageId;
        support::json::Value snapshot;
        bool isSnapshotUpdate = false;
    };
    struct Summary {
        std::string summary;
        std::string leafUuid;
    };
    struct CustomTitle {
        std::string customTitle;
        std::string sessionId;
    };
    struct AiTitle {
        std::string aiTitle;
        std::string sessionId;
    };
    // A "type" this reader does not model; nothing of the line is kept.
    struct Unknown {};

    std::variant<User, Assistant, FileHistorySnapshot, Summary, CustomTitle, AiTitle, Unknown> record;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&record);
    }
    // The shared keys of a user or assistant line; null for every other kind.
    const SessionEntryBase* base() const;
};

// Reads one line (without its line end). The error text is the JSON reader's or names the key
// that failed; no caller shows it.
tl::expected<SessionEntry, std::string> parse_session_entry(std::string_view line);

// The records of the lines that read, in input order; lines that do not read are dropped.
std::vector<SessionEntry> parse_jsonl_entries(std::span<const std::string> lines);
std::vector<SessionEntry> parse_jsonl_entries(std::span<const std::string_view> lines);

// ---- Tail reader -----------------------------------------------------------------------------

// Files shorter than this are read whole; longer ones backwards in chunks.
inline constexpr std::uint64_t TAIL_WHOLE_FILE_LIMIT = 10000;
inline constexpr std::uint64_t TAIL_CHUNK_SIZE = 8192;
// The tail reader reads back past at most this many blank lines.
inline constexpr std::size_t TAIL_BLANK_LINES_LIMIT = 1 << 20;
// The tail reader holds at most about this many bytes; a line longer than the line reader's
// bound is skipped.
inline constexpr std::uint64_t TAIL_WINDOW_LIMIT = 32 * 1024 * 1024;
// ... and reads back at most this many: a runaway line (or a file without a line feed) at the end
// of a transcript costs no more than this to pass over.
inline constexpr std::uint64_t TAIL_READ_BACK_LIMIT = 64 * 1024 * 1024;
// Chunk size while passing over a runaway line.
inline constexpr std::uint64_t TAIL_SKIP_CHUNK_SIZE = 1024 * 1024;

// The last n non-blank lines of the file (line ends removed), oldest first. Cost does not grow
// with the file: a long file is read backwards only until n whole non-blank lines are seen
// (past at most TAIL_BLANK_LINES_LIMIT blank lines, holding at most TAIL_WINDOW_LIMIT bytes and
// reading back at most TAIL_READ_BACK_LIMIT, lines over support::lines::MAX_LINE_BYTES skipped). The file is
// read by position only; its offset is left as it was.
tl::expected<std::vector<std::string>, std::string> read_last_n_lines_from(const support::cache::File& file,
                                                                          std::size_t n);

// The records of the last n non-blank lines of the transcript at the path.
tl::expected<std::vector<SessionEntry>, std::string> parse_last_n_entries(const std::filesystem::path& path,
                                                                          std::size_t n);
tl::expected<std::vector<SessionEntry>, std::string> parse_last_n_entries_from(support::cache::File file, std::size_t n);
// The same over a file the caller keeps open (read by position only).
tl::expected<std::vector<SessionEntry>, std::string> parse_last_n_entries_in(const support::cache::File& file,
                                                                             std::size_t n);

// ---- Conversation ----------------------------------------------------------------------------

// The conversation of a transcript's records, in order; an assistant line gives one message per
// block. Command markers and captured command output become System messages.
std::vector<ExtractedMessage> extract_messages(std::span<const SessionEntry> entries);

// The messages extract_messages gives for the record parse_session_entry reads from one line,
// appended to `out`; nothing for a line it refuses. Faster for a whole conversation: only what is
// shown is read, and no record is built (a tool's input is written straight from the line).
void append_line_messages(std::string_view line, std::vector<ExtractedMessage>& out);
// The same without copying the line: it must be followed by SIMDJSON_PADDING readable bytes.
void append_line_messages_padded(std::string_view line, std::vector<ExtractedMessage>& out);

// ---- Titles ----------------------------------------------------------------------------------

struct NativeTitles {
    // The "customTitle" of the last "custom-title" line.
    std::optional<std::string> custom_title;
    // The "aiTitle" of the last "ai-title" line.
    std::optional<std::string> ai_title;

    bool operator==(const NativeTitles&) const = default;
};

// Rewinds the file and scans it whole. The file is taken over and closed before return.
support::cache::Result<NativeTitles> native_titles_from(support::cache::File file);

// Scans from the file's current position to its end. Only lines that hold "custom-title" or
// "ai-title" as a quoted JSON string are parsed. A line that is not valid UTF-8 ends the scan
// with the titles found before it; a read error is returned.
support::cache::Result<NativeTitles> scan_native_titles(support::cache::File stream);

// Titles of the lines scanned so far, to continue a scan after them.
struct TitleScanState {
    NativeTitles titles;
    // A line that is not valid UTF-8 ended the scan: no later line counts.
    bool stopped = false;

    bool operator==(const TitleScanState&) const = default;
};

struct TitleScan {
    // Through the last line feed, and the offset just past it.
    TitleScanState committed;
    std::uint64_t committed_end = 0;
    // What scan_native_titles gives: the committed titles and an unfinished last line's.
    NativeTitles titles;
};

// Continues a scan at `from` (a line start) with `start`, reading with positioned reads to the
// end of the file. With `hash`, the bytes [from, committed_end) are fed into it. With `each_run`,
// every run of complete lines (see support::lines::LineReader::next_run) is handed to it as well,
// to the end of the file even after a damaged line ended the title scan: one read serves both.
// A line longer than support::lines::MAX_LINE_BYTES is skipped without being held.
using RunVisitor = std::function<void(std::string_view run)>;
support::cache::Result<TitleScan> scan_native_titles_at(const support::cache::File& file, std::uint64_t from,
                                                        TitleScanState start, support::cache::ContentHash* hash,
                                                        const RunVisitor& each_run = {});

// ---- Sessions index --------------------------------------------------------------------------

struct SessionIndexEntry {
    std::string sessionId;
    std::filesystem::path fullPath;
    std::uint64_t fileMtime = 0;
    std::string firstPrompt;
    std::optional<std::string> summary;
    std::uint32_t messageCount = 0;
    std::string created;
    std::string modified;
    std::string gitBranch;
    std::filesystem::path projectPath;
    bool isSidechain = false;
};

struct SessionsIndex {
    std::uint32_t version = 0;
    std::vector<SessionIndexEntry> entries;
};

// Reads a project folder's "sessions-index.json". Errors: "Failed to open sessions-index.json: {}"
// and "Failed to parse sessions-index.json: {}".
tl::expected<SessionsIndex, std::string> parse_sessions_index(const std::filesystem::path& path);

}  // namespace orvane::claude::parser
