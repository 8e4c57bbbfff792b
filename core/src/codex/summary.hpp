#pragma once
// What the Codex provider learnt of one rollout, carried by its detected session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claude/parser.hpp"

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
