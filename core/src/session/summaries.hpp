#pragma once
// Provider summaries carried by a detected session. Each provider fills in its own; the session
// model only stores them, and the enrichment turns them into status, titles and messages.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claude/parser.hpp"
#include "claude/status.hpp"

namespace orvane::codex {

// The tool call Codex is blocked on.
struct CodexPendingAction {
    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> requested_at_ms;
    std::string tool_name;
    // Recognised only by an escalation request in the call's arguments: it may still be
    // approved automatically, so it counts as waiting only once it has been open a while.
    bool escalation = false;

    bool operator==(const CodexPendingAction&) const = default;
};

struct CodexMessage {
    // "user", "assistant", "tool_use" or "tool_result".
    std::string role;
    std::string text;
    // A real user prompt rather than injected context; the first prompt is taken from these.
    bool is_prompt = false;
    claude::parser::MessageType kind = claude::parser::MessageType::User;

    bool operator==(const CodexMessage&) const = default;
};

struct CodexRolloutSummary {
    // Start of the running turn, milliseconds since the Unix epoch.
    std::optional<std::int64_t> turn_started_at_ms;
    // No turn is running: the last one completed or was aborted.
    bool turn_idle = true;
    std::optional<CodexPendingAction> pending_action;
    // RFC 3339 time of the latest record; empty until one is read.
    std::string last_event_at;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::vector<CodexMessage> messages;

    bool operator==(const CodexRolloutSummary&) const = default;
};

}  // namespace orvane::codex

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

namespace orvane::opencode {

struct OpenCodeSummary {
    // The session's last update as RFC 3339; empty when unknown.
    std::string updated_at;
    // The status the server reports; the provider decides it, not a transcript.
    claude::status::SessionStatus status = claude::status::SessionStatus::Connecting;
    // Why the status is what it is, shown as the session's latest message; empty while the
    // session works or waits for input.
    std::string reason;

    bool operator==(const OpenCodeSummary&) const = default;
};

}  // namespace orvane::opencode
