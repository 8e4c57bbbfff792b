// The line-batch reader and the incremental refresh of a result over an append-only file.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/incremental.hpp"
#include "transcript_fixtures.hpp"

namespace {

using namespace orvane::support::cache;
using namespace transcripts_test;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Tests two layers over a file that grows at its end: LineBatches, which hands out complete lines
// and counts the bytes it has used, and the refresh that keeps a value for those bytes and folds
// in later lines. all_batches drains a reader from an offset, and the consumed count it reports is
// the offset for the next reading. The refresh tests use the number of lines as the value and pass
// in file stamps and clock times, so they need not wait. A Counter records how much work was done,
// which tells an extended value from a rebuilt one.
std::vector<std::vector<std::string>> all_batches(const std::filesystem::path& path, std::uint64_t offset,
                                                  std::uint64_t* consumed = nullptr) {
    File file = open_file(path);
    auto reader = LineBatches::open(file, offset);
    EXPECT_TRUE(reader);
    std::vector<std::vector<std::string>> batches;
    while (true) {
        auto batch = reader->next_batch();
        EXPECT_TRUE(batch);
        // Stops at an error, which the check above has already reported, as well as at the end,
        // when there is no batch.
        if (!batch || !*batch) break;
        // Copied into strings, because the reader and the file end with this function.
        batches.emplace_back((*batch)->lines.begin(), (*batch)->lines.end());
    }
    EXPECT_TRUE(reader->finished());
    if (consumed) *consumed = reader->consumed();
    return batches;
}

TEST(LineBatches, CompleteLinesOnlyWithLineEndsAndBlankLinesRemoved) {
    TempDir dir;
    // In turn: a line with a carriage return, a line of spaces, one of carriage returns only, one
    // whose own spaces must stay, one holding just an em space, which counts as blank, and a tail
    // without a line feed.
    write_file(dir / "t.jsonl", "a\r\n   \n\r\r\n b \n\xe2\x80\x83\npartial");
    std::uint64_t consumed = 0;
    const auto batches = all_batches(dir / "t.jsonl", 0, &consumed);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<std::string>{"a", " b "}));
    // Removed lines and line ends count too: 3 + 4 + 3 + 4 + 4 = 18 bytes, which is where
    // "partial" starts.
    EXPECT_EQ(consumed, std::string("a\r\n   \n\r\r\n b \n\xe2\x80\x83\n").size());

    // From an offset; once the partial line is complete it is read exactly once.
    append_file(dir / "t.jsonl", "\nnext\n");
    const auto later = all_batches(dir / "t.jsonl", consumed, &consumed);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], (std::vector<std::string>{"partial", "next"}));
}

TEST(LineBatches, NothingAfterTheLastCompleteLine) {
    TempDir dir;
    write_file(dir / "t.jsonl", "only partial");
    // Starts at 99 so that the 0 checked below must come from the reader.
    std::uint64_t consumed = 99;
    EXPECT_TRUE(all_batches(dir / "t.jsonl", 0, &consumed).empty());
    EXPECT_EQ(consumed, 0u);
    write_file(dir / "blank.jsonl", "\n \n");
    const auto batches = all_batches(dir / "blank.jsonl", 0, &consumed);
    // Blank lines still give a batch, though one without lines, since their 3 bytes are used up.
    // The unfinished line above gave no batch and used nothing.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].empty());
    EXPECT_EQ(consumed, 3u);
}

TEST(LineBatches, BatchesEndAtTheLineThatReachesFourMebibytes) {
    TempDir dir;
    const std::string line = std::string(99, 'x') + "\n";  // 100 bytes
    std::string text;
    const std::size_t lines = 9 * 1024 * 1024 / 100;
    for (std::size_t i = 0; i < lines; ++i) text += line;
    write_file(dir / "t.jsonl", text);
    std::uint64_t consumed = 0;
    const auto batches = all_batches(dir / "t.jsonl", 0, &consumed);
    ASSERT_EQ(batches.size(), 3u);
    // Rounds up to whole lines: 41944 lines are 4194400 bytes, the first multiple of 100 to reach
    // 4194304. Of the 94371 lines, 10483 are left for the third batch.
    const std::size_t per_batch = (LINE_BATCH_BYTES + 99) / 100;  // the line that reaches 4 MiB is in
    EXPECT_EQ(batches[0].size(), per_batch);
    EXPECT_EQ(batches[1].size(), per_batch);
    EXPECT_EQ(batches[2].size(), lines - 2 * per_batch);
    EXPECT_EQ(consumed, text.size());
}

// One damaged line must not cost the result of the whole file: it is skipped, its bytes count.
TEST(LineBatches, LineThatIsNotUtf8IsSkipped) {
    TempDir dir;
    // \xc3 opens a two-byte character, but \x28 cannot continue one.
    const std::string text = "one\nbad \xc3\x28 line\ntwo\n";
    write_file(dir / "t.jsonl", text);
    std::uint64_t consumed = 0;
    const auto batches = all_batches(dir / "t.jsonl", 0, &consumed);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(consumed, text.size());
}

// A runaway line is skipped, not held: its bytes count and the lines around it are read.
TEST(LineBatches, LineLongerThanTheBoundIsSkipped) {
    TempDir dir;
    // One byte over the bound, the shortest line that has to be skipped.
    const std::string text = "one\n" + std::string(orvane::support::lines::MAX_LINE_BYTES + 1, 'x') + "\ntwo\n";
    write_file(dir / "t.jsonl", text);
    std::uint64_t consumed = 0;
    const auto batches = all_batches(dir / "t.jsonl", 0, &consumed);
    std::vector<std::string> lines;
    // Joined before comparing, so the test does not depend on how the long line splits the
    // batches.
    for (const auto& batch : batches) lines.insert(lines.end(), batch.begin(), batch.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(consumed, text.size());
}

// ---- refresh ----

struct Counter {
    std::size_t lines_processed = 0;
    // Counts batches, so an unchanged number shows that no lines were folded at all.
    std::size_t calls = 0;
};

// Makes the step that turns a batch into its number of lines. The counter is held by reference and
// must outlive the returned function.
auto counting(Counter& counter) {
    return [&counter](std::span<const std::string_view> lines) {
        ++counter.calls;
        counter.lines_processed += lines.size();
        return static_cast<std::uint32_t>(lines.size());
    };
}

std::uint32_t add(std::uint32_t a, std::uint32_t b) { return a + b; }

// The file's stamp, made trusted when the file system keeps whole-second times.
FileVersion stamp(const std::filesystem::path& path) {
    auto version = FileVersion::read(path);
    EXPECT_TRUE(version);
    // A stamp on a whole second would force a rebuild in every test. One nanosecond more avoids
    // that, and since the same stamp always gets the same change, an unchanged file still compares
    // equal.
    if (version->changed_ns % 1'000'000'000 == 0) version->changed_ns += 1;
    return *version;
}

// Two lines give "l0\nl1\n". Tags of equal length give texts of equal length, which the rewrite
// test relies on.
std::string lines_of(int count, const std::string& tag = "l") {
    std::string text;
    for (int i = 0; i < count; ++i) text += tag + std::to_string(i) + "\n";
    return text;
}

// Opens the file anew for each call and gives up the old entry; none means a first build. The
// version is passed apart from the file so that tests can alter it.
std::optional<IncrementalEntry<std::uint32_t>> refresh(std::optional<IncrementalEntry<std::uint32_t>> old,
                                                       const std::filesystem::path& path, const FileVersion& version,
                                                       Clock::time_point now, Counter& counter) {
    File file = open_file(path);
    return refresh_incremental_entry<std::uint32_t>(std::move(old), file, version, now, counting(counter), add);
}

TEST(IncrementalRefresh, BuildReusesAndRevalidatesAfterAMinute) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, lines_of(10) + "partial");
    const FileVersion v = stamp(path);
    const auto t0 = Clock::now();
    Counter counter;

    auto entry = refresh(std::nullopt, path, v, t0, counter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value, 10u);
    // The value and the position stop at the last line feed, so "partial" is in neither.
    EXPECT_EQ(entry->consumed, lines_of(10).size());
    ASSERT_TRUE(entry->snapshot);
    EXPECT_EQ(entry->snapshot->len, entry->consumed);
    EXPECT_EQ(entry->validated_at, t0);
    // For a file this small the limit is the whole prefix.
    EXPECT_EQ(entry->sample_limit, entry->consumed);

    const std::size_t calls = counter.calls;
    entry = refresh(std::move(entry), path, v, t0 + seconds(59), counter);
    ASSERT_TRUE(entry);
    // With the same stamp after 59 seconds no line is folded. Only the time of use moves; the time
    // of the last check stays.
    EXPECT_EQ(counter.calls, calls);
    EXPECT_EQ(entry->refreshed_at, t0 + seconds(59));
    EXPECT_EQ(entry->validated_at, t0);

    // At exactly 60 seconds the prefix is checked again. The check moves validated_at but folds
    // nothing, so the number of calls stays the same.
    entry = refresh(std::move(entry), path, v, t0 + seconds(60), counter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(counter.calls, calls);
    EXPECT_EQ(entry->validated_at, t0 + seconds(60));
    EXPECT_EQ(entry->value, 10u);
}

TEST(IncrementalRefresh, AppendedLinesAreTheOnlyOnesProcessed) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, lines_of(10) + "l10");
    const auto t0 = Clock::now();
    Counter counter;
    auto entry = refresh(std::nullopt, path, stamp(path), t0, counter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(counter.lines_processed, 10u);

    append_file(path, "\nl11\nl12\n");
    entry = refresh(std::move(entry), path, stamp(path), t0 + seconds(1), counter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value, 13u);
    // Ten lines first, then l10, l11 and l12. A rebuild would have brought the total to 23.
    EXPECT_EQ(counter.lines_processed, 13u);
    EXPECT_EQ(entry->consumed, std::filesystem::file_size(path));
    // The snapshot carried forward over the appended bytes must equal one hashed from the start,
    // or a later prefix check would compare against the wrong hash.
    auto whole = hash_file_prefix_with_bytes(path, entry->consumed);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*entry->snapshot, whole->snapshot);
    // A small prefix is always checked in full.
    EXPECT_EQ(entry->validated_at, t0 + seconds(1));
}

TEST(IncrementalRefresh, RewritesAndReplacementsAreRebuilt) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    const auto t0 = Clock::now();

    // Same length, other content.
    {
        write_file(path, lines_of(10, "a"));
        Counter counter;
        auto entry = refresh(std::nullopt, path, stamp(path), t0, counter);
        write_file(path, lines_of(10, "b"));
        FileVersion v = stamp(path);
        v.changed_ns += 7;  // the rewrite may land in the same clock tick
        entry = refresh(std::move(entry), path, v, t0 + seconds(1), counter);
        ASSERT_TRUE(entry);
        // The value is 10 with or without a rebuild, so the work tells them apart: 10 + 10 lines,
        // not 10.
        EXPECT_EQ(counter.lines_processed, 20u);
        EXPECT_EQ(entry->value, 10u);
    }
    // Truncated and rewritten longer in place: the append test passes, the prefix check fails.
    {
        write_file(path, lines_of(10, "a"));
        Counter counter;
        auto entry = refresh(std::nullopt, path, stamp(path), t0, counter);
        const auto inode = stamp(path).inode;
        write_file(path, lines_of(15, "c"));
        ASSERT_EQ(stamp(path).inode, inode);
        entry = refresh(std::move(entry), path, stamp(path), t0 + seconds(1), counter);
        ASSERT_TRUE(entry);
        // Taken for an append, the file would also give 15, as 10 old lines and 5 new ones. Only
        // the 10 + 15 lines processed show that it was read afresh.
        EXPECT_EQ(counter.lines_processed, 25u);
        EXPECT_EQ(entry->value, 15u);
    }
    // Replaced by a longer file (another inode).
    {
        write_file(path, lines_of(10, "a"));
        Counter counter;
        auto entry = refresh(std::nullopt, path, stamp(path), t0, counter);
        // The first ten lines are the same as before, so the content would pass for an append and
        // only the inode differs. A rebuild processes 10 + 12 lines.
        write_file(dir / "new.jsonl", lines_of(10, "a") + lines_of(2, "z"));
        std::filesystem::rename(dir / "new.jsonl", path);
        entry = refresh(std::move(entry), path, stamp(path), t0 + seconds(1), counter);
        ASSERT_TRUE(entry);
        EXPECT_EQ(counter.lines_processed, 22u);
        EXPECT_EQ(entry->value, 12u);
    }
}

TEST(IncrementalRefresh, UntrustedStampsAlwaysRebuild) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, lines_of(5));
    const auto t0 = Clock::now();
    FileVersion whole_second = stamp(path);
    // Cut down to a whole second, a time that may hide a later change within that second.
    whole_second.changed_ns -= whole_second.changed_ns % 1'000'000'000;
    FileVersion no_inode = stamp(path);
    no_inode.inode = 0;
    for (const FileVersion& v : {whole_second, no_inode}) {
        Counter counter;
        auto entry = refresh(std::nullopt, path, v, t0, counter);
        entry = refresh(std::move(entry), path, v, t0 + seconds(1), counter);
        ASSERT_TRUE(entry);
        // Five lines twice: the file did not change, yet the second call reads it all again.
        EXPECT_EQ(counter.lines_processed, 10u);
        EXPECT_EQ(entry->value, 5u);
    }
}

TEST(IncrementalRefresh, LargeRecentlyCheckedPrefixIsSampled) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    // Lines of 1024 bytes, 5120 of them, make exactly 5 MiB.
    const std::string line = std::string(1023, 'x') + "\n";
    std::string text;
    for (int i = 0; i < 5 * 1024; ++i) text += line;  // 5 MiB
    write_file(path, text);
    const auto t0 = Clock::now();
    Counter counter;
    auto entry = refresh(std::nullopt, path, stamp(path), t0, counter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sample_limit, sampling_limit(5 * 1024 * 1024));

    // A change in the middle of the prefix is not seen by a sampled check.
    {
        // Opened for update and not truncated, so length and inode stay and the changed byte
        // leaves the number of lines alone.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 2 * 1024 * 1024, SEEK_SET);
        std::fputc('y', f);
        std::fclose(f);
    }
    append_file(path, "new\n");
    entry = refresh(std::move(entry), path, stamp(path), t0 + seconds(10), counter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value, 5u * 1024 + 1);
    EXPECT_EQ(counter.lines_processed, 5u * 1024 + 1);
    // A sampled check does not count as a full one: validated_at and the limit stay as the build
    // left them, so sampling cannot put off the next full check.
    EXPECT_EQ(entry->validated_at, t0);
    EXPECT_EQ(entry->sample_limit, sampling_limit(5 * 1024 * 1024));
    EXPECT_EQ(entry->consumed, 5u * 1024 * 1024 + 4);
    EXPECT_EQ(entry->refreshed_at, t0 + seconds(10));
}

TEST(IncrementalRefresh, UnreadableFileGivesNothing) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, lines_of(3));
    // The stamp is valid and only the file is not open, so the missing result comes from the
    // failed read.
    File closed;  // no descriptor
    Counter counter;
    auto entry = refresh_incremental_entry<std::uint32_t>(std::nullopt, closed, stamp(path), Clock::now(),
                                                          counting(counter), add);
    EXPECT_FALSE(entry);
}

TEST(IncrementalRefresh, BuildWithoutCacheFoldsEveryBatch) {
    TempDir dir;
    write_file(dir / "t.jsonl", lines_of(4) + "\n\n" + "tail");
    Counter counter;
    File file = open_file(dir / "t.jsonl");
    auto value = build_from_line_batches<std::uint32_t>(file, counting(counter), add);
    ASSERT_TRUE(value);
    // The blank lines and the unfinished "tail" are not counted.
    EXPECT_EQ(*value, 4u);
    write_file(dir / "empty.jsonl", "");
    File empty = open_file(dir / "empty.jsonl");
    auto none = build_from_line_batches<std::uint32_t>(empty, counting(counter), add);
    ASSERT_TRUE(none);
    // An empty file gives a value of 0, unlike the unreadable one above, which gives no result.
    EXPECT_EQ(*none, 0u);
}

}  // namespace
