#pragma once
// What the Pi provider learnt of one transcript, carried by its detected session.

#include <cstdint>
#include <optional>
#include <string>


namespace orvane::pi {

struct PiTranscriptSummary {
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
    std::uint32_t message_count = 0;
    // The turn is over: the session waits for the next prompt.
    bool waiting_for_input = false;
    // No messages yet: the session is still connecting.
    bool is_empty = false;

    bool operator==(const PiTranscriptSummary&) const = default;
};

}  // namespace orvane::pi
