#pragma once
// The cost command: the whole report, a listing of records by project or date, daily or ISO-weekly
// rows, or one session's breakdown, from one cost pass.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli/args.hpp"
#include "cost/record_table.hpp"
#include "cost/report.hpp"
#include "support/json.hpp"

namespace orvane::cli {

// Runs `orvane cost` and prints its document.
tl::expected<void, std::string> cmd_cost(const commands::Cost& options, bool pretty);

namespace cost {

// The document for the options over a report already built; fails with the command's texts.
// The whole report is ordered by declaration, every other document by key.
using Document = std::variant<support::json::OrderedValue, support::json::Value>;
tl::expected<Document, std::string> cost_document(const commands::Cost& options, const ::orvane::cost::CostData& data);

// Prints the document for the options over the records of a pass, the whole report written as
// it is made and every other document made from the records it holds only. A table read for the
// answer (held as `record_uses` says) answers that answer only.
tl::expected<void, std::string> answer(const commands::Cost& options, const ::orvane::cost::RecordTable& records,
                                       bool pretty);

// What the answer the options ask for needs of each record of the cost cache; nothing for the
// whole report, which prints every record.
std::optional<::orvane::cost::RecordUses> record_uses(const commands::Cost& options);

// The checks made before any cost data is read: conflicting options, an unreadable --since, and a
// --session or --session-prefix value that is empty or too short to name any session.
tl::expected<void, std::string> check_options(const commands::Cost& options);

// A calendar date written "%Y-%m-%d", its year of four digits and its month and day of one or two;
// the error says what is wrong with the text. A record's date of any other form is on no day.
tl::expected<std::chrono::year_month_day, std::string> parse_date(std::string_view text);

// The Monday of the ISO week holding the date, as "YYYY-MM-DD" (the date itself when that Monday
// falls before year 0); nothing when the date does not parse.
std::optional<std::string> week_start(std::string_view date);

struct SessionIdentity {
    std::string session_id;
    std::string provider;
    bool operator==(const SessionIdentity&) const = default;
};

// The one session a --session or --session-prefix value names among the records.
tl::expected<SessionIdentity, std::string> resolve_cost_session_identity(
    const std::vector<::orvane::cost::SessionCostRecord>& records, std::string_view value, bool prefix_mode);

struct DailyRow {
    std::string date;
    std::string model;
    double cost = 0.0;
    std::uint64_t total_tokens = 0;
    bool operator==(const DailyRow&) const = default;
};

struct SessionCostBreakdown {
    std::string session_id;
    std::string provider;
    std::string session_name;
    std::string project;
    std::string project_name;
    double total_cost = 0.0;
    std::uint64_t total_tokens = 0;
    std::uint64_t turns = 0;
    std::vector<std::string> models;
    std::string earliest;
    std::string latest;
    std::vector<DailyRow> rows;
    bool operator==(const SessionCostBreakdown&) const = default;
};

// The identity's records on or after `since`, in date and time order.
tl::expected<SessionCostBreakdown, std::string> build_session_breakdown(
    const std::vector<::orvane::cost::SessionCostRecord>& records, const SessionIdentity& identity,
    const std::optional<std::chrono::year_month_day>& since);

support::json::Value breakdown_to_json(const SessionCostBreakdown& breakdown);

}  // namespace cost
}  // namespace orvane::cli
