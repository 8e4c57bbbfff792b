/*
 * Builds JSON objects from history entries and prints them as one array. The list is fetched and
 * cut to the limit before any object is made, so dropped entries cost no transcript read. The
 * objects are then filled by index in parallel and appended in index order, which keeps the order
 * of the entries.
 */
#include "cli/history.hpp"

#include <algorithm>

#include "cli/print.hpp"
#include "cli/session_json.hpp"
#include "history/pool.hpp"
#include "pi/transcript.hpp"
#include "support/sanitize.hpp"

namespace orvane::cli {

namespace session_json {

using support::json::Value;

namespace {

// The four-iterator std::equal also compares lengths, so a mere prefix does not match. Only A to Z
// are folded: 'C' (67) becomes 'c' (99).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

std::string history_date(std::int64_t timestamp_ms) { return pi::millis_to_rfc3339(timestamp_ms); }

Value history_entry_object(const history::HistoryEntry& entry) {
    Value object = Value::object();
    object["agentKind"] = text_or_null(entry.agent_kind);
    // An absent title leaves its member out, whereas an absent agentKind or surface is written as
    // null.
    if (entry.ai_title) object["aiTitle"] = *entry.ai_title;
    if (entry.codex_title) object["codexTitle"] = *entry.codex_title;
    if (entry.cursor_title) object["cursorTitle"] = *entry.cursor_title;
    if (entry.custom_title) object["customTitle"] = *entry.custom_title;
    object["date"] = history_date(entry.timestamp);
    auto display = support::sanitize::strip_system_tags(entry.display);
    std::optional<std::string> first_prompt;
    if (equals_ignoring_ascii_case(entry.provider, "claudeCode")) {
        if (const auto raw = find_first_prompt_raw_for_session(entry.session_id)) first_prompt = clean_first_prompt(*raw);
    }
    // Must stay ahead of the next line, which moves `display` away: the fallback copies it here.
    object["firstPrompt"] = first_prompt ? *first_prompt : display;
    object["display"] = std::move(display);
    object["project"] = entry.project;
    object["projectName"] = entry.project_name;
    object["provider"] = entry.provider;
    object["sessionId"] = entry.session_id;
    object["surface"] = text_or_null(entry.surface);
    // The member is documented as not negative: a session from before 1970 keeps 0 there, its
    // date and its place in the list tell the real time.
    object["timestamp"] = std::max<std::int64_t>(entry.timestamp, 0);
    return object;
}

std::vector<Value> history_entry_objects(const std::vector<history::HistoryEntry>& entries) {
    // Sized up front so that each index assigns its own element; appending from parallel calls
    // would race and lose the order.
    std::vector<Value> objects(entries.size());
    history::for_each_index(entries.size(), [&](std::size_t i) { objects[i] = history_entry_object(entries[i]); });
    return objects;
}

}  // namespace session_json

tl::expected<void, std::string> cmd_history(std::optional<std::size_t> limit, bool pretty) {
    auto entries = history::get_history();
    if (!entries) return tl::make_unexpected(std::move(entries.error()));
    // The size test keeps resize from growing the list with blank entries: limit 5 over 3 entries
    // leaves 3, limit 0 leaves an empty array.
    if (limit && *limit < entries->size()) entries->resize(*limit);
    support::json::Value array = support::json::Value::array();
    for (auto& object : session_json::history_entry_objects(*entries)) array.push_back(std::move(object));
    return print_json(array, pretty);
}

}  // namespace orvane::cli
