#pragma once
// `orvane view`: one session's conversation, named by a session reference.

#include <cstddef>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "session/conversation.hpp"

namespace orvane::cli {

namespace view {
// Keeps the last `last` messages (all when absent) and strips the agents' system blocks from
// each message's content.
void trim_and_clean(session::conversation::Conversation& conversation, std::optional<std::size_t> last);

// Collapses runs of Unicode whitespace to one space and trims both ends, as
// support::text::collapse_whitespace does, in the text's own memory. A text that is not valid
// UTF-8 is left as it is and gives false.
bool collapse_whitespace_in_place(std::string& text);
}  // namespace view

tl::expected<void, std::string> cmd_view(const std::string& session_id, std::optional<std::size_t> last, bool pretty);

}  // namespace orvane::cli
