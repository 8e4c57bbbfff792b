/*
 * Tells machine-made user texts from prompts by their opening tag, and turns message kinds and
 * images into names and JSON.
 */
#include "session/message.hpp"

#include <array>

#include "support/text.hpp"

namespace orvane::session {

namespace {

// The local-command entry has no closing bracket, so it covers every tag with that beginning. The
// others need the bracket right after the name, so a result tag with attributes does not match.
constexpr std::array<std::string_view, 8> SYSTEM_CONTENT_PREFIXES{
    "<command-name>",  "<command-message>", "<local-command-", "<task-notification>",
    "<bash-input>",    "<bash-stdout>",     "<bash-stderr>",   "<result>",
};

}  // namespace

bool is_system_content(std::string_view text) {
    const std::string_view trimmed = support::text::trim_whitespace(text);
    for (std::string_view prefix : SYSTEM_CONTENT_PREFIXES) {
        if (trimmed.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::string_view message_type_name(MessageType type) {
    switch (type) {
        case MessageType::User: return "User";
        case MessageType::Assistant: return "Assistant";
        case MessageType::Thinking: return "Thinking";
        case MessageType::ToolUse: return "ToolUse";
        case MessageType::ToolResult: return "ToolResult";
        case MessageType::System: return "System";
    }
    // Reached only by a value that is none of the enumerators, which is then named like a user
    // message.
    return "User";
}

support::json::OrderedValue image_block_json(const ImageBlock& image) {
    support::json::OrderedValue out = support::json::OrderedValue::object();
    out["mediaType"] = image.mediaType;
    out["data"] = image.data;
    return out;
}

}  // namespace orvane::session
