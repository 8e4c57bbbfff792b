#pragma once
// `orvane view`: one session's conversation, named by a session reference.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "session/conversation.hpp"

namespace orvane::cli {

namespace view {
// Strips the agents' system blocks from one message's content and collapses its whitespace.
void clean(session::conversation::ConversationMessage& message);

// Keeps the last `last` messages (all when absent) and strips the agents' system blocks from
// each message's content.
void trim_and_clean(session::conversation::Conversation& conversation, std::optional<std::size_t> last);

// Collapses runs of Unicode whitespace to one space and trims both ends, as
// support::text::collapse_whitespace does, in the text's own memory. A text that is not valid
// UTF-8 is left as it is and gives false.
bool collapse_whitespace_in_place(std::string& text);

// The text `orvane view` prints for a Claude Code session (without its final line feed), as
// trim_and_clean and Conversation::write make it, written while the transcript is read: only the
// newest `last` messages are ever held. Fails as the conversation lookup fails, before any text.
tl::expected<void, std::string> write_claude_view(const std::filesystem::path& home, std::string_view session_id,
                                                  std::optional<std::size_t> last, bool pretty,
                                                  const std::function<void(std::string_view)>& sink);
}  // namespace view

tl::expected<void, std::string> cmd_view(const std::string& session_id, std::optional<std::size_t> last, bool pretty);

}  // namespace orvane::cli
