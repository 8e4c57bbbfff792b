// `orvane cost` as a program, over a home holding Claude Code transcripts, a Codex archive and
// Pi transcripts: the exact documents of its five modes and its failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/orvane_run.hpp"
#include "cost/cache.hpp"
#include "cost/cost_fixture.hpp"
#include "cost/report.hpp"
#include "support/json.hpp"

namespace orvane::cli_testing::cost_program {
namespace {

using namespace cost_testing;
namespace json = support::json;

// The fixture's ids are picked for how they match as prefixes. "aaa" finds only this session,
// while "0199" begins all three Codex ids below and so serves as the ambiguous prefix.
constexpr const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* B = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* C = "cccccccc-0000-4000-8000-000000000003";
constexpr const char* ROOT = "0199aaaa-0000-7000-8000-000000000001";
constexpr const char* SUB = "0199bbbb-0000-7000-8000-000000000002";
// Although this id also starts with "0199", the ambiguity message lists two sessions, ROOT and
// SUB: an internal thread gets no record, so it can't be matched either.
constexpr const char* INTERNAL = "0199cccc-0000-7000-8000-000000000003";

// Builds the Reply that claude_reply turns into a transcript line. The message id and the request
// id have no defaults because together they decide whether two lines are one reply; std::nullopt
// stands for a line that carries no such id.
Reply reply(const char* session, Usage usage, std::string timestamp, std::optional<std::string> id,
            std::optional<std::string> request, std::string model = "claude-sonnet-4-5-20250929",
            std::string cwd = "/home/dev/alpha") {
    Reply r;
    r.session = session;
    r.usage = std::move(usage);
    r.timestamp = std::move(timestamp);
    r.message_id = std::move(id);
    r.request_id = std::move(request);
    r.model = std::move(model);
    r.cwd = std::move(cwd);
    return r;
}

class CostProgram : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each TEST_F, so each test gets its own home with
    // these transcripts and no cost cache. The first run in a test is therefore a cold one.
    CostProgram() { write_history(home_); }

    // Claude Code: a reply written as two lines, a "<synthetic>" line, an Opus reply after
    // midnight, a title; a session with an unpriced model, replies without a request id and a
    // line of invalid UTF-8; a session of an unpriced model only. Codex: a thread with a title,
    // its sub-agent and an internal thread. Pi: a session over two UTC days.
    static void write_history(const OrvaneHome& home) {
        const auto project = [&](const char* cwd) { return home.project_folder(cwd); };
        // Same message id and request id as the first reply, half a second later. The pair must
        // count once: REC_A_1130 has 1,000,000 input tokens, not 2,000,000, and keeps the earlier
        // timestamp 10:00:01.000Z.
        auto second_line = reply(A, {1'000'000, 0}, "2026-11-30T10:00:01.500Z", "msg_1", "req_1");
        second_line.text = "tool call";
        // The last usage value marks the speed, and it changes the price. These 100,000 output
        // tokens cost 15.0, while the same count of the same model without "fast" adds 2.5 in the
        // sub-agents test below.
        auto fast = reply(A, {0, 100'000, 0, 0, "fast"}, "2026-12-01T00:00:01.000Z", "msg_2", "req_2", "claude-opus-4-6");
        // The "<synthetic>" reply carries 5 + 5 tokens that appear in no expected record, and the
        // title line at the end gives both of the session's days the name "Parser fix" in place of
        // its first prompt.
        write_file(project("/home/dev/alpha") / (std::string(A) + ".jsonl"),
                   claude_prompt(A, "Fix the parser", "2026-11-30T10:00:00.000Z") +
                       claude_reply(reply(A, {1'000'000, 0}, "2026-11-30T10:00:01.000Z", "msg_1", "req_1")) +
                       claude_reply(second_line) +
                       claude_reply(reply(A, {5, 5}, "2026-11-30T10:00:02.000Z", "msg_s", "req_s", "<synthetic>")) +
                       claude_reply(fast) + claude_title(A, "Parser fix"));
        // Without a request id there is no pair to recognise a repeat by, so the two identical
        // copies written below both count: 2 x 1,000,000 input tokens and a cost of 2 x 1.0.
        const std::string haiku = claude_reply(
            reply(B, {1'000'000, 0}, "2026-12-01T09:00:02.000Z", "msg_4", std::nullopt, "claude-haiku-4-5-20251001", "/home/dev/beta"));
        // REC_B holds what comes before the invalid bytes: 200 + 2 x 1,000,000 input and 50 output
        // tokens. The Sonnet reply after them would add 1,000,000 tokens and 3.0 to the cost, and
        // the expected record has neither. The order of these lines is therefore part of the test.
        write_file(project("/home/dev/beta") / (std::string(B) + ".jsonl"),
                   claude_prompt(B, "Please explain how the cost cache keeps its records in order",
                                 "2026-12-01T09:00:00.000Z", "/home/dev/beta") +
                       claude_reply(reply(B, {200, 50}, "2026-12-01T09:00:01.000Z", "msg_3", "req_3", "glm-4.6",
                                          "/home/dev/beta")) +
                       haiku + haiku + "{\"type\":\"user\",\"bad\":\"\xc3\x28\"}\n" +
                       claude_reply(reply(B, {1'000'000, 0}, "2026-12-01T09:00:03.000Z", "msg_5", "req_5",
                                          "claude-sonnet-4-5-20250929", "/home/dev/beta")));
        // With no priced model in the session, its 300 + 20 tokens are the report's whole
        // "unpricedTokens" of 320. The 250 glm-4.6 tokens of session B are not in that figure,
        // since B's record has a cost.
        write_file(project("/home/dev/gamma") / (std::string(C) + ".jsonl"),
                   claude_reply(reply(C, {300, 20}, "2026-12-01T12:00:00.000Z", "msg_6", "req_6", "glm-4.6",
                                      "/home/dev/gamma")));

        const auto codex = home.path() / ".codex";
        const auto day = codex / "sessions" / "2026" / "12" / "01";
        // The cached tokens are a part of the input, not an addition to it: REC_ROOT shows 1000
        // input, 800 cached and a total of 1000 + 100 = 1100.
        CodexThread root;
        root.id = ROOT;
        root.prompt = "Please tidy up the parser";
        root.input = 1000;
        root.cached = 800;
        root.output = 100;
        write_file(day / (std::string("rollout-2026-12-01T08-00-00-") + ROOT + ".jsonl"), codex_rollout(root));
        CodexThread sub;
        sub.id = SUB;
        // A spawned thread that names its parent is still a record of its own, with agentKind
        // "subagent"; its 3000 tokens are not added to the root's record.
        sub.source = {{"subagent", {{"thread_spawn", {{"parent_thread_id", ROOT}, {"depth", 1}}}}}};
        sub.model = "gpt-5.5";
        // One of two prompts long enough to be shortened. A session name keeps the first 40
        // characters and adds an ellipsis, so this one ends at "report". Session B's 40th
        // character is a blank, which stays before the ellipsis.
        sub.prompt = "Check the tests of the parser and report back";  // 45 characters
        sub.timestamp = "2026-12-01T08:10:00.000Z";
        sub.input = 2000;
        sub.output = 1000;
        write_file(day / (std::string("rollout-2026-12-01T08-10-00-") + SUB + ".jsonl"), codex_rollout(sub));
        CodexThread internal;
        internal.id = INTERNAL;
        // A plain string here, instead of the object with "thread_spawn", makes the thread
        // internal. Its 5000 input tokens are in no total: the report's 3,104,890 is the sum of
        // the eight expected records without them.
        internal.source = {{"subagent", "review"}};
        internal.input = 5000;
        write_file(day / (std::string("rollout-2026-12-01T08-20-00-") + INTERNAL + ".jsonl"), codex_rollout(internal));
        // The index names only the root thread, and that name wins over its prompt "Please tidy up
        // the parser". The sub-agent has no entry and falls back to its shortened prompt.
        write_file(codex / "session_index.jsonl",
                   line({{"id", ROOT}, {"thread_name", "Tidy the parser"}, {"updated_at", "2026-12-01T08:05:00Z"}}));

        // Pi's replies bring their own cost as the last value, so "m-one" and "m-two" need no
        // price. The reply of December 2 has only 1000 cached tokens and no input or output; it
        // yields no record, and its 0.1 is not in Pi's total of 1.0.
        write_file(home.path() / ".pi" / "agent" / "sessions" / "--home-dev-delta--" /
                       "2026-11-30T23-50-00-000Z_pi-session-1.jsonl",
                   pi_header("pi-session-1", "2026-11-30T23:50:00.000Z", "/home/dev/delta") +
                       pi_prompt("2026-11-30T23:50:10.000Z", "Count the words") +
                       pi_reply("2026-11-30T23:55:00.000Z", "m-one", {100, 10, 5, 1, 0.5}) +
                       pi_reply("2026-12-01T00:05:00.000Z", "m-one", {50, 5, 0, 0, 0.25}) +
                       pi_reply("2026-12-01T00:06:00.000Z", "m-two", {50, 5, 0, 0, 0.25}) +
                       pi_reply("2026-12-02T09:00:00.000Z", "m-one", {0, 0, 1000, 0, 0.1}));
    }

    // Runs the real binary on the fixture's home. The time zone is pinned because replies lie
    // close to midnight: 2026-12-01T00:00:01Z would be November 30 in any zone west of UTC.
    Ran cost(std::vector<std::string> args) const {
        args.insert(args.begin(), "cost");
        auto env = home_.env("");
        env.push_back("TZ=UTC");
        return run_program(ORVANE_BINARY, args, env);
    }

    // The compact document of a successful run.
    std::string out(const std::vector<std::string>& args) const {
        // The checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros can only be used
        // in functions returning void. After a failure the function still returns what was
        // printed, so the caller's comparison shows it too.
        const Ran ran = cost(args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_TRUE(ran.out.ends_with("\n"));
        // The final newline is cut so that expected documents can be written without it. Empty
        // output is returned as it is.
        return ran.out.empty() ? ran.out : ran.out.substr(0, ran.out.size() - 1);
    }

    // Constructed before the constructor's body runs, as write_history needs it. It is also used
    // by the const helpers, so a test can run several commands over the same files and the cache
    // they leave behind.
    OrvaneHome home_;
};

// The records as the whole report prints them (declared key order).
const std::string REC_A_1130 =
    R"({"sessionId":"aaaaaaaa-0000-4000-8000-000000000001","project":"/home/dev/alpha","projectName":"alpha",)"
    R"("model":"claude-sonnet-4-5-20250929","provider":"claudeCode","cost":3.0,"costAvailable":true,)"
    R"("inputTokens":1000000,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0,)"
    R"("totalTokens":1000000,"timestamp":"2026-11-30T10:00:01.000Z","date":"2026-11-30","sessionName":"Parser fix"})";
// The same session as REC_A_1130, but a record covers one session on one day, so the reply one
// second after midnight gets a record of its own with its own model, cost and timestamp.
const std::string REC_A_1201 =
    R"({"sessionId":"aaaaaaaa-0000-4000-8000-000000000001","project":"/home/dev/alpha","projectName":"alpha",)"
    R"("model":"claude-opus-4-6","provider":"claudeCode","cost":15.0,"costAvailable":true,)"
    R"("inputTokens":0,"cachedInputTokens":0,"outputTokens":100000,"reasoningOutputTokens":0,)"
    R"("totalTokens":100000,"timestamp":"2026-12-01T00:00:01.000Z","date":"2026-12-01","sessionName":"Parser fix"})";
// A single record for two models. It shows the Haiku model, while the tokens include the unpriced
// glm-4.6 reply (200 + 50) and the timestamp is that reply's, the first of the day.
const std::string REC_B =
    R"({"sessionId":"bbbbbbbb-0000-4000-8000-000000000002","project":"/home/dev/beta","projectName":"beta",)"
    R"("model":"claude-haiku-4-5-20251001","provider":"claudeCode","cost":2.0,"costAvailable":true,)"
    R"("inputTokens":2000200,"cachedInputTokens":0,"outputTokens":50,"reasoningOutputTokens":0,)"
    R"("totalTokens":2000250,"timestamp":"2026-12-01T09:00:01.000Z","date":"2026-12-01",)"
    R"("sessionName":"Please explain how the cost cache keeps …"})";
// An unpriced record is kept with cost 0.0 and costAvailable false, so its tokens still count. A
// transcript with neither prompt nor title gives an empty session name.
const std::string REC_C =
    R"({"sessionId":"cccccccc-0000-4000-8000-000000000003","project":"/home/dev/gamma","projectName":"gamma",)"
    R"("model":"glm-4.6","provider":"claudeCode","cost":0.0,"costAvailable":false,)"
    R"("inputTokens":300,"cachedInputTokens":0,"outputTokens":20,"reasoningOutputTokens":0,)"
    R"("totalTokens":320,"timestamp":"2026-12-01T12:00:00.000Z","date":"2026-12-01","sessionName":""})";
// Codex records carry two keys that Claude Code's do not, "surface" and "agentKind", placed
// between "provider" and "cost".
const std::string REC_ROOT =
    R"({"sessionId":"0199aaaa-0000-7000-8000-000000000001","project":"/home/dev/alpha","projectName":"alpha",)"
    R"("model":"gpt-5.4","provider":"codex","surface":"exec","agentKind":"root","cost":0.0022,"costAvailable":true,)"
    R"("inputTokens":1000,"cachedInputTokens":800,"outputTokens":100,"reasoningOutputTokens":0,)"
    R"("totalTokens":1100,"timestamp":"2026-12-01T08:00:00.000Z","date":"2026-12-01","sessionName":"Tidy the parser"})";
const std::string REC_SUB =
    R"({"sessionId":"0199bbbb-0000-7000-8000-000000000002","project":"/home/dev/alpha","projectName":"alpha",)"
    R"("model":"gpt-5.5","provider":"codex","surface":"exec","agentKind":"subagent","cost":0.04,"costAvailable":true,)"
    R"("inputTokens":2000,"cachedInputTokens":0,"outputTokens":1000,"reasoningOutputTokens":0,)"
    R"("totalTokens":3000,"timestamp":"2026-12-01T08:10:00.000Z","date":"2026-12-01",)"
    R"("sessionName":"Check the tests of the parser and report…"})";
// The cached count is the sum of Pi's two cache figures, 5 + 1 = 6. Unlike Codex's, it lies
// outside the input, and the total leaves it out: 100 + 10 = 110.
const std::string REC_PI_1130 =
    R"({"sessionId":"pi-session-1","project":"/home/dev/delta","projectName":"delta","model":"m-one","provider":"pi",)"
    R"("surface":"cli","agentKind":"root","cost":0.5,"costAvailable":true,"inputTokens":100,"cachedInputTokens":6,)"
    R"("outputTokens":10,"reasoningOutputTokens":0,"totalTokens":110,"timestamp":"2026-11-30T23:55:00+00:00",)"
    R"("date":"2026-11-30","sessionName":"Count the words"})";
// Two replies of 50 + 5 tokens and 0.25 each, merged into one day. The record names the later
// model, "m-two", but keeps the first reply's time, 00:05. Pi's times end in "+00:00" where the
// others end in "Z".
const std::string REC_PI_1201 =
    R"({"sessionId":"pi-session-1","project":"/home/dev/delta","projectName":"delta","model":"m-two","provider":"pi",)"
    R"("surface":"cli","agentKind":"root","cost":0.5,"costAvailable":true,"inputTokens":100,"cachedInputTokens":0,)"
    R"("outputTokens":10,"reasoningOutputTokens":0,"totalTokens":110,"timestamp":"2026-12-01T00:05:00+00:00",)"
    R"("date":"2026-12-01","sessionName":"Count the words"})";

// Pins the order at each level: days newest first, projects and models by falling cost, and the
// records inside a day or a project by falling timestamp. Models are totalled from records, so
// each record's whole cost goes to the one model it names; "m-one" gets 0.5, not the 0.75 its two
// costed replies add up to.
TEST_F(CostProgram, WholeReport) {
    // The total is compared to its last digit. `--weekly` prints the same money as 21.0422, so a
    // change in the way the doubles are added up can break this text while the amounts stay right.
    // The percentages are shares of this total: 15.0 of 21.0422 is 71.285...
    const std::string expected =
        R"({"totalCost":21.042199999999998,"totalTokens":3104890,"unpricedTokens":320,"dailyCosts":[)"
        R"({"date":"2026-12-01","cost":17.5422,"sessions":[)" +
        REC_C + "," + REC_B + "," + REC_SUB + "," + REC_ROOT + "," + REC_PI_1201 + "," + REC_A_1201 +
        R"(]},{"date":"2026-11-30","cost":3.5,"sessions":[)" + REC_PI_1130 + "," + REC_A_1130 +
        R"(]}],"projectCosts":[{"project":"/home/dev/alpha","projectName":"alpha","totalCost":18.0422,"sessions":[)" +
        REC_SUB + "," + REC_ROOT + "," + REC_A_1201 + "," + REC_A_1130 +
        R"(]},{"project":"/home/dev/beta","projectName":"beta","totalCost":2.0,"sessions":[)" + REC_B +
        R"(]},{"project":"/home/dev/delta","projectName":"delta","totalCost":1.0,"sessions":[)" + REC_PI_1201 + "," +
        REC_PI_1130 +
        R"(]},{"project":"/home/dev/gamma","projectName":"gamma","totalCost":0.0,"sessions":[)" + REC_C +
        R"(]}],"modelCosts":[)"
        R"({"model":"claude-opus-4-6","displayName":"Opus 4.6","provider":"claudeCode","cost":15.0,)"
        R"("percentage":71.28532187699005,"totalTokens":100000,"costAvailable":true},)"
        R"({"model":"claude-sonnet-4-5-20250929","displayName":"Sonnet 4.6","provider":"claudeCode","cost":3.0,)"
        R"("percentage":14.257064375398013,"totalTokens":1000000,"costAvailable":true},)"
        R"({"model":"claude-haiku-4-5-20251001","displayName":"Haiku 4.5","provider":"claudeCode","cost":2.0,)"
        R"("percentage":9.504709583598673,"totalTokens":2000250,"costAvailable":true},)"
        R"({"model":"m-one","displayName":"m-one","provider":"pi","cost":0.5,)"
        R"("percentage":2.3761773958996684,"totalTokens":110,"costAvailable":true},)"
        R"({"model":"m-two","displayName":"m-two","provider":"pi","cost":0.5,)"
        R"("percentage":2.3761773958996684,"totalTokens":110,"costAvailable":true},)"
        R"({"model":"gpt-5.5","displayName":"gpt-5.5","provider":"codex","cost":0.04,)"
        R"("percentage":0.19009419167197347,"totalTokens":3000,"costAvailable":true},)"
        R"({"model":"gpt-5.4","displayName":"gpt-5.4","provider":"codex","cost":0.0022,)"
        R"("percentage":0.010455180541958542,"totalTokens":1100,"costAvailable":true},)"
        R"({"model":"glm-4.6","displayName":"glm-4.6","provider":"claudeCode","cost":0.0,)"
        R"("percentage":0.0,"totalTokens":320,"costAvailable":false}]})";
    EXPECT_EQ(out({}), expected);
    // The cache now holds the Claude Code records; a warm run prints the same.
    EXPECT_TRUE(fs::exists(home_.path() / ".claude" / "cost-cache.json"));
    // This run starts from the cache left by the one before. It also shows that the sort options
    // leave the whole report as it is.
    EXPECT_EQ(out({"--sort", "cost", "--sort-dir", "asc"}), expected);
    const auto pretty = out({"--pretty"});
    EXPECT_TRUE(pretty.starts_with("{\n  \"totalCost\": 21.042199999999998,\n  \"totalTokens\": 3104890,\n")) << pretty;
    // Reading the indented text with its key order kept and writing it compactly must give the
    // first document again, so the two layouts differ in white space alone.
    EXPECT_EQ(json::write(json::parse_ordered_value(pretty, json::Duplicates::Fail).value()), expected);
}

// A cache of years, most of its transcripts gone: the whole report, written as it is made, is
// byte for byte what the value tree of the report writes, compact and indented.
TEST(CostProgramGeneratedCache, TheWholeReportIsWhatTheValueTreeWrites) {
    // The expected text is made in the test itself, by aggregating the same records and writing
    // the value tree. The generated values therefore aim at what two writers could do differently:
    // escapes, odd doubles, empty names and many groups.
    OrvaneHome home;
    cost::CostCache cache;
    for (std::size_t i = 0; i < 5000; ++i) {
        cost::SessionCostRecord r;
        // Halving i gives each session two records. Their days differ, because i % 10 changes from
        // one record to the next. The large number fills the twelve digits of the id's last group.
        r.sessionId = "0b5e55ed-0000-4000-8000-" + std::to_string(100'000'000'000 + i / 2);
        // Every tenth record gets a path with quotation marks, which must be escaped. It is then a
        // different project from the plain path, though both share the same projectName.
        r.project = "/home/dev/work/project-" + std::to_string(i % 37) + (i % 10 == 0 ? "/\"quoted\"" : "");
        r.projectName = "project-" + std::to_string(i % 37);
        r.model = i % 3 ? "claude-sonnet-4-5-20250929" : "claude-opus-4-6";
        r.provider = "claudeCode";
        // Gives doubles that are hard to print: i = 3 makes 0.30000000000000004, and i = 7 makes
        // 1e-7, small enough for exponent form. As i % 7 is 0 for the latter, it also has
        // costAvailable false with a cost that isn't zero.
        r.cost = (i % 7) * 0.1 + 1e-7 * (i % 3);
        r.costAvailable = i % 7 != 0;
        r.inputTokens = i;
        r.outputTokens = 2 * i;
        r.totalTokens = 3 * i;
        // Months run from 01 to 09 and days from 10 to 19, so the text is a valid date for any i
        // and its first ten characters can serve as the record's date.
        r.timestamp = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00.000Z";
        r.date = r.timestamp.substr(0, 10);
        r.sessionName = i % 4 ? "Tidy the parser \u2014 " + std::to_string(i) : "";
        cache.sessions.push_back(r);
        // No transcript is written at these paths. The records exist only in the cache, so the
        // report is right only if the program keeps records whose files are gone.
        cache.file_mtimes[(home.claude_dir() / "projects" / "-gone" / (r.sessionId + ".jsonl")).string()] = 1'700'000'000;
    }
    // Must be in place before the first run, since the program reads its records from this file.
    write_file(home.claude_dir() / "cost-cache.json", cost::encode_cost_cache(cache));
    const auto report = cost::aggregate(cache.sessions.records());
    for (const bool pretty : {false, true}) {
        std::vector<std::string> args{"cost"};
        if (pretty) args.push_back("--pretty");
        auto env = home.env("");
        env.push_back("TZ=UTC");
        const Ran ran = run_program(ORVANE_BINARY, args, env);
        ASSERT_EQ(ran.code, 0) << ran.err;
        const std::string expected =
            json::write(cost::to_ordered_json(report), pretty ? json::Layout::Pretty : json::Layout::Compact) + "\n";
        // Sizes are compared first, and the texts with a plain ==, because EXPECT_EQ would print
        // both documents in full on a mismatch, and they hold 5000 records.
        ASSERT_EQ(ran.out.size(), expected.size());
        EXPECT_TRUE(ran.out == expected);
    }
}

// "sessionCount" counts records, one per session and day. December 1 has six of them, with 100,000
// + 2,000,250 + 320 + 1100 + 3000 + 110 = 2,104,780 tokens.
TEST_F(CostProgram, DailyAndWeeklyRows) {
    EXPECT_EQ(out({"--daily"}), R"([{"cost":17.5422,"date":"2026-12-01","sessionCount":6,"totalTokens":2104780},)"
                                R"({"cost":3.5,"date":"2026-11-30","sessionCount":2,"totalTokens":1000110}])");
    EXPECT_EQ(out({"--daily", "--sort", "cost", "--sort-dir", "asc", "--pretty"}),
              "[\n  {\n    \"cost\": 3.5,\n    \"date\": \"2026-11-30\",\n    \"sessionCount\": 2,\n"
              "    \"totalTokens\": 1000110\n  },\n  {\n    \"cost\": 17.5422,\n    \"date\": \"2026-12-01\",\n"
              "    \"sessionCount\": 6,\n    \"totalTokens\": 2104780\n  }\n]");
    // November 30, 2026 is a Monday, so both days fall in one week. The count is 6 + 2 = 8
    // although there are six sessions, because session A and Pi's session each have a record on
    // both days.
    EXPECT_EQ(out({"--weekly"}),
              R"([{"cost":21.0422,"sessionCount":8,"totalTokens":3104890,"weekStart":"2026-11-30"}])");
    // A range without records is a success with an empty array, not an error. Pi's reply of
    // December 2 lies in this range but yields no record.
    EXPECT_EQ(out({"--weekly", "--since", "2026-12-02"}), "[]");
}

TEST_F(CostProgram, SessionListings) {
    // Records inside a listing print their keys in byte order.
    EXPECT_EQ(out({"--project", "/home/dev/beta"}),
              R"({"sessions":[{"cachedInputTokens":0,"cost":2.0,"costAvailable":true,"date":"2026-12-01",)"
              R"("inputTokens":2000200,"model":"claude-haiku-4-5-20251001","outputTokens":50,"project":"/home/dev/beta",)"
              R"("projectName":"beta","provider":"claudeCode","reasoningOutputTokens":0,)"
              R"("sessionId":"bbbbbbbb-0000-4000-8000-000000000002",)"
              R"("sessionName":"Please explain how the cost cache keeps …","timestamp":"2026-12-01T09:00:01.000Z",)"
              R"("totalTokens":2000250}],"totalCost":2.0,"totalTokens":2000250})");
    // Shortens a listing to the first four characters of each id and the day of the month,
    // followed by the total cost, so that an expected order fits on one line. ROOT and SUB both
    // show as "0199".
    const auto ids = [&](const std::vector<std::string>& args) {
        const auto value = json::parse_value(out(args), json::Duplicates::Fail).value();
        std::string listed;
        for (const auto& r : value.at("sessions")) {
            listed += r.at("sessionId").get<std::string>().substr(0, 4) + "@" + r.at("date").get<std::string>().substr(8) + " ";
        }
        return listed + json::write(value.at("totalCost"));
    };
    // A project's records are listed by falling cost, here 15.0, 3.0, 0.04 and 0.0022, and `--sort
    // date` does not change that. The direction option does, as the next check shows.
    EXPECT_EQ(ids({"--project", "/home/dev/alpha", "--sort", "date"}), "aaaa@01 aaaa@30 0199@01 0199@01 18.0422");
    EXPECT_EQ(ids({"--project", "/home/dev/alpha", "--sort-dir", "asc"}), "0199@01 0199@01 aaaa@30 aaaa@01 18.0422");
    // Across projects the listing goes project by project: alpha, beta, delta, gamma. The
    // ascending order holds only inside each one, which is why alpha's 15.0 comes before beta's
    // 2.0.
    EXPECT_EQ(ids({"--since", "2026-12-01", "--sort-dir", "asc"}),
              "0199@01 0199@01 aaaa@01 bbbb@01 pi-s@01 cccc@01 17.5422");
    // The path must match a project exactly; a parent folder selects nothing. The total of an
    // empty listing is printed as "-0.0", and the test holds that text.
    EXPECT_EQ(ids({"--project", "/home/dev"}), "-0.0");
    const auto agent_kind = json::parse_value(out({"--project", "/home/dev/alpha"}), json::Duplicates::Fail).value();
    // In byte order "agentKind" is a Codex record's first key. The sub-agent is third by falling
    // cost, and the 23 characters reach just to the end of the key's value.
    EXPECT_EQ(agent_kind.at("sessions")[2].dump().substr(0, 23), R"({"agentKind":"subagent")");
}

// A breakdown has one row per record of the session, oldest first, the reverse of the report's
// days. "models" follows the same order.
TEST_F(CostProgram, SessionBreakdown) {
    const std::string expected =
        R"({"byDay":[{"cost":3.0,"date":"2026-11-30","model":"claude-sonnet-4-5-20250929","totalTokens":1000000},)"
        R"({"cost":15.0,"date":"2026-12-01","model":"claude-opus-4-6","totalTokens":100000}],)"
        R"("earliest":"2026-11-30T10:00:01.000Z","latest":"2026-12-01T00:00:01.000Z",)"
        R"("models":["claude-sonnet-4-5-20250929","claude-opus-4-6"],"project":"/home/dev/alpha","projectName":"alpha",)"
        R"("provider":"claudeCode","sessionId":"aaaaaaaa-0000-4000-8000-000000000001","sessionName":"Parser fix",)"
        R"("totalCost":18.0,"totalTokens":1100000,"turns":2})";
    EXPECT_EQ(out({"--session", A}), expected);
    // `--session-prefix` takes fewer than the eight characters that `--session` asks for, as long
    // as a single session matches.
    EXPECT_EQ(out({"--session-prefix", "aaa"}), expected);
    // A provider's name and a colon may precede the id, and the first eight characters are enough.
    // All three spellings must give the same document.
    EXPECT_EQ(out({"--session", "claudeCode:aaaaaaaa"}), expected);
    EXPECT_EQ(out({"--session", "codex:0199bbbb", "--since", "2026-12-01", "--pretty"}),
              "{\n  \"byDay\": [\n    {\n      \"cost\": 0.04,\n      \"date\": \"2026-12-01\",\n"
              "      \"model\": \"gpt-5.5\",\n      \"totalTokens\": 3000\n    }\n  ],\n"
              "  \"earliest\": \"2026-12-01T08:10:00.000Z\",\n  \"latest\": \"2026-12-01T08:10:00.000Z\",\n"
              "  \"models\": [\n    \"gpt-5.5\"\n  ],\n  \"project\": \"/home/dev/alpha\",\n  \"projectName\": \"alpha\",\n"
              "  \"provider\": \"codex\",\n  \"sessionId\": \"0199bbbb-0000-7000-8000-000000000002\",\n"
              "  \"sessionName\": \"Check the tests of the parser and report…\",\n  \"totalCost\": 0.04,\n"
              "  \"totalTokens\": 3000,\n  \"turns\": 1\n}");
}

TEST_F(CostProgram, FailuresPrintOneErrorDocument) {
    const std::string too_short =
        " is too short \u2014 must be at least 8 characters, or use --session-prefix for shorter prefixes";
    // Each row is run against the same home. Where two arguments are wrong, as with "abc" and
    // month 13, the expected message shows which is checked first: the date comes before the
    // length of the id.
    const struct {
        std::vector<std::string> args;
        std::string error;
        // Refused from the arguments alone, before anything is read.
        bool unread;
    } cases[] = {
        {{"--daily", "--weekly"}, "--daily and --weekly are mutually exclusive", true},
        {{"--since", "2025-13-01"}, "Invalid --since date '2025-13-01': input is out of range", true},
        {{"--since", "12026-01-01", "--daily"}, "Invalid --since date '12026-01-01': input contains invalid characters",
         true},
        {{"--session", "abc"}, "--session value 'abc'" + too_short, true},
        {{"--session", "live-1"}, "--session value 'live-1'" + too_short, true},
        // The provider does not count towards the length.
        {{"--session", "claudeCode:aaaaaaa"}, "--session value 'claudeCode:aaaaaaa'" + too_short, true},
        {{"--session", ""}, "Session id must not be empty", true},
        {{"--session-prefix", ""}, "Session id must not be empty", true},
        {{"--session", "abc", "--since", "2025-13-01"}, "Invalid --since date '2025-13-01': input is out of range", true},
        {{"--session-prefix", "0199", "--since", "12/01/2026"},
         "Invalid --since date '12/01/2026': input contains invalid characters", true},
        {{"--session-prefix", "0199"}, "Ambiguous '0199' matches 2 sessions: 0199aaaa-0000-7000-8000-000000000001, "
                                       "0199bbbb-0000-7000-8000-000000000002", false},
        {{"--session", "dddddddd"}, "No session matching 'dddddddd'", false},
        {{"--session", "pi:pi-session-1", "--since", "2026-12-02"},
         "No cost data for session 'pi-session-1' in the given date range", false},
    };
    // The home holds transcripts the cache has never seen: a run that reads anything writes the
    // cache file, so its absence shows that nothing was read.
    const auto cache = home_.path() / ".claude" / "cost-cache.json";
    // A failure gives exit code 1, nothing on standard output and a single JSON object with the
    // key "error" on standard error, so a caller can parse it.
    for (const auto& c : cases) {
        const Ran ran = cost(c.args);
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, json::write(json::Value{{"error", c.error}}) + "\n");
        if (c.unread) {
            EXPECT_FALSE(fs::exists(cache)) << ran.err;
        } else {
            EXPECT_TRUE(fs::exists(cache)) << ran.err;
        }
        // Removed after each row, or a cache written by one command would make the next "unread"
        // check fail. std::filesystem::remove just returns false when there is no such file.
        fs::remove(cache);
    }
}

// Sub-agents' transcripts lie in a folder named after the parent session, beside its transcript,
// and their lines carry the parent's session id. Their replies are merged into the parent's
// records day by day.
TEST(CostProgramSubagents, ASessionsSubAgentsCountInEveryMode) {
    OrvaneHome home;
    const auto folder = home.project_folder("/home/dev/alpha");
    write_file(folder / (std::string(A) + ".jsonl"),
               claude_prompt(A, "Parent", "2026-11-30T10:00:00.000Z") +
                   claude_reply(reply(A, {1'000'000, 0}, "2026-11-30T10:00:01.000Z", "msg_1", "req_1")));
    // One sub-agent writes a reply as two lines; the other works the next day.
    const auto pair = claude_reply(reply(A, {0, 100'000}, "2026-11-30T10:00:05.000Z", "msg_2", "req_2", "claude-opus-4-6"));
    // The doubled line has both ids and counts once, so the sub-agent adds 100,000 output tokens
    // and 2.5 to the parent's 3.0 on that day, giving 5.5.
    write_file(folder / A / "subagents" / "agent-a1b2.jsonl",
               claude_prompt(A, "Sub task", "2026-11-30T10:00:04.000Z") + pair + pair);
    write_file(folder / A / "subagents" / "agent-c3d4.jsonl",
               claude_reply(reply(A, {1'000'000, 0}, "2026-12-01T09:00:00.000Z", "msg_3", "req_3",
                                  "claude-haiku-4-5-20251001")));
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "cost");
        const Ran ran = home.run(args, "");
        EXPECT_EQ(ran.err, "");
        return ran.out;
    };
    // The record keeps the parent's Sonnet model although part of its cost is Opus. Hence the
    // report below has no row for Opus, and Sonnet gets the full 5.5, or 84.6 percent of 6.5.
    const std::string first =
        R"({"sessionId":"aaaaaaaa-0000-4000-8000-000000000001","project":"/home/dev/alpha","projectName":"alpha",)"
        R"("model":"claude-sonnet-4-5-20250929","provider":"claudeCode","cost":5.5,"costAvailable":true,)"
        R"("inputTokens":1000000,"cachedInputTokens":0,"outputTokens":100000,"reasoningOutputTokens":0,)"
        R"("totalTokens":1100000,"timestamp":"2026-11-30T10:00:01.000Z","date":"2026-11-30","sessionName":"Parent"})";
    // On this day only a sub-agent worked. The record still has the parent's id and its name
    // "Parent", which comes from the other transcript.
    const std::string second =
        R"({"sessionId":"aaaaaaaa-0000-4000-8000-000000000001","project":"/home/dev/alpha","projectName":"alpha",)"
        R"("model":"claude-haiku-4-5-20251001","provider":"claudeCode","cost":1.0,"costAvailable":true,)"
        R"("inputTokens":1000000,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0,)"
        R"("totalTokens":1000000,"timestamp":"2026-12-01T09:00:00.000Z","date":"2026-12-01","sessionName":"Parent"})";
    EXPECT_EQ(run({}), R"({"totalCost":6.5,"totalTokens":2100000,"unpricedTokens":0,"dailyCosts":[)"
                       R"({"date":"2026-12-01","cost":1.0,"sessions":[)" + second +
                           R"(]},{"date":"2026-11-30","cost":5.5,"sessions":[)" + first +
                           R"(]}],"projectCosts":[{"project":"/home/dev/alpha","projectName":"alpha","totalCost":6.5,)"
                           R"("sessions":[)" + second + "," + first +
                           R"(]}],"modelCosts":[)"
                           R"({"model":"claude-sonnet-4-5-20250929","displayName":"Sonnet 4.6","provider":"claudeCode",)"
                           R"("cost":5.5,"percentage":84.61538461538461,"totalTokens":1100000,"costAvailable":true},)"
                           R"({"model":"claude-haiku-4-5-20251001","displayName":"Haiku 4.5","provider":"claudeCode",)"
                           R"("cost":1.0,"percentage":15.384615384615385,"totalTokens":1000000,"costAvailable":true}]})"
                           "\n");
    EXPECT_EQ(run({"--daily"}), R"([{"cost":1.0,"date":"2026-12-01","sessionCount":1,"totalTokens":1000000},)"
                                R"({"cost":5.5,"date":"2026-11-30","sessionCount":1,"totalTokens":1100000}])" "\n");
    // One session counted twice, once for each of its days.
    EXPECT_EQ(run({"--weekly"}), R"([{"cost":6.5,"sessionCount":2,"totalTokens":2100000,"weekStart":"2026-11-30"}])" "\n");
    // "turns" is 2 although three different replies were written: it counts the session's records
    // by day, not its replies.
    EXPECT_EQ(run({"--session", A}),
              R"({"byDay":[{"cost":5.5,"date":"2026-11-30","model":"claude-sonnet-4-5-20250929","totalTokens":1100000},)"
              R"({"cost":1.0,"date":"2026-12-01","model":"claude-haiku-4-5-20251001","totalTokens":1000000}],)"
              R"("earliest":"2026-11-30T10:00:01.000Z","latest":"2026-12-01T09:00:00.000Z",)"
              R"("models":["claude-sonnet-4-5-20250929","claude-haiku-4-5-20251001"],"project":"/home/dev/alpha",)"
              R"("projectName":"alpha","provider":"claudeCode","sessionId":"aaaaaaaa-0000-4000-8000-000000000001",)"
              R"("sessionName":"Parent","totalCost":6.5,"totalTokens":2100000,"turns":2})" "\n");
    // With the first day cut off, what is left is the record made by the sub-agent alone, which
    // shows that the date range works on days and not on whole sessions.
    const auto listing = json::parse_value(run({"--project", "/home/dev/alpha", "--since", "2026-12-01"}),
                                           json::Duplicates::Fail).value();
    EXPECT_EQ(json::write(listing.at("totalCost")), "1.0");
    EXPECT_EQ(listing.at("sessions").size(), 1u);
}

// The moved folder must serve for both reading and writing: the transcript is found there, and the
// cache file is created there and not under ".claude".
TEST(CostProgramConfig, ClaudeCodesFolderMovedByItsVariable) {
    OrvaneHome home(OrvaneHome::MovedConfig{});
    write_file(home.project_folder("/home/dev/alpha") / (std::string(A) + ".jsonl"),
               claude_reply(reply(A, {1'000'000, 0}, "2026-11-30T10:00:01.000Z", "msg_1", "req_1")));
    const Ran ran = home.run({"cost", "--daily"}, "");
    EXPECT_EQ(ran.out, R"([{"cost":3.0,"date":"2026-11-30","sessionCount":1,"totalTokens":1000000}])" "\n") << ran.err;
    EXPECT_TRUE(fs::exists(home.path() / "config" / "cost-cache.json"));
    EXPECT_FALSE(fs::exists(home.path() / ".claude" / "cost-cache.json"));
}

// Records at the edges of the four-digit years, from Claude Code's time texts and from Pi's (read
// as instants, so a time with an offset may fall outside years 0000 to 9999): every label `cost`
// prints is a date written "YYYY-MM-DD" or "unknown". A week whose Monday falls in year -1 is
// keyed by its date; a week that starts in the year before is keyed by that Monday.
TEST(CostProgramCalendar, EveryLabelAtTheEdgesOfTheYearsKeepsItsForm) {
    OrvaneHome home;
    home.add_env("TZ=UTC");
    std::string claude;
    int n = 0;
    for (const char* at : {"0000-01-01T10:00:00.000Z", "0000-01-02T10:00:00.000Z", "0000-01-03T10:00:00.000Z",
                           "0000-12-31T10:00:00.000Z", "0001-01-01T10:00:00.000Z", "2021-01-01T10:00:00.000Z",
                           "9999-12-31T23:59:59.999Z"}) {
        // The counter gives each reply its own message and request id. With shared ids the seven
        // replies would be taken for repeats of one.
        ++n;
        claude += claude_reply(reply(A, {1'000'000, 0}, at, fmt::format("msg_{}", n), fmt::format("req_{}", n)));
    }
    write_file(home.project_folder("/home/dev/alpha") / (std::string(A) + ".jsonl"), claude);
    write_file(home.path() / ".pi" / "agent" / "sessions" / "--home-dev-delta--" /
                   "2026-11-30T23-50-00-000Z_pi-session-1.jsonl",
               pi_header("pi-session-1", "2026-11-30T23:50:00.000Z", "/home/dev/delta") +
                   pi_prompt("2026-11-30T23:50:10.000Z", "Count the words") +
                   pi_reply("0000-01-01T00:00:00.000Z", "m-one", {100, 10, 0, 0, 0.5}) +
                   pi_reply("1600-06-15T12:00:00.000Z", "m-one", {100, 10, 0, 0, 0.5}) +
                   pi_reply("9999-12-31T23:59:59.999Z", "m-one", {100, 10, 0, 0, 0.5}) +
                   // The instants before year 0 and after year 9999 have no date of that form.
                   pi_reply("0000-01-01T00:30:00.000+01:00", "m-one", {100, 10, 0, 0, 0.5}) +
                   pi_reply("9999-12-31T23:30:00.000-01:00", "m-one", {100, 10, 0, 0, 0.5}));
    // Output that can't be parsed becomes a null value here, and the lookups made on the result
    // then fail the test.
    const auto document = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "cost");
        const Ran ran = home.run(args, "");
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        return json::parse_value(ran.out, json::Duplicates::Fail).value_or(json::Value());
    };
    // Each label of the rows, oldest first, with the number of records under it.
    using Labels = std::vector<std::pair<std::string, std::uint32_t>>;
    // Sorts by date upwards whatever the mode, so that one helper serves the daily and the weekly
    // rows; `key` names the field that holds the label.
    const auto labels = [&](std::vector<std::string> args, const char* key) {
        args.insert(args.end(), {"--sort", "date", "--sort-dir", "asc"});
        Labels out;
        for (const auto& row : document(args)) {
            out.emplace_back(row.at(key).get<std::string>(), row.at("sessionCount").get<std::uint32_t>());
        }
        return out;
    };
    // Eleven records in all: seven from Claude Code, three dated ones from Pi and the "unknown"
    // one. That label comes last because letters sort after digits in byte order.
    const Labels days{{"0000-01-01", 2}, {"0000-01-02", 1}, {"0000-01-03", 1}, {"0000-12-31", 1},
                      {"0001-01-01", 1}, {"1600-06-15", 1}, {"2021-01-01", 1}, {"9999-12-31", 2},
                      {"unknown", 1}};
    EXPECT_EQ(labels({"--daily"}, "date"), days);
    // January 1 of year 0 is a Saturday, so its Monday lies in year -1 and the date itself is the
    // key; the same goes for the Sunday after it. January 3 is a Monday. The Friday 2021-01-01
    // goes under 2020-12-28. The "unknown" record belongs to no week, which leaves ten.
    const Labels weeks{{"0000-01-01", 2}, {"0000-01-02", 1}, {"0000-01-03", 1}, {"0000-12-25", 1},
                       {"0001-01-01", 1}, {"1600-06-12", 1}, {"2020-12-28", 1}, {"9999-12-27", 2}};
    EXPECT_EQ(labels({"--weekly"}, "weekStart"), weeks);

    // The whole report's days, newest first as text; a session's days, oldest first.
    const auto report = document({});
    std::vector<std::string> report_days;
    for (const auto& day : report.at("dailyCosts")) report_days.push_back(day.at("date").get<std::string>());
    // Dates are compared as text, so "unknown" comes first when the order is downwards and last in
    // the session's upward list below.
    EXPECT_EQ(report_days, (std::vector<std::string>{"unknown", "9999-12-31", "2021-01-01", "1600-06-15", "0001-01-01",
                                                     "0000-12-31", "0000-01-03", "0000-01-02", "0000-01-01"}));
    const auto breakdown = document({"--session", "pi-session-1"});
    std::vector<std::string> session_days;
    for (const auto& row : breakdown.at("byDay")) {
        session_days.push_back(row.at("date").get<std::string>());
    }
    EXPECT_EQ(session_days, (std::vector<std::string>{"0000-01-01", "1600-06-15", "9999-12-31", "unknown"}));

    // The first and the last day of the years as --since.
    EXPECT_EQ(labels({"--daily", "--since", "0000-01-01"}, "date"), Labels(days.begin(), days.end() - 1));
    // The range is applied to the records' own dates before they are grouped, so the week's label,
    // 9999-12-27, may be earlier than the date given.
    EXPECT_EQ(labels({"--weekly", "--since", "9999-12-31"}, "weekStart"), (Labels{{"9999-12-27", 2}}));
    EXPECT_EQ(document({"--since", "9999-12-31"}).at("sessions").size(), 2u);
}

}  // namespace
}  // namespace orvane::cli_testing::cost_program
