/*
 * Turns the options of the cost command and the collected cost records into one printed JSON
 * answer: the whole report, rows by day or week, a listing, or the breakdown of one session.
 * cmd_cost checks the options, derives from them a filter telling the collecting pass how to treat
 * each record, and hands the resulting table to answer. cost_document takes the same decisions
 * over a CostData and returns a Document instead of printing. Options must pass check_options
 * first, because later steps dereference the parsed date without testing it. Both paths walk
 * records project after project, which fixes how ties are ordered and in which order costs are
 * added.
 */
#include "cli/cost.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/print.hpp"
#include "cost/collect.hpp"

namespace orvane::cli {
namespace costs = ::orvane::cost;

namespace cost {
namespace {

namespace json = support::json;
using costs::SessionCostRecord;
using Records = std::vector<SessionCostRecord>;

// The result converts to a tl::expected of any value type with a string error, so functions with
// different results can share it.
tl::unexpected<std::string> fail(std::string text) { return tl::make_unexpected(std::move(text)); }

// Applies to the id left after a provider prefix is taken off, and only to --session;
// --session-prefix accepts a single character.
constexpr std::size_t MIN_SESSION_CHARS = 8;

// Every record, project row after project row: the order ties keep below.
Records collect_records(const costs::CostData& data) {
    Records out;
    for (const auto& project : data.projectCosts) out.insert(out.end(), project.sessions.begin(), project.sessions.end());
    return out;
}

// A date that cannot be read answers false, so a record with such a date drops out as soon as
// --since is given.
bool on_or_after(std::string_view date, const std::chrono::year_month_day& since) {
    // A date as the cache writes it is read here: an answer about some days asks this of every
    // record of years.
    const auto digit = [&](std::size_t at) { return static_cast<unsigned>(date[at] - '0'); };
    // Checks the half-open range [from, to), so (5, 7) covers the two month digits at positions 5
    // and 6.
    const auto digits = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) {
            if (date[at] < '0' || date[at] > '9') return false;
        }
        return true;
    };
    // The size test must come first, since the index reads after it rely on ten characters. Other
    // shapes, such as "2024-1-5", go on to parse_date, which takes months and days of one digit.
    if (date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(0, 4) && digits(5, 7) && digits(8, 10)) {
        const std::chrono::year_month_day day{
            std::chrono::year(static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3))),
            std::chrono::month(digit(5) * 10 + digit(6)), std::chrono::day(digit(8) * 10 + digit(9))};
        // A well-shaped but impossible date such as "2024-02-30" ends here as false, the same
        // answer parse_date would lead to.
        return day.ok() && day >= since;  // valid days compare as their calendar order
    }
    const auto parsed = parse_date(date);
    return parsed && std::chrono::sys_days(*parsed) >= std::chrono::sys_days(since);
}

// A cost as the printed document shows it: a value that is not finite prints as null, read as 0.
double printed_cost(double cost) { return std::isfinite(cost) ? cost : 0.0; }

struct Accumulator {
    double cost = 0.0;
    std::uint64_t tokens = 0;
    std::uint32_t count = 0;
};

// Rows by key, in order of first appearance.
struct Rows {
    // Kept in a vector so that the order of first appearance survives for the stable sort in
    // rows_document.
    std::vector<std::pair<std::string, Accumulator>> rows;
    // Holds positions rather than pointers, so entries stay valid while the vector grows. Sorting
    // the rows makes it stale, so nothing may be added after that.
    std::unordered_map<std::string, std::size_t> index;

    // The row of the key, added when it has none.
    std::size_t at(std::string key) {
        // The key is copied into the index and moved into the row only afterwards. rows.size() is
        // read before the append and is therefore the position of the new row.
        const auto [it, added] = index.try_emplace(key, rows.size());
        if (added) rows.emplace_back(std::move(key), Accumulator{});
        return it->second;
    }
    void add(std::string key, double cost, std::uint64_t tokens) {
        // The reference is good only until the next new key, which may reallocate the vector.
        auto& a = rows[at(std::move(key))].second;
        a.cost += cost;
        a.tokens = costs::add_saturating(a.tokens, tokens);
        ++a.count;
    }
};

// A record's row: its date as it is, or the Monday of its week (none when it is not a date).
std::optional<std::string> row_key(std::string_view date, bool weekly) {
    // Without weekly the text is used unchanged, even when it is no date; with weekly a text that
    // is no date yields no key, and the callers leave that record out.
    return weekly ? week_start(date) : std::optional<std::string>(date);
}

// Sorts by the cost as printed, so a cost that is not finite ranks as 0, while the raw cost is
// what goes into the document.
json::Value rows_document(Rows rows, bool weekly, CostSortField sort, CostSortDir dir) {
    const auto compare = [sort](const auto& a, const auto& b) {
        // Plain text comparison is calendar order for keys written as zero-padded year, month and
        // day.
        if (sort == CostSortField::Date) return a.first.compare(b.first);
        const double x = printed_cost(a.second.cost), y = printed_cost(b.second.cost);
        return x < y ? -1 : (y < x ? 1 : 0);
    };
    std::stable_sort(rows.rows.begin(), rows.rows.end(), [&](const auto& a, const auto& b) {
        // Descending swaps the arguments instead of reversing the sorted result, so equal rows
        // keep their first-appearance order both ways: costs 1, 3, 3 become the first 3, the
        // second 3, then 1.
        return dir == CostSortDir::Desc ? compare(b, a) < 0 : compare(a, b) < 0;
    });
    json::Value out = json::Value::array();
    for (const auto& [key, a] : rows.rows) {
        json::Value row = json::Value::object();
        row[weekly ? "weekStart" : "date"] = key;
        row["cost"] = a.cost;
        row["totalTokens"] = a.tokens;
        row["sessionCount"] = a.count;
        out.push_back(std::move(row));
    }
    return out;
}

Rows rows_of(const Records& records, bool weekly) {
    Rows rows;
    for (const auto& r : records) {
        if (auto key = row_key(r.date, weekly)) rows.add(std::move(*key), r.cost, r.totalTokens);
    }
    return rows;
}

// Takes the records by value because it sorts them. The totals are summed before the sort, so
// rounding in the cost total does not vary with the chosen order.
json::Value listing_document(Records records, bool by_cost, CostSortDir dir) {
    // Negative zero is the true neutral element of floating-point addition: -0.0 + -0.0 stays
    // -0.0, while 0.0 + -0.0 gives 0.0. With no records the total remains -0.0.
    double total_cost = -0.0;
    std::uint64_t total_tokens = 0;
    for (const auto& r : records) {
        total_cost += r.cost;
        total_tokens = costs::add_saturating(total_tokens, r.totalTokens);
    }
    // A cost that is no number sorts as 0, so the order stays total.
    const auto compare = [by_cost](const SessionCostRecord& a, const SessionCostRecord& b) {
        if (!by_cost) return a.date.compare(b.date);
        // Only NaN is replaced here. An infinite cost keeps its place at the end of the order,
        // unlike in rows_document, where it ranks as 0.
        const double x = std::isnan(a.cost) ? 0.0 : a.cost, y = std::isnan(b.cost) ? 0.0 : b.cost;
        return x < y ? -1 : (y < x ? 1 : 0);
    };
    std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
        return dir == CostSortDir::Desc ? compare(b, a) < 0 : compare(a, b) < 0;
    });
    json::Value sessions = json::Value::array();
    for (const auto& r : records) sessions.push_back(costs::to_json(r));
    json::Value out = json::Value::object();
    out["sessions"] = std::move(sessions);
    out["totalCost"] = total_cost;
    out["totalTokens"] = total_tokens;
    return out;
}

// No option that selects: every record, as the whole report.
bool whole_report(const commands::Cost& o) {
    // The sort field and direction are not looked at, so giving only those still yields the whole
    // report in its own order.
    return !o.session && !o.session_prefix && !o.daily && !o.weekly && !o.project && !o.since;
}

// Call only with options that check_options has accepted: dereferencing a failed parse is
// undefined behaviour.
std::optional<std::chrono::year_month_day> since_date(const commands::Cost& options) {
    if (!options.since) return std::nullopt;
    return *parse_date(*options.since);  // checked before any data was read
}

// An absent date passes. For "2024-13-01" the message ends in "input is out of range", the reason
// parse_date gives.
tl::expected<void, std::string> check_since(const std::optional<std::string>& since) {
    if (!since) return {};
    const auto parsed = parse_date(*since);
    if (!parsed) return fail(fmt::format("Invalid --since date '{}': {}", *since, parsed.error()));
    return {};
}

// Needs session or session_prefix to be set. The date limit is applied after the session is
// resolved, so a known session without records in range reports missing cost data rather than no
// match.
tl::expected<Document, std::string> session_document(const commands::Cost& options, const costs::CostData& data) {
    const bool prefix_mode = !options.session.has_value();
    const std::string& value = prefix_mode ? *options.session_prefix : *options.session;
    const auto records = collect_records(data);
    const auto identity = resolve_cost_session_identity(records, value, prefix_mode);
    if (!identity) return fail(identity.error());
    const auto breakdown = build_session_breakdown(records, *identity, since_date(options));
    if (!breakdown) return fail(breakdown.error());
    return Document{breakdown_to_json(*breakdown)};
}

// Both members are views into the value that was split, so that string must outlive this struct;
// record_uses copies them for this reason.
struct SessionValue {
    std::optional<std::string_view> provider;
    std::string_view id;
};

// A --session or --session-prefix value as its provider filter and id, or why it names no session
// whatever the records hold.
tl::expected<SessionValue, std::string> split_session_value(std::string_view value, bool prefix_mode) {
    if (value.empty()) return fail("Session id must not be empty");
    SessionValue out{std::nullopt, value};
    // A prefix is split off only when something follows the colon and the head is one of the four
    // providers. "codex:0123456789" gives provider codex and id 0123456789, while "codex:" and
    // "other:0123456789" stay whole as ids.
    if (const auto colon = value.find(':'); colon != std::string_view::npos && colon + 1 < value.size()) {
        const auto head = value.substr(0, colon);
        if (head == "claudeCode" || head == "codex" || head == "cursor" || head == "pi") {
            out.provider = head;
            out.id = value.substr(colon + 1);
        }
    }
    // Measures the id alone: "codex:abcd" has ten characters but an id of four, so --session
    // refuses it.
    if (!prefix_mode && out.id.size() < MIN_SESSION_CHARS) {
        return fail(fmt::format("--session value '{}' is too short \u2014 must be at least {} characters, or use "
                                "--session-prefix for shorter prefixes",
                                value, MIN_SESSION_CHARS));
    }
    return out;
}

// The one session a value names among the records that `each` hands, one (session id, provider)
// pair at a time, to the function it is given.
template <class Each>
tl::expected<SessionIdentity, std::string> resolve_identity(std::string_view value, bool prefix_mode, Each&& each) {
    const auto split = split_session_value(value, prefix_mode);
    if (!split) return fail(split.error());
    const auto [provider, id] = *split;
    // A session usually spans many records; the set reduces them to one entry for each id and
    // provider pair, and its sorted order makes the error text independent of record order.
    std::set<std::pair<std::string, std::string>> candidates;
    each([&](std::string_view session, std::string_view from) {
        // Prefix matching applies in both modes, so a --session value that equals no id in full
        // can still name a session by its first eight or more characters.
        if (!session.starts_with(id)) return;
        if (provider && from != *provider) return;
        candidates.emplace(session, from);
    });
    if (!prefix_mode) {
        const auto exact = std::count_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == id; });
        // A full match wins over longer ids that begin with the same text. When two providers hold
        // the same id the count is 2, and the value falls through to the ambiguity error unless a
        // provider prefix narrowed it.
        if (exact == 1) {
            const auto& c = *std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == id; });
            return SessionIdentity{c.first, c.second};
        }
    }
    if (candidates.empty()) return fail(fmt::format("No session matching '{}'", value));
    if (candidates.size() == 1) return SessionIdentity{candidates.begin()->first, candidates.begin()->second};
    std::string listed;
    std::size_t shown = 0;
    for (const auto& c : candidates) {
        // At most five ids are listed: with seven candidates the text ends in "(and 2 more)".
        if (shown == 5) break;
        if (shown++ > 0) listed += ", ";
        listed += c.first;
    }
    const std::string more = candidates.size() > 5 ? fmt::format(" (and {} more)", candidates.size() - 5) : "";
    return fail(fmt::format("Ambiguous '{}' matches {} sessions: {}{}", value, candidates.size(), listed, more));
}

}  // namespace

// Accepts a year of four digits and a month and day of one or two, separated by dashes, with
// nothing before or after. The helpers share the position `at` and set `error` when they fail.
tl::expected<std::chrono::year_month_day, std::string> parse_date(std::string_view text) {
    std::size_t at = 0;
    // Reads 1 to `most` digits; false with the error set when none is there.
    std::string error;
    const auto number = [&](std::size_t most, long& out) {
        if (at >= text.size()) {
            error = "premature end of input";
            return false;
        }
        const std::size_t start = at;
        out = 0;
        // Stops after `most` digits even if more follow. In "2024-011-01" the month is read as 01,
        // and dash then fails on the leftover 1.
        while (at < text.size() && at - start < most && text[at] >= '0' && text[at] <= '9') {
            out = out * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start) {
            error = "input contains invalid characters";
            return false;
        }
        return true;
    };
    const auto dash = [&] {
        if (at >= text.size()) {
            error = "premature end of input";
            return false;
        }
        if (text[at] != '-') {
            error = "input contains invalid characters";
            return false;
        }
        ++at;
        return true;
    };
    // The year has four digits: "12026-01-01" is no date of this form, nor "226-01-01".
    const auto year_digits = [&](long& out) {
        const std::size_t start = at;
        if (!number(4, out)) return false;
        if (at - start == 4) return true;
        // Tells a short year followed by something else, as in "226-01-01", from text that ends
        // too early, as in "226".
        error = at < text.size() ? "input contains invalid characters" : "premature end of input";
        return false;
    };
    long year = 0, month = 0, day = 0;
    // The chain stops at the first helper that fails, so `error` describes the earliest problem in
    // the text.
    if (!year_digits(year) || !dash() || !number(2, month) || !dash() || !number(2, day)) return fail(error);
    if (at != text.size()) return fail("trailing input");
    if (month < 1 || month > 12 || day < 1 || day > 31) return fail("input is out of range");
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the fixed ranges let through, such as 2023-02-29 or 2024-04-31.
    if (!date.ok()) return fail("input is out of range");
    return date;
}

// Gives the Monday on or before the date, or nothing when the text is no date.
std::optional<std::string> week_start(std::string_view date) {
    const auto parsed = parse_date(date);
    if (!parsed) return std::nullopt;
    const std::chrono::sys_days day(*parsed);
    const std::chrono::weekday weekday(day);
    // c_encoding counts Sunday as 0, so adding 6 modulo 7 gives the days since Monday. Wednesday
    // 2024-01-03 has 3, goes back 2 days and gives 2024-01-01; Sunday 2024-01-07 has 0 and goes
    // back 6 days to the same Monday.
    const std::chrono::year_month_day monday(day - std::chrono::days((weekday.c_encoding() + 6) % 7));
    // The first days of year 0 lie in a week whose Monday has no year of four digits: such a week
    // is keyed by the date itself.
    const auto key = monday.year() < std::chrono::year(0) ? *parsed : monday;
    // Writing the key anew with padding puts "2024-1-1" and "2024-01-01" into the same week row.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(key.year()), static_cast<unsigned>(key.month()),
                       static_cast<unsigned>(key.day()));
}

tl::expected<SessionIdentity, std::string> resolve_cost_session_identity(const Records& records,
                                                                         std::string_view value, bool prefix_mode) {
    return resolve_identity(value, prefix_mode, [&](const auto& take) {
        for (const auto& r : records) take(r.sessionId, r.provider);
    });
}

// Selects by id and provider together, since two providers may use the same id, and then by date
// when a limit is given.
tl::expected<SessionCostBreakdown, std::string> build_session_breakdown(
    const Records& records, const SessionIdentity& identity, const std::optional<std::chrono::year_month_day>& since) {
    Records selected;
    for (const auto& r : records) {
        if (r.sessionId != identity.session_id || r.provider != identity.provider) continue;
        if (since && !on_or_after(r.date, *since)) continue;
        selected.push_back(r);
    }
    // Must stay ahead of the front() calls below, which need at least one record.
    if (selected.empty()) {
        return fail(fmt::format("No cost data for session '{}' in the given date range", identity.session_id));
    }
    // The order decides more than the rows: name and project are taken from the first record, and
    // models are listed by first appearance.
    std::stable_sort(selected.begin(), selected.end(), [](const SessionCostRecord& a, const SessionCostRecord& b) {
        if (a.date != b.date) return a.date < b.date;
        return a.timestamp < b.timestamp;
    });
    SessionCostBreakdown b;
    b.session_id = identity.session_id;
    b.provider = identity.provider;
    b.session_name = selected.front().sessionName;
    b.project = selected.front().project;
    b.project_name = selected.front().projectName;
    b.total_cost = -0.0;
    for (const auto& r : selected) {
        b.total_cost += r.cost;
        b.total_tokens = costs::add_saturating(b.total_tokens, r.totalTokens);
        // A record without a model adds nothing to the model list, but its row is still kept
        // below.
        if (!r.model.empty() && std::find(b.models.begin(), b.models.end(), r.model) == b.models.end()) {
            b.models.push_back(r.model);
        }
        // Empty rows mark the first record, whose timestamp seeds both bounds, so the row must be
        // pushed after these tests. The bounds are compared for every record because the sort is
        // by date first, not by timestamp.
        if (b.rows.empty() || r.timestamp < b.earliest) b.earliest = r.timestamp;
        if (b.rows.empty() || r.timestamp > b.latest) b.latest = r.timestamp;
        b.rows.push_back({r.date, r.model, r.cost, r.totalTokens});
    }
    b.turns = selected.size();
    return b;
}

support::json::Value breakdown_to_json(const SessionCostBreakdown& b) {
    json::Value rows = json::Value::array();
    for (const auto& row : b.rows) {
        // One entry is written for each selected record, so two records of the same date stay two
        // entries under byDay.
        rows.push_back(json::Value{{"cost", row.cost}, {"date", row.date}, {"model", row.model},
                                   {"totalTokens", row.total_tokens}});
    }
    json::Value out = json::Value::object();
    out["byDay"] = std::move(rows);
    out["earliest"] = b.earliest;
    out["latest"] = b.latest;
    out["models"] = b.models;
    out["project"] = b.project;
    out["projectName"] = b.project_name;
    out["provider"] = b.provider;
    out["sessionId"] = b.session_id;
    out["sessionName"] = b.session_name;
    out["totalCost"] = b.total_cost;
    out["totalTokens"] = b.total_tokens;
    out["turns"] = b.turns;
    return out;
}

// Settles which kind of answer applies before any data is needed. --session is tested first, so
// the --session-prefix branch never sees both. In the two session branches the date is checked
// before the value, so a bad date is the error reported when both are wrong.
tl::expected<void, std::string> check_options(const commands::Cost& o) {
    if (o.session) {
        if (o.session_prefix || o.project || o.daily || o.weekly) {
            return fail("--session cannot be combined with --daily, --weekly, --project, or --session-prefix");
        }
        if (auto since = check_since(o.since); !since) return since;
        if (auto value = split_session_value(*o.session, false); !value) return fail(value.error());
        return {};
    }
    if (o.session_prefix) {
        if (o.project || o.daily || o.weekly) {
            return fail("--session-prefix cannot be combined with --daily, --weekly, or --project");
        }
        if (auto since = check_since(o.since); !since) return since;
        if (auto value = split_session_value(*o.session_prefix, true); !value) return fail(value.error());
        return {};
    }
    if (o.daily && o.weekly) return fail("--daily and --weekly are mutually exclusive");
    return check_since(o.since);
}

// Checks the options itself, so it can be called without cmd_cost and since_date stays valid
// below.
tl::expected<Document, std::string> cost_document(const commands::Cost& o, const costs::CostData& data) {
    if (auto checked = check_options(o); !checked) return fail(checked.error());
    if (o.session || o.session_prefix) return session_document(o, data);
    if (whole_report(o)) return Document{costs::to_ordered_json(data)};

    Records records = collect_records(data);
    if (o.project) std::erase_if(records, [&](const SessionCostRecord& r) { return r.project != *o.project; });
    if (const auto since = since_date(o)) {
        std::erase_if(records, [&](const SessionCostRecord& r) { return !on_or_after(r.date, *since); });
    }
    if (o.daily || o.weekly) return Document{rows_document(rows_of(records, o.weekly), o.weekly, o.sort, o.sort_dir)};
    // Choosing a project forces the order by cost whatever sort field was given; the direction
    // still applies.
    const bool by_cost = o.project.has_value() || o.sort == CostSortField::Cost;
    return Document{listing_document(std::move(records), by_cost, o.sort_dir)};
}

// Expects a table collected with the filter record_uses made for the same options: tallied entries
// are counted below without being tested against project or date again.
tl::expected<void, std::string> answer(const commands::Cost& o, const costs::RecordTable& table, bool pretty) {
    if (auto checked = check_options(o); !checked) return checked;
    const auto report = costs::index_report(table);
    if (whole_report(o)) {
        // Written as it is made: the report of years is never held whole.
        // A piece that cannot be written stops the writing; the way out reports it.
        costs::JsonStream out(pretty, [](std::string_view piece) { return print_raw(piece); });
        costs::write_report(table, report, out);
        if (out.finish()) print_raw("\n");
        return {};
    }
    const auto since = since_date(o);
    const auto kept = [&](const costs::RecordTable::Row& r) {
        if (o.project && table.text(r.project) != *o.project) return false;
        return !since || on_or_after(table.text(r.date), *since);
    };
    if (o.daily || o.weekly) {
        // The records project row after project row (the order ties keep and costs are added
        // in): the rows' records and the tallied stand-ins, which the filter of the pass chose.
        Rows rows;
        // The two largest values serve as marks, as no row position gets that high: UNSEEN for a
        // tally not met yet, NO_ROW for one whose date gives no week.
        constexpr std::size_t UNSEEN = SIZE_MAX, NO_ROW = SIZE_MAX - 1;
        std::vector<std::size_t> row_of_tally(table.tallies().size(), UNSEEN);
        for (const auto& project : report.projects) {
            for (const auto at : project.records) {
                if (at & costs::ReportIndex::TALLIED) {
                    const std::size_t s = at & ~costs::ReportIndex::TALLIED;
                    auto& row = row_of_tally[table.stand_in_tally(s)];
                    if (row == UNSEEN) {
                        auto key = row_key(table.text(table.tallies()[table.stand_in_tally(s)].date), o.weekly);
                        row = key ? rows.at(std::move(*key)) : NO_ROW;
                    }
                    // Costs are added one at a time in report order because floating-point sums
                    // depend on the order; tokens and counts can wait for the loop over the
                    // tallies.
                    if (row != NO_ROW) rows.rows[row].second.cost += table.stand_ins()[s].cost;
                    continue;
                }
                const auto& r = table.row(at);
                if (!kept(r)) continue;
                if (auto key = row_key(table.text(r.date), o.weekly)) rows.add(std::move(*key), r.cost, r.totalTokens);
            }
        }
        // Each tally's tokens and number, whose sums do not depend on their order.
        for (std::size_t t = 0; t < row_of_tally.size(); ++t) {
            if (row_of_tally[t] == UNSEEN || row_of_tally[t] == NO_ROW) continue;
            auto& a = rows.rows[row_of_tally[t]].second;
            a.tokens = costs::add_saturating(a.tokens, table.tallies()[t].tokens);
            a.count += table.tallies()[t].count;
        }
        return print_json(rows_document(std::move(rows), o.weekly, o.sort, o.sort_dir), pretty);
    }
    // The records project row after project row (the order ties keep); only those the answer
    // holds are made whole.
    const auto collected = [&](const auto& keep) {
        Records out;
        for (const auto& project : report.projects) {
            for (const auto at : project.records) {
                // The flag must be tested first, since a tallied entry is not a valid row position
                // for `keep` to look at.
                if ((at & costs::ReportIndex::TALLIED) == 0 && keep(table.row(at))) out.push_back(table.record(at));
            }
        }
        return out;
    };
    if (o.session || o.session_prefix) {
        const bool prefix_mode = !o.session.has_value();
        const std::string& value = prefix_mode ? *o.session_prefix : *o.session;
        const auto identity = resolve_identity(value, prefix_mode, [&](const auto& take) {
            // Goes through the table itself rather than the report. The order is of no matter,
            // because the candidates are gathered in a sorted set.
            for (std::size_t i = 0; i < table.size(); ++i) take(table.text(table.row(i).sessionId), table.text(table.row(i).provider));
        });
        if (!identity) return fail(identity.error());
        // The date limit is left to build_session_breakdown, which then reports an empty range in
        // its own words.
        const auto records = collected([&](const costs::RecordTable::Row& r) {
            return table.text(r.sessionId) == identity->session_id && table.text(r.provider) == identity->provider;
        });
        const auto breakdown = build_session_breakdown(records, *identity, since);
        if (!breakdown) return fail(breakdown.error());
        return print_json(breakdown_to_json(*breakdown), pretty);
    }
    const bool by_cost = o.project.has_value() || o.sort == CostSortField::Cost;
    return print_json(listing_document(collected(kept), by_cost, o.sort_dir), pretty);
}

// An empty result means no filter, and cmd_cost then passes a null pointer to the pass.
std::optional<costs::RecordUses> record_uses(const commands::Cost& o) {
    using Use = costs::RecordUse;
    if (whole_report(o)) return std::nullopt;
    if (o.session || o.session_prefix) {
        // The session is resolved among the records whose id it may name, all made whole; the
        // others order the projects, and so the records of equal times, only.
        const bool prefix_mode = !o.session.has_value();
        const auto split = split_session_value(prefix_mode ? *o.session_prefix : *o.session, prefix_mode);
        if (!split) return std::nullopt;  // refused before anything is read
        // The id and provider are copied into the function because the split result holds only
        // views and goes out of scope on return.
        return costs::RecordUses([id = std::string(split->id), provider = std::optional<std::string>(split->provider)](
                                     const costs::RecordFields& r) {
            // Has to accept the same records as resolve_identity; if it were narrower, an
            // ambiguous value could look unique. The date is not tested, so a session outside the
            // range is still found.
            const bool candidate = r.sessionId.starts_with(id) && (!provider || r.provider == *provider);
            return candidate ? Use::Build : Use::StandIn;
        });
    }
    // Rows need a record's date, tokens and cost only; a listing prints it whole. Of one
    // project, the records of the others change nothing in the answer, not even its order.
    const Use in = o.daily || o.weekly ? Use::Tally : Use::Build;
    const Use out = o.project ? Use::Skip : Use::StandIn;
    // The date is parsed once, when the function is made, and not again for each record.
    return costs::RecordUses([project = o.project, since = since_date(o), in, out](const costs::RecordFields& r) {
        if (project && r.project != *project) return Use::Skip;
        if (since && !on_or_after(r.date, *since)) return out;
        return in;
    });
}

}  // namespace cost

tl::expected<void, std::string> cmd_cost(const commands::Cost& options, bool pretty) {
    // Every argument is checked before any file is read.
    if (auto checked = cost::check_options(options); !checked) return checked;
    // An answer other than the whole report prints, or sums, few records: the pass need not
    // build the others.
    const auto uses = cost::record_uses(options);
    // The pass receives a pointer into the local optional, so `uses` has to live until the call
    // returns.
    auto records = costs::collect_cost_records(uses ? &*uses : nullptr);
    if (!records) return tl::make_unexpected(std::move(records.error()));
    return cost::answer(options, *records, pretty);
}

}  // namespace orvane::cli
