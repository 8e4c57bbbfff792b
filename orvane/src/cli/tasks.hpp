#pragma once
// `orvane tasks`: the task list of a Claude Code session, named by a session reference.

#include <string>

#include <tl/expected.hpp>

namespace orvane::cli {

tl::expected<void, std::string> cmd_tasks(const std::string& session_id, bool pretty);

}  // namespace orvane::cli
