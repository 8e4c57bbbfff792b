#pragma once
// The messages of one Pi session for `orvane view`, read whole from its transcript.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/message.hpp"

namespace orvane::pi {

struct PiConversationMessage {
    // The record's timestamp: an integer as RFC 3339, text as written; empty otherwise.
    std::string timestamp;
    std::string text;
    session::MessageType kind = session::MessageType::User;

    bool operator==(const PiConversationMessage&) const = default;
};

// Tool results are cut to this many characters.
inline constexpr std::size_t TOOL_RESULT_CHARS = 2000;

// The session's messages in file order: prompts, answers and thinking; tool calls and results
// too with `include_tools`. Errors: "Failed to get home directory", "pi session <id> not found",
// "Failed to read pi transcript: <reason>" (also for a line that is not UTF-8).
tl::expected<std::vector<PiConversationMessage>, std::string> read_pi_conversation_with_tools(
    std::string_view session_id, bool include_tools);

// The same below a given home folder.
tl::expected<std::vector<PiConversationMessage>, std::string> read_pi_conversation_under(
    const std::filesystem::path& home, std::string_view session_id, bool include_tools);

}  // namespace orvane::pi
