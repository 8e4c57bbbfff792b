#pragma once
// The history command: the merged history of every agent, newest first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "history/history.hpp"
#include "support/json.hpp"

namespace orvane::cli {

// Prints the first `limit` entries (all without a limit) as an array of history entry objects.
tl::expected<void, std::string> cmd_history(std::optional<std::size_t> limit, bool pretty);

namespace session_json {

// "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00" in UTC, before 1970 too; empty when the time is no calendar
// date.
std::string history_date(std::int64_t timestamp_ms);

// The history entry object: the entry's fields, its date, its display cleaned of system tags and
// its first prompt (a Claude Code transcript's cleaned first prompt, else the cleaned display).
support::json::Value history_entry_object(const history::HistoryEntry& entry);

// The objects of many entries, their transcripts read in parallel.
std::vector<support::json::Value> history_entry_objects(const std::vector<history::HistoryEntry>& entries);

}  // namespace session_json
}  // namespace orvane::cli
