#pragma once
// What a rollout's records mean for its thread: who the thread is, whether a turn runs, which
// tool call waits for the user, the model and the messages. Records are applied one by one, in
// file order; nothing here fails, a record of an unexpected shape changes only what it can.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <simdjson.h>

#include "session/source.hpp"
#include "codex/summary.hpp"

namespace orvane::codex {

// Messages longer than this many characters are cut to it, followed by "...", in previews.
inline constexpr std::size_t MESSAGE_PREVIEW_CHARS = 199;

// Applies one decoded record. `with_tools` adds tool calls and results as messages and keeps
// response-item messages uncut; `preview` cuts event messages.
void apply_rollout_event_with_tools(CodexRolloutSummary& summary, simdjson::dom::element record, bool with_tools,
                                    bool preview);

// Called for every record whose header could be read, before it is applied; `line` is the
// record's bytes when the reader holds them. A thread waits for the user exactly while its latest
// record (token usage records aside) is a call that asks for approval or an answer.
void track_pending_action(CodexRolloutSummary& summary, std::optional<std::string_view> record_type,
                          std::optional<std::string_view> payload_type, std::optional<std::string_view> timestamp,
                          std::optional<std::string_view> line);

// Orders by timestamp, role, text, length and hash, and drops repeats (keeping either's prompt flag).
void sort_and_dedup_messages(std::vector<CodexMessage>& messages);

// The pieces of applying a record, each usable on its own.
void apply_event_message(CodexRolloutSummary& summary, std::string_view timestamp, simdjson::dom::element payload,
                         bool preview);
void push_codex_message(CodexRolloutSummary& summary, std::string_view timestamp, std::string_view role,
                        session::MessageType kind, std::string_view text, bool preview, bool is_prompt);
// (role, text) of a user_message or agent_message event.
std::optional<std::pair<std::string, std::string>> event_message_text(simdjson::dom::element payload);
// (role, text, is_prompt) of a response-item message with some non-blank text.
std::optional<std::tuple<std::string, std::string, bool>> response_item_message_text(simdjson::dom::element payload);
std::optional<std::string> response_item_content_text(simdjson::dom::element content);
bool response_item_title_candidate(simdjson::dom::element payload, std::string_view role, std::string_view text);
// A tool item's value as text: JSON (also JSON held in a string) pretty-printed.
std::string response_item_value(std::optional<simdjson::dom::element> value);
std::string response_item_id(simdjson::dom::element payload);
// Removes messages from the end up to and including the n-th user message.
void rollback_messages(std::vector<CodexMessage>& messages, std::uint64_t n);
// Context Codex injects as a user message (environment, instructions, memory), not a prompt.
bool is_codex_context_message(std::string_view text);

// The last value of `key` in an object; none for a missing key or a value that is no object.
std::optional<simdjson::dom::element> member(simdjson::dom::element object, std::string_view key);
std::optional<std::string_view> string_member(simdjson::dom::element object, std::string_view key);

}  // namespace orvane::codex
