/*
 * Finds the folder Claude Code keeps its files in and the transcript that belongs to a session id.
 * The folder comes from CLAUDE_CONFIG_DIR, or else is .claude under the home folder. A session
 * lookup checks the id first, then tries the id plus .jsonl in each subfolder of projects until
 * one exists. Nothing is cached here, so a change on disk counts at the next call.
 */
#include "claude/files.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "support/home.hpp"

namespace orvane::claude::files {

std::filesystem::path claude_dir_under(const std::filesystem::path& home) {
    // An empty value would make the current folder Claude Code's folder: treat it as unset.
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    if (configured != nullptr && *configured != '\0') return std::filesystem::path(configured);
    return home / ".claude";
}

// The variable is read before the home folder is looked up, so a missing home gives no result only
// when the variable is unset or empty.
std::optional<std::filesystem::path> claude_dir() {
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    if (configured != nullptr && *configured != '\0') return std::filesystem::path(configured);
    const auto home = support::home_dir();
    if (!home) return std::nullopt;
    return claude_dir_under(*home);
}

bool is_safe_session_id(std::string_view session_id) {
    if (session_id.empty()) {
        return false;
    }
    // The length 3 is needed because the set starts with a null character, which would otherwise
    // end the literal at once.
    if (session_id.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
        return false;
    }
    if (session_id.find("..") != std::string_view::npos) {
        return false;
    }
    return !std::filesystem::path(session_id).is_absolute();
}

std::optional<std::filesystem::path> find_claude_session_file_under(const std::filesystem::path& home,
                                                                    std::string_view session_id) {
    return find_session_file_in_projects_dir(claude_dir_under(home) / "projects", session_id);
}

std::optional<std::filesystem::path> find_session_file_in_projects_dir(
    const std::filesystem::path& projects_dir, std::string_view session_id) {
    if (!is_safe_session_id(session_id)) {
        return std::nullopt;
    }
    const std::string file_name = std::string(session_id) + ".jsonl";

    std::error_code ec;
    std::filesystem::directory_iterator it(projects_dir, ec);
    if (ec) {
        return std::nullopt;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) {
            continue;
        }
        std::filesystem::path candidate = it->path() / file_name;
        struct stat st {};
        // The first match wins, in whatever order the system lists the folders. A failed stat only
        // moves the search on.
        if (::stat(candidate.c_str(), &st) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace orvane::claude::files
