#pragma once
// The task list Claude Code keeps for a session: one JSON file per task in
// ~/.claude/tasks/<session id>/, read whole and ordered by the tasks' numeric ids.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/json.hpp"

namespace orvane::claude::tasks {

// The tasks of a session in the user's home folder. Error "Failed to get home directory" when
// there is none.
tl::expected<std::vector<support::json::Value>, std::string> read_session_tasks(std::string_view session_id);

// The tasks in <Claude Code's folder for home>/tasks/<session id>: every readable "*.json" file that holds one JSON
// value, sorted by the "id" string read as an unsigned 32-bit number (0 when it is not one),
// stable for equal ids. No folder (or an id that could leave the tasks folder) gives an empty
// list; a folder that cannot be listed gives "Failed to read tasks dir: <reason>".
tl::expected<std::vector<support::json::Value>, std::string> read_session_tasks_in(
    const std::filesystem::path& home, std::string_view session_id);

}  // namespace orvane::claude::tasks
