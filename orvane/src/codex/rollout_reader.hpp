#pragma once
// Reading Codex rollout files cheaply: most of their bytes are tool outputs the live source never
// needs, so a line is classified from its first bytes by a scanner that builds no tree, hashed
// as it streams past, and decoded only when its record matters.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "codex/fnv1a.hpp"
#include "support/cache.hpp"
#include "support/lines.hpp"

namespace orvane::codex {

// ---- headers ---------------------------------------------------------------------------------

// A line's header scanned from its first bytes: decoded JSON strings, each absent when not seen.
struct RolloutEventHeader {
    std::optional<std::string> timestamp;
    std::optional<std::string> record_type;
    std::optional<std::string> payload_type;

    bool operator==(const RolloutEventHeader&) const = default;
};

// How much of a line the header scan looks at: classification never depends on more.
inline constexpr std::size_t HEADER_SCAN_BYTES = support::lines::HEAD_BYTES;

// A forward-only cursor over JSON bytes that finds values' ends without validating them.
class JsonHeaderScanner {
public:
    explicit JsonHeaderScanner(std::string_view data) : data_(data) {}

    // Skips one value at the cursor; false when the bytes end first or the value is malformed.
    bool skip_value();
    // Reads the string at the cursor, decoded; none when it is not a string, is unterminated or
    // does not decode.
    std::optional<std::string> read_string();
    // The decoded top-level "type" string of the object at the cursor.
    std::optional<std::string> payload_type();

    void skip_whitespace();
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= data_.size(); }
    char peek() const { return data_[pos_]; }
    void advance() { ++pos_; }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

// The header of a record whose keys come as Codex writes them ("timestamp", "type", "payload"
// with its "type" first): found within the first few hundred bytes whatever the payload's size.
// None for anything that does not scan as an object.
std::optional<RolloutEventHeader> scan_monitor_header(std::string_view bytes);

// The records the live summary needs decoded: events, the thread's meta data, turn contexts and
// response-item messages.
bool monitor_record_is_relevant(const RolloutEventHeader& header);

// A line's envelope decoded in full by the strict reader (for whole-line reading). None when the
// line is not a JSON object or one of the three keys has another kind (null counts as absent).
struct ConversationHeader {
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> record_type;
    std::optional<std::string_view> payload_type;
};
std::optional<ConversationHeader> decode_conversation_header(simdjson::dom::element record);

// ---- file fingerprints -----------------------------------------------------------------------

// FNV-1a of the first min(limit, length, 4096) bytes and of the last 4096 of the first
// min(limit, length); both the offset basis for an empty prefix. At most 8 KiB is read.
support::cache::Result<std::pair<std::uint64_t, std::uint64_t>> file_signature(const std::filesystem::path& path,
                                                                              std::uint64_t limit);

// FNV-1a of bytes [0, n) of the open file.
support::cache::Result<std::uint64_t> hash_prefix(const support::cache::File& file, std::uint64_t n);

// ---- lines -----------------------------------------------------------------------------------

// How much of a line to keep once its head has been seen.
enum class Capture : std::uint8_t {
    Head,   // the first 4096 bytes only
    Whole,  // all of it; a line over lines::MAX_LINE_BYTES as the line reader shortens it
            // (its runaway strings cut, each with a note of what was left out)
    Upto,   // all of it while it stays within a limit, else nothing
};

// One line as the reader hands it over.
struct RolloutLine {
    std::uint64_t start = 0;   // file offset of its first byte
    std::uint64_t length = 0;  // bytes, line feed included
    // The whole line, line feed included, when it was captured (followed by SIMDJSON_PADDING
    // readable bytes); none when the capture was not asked for or overflowed.
    std::optional<std::string_view> whole;
    // The capture was given up: the line is longer than the limit, or longer than the head.
    bool overflowed = false;
};

// Reads complete lines from an open file through the one line reader, folding every byte of a
// complete line into a running FNV-1a hash, the bytes of lines passed over unheld included. A
// last line without its line feed is never handed over: the offset and hash stay at its start.
class RolloutLineReader {
public:
    // `window`, when given, is read memory the caller keeps from file to file.
    RolloutLineReader(const support::cache::File& file, std::uint64_t offset, std::uint64_t hash,
                      support::lines::ReadBuffer* window = nullptr);
    // The hash is kept by the line reader's observer, which points here.
    RolloutLineReader(const RolloutLineReader&) = delete;
    RolloutLineReader& operator=(const RolloutLineReader&) = delete;

    // The size of each read; a line longer than this streams through (held only when captured).
    static constexpr std::size_t WINDOW_BYTES = 1024 * 1024;

    // Reads up to the next line's head. False at the end of the file.
    support::cache::Result<bool> next_head();
    // The first min(length, 4096) bytes of the line the last next_head found, line feed counted
    // (valid until finish_line).
    std::string_view head() const { return head_; }
    // Reads the rest of that line, capturing as asked (`limit` applies to Upto). False when the
    // line is incomplete: reading ends there.
    support::cache::Result<bool> finish_line(Capture capture, std::size_t limit, RolloutLine& line);

    // Offset and hash after the last complete line.
    std::uint64_t offset() const { return lines_.consumed(); }
    std::uint64_t hash() const { return hash_; }

private:
    support::lines::LineReader lines_;
    // Over [0, offset()).
    std::uint64_t hash_;
    // Over every byte the line reader has shown, a line it is still streaming included.
    std::uint64_t running_;
    std::string_view head_;
};

}  // namespace orvane::codex
