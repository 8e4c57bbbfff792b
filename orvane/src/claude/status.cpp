/*
 * Reduces a run of transcript entries to one session status and finds the tool call behind a wait.
 * determine_status_with takes the newest user or assistant entry: a user entry is judged by its
 * age alone, while an assistant entry goes through assistant_status, which weighs its tool calls,
 * stop reason, closing question and age. The two pending-tool functions start from the newest
 * assistant entry instead, even when a user entry follows it. Both paths share unanswered_calls
 * and the permission checker, and no state is kept between calls.
 */
#include "claude/status.hpp"

#include <chrono>
#include <unordered_set>
#include <vector>

#include "support/text.hpp"

namespace orvane::claude::status {
namespace {

using parser::AssistantMessage;
using parser::MessageContent;
using parser::SessionEntry;

// Whole seconds from the timestamp to `now`, truncated toward zero; negative for the future.
std::optional<std::int64_t> age_secs(std::string_view timestamp, support::time::Timestamp now) {
    const auto at = support::time::parse_rfc3339(timestamp);
    if (!at) return std::nullopt;
    return support::time::seconds_between(*at, now);
}

// Whitespace is trimmed first, so a question followed by a newline still counts, as does "(or stop
// here?)". A question with any other text after it does not.
bool asks_question(std::string_view text) {
    const std::string_view trimmed = support::text::trim_whitespace(text);
    return trimmed.ends_with("?") || trimmed.ends_with("?)");
}

// The last text block of the content asks a question (earlier text blocks are not looked at).
bool last_text_asks_question(const AssistantMessage& message) {
    for (auto it = message.content.rbegin(); it != message.content.rend(); ++it) {
        if (const auto* text = it->as<MessageContent::Text>()) return asks_question(text->text);
    }
    return false;
}

bool ends_turn_with_question(const AssistantMessage& message) {
    return message.stop_reason == "end_turn" && !message.content.empty() && last_text_asks_question(message);
}

std::unordered_set<std::string_view> answered_ids(std::span<const MessageContent> content) {
    std::unordered_set<std::string_view> ids;
    for (const MessageContent& block : content) {
        if (const auto* result = block.as<MessageContent::ToolResult>()) ids.insert(result->tool_use_id);
    }
    return ids;
}

// The result points into `content`, which must outlive it, and keeps the order of the blocks. A
// call counts as answered only by a result among the same blocks.
std::vector<const MessageContent::ToolUse*> unanswered_calls(std::span<const MessageContent> content) {
    const auto answered = answered_ids(content);
    std::vector<const MessageContent::ToolUse*> calls;
    for (const MessageContent& block : content) {
        const auto* call = block.as<MessageContent::ToolUse>();
        if (call != nullptr && !answered.contains(call->id)) calls.push_back(call);
    }
    return calls;
}

bool has_tool_call(std::span<const MessageContent> content) {
    for (const MessageContent& block : content) {
        if (block.as<MessageContent::ToolUse>() != nullptr) return true;
    }
    return false;
}

const SessionEntry* latest_conversation_entry(Entries entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->as<SessionEntry::User>() != nullptr || it->as<SessionEntry::Assistant>() != nullptr) return &*it;
    }
    return nullptr;
}

const SessionEntry::Assistant* latest_assistant_entry(Entries entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (const auto* assistant = it->as<SessionEntry::Assistant>()) return assistant;
    }
    return nullptr;
}

// Calls and stop reason give a provisional status; a question to the user can then raise it to
// NeedsAttention, and age can last lower Working to WaitingForInput. The question checks must come
// before the early return of the provisional status, or a finished turn that asks something would
// read as plain waiting.
SessionStatus assistant_status(const SessionEntry::Assistant& entry, const permissions::PermissionChecker& checker,
                               support::time::Timestamp now) {
    const AssistantMessage& message = entry.message;
    const std::span<const MessageContent> content = message.content;
    const auto unanswered = unanswered_calls(content);

    SessionStatus provisional;
    if (!has_tool_call(content)) {
        provisional = message.stop_reason ? SessionStatus::WaitingForInput : SessionStatus::Working;
    } else if (unanswered.empty()) {
        provisional = message.stop_reason == "tool_use" ? SessionStatus::Working : SessionStatus::WaitingForInput;
    } else {
        provisional = SessionStatus::Working;
        for (const auto* call : unanswered) {
            if (!checker.is_auto_approved(call->name, call->input)) {
                provisional = SessionStatus::NeedsAttention;
                break;
            }
        }
    }

    // A call of this name needs the user even when the checker approves it, so it is tested apart
    // from the approval loop.
    for (const auto* call : unanswered) {
        if (call->name == "AskUserQuestion") return SessionStatus::NeedsAttention;
    }

    if (ends_turn_with_question(message)) {
        // At 19 seconds old the question is passed over and the provisional status stands; at 20,
        // or with a timestamp that does not parse, it needs attention.
        const auto age = age_secs(entry.base.timestamp, now);
        if (!age || *age >= RECENT_ENTRY_SECS) return SessionStatus::NeedsAttention;
    }

    if (provisional != SessionStatus::Working) return provisional;
    // An unanswered call that was auto-approved keeps the session Working however old the entry
    // is. Without one, an entry 20 seconds old, or of unreadable time, is no longer taken as being
    // written.
    if (unanswered.empty() && !is_entry_recent(entry.base.timestamp, now)) return SessionStatus::WaitingForInput;
    return SessionStatus::Working;
}

}  // namespace

SessionStatus determine_status_with(Entries entries, const permissions::PermissionChecker& checker,
                                    support::time::Timestamp now) {
    const SessionEntry* latest = latest_conversation_entry(entries);
    if (latest == nullptr) return SessionStatus::Connecting;
    if (const auto* user = latest->as<SessionEntry::User>()) {
        // An age of 29 gives Working and 30 gives WaitingForInput. A time after `now` has a
        // negative age and so works too; one that does not parse waits.
        const auto age = age_secs(user->base.timestamp, now);
        return age && *age < USER_ENTRY_WORKING_SECS ? SessionStatus::Working : SessionStatus::WaitingForInput;
    }
    return assistant_status(*latest->as<SessionEntry::Assistant>(), checker, now);
}

bool is_entry_recent(std::string_view timestamp, support::time::Timestamp now) {
    const auto age = age_secs(timestamp, now);
    return age && *age < RECENT_ENTRY_SECS;
}

bool check_all_tools_completed(std::span<const MessageContent> content) {
    return unanswered_calls(content).empty();
}

std::optional<std::string> get_pending_tool_name_with(Entries entries, const permissions::PermissionChecker& checker) {
    const auto* entry = latest_assistant_entry(entries);
    if (entry == nullptr) return std::nullopt;
    // Calls are tried in block order and auto-approved ones passed over: an approved "Read" before
    // an unapproved "Bash" gives "Bash".
    for (const auto* call : unanswered_calls(entry->message.content)) {
        if (call->name == "AskUserQuestion") return call->name;
        if (!checker.is_auto_approved(call->name, call->input)) return call->name;
    }
    // No age is taken here, so a question is named as soon as it is written, before
    // assistant_status raises it.
    if (ends_turn_with_question(entry->message)) return std::string("Question");
    return std::nullopt;
}

std::optional<support::json::Value> get_pending_tool_input_with(Entries entries,
                                                                const permissions::PermissionChecker& checker) {
    const auto* entry = latest_assistant_entry(entries);
    if (entry == nullptr) return std::nullopt;
    // AskUserQuestion has no special case here: its input is returned only when the checker does
    // not auto-approve it. A closing text question has no input to return.
    for (const auto* call : unanswered_calls(entry->message.content)) {
        if (!checker.is_auto_approved(call->name, call->input)) return call->input;
    }
    return std::nullopt;
}

}  // namespace orvane::claude::status
