#pragma once
// The unit of cost accounting: the token usage of one agent session on one date and what it cost,
// in US dollars. Claude Code's transcript scan, the Codex archive and Pi's transcripts build these
// records; the cost cache stores Claude Code's; the report totals them all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>
#include <tl/expected.hpp>

#include "support/json.hpp"

namespace orvane::cost {

struct SessionCostRecord {
    std::string sessionId;
    // The working folder as the agent recorded it; empty when none was.
    std::string project;
    // Its last path component, "unknown" when it has none.
    std::string projectName;
    std::string model;
    // "claudeCode", "codex" or "pi".
    std::string provider;
    // Set by the Codex and Pi producers only.
    std::optional<std::string> surface;
    std::optional<std::string> agentKind;
    // US dollars; 0 when no part of the usage had a price.
    double cost = 0.0;
    bool costAvailable = false;
    std::uint64_t inputTokens = 0;
    std::uint64_t cachedInputTokens = 0;
    std::uint64_t outputTokens = 0;
    std::uint64_t reasoningOutputTokens = 0;
    std::uint64_t totalTokens = 0;
    std::string timestamp;
    // "YYYY-MM-DD" or "unknown".
    std::string date;
    std::string sessionName;

    bool operator==(const SessionCostRecord&) const = default;
};

// The provider of a record read without one.
std::string_view default_provider();

// Keys in declaration order, "surface" and "agentKind" only when present.
support::json::OrderedValue to_ordered_json(const SessionCostRecord& record);
// The same keys and values in a value tree, which keeps its keys in byte order.
support::json::Value to_json(const SessionCostRecord& record);

// A record as read from parsed JSON, its texts borrowed from the parser.
struct RecordView {
    std::string_view sessionId, project, projectName, model, provider;
    std::optional<std::string_view> surface, agentKind;
    double cost = 0.0;
    bool costAvailable = false;
    std::uint64_t inputTokens = 0;
    std::uint64_t cachedInputTokens = 0;
    std::uint64_t outputTokens = 0;
    std::uint64_t reasoningOutputTokens = 0;
    std::uint64_t totalTokens = 0;
    std::string_view timestamp, date, sessionName;
};
// As read_record, without copying the texts.
tl::expected<RecordView, std::string> read_record_view(simdjson::dom::element value);

// Reads one record. Fails on a missing required key, a repeated known key or a value of the
// wrong kind; unknown keys are ignored, and null reads as absent for "surface" and "agentKind".
tl::expected<SessionCostRecord, std::string> read_record(simdjson::dom::element value);
// Every element must read; the first that does not fails the whole array.
tl::expected<std::vector<SessionCostRecord>, std::string> read_records(simdjson::dom::element value);

// ---- names shared by the producers ---------------------------------------------------------

// The last component of a path (a trailing separator does not count; a path ending in ".." has
// none), or "unknown".
std::string project_name_of(std::string_view path);

// Adds two token counts, stopping at the largest value instead of wrapping around.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

// A text cut to its first `chars` characters, with "…" appended when it was longer.
std::string short_name(std::string_view text, std::size_t chars = 40);

}  // namespace orvane::cost
