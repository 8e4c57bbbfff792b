// The tail reader: the last n non-blank lines of a transcript, read whole when small and
// backwards in chunks when large.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "claude/parser.hpp"
#include "support/lines.hpp"
#include "transcript_fixtures.hpp"

namespace {

using namespace orvane::claude::parser;
using namespace transcripts_test;
using Lines = std::vector<std::string>;

Lines tail_of(const std::filesystem::path& path, std::size_t n) {
    auto lines = read_last_n_lines_from(open_file(path), n);
    EXPECT_TRUE(lines) << lines.error();
    return lines ? *lines : Lines{};
}

std::string padded_line(int i, std::size_t width) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width, 'x');
    return line;
}

TEST(Tail, EmptyFileGivesNothing) {
    TempDir dir;
    write_file(dir / "t.jsonl", "");
    EXPECT_TRUE(tail_of(dir / "t.jsonl", 20).empty());
}

TEST(Tail, SmallFileLineEndsBlankLinesAndLastLineWithoutNewline) {
    TempDir dir;
    write_file(dir / "t.jsonl", "a\r\n\n   \n\t\r\nb\n \xe2\x80\x83 \nc\rd\ne");
    EXPECT_EQ(tail_of(dir / "t.jsonl", 20), (Lines{"a", "b", "c\rd", "e"}));
    EXPECT_EQ(tail_of(dir / "t.jsonl", 2), (Lines{"c\rd", "e"}));
    EXPECT_TRUE(tail_of(dir / "t.jsonl", 0).empty());
}

TEST(Tail, LongFileGivesTheLastLinesWithTheirOwnLineEnds) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 600; ++i) text += padded_line(i, 60) + (i % 2 ? "\r\n" : "\n");
    text += "\n  \n";
    write_file(dir / "t.jsonl", text);
    Lines expected;
    for (int i = 580; i < 600; ++i) expected.push_back(padded_line(i, 60));
    EXPECT_EQ(tail_of(dir / "t.jsonl", 20), expected);
    EXPECT_TRUE(tail_of(dir / "t.jsonl", 0).empty());
    // More lines than the file holds: everything, read back to the start.
    EXPECT_EQ(tail_of(dir / "t.jsonl", 100000).size(), 600u);
    EXPECT_EQ(tail_of(dir / "t.jsonl", SIZE_MAX).size(), 600u);
}

// The boundary between the two paths shows in how a line that is not UTF-8 is treated: the
// whole-file path stops before it, the chunked path keeps it with U+FFFD.
TEST(Tail, InvalidUtf8EndsSmallFilesAndIsReplacedInLargeOnes) {
    TempDir dir;
    const std::string head = "first\nbad \xff line\n";
    for (std::size_t size : {std::size_t{9999}, std::size_t{10000}}) {
        std::string text = head;
        const std::string filler_prefix = "last ";
        text += filler_prefix + std::string(size - head.size() - filler_prefix.size() - 1, 'z') + "\n";
        ASSERT_EQ(text.size(), size);
        write_file(dir / "t.jsonl", text);
        const Lines lines = tail_of(dir / "t.jsonl", 20);
        if (size == 9999) {
            EXPECT_EQ(lines, (Lines{"first"}));
        } else {
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[1], "bad \xef\xbf\xbd line");
        }
    }
}

TEST(Tail, ChunkBoundaryInsideACharacterLeavesTheLinesWhole) {
    TempDir dir;
    // 6000 two-byte characters, then five blank lines and a record: the first chunk read back
    // begins on a continuation byte inside the long line. Blank lines count for nothing, so the
    // reader goes on back and hands out the long line whole, never a fragment of it.
    std::string long_line;
    for (int i = 0; i < 6000; ++i) long_line += "\xc3\xa9";
    const std::string record = R"({"a":12})";
    write_file(dir / "t.jsonl", long_line + "\n" + std::string(5, '\n') + record + "\n");
    EXPECT_EQ(tail_of(dir / "t.jsonl", 5), (Lines{long_line, record}));
    EXPECT_EQ(tail_of(dir / "t.jsonl", 1), (Lines{record}));
}

TEST(Tail, LastTwentyRecordsOfSmallAndLargeTranscripts) {
    TempDir dir;
    for (int count : {30, 400}) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += (i % 2 ? assistant_line("a" + std::to_string(i), "reply") : user_line("u" + std::to_string(i), "ask")) + "\n";
            if (i % 7 == 0) text += "\n";
        }
        text += "not json at all\n";
        write_file(dir / "t.jsonl", text);
        ASSERT_EQ(text.size() < TAIL_WHOLE_FILE_LIMIT, count == 30);
        auto entries = parse_last_n_entries(dir / "t.jsonl", 20);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 19u) << count;
        auto uuid_of = [](int i) { return (i % 2 ? "a" : "u") + std::to_string(i); };
        EXPECT_EQ(entries->back().base()->uuid, uuid_of(count - 1));
        EXPECT_EQ(entries->front().base()->uuid, uuid_of(count - 19));
    }
}

// Blank lines appended after the last record must not push the records out of the window the
// status is read from.
TEST(Tail, TrailingBlankLinesKeepTheLastRecords) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += (i % 2 ? assistant_line("a" + std::to_string(i), "reply") : user_line("u" + std::to_string(i), "ask")) + "\n";
    }
    write_file(dir / "t.jsonl", text);
    const Lines before = tail_of(dir / "t.jsonl", 20);
    ASSERT_EQ(before.size(), 20u);
    for (const std::string& blanks : {std::string(8000, '\n'), std::string(" \r\n\t\n").append(8000, '\n')}) {
        write_file(dir / "t.jsonl", text + blanks);
        EXPECT_EQ(tail_of(dir / "t.jsonl", 20), before);
        auto entries = parse_last_n_entries(dir / "t.jsonl", 20);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 20u);
        EXPECT_EQ(entries->back().base()->uuid, "a399");
    }
}

TEST(Tail, ARunawayLineIsSkippedWithoutBeingHeld) {
    TempDir dir;
    const std::size_t bound = orvane::support::lines::MAX_LINE_BYTES;
    Lines before_lines;
    std::string before;
    for (int i = 0; i < 30; ++i) {
        before_lines.push_back(padded_line(i, 60));
        before += before_lines.back() + "\n";
    }
    std::string after;
    Lines after_lines;
    for (int i = 30; i < 35; ++i) {
        after_lines.push_back(padded_line(i, 60));
        after += after_lines.back() + "\n";
    }
    const auto expected = [&](std::size_t n, const Lines& middle) {
        Lines all(before_lines);
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), after_lines.begin(), after_lines.end());
        return Lines(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    };
    // Just over the bound: skipped; at the bound: kept.
    write_file(dir / "t.jsonl", before + std::string(bound + 1, 'p') + "\n" + after);
    EXPECT_EQ(tail_of(dir / "t.jsonl", 20), expected(20, {}));
    EXPECT_EQ(tail_of(dir / "t.jsonl", 100), expected(100, {}));
    write_file(dir / "t.jsonl", before + std::string(bound, 'p') + "\n" + after);
    EXPECT_EQ(tail_of(dir / "t.jsonl", 20), expected(20, {std::string(bound, 'p')}));

    // The last line, unterminated, and 20 MB of a sparse file without a newline.
    write_file(dir / "t.jsonl", before + after);
    ASSERT_EQ(::truncate((dir / "t.jsonl").c_str(), static_cast<off_t>((before + after).size() + 20'000'000)), 0);
    EXPECT_EQ(tail_of(dir / "t.jsonl", 20), expected(20, {}));

    // A runaway line longer than the read-back bound (sparse) ends the reading back: the lines
    // after it are all the tail there is.
    write_file(dir / "t.jsonl", before);
    {
        std::FILE* file = std::fopen((dir / "t.jsonl").c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(::fseeko(file, static_cast<off_t>(before.size() + orvane::claude::parser::TAIL_READ_BACK_LIMIT + 16 * 1024 * 1024), SEEK_SET), 0);
        const std::string tail = "\n" + after;
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), file), tail.size());
        std::fclose(file);
    }
    EXPECT_EQ(tail_of(dir / "t.jsonl", 20), after_lines);
}

TEST(Tail, TheWindowStopsGrowingAtItsLimitWithWholeLines) {
    TempDir dir;
    // Lines of 7 MB each: five fill the window; what is handed out is whole.
    const std::string line(7'000'000, 'q');
    std::string text;
    for (int i = 0; i < 6; ++i) text += std::to_string(i) + line + "\n";
    write_file(dir / "t.jsonl", text);
    const Lines lines = tail_of(dir / "t.jsonl", 20);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 6u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], std::to_string(6 - lines.size() + i) + line) << i;
    }
}

TEST(Tail, PartialLastLineIsALineThatDoesNotParse) {
    TempDir dir;
    write_file(dir / "t.jsonl", user_line("u1", "a") + "\n" + assistant_line("a1", "b") + "\n" + R"({"type":"user","uu)");
    auto entries = parse_last_n_entries(dir / "t.jsonl", 2);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().base()->uuid, "a1");
}

TEST(Tail, OpenFileFormReadsFromTheStartWhateverThePosition) {
    TempDir dir;
    write_file(dir / "t.jsonl", user_line("u1", "a") + "\n" + user_line("u2", "b") + "\n");
    auto file = open_file(dir / "t.jsonl");
    ASSERT_EQ(::lseek(file.fd(), 0, SEEK_END) > 0, true);
    auto entries = parse_last_n_entries_from(std::move(file), 20);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->size(), 2u);
}

TEST(Tail, NonRegularPathsFailToOpen) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    auto entries = parse_last_n_entries(dir / "folder", 20);
    ASSERT_FALSE(entries);
    EXPECT_TRUE(entries.error().starts_with("Failed to open JSONL file: ")) << entries.error();
    EXPECT_GT(entries.error().size(), std::string("Failed to open JSONL file: ").size());

    auto missing = parse_last_n_entries(dir / "missing.jsonl", 20);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to open JSONL file: "));
}

}  // namespace
