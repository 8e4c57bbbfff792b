#pragma once
// One message of a conversation, whichever agent wrote it: its kind, its time and text, and the
// images a user attached. Every agent's reader gives its conversation in these terms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace orvane::session {

// One image of a user message; `data` is the base64 text exactly as the transcript holds it.
struct ImageBlock {
    std::string mediaType;
    std::string data;

    bool operator==(const ImageBlock&) const = default;
};

enum class MessageType : std::uint8_t { User, Assistant, Thinking, ToolUse, ToolResult, System };

// "User", "Assistant", "Thinking", "ToolUse", "ToolResult", "System".
std::string_view message_type_name(MessageType type);

// {"mediaType": ..., "data": ...} in that order.
support::json::OrderedValue image_block_json(const ImageBlock& image);

struct ExtractedMessage {
    std::string timestamp;
    MessageType kind = MessageType::User;
    std::string content;
    // Only plain user messages carry images.
    std::vector<ImageBlock> images;
    // Its line was too long to read whole and its text holds a note of what was left out
    // (support::shorten).
    bool truncated = false;
};

// True when a user text is machine-made (a slash command, command output, a task notification,
// a tool result) rather than a prompt: after trimming Unicode whitespace it begins with one of
// the known system-content tags.
bool is_system_content(std::string_view text);

}  // namespace orvane::session
