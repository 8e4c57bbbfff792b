// The line reader behind every JSONL file: lines in order, each byte scanned once, over-long
// lines skipped without being held.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/lines.hpp"
#include "testing/fixture.hpp"

namespace {

using orvane::support::lines::LineReader;

// Outcome of one full pass over a file. lines[i] and terminated[i] describe the same line, so both
// vectors must grow together; consumed and skipped are the reader's totals once it has reached the
// end.
struct Read {
    std::vector<std::string> lines;
    std::vector<bool> terminated;
    std::uint64_t consumed = 0;
    std::uint64_t skipped = 0;
};

// Steps through the file with next() until it stops giving lines, and requires that stop to be
// End. Each view is copied into a string before the next step, and terminated() is asked straight
// after the step because it speaks of the line just handed out. The descriptor is opened and
// closed here, around the whole life of the reading loop.
Read read_all(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_line, std::size_t block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    LineReader reader(fd, offset, max_line, block);
    Read out;
    std::string_view line;
    LineReader::Step step;
    while ((step = reader.next(line)) == LineReader::Step::Line) {
        out.lines.emplace_back(line);
        out.terminated.push_back(reader.terminated());
    }
    EXPECT_EQ(step, LineReader::Step::End);
    out.consumed = reader.consumed();
    out.skipped = reader.skipped();
    ::close(fd);
    return out;
}

// The temporary stream dies at the end of the statement, which flushes and closes the file, so a
// test can open it at once. Opening also truncates, so a shorter text leaves no rest of a longer
// one written before it.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LineReader, LinesInOrderWhateverTheBlockSize) {
    orvane::testing::TempDir dir;
    // The carriage return belongs to the line: "a\r\n" comes back as "a\r". The last line has no
    // newline and is still handed out, marked as not terminated.
    const std::string text = "a\r\n\nlonger line here\nlast";
    write(dir.path() / "t.jsonl", text);
    for (std::size_t block : {1, 2, 3, 7, 4096}) {
        const Read read = read_all(dir.path() / "t.jsonl", 0, 100, block);
        EXPECT_EQ(read.lines, (std::vector<std::string>{"a\r", "", "longer line here", "last"})) << block;
        EXPECT_EQ(read.terminated, (std::vector<bool>{true, true, true, false})) << block;
        // The text has 25 bytes and "last" takes 4, so consumption stops at 21, just behind the
        // last newline. A later read from there would see the unfinished line again.
        EXPECT_EQ(read.consumed, text.size() - 4) << block;
    }
    // Offset 3 is just behind "a\r\n", so the first line from there is the empty one.
    const Read from = read_all(dir.path() / "t.jsonl", 3, 100, 3);
    EXPECT_EQ(from.lines, (std::vector<std::string>{"", "longer line here", "last"}));
}

TEST(LineReader, OverLongLinesAreSkippedAndCounted) {
    orvane::testing::TempDir dir;
    const std::string huge(1000, 'x');
    // With a limit of 40, the line of exactly 40 bytes is kept: the limit is inclusive and does
    // not count the newline. Both 1000-byte lines are skipped, the unterminated one included.
    const std::string text = "one\n" + huge + "\ntwo\n" + std::string(40, 'y') + "\n" + huge;
    write(dir.path() / "t.jsonl", text);
    for (std::size_t block : {1, 16, 4096}) {
        const Read read = read_all(dir.path() / "t.jsonl", 0, 40, block);
        EXPECT_EQ(read.lines, (std::vector<std::string>{"one", "two", std::string(40, 'y')})) << block;
        EXPECT_EQ(read.skipped, 2u) << block;
        // The skipped line counts as consumed; the unterminated one at the end does not.
        EXPECT_EQ(read.consumed, text.size() - huge.size()) << block;
    }
}

// Runs hand out the same lines as next(), whole lines only, whatever the block; the observer
// sees each line handed out, once, in order and at its place, and no skipped line.
TEST(LineReader, RunsHoldTheSameLinesAndTheObserverSeesWhatWasTaken) {
    orvane::testing::TempDir dir;
    const std::string huge(100, 'x');
    // Besides the two texts of the tests above: a skipped line at the very end, a file with no
    // line to hand out, an empty file, and only empty lines.
    const std::vector<std::string> texts{
        "a\r\n\nlonger line here\nlast",
        "one\n" + huge + "\ntwo\n" + std::string(40, 'y') + "\n" + huge,
        "one\ntwo\n" + huge + "\n",
        huge + "\n" + huge,
        "",
        "\n\n\n",
    };
    for (const std::string& text : texts) {
        write(dir.path() / "t.jsonl", text);
        for (std::size_t block : {1, 2, 7, 64, 4096}) {
            const Read expected = read_all(dir.path() / "t.jsonl", 0, 40, block);
            const int fd = ::open((dir.path() / "t.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            LineReader reader(fd, 0, 40, block);
            std::string seen;
            std::uint64_t seen_to = 0;
            reader.observe([&](std::uint64_t offset, std::string_view bytes) {
                // The offset may jump ahead but not back, since a skipped line leaves a gap. In
                // the second text "one\n" ends at 4 and "two\n" starts at 105, behind 101 skipped
                // bytes.
                EXPECT_GE(offset, seen_to);
                EXPECT_EQ(text.substr(offset, bytes.size()), bytes);
                seen_to = offset + bytes.size();
                seen.append(bytes);
            });
            Read got;
            std::string_view run;
            LineReader::Step step;
            while ((step = reader.next_run(run)) == LineReader::Step::Line) {
                // An unterminated tail comes as a step of its own and holds one line, so it is
                // taken whole. Any other run must end in a newline and may hold several lines.
                if (!reader.terminated()) {
                    got.lines.emplace_back(run);
                    got.terminated.push_back(false);
                    continue;
                }
                ASSERT_FALSE(run.empty());
                ASSERT_EQ(run.back(), '\n');
                orvane::support::lines::for_each_line(run, [&](std::string_view line, bool terminated) {
                    EXPECT_TRUE(terminated);
                    got.lines.emplace_back(line);
                    got.terminated.push_back(true);
                    return true;
                });
            }
            EXPECT_EQ(step, LineReader::Step::End);
            ::close(fd);
            const std::string label = text.substr(0, 12) + " / " + std::to_string(block);
            EXPECT_EQ(got.lines, expected.lines) << label;
            EXPECT_EQ(got.terminated, expected.terminated) << label;
            EXPECT_EQ(reader.consumed(), expected.consumed) << label;
            EXPECT_EQ(reader.skipped(), expected.skipped) << label;
            // Rebuilds what the observer should have seen: terminated lines with their newlines,
            // without the unterminated tail.
            std::string lines;
            for (std::size_t i = 0; i < expected.lines.size(); ++i) {
                if (expected.terminated[i]) lines += expected.lines[i] + "\n";
            }
            EXPECT_EQ(seen, lines) << label;
            // Without skipped lines there are no gaps, so the observed bytes must equal the file's
            // consumed prefix.
            if (expected.skipped == 0) {
                EXPECT_EQ(seen, text.substr(0, expected.consumed)) << label;
            }
        }
    }
}

TEST(ForEachLine, SplitsATextAsTheReaderSplitsAFile) {
    // A newline ends a line and does not open another: "a\nb\n" gives two lines, "\n" one empty
    // line, and an empty text none.
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::vector<bool> terminated;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"\n", {""}, {true}},
        {"a\r\n\nb", {"a\r", "", "b"}, {true, true, false}},
        {"a\nb\n", {"a", "b"}, {true, true}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        std::vector<bool> terminated;
        orvane::support::lines::for_each_line(c.text, [&](std::string_view line, bool ended) {
            lines.emplace_back(line);
            terminated.push_back(ended);
            return true;
        });
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_EQ(terminated, c.terminated) << c.text;
    }
}

}  // namespace
