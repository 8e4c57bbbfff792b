// Message counts and native titles through the process-wide caches, and the file-age test.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Common/Needs.hpp"
#include "claude/enrichment_caches.hpp"
#include "transcript_fixtures.hpp"

namespace {

using namespace orvane::claude::enrichment;
using namespace transcripts_test;

// Checks how messages are counted, how counts and titles follow a transcript that grows or goes
// away, and when a file counts as recently modified. The counting rules are tested first on bare
// lines, then through files that are appended to between calls, so a stale cached answer would
// show. The caches are shared by the whole process, so tests use fresh temporary paths, and the
// test of what is kept empties them before it compares sizes. The age tests set file times
// directly and do not wait.
TEST(CountMessages, CountsUserAndAssistantLinesButNotSystemContent) {
    // Eight of the fourteen lines count. The six others are the command text (found even after
    // leading blanks), the summary, the type "User" since case matters, the array, the text that
    // is not JSON, and the object with text after it.
    const std::vector<std::string_view> lines{
        R"({"type":"user","message":{"content":"hello"}})",
        R"({"type":"user","message":{"content":"  <command-name>/clear</command-name>"}})",
        R"({"type":"user","message":{"content":[{"type":"text","text":"<command-name>x</command-name>"}]}})",
        R"({"type":"user","message":"plain"})",
        R"({"type":"user"})",
        R"({"type":"assistant","message":{}})",
        R"({"type":"assistant"})",
        R"({"type":"summary","summary":"s"})",
        R"({"type":"User"})",
        R"({"type":"user","type":"assistant"})",
        R"({"type":"user","message":{"content":"<command-name>x</command-name>","content":"real"}})",
        R"(["user"])",
        "not json",
        R"({"type":"user","message":{"content":"x"}} trailing)",
    };
    // hello, array content, plain message, no message, two assistants, repeated type (last wins),
    // repeated content (last wins).
    EXPECT_EQ(count_messages_in_lines(lines), 8u);
    EXPECT_EQ(count_messages_in_lines({}), 0u);
}

TEST(CountMessages, CachedCountFollowsTheTranscript) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, user_line("u1", "hi") + "\n" + assistant_line("a1", "yo") + "\n" + R"({"type":"progress"})" +
                         "\n" + user_line("u2", "<command-name>/x</command-name>") + "\n" + user_line("u3", "more"));
    // The hi and yo lines make 2; the progress record and the command do not count, and u3 has no
    // line feed yet.
    EXPECT_EQ(count_messages_in_jsonl(path), 2u);  // the last line is not complete yet
    // The leading line feed completes u3 and a2 follows it, so the count goes from 2 to 4.
    append_file(path, "\n" + assistant_line("a2", "ok") + "\n");
    EXPECT_EQ(count_messages_cached(path), 4u);
    {
        auto file = open_file(path);
        EXPECT_EQ(count_messages_cached(file, path), 4u);
    }
    std::filesystem::remove(path);
    // A path that no longer opens gives 0, not the count it had before.
    EXPECT_EQ(count_messages_in_jsonl(path), 0u);
    EXPECT_EQ(count_messages_in_jsonl(dir / "never.jsonl"), 0u);
    // A folder exists but has no lines to read, and counts 0 like a missing file.
    std::filesystem::create_directories(dir / "folder.jsonl");
    EXPECT_EQ(count_messages_in_jsonl(dir / "folder.jsonl"), 0u);
}

// One complete line that is not UTF-8 must not make a live session's count 0.
TEST(CountMessages, LineThatIsNotUtf8IsSkipped) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    // The byte \xff cannot occur in UTF-8, so the middle line is dropped although its type is
    // user, and the lines on both sides of it make 2.
    write_file(path, user_line("u1", "hi") + "\n" + "{\"type\":\"user\",\"message\":\"\xff\"}\n" +
                         assistant_line("a1", "yo") + "\n");
    EXPECT_EQ(count_messages_in_jsonl(path), 2u);
    append_file(path, user_line("u2", "again") + "\n");
    EXPECT_EQ(count_messages_in_jsonl(path), 3u);
}

TEST(CountMessages, EvictionKeepsTheMostRecentlyRefreshed) {
    MessageCountMap map;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 513; ++i) {
        orvane::support::cache::IncrementalEntry<std::uint32_t> entry;
        // Entry 100 was refreshed longest ago.
        entry.refreshed_at = t0 + std::chrono::seconds(i == 100 ? -5 : i);
        map.emplace("path" + std::to_string(i), entry);
    }
    evict_oldest_message_count_entries(map);
    EXPECT_EQ(map.size(), MESSAGE_COUNT_CACHE_LIMIT);
    EXPECT_FALSE(map.contains("path100"));
    // At the limit a further call removes nothing.
    evict_oldest_message_count_entries(map);
    EXPECT_EQ(map.size(), MESSAGE_COUNT_CACHE_LIMIT);
}

TEST(CachedTitles, FollowTheTranscript) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, R"({"type":"ai-title","aiTitle":"First","sessionId":"s"})" "\n");
    EXPECT_EQ(get_cached_native_titles(path), (orvane::claude::parser::NativeTitles{std::nullopt, "First"}));
    // The second call finds the file unchanged and must give the same titles.
    EXPECT_EQ(get_cached_native_titles(path), (orvane::claude::parser::NativeTitles{std::nullopt, "First"}));
    append_file(path, R"({"type":"custom-title","customTitle":"Mine","sessionId":"s"})" "\n");
    // The two titles are held side by side: a custom title does not erase the generated one.
    EXPECT_EQ(get_cached_native_titles(path), (orvane::claude::parser::NativeTitles{"Mine", "First"}));
    {
        auto file = open_file(path);
        EXPECT_EQ(get_cached_native_titles(file, path), (orvane::claude::parser::NativeTitles{"Mine", "First"}));
    }
    std::filesystem::remove(path);
    // Once the transcript is gone both titles are empty, so the cached ones are not handed out.
    EXPECT_EQ(get_cached_native_titles(path), orvane::claude::parser::NativeTitles{});
}

// A watch asks about the live sessions' transcripts at every pass; after each pass what is kept
// of the others is dropped: the counts and titles follow the live sessions (five here, one new a
// pass), not every session seen.
TEST(KeptTranscripts, FollowTheLiveSessionsPassAfterPass) {
    TempDir dir;
    // Each pass moves the window by one: pass 0 reads t0 to t4 and pass 1 reads t1 to t5, so t0
    // has to go as t5 arrives. Without forgetting, the counts would grow by one a pass.
    constexpr int live = 5, passes = 30;
    const auto path = [&](int i) { return dir / ("t" + std::to_string(i) + ".jsonl"); };
    for (int i = 0; i < passes + live; ++i) {
        write_file(path(i), user_line("u", "hi") + "\n" + R"({"type":"ai-title","aiTitle":"T","sessionId":"s"})" "\n");
    }
    // A pass that reads nothing keeps nothing (whatever earlier tests read included).
    forget_unused_transcripts(std::chrono::steady_clock::now());
    forget_unused_transcripts(std::chrono::steady_clock::now());
    EXPECT_EQ(kept_transcripts().counts, 0u);
    EXPECT_EQ(kept_transcripts().titles, 0u);
    for (int pass = 0; pass < passes; ++pass) {
        // Taken before the reads, so that whatever this pass touches is not older than it. Taken
        // after them, it would make the live sessions look unused.
        const auto since = std::chrono::steady_clock::now();
        for (int i = pass; i < pass + live; ++i) {
            EXPECT_EQ(count_messages_cached(path(i)), 1u);
            EXPECT_EQ(get_cached_native_titles(path(i)).ai_title, "T");
        }
        forget_unused_transcripts(since);
        const KeptTranscripts kept = kept_transcripts();
        EXPECT_EQ(kept.counts, std::size_t{live}) << pass;
        EXPECT_EQ(kept.titles, std::size_t{live}) << pass;
    }
}

// Sets access and modification time to now plus the offset; a negative offset lies in the past.
// The time is split into seconds and the nanoseconds left over, as timespec wants them.
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::duration offset) {
    const auto when = std::chrono::system_clock::now() + offset;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RecentlyModified, ComparesTheAgeWithTheBound) {
    using namespace std::chrono_literals;
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, "x\n");
    set_mtime(path, -7s);
    // The file is seven seconds old plus the moment the test has taken since: inside a bound of 8,
    // outside a bound of 7.
    EXPECT_TRUE(is_file_recently_modified(path, 8));
    EXPECT_FALSE(is_file_recently_modified(path, 7));
    set_mtime(path, -9s);
    EXPECT_FALSE(is_file_recently_modified(path, 8));
    EXPECT_TRUE(is_file_recently_modified(path, 86400));
    // A time in the future is not recent, however large the bound.
    set_mtime(path, 60s);
    EXPECT_FALSE(is_file_recently_modified(path, 86400));
    EXPECT_FALSE(is_file_recently_modified(dir / "missing", 86400));
}


// A file time the time type cannot hold is no time, so never recent; one inside the range but
// further back than a difference in nanoseconds reaches is old, and within a bound that large.
TEST(RecentlyModified, FileTimesFarAwayAreNeverRecent) {
    const auto folder = orvane::testing::far_time_folder();
    TOVRIN_NEED_MACHINE(!folder ? "a file system that keeps a file time of the year 1000 (tmpfs does)" : "");
    orvane::testing::EnvGuard env;
    // TMPDIR has to be set before the TempDir is made: a folder that already exists would not move
    // to the file system that keeps such times.
    env.set("TMPDIR", folder->string());
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, "x\n");
    using namespace std::chrono;
    // Gives seconds since 1970 in UTC, negative for earlier dates, which is the form timespec
    // takes.
    const auto at = [](int y, unsigned m, unsigned d, int h) {
        return (sys_seconds(sys_days(year(y) / m / d)) + hours(h)).time_since_epoch().count();
    };
    struct Case {
        const char* name;
        std::int64_t seconds;
        bool within_largest_bound;
    };
    // Signed 64-bit nanoseconds from 1970 reach from 1677-09-21 00:12 to 2262-04-11 UTC. So
    // 1677-01-01 and 2263-01-01 fall just outside, while 10:00 on 1677-09-21 falls inside. That
    // one lies more than 292 years back, further than one such count can span, and still has to
    // pass the largest bound.
    const std::vector<Case> cases{
        {"0001-01-01", at(1, 1, 1, 0), false},           {"1000-01-01", at(1000, 1, 1, 0), false},
        {"1677-01-01", at(1677, 1, 1, 0), false},        {"1677-09-21T10:00", at(1677, 9, 21, 10), true},
        {"2263-01-01", at(2263, 1, 1, 0), false},        {"9999-12-31T23:00", at(9999, 12, 31, 23), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_FALSE(is_file_recently_modified(path, 86400));
        EXPECT_EQ(is_file_recently_modified(path, std::numeric_limits<std::uint64_t>::max()), c.within_largest_bound);
    }
}

}  // namespace
