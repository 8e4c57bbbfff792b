#include "claude/tasks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/cache.hpp"
#include "claude/files.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"

namespace orvane::claude::tasks {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// The part of the file name after its last dot; none for a name without one or one that only
// starts with a dot.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}


// "+"? digits, at most 4294967295.
std::uint32_t parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t sort_key(const json::Value& task) {
    if (!task.is_object()) return 0;
    const auto id = task.find("id");
    if (id == task.end() || !id->is_string()) return 0;
    return parse_u32(id->get_ref<const std::string&>());
}

}  // namespace

tl::expected<std::vector<json::Value>, std::string> read_session_tasks(std::string_view session_id) {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    return read_session_tasks_in(*home, session_id);
}

tl::expected<std::vector<json::Value>, std::string> read_session_tasks_in(const fs::path& home,
                                                                          std::string_view session_id) {
    std::vector<json::Value> tasks;
    if (!files::is_safe_session_id(session_id)) return tasks;
    const fs::path folder = files::claude_dir_under(home) / "tasks" / session_id;
    // A task that is there but cannot be used is left out of the list, and said.
    constexpr std::string_view lacks = "the task it holds is missing from this list";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // A session without a task folder has no tasks; one that cannot be looked at is said.
        support::partial_answer::say_unreadable(folder, std::error_code(errno, std::system_category()),
                                                "the session's tasks are missing from this list");
        return tasks;
    }

    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return tl::make_unexpected(fmt::format("Failed to read tasks dir: {}", error.message()));

    std::vector<std::pair<std::uint32_t, json::Value>> keyed;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        const fs::path& path = listing->path();
        if (extension_of(path.filename().native()) != "json") continue;
        const auto bytes = support::cache::read_regular_file_or_reason(path);
        if (!bytes) {
            // Gone since it was listed: no task.
            if (!bytes.error().empty()) support::partial_answer::say(path, "cannot be read (" + bytes.error() + ")", lacks);
            continue;
        }
        auto value = json::parse_value(*bytes, json::Duplicates::LastWins);
        if (!value) {
            support::partial_answer::say(path, "is not valid JSON", lacks);
            continue;
        }
        const std::uint32_t key = sort_key(*value);
        keyed.emplace_back(key, std::move(*value));
    }
    // A read that fails part-way ends the listing as its end would, the error kept.
    if (error) support::partial_answer::say_cut_short(folder, error, "the tasks not yet listed are missing from this list");
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    tasks.reserve(keyed.size());
    for (auto& [key, value] : keyed) tasks.push_back(std::move(value));
    return tasks;
}

}  // namespace orvane::claude::tasks
