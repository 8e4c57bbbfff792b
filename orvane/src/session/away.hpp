#pragma once
// The away summary of a session: what it needs from the user, and a one-line preview of what the
// agent last wrote. Also the text blocks of a message's JSON content.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/enrichment.hpp"
#include "claude/summary.hpp"
#include "support/json.hpp"

namespace orvane::session::away {

// Input after a finished turn; approval of the pending tool, a question or attention while the
// session needs the user; nothing while it works or connects.
std::optional<enrichment::WaitingFor> waiting_for(session::SessionStatus status,
                                                  const std::optional<std::string>& pending_tool_name);

// The text without system tags, on one line and cut to 140 characters; nothing when empty.
std::optional<std::string> last_assistant_line(const std::optional<std::string>& text);

// The "text" strings of the blocks whose "type" is "text", in order, borrowed from the blocks.
std::vector<std::string_view> message_text(std::span<const support::json::Value> blocks);

}  // namespace orvane::session::away
