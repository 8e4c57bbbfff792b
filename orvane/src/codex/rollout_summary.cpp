/*
 * Folds decoded rollout records into a CodexRolloutSummary. A record is dispatched on its "type"
 * to session, turn-context, response-item or event handling, and message text from the last two
 * meets in push_codex_message, which merges repeats. Pending calls are tracked apart from that
 * path, from the record's header fields and raw line, so a line is parsed there only when it is a
 * tool call. State lives in the caller's summary, apart from one parser per thread. Order matters:
 * turn state and model are overwritten by later records, and a rollback removes messages from the
 * end of the list as it stands.
 */
#include "codex/rollout_summary.hpp"

#include <algorithm>
#include <array>

#include "codex/rollout_reader.hpp"
#include "session/message.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::codex {

namespace {

namespace json = support::json;
using simdjson::dom::element;
using session::MessageType;
using session::source::AgentKind;
using session::source::SessionSurface;

// One parser per thread, so calls on different threads never share its state and none has to build
// a new one for each line.
json::Parser& thread_parser() {
    thread_local json::Parser parser;
    return parser;
}

bool has_text(std::string_view text) { return !support::text::trim_whitespace(text).empty(); }

// Copies the text, because views from string_member point into the parsed document while the
// summary has to outlive it.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Text that is not an RFC 3339 time gives the same result as absent text, so callers cannot tell
// the two apart.
std::optional<std::int64_t> parse_ms(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto time = support::time::parse_rfc3339(*text);
    if (!time) return std::nullopt;
    return support::time::to_unix_millis(*time);
}

// The order of the tests is the precedence: the two integration originators win over any source, a
// known source wins over the remaining originators, and the originator decides only when the
// source is absent or unknown. For example, originator "codex-tui" with source "exec" gives Exec,
// and with no source gives Cli.
SessionSurface surface_of(std::string_view originator, std::optional<std::string_view> source) {
    if (originator == "Claude Code" || originator == "Claude Cowork") return SessionSurface::Integration;
    if (source == "cli") return SessionSurface::Cli;
    if (source == "exec") return SessionSurface::Exec;
    if (source == "vscode") return SessionSurface::App;
    if (originator == "codex-tui") return SessionSurface::Cli;
    if (originator == "codex_exec") return SessionSurface::Exec;
    if (originator == "Codex Desktop") return SessionSurface::App;
    return SessionSurface::Unknown;
}

// Overwrites the identity fields from the payload, then refines the agent fields from "source".
// That key comes in two shapes: a plain string names the surface, an object may describe a
// subagent. With the object shape string_member finds no text, so summary.source is empty and the
// surface rests on the originator alone.
void apply_session_meta(CodexRolloutSummary& summary, element record, element payload) {
    summary.started_at_ms = parse_ms(string_member(record, "timestamp"));
    // The record's own timestamp is preferred; the payload's is used when the first is missing or
    // does not parse.
    if (!summary.started_at_ms) summary.started_at_ms = parse_ms(string_member(payload, "timestamp"));
    summary.thread_id = std::string(string_member(payload, "id").value_or(""));
    summary.cwd = std::string(string_member(payload, "cwd").value_or(""));
    summary.parent_thread_id = owned(string_member(payload, "parent_thread_id"));
    summary.agent_path = owned(string_member(payload, "agent_path"));
    summary.agent_nickname = owned(string_member(payload, "agent_nickname"));
    auto session_id = string_member(payload, "session_id");
    // Falls back to the thread id, so thread_id has to be assigned before this.
    summary.session_id = session_id ? std::string(*session_id) : summary.thread_id;
    summary.originator = std::string(string_member(payload, "originator").value_or(""));
    const auto source_text = string_member(payload, "source");
    summary.source = std::string(source_text.value_or(""));
    summary.surface = surface_of(summary.originator, source_text);

    // Root is the default that stands whenever no subagent description of a known shape follows, a
    // string source included.
    summary.agent_kind = AgentKind::Root;
    const auto source = member(payload, "source");
    if (!source || !source->is_object()) return;
    const auto subagent = member(*source, "subagent");
    if (!subagent) return;
    if (auto spawn = member(*subagent, "thread_spawn"); spawn && spawn->is_object()) {
        summary.agent_kind = AgentKind::Subagent;
        // Values inside "thread_spawn" replace those read from the payload's top level, but only
        // where present, so a missing one leaves the earlier value in place.
        if (auto v = string_member(*spawn, "parent_thread_id")) summary.parent_thread_id = std::string(*v);
        if (auto v = string_member(*spawn, "agent_path")) summary.agent_path = std::string(*v);
        if (auto v = string_member(*spawn, "agent_nickname")) summary.agent_nickname = std::string(*v);
        summary.agent_role = owned(string_member(*spawn, "agent_role"));
        return;
    }
    // Two shapes lead to Internal: an object with a string "other", or "subagent" being a string
    // itself. Both {"other": "x"} and "x" give internal_kind "x"; any other shape leaves the agent
    // Root.
    std::optional<std::string_view> kind = string_member(*subagent, "other");
    if (!kind) {
        std::string_view text;
        // simdjson's get returns an error code, so a true result means failure and the negation
        // means that text was filled in.
        if (!subagent->get_string().get(text)) kind = text;
    }
    if (kind) {
        summary.agent_kind = AgentKind::Internal;
        summary.internal_kind = std::string(*kind);
    }
}

std::optional<std::string> kept_if_text(std::optional<std::string_view> text) {
    if (!text || !has_text(*text)) return std::nullopt;
    return std::string(*text);
}

// Turns one response item into at most one message. Messages are handled with or without tools,
// their text cut to a preview only when tools are off; tool calls and results count only with
// tools on and are kept uncut. An item of an unknown type adds nothing.
void apply_response_item(CodexRolloutSummary& summary, std::string_view timestamp, element payload, bool with_tools) {
    const auto type = string_member(payload, "type");
    if (!type) return;
    if (*type == "message") {
        if (auto message = response_item_message_text(payload)) {
            auto& [role, text, is_prompt] = *message;
            const MessageType kind = role == "user" ? MessageType::User : MessageType::Assistant;
            push_codex_message(summary, timestamp, role, kind, text, !with_tools, is_prompt);
        }
        return;
    }
    if (!with_tools) return;
    const auto value = [&](std::string_view key) { return response_item_value(member(payload, key)); };
    std::string role = "tool_use";
    std::string text;
    if (*type == "function_call" || *type == "custom_tool_call") {
        // Presence decides, not content: "input" is read only when there is no "arguments" key at
        // all. A call to "shell" with call_id "c1" becomes "[shell] c1 - " followed by the
        // arguments as text.
        const auto arguments = member(payload, "arguments") ? value("arguments") : value("input");
        text = "[" + std::string(string_member(payload, "name").value_or("tool")) + "] " + response_item_id(payload) +
               " - " + arguments;
    } else if (*type == "web_search_call") {
        text = "[web_search] " + response_item_id(payload) + " - " + value("action");
    } else if (*type == "tool_search_call") {
        text = "[tool_search] " + response_item_id(payload) + " - " + value("arguments");
    } else if (*type == "image_generation_call") {
        text = "[image_generation] " + response_item_id(payload) + " - " + value("revised_prompt");
    } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
        role = "tool_result";
        // The id printed here is found the same way as for the call, so a result can be matched to
        // its call by the shared call_id.
        text = "[Result] " + response_item_id(payload) + ": " + value("output");
    } else if (*type == "tool_search_output") {
        role = "tool_result";
        text = "[Result] " + response_item_id(payload) + ": " + value("tools");
    } else {
        return;
    }
    const MessageType kind = role == "tool_use" ? MessageType::ToolUse : MessageType::ToolResult;
    push_codex_message(summary, timestamp, role, kind, text, false, false);
}

// Matched case-sensitively against the start of a message. The array size has to equal the number
// of entries: with fewer entries than the size, the rest would be empty strings, which every text
// starts with, and every message would count as context.
constexpr std::array<std::string_view, 11> CONTEXT_PREFIXES{
    "<app-context>",         "<recommended_plugins>", "<environment_context>", "<permissions instructions>",
    "<apps_instructions>",   "<collaboration_mode>",  "<plugins_instructions>", "<skills_instructions>",
    "# AGENTS.md instructions", "# Memory",           "## Memory",
};

}  // namespace

// Walks all fields instead of using simdjson's keyed lookup, which stops at the first match. A key
// holding JSON null is still found, so a result here means present, not usable.
std::optional<element> member(element object, std::string_view key) {
    simdjson::dom::object members;
    if (object.get_object().get(members)) return std::nullopt;
    std::optional<element> found;
    for (auto field : members) {
        if (field.key == key) found = field.value;  // a repeated key: the last one counts
    }
    return found;
}

// None covers a missing key, a non-object and a value of another kind alike. The view points into
// the parsed document, so it has to be copied before that parser is used again.
std::optional<std::string_view> string_member(element object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::nullopt;
    std::string_view text;
    if (value->get_string().get(text)) return std::nullopt;
    return text;
}

void apply_rollout_event_with_tools(CodexRolloutSummary& summary, element record, bool with_tools, bool preview) {
    const auto timestamp = string_member(record, "timestamp");
    // Done before the type and payload checks, so a record that is otherwise ignored still moves
    // the time of the last event.
    if (timestamp && !timestamp->empty()) summary.last_event_at = std::string(*timestamp);
    const auto type = string_member(record, "type");
    const auto payload = member(record, "payload");
    if (!type || !payload) return;
    const std::string_view stamp = timestamp.value_or("");
    if (*type == "session_meta") {
        apply_session_meta(summary, record, *payload);
    } else if (*type == "turn_context") {
        // Assigned even when absent or blank, so a turn context without a model clears the one
        // from an earlier turn.
        summary.model = kept_if_text(string_member(*payload, "model"));
        summary.reasoning_effort = kept_if_text(string_member(*payload, "effort"));
    } else if (*type == "response_item") {
        apply_response_item(summary, stamp, *payload, with_tools);
    } else if (*type == "event_msg") {
        apply_event_message(summary, stamp, *payload, preview);
    }
}

// Tries the payload as a chat message first, then as a change of turn state. Starting a turn
// clears idle and records its time; completion, abort and rollback all set idle and drop the start
// time.
void apply_event_message(CodexRolloutSummary& summary, std::string_view timestamp, element payload, bool preview) {
    if (auto message = event_message_text(payload)) {
        auto& [role, text] = *message;
        const bool user = role == "user";
        // A user message is a prompt only if neither the general system-content test nor the Codex
        // context test claims it; otherwise it is still stored, just without the flag.
        const bool is_prompt = user && !session::is_system_content(text) && !is_codex_context_message(text);
        push_codex_message(summary, timestamp, role, user ? MessageType::User : MessageType::Assistant, text, preview,
                           is_prompt);
        return;
    }
    const auto type = string_member(payload, "type");
    if (!type) return;
    if (*type == "task_started") {
        summary.turn_idle = false;
        summary.turn_started_at_ms = parse_ms(timestamp);
    } else if (*type == "task_complete" || *type == "turn_aborted") {
        summary.turn_idle = true;
        summary.turn_started_at_ms.reset();
    } else if (*type == "thread_rolled_back") {
        // One turn is assumed when the count is missing, negative or not an integer: 3 rolls back
        // three turns, -2 or "3" rolls back one. An explicit 0 removes no message but still ends
        // the turn.
        std::uint64_t turns = 1;
        if (auto value = member(payload, "num_turns")) {
            std::uint64_t u = 0;
            std::int64_t i = 0;
            if (value->is_uint64() && !value->get_uint64().get(u)) {
                turns = u;
            } else if (value->is_int64() && !value->get_int64().get(i) && i >= 0) {
                turns = static_cast<std::uint64_t>(i);
            }
        }
        rollback_messages(summary.messages, turns);
        summary.turn_idle = true;
        summary.turn_started_at_ms.reset();
    }
}

// Appends a message unless the same one is already held. Length and hash are taken from the full
// text before any cut, so two long messages that share their first 199 characters stay distinct,
// and text_len can exceed the size of the stored text.
void push_codex_message(CodexRolloutSummary& summary, std::string_view timestamp, std::string_view role,
                        MessageType kind, std::string_view text, bool preview, bool is_prompt) {
    const std::uint64_t len = text.size();
    const std::uint64_t hash = fnv1a(FNV_OFFSET_BASIS, text);
    // Repeats are rare and, when they come, are recent: search from the newest.
    for (auto m = summary.messages.rbegin(); m != summary.messages.rend(); ++m) {
        // The text itself is not compared, as the stored copy may be a cut preview; hash and byte
        // length stand in for it. Timestamps must match exactly, so the same words sent at another
        // time form a new message.
        if (m->text_hash == hash && m->text_len == len && m->kind == kind && m->role == role &&
            m->timestamp == timestamp) {
            // A message may arrive as both an event and a response item, and one sighting as a
            // prompt is enough. The text stored first is kept.
            m->is_prompt = m->is_prompt || is_prompt;
            return;
        }
    }
    CodexMessage message;
    message.timestamp = std::string(timestamp);
    message.role = std::string(role);
    message.text = preview ? support::text::truncate_chars(text, MESSAGE_PREVIEW_CHARS) : std::string(text);
    message.text_len = len;
    message.text_hash = hash;
    message.is_prompt = is_prompt;
    message.kind = kind;
    summary.messages.push_back(std::move(message));
}

// Blank text is passed on here, unlike in response_item_message_text; only a missing or non-string
// "message" gives none.
std::optional<std::pair<std::string, std::string>> event_message_text(element payload) {
    const auto type = string_member(payload, "type");
    if (!type) return std::nullopt;
    std::string role;
    if (*type == "agent_message") {
        role = "assistant";
    } else if (*type == "user_message") {
        role = "user";
    } else {
        return std::nullopt;
    }
    const auto text = string_member(payload, "message");
    if (!text) return std::nullopt;
    return std::pair{std::move(role), std::string(*text)};
}

// Accepts a bare string, an object with "text", or an array mixing both. Array pieces are joined
// by line feeds, so ["a", {"type": "text", "text": "b"}] gives "a\nb". None means that no text was
// found, which differs from text that is empty.
std::optional<std::string> response_item_content_text(element content) {
    std::string_view text;
    if (!content.get_string().get(text)) return std::string(text);
    if (content.is_object()) return owned(string_member(content, "text"));
    simdjson::dom::array parts;
    if (content.get_array().get(parts)) return std::nullopt;
    std::optional<std::string> joined;
    for (element part : parts) {
        std::optional<std::string_view> piece;
        if (!part.get_string().get(text)) {
            piece = text;
        } else if (part.is_object()) {
            const auto type = member(part, "type");
            std::string_view type_text;
            // A part without a type, or with one that is not a string, is given the benefit of the
            // doubt; a part with any other named type is skipped.
            const bool counts = !type || type->get_string().get(type_text) || type_text == "text" ||
                                type_text == "refusal" || type_text == "input_text" || type_text == "output_text";
            if (counts) piece = string_member(part, "text");
        }
        if (!piece) continue;
        // Testing the optional rather than emptiness keeps the separator after an empty first
        // piece.
        if (joined) {
            joined->push_back('\n');
            joined->append(*piece);
        } else {
            joined = std::string(*piece);
        }
    }
    return joined;
}

std::optional<std::tuple<std::string, std::string, bool>> response_item_message_text(element payload) {
    if (string_member(payload, "type") != "message") return std::nullopt;
    const auto role = string_member(payload, "role");
    // An absent role differs from both strings and so returns here too, which makes the later
    // dereference of role valid.
    if (role != "assistant" && role != "user") return std::nullopt;
    const auto content = member(payload, "content");
    if (!content) return std::nullopt;
    auto text = response_item_content_text(*content);
    if (!text || !has_text(*text)) return std::nullopt;
    // Has to come before the return, which moves the text away.
    const bool is_prompt = response_item_title_candidate(payload, *role, *text);
    return std::tuple{std::string(*role), std::move(*text), is_prompt};
}

// Decides whether a user message is a prompt. When the metadata lists content kinds, that list is
// final: "user.text" among them makes it a prompt even if the text starts like injected context,
// and a list without it, even an empty one, does not. Only when there is no such array does the
// text's prefix decide.
bool response_item_title_candidate(element payload, std::string_view role, std::string_view text) {
    if (role != "user") return false;
    if (auto metadata = member(payload, "internal_chat_message_metadata_passthrough")) {
        if (auto kinds = member(*metadata, "content_item_kinds")) {
            simdjson::dom::array items;
            if (!kinds->get_array().get(items)) {
                for (element item : items) {
                    std::string_view kind;
                    if (!item.get_string().get(kind) && kind == "user.text") return true;
                }
                return false;
            }
        }
    }
    return !is_codex_context_message(text);
}

// A string that parses as JSON is laid out like a real JSON value, while one that does not, such
// as "ls -la", is returned unchanged. Repeated keys resolve to the last, as in member. An absent
// or unconvertible value gives empty text.
std::string response_item_value(std::optional<element> value) {
    if (!value) return {};
    std::string_view text;
    if (!value->get_string().get(text)) {
        auto parsed = json::parse_value(text, json::Duplicates::LastWins);
        if (!parsed) return std::string(text);
        return json::write(*parsed, json::Layout::Pretty);
    }
    auto converted = json::to_value(*value, json::Duplicates::LastWins);
    if (!converted) return {};
    return json::write(*converted, json::Layout::Pretty);
}

std::string response_item_id(element payload) {
    auto id = member(payload, "call_id");
    // The fallback applies only when "call_id" is absent; one that is present but not a string
    // yields "unknown" without looking at "id".
    if (!id) id = member(payload, "id");
    std::string_view text;
    if (!id || id->get_string().get(text)) return "unknown";
    return std::string(text);
}

// Pops from the back, counting messages by role whether or not they are prompts. With user,
// assistant, user, assistant and n = 1, the last two go and the first two stay. If there are fewer
// than n user messages, the list ends up empty.
void rollback_messages(std::vector<CodexMessage>& messages, std::uint64_t n) {
    // Without this return the count could never match 0 and the loop would empty the list.
    if (n == 0) return;
    std::uint64_t users = 0;
    while (!messages.empty()) {
        const bool user = messages.back().role == "user";
        messages.pop_back();
        if (user && ++users == n) return;
    }
}

bool is_codex_context_message(std::string_view text) {
    const std::string_view trimmed = support::text::trim_start_whitespace(text);
    return std::any_of(CONTEXT_PREFIXES.begin(), CONTEXT_PREFIXES.end(),
                       [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
}

// Clears the previous action first and sets a new one only if this record proves to be a waiting
// call, so each early return after the reset means that nothing is pending.
void track_pending_action(CodexRolloutSummary& summary, std::optional<std::string_view> record_type,
                          std::optional<std::string_view> payload_type, std::optional<std::string_view> timestamp,
                          std::optional<std::string_view> line) {
    // Leaves before the reset, so token usage written after a waiting call does not hide it.
    if (record_type == "token_usage_record") return;
    summary.pending_action.reset();
    if (record_type != "response_item" || (payload_type != "function_call" && payload_type != "custom_tool_call")) {
        return;
    }
    // Without the line's bytes the call's name and arguments are unknown, so it counts as not
    // waiting.
    if (!line) return;
    auto record = thread_parser().parse(*line);
    if (!record) return;
    const auto payload = member(*record, "payload");
    if (!payload) return;
    const std::string name(string_member(*payload, "name").value_or(""));
    const auto arguments_value = member(*payload, "arguments") ? member(*payload, "arguments") : member(*payload, "input");
    std::string_view arguments;
    // Arguments that are not a string are treated as empty, which leaves only the call's name to
    // decide.
    if (!arguments_value || arguments_value->get_string().get(arguments)) arguments = {};

    bool pending = false;
    bool escalation = false;
    // The name is compared whole, but the arguments are searched as raw text, so a request made
    // from within a script passed to another tool is found as well. This test comes first: a
    // request for input whose arguments also contain "require_escalated" is pending without the
    // escalation flag.
    if (name == "request_permissions" || name == "request_user_input" ||
        arguments.find("tools.request_user_input(") != std::string_view::npos ||
        arguments.find("tools.request_permissions(") != std::string_view::npos) {
        pending = true;
    } else if (arguments.find("require_escalated") != std::string_view::npos) {
        pending = true;
        escalation = true;
    }
    if (!pending) return;
    // The action is recorded even when its timestamp does not parse; only its time is then absent.
    summary.pending_action = CodexPendingAction{parse_ms(timestamp), name, escalation};
}

// Sorting brings repeats next to each other, so comparing with the last kept message is enough.
// Timestamps are ordered as text, which matches time order only while they share one format and
// offset. The sort is stable, so messages with equal keys stay in arrival order.
void sort_and_dedup_messages(std::vector<CodexMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(), [](const CodexMessage& a, const CodexMessage& b) {
        return std::tie(a.timestamp, a.role, a.text, a.text_len, a.text_hash) <
               std::tie(b.timestamp, b.role, b.text, b.text_len, b.text_hash);
    });
    std::vector<CodexMessage> kept;
    kept.reserve(messages.size());
    for (auto& message : messages) {
        if (!kept.empty()) {
            auto& last = kept.back();
            // Text may be a cut preview, so equal text alone does not prove a repeat; hash and
            // length describe the full message.
            if (last.timestamp == message.timestamp && last.role == message.role && last.kind == message.kind &&
                last.text == message.text && last.text_hash == message.text_hash &&
                last.text_len == message.text_len) {
                last.is_prompt = last.is_prompt || message.is_prompt;
                continue;
            }
        }
        kept.push_back(std::move(message));
    }
    messages = std::move(kept);
}

}  // namespace orvane::codex
