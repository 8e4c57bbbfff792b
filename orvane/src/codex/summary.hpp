#pragma once
// What the Codex provider learnt of one rollout, carried by its detected session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/message.hpp"

namespace orvane::session::source {
// Declared in full in session/source.hpp; a summary only stores them.
enum class SessionSurface : std::uint8_t;
enum class AgentKind : std::uint8_t;
}  // namespace orvane::session::source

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

// One message of a Codex thread.
struct CodexMessage {
    // The record's RFC 3339 "timestamp"; empty when it had none.
    std::string timestamp;
    // "user", "assistant", "tool_use" or "tool_result".
    std::string role;
    // Possibly cut to a preview; the length and hash are those of the uncut text.
    std::string text;
    std::uint64_t text_len = 0;
    // FNV-1a 64-bit.
    std::uint64_t text_hash = 0;
    // A real user prompt rather than injected context; the first prompt is taken from these.
    bool is_prompt = false;
    session::MessageType kind = session::MessageType::User;

    bool operator==(const CodexMessage&) const = default;
};

// Everything known about one rollout file, built by applying its records in file order.
struct CodexRolloutSummary {
    // Empty until a session_meta record is read; such a summary is never reported.
    std::string thread_id;
    // The thread's working folder; empty when unknown.
    std::string cwd;
    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> started_at_ms;
    // Start of the running turn, milliseconds since the Unix epoch.
    std::optional<std::int64_t> turn_started_at_ms;
    // No turn is running: the last one completed or was aborted.
    bool turn_idle = true;
    std::optional<CodexPendingAction> pending_action;
    // RFC 3339 time of the latest record; empty until one is read.
    std::string last_event_at;
    // The program that started the thread ("codex-tui", "codex_exec", ...); empty when unknown.
    std::string originator;
    // session_meta "source" when it is a string; empty otherwise.
    std::string source;
    std::optional<std::string> parent_thread_id;
    // The root session of the thread family.
    std::optional<std::string> session_id;
    std::optional<std::string> agent_path;
    std::optional<std::string> agent_nickname;
    std::optional<std::string> agent_role;
    std::optional<std::string> internal_kind;
    // Root until a session_meta record says otherwise.
    session::source::AgentKind agent_kind{};
    // Meaningful only once a session_meta record was read.
    session::source::SessionSurface surface{};
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::vector<CodexMessage> messages;

    bool operator==(const CodexRolloutSummary&) const = default;
};

}  // namespace orvane::codex
