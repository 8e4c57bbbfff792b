#pragma once
// Where Claude Code keeps a session's transcript when only the session id is known.

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::claude::files {

// Claude Code's folder, where it keeps its registry, settings, projects, tasks and teams:
// $CLAUDE_CONFIG_DIR when set and not empty, else ".claude" in the given home folder. Every
// reader of Claude Code's own files asks here.
std::filesystem::path claude_dir_under(const std::filesystem::path& home);

// The same for the user's home folder; nothing when the variable is unset or empty and there is
// no home folder.
std::optional<std::filesystem::path> claude_dir();

// A session id may become part of a path only when it cannot leave the folder it is joined to:
// not empty, no NUL, "/" or "\", no ".." anywhere, not absolute. Every place that builds a path
// from a session id checks it first; an unsafe id reads as "not found".
bool is_safe_session_id(std::string_view session_id);

// "projects" in Claude Code's folder for the home folder, then find_session_file_in_projects_dir.
std::optional<std::filesystem::path> find_claude_session_file_under(const std::filesystem::path& home,
                                                                    std::string_view session_id);

// The first "<project folder>/<session id>.jsonl" that exists, project folders taken in the file
// system's listing order (symbolic links to folders count as folders). Nothing when the id is
// unsafe, the folder cannot be listed or no project holds the file.
std::optional<std::filesystem::path> find_session_file_in_projects_dir(
    const std::filesystem::path& projects_dir, std::string_view session_id);

}  // namespace orvane::claude::files
