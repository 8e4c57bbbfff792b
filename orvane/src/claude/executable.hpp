#pragma once
// Makes Claude Code's "claude" reachable through PATH before any command runs. A watcher
// started by the menu-bar application, a launch agent or a hook inherits a minimal PATH that
// often lacks the folders the tool is installed into.

#include <string>
#include <string_view>

namespace orvane::claude::executable {

// Adds at most one folder to the process's PATH: the first candidate folder whose "claude"
// answers "--version". Only absolute folders are searched or added. Never fails.
void ensure_claude_on_path();

// Whether `program` (a bare name looked up through `search_path`, or a path) exits with code 0
// for "--version" within 2 seconds; the child sees `search_path` as its PATH.
bool can_run_claude(const std::string& program, const std::string& search_path);

}  // namespace orvane::claude::executable
