// Records held compactly: the report written from them as it is made, and the cache file read a
// piece at a time, each against what the value tree and the strict reader of the whole text give.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cost/cache.hpp"
#include "cost/record_table.hpp"
#include "cost/report.hpp"
#include "cost_fixture.hpp"
#include "support/json.hpp"

namespace orvane::cost {
namespace {

using namespace cost_testing;
namespace json = support::json;

// Records of every shape the producers make: three providers, optional fields present and not,
// costs that print in every notation and none, texts that need escapes, equal timestamps and
// costs (ties keep their order), several projects and models and an "unknown" date.
std::vector<SessionCostRecord> generated(std::size_t count) {
    const double costs[] = {0.0,  0.125, 0.1 + 0.2, 1e-7, 3.0, 12345678901234567.0, 2.5e-5,
                            std::numeric_limits<double>::quiet_NaN(), 7.0 / 3.0};
    const char* providers[] = {"claudeCode", "codex", "pi"};
    std::vector<SessionCostRecord> out;
    for (std::size_t i = 0; i < count; ++i) {
        SessionCostRecord r;
        r.sessionId = "0b5e55ed-0000-4000-8000-" + std::to_string(100'000'000'000 + i % (count / 3 + 1));
        r.project = i % 11 == 0 ? "" : "/home/dev/work/project-" + std::to_string(i % 7) + (i % 5 == 0 ? "/\"q\"\t\u00e9" : "");
        r.projectName = r.project.empty() ? "unknown" : "project-" + std::to_string(i % 7);
        r.model = i % 4 == 0 ? "claude-opus-4-6" : i % 4 == 1 ? "gpt-5.4" : "claude-sonnet-4-5-20250929";
        r.provider = providers[i % 3];
        if (i % 3 != 0) r.surface = i % 2 ? "cli" : "exec";
        if (i % 3 != 0) r.agentKind = i % 5 ? "root" : "subagent";
        r.cost = costs[i % std::size(costs)];
        r.costAvailable = i % 6 != 0;
        r.inputTokens = i * 1000;
        r.cachedInputTokens = i % 2 ? std::numeric_limits<std::uint64_t>::max() : 0;
        r.outputTokens = i;
        r.reasoningOutputTokens = i % 3;
        r.totalTokens = i * 1001;
        r.timestamp = "2026-" + std::to_string(10 + i % 3) + "-1" + std::to_string(i % 10) + "T10:00:00.000Z";
        r.date = i % 13 == 0 ? "unknown" : r.timestamp.substr(0, 10);
        r.sessionName = i % 9 == 0 ? "" : "Tidy the parser \u2014 line\nbreak " + std::to_string(i);
        out.push_back(std::move(r));
    }
    return out;
}

std::string streamed(const std::vector<SessionCostRecord>& records, bool pretty, std::size_t* pieces = nullptr) {
    RecordTable table;
    for (const auto& r : records) table.push_back(r);
    std::string text;
    std::size_t count = 0;
    JsonStream out(pretty, [&](std::string_view piece) {
        text += piece;
        ++count;
        return true;
    });
    write_report(table, index_report(table), out);
    EXPECT_TRUE(out.finish());
    if (pieces) *pieces = count;
    return text;
}

TEST(StreamedReport, IsWhatTheValueTreeOfTheReportWrites) {
    // Enough records that the text is handed over in several pieces.
    for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(40), std::size_t(6000)}) {
        const auto records = generated(count);
        for (const bool pretty : {false, true}) {
            std::size_t pieces = 0;
            const std::string expected =
                json::write(to_ordered_json(aggregate(records)), pretty ? json::Layout::Pretty : json::Layout::Compact);
            const std::string text = streamed(records, pretty, &pieces);
            ASSERT_EQ(text.size(), expected.size()) << count << " records, pretty " << pretty;
            EXPECT_TRUE(text == expected) << count << " records, pretty " << pretty;
            if (count == 6000) {
                EXPECT_GT(pieces, 1u);
            }
        }
    }
}

TEST(RecordTable, KeepsEveryRecordAsItWas) {
    const auto records = generated(300);
    RecordTable table;
    for (const auto& r : records) table.push_back(r);
    ASSERT_EQ(table.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto got = table.record(i);
        // NaN is never equal to itself; its record is compared field by field without it.
        if (std::isnan(records[i].cost)) {
            auto a = got, b = records[i];
            EXPECT_TRUE(std::isnan(a.cost));
            a.cost = b.cost = 0;
            EXPECT_EQ(a, b) << i;
        } else {
            EXPECT_EQ(got, records[i]) << i;
        }
    }
    // Dropping records keeps the others as they were.
    table.keep_if([&](const RecordTable::Row& r) { return table.text(r.provider) != "codex"; });
    std::size_t kept = 0;
    for (const auto& r : records) kept += r.provider != "codex";
    EXPECT_EQ(table.size(), kept);
}

TEST(RecordTable, AStandInGivesBackItsTimeAndProjectAsTheyWere) {
    // Times of the usual form are packed; every other is kept as text.
    const std::vector<std::string> times{
        "2026-12-01T10:00:00.000Z", "0000-00-00T00:00:00.000Z", "9999-99-99T99:99:99.999Z",
        "2026-12-01T08:59:00+09:00", "2026-12-01T10:00:00Z", "2026-12-01T10:00:00.0000Z", "2026-12-01T10:00:00.000z",
        "2026-12-01 10:00:00.000Z", "2026-12-01T1a:00:00.000Z", "2026-12-01T10:00:00.00/Z", "2026-12-0:T10:00:00.000Z",
        "2026-12-01T10:00:00.000\xC3", "\xEF\xBC\x92" "026-12-01T10:00:00.000Z", "", "unknown"};
    // Pairs that a key of both texts run together would confuse.
    const std::vector<std::pair<std::string, std::string>> projects{
        {"ab", "c"}, {"a", "bc"}, {"/p", "x"}, {"/p", "y"}, {"", ""},
        {std::string("a\0b", 3), "c"}, {"a", std::string("\0bc", 3)}};
    RecordTable table;
    for (std::size_t i = 0; i < times.size() * projects.size(); ++i) {
        const auto& [project, name] = projects[i % projects.size()];
        table.push_stand_in(project, name, times[i % times.size()], 0.5 * static_cast<double>(i), i / 3);
    }
    ASSERT_EQ(table.stand_ins().size(), times.size() * projects.size());
    for (std::size_t i = 0; i < table.stand_ins().size(); ++i) {
        const auto& held = table.stand_ins()[i];
        RecordTable::TimeRoom room;
        EXPECT_EQ(table.stand_in_time(held, room), times[i % times.size()]) << i;
        EXPECT_EQ(table.text(table.stand_in_project(held).project), projects[i % projects.size()].first) << i;
        EXPECT_EQ(table.text(table.stand_in_project(held).projectName), projects[i % projects.size()].second) << i;
        EXPECT_EQ(held.cost, 0.5 * static_cast<double>(i));
        EXPECT_EQ(held.before, i / 3);
    }
}

TEST(RecordTable, StandInsOrderTheProjectsAsTheirRecordsWould) {
    // Times of both kinds in one project, equal times, and names that change within a project:
    // the projects' order, totals and names, and the order of the rows and tallied stand-ins in
    // each, are what the records give when all are rows. A project of untallied stand-ins only is
    // not listed.
    const std::vector<std::string> times{"2026-11-30T23:00:00-05:00", "2026-11-30T23:00:00.000Z",
                                         "2026-12-01T00:00:00.000Z",  "2026-11-30T23:00:00.000Z",
                                         "2026-11-30T23",             "2026-12-01T09:00:00+09:00"};
    std::vector<SessionCostRecord> records = generated(400);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].timestamp = times[(i * 7) % times.size()];
        if (i % 4 == 1) records[i].projectName = "renamed";
        if (std::isnan(records[i].cost)) records[i].cost = 0.25;
        // Costly projects whose records are all left out: ahead of the others in the whole report.
        if (i % 10 == 1 || i % 10 == 3) records[i].project = "/home/dev/left-out-" + std::to_string(i % 10);
        if (i % 10 == 1 || i % 10 == 3) records[i].cost = 100.0;
    }
    const auto built = [](std::size_t i) { return i % 5 == 0; };
    for (const bool tallies : {false, true}) {
        // Tallied: the left-out records of one costly project and every third of the others.
        const auto tallied = [&](std::size_t i) { return tallies && !built(i) && (i % 10 == 3 || i % 3 == 0); };
        RecordTable whole, answer;
        std::vector<std::size_t> row_of_answer, stand_in_of_answer;  // the record of each row and stand-in
        for (std::size_t i = 0; i < records.size(); ++i) {
            whole.push_back(records[i]);
            if (built(i)) {
                answer.push_back(records[i]);
                row_of_answer.push_back(i);
                continue;
            }
            stand_in_of_answer.push_back(i);
            if (tallied(i)) {
                answer.push_tally(records[i].project, records[i].projectName, records[i].timestamp, records[i].cost,
                                  answer.size(), records[i].date, records[i].totalTokens);
            } else {
                answer.push_stand_in(records[i].project, records[i].projectName, records[i].timestamp, records[i].cost,
                                     answer.size());
            }
        }
        const auto shown = [&](std::size_t i) { return built(i) || tallied(i); };
        auto all = index_report(whole);
        std::erase_if(all.projects, [&](const ReportIndex::Project& p) {
            return std::none_of(p.records.begin(), p.records.end(), shown);
        });
        ASSERT_EQ(all.projects.size(), tallies ? 17u : 8u);
        const auto some = index_report(answer);
        ASSERT_EQ(some.projects.size(), all.projects.size()) << tallies;
        for (std::size_t p = 0; p < all.projects.size(); ++p) {
            EXPECT_EQ(some.projects[p].project, all.projects[p].project) << p;
            EXPECT_EQ(some.projects[p].projectName, all.projects[p].projectName) << p;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(some.projects[p].totalCost),
                      std::bit_cast<std::uint64_t>(all.projects[p].totalCost))
                << p;
            std::vector<std::size_t> expected, got;
            for (const auto at : all.projects[p].records) {
                if (shown(at)) expected.push_back(at);
            }
            for (const auto at : some.projects[p].records) {
                got.push_back(at & ReportIndex::TALLIED ? stand_in_of_answer[at & ~ReportIndex::TALLIED]
                                                        : row_of_answer[at]);
            }
            EXPECT_EQ(got, expected) << p << " tallies " << tallies;
        }
    }
}

// ---- the cache file read a piece at a time ---------------------------------------------------

class PieceReader : public ::testing::Test {
protected:
    // What reading the file gives, and what the strict reader of the whole text says of it.
    void expect_same(const std::string& text, const std::string& what) {
        write_file(path_, text);
        const CostCacheFile file = read_cost_cache(path_);
        const auto whole = decode_cost_cache(text);
        if (text.empty()) {
            EXPECT_EQ(file.found, CostCacheFile::Found::Missing) << what;
            return;
        }
        const bool usable = whole && whole->version == COST_CACHE_VERSION;
        ASSERT_EQ(file.found, usable ? CostCacheFile::Found::Usable : CostCacheFile::Found::Unusable)
            << what << ": " << file.problem << "\n" << text.substr(0, 300);
        if (usable) {
            EXPECT_EQ(file.cache.file_mtimes, whole->file_mtimes) << what;
            EXPECT_EQ(file.cache.sessions.size(), whole->sessions.size()) << what;
            EXPECT_TRUE(file.cache == *whole) << what;
        } else {
            EXPECT_EQ(file.cache, CostCache{}) << what;
        }
        expect_answer_same(file, what);
    }

    // Read for an answer, the file reads or fails as a whole read does, and gives the same
    // records in order, save those the answer holds otherwise: as stand-ins, tallied stand-ins
    // or not at all; and of the times, those of the listed paths (every other path of the file,
    // and one it lacks).
    void expect_answer_same(const CostCacheFile& file, const std::string& what) {
        std::unordered_set<std::string_view> listed{"/not/in/the/file.jsonl"};
        std::map<std::string, std::uint64_t, std::less<>> expected_times;
        bool every_other = false;
        for (const auto& [path, seconds] : file.cache.file_mtimes) {
            if (!(every_other = !every_other)) continue;
            listed.insert(path);
            expected_times.emplace(path, seconds);
        }
        using Use = RecordUse;
        const struct {
            const char* answer;
            RecordUses use;
        } answers[] = {
            {"a listing from 2026-12-01",
             [](const RecordFields& r) { return r.date >= "2026-12-01" ? Use::Build : Use::StandIn; }},
            {"rows from 2026-12-01", [](const RecordFields& r) { return r.date >= "2026-12-01" ? Use::Tally : Use::StandIn; }},
            {"a listing of one project",
             [](const RecordFields& r) { return r.project == "/p" || r.project.ends_with("-0") ? Use::Build : Use::Skip; }},
            {"a session", [](const RecordFields& r) {
                 return r.sessionId.starts_with("s-") && r.provider == "claudeCode" ? Use::Build : Use::StandIn;
             }},
            {"every kind by the date's last byte", [](const RecordFields& r) {
                 return r.date.empty() ? Use::Build : std::array{Use::Build, Use::Tally, Use::StandIn, Use::Skip}[static_cast<unsigned char>(r.date.back()) % 4];
             }},
        };
        for (const auto& [name, use] : answers) {
            const std::string told = what + ", " + name;
            const CostCacheFile answer = read_cost_cache(path_, CacheAnswerFilter{&listed, use});
            ASSERT_EQ(answer.found, file.found) << told << ": " << answer.problem;
            if (file.found != CostCacheFile::Found::Usable) return;
            EXPECT_EQ(answer.cache.file_mtimes.size(), expected_times.size()) << told;
            for (const auto& [path, seconds] : answer.cache.file_mtimes) {
                const auto found = expected_times.find(path);
                EXPECT_TRUE(found != expected_times.end() && found->second == seconds) << told << ": " << path;
            }
            const auto& rows = answer.cache.sessions;
            const auto& stand_ins = rows.stand_ins();
            std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> tallied;
            std::size_t r = 0, s = 0;
            for (const auto& record : file.cache.sessions) {
                const Use held_as = use({record.sessionId, record.project, record.provider, record.date});
                const bool next_is_stand_in = s < stand_ins.size() && stand_ins[s].before == r;
                if (next_is_stand_in && (held_as == Use::StandIn || held_as == Use::Tally)) {
                    const auto tally = rows.stand_in_tally(s);
                    const auto& held = stand_ins[s++];
                    RecordTable::TimeRoom room;
                    EXPECT_EQ(rows.text(rows.stand_in_project(held).project), record.project) << told;
                    EXPECT_EQ(rows.text(rows.stand_in_project(held).projectName), record.projectName) << told;
                    EXPECT_EQ(rows.stand_in_time(held, room), record.timestamp) << told;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(held.cost), std::bit_cast<std::uint64_t>(record.cost)) << told;
                    if (held_as == Use::StandIn) {
                        EXPECT_EQ(tally, RecordTable::NO_TALLY) << told;
                        continue;
                    }
                    ASSERT_LT(tally, rows.tallies().size()) << told;
                    EXPECT_EQ(rows.text(rows.tallies()[tally].date), record.date) << told;
                    auto& [tokens, count] = tallied[record.date];
                    tokens = add_saturating(tokens, record.totalTokens);
                    ++count;
                } else if (held_as == Use::Skip && (next_is_stand_in || r >= rows.size() || !(rows[r] == record))) {
                    // Left out: a stand-in comes before any row, or the row there is another record's.
                } else {
                    ASSERT_LT(r, rows.size()) << told;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(rows[r].cost), std::bit_cast<std::uint64_t>(record.cost)) << told;
                    EXPECT_EQ(rows[r++], record) << told;
                }
            }
            EXPECT_EQ(r, rows.size()) << told;
            EXPECT_EQ(s, stand_ins.size()) << told;
            std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> tallies;
            for (const auto& t : rows.tallies()) tallies[std::string(rows.text(t.date))] = {t.tokens, t.count};
            EXPECT_EQ(tallies, tallied) << told;
        }
    }

    TempDir dir_;
    fs::path path_ = dir_.path() / "cost-cache.json";
};

const std::string RECORD =
    R"({"sessionId":"s-1","project":"/p","projectName":"p","model":"m","provider":"claudeCode","cost":0.5,)"
    R"("costAvailable":true,"inputTokens":1,"cachedInputTokens":0,"outputTokens":2,"reasoningOutputTokens":0,)"
    R"("totalTokens":3,"timestamp":"2026-11-30T10:00:00.000Z","date":"2026-11-30","sessionName":"a \"b\" \\ c"})";

TEST_F(PieceReader, ReadsWhatTheWholeTextReads) {
    const std::string mtimes = R"({"/h/.claude/projects/-a/s-1.jsonl":1700000000,"/h/\"x\"/\u00e9.jsonl":0})";
    const std::string valid = R"({"version":6,"file_mtimes":)" + mtimes + R"(,"sessions":[)" + RECORD + "," + RECORD + "]}";
    const std::string cases[] = {
        valid,
        // Whitespace wherever JSON allows it, and members in another order.
        " \n{ \"sessions\" : [ " + RECORD + " ,\t" + RECORD + " ] ,\r\n \"file_mtimes\" : { \"a\" : 1 , \"b\":2 } , "
        "\"version\" : 6 } \n",
        R"({"version":6,"file_mtimes":{},"sessions":[]})",
        // Other members of any kind are passed over; escapes in names are names all the same.
        R"({"other":{"a":[1,{"b":"}]\""}]},"version":6,"x":null,"file_mtimes":{},"sessions":[],"y":"]"})",
        R"({"vers\u0069on":6,"file_\u006dtimes":{"a":1},"sessions":[]})",
        // The same path twice: the last time counts.
        R"({"version":6,"file_mtimes":{"a":1,"a":2},"sessions":[]})",
        // A record with "provider" and "sessionName" left out, null optionals, unknown keys.
        R"({"version":6,"file_mtimes":{},"sessions":[{"sessionId":"s","project":"","projectName":"unknown",)"
        R"("model":"m","cost":1,"timestamp":"t","date":"unknown","surface":null,"agentKind":null,"extra":[1]}]})",
        // Damaged or of another version: unusable, whatever the damage.
        R"({"version":5,"file_mtimes":{},"sessions":[]})",
        R"({"file_mtimes":{},"sessions":[]})",
        R"({"version":6,"sessions":[]})",
        R"({"version":6,"file_mtimes":{}})",
        R"({"version":6,"version":6,"file_mtimes":{},"sessions":[]})",
        R"({"version":6,"file_mtimes":{},"file_mtimes":{},"sessions":[]})",
        R"({"version":6,"file_mtimes":{"a":-1},"sessions":[]})",
        R"({"version":6,"file_mtimes":{"a":1.5},"sessions":[]})",
        R"({"version":6,"file_mtimes":{"a":99999999999999999999},"sessions":[]})",
        R"({"version":4294967296,"file_mtimes":{},"sessions":[]})",
        R"({"version":"6","file_mtimes":{},"sessions":[]})",
        R"({"version":6,"file_mtimes":[],"sessions":[]})",
        R"({"version":6,"file_mtimes":{},"sessions":{}})",
        R"({"version":6,"file_mtimes":{},"sessions":null})",
        R"({"version":6,"file_mtimes":{},"sessions":[1]})",
        R"({"version":6,"file_mtimes":{},"sessions":[)" + RECORD + R"(,{"sessionId":1}]})",
        R"({"version":6,"file_mtimes":{},"sessions":[)" + RECORD + ",]}",
        R"({"version":6,"file_mtimes":{"a":1,},"sessions":[]})",
        R"({"version":6,"file_mtimes":{"a" 1},"sessions":[]})",
        R"({"version":6,"file_mtimes":{},"sessions":[]}x)",
        R"({"version":6,"file_mtimes":{},"sessions":[]}{})",
        R"({"version":6,"file_mtimes":{},"sessions":[]],})",
        R"({"version":6,"file_mtimes":{},"sessions":[{"a":1]]})",
        R"({"version":6 "file_mtimes":{},"sessions":[]})",
        R"([{"version":6,"file_mtimes":{},"sessions":[]}])",
        "\xef\xbb\xbf{\"version\":6,\"file_mtimes\":{},\"sessions\":[]}",
        "{\"version\":6,\"file_mtimes\":{},\"sessions\":[]}\xff",
        "{\"version\":6,\"file_mtimes\":{\"\xc3\x28\":1},\"sessions\":[]}",
        "   ",
        "",
    };
    for (const auto& text : cases) expect_same(text, text);
    // Nesting up to the parser's limit and one level beyond, in a record and beside the members.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    for (const std::size_t levels : {std::size_t(124), std::size_t(125)}) {
        std::string record = RECORD;
        record.insert(1, "\"x\":" + nested(levels) + ",");
        expect_same(R"({"version":6,"file_mtimes":{},"sessions":[)" + record + "]}", "a record nesting " + std::to_string(levels));
    }
    for (const std::size_t levels : {std::size_t(126), std::size_t(127)}) {
        expect_same(R"({"x":)" + nested(levels) + R"(,"version":6,"file_mtimes":{},"sessions":[]})",
                    "a member nesting " + std::to_string(levels));
    }
    // Cut anywhere, the text is unusable (and never read as more or less than it holds).
    for (std::size_t cut = 1; cut < valid.size(); ++cut) expect_same(valid.substr(0, cut), "cut at " + std::to_string(cut));
}

// A record's texts are read in place many bytes at a time: whatever byte a text holds at any
// place (one that ends it, one that cannot be in it, one that begins an escape, a character of
// several bytes), the file reads as the strict reader of its whole text reads it.
TEST_F(PieceReader, EveryByteAtEveryPlaceOfARecordsTexts) {
    const std::string bytes[] = {"\x01", "\x1f", "\t", "\x7f", "\\\"", "\\n", "\\u0041", "\xc3\xa9", "\xff", "\xc3", " ", "~"};
    for (const std::string& byte : bytes) {
        for (std::size_t at = 0; at <= 33; ++at) {
            std::string project = "/home/dev/work/a-project-with-a-long-name-here";
            project.insert(at, byte);
            // Out of the answer's days, and in them; the key after the text, and the text last.
            for (const std::string date : {"2026-11-30", "2026-12-02"}) {
                const std::string record = R"({"sessionId":"s-1","project":")" + project +
                                           R"(","projectName":"p","model":"m","cost":0.5,"timestamp":"t","date":")" +
                                           date + R"("})";
                const std::string text = R"({"version":6,"file_mtimes":{"/p/)" + project + R"(.jsonl":1},"sessions":[)" +
                                         record + "," + record + "]}";
                expect_same(text, "byte " + std::to_string(static_cast<unsigned char>(byte[0])) + " at " +
                                      std::to_string(at) + " on " + date);
            }
        }
    }
}

// A record's cost is read in place in every form a number takes, to the same bits as the strict
// reader reads it; a form it does not take leaves the file unusable as a whole read finds it.
TEST_F(PieceReader, EveryFormOfACost) {
    const std::string costs[] = {
        "0", "-0", "0.0", "-0.0", "0.5", "0.1", "0.3", "0.30000000000000004", "7", "123456789012345",
        "1234567890.12345", "0.000000000000001", "0.00000000000000123", "999999999999999", "99999999999999.9",
        "0.9007199254740993", "9007199254740993", "0.12345678901234567", "12345678.901234567", "4.35",
        "0.12345678901234567890", "1.5e-3", "1E2", "2.5E+10", "-3.25", "1.000000000000000000001",
        "1234567890123456", "1e999", "01.5", "1.", ".5", "1e", "-", "+1", "0x10", "1.5.2", "NaN", R"("1")"};
    for (const std::string& cost : costs) {
        for (const std::string date : {"2026-11-30", "2026-12-02"}) {
            const std::string record = R"({"sessionId":"s-1","project":"/p","projectName":"p","model":"m","cost":)" +
                                       cost + R"(,"timestamp":"2026-11-30T10:00:00.000Z","date":")" + date + R"("})";
            expect_same(R"({"version":6,"file_mtimes":{"/p/s-1.jsonl":1},"sessions":[)" + record + "]}",
                        "cost " + cost + " on " + date);
        }
    }
}

TEST_F(PieceReader, ALargeCacheInManyBatches) {
    CostCache cache;
    for (const auto& r : generated(20'000)) {
        if (std::isnan(r.cost)) continue;  // NaN is written as null, which no record reads
        cache.sessions.push_back(r);
        cache.file_mtimes["/home/dev/.claude/projects/-a/" + r.sessionId + "-" + std::to_string(cache.sessions.size()) +
                          ".jsonl"] = cache.sessions.size();
    }
    const std::string text = encode_cost_cache(cache);
    ASSERT_GT(text.size(), std::size_t(4) << 20);
    expect_same(text, "whole");
    write_file(path_, text);
    EXPECT_TRUE(read_cost_cache(path_).cache == cache);

    // One bad record or time near the end, far beyond the first batches, spoils the whole file.
    std::string late_record = text;
    const auto at = late_record.rfind("\"totalTokens\":");
    late_record.replace(at, 14, "\"totalTokens\":\"3\",\"x\":");
    expect_same(late_record, "a bad record near the end");
    std::string late_time = text;
    const auto sessions = late_time.find(",\"sessions\":");
    late_time.insert(sessions - 1, ",\"z\":true");
    expect_same(late_time, "a bad time near the end");
}

}  // namespace
}  // namespace orvane::cost
