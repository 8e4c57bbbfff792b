/*
 * Loads two maps from session id to text out of JSON files in the home folder's ".claude" and
 * answers lookups in them. Both types share load_map and differ only in file name and top-level
 * key. A load yields either the file's whole map or an empty one, and the reasons it gives up with
 * go to partial_answer, not to the caller. A lookup returns a pointer into the loaded map, so it
 * is good only while that object lives and its entry is unchanged.
 */
#include "claude/custom_names.hpp"

#include "support/cache.hpp"
#include "support/home.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/json.hpp"
#include "support/partial_answer.hpp"

namespace orvane::claude::custom_names {

namespace {

namespace json = support::json;
namespace cache = support::cache;


// {"<key>": {"<id>": "<text>", ...}, ...}: the one key required and given once, every inner value
// a string (a repeated id keeps its last value), other top-level keys ignored. A file that is
// there but not used is said: the names it holds are missing from the answer.
std::unordered_map<std::string, std::string> load_map(const std::optional<std::filesystem::path>& path,
                                                      std::string_view key) {
    // No home folder means no path to name in a report, so the map is simply empty.
    if (!path) return {};
    const auto unused = [&](const std::string& reason) -> std::unordered_map<std::string, std::string> {
        support::partial_answer::say(*path, reason,
                                     "the session " + std::string(key) + " it holds are not shown");
        return {};
    };
    const auto text = support::cache::read_regular_file_or_reason(*path);
    // An empty reason gives an empty map without a report; only a failure that comes with text is
    // said.
    if (!text) return text.error().empty() ? std::unordered_map<std::string, std::string>{}
                                           : unused("cannot be read (" + text.error() + ")");
    // The parsed elements point into the parser's storage, so it must outlive the loop that copies
    // the strings.
    json::Parser parser;
    auto root = parser.parse(*text);
    if (!root) return unused("is not valid JSON (" + root.error() + ")");
    const std::string shape = "is not of the form {\"" + std::string(key) + "\": {\"<session id>\": \"<text>\"}}";
    auto top = json::get<simdjson::dom::object>(*root, "file");
    if (!top) return unused(shape);
    auto fields = json::find_fields<1>(*top, {key});
    if (!fields) return unused(shape);
    auto inner = json::required<simdjson::dom::object>((*fields)[0]);
    if (!inner) return unused(shape);
    std::unordered_map<std::string, std::string> map;
    for (simdjson::dom::key_value_pair member : *inner) {
        // One value of another type discards the entries already copied too. The check also has to
        // come before value_unsafe, which does not look for an error itself.
        if (member.value.type() != simdjson::dom::element_type::STRING) return unused(shape);
        map.insert_or_assign(std::string(member.key), std::string(member.value.get_string().value_unsafe()));
    }
    // Used whole: a `watch` says it again should it fail later.
    support::partial_answer::readable(*path);
    return map;
}

const std::string* lookup(const std::unordered_map<std::string, std::string>& map, std::string_view id) {
    // The map is keyed by std::string without a transparent hash, so the view is copied for the
    // search.
    const auto it = map.find(std::string(id));
    return it == map.end() ? nullptr : &it->second;
}

std::optional<std::filesystem::path> claude_file(std::string_view name) {
    auto home = support::home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / name;
}

}  // namespace

std::optional<std::filesystem::path> CustomNames::get_path() { return claude_file("session-monitor-names.json"); }

CustomNames CustomNames::load() { return CustomNames{load_map(get_path(), "names")}; }

const std::string* CustomNames::get(std::string_view session_id) const { return lookup(names, session_id); }

std::optional<std::filesystem::path> CustomTitles::get_path() { return claude_file("session-monitor-titles.json"); }

CustomTitles CustomTitles::load() { return CustomTitles{load_map(get_path(), "titles")}; }

const std::string* CustomTitles::get(std::string_view session_id) const { return lookup(titles, session_id); }

}  // namespace orvane::claude::custom_names
