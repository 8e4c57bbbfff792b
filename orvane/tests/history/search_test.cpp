// Full-text search over a home holding every agent's transcripts, and the raw-byte prefilter of
// Claude Code transcripts held against a plain line-by-line reading.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "history/phrase_match.hpp"
#include "history/search.hpp"
#include "history/snippet.hpp"
#include "history_fixture.hpp"

namespace orvane::history {
namespace {

using namespace orvane::history_testing;

// The search of one transcript as the plain reading does it: every line, no prefilter.
std::optional<std::string> plain_search(const fs::path& file, std::string_view query, bool case_sensitive,
                                        bool whole_word) {
    // phrase_match compares what it is given, so when case is ignored the needle and each line's
    // text must go through the same folding.
    const std::string needle = case_sensitive ? std::string(query) : lower_case(query);
    std::istringstream in(read_file(file));
    std::string line;
    // Splits at line feeds alone: a carriage return stays on its line, and a last line without a
    // line feed is still read.
    while (std::getline(in, line)) {
        auto text = extract_message_text(line);
        if (!text) continue;
        const std::string folded = case_sensitive ? *text : lower_case(*text);
        // The match is looked for in the folded text, but the snippet is taken from the original
        // with the folded copy as a guide, so it keeps the file's own capitals. Returning here
        // makes the first matching line win.
        if (phrase_match(folded, needle, whole_word)) return extract_snippet(*text, folded, needle);
    }
    return std::nullopt;
}

// Folds the query as plain_search does and reduces the hit to its snippet, so that the two results
// can be compared directly.
std::optional<std::string> fast_search(const fs::path& file, std::string_view query, bool case_sensitive,
                                       bool whole_word) {
    const std::string needle = case_sensitive ? std::string(query) : lower_case(query);
    auto hit = search_claude_transcript(file, needle, case_sensitive, whole_word);
    if (!hit) return std::nullopt;
    return hit->snippet;
}

// Puts the body between the quotes as it stands, so a test decides which escapes reach the file.
// The body must already be valid inside a JSON string: a bare quote would end it early.
std::string user_raw(std::string_view json_string_body) {
    return R"({"type":"user","message":{"role":"user","content":")" + std::string(json_string_body) + "\"}}\n";
}

// Runs both readings over each file. The plain result is first held against the expected outcome,
// since mere agreement would also pass if both were wrong in the same way.
TEST(ClaudeTranscriptSearch, PrefilterNeverHidesAMatch) {
    struct Case {
        std::string name;
        std::string body;
        std::string query;
        bool case_sensitive;
        bool whole_word;
        bool found;
    };
    const std::string filler = claude_user("nothing to see") + claude_assistant({"still nothing"});
    const Case cases[] = {
        {"escaped quote", user_raw(R"(say \"hi\" now)"), "\"hi\"", false, false, true},
        {"escaped backslash", user_raw(R"(C:\\Temp)"), "c:\\temp", false, false, true},
        {"escaped slash", user_raw(R"(a\/b)"), "a/b", true, false, true},
        {"escaped line feed", user_raw(R"(one\ntwo)"), "one\ntwo", false, false, true},
        {"unicode escape, ignoring case", user_raw(R"(\u0048ello)"), "hello", false, false, true},
        {"unicode escape, exact case", user_raw(R"(\u0048ello)"), "Hello", true, false, true},
        {"Kelvin sign folds to k", claude_user("\u212aelvin"), "kelvin", false, false, true},
        {"dotted capital I folds to i", claude_user("X\u0130Y"), "xi", false, false, true},
        {"phrase across two text blocks", claude_assistant({"say hello", "world now"}), "hello world", false, false, true},
        // The rarest run (not the longest) is looked for; each run stands in its own block.
        {"rare short run, then a long one, across blocks", claude_assistant({"a qz", "somewhere else"}),
         "qz somewhere", false, false, true},
        {"rare short run only", claude_user("qz and nowhere"), "qz somewhere", false, false, false},
        {"long run only", claude_user("somewhere"), "qz somewhere", true, false, false},
        {"upper case in the file", claude_user("HELLO there"), "hello", false, false, true},
        {"upper case, exact case", claude_user("HELLO there"), "hello", true, false, false},
        {"Greek with final sigma", claude_user("\u039f\u0394\u039f\u03a3 x"), "\u039f\u0394\u039f\u03a3", false, false, true},
        {"whole word, second occurrence", claude_user("xfoo foo"), "foo", false, true, true},
        {"whole word, none", claude_user("foobar"), "foo", false, true, false},
        {"only in key names", claude_user("nothing"), "type", false, false, false},
        {"tool result is not searched", R"({"type":"user","message":{"content":[{"type":"tool_result","content":"needle"}]}})" "\n",
         "needle", false, false, false},
        {"first of many matching lines", claude_user("first needle") + claude_user("second needle"), "needle", false, false, true},
        {"carriage returns", "\r\n" + claude_user("crlf needle").insert(0, "") + "\r\n", "needle", false, false, true},
    };
    TempDir dir("orvane-prefilter");
    int n = 0;
    for (const auto& c : cases) {
        const auto file = dir / ("case-" + std::to_string(n++) + ".jsonl");
        // The filler keeps the case away from both ends of the file. A body has to end in a line
        // feed, or its last record would run into the filler behind it.
        write_file(file, filler + c.body + filler);
        const auto plain = plain_search(file, c.query, c.case_sensitive, c.whole_word);
        EXPECT_EQ(plain.has_value(), c.found) << c.name;
        // Equal means two misses or the same snippet, so stopping at the second of two matching
        // lines fails here as well.
        EXPECT_EQ(fast_search(file, c.query, c.case_sensitive, c.whole_word), plain) << c.name;
    }
    const auto last = dir / "last-line.jsonl";
    // No line feed closes this record: the search has to treat the end of the file as the end of a
    // line.
    write_file(last, filler + R"({"type":"user","message":{"content":"tail needle"}})");
    EXPECT_EQ(fast_search(last, "needle", false, false), "tail needle");
}

TEST(ClaudeTranscriptSearch, LongFilesAcrossReadBlocks) {
    TempDir dir("orvane-blocks");
    // About 600 KB of lines, so the match and a multi-byte character sit past the first blocks.
    std::string body;
    while (body.size() < 600'000) body += claude_user("\u20ac filler line \u0436\u0436 of text");
    body += claude_user("the needle is here");
    const auto file = dir / "s-long.jsonl";
    // Doubling the body leaves one match beyond the first 600,000 bytes, with as much text again
    // behind it, and a second match on the very last line.
    write_file(file, body + body);
    EXPECT_EQ(fast_search(file, "NEEDLE", false, false), plain_search(file, "NEEDLE", false, false));
    // The comparison above would also hold if both readings found nothing, so the hit itself is
    // asserted too.
    EXPECT_TRUE(fast_search(file, "NEEDLE", false, false));
}

TEST(ClaudeTranscriptSearch, BadFilesGiveNoHit) {
    TempDir dir("orvane-bad");
    const auto match = claude_user("a needle");
    struct Case {
        std::string name;
        std::string body;
        bool found;
    };
    // A well-formed record whose text does contain the needle, so its length of over 9 MiB is the
    // reason it gives no hit.
    const std::string over_long = user_raw(std::string(9 * 1024 * 1024, 'n') + " needle");
    // Over 400 KB of three-byte characters: the bytes before a match are checked again in
    // pieces, and characters straddle the pieces' ends.
    std::string euros;
    while (euros.size() < 400'000) euros += claude_user(std::string(4000, ' ') + "€€€€€€€");
    // 3,000 characters of three bytes make 9,000 bytes of text a line, so it takes over forty
    // lines to pass 400,000 bytes.
    std::string many_euros;
    for (int i = 0; i < 3000; ++i) many_euros += "€";
    std::string wide;
    while (wide.size() < 400'000) wide += claude_user(many_euros);
    // One malformed sequence anywhere voids the whole file, even behind a match, so a hit can't be
    // reported before the rest has been checked. Skipping an over-long line spares its text from
    // the search but not its bytes from this check. The sequence e2 82 is a three-byte character
    // without its last byte, and a lone 82 is a continuation byte with no lead.
    const Case cases[] = {
        {"a match after many blocks of three-byte characters", wide + match, true},
        {"a match after many blocks, spaced characters", euros + match, true},
        {"not UTF-8 far before the match", wide + "\xe2\x82\n" + wide + match, false},
        {"a cut character at the very start", "\x82" + wide + match, false},
        {"a cut character at the very end", match + "\xe2\x82", false},
        {"not UTF-8 after the match", match + "{\"x\":\"\xff\"}\n", false},
        {"not UTF-8 before the match", "\xc3\n" + match, false},
        {"a line over the limit is skipped, the next still found", over_long + match, true},
        {"a match only inside a line over the limit", over_long, false},
        {"not UTF-8 inside a skipped line", user_raw(std::string(9 * 1024 * 1024, 'n') + "\xe2\x82") + match, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto file = dir / ("s-" + std::to_string(n++) + ".jsonl");
        write_file(file, c.body);
        // Held against the table instead of plain_search, which sets no limit on a line and stops
        // at its first match.
        EXPECT_EQ(fast_search(file, "needle", false, false).has_value(), c.found) << c.name;
    }
    // A named pipe in a transcript's place: refused without blocking.
    const auto fifo = dir / "s-fifo.jsonl";
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(fast_search(fifo, "needle", false, false));
    // A path that doesn't exist gives no hit, just like a file that can't be used.
    EXPECT_FALSE(fast_search(dir / "s-missing.jsonl", "needle", false, false));
}

TEST(ClaudeTranscriptSearch, OneGigabyteLineFinishes) {
    TempDir dir("orvane-huge");
    const auto file = dir / "s-huge.jsonl";
    {
        // truncate needs an existing file, so the stream creates an empty one and the inner scope
        // closes it first.
        std::ofstream out(file);
    }
    // A sparse file: one line of a billion NUL bytes, valid UTF-8 and no JSON.
    ASSERT_EQ(::truncate(file.c_str(), 1LL << 30), 0);
    // Without a line feed the whole gigabyte is a single line, far longer than the 9 MiB one
    // skipped above.
    EXPECT_FALSE(fast_search(file, "needle", false, false));
}

// ---- the whole search over every agent ------------------------------------------------------

struct SearchHome : Home {
    // Lays out the files that the DeepSearch tests count on. Most hold "hello", including those
    // that must stay out of the results, so adding or rewording one can change the expected hits
    // of several tests.
    SearchHome() {
        // Written before a-1111, although the hits list it second. Its two matching lines must
        // give one hit, with the snippet of the first.
        transcript("-home-u-app", "b-2222", claude_user("Hello from b") + claude_user("hello again"));
        transcript("-home-u-app", "a-1111", claude_assistant({"well", "hello there"}));
        transcript("-home-u-app", "c-3333", claude_user("nothing here"));
        // Not searched: no "-", an agent's file, another extension, a sub-folder.
        transcript("-home-u-app", "notes", claude_user("hello"));
        transcript("-home-u-app", "agent-1234", claude_user("hello"));
        write_file(projects() / "-home-u-app" / "x-y.json", claude_user("hello"));
        write_file(projects() / "-home-u-app" / "sub" / "d-4444.jsonl", claude_user("hello"));

        // The second time is five seconds after the first and is the one reported as modified:
        // 1,767,600,005,000 ms is 2026-01-05T08:00:05 UTC.
        rollout("t-codex", 1'767'600'000'000, 1'767'600'005'000, "/home/u/codex", "hello codex");
        // Matches "hello" like the thread above, but its subagent source keeps it out of the hits.
        rollout("t-internal", 1'767'600'000'000, 1'767'600'005'000, "/home/u/codex", "hello internal",
                {{"subagent", "review"}});

        cursor_transcript("home-u-cur", "cccccccc-0000-0000-0000-000000000001", cursor_user("hello cursor"));

        // The match stands in the arguments of a tool call, not in message text. The session id
        // p-tool is the part of the file name after the underscore.
        pi_transcript("--home-u-pi--", "2026-01-05_p-tool.jsonl",
                      pi_testing::lines({pi_testing::flat_header("/home/u/pi"), pi_testing::user("run it"),
                                         R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"1","name":"bash","arguments":{"command":"echo hello world"}}]}})"}));
        // The first message matches, but the invalid byte on the last line drops the whole
        // session.
        pi_transcript("--home-u-pi--", "2026-01-05_p-bad.jsonl",
                      pi_testing::lines({pi_testing::flat_header("/home/u/pi"), pi_testing::user("hello early"), "\xff"}));
    }
};

TEST(DeepSearch, HitsOfEveryAgentGroupedAndOrdered) {
    SearchHome home;
    // The query goes in unfolded: unlike search_claude_transcript, this entry point does the
    // folding for its caller.
    auto hits = deep_search_under(home.path(), "HELLO", false, false);
    ASSERT_TRUE(hits) << hits.error();
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& h : *hits) order.emplace_back(h.provider, h.session_id);
    // Agents come in this order, and the two Claude Code sessions are sorted by id. A full
    // comparison also proves that the excluded files gave nothing.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"claudeCode", "a-1111"}, {"claudeCode", "b-2222"}, {"codex", "t-codex"},
        {"cursor", "cccccccc-0000-0000-0000-000000000001"}, {"pi", "p-tool"}};
    EXPECT_EQ(order, expected);

    const auto& a = (*hits)[0];
    EXPECT_EQ(a.snippet, "well hello there");
    EXPECT_EQ(a.surface, "claudeCode");
    EXPECT_EQ(a.agent_kind, "root");
    // Claude Code hits carry neither folder nor time at this stage, while the Codex and Pi hits
    // below have both.
    EXPECT_FALSE(a.project_path);
    EXPECT_FALSE(a.modified);
    EXPECT_EQ((*hits)[1].snippet, "Hello from b");

    const auto& codex = (*hits)[2];
    EXPECT_EQ(codex.snippet, "hello codex");
    EXPECT_EQ(codex.project_path, "/home/u/codex");
    EXPECT_EQ(codex.modified, "2026-01-05T08:00:05+00:00");
    EXPECT_EQ(codex.surface, "cli");

    const auto& pi = (*hits)[4];
    // For a tool call the searched text is its arguments written as JSON, so braces and key names
    // show up in the snippet.
    EXPECT_EQ(pi.snippet, R"({"command":"echo hello world"})");
    EXPECT_EQ(pi.project_path, "/home/u/pi");
    EXPECT_TRUE(pi.modified);
    EXPECT_EQ(pi.surface, "cli");
}

TEST(DeepSearch, FlagsAndEmptyQuery) {
    SearchHome home;
    // With exact case the capital H leaves just the first line of b-2222, as the other files write
    // "hello" in lower case.
    auto exact = deep_search_under(home.path(), "Hello", true, false);
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->size(), 1u);
    EXPECT_EQ((*exact)[0].session_id, "b-2222");

    // A phrase with a space: Claude Code and Codex match it as a phrase, Pi never in whole words.
    auto phrase = deep_search_under(home.path(), "hello world", false, true);
    ASSERT_TRUE(phrase);
    EXPECT_TRUE(phrase->empty());
    auto phrase_words = deep_search_under(home.path(), "hello there", false, true);
    ASSERT_TRUE(phrase_words);
    ASSERT_EQ(phrase_words->size(), 1u);
    // A single word is found in Pi's tool arguments in this mode, so it is the space that kept
    // "hello world" from matching there.
    auto pi_words = deep_search_under(home.path(), "echo", false, true);
    ASSERT_TRUE(pi_words);
    ASSERT_EQ(pi_words->size(), 1u);
    EXPECT_EQ((*pi_words)[0].provider, "pi");

    // An empty query succeeds with an empty list; it is neither an error nor a match for
    // everything.
    auto empty = deep_search_under(home.path(), "", false, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(DeepSearch, TenThousandSmallTranscripts) {
    Home home;
    for (int i = 0; i < 10'000; ++i) {
        const auto id = "s-" + std::to_string(i);
        // The ids 0, 1000 and so on up to 9000 hold the needle, which makes ten hits. These
        // numbers are all multiples of 50, so the ten files share the folder -p0, among 200 files
        // in each of 50 folders.
        home.transcript("-p" + std::to_string(i % 50), id, claude_user(i % 1000 == 0 ? "rare needle" : "common text"));
    }
    auto hits = deep_search_under(home.path(), "needle", false, false);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 10u);
}

TEST(CodexSnapshotMetadata, TimesOrTheRolloutFile) {
    TempDir dir("orvane-codex-meta");
    codex::archive::CodexRolloutSnapshot thread;
    thread.path = (dir / "rollout.jsonl").string();
    write_file(thread.path, "x");
    // The file's time differs from both thread times, so the result shows which source was used.
    set_mtime_ms(thread.path, 1500);
    thread.created_at_ms = 1000;
    thread.updated_at_ms = 5250;
    // The update time wins over the creation time and the file's: 5,250 ms gives 00:00:05.250. The
    // folder stays empty because cwd hasn't been set yet.
    EXPECT_EQ(codex_snapshot_metadata(thread), std::make_pair(std::optional<std::string>(),
                                                               std::optional<std::string>("1970-01-01T00:00:05.250+00:00")));
    // Zero counts as no time rather than as 1970, so the rollout file's 1,500 ms steps in and
    // gives 00:00:01.500.
    thread.created_at_ms = 0;
    thread.updated_at_ms = 0;
    thread.cwd = "/w";
    EXPECT_EQ(codex_snapshot_metadata(thread), std::make_pair(std::optional<std::string>("/w"),
                                                               std::optional<std::string>("1970-01-01T00:00:01.500+00:00")));
}

}  // namespace
}  // namespace orvane::history
