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

struct Read {
    std::vector<std::string> lines;
    std::vector<bool> terminated;
    std::uint64_t consumed = 0;
    std::uint64_t skipped = 0;
};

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

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LineReader, LinesInOrderWhateverTheBlockSize) {
    orvane::testing::TempDir dir;
    const std::string text = "a\r\n\nlonger line here\nlast";
    write(dir.path() / "t.jsonl", text);
    for (std::size_t block : {1, 2, 3, 7, 4096}) {
        const Read read = read_all(dir.path() / "t.jsonl", 0, 100, block);
        EXPECT_EQ(read.lines, (std::vector<std::string>{"a\r", "", "longer line here", "last"})) << block;
        EXPECT_EQ(read.terminated, (std::vector<bool>{true, true, true, false})) << block;
        EXPECT_EQ(read.consumed, text.size() - 4) << block;
    }
    const Read from = read_all(dir.path() / "t.jsonl", 3, 100, 3);
    EXPECT_EQ(from.lines, (std::vector<std::string>{"", "longer line here", "last"}));
}

TEST(LineReader, OverLongLinesAreSkippedAndCounted) {
    orvane::testing::TempDir dir;
    const std::string huge(1000, 'x');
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

}  // namespace
