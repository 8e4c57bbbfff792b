#pragma once
// Names and titles that the user (or another tool) keeps for sessions by id, in two small JSON
// files under ~/.claude. The watcher only reads them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::claude::custom_names {

// "~/.claude/session-monitor-names.json": {"names": {"<session id>": "<name>", ...}}
struct CustomNames {
    std::unordered_map<std::string, std::string> names;

    // Nothing when the home folder cannot be determined.
    static std::optional<std::filesystem::path> get_path();
    // An empty map when the file is missing, unreadable or malformed; never fails.
    static CustomNames load();
    // Exact, case-sensitive lookup; null when absent.
    const std::string* get(std::string_view session_id) const;
};

// "~/.claude/session-monitor-titles.json": {"titles": {"<session id>": "<title>", ...}}
struct CustomTitles {
    std::unordered_map<std::string, std::string> titles;

    static std::optional<std::filesystem::path> get_path();
    static CustomTitles load();
    const std::string* get(std::string_view session_id) const;
};

}  // namespace orvane::claude::custom_names
