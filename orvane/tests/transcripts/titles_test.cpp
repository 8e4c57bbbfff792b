// Titles recorded in transcripts, the user's names and titles files, and the sessions index.

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claude/custom_names.hpp"
#include "claude/parser.hpp"
#include "support/lines.hpp"
#include "transcript_fixtures.hpp"

namespace {

using namespace orvane::claude::parser;
using namespace orvane::claude::custom_names;
using namespace transcripts_test;

// The title is pasted into the JSON as it stands, so a quote or backslash in it would change or
// break the record. No line feed is added; the caller ends the line, or leaves it open to make an
// unterminated last line.
std::string custom_title(std::string_view title) {
    return R"({"type":"custom-title","customTitle":")" + std::string(title) + R"(","sessionId":"s"})";
}
std::string ai_title(std::string_view title) {
    // Same rules as custom_title: raw text in, no line feed out.
    return R"({"type":"ai-title","aiTitle":")" + std::string(title) + R"(","sessionId":"s"})";
}

// A read error is recorded by EXPECT_TRUE and the caller then gets empty titles. A test that
// expects no titles therefore still fails when the file could not be read.
NativeTitles titles_of(const std::filesystem::path& path) {
    auto titles = native_titles_from(open_file(path));
    EXPECT_TRUE(titles) << titles.error().message;
    return titles ? *titles : NativeTitles{};
}

TEST(NativeTitles, LastOfEachKindWins) {
    TempDir dir;
    // NativeTitles holds the custom title first and the AI title second. Here "second" replaces
    // "first", while "Generated" stays because later custom titles do not touch the other kind.
    // Its line ends in \r\n, so the carriage return must not spoil the match.
    write_file(dir / "t.jsonl", user_line("u1", "hi") + "\n" + custom_title("first") + "\n" + ai_title("Generated") +
                                    "\r\n" + assistant_line("a1", "ok") + "\n" + custom_title("second") + "\n");
    EXPECT_EQ(titles_of(dir / "t.jsonl"), (NativeTitles{"second", "Generated"}));
}

// A file with nothing to find is a success with both titles unset, not an error: titles_of would
// record a failure otherwise.
TEST(NativeTitles, NoTitlesAndEmptyFiles) {
    TempDir dir;
    write_file(dir / "empty.jsonl", "");
    write_file(dir / "plain.jsonl", user_line("u1", "hi") + "\n");
    EXPECT_EQ(titles_of(dir / "empty.jsonl"), NativeTitles{});
    EXPECT_EQ(titles_of(dir / "plain.jsonl"), NativeTitles{});
}

// Of the ai-title records only the first is valid. The one without a sessionId and the one cut off
// after a comma are dropped without clearing "kept" and without ending the scan, which goes on to
// reach "B" in the last line.
TEST(NativeTitles, QuotedTypeElsewhereAndBrokenTitleLinesChangeNothing) {
    TempDir dir;
    const std::string lines[] = {
        ai_title("kept"),
        // The quoted words as a value in a tool call: passes the text test, reads as another kind.
        R"({"type":"assistant","uuid":"a","timestamp":"t","message":{"model":"m","id":"i","role":"r","content":[{"type":"tool_use","id":"x","name":"n","input":{"kind":"ai-title","aiTitle":"no"}}]}})",
        // The words inside a message text are escaped and do not pass the test.
        user_line("u", R"(write \"ai-title\" please)"),
        R"({"type":"ai-title","aiTitle":"missing session id"})",
        R"({"type":"ai-title","aiTitle":"broken",)",
        R"({"type":"custom-title","customTitle":"A","sessionId":"s"})" + std::string("  "),
        // A title last line without a line feed still counts.
        custom_title("B"),
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // Drops the line feed the loop put after the last line, so that "B" ends at the end of the
    // file.
    text.pop_back();
    write_file(dir / "t.jsonl", text);
    EXPECT_EQ(titles_of(dir / "t.jsonl"), (NativeTitles{"B", "kept"}));
}

// The title keys are found at any offset, the last bytes of the file included, and look-alikes
// ending in -title" are not taken for them.
TEST(NativeTitles, KeysAtEveryOffsetAndLookAlikes) {
    TempDir dir;
    // Each decoy carries a part of the real words: a -title" ending, "custom" alone or "ai" alone.
    // None may count as a title, before the real records or in a file without any.
    const std::string decoys = R"({"type":"sub-title","x":"a-title","y":"-title"})" "\n"
                               R"({"type":"custom","z":"ai"})" "\n";
    // The padding moves the custom keys by one byte a step, and the spaces on both sides of the
    // second brace move the AI keys further. "type" is written last, so "ai-title" sits in the
    // final bytes of a file with no closing line feed. Titles carry the pad number, so a result
    // from another step cannot match.
    for (int pad = 0; pad < 80; ++pad) {
        const std::string spaces(static_cast<std::size_t>(pad), ' ');
        const std::string ai = "a" + std::to_string(pad);
        const std::string custom = "c" + std::to_string(pad);
        const std::string text = decoys + "{" + spaces + R"("customTitle":")" + custom +
                                 R"(","sessionId":"s","type":"custom-title"})" "\n" + spaces + "{" + spaces +
                                 R"("aiTitle":")" + ai + R"(","sessionId":"s","type":"ai-title"})";
        const auto file = dir / ("t" + std::to_string(pad) + ".jsonl");
        write_file(file, text);
        EXPECT_EQ(titles_of(file), (NativeTitles{custom, ai})) << pad;
        // The same file is rewritten with decoys alone, a run of blank lines between the two
        // copies, to show that no offset turns a look-alike into a title.
        write_file(file, decoys + std::string(static_cast<std::size_t>(pad), '\n') + decoys);
        EXPECT_EQ(titles_of(file), NativeTitles{}) << pad;
    }
}

TEST(NativeTitles, InvalidUtf8LineEndsTheScanWithTheTitlesBeforeIt) {
    TempDir dir;
    // The byte c3 opens a two-byte UTF-8 character and needs a continuation byte from 80 to bf,
    // but 28 follows. The scan stops at that line and still succeeds, so "one" and "two" stand and
    // the two "late" titles are not reached.
    write_file(dir / "t.jsonl", custom_title("one") + "\n" + user_line("u", "x") + "\n" + ai_title("two") + "\n" +
                                    user_line("u2", "y") + "\n" + "{\"bad\":\"\xc3\x28\"}\n" + custom_title("late") + "\n" +
                                    ai_title("late") + "\n");
    EXPECT_EQ(titles_of(dir / "t.jsonl"), (NativeTitles{"one", "two"}));
}

TEST(NativeTitles, LargeTranscriptWithTitlesAcrossReadBoundaries) {
    TempDir dir;
    std::string text;
    int n = 0;
    // Reply lengths cycle from 200 to 296 bytes, so line ends drift against a fixed read size. The
    // titles strewn in between must all give way to the final pair, which makes a scan that stops
    // early visible.
    while (text.size() < 5 * 1024 * 1024) {
        text += assistant_line("a" + std::to_string(n), std::string(200 + n % 97, 'w')) + "\n";
        if (n % 1000 == 999) text += custom_title("c" + std::to_string(n)) + "\n";
        if (n % 1500 == 1499) text += ai_title("a" + std::to_string(n)) + "\n";
        ++n;
    }
    // A single long line bigger than the reader's buffer, then the final titles.
    text += user_line("big", std::string(3 * 1024 * 1024, 'b')) + "\n";
    text += custom_title("final custom") + "\n" + ai_title("final ai");
    write_file(dir / "t.jsonl", text);
    EXPECT_EQ(titles_of(dir / "t.jsonl"), (NativeTitles{"final custom", "final ai"}));

    // The rewind: titles are read from the start whatever the position of the handle.
    auto file = open_file(dir / "t.jsonl");
    // Moves the shared file offset past the start before the handle is handed over; without a
    // rewind in native_titles_from the scan would begin in the middle of a line.
    ASSERT_GT(::lseek(file.fd(), 1000, SEEK_SET), 0);
    auto titles = native_titles_from(std::move(file));
    ASSERT_TRUE(titles);
    EXPECT_EQ(*titles, (NativeTitles{"final custom", "final ai"}));
}

// Unlike native_titles_from, scan_native_titles does not rewind. With the offset set just past the
// first line, "early" is not seen and the custom title stays unset.
TEST(NativeTitles, ScanStartsAtTheStreamPosition) {
    TempDir dir;
    const std::string first = custom_title("early") + "\n";
    write_file(dir / "t.jsonl", first + ai_title("later") + "\n");
    auto file = open_file(dir / "t.jsonl");
    ASSERT_EQ(::lseek(file.fd(), static_cast<off_t>(first.size()), SEEK_SET), static_cast<off_t>(first.size()));
    auto titles = scan_native_titles(std::move(file));
    ASSERT_TRUE(titles);
    EXPECT_EQ(*titles, (NativeTitles{std::nullopt, "later"}));
}

// ---- names and titles files ----

// A runaway line is skipped without being held, title or not, and the scan goes on after it;
// what a continued scan hashes is exactly the bytes it commits.
TEST(NativeTitles, RunawayLineIsSkippedAndTheCommittedBytesAreHashed) {
    TempDir dir;
    // The padding alone is as long as the bound, so the keys around it push the line over. "Huge"
    // must not appear although the line is a well-formed title record.
    const std::string runaway = R"({"type":"ai-title","aiTitle":"Huge","pad":")" +
                                std::string(orvane::support::lines::MAX_LINE_BYTES, 'p') + "\"}";
    const std::string text = ai_title("A") + "\n" + runaway + "\n" + custom_title("C") + "\n" + runaway + "\n";
    write_file(dir / "t.jsonl", text + ai_title("Unfinished"));
    EXPECT_EQ(titles_of(dir / "t.jsonl"), (NativeTitles{"C", "Unfinished"}));

    const auto file = open_file(dir / "t.jsonl");
    orvane::support::cache::ContentHash hash;
    std::size_t runs = 0;
    // The scan starts at offset 0 with no earlier titles. The callback gets runs of whole lines,
    // each shorter than the bound, so a run cannot contain a runaway line.
    auto scan = scan_native_titles_at(file, 0, {}, &hash, [&](std::string_view run) {
        EXPECT_EQ(run.back(), '\n');
        EXPECT_LT(run.size(), orvane::support::lines::MAX_LINE_BYTES);
        ++runs;
    });
    ASSERT_TRUE(scan) << scan.error().message;
    // Only lines closed by a line feed are committed. "Unfinished" has none, so it shows in titles
    // but not in committed.titles, where "A" is still the AI title, and committed_end stops just
    // before it.
    EXPECT_EQ(scan->committed_end, text.size());
    EXPECT_EQ(scan->committed.titles, (NativeTitles{"C", "A"}));
    EXPECT_EQ(scan->titles, (NativeTitles{"C", "Unfinished"}));
    // The lines of "A" and "C" have a runaway line between them, so they cannot arrive in one run.
    EXPECT_GE(runs, 2u);
    // Hashing the same range directly gives the reference. Equality means the skipped runaway
    // lines are part of the hash although the callback did not receive them, and that the
    // unfinished last line is not.
    auto direct = orvane::support::cache::hash_range(file, 0, text.size());
    ASSERT_TRUE(direct);
    EXPECT_EQ(hash, direct->hash);
}

TEST(CustomNames, LoadsFromTheHomeFolder) {
    // The home folder must be redirected before get_path or load is called. The scope is declared
    // after the TempDir and so ends before it.
    TempDir home;
    ScopedHome scoped(home.path());
    // Unknown keys are passed over, and a session id repeated inside "names" takes its last value.
    // Ids differ by case, so "S1" is an entry of its own.
    write_file(home / ".claude/session-monitor-names.json",
               R"( {"other":[1],"names":{"s1":"Refactor","S1":"upper","s1":"Refactor again","s2":""}} )");
    write_file(home / ".claude/session-monitor-titles.json", R"({"titles":{"s1":"A title"}})");
    EXPECT_EQ(CustomNames::get_path(), home / ".claude/session-monitor-names.json");
    EXPECT_EQ(CustomTitles::get_path(), home / ".claude/session-monitor-titles.json");

    const CustomNames names = CustomNames::load();
    // get returns null for an unknown id, hence the check before the dereference. An empty name is
    // still an entry: "s2" gives a pointer to an empty string, while "s3" and the mere prefix "s"
    // give null.
    ASSERT_NE(names.get("s1"), nullptr);
    EXPECT_EQ(*names.get("s1"), "Refactor again");
    EXPECT_EQ(*names.get("S1"), "upper");
    EXPECT_EQ(*names.get("s2"), "");
    EXPECT_EQ(names.get("s3"), nullptr);
    EXPECT_EQ(names.get("s"), nullptr);

    const CustomTitles titles = CustomTitles::load();
    ASSERT_NE(titles.get("s1"), nullptr);
    EXPECT_EQ(*titles.get("s1"), "A title");
    EXPECT_EQ(titles.get("S1"), nullptr);
}

TEST(CustomNames, MalformedOrMissingFilesLoadEmpty) {
    TempDir home;
    ScopedHome scoped(home.path());
    // Nothing has been written yet, so this is the case of a missing file.
    EXPECT_TRUE(CustomNames::load().names.empty());
    // Loading is all or nothing: one value of the wrong kind drops the valid "s1" beside it. A
    // repeated "names" key also empties the result, unlike a repeated id inside it, and so does
    // any text after the closing brace other than white space.
    const std::string bad_files[] = {
        "{}",
        R"({"names":[]})",
        R"({"names":{"s1":"ok","s2":3}})",
        R"({"names":null})",
        R"({"names":{"s1":"a"},"names":{"s2":"b"}})",
        R"({"names":{"s1":"a"}} {})",
        R"({"names":{"s1":"a"}})" "\n,",
        "{\"names\":{\"s1\":\"\xff\"}}",
        R"(["names"])",
        "",
    };
    for (const auto& content : bad_files) {
        write_file(home / ".claude/session-monitor-names.json", content);
        EXPECT_TRUE(CustomNames::load().names.empty()) << content;
    }
    // The file has to go first, since a folder cannot be created where a regular file stands. A
    // folder under that name then loads as empty too.
    std::filesystem::remove(home / ".claude/session-monitor-names.json");
    std::filesystem::create_directories(home / ".claude/session-monitor-names.json");
    EXPECT_TRUE(CustomNames::load().names.empty());
}

TEST(CustomNames, NamedPipeInPlaceOfTheFileDoesNotBlock) {
    TempDir home;
    ScopedHome scoped(home.path());
    std::filesystem::create_directories(home / ".claude");
    // A plain blocking open of a pipe for reading waits until a writer appears. None does here, so
    // such an open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((home / ".claude/session-monitor-titles.json").c_str(), 0600), 0);
    EXPECT_TRUE(CustomTitles::load().titles.empty());
}

// ---- sessions index ----

std::string index_entry(std::string_view extra = "", std::string_view mtime = "1700000000000",
                        std::string_view count = "4") {
    // The time and the count are pasted in unquoted, so a caller can pass a bad number such as
    // 1.5. The extra text follows the last field and must begin with its own comma. There is no
    // summary unless it is passed that way.
    return R"({"sessionId":"s1","fullPath":"/p/s1.jsonl","fileMtime":)" + std::string(mtime) +
           R"(,"firstPrompt":"fix it","messageCount":)" + std::string(count) +
           R"(,"created":"2025-01-01T00:00:00Z","modified":"2025-01-02T00:00:00Z","gitBranch":"main","projectPath":"/p","isSidechain":false)" +
           std::string(extra) + "}";
}

// Overwrites the same file on each call and hands the result back unchecked, so tests can look at
// the error as well as the entries.
tl::expected<SessionsIndex, std::string> index_of(const TempDir& dir, const std::string& content) {
    write_file(dir / "sessions-index.json", content);
    return parse_sessions_index(dir / "sessions-index.json");
}

TEST(SessionsIndex, ReadsEntriesInOrder) {
    TempDir dir;
    // Unknown keys are allowed at the top level and inside an entry, as is white space after the
    // closing brace.
    auto index = index_of(dir, R"({"version":1,"x":{},"entries":[)" + index_entry(R"(,"summary":"Sum","extra":1)") + "," +
                                   index_entry(R"(,"summary":null)") + "," + index_entry() + "]}\n\t ");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->version, 1u);
    ASSERT_EQ(index->entries.size(), 3u);
    const SessionIndexEntry& e = index->entries[0];
    EXPECT_EQ(e.sessionId, "s1");
    EXPECT_EQ(e.fullPath, std::filesystem::path("/p/s1.jsonl"));
    EXPECT_EQ(e.fileMtime, 1700000000000u);
    EXPECT_EQ(e.firstPrompt, "fix it");
    EXPECT_EQ(e.summary, "Sum");
    EXPECT_EQ(e.messageCount, 4u);
    EXPECT_EQ(e.created, "2025-01-01T00:00:00Z");
    EXPECT_EQ(e.modified, "2025-01-02T00:00:00Z");
    EXPECT_EQ(e.gitBranch, "main");
    EXPECT_EQ(e.projectPath, std::filesystem::path("/p"));
    EXPECT_FALSE(e.isSidechain);
    // A summary of null and an absent summary read the same: no value.
    EXPECT_FALSE(index->entries[1].summary);
    EXPECT_FALSE(index->entries[2].summary);
}

TEST(SessionsIndex, ShapeErrorsFailTheWholeFile) {
    TempDir dir;
    // The second string of a pair must occur in the error. 4294967296 is 2^32, one more than 32
    // bits hold, and is refused for the version and the message count alike. index_entry already
    // writes a gitBranch, so adding another makes a duplicate field.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"entries":[]})", "version"},
        {R"({"version":1})", "entries"},
        {R"({"version":1,"version":1,"entries":[]})", "version"},
        {R"({"version":-1,"entries":[]})", ""},
        {R"({"version":4294967296,"entries":[]})", ""},
        {R"({"version":1,"entries":{}})", ""},
        {R"({"version":1,"entries":[)" + index_entry("", "-5") + "]}", ""},
        {R"({"version":1,"entries":[)" + index_entry("", "1.5") + "]}", ""},
        {R"({"version":1,"entries":[)" + index_entry("", "1", "4294967296") + "]}", ""},
        {R"({"version":1,"entries":[)" + index_entry(R"(,"gitBranch":"x")") + "]}", "gitBranch"},
        {R"({"version":1,"entries":[)" + index_entry(R"(,"summary":5)") + "]}", ""},
        {R"({"version":1,"entries":[{"sessionId":"s1"}]})", "fullPath"},
        {R"({"version":1,"entries":[7]})", "SessionIndexEntry"},
        {R"([1,[]])", "SessionsIndex"},
        {R"({"version":1,"entries":[]} {})", ""},
        {"", ""},
    };
    for (const auto& [content, named] : cases) {
        auto index = index_of(dir, content);
        ASSERT_FALSE(index) << content;
        EXPECT_TRUE(index.error().starts_with("Failed to parse sessions-index.json: ")) << index.error();
        EXPECT_NE(index.error().find(named), std::string::npos) << index.error();
    }
}

// Each problem is named with its place: a value of the wrong kind where the value starts, a
// missing key at the end of its object, a repeated key at its second value, a break in the text
// where the reader stopped (a column counts the bytes of its line from 1).
TEST(SessionsIndex, EveryProblemNamesItsLineAndColumn) {
    TempDir dir;
    const std::string entry = index_entry("", "-5");
    // find counts from 0 and columns from 1. The value starts at offset 55 of the entry, so its
    // column is 56. This holds only because the case below puts the entry at the start of its own
    // line.
    const std::string mtime_column = std::to_string(entry.find("-5") + 1);
    struct Case {
        std::string content;
        std::string error;  // whole, or the end of it after the reader's description
        // False where only the place is checked and the wording before it is left open.
        bool exact;
    };
    // For example, the object without a version is 14 bytes long and is reported at its closing
    // brace, column 14. Text that ends right after a line feed is reported on the new line at
    // column 0, as no byte of that line was read.
    const Case cases[] = {
        {R"({"entries":[]})", "Failed to parse sessions-index.json: missing field `version` at line 1 column 14", true},
        {"{\n\"version\":1,\n\"version\":2,\n\"entries\":[]}",
         "Failed to parse sessions-index.json: duplicate field `version` at line 3 column 11", true},
        {"{\"version\":1,\n \"entries\":[\n  7\n]}",
         "Failed to parse sessions-index.json: invalid type: integer `7`, expected struct SessionIndexEntry at line 3 column 3",
         true},
        {"{\"version\":1,\"entries\":[\n{\"sessionId\":\"s1\"}]}",
         "Failed to parse sessions-index.json: missing field `fullPath` at line 2 column 18", true},
        {"[1,[]]", "Failed to parse sessions-index.json: invalid type: sequence, expected struct SessionsIndex at line 1 column 1",
         true},
        {"{\"version\":1,\"entries\":[\n" + index_entry() + ",\n" + entry + "]}", " at line 3 column " + mtime_column,
         false},
        {"{\"version\":\"1\",\"entries\":[]}", " at line 1 column 12", false},
        {R"({"version":1,"entries":[]} {})", " at line 1 column 28", false},
        {"{\"version\":1,\n\"entries\":[}", " at line 2 column 12", false},
        {"{\"version\":1,\n", " at line 2 column 0", false},
    };
    for (const auto& c : cases) {
        auto index = index_of(dir, c.content);
        ASSERT_FALSE(index) << c.content;
        EXPECT_TRUE(index.error().starts_with("Failed to parse sessions-index.json: ")) << index.error();
        if (c.exact) {
            EXPECT_EQ(index.error(), c.error) << c.content;
        } else {
            EXPECT_TRUE(index.error().ends_with(c.error)) << c.content << " -> " << index.error();
        }
    }
}

TEST(SessionsIndex, NonRegularPathsFailToOpen) {
    TempDir dir;
    // A folder stands where the index should be. It must fail as an open error, with a different
    // prefix from the parse errors above.
    std::filesystem::create_directories(dir / "sessions-index.json");
    auto index = parse_sessions_index(dir / "sessions-index.json");
    ASSERT_FALSE(index);
    EXPECT_TRUE(index.error().starts_with("Failed to open sessions-index.json: ")) << index.error();
    // Being longer than the prefix means that a reason follows it.
    EXPECT_GT(index.error().size(), std::string("Failed to open sessions-index.json: ").size());
    auto missing = parse_sessions_index(dir / "nothing.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to open sessions-index.json: "));
}

}  // namespace
