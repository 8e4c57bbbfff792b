// The cost command's documents over a report built in memory: modes, filters, rows, weeks,
// session resolution and the error texts.

#include <gtest/gtest.h>

#include <functional>

#include "cli/cost.hpp"
#include "support/json.hpp"

namespace orvane::cli::cost {
namespace {

namespace costs = ::orvane::cost;
namespace json = support::json;

// Builds in-memory cost records and checks what the cost command answers from them. Records from
// this helper go through costs::aggregate, cost_document answers one set of options over the
// result, and text() or listing() flattens the answer or its error into one string to compare. The
// resolver and date tests skip that path and call their functions directly. Records made here are
// marked as priced, and projectName stays "alpha" even when another project path is passed, so
// tests that tell projects apart must use the path.
costs::SessionCostRecord rec(std::string session, std::string provider, std::string date, std::string timestamp,
                             double cost, std::uint64_t tokens, std::string project = "/p/alpha",
                             std::string model = "m") {
    costs::SessionCostRecord r;
    r.sessionId = std::move(session);
    r.provider = std::move(provider);
    r.project = std::move(project);
    r.projectName = "alpha";
    r.model = std::move(model);
    r.date = std::move(date);
    r.timestamp = std::move(timestamp);
    r.cost = cost;
    r.costAvailable = true;
    r.totalTokens = tokens;
    return r;
}

// The records overlap on purpose, and many expected strings depend on their exact values. One
// session spans two days of one ISO week, one record has no usable date, and the id 0199abcd
// occurs under both codex and pi. The totals are 3 + 15 + 1 + 0.5 + 0.25 = 19.75 and 100 + 10 +
// 1000 + 5 + 6 = 1121, so a changed or added record shifts expectations in several tests.
costs::CostData report() {
    return costs::aggregate({
        rec("aaaaaaaa-1", "claudeCode", "2026-11-30", "2026-11-30T10:00:00Z", 3.0, 100),
        rec("aaaaaaaa-1", "claudeCode", "2026-12-01", "2026-12-01T00:00:01Z", 15.0, 10, "/p/alpha", "opus"),
        rec("bbbbbbbb-2", "claudeCode", "unknown", "", 1.0, 1000, "/p/beta"),
        rec("0199abcd", "codex", "2021-01-01", "2021-01-01T08:00:00Z", 0.5, 5, "/p/beta"),
        rec("0199abcd", "pi", "2021-01-04", "2021-01-04T08:00:00Z", 0.25, 6, "/p/gamma"),
    });
}

// Errors get a prefix and documents become JSON, so one string comparison covers both outcomes and
// a mismatch prints what actually came back. Document is a variant, and the generic lambda writes
// whichever alternative it holds.
std::string text(const tl::expected<Document, std::string>& doc) {
    if (!doc) return "error: " + doc.error();
    return std::visit([](const auto& v) { return json::write(v); }, *doc);
}

// Without a callback the options keep their defaults, which is how the whole report is requested.
commands::Cost options(std::function<void(commands::Cost&)> set = nullptr) {
    commands::Cost c;
    if (set) set(c);
    return c;
}

TEST(CostDocument, DailyAndWeeklyRows) {
    // Without a sort option the rows run in descending order of the date text. That puts "unknown"
    // first, since a letter compares above a digit.
    EXPECT_EQ(text(cost_document(options([](auto& c) { c.daily = true; }), report())),
              R"([{"cost":1.0,"date":"unknown","sessionCount":1,"totalTokens":1000},)"
              R"({"cost":15.0,"date":"2026-12-01","sessionCount":1,"totalTokens":10},)"
              R"({"cost":3.0,"date":"2026-11-30","sessionCount":1,"totalTokens":100},)"
              R"({"cost":0.25,"date":"2021-01-04","sessionCount":1,"totalTokens":6},)"
              R"({"cost":0.5,"date":"2021-01-01","sessionCount":1,"totalTokens":5}])");
    // 2021-01-01 belongs to the ISO week of Monday 2020-12-28; "unknown" has no week.
    EXPECT_EQ(text(cost_document(options([](auto& c) {
                  // The two late 2026 records fall in the week of Monday 2026-11-30 and merge into
                  // one row: 3 + 15 = 18 and 100 + 10 = 110. Its sessionCount is 2 although both
                  // belong to aaaaaaaa-1, because a session is counted once for each of its days
                  // here.
                  c.weekly = true;
                  c.sort_dir = CostSortDir::Asc;
              }), report())),
              R"([{"cost":0.5,"sessionCount":1,"totalTokens":5,"weekStart":"2020-12-28"},)"
              R"({"cost":0.25,"sessionCount":1,"totalTokens":6,"weekStart":"2021-01-04"},)"
              R"({"cost":18.0,"sessionCount":2,"totalTokens":110,"weekStart":"2026-11-30"}])");
    EXPECT_EQ(text(cost_document(options([](auto& c) {
                  c.daily = true;
                  c.sort = CostSortField::Cost;
                  c.sort_dir = CostSortDir::Asc;
                  // The bound removes the 2021 rows and the "unknown" row as well, since a record
                  // without a date cannot be placed on or after one.
                  c.since = "2026-01-01";
              }), report())),
              R"([{"cost":3.0,"date":"2026-11-30","sessionCount":1,"totalTokens":100},)"
              R"({"cost":15.0,"date":"2026-12-01","sessionCount":1,"totalTokens":10}])");
}

// "sessionId@date" of a listing's records, then its totals.
std::string listing(const commands::Cost& o) {
    const auto doc = cost_document(o, report());
    if (!doc) return "error: " + doc.error();
    // std::get throws if the document holds the other alternative, so this helper suits only
    // options that yield a listing, not the whole report.
    const auto& value = std::get<json::Value>(*doc);
    std::string out;
    for (const auto& r : value.at("sessions")) out += r.at("sessionId").get<std::string>() + "@" + r.at("date").get<std::string>() + " ";
    // Totals are compared as written text, so the sign of zero counts. An empty listing is a valid
    // answer rather than an error and must read "-0.0 0", a difference from 0.0 that a numeric
    // comparison would not notice.
    return out + json::write(value.at("totalCost")) + " " + json::write(value.at("totalTokens"));
}

TEST(CostDocument, Listings) {
    // --project: most expensive first whatever --sort says; --sort-dir asc turns it round.
    EXPECT_EQ(listing(options([](auto& c) { c.project = "/p/beta"; })), "bbbbbbbb-2@unknown 0199abcd@2021-01-01 1.5 1005");
    // Only the order may change with the direction: 0.5 now comes before 1.0, while the totals
    // remain 1.5 and 1005.
    EXPECT_EQ(listing(options([](auto& c) {
                  c.project = "/p/beta";
                  c.sort_dir = CostSortDir::Asc;
              })),
              "0199abcd@2021-01-01 bbbbbbbb-2@unknown 1.5 1005");
    // An exact match only.
    EXPECT_EQ(listing(options([](auto& c) { c.project = "/p/bet"; })), "-0.0 0");
    // --since alone: dated records on or after it, by date text, newest first.
    EXPECT_EQ(listing(options([](auto& c) { c.since = "2021-01-02"; })),
              "aaaaaaaa-1@2026-12-01 aaaaaaaa-1@2026-11-30 0199abcd@2021-01-04 18.25 116");
    EXPECT_EQ(listing(options([](auto& c) {
                  // Month and day may lack their leading zero, and the bound is inclusive. The
                  // record of 2021-01-04 must stay in, yet compared as raw text "2021-01-04" sorts
                  // before "2021-1-4" and would be dropped. The totals are 0.25 + 3 + 15 = 18.25
                  // and 6 + 100 + 10 = 116.
                  c.since = "2021-1-4";
                  c.sort = CostSortField::Cost;
                  c.sort_dir = CostSortDir::Asc;
              })),
              "0199abcd@2021-01-04 aaaaaaaa-1@2026-11-30 aaaaaaaa-1@2026-12-01 18.25 116");
}

TEST(CostDocument, WholeReportIgnoresSorting) {
    const auto whole = text(cost_document(options(), report()));
    EXPECT_EQ(whole, json::write(costs::to_ordered_json(report())));
    EXPECT_EQ(text(cost_document(options([](auto& c) {
                  c.sort = CostSortField::Cost;
                  c.sort_dir = CostSortDir::Asc;
              }), report())),
              whole);
    // Pins the leading keys in their own order, which is not alphabetical as in the other
    // documents. unpricedTokens is 0 because rec() marks its records as priced.
    EXPECT_TRUE(whole.starts_with(R"({"totalCost":19.75,"totalTokens":1121,"unpricedTokens":0,"dailyCosts":)")) << whole;
}

TEST(CostDocument, ErrorTextsInTheirOrder) {
    // Several cases break more than one rule at once, and the expected text shows which check
    // speaks first: option conflicts, then the date, then the session lookup. The minimum length
    // applies to the id after a known provider prefix, so "codex:0199abc" is too short with 7
    // characters left.
    const struct {
        std::function<void(commands::Cost&)> set;
        std::string error;
    } cases[] = {
        {[](auto& c) {
             c.session = "x";
             c.session_prefix = "y";
             // Both flags are set, yet the conflict with --session is the one reported, ahead of
             // the daily and weekly clash and the bad date.
             c.daily = c.weekly = true;
             c.since = "bad";
         },
         "--session cannot be combined with --daily, --weekly, --project, or --session-prefix"},
        {[](auto& c) {
             c.session_prefix = "y";
             c.project = "p";
             c.daily = c.weekly = true;
         },
         "--session-prefix cannot be combined with --daily, --weekly, or --project"},
        {[](auto& c) {
             c.daily = c.weekly = true;
             c.since = "bad";
         },
         "--daily and --weekly are mutually exclusive"},
        {[](auto& c) { c.since = "2025-13-01"; }, "Invalid --since date '2025-13-01': input is out of range"},
        {[](auto& c) {
             // The session exists, so only the date can fail here; it is refused even though
             // February 30 has every field in a plausible form.
             c.session = "aaaaaaaa-1";
             c.since = "2025-02-30";
         },
         "Invalid --since date '2025-02-30': input is out of range"},
        {[](auto& c) { c.since = "2025-01"; }, "Invalid --since date '2025-01': premature end of input"},
        {[](auto& c) { c.since = "last week"; }, "Invalid --since date 'last week': input contains invalid characters"},
        {[](auto& c) { c.since = "2025-01-01T00"; }, "Invalid --since date '2025-01-01T00': trailing input"},
        // A year of four digits, no more and no fewer.
        {[](auto& c) { c.since = "12026-01-01"; }, "Invalid --since date '12026-01-01': input contains invalid characters"},
        {[](auto& c) {
             c.session_prefix = "aaaa";
             // The dash stands where the fourth digit of the year belongs, which makes it an
             // invalid character. The later "202" simply runs out of text at that place and is a
             // premature end instead.
             c.since = "226-01-01";
         },
         "Invalid --since date '226-01-01': input contains invalid characters"},
        {[](auto& c) { c.since = "2026"; }, "Invalid --since date '2026': premature end of input"},
        {[](auto& c) { c.since = "202"; }, "Invalid --since date '202': premature end of input"},
        {[](auto& c) { c.session = ""; }, "Session id must not be empty"},
        {[](auto& c) { c.session = "abc"; },
         "--session value 'abc' is too short \u2014 must be at least 8 characters, or use --session-prefix for shorter "
         "prefixes"},
        {[](auto& c) { c.session = "codex:0199abc"; },
         "--session value 'codex:0199abc' is too short \u2014 must be at least 8 characters, or use --session-prefix "
         "for shorter prefixes"},
        {[](auto& c) { c.session = "zzzzzzzzzz"; }, "No session matching 'zzzzzzzzzz'"},
        {[](auto& c) { c.session_prefix = "0199"; },
         "Ambiguous '0199' matches 2 sessions: 0199abcd, 0199abcd"},
        {[](auto& c) {
             c.session = "aaaaaaaa-1";
             // One day after the session's last record. The session is found first and only then
             // emptied by the date, so the message differs from that of an unknown session.
             c.since = "2026-12-02";
         },
         "No cost data for session 'aaaaaaaa-1' in the given date range"},
        {[](auto& c) {
             // The error names the full id that the prefix resolved to, not the text that was
             // typed.
             c.session_prefix = "aaaa";
             c.since = "2026-12-02";
         },
         "No cost data for session 'aaaaaaaa-1' in the given date range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(cost_document(options(c.set), report())), "error: " + c.error);
    }
}

TEST(CostDocument, SessionBreakdown) {
    // The provider prefix selects the session and is not repeated in sessionId. Days run oldest
    // first, each with its model, and turns is 2 for the two records.
    EXPECT_EQ(text(cost_document(options([](auto& c) { c.session = "claudeCode:aaaaaaaa-1"; }), report())),
              R"({"byDay":[{"cost":3.0,"date":"2026-11-30","model":"m","totalTokens":100},)"
              R"({"cost":15.0,"date":"2026-12-01","model":"opus","totalTokens":10}],)"
              R"("earliest":"2026-11-30T10:00:00Z","latest":"2026-12-01T00:00:01Z","models":["m","opus"],)"
              R"("project":"/p/alpha","projectName":"alpha","provider":"claudeCode","sessionId":"aaaaaaaa-1",)"
              R"("sessionName":"","totalCost":18.0,"totalTokens":110,"turns":2})");
    EXPECT_EQ(text(cost_document(options([](auto& c) {
                  // The codex session with the same id has a record on 2021-01-01, which the date
                  // would let in, so only the prefix keeps it out. The first 65 characters are
                  // enough to show that the first day is pi's.
                  c.session = "pi:0199abcd";
                  c.since = "2021-01-01";
              }), report())).substr(0, 65),
              R"({"byDay":[{"cost":0.25,"date":"2021-01-04","model":"m","totalToke)");
}

// Resolution is tested on id and provider alone, so cost, tokens and date are fixed fillers.
costs::SessionCostRecord bare(std::string id, std::string provider = "codex") {
    return rec(std::move(id), std::move(provider), "2026-12-01", "t", 0, 0);
}

TEST(ResolveSession, ExactPrefixAndProviderRules) {
    const std::vector<costs::SessionCostRecord> records{bare("0199abcd1"), bare("0199abcd12"), bare("0199abcd1", "pi"),
                                                        bare("opencode:0199abcdef", "claudeCode")};
    // The flag selects the rule: false behaves as --session and true as --session-prefix. Success
    // is returned as "provider:id", so a test also sees which provider was chosen.
    const auto resolve = [&](std::string_view value, bool prefix) -> std::string {
        const auto id = resolve_cost_session_identity(records, value, prefix);
        return id ? id->provider + ":" + id->session_id : id.error();
    };
    // The same id under two providers is two sessions.
    EXPECT_EQ(resolve("0199abcd1", false), "Ambiguous '0199abcd1' matches 3 sessions: 0199abcd1, 0199abcd1, 0199abcd12");
    // Within codex a single exact match wins, although 0199abcd12 begins with the same text. In
    // the case above two providers match exactly, so nothing is preferred and the longer id is
    // listed too.
    EXPECT_EQ(resolve("codex:0199abcd1", false), "codex:0199abcd1");
    // In prefix mode an exact match has no precedence, so the same value is now ambiguous.
    EXPECT_EQ(resolve("codex:0199abcd1", true), "Ambiguous 'codex:0199abcd1' matches 2 sessions: 0199abcd1, 0199abcd12");
    EXPECT_EQ(resolve("pi:0199abc", true), "pi:0199abcd1");
    // Only the known providers are prefixes; the rest of the text is part of the id.
    EXPECT_EQ(resolve("opencode:0199", false), "claudeCode:opencode:0199abcdef");
    // With nothing after the colon the value does not stand for every codex session; it matches
    // none.
    EXPECT_EQ(resolve("codex:", true), "No session matching 'codex:'");

    std::vector<costs::SessionCostRecord> seven;
    // Seven matches exceed the five ids that the message spells out, leaving 7 - 5 = 2 for the
    // closing count.
    for (int i = 0; i < 7; ++i) seven.push_back(bare("feed" + std::to_string(i)));
    EXPECT_EQ(resolve_cost_session_identity(seven, "feed", true).error(),
              "Ambiguous 'feed' matches 7 sessions: feed0, feed1, feed2, feed3, feed4 (and 2 more)");
}

TEST(CostDates, ParsingAndIsoWeeks) {
    EXPECT_EQ(parse_date("2024-02-29").value(), std::chrono::year(2024) / 2 / 29);
    EXPECT_FALSE(parse_date("2023-02-29"));
    EXPECT_FALSE(parse_date(""));
    EXPECT_FALSE(parse_date("unknown"));
    EXPECT_FALSE(parse_date("12026-01-01"));
    // The year needs its four digits, leading zero included, while month and day may have one.
    EXPECT_EQ(parse_date("0226-1-1").value(), std::chrono::year(226) / 1 / 1);
    const struct {
        const char* date;
        const char* monday;
    } weeks[] = {{"2021-01-01", "2020-12-28"}, {"2021-01-04", "2021-01-04"}, {"2021-01-10", "2021-01-04"},
                 {"2026-12-13", "2026-12-07"}, {"2024-12-31", "2024-12-30"}, {"2026-1-7", "2026-01-05"},
                 // The edges of the four-digit years: the Monday of the week of 0000-01-01 and
                 // 0000-01-02 lies in year -1, so the date itself is the key, written whole.
                 {"0000-01-01", "0000-01-01"}, {"0000-1-2", "0000-01-02"}, {"0000-01-03", "0000-01-03"},
                 {"0000-12-31", "0000-12-25"}, {"0001-01-01", "0001-01-01"}, {"1000-01-01", "0999-12-30"},
                 {"9999-12-31", "9999-12-27"}};
    // Keys are written padded whatever the input looked like: 2026-1-7 is a Wednesday and gives
    // 2026-01-05. The date is printed on failure because the loop shares one assertion.
    for (const auto& w : weeks) EXPECT_EQ(week_start(w.date), std::optional<std::string>(w.monday)) << w.date;
    EXPECT_EQ(week_start("unknown"), std::nullopt);
    EXPECT_EQ(week_start("12026-01-01"), std::nullopt);
}

// A record whose date is not of the four-digit-year form is on no day, as "unknown" is: it has
// a daily row of its own text, as it has a day in the whole report, and is in no week and in
// no answer from a date.
TEST(CostDocument, ADateOfAnotherFormIsOnNoDay) {
    // The odd record carries a normal timestamp later than the other one's, so the cases show that
    // the date field alone decides whether a record has a day.
    const auto data = costs::aggregate({
        rec("aaaaaaaa-1", "claudeCode", "12026-01-01", "2026-12-02T10:00:00Z", 2.0, 20),
        rec("aaaaaaaa-1", "claudeCode", "2026-12-01", "2026-12-01T10:00:00Z", 1.0, 10),
    });
    // The bound 1000-01-01 is the telling one: as plain text "12026-01-01" sorts after it, so a
    // text comparison alone would let the record in.
    const struct {
        std::function<void(commands::Cost&)> set;
        std::string document;
    } cases[] = {
        {[](auto& c) { c.daily = true; },
         R"([{"cost":1.0,"date":"2026-12-01","sessionCount":1,"totalTokens":10},)"
         R"({"cost":2.0,"date":"12026-01-01","sessionCount":1,"totalTokens":20}])"},
        {[](auto& c) {
             c.daily = true;
             c.since = "2026-01-01";
         },
         R"([{"cost":1.0,"date":"2026-12-01","sessionCount":1,"totalTokens":10}])"},
        {[](auto& c) { c.weekly = true; }, R"([{"cost":1.0,"sessionCount":1,"totalTokens":10,"weekStart":"2026-11-30"}])"},
        {[](auto& c) { c.since = "1000-01-01"; },
         R"({"sessions":[{"cachedInputTokens":0,"cost":1.0,"costAvailable":true,"date":"2026-12-01","inputTokens":0,)"
         R"("model":"m","outputTokens":0,"project":"/p/alpha","projectName":"alpha","provider":"claudeCode",)"
         R"("reasoningOutputTokens":0,"sessionId":"aaaaaaaa-1","sessionName":"","timestamp":"2026-12-01T10:00:00Z",)"
         R"("totalTokens":10}],"totalCost":1.0,"totalTokens":10})"},
        {[](auto& c) {
             c.session = "aaaaaaaa-1";
             // Filtering happens before the summary is built: latest remains the timestamp of
             // 2026-12-01 and turns is 1, with no trace of the other record.
             c.since = "2026-01-01";
         },
         R"({"byDay":[{"cost":1.0,"date":"2026-12-01","model":"m","totalTokens":10}],)"
         R"("earliest":"2026-12-01T10:00:00Z","latest":"2026-12-01T10:00:00Z","models":["m"],"project":"/p/alpha",)"
         R"("projectName":"alpha","provider":"claudeCode","sessionId":"aaaaaaaa-1","sessionName":"","totalCost":1.0,)"
         R"("totalTokens":10,"turns":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(cost_document(options(c.set), data)), c.document);
}

}  // namespace
}  // namespace orvane::cli::cost
