#pragma once
// Everything the Pi provider learnt of one transcript, carried by its detected session and read
// by the enrichment and the search.

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::pi {

struct PiTranscriptSummary {
    // Milliseconds since the Unix epoch: the first "session" record's time, and the time of the
    // last message.
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::int64_t> last_activity_ms;
    // From the file name.
    std::string session_id;
    // The session's working folder; empty when none could be found.
    std::string cwd;
    // RFC 3339 (or the transcript's own) time of the last message; empty when none.
    std::string last_timestamp;
    std::optional<std::string> first_prompt;
    std::optional<std::string> last_message;
    // The latest assistant text since the last prompt.
    std::optional<std::string> last_assistant_text;
    // The most recent tool call without a result.
    std::optional<std::string> pending_tool;
    std::optional<std::string> model;
    std::optional<std::string> thinking_level;
    // User and assistant messages.
    std::uint64_t message_count = 0;
    // Sums over the assistant messages; cache_tokens counts reads and writes.
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    double cost = 0.0;
    // `cwd` came from a transcript header, not from the folder's name.
    bool cwd_from_header = false;
    // The turn is over: the session waits for the next prompt.
    bool waiting_for_input = false;
    bool last_role_is_user = false;
    // No messages yet.
    bool is_empty = false;

    bool operator==(const PiTranscriptSummary&) const = default;
};

}  // namespace orvane::pi
