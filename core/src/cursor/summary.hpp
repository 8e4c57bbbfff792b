#pragma once
// What the Cursor provider learnt of one transcript, carried by its detected session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claude/parser.hpp"

namespace orvane::cursor {

struct CursorMessage {
    // "user", "assistant", or another role.
    std::string role;
    std::string text;
    claude::parser::MessageType kind = claude::parser::MessageType::User;

    bool operator==(const CursorMessage&) const = default;
};

struct CursorTranscriptSummary {
    std::vector<CursorMessage> messages;
    // The transcript's modification time as RFC 3339; empty when unknown.
    std::string modified_at;
    // The composer's own name.
    std::optional<std::string> title;
    // The agent's turn is over: the session waits for the next prompt.
    bool turn_ended = false;
    // Nothing said yet: the session is still connecting.
    bool no_messages = false;

    bool operator==(const CursorTranscriptSummary&) const = default;
};

}  // namespace orvane::cursor
