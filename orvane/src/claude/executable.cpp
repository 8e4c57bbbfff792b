/*
 * Tests whether the PATH as inherited already leads to a "claude" that runs, and otherwise tries
 * four install folders in order until one does. The old value is split once, and each trial builds
 * a full new value from those pieces. The environment is written only after a run under that same
 * value has succeeded, so PATH stays as it was when every trial fails.
 */
#include "claude/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/child.hpp"
#include "support/home.hpp"

namespace orvane::claude::executable {
namespace {

constexpr auto VERSION_LIMIT = std::chrono::milliseconds(2000);

// Empty pieces are kept: "/a::/b" gives "/a", "" and "/b", and an empty value gives one empty
// folder. The caller has to sort them out.
std::vector<std::string> split_path(std::string_view value) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    for (;;) {
        const auto end = value.find(':', start);
        folders.emplace_back(value.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return folders;
}

bool is_absolute(std::string_view folder) {
    return !folder.empty() && folder.front() == '/';
}

// An empty folder gives "/name", so callers test is_absolute first; otherwise an empty PATH entry
// would be checked as the root folder.
std::string join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

// A regular file named "claude" in the folder, links followed.
bool holds_claude(std::string_view folder) {
    struct stat st {};
    return ::stat(join(folder, "claude").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool can_run_claude(const std::string& program, const std::string& search_path) {
    support::child::Command command;
    command.program = program;
    command.args = {"--version"};
    command.search_path = search_path;
    const auto result = support::child::run(command, {.timeout = VERSION_LIMIT});
    return result && !result->timed_out && support::child::exited_successfully(result->status);
}

void ensure_claude_on_path() {
    const auto home_path = support::home_dir();
    if (!home_path) {
        return;
    }
    const std::string home = home_path->string();
    const char* current = std::getenv("PATH");
    const std::string old_path = current != nullptr ? current : "";
    const std::vector<std::string> folders = split_path(old_path);

    // An empty or relative entry names a folder relative to wherever the watcher was started,
    // so a "claude" found there is never run or relied on.
    bool put_first = false;
    for (const auto& folder : folders) {
        if (!is_absolute(folder) || !holds_claude(folder)) {
            continue;
        }
        // One run settles it for the whole PATH, since the lookup goes through old_path by itself.
        if (can_run_claude("claude", old_path)) {
            return;
        }
        // A "claude" is on PATH but does not answer. The new folder must come before it, or the
        // lookup would go on finding the broken one.
        put_first = true;
        break;
    }

    const std::array<std::string, 4> candidates{join(join(home, ".local"), "bin"),
                                                join(join(home, ".claude"), "local"), "/home/linuxbrew/.linuxbrew/bin",
                                                "/usr/local/bin"};
    for (const auto& candidate : candidates) {
        if (!is_absolute(candidate) || !holds_claude(candidate)) {
            continue;
        }
        // Empty entries are left out of the new value: one at its start would make every
        // program we run search the current folder first.
        std::vector<std::string_view> list;
        if (put_first) {
            list.push_back(candidate);
        }
        for (const auto& folder : folders) {
            if (!folder.empty()) {
                list.push_back(folder);
            }
        }
        if (!put_first) {
            list.push_back(candidate);
        }
        std::string new_path;
        for (const auto folder : list) {
            // PATH has no way to escape a colon. The split pieces hold none, so one can only come
            // from a candidate under the home folder, and then PATH is left alone.
            if (folder.find(':') != std::string_view::npos) {
                return;
            }
            if (!new_path.empty()) {
                new_path += ':';
            }
            new_path += folder;
        }
        if (can_run_claude(join(candidate, "claude"), new_path)) {
            ::setenv("PATH", new_path.c_str(), 1);
            return;
        }
    }
}

}  // namespace orvane::claude::executable
