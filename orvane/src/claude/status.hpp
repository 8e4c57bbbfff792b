#pragma once
// What a Claude Code session is doing, decided from the last records of its transcript alone:
// working, waiting for the next prompt, needing the user (a permission prompt or a question), or
// nothing to tell yet. Also the tool call the session waits on and that call's input.
//
// The current time is an argument wherever an age is taken, so callers and tests choose the clock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "claude/parser.hpp"
#include "claude/permissions.hpp"
#include "session/status.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace orvane::claude::status {

using session::json_name;
using session::SessionStatus;

// A user entry keeps the session working this long after it was written.
inline constexpr std::int64_t USER_ENTRY_WORKING_SECS = 30;
// An entry younger than this is recent: an unfinished answer is still being written, and an
// end-of-turn question is not yet treated as one.
inline constexpr std::int64_t RECENT_ENTRY_SECS = 20;

// Entries in file order, oldest first.
using Entries = std::span<const parser::SessionEntry>;

SessionStatus determine_status_with(Entries entries, const permissions::PermissionChecker& checker,
                                    support::time::Timestamp now);

// True when the text is an RFC 3339 time less than 20 whole seconds before `now` (or after it).
bool is_entry_recent(std::string_view timestamp, support::time::Timestamp now);

// True when every tool call among the blocks has a result among the same blocks.
bool check_all_tools_completed(std::span<const parser::MessageContent> content);

// What the latest assistant entry waits on: "AskUserQuestion", the name of a call the user must
// approve, "Question" for a turn that ends asking something, or nothing.
std::optional<std::string> get_pending_tool_name_with(Entries entries,
                                                      const permissions::PermissionChecker& checker);

// The input of the first call of the latest assistant entry that waits for approval.
std::optional<support::json::Value> get_pending_tool_input_with(Entries entries,
                                                                const permissions::PermissionChecker& checker);

}  // namespace orvane::claude::status
