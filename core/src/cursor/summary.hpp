#pragma once
// What the Cursor provider learnt of one transcript, carried by its detected session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claude/parser.hpp"

namespace orvane::cursor {

struct CursorMessage {
    // The transcript's modification time when the message was read (lines carry no time).
    std::string timestamp;
    // "user" or "assistant".
    std::string role;
    std::string text;
    // User, Assistant or ToolUse.
    claude::parser::MessageType kind = claude::parser::MessageType::User;

    bool operator==(const CursorMessage&) const = default;
};

struct CursorTranscriptSummary {
    // Milliseconds since the epoch: the file's birth time, else its modification time.
    std::optional<std::int64_t> started_at_ms;
    std::string session_id;
    // Filled by the session source, not by the reader.
    std::string project_path;
    std::vector<CursorMessage> messages;
    // The transcript's modification time as RFC 3339; empty when unknown.
    std::string modified_at;
    std::optional<std::string> parent_session_id;
    // The parent's id for a sub-agent, else the session's own.
    std::optional<std::string> root_session_id;
    // The composer's own name.
    std::optional<std::string> title;
    std::optional<std::string> nickname;
    std::optional<std::string> agent_role;
    // The agent's turn is over: the session waits for the next prompt.
    bool turn_ended = false;
    // Nothing said yet: the session is still connecting.
    bool no_messages = false;
    bool is_subagent = false;

    bool operator==(const CursorTranscriptSummary&) const = default;
};

}  // namespace orvane::cursor
