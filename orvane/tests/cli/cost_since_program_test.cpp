// `orvane cost --since` as a program, over a cost cache of records of removed transcripts on both
// sides of the date: its listings and rows are exactly what the whole report's records give when
// they are filtered afterwards, in the same order and with the same sums, whatever form the
// cache's records take; and a pass that must rescan still keeps every record of the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cli/args.hpp"
#include "cli/cost.hpp"
#include "cli/orvane_run.hpp"
#include "cost/cache.hpp"
#include "cost/cost_fixture.hpp"
#include "support/json.hpp"

namespace orvane::cli_testing::cost_since_program {
namespace {

using namespace cost_testing;
namespace json = support::json;

constexpr const char* SINCE = "2026-12-01";

// One record of the cache as its text stands in the file, and whether a `--since 2026-12-01`
// answer holds it. The dates are the local days the scan stored (a time with an offset may lie on
// another day in UTC); the costs make the order of projects, and so the order and sums of the
// answer, depend on the records it leaves out.
struct Stored {
    std::string text;
    bool since;
};

std::string record(const std::string& session, const std::string& project, double cost, const std::string& timestamp,
                   const std::string& date, bool priced = true) {
    Json r{{"sessionId", session}, {"project", project}, {"projectName", project.substr(project.rfind('/') + 1)},
           {"model", "claude-sonnet-4-5-20250929"}, {"provider", "claudeCode"}, {"cost", cost},
           {"costAvailable", priced}, {"inputTokens", 1000}, {"cachedInputTokens", 0}, {"outputTokens", 20},
           {"reasoningOutputTokens", 0}, {"totalTokens", 1020}, {"timestamp", timestamp}, {"date", date},
           {"sessionName", "Tidy the parser of " + project}};
    return r.dump();
}

std::string id(int n) { return fmt::format("0b5e55ed-0000-4000-8000-{:012}", n); }

const std::vector<Stored>& stored_records() {
    static const std::vector<Stored> records{
        // A day before, to the last millisecond: out, and most of alpha's cost.
        {record(id(1), "/home/dev/alpha", 5.0, "2026-11-30T23:59:59.999Z", "2026-11-30"), false},
        // The first instant of the day: in.
        {record(id(2), "/home/dev/alpha", 0.1, "2026-12-01T00:00:00.000Z", SINCE), true},
        // Tokyo's 1 December, still 30 November in UTC: the stored day counts.
        {record(id(3), "/home/dev/beta", 0.2, "2026-12-01T08:59:00+09:00", SINCE), true},
        // New York's 30 November, already 1 December in UTC: out.
        {record(id(4), "/home/dev/beta", 0.0, "2026-11-30T23:00:00-05:00", "2026-11-30", false), false},
        {record(id(5), "/home/dev/gamma", 0.3, "2026-12-01T23:59:59.999+01:00", SINCE), true},
        // Dates written without leading zeros still read as dates.
        {record(id(6), "/home/dev/gamma", 0.7, "2026-01-05T10:00:00.000Z", "2026-1-05"), false},
        {record(id(7), "/home/dev/gamma", 0.05, "2026-12-02T10:00:00.000Z", "2026-12-2"), true},
        {record(id(8), "/home/dev/beta", 0.4, "2025-06-01T10:00:00.000Z", "unknown"), false},
        {record(id(9), "/home/dev/alpha", 1.5, "2027-01-01T00:00:00.000Z", "2027-01-01"), true},
        // Escapes in its texts.
        {record(id(10), "/home/dev/\"delta\"", 0.25, "2026-12-03T10:00:00.000Z", "2026-12-03"), true},
        {record(id(11), "/home/dev/\"delta\"", 9.0, "2026-10-01T10:00:00.000Z", "2026-10-01"), false},
        // A key the record does not know, and a null name.
        {R"({"sessionId":")" + id(12) + R"(","project":"/home/dev/beta","projectName":"beta","model":"m","cost":1.25,)"
         R"("timestamp":"2026-09-01T10:00:00.000Z","date":"2026-09-01","extra":{"a":[1,2]},"sessionName":null})",
         false},
        {R"({"sessionId":")" + id(13) + R"(","project":"/home/dev/beta","projectName":"beta","model":"m","cost":0.125,)"
         R"("timestamp":"2026-12-01T11:00:00.000Z","date":"2026-12-01","sessionName":null})",
         true},
        // Spaced out, a cost written as an integer, keys in another order.
        {" { \"date\" : \"2026-11-29\" , \"cost\" : 7 , \"sessionId\" : \"" + id(14) +
             "\" , \"project\" : \"/home/dev/gamma\" , \"projectName\" : \"gamma\" , \"model\" : \"m\" , "
             "\"timestamp\" : \"2026-11-29T10:00:00.000Z\" , \"totalTokens\" : 5 } ",
         false},
        {R"({"sessionId":")" + id(15) + R"(","project":"/home/dev/gamma","projectName":"gamma","model":"m","cost":-0,)"
         R"("timestamp":"2026-08-01T10:00:00.000Z","date":"2026-08-01"})",
         false},
        {record(id(16), "/home/dev/epsilon", 3.0, "2026-12-01T05:00:00.000Z", SINCE), true},
        {record(id(17), "/home/dev/epsilon", 1e-5, "2026-11-01T05:00:00.000Z", "2026-11-01"), false},
        // A year of five digits: no date, on no day, as "unknown".
        {record(id(18), "/home/dev/beta", 0.5, "2026-12-05T10:00:00.000Z", "12026-01-01"), false},
        // One session in two projects at the same time: the order of the projects, which the
        // records of other days decide, orders its records.
        // By its own records alone alpha would come first.
        {record(id(19), "/home/dev/alpha", 0.04, "2026-12-04T10:00:00.000Z", "2026-12-04"), true},
        {record(id(19), "/home/dev/gamma", 0.01, "2026-12-04T10:00:00.000Z", "2026-12-04"), true},
        {record(id(19), "/home/dev/gamma", 0.02, "2026-11-04T10:00:00.000Z", "2026-11-04"), false},
    };
    return records;
}

// The cache file as text: the records above after one more written by the cache itself, and times
// for transcripts that are gone (one path written with an escape).
std::string cache_text(const OrvaneHome& home, const std::vector<std::string>& more_times = {}) {
    std::string text = R"({"version":6,"file_mtimes":{)";
    const auto gone = (home.claude_dir() / "projects" / "-gone").string();
    for (int n = 1; n <= 17; ++n) text += json::write(json::Value(gone + "/" + id(n) + ".jsonl")) + ":1700000000,";
    text += json::write(json::Value(gone)).insert(1, "\\u00e9") + ":1700000000";
    for (const auto& t : more_times) text += "," + t;
    text += R"(},"sessions":[)";
    bool first = true;
    for (const auto& r : stored_records()) {
        text += (first ? "" : ",") + r.text;
        first = false;
    }
    return text + "]}";
}

Ran cost(const OrvaneHome& home, std::vector<std::string> args) {
    args.insert(args.begin(), "cost");
    auto env = home.env("");
    env.push_back("TZ=UTC");
    return run_program(ORVANE_BINARY, args, env);
}

json::OrderedValue whole_report(const OrvaneHome& home) {
    const Ran ran = cost(home, {});
    EXPECT_EQ(ran.code, 0) << ran.err;
    return json::parse_ordered_value(ran.out, json::Duplicates::Fail).value();
}

// A record as the answer's table names it: its session and its day.
template <class R>
std::string key_of(const R& r) {
    return r["sessionId"].template get<std::string>() + " " + r["date"].template get<std::string>();
}

// What the cost command prints from a date on, made here from the whole report's records: project
// row after project row, those of the answer's days, then listed or totalled as the command does.
struct Expected {
    std::vector<json::OrderedValue> records;  // in the collected order

    Expected(const json::OrderedValue& report, const std::set<std::string>& in_range, const std::string& project = "") {
        for (const auto& row : report["projectCosts"]) {
            for (const auto& r : row["sessions"]) {
                if (!in_range.contains(key_of(r))) continue;
                if (!project.empty() && r["project"] != project) continue;
                records.push_back(r);
            }
        }
    }

    json::Value listing(bool by_cost, bool descending) const {
        auto sorted = records;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
            const auto before = [&](const auto& x, const auto& y) {
                return by_cost ? x["cost"].template get<double>() < y["cost"].template get<double>()
                               : x["date"].template get<std::string>() < y["date"].template get<std::string>();
            };
            return descending ? before(b, a) : before(a, b);
        });
        json::Value out = json::Value::object();
        out["sessions"] = json::Value::array();
        double cost = -0.0;
        std::uint64_t tokens = 0;
        for (const auto& r : records) {
            cost += r["cost"].get<double>();
            tokens += r["totalTokens"].get<std::uint64_t>();
        }
        for (const auto& r : sorted) out["sessions"].push_back(json::Value::parse(r.dump()));
        out["totalCost"] = cost;
        out["totalTokens"] = tokens;
        return out;
    }

    json::Value rows(bool weekly) const {
        std::vector<std::string> keys;
        std::map<std::string, std::tuple<double, std::uint64_t, std::uint32_t>> sums;
        for (const auto& r : records) {
            const std::string date = r["date"].get<std::string>();
            const std::string key = weekly ? *cli::cost::week_start(date) : date;
            if (!sums.contains(key)) keys.push_back(key);
            auto& [cost, tokens, count] = sums[key];
            cost += r["cost"].get<double>();
            tokens += r["totalTokens"].get<std::uint64_t>();
            ++count;
        }
        std::sort(keys.rbegin(), keys.rend());
        json::Value out = json::Value::array();
        for (const auto& key : keys) {
            const auto& [cost, tokens, count] = sums.at(key);
            out.push_back(json::Value{{weekly ? "weekStart" : "date", key}, {"cost", cost}, {"totalTokens", tokens},
                                      {"sessionCount", count}});
        }
        return out;
    }
};

// `said` holds the parts of the one line standard error must hold, or none when nothing is to be
// said: a cache that could not be used is said once, with where its damaged copy was kept.
json::Value answer(const OrvaneHome& home, std::vector<std::string> args, const std::vector<std::string>& said = {}) {
    args.insert(args.begin(), {"--since", SINCE});
    const Ran ran = cost(home, args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    if (said.empty()) {
        EXPECT_EQ(ran.err, "");
    } else {
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
        for (const auto& part : said) EXPECT_NE(ran.err.find(part), std::string::npos) << part << "\n" << ran.err;
    }
    auto parsed = json::parse_value(ran.out, json::Duplicates::Fail);
    EXPECT_TRUE(parsed.has_value()) << ran.out;
    return parsed ? *parsed : json::Value();
}

std::set<std::string> in_range_sessions() {
    std::set<std::string> out;
    for (const auto& r : stored_records()) {
        if (r.since) out.insert(key_of(json::Value::parse(r.text)));
    }
    return out;
}

// What the cost command prints for the arguments, made here by the command's documents over the
// report of the cache's records read whole and totalled in memory: the output, or the error
// document.
std::string printed_from_the_whole_cache(const OrvaneHome& home, const std::vector<std::string>& args) {
    const auto cache = cost::decode_cost_cache(read_file(home.claude_dir() / "cost-cache.json"));
    EXPECT_TRUE(cache.has_value());
    std::vector<std::string> words{"cost"};
    words.insert(words.end(), args.begin(), args.end());
    const auto parsed = cli::try_parse(words);
    EXPECT_TRUE(parsed.cli.has_value()) << parsed.err;
    if (!cache || !parsed.cli) return "";
    const auto document =
        cli::cost::cost_document(std::get<cli::commands::Cost>(parsed.cli->command), cost::aggregate(cache->sessions.records()));
    if (!document) return json::write(json::Value{{"error", document.error()}}) + "\n";
    const auto layout = parsed.cli->pretty ? json::Layout::Pretty : json::Layout::Compact;
    return std::visit([&](const auto& value) { return json::write(value, layout); }, *document) + "\n";
}

// Every answer of the command, with and without a date, byte for byte what the report of every
// record gives.
void expect_every_answer_as_from_the_whole_cache(const OrvaneHome& home) {
    const std::vector<std::string> cases[] = {
        {"--daily"},
        {"--daily", "--sort", "cost", "--sort-dir", "asc"},
        {"--weekly", "--pretty"},
        {"--weekly", "--sort", "cost"},
        {"--since", SINCE, "--daily"},
        {"--since", SINCE, "--weekly", "--sort-dir", "asc"},
        {"--since", SINCE},
        {"--since", "2026-01-01", "--sort", "cost"},
        {"--project", "/home/dev/gamma"},
        {"--project", "/home/dev/\"delta\"", "--since", SINCE},
        {"--project", "/home/dev/beta", "--daily"},
        {"--project", "/home/dev/alpha", "--weekly", "--since", SINCE},
        {"--project", "/home/dev/none"},
        {"--session", id(19)},
        {"--session-prefix", id(19), "--since", SINCE},
        {"--session", "claudeCode:" + id(14)},
        {"--session-prefix", id(1).substr(0, 30), "--pretty"},
        {"--session", id(12), "--since", SINCE},
        {"--session-prefix", "codex:0b5e"},
    };
    for (const auto& args : cases) {
        auto words = args;
        words.insert(words.begin(), "cost");
        auto env = home.env("");
        env.push_back("TZ=UTC");
        const Ran ran = run_program(ORVANE_BINARY, words, env);
        const std::string expected = printed_from_the_whole_cache(home, args);
        std::string told;
        for (const auto& word : args) told += word + " ";
        EXPECT_EQ(ran.code == 0 ? ran.out : ran.err, expected) << told;
    }
}

// The answers compared with the whole report filtered afterwards, byte for byte in their numbers.
void expect_answers_match(const OrvaneHome& home, const json::OrderedValue& report, const std::set<std::string>& in) {
    expect_every_answer_as_from_the_whole_cache(home);
    const Expected all(report, in);
    EXPECT_EQ(answer(home, {}), all.listing(false, true));
    EXPECT_EQ(answer(home, {"--sort-dir", "asc"}), all.listing(false, false));
    EXPECT_EQ(answer(home, {"--sort", "cost", "--sort-dir", "asc"}), all.listing(true, false));
    EXPECT_EQ(answer(home, {"--daily"}), all.rows(false));
    EXPECT_EQ(answer(home, {"--weekly", "--pretty"}), all.rows(true));
    for (const std::string project : {"/home/dev/gamma", "/home/dev/\"delta\""}) {
        EXPECT_EQ(answer(home, {"--project", project}), Expected(report, in, project).listing(true, true)) << project;
    }
    // The days' rows agree with the whole report's rows of the same days.
    const json::Value daily = answer(home, {"--daily"});
    for (const auto& day : report["dailyCosts"]) {
        const std::string date = day["date"].get<std::string>();
        const auto row = std::find_if(daily.begin(), daily.end(), [&](const auto& r) { return r["date"] == date; });
        std::size_t kept = 0;
        for (const auto& r : day["sessions"]) kept += in.contains(key_of(r));
        if (kept == 0) {
            EXPECT_EQ(row, daily.end()) << date;
            continue;
        }
        ASSERT_NE(row, daily.end()) << date;
        EXPECT_EQ((*row)["sessionCount"], kept) << date;
        EXPECT_NEAR((*row)["cost"].get<double>(), day["cost"].get<double>(), 1e-12) << date;
    }
}

TEST(CostSinceProgram, AnswerIsTheWholeReportFilteredAfterwards) {
    OrvaneHome home;
    write_file(home.claude_dir() / "cost-cache.json", cache_text(home));
    const auto before = fs::last_write_time(home.claude_dir() / "cost-cache.json");
    const auto in = in_range_sessions();
    const json::OrderedValue report = whole_report(home);
    std::size_t total = 0;
    for (const auto& row : report["projectCosts"]) total += row["sessions"].size();
    ASSERT_EQ(total, stored_records().size());
    // The answer's days are those of the table, and the records left out decide the order of the
    // projects: by its own records alone gamma would not come first.
    std::vector<std::string> projects;
    for (const auto& row : report["projectCosts"]) projects.push_back(row["project"].get<std::string>());
    ASSERT_EQ(projects, (std::vector<std::string>{"/home/dev/\"delta\"", "/home/dev/gamma", "/home/dev/alpha",
                                                  "/home/dev/epsilon", "/home/dev/beta"}));
    expect_answers_match(home, report, in);
    EXPECT_EQ(fs::last_write_time(home.claude_dir() / "cost-cache.json"), before);
}

// A live transcript with a reply on each side of the date, its time recorded in the cache.
std::string live_transcript(const OrvaneHome& home, fs::path& path) {
    const std::string session = "11111111-0000-4000-8000-000000000001";
    path = home.project_folder("/home/dev/alpha") / (session + ".jsonl");
    Reply before;
    before.session = session;
    before.usage = {1000, 10};
    before.timestamp = "2026-11-30T10:00:00.000Z";
    Reply after = before;
    after.timestamp = "2026-12-01T10:00:00.000Z";
    after.message_id = "msg_2";
    after.request_id = "req_2";
    write_file(path, claude_reply(before) + claude_reply(after));
    set_mtime(path, 1'700'000'000);
    return session;
}

// A record out of the answer's days that does not read makes the whole file unusable, as in a
// whole pass: the pass scans the transcripts there are, keeps the file aside and stores anew, and
// answers from the transcripts alone.
TEST(CostSinceProgram, ARecordThatDoesNotReadOutOfTheDaysStillMakesTheCacheUnusable) {
    for (const std::string damage : {R"("cost":"7")", R"("cost":7,"cost":7)", R"("inputTokens":-1,"cost":7)",
                                     R"("cost":1e999)", "\"cost\":7,\"x\":\"\x01\""}) {
        OrvaneHome home;
        fs::path transcript;
        const std::string session = live_transcript(home, transcript);
        std::string text = cache_text(home, {json::write(json::Value(transcript.string())) + ":1700000000"});
        const std::string broken = R"({"sessionId":"broken","project":"/p","projectName":"p","model":"m",)" + damage +
                                   R"(,"timestamp":"2026-01-01T00:00:00Z","date":"2026-01-01"})";
        text.insert(text.size() - 2, "," + broken);
        write_file(home.claude_dir() / "cost-cache.json", text);
        const std::string cache = (home.claude_dir() / "cost-cache.json").string();
        const json::Value listed =
            answer(home, {}, {cache + ": cannot be used (", "; it is kept as " + cache + ".unreadable"});
        ASSERT_EQ(listed["sessions"].size(), 1u) << damage << "\n" << listed.dump();
        EXPECT_EQ(listed["sessions"][0]["sessionId"], session) << damage;
        EXPECT_TRUE(fs::exists(home.claude_dir() / "cost-cache.json.unreadable")) << damage;
    }
}

// A transcript changed since the cache was written: the pass rescans and stores, and the file it
// stores holds every record it held before, those of other days included; the answer is the same
// as over the whole report.
TEST(CostSinceProgram, APassThatStoresKeepsEveryRecord) {
    OrvaneHome home;
    fs::path transcript;
    const std::string session = live_transcript(home, transcript);
    write_file(home.claude_dir() / "cost-cache.json",
               cache_text(home, {json::write(json::Value(transcript.string())) + ":1600000000"}));
    auto in = in_range_sessions();
    const json::Value listed = answer(home, {});
    std::set<std::string> answered;
    for (const auto& r : listed["sessions"]) answered.insert(key_of(r));
    in.insert(session + " " + SINCE);
    EXPECT_EQ(answered, in);
    auto stored = cost::decode_cost_cache(read_file(home.claude_dir() / "cost-cache.json"));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    std::multiset<std::string> kept;
    for (const auto& r : stored->sessions) kept.insert(r.sessionId);
    std::multiset<std::string> expected;
    for (const auto& r : stored_records()) expected.insert(json::Value::parse(r.text)["sessionId"].get<std::string>());
    expected.insert(session);
    expected.insert(session);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(stored->file_mtimes.size(), 19u);
    expect_answers_match(home, whole_report(home), in);
}

}  // namespace
}  // namespace orvane::cli_testing::cost_since_program
