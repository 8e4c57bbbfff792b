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

// What one full pass over a file gave. Entry i of `lines` and entry i of `terminated` belong to
// the same line, and the two counters are taken once the reader has reached its end.
struct Read {
    std::vector<std::string> lines;
    std::vector<bool> terminated;
    std::uint64_t consumed = 0;
    std::uint64_t skipped = 0;
};

// Drains a file through next() and records the result, which the run and every-byte tests use as
// their reference. The descriptor is opened and closed here, around the reader's whole use of it.
Read read_all(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_line, std::size_t block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    LineReader reader(fd, offset, max_line, block);
    Read out;
    std::string_view line;
    // Declared outside the loop so that the value that ended it can be checked: stopping on
    // anything but End is a failure, not a short file.
    LineReader::Step step;
    while ((step = reader.next(line)) == LineReader::Step::Line) {
        // The view is copied, so the record does not depend on how long the reader keeps those
        // bytes.
        out.lines.emplace_back(line);
        out.terminated.push_back(reader.terminated());
    }
    EXPECT_EQ(step, LineReader::Step::End);
    out.consumed = reader.consumed();
    out.skipped = reader.skipped();
    ::close(fd);
    return out;
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before a reader opens it. Opening truncates, which lets a test reuse one file name
// for text after text.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LineReader, LinesInOrderWhateverTheBlockSize) {
    orvane::testing::TempDir dir;
    const std::string text = "a\r\n\nlonger line here\nlast";
    write(dir.path() / "t.jsonl", text);
    // From one byte per read, where every line is pieced together, to a block larger than the
    // 25-byte text.
    for (std::size_t block : {1, 2, 3, 7, 4096}) {
        const Read read = read_all(dir.path() / "t.jsonl", 0, 100, block);
        // Only the line feed splits: the carriage return stays part of "a\r", and two feeds in a
        // row give an empty line rather than nothing.
        EXPECT_EQ(read.lines, (std::vector<std::string>{"a\r", "", "longer line here", "last"})) << block;
        EXPECT_EQ(read.terminated, (std::vector<bool>{true, true, true, false})) << block;
        // The unterminated "last" is handed out but not consumed: 25 - 4 = 21, the offset where
        // that tail begins, so a reader started there would meet it again.
        EXPECT_EQ(read.consumed, text.size() - 4) << block;
    }
    // Offset 3 is just past "a\r\n", so the first line found is the empty one.
    const Read from = read_all(dir.path() / "t.jsonl", 3, 100, 3);
    EXPECT_EQ(from.lines, (std::vector<std::string>{"", "longer line here", "last"}));
}

TEST(LineReader, OverLongLinesAreSkippedAndCounted) {
    orvane::testing::TempDir dir;
    const std::string huge(1000, 'x');
    // With the bound at 40, the 40 y's fit exactly, as the line feed does not count towards it.
    // Both runs of 1000 x's are over, one terminated and one cut off by the end of the file.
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
    // Covers an unterminated tail, skipped lines in the middle and at the end, a file with nothing
    // but skipped lines, an empty file, and empty lines alone.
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
            // next() with the same bound and block is the reference that the runs must match.
            const Read expected = read_all(dir.path() / "t.jsonl", 0, 40, block);
            const int fd = ::open((dir.path() / "t.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            LineReader reader(fd, 0, 40, block);
            std::string seen;
            std::uint64_t seen_to = 0;
            reader.observe([&](std::uint64_t offset, std::string_view bytes) {
                // Not an equality: a skipped line is not shown here, so the next piece may start
                // later than the last one ended. It may never start earlier, which would mean
                // bytes shown twice.
                EXPECT_GE(offset, seen_to);
                EXPECT_EQ(text.substr(offset, bytes.size()), bytes);
                seen_to = offset + bytes.size();
                seen.append(bytes);
            });
            Read got;
            std::string_view run;
            LineReader::Step step;
            while ((step = reader.next_run(run)) == LineReader::Step::Line) {
                // An unterminated tail comes as a piece of its own with no line feed, so it is
                // recorded as it is and not split.
                if (!reader.terminated()) {
                    got.lines.emplace_back(run);
                    got.terminated.push_back(false);
                    continue;
                }
                // Any other run ends exactly at a line feed, so no line is divided between two
                // runs.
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
            std::string lines;
            for (std::size_t i = 0; i < expected.lines.size(); ++i) {
                // A tail without a line feed is handed out but not taken, so the observer must not
                // have been shown it.
                if (expected.terminated[i]) lines += expected.lines[i] + "\n";
            }
            EXPECT_EQ(seen, lines) << label;
            // With nothing skipped there are no gaps, so what was seen is exactly the consumed
            // prefix of the file. A skipped line is consumed but not seen, which would make the
            // two differ.
            if (expected.skipped == 0) {
                EXPECT_EQ(seen, text.substr(0, expected.consumed)) << label;
            }
        }
    }
}

TEST(ForEachLine, SplitsATextAsTheReaderSplitsAFile) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::vector<bool> terminated;
    };
    // An empty text has no lines at all, while a lone line feed has one empty line. A feed at the
    // very end closes the last line and does not open another: "a\nb\n" gives two lines, not
    // three.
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

namespace orvane::support::lines {
namespace {

// Reads a file with `read` (next or next_run) while an every-byte observer collects what it is
// shown, checking that the pieces come in order, each right after the last.
struct Shown {
    std::string bytes;
    std::vector<std::string> lines;
    std::uint64_t consumed = 0;
    std::uint64_t skipped = 0;
};

// `Read` is here the type of the callable and hides the struct of that name above. `read` is
// called until it stops returning Line, and its pieces are stored as they come, so with next_run
// one entry of `lines` may hold several lines.
template <class Read>
Shown read_showing_every_byte(const std::filesystem::path& path, std::size_t max_line, std::size_t block, Read read) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    LineReader reader(fd, 0, max_line, block);
    Shown out;
    reader.observe(
        [&](std::uint64_t offset, std::string_view bytes) {
            // The bytes gathered so far give the offset the next piece must have: after "one\n" it
            // has to be 4. A gap, a repeat or a swapped order fails at once.
            EXPECT_EQ(offset, out.bytes.size());
            out.bytes.append(bytes);
        },
        LineReader::Shown::Every);
    std::string_view piece;
    LineReader::Step step;
    while ((step = read(reader, piece)) == LineReader::Step::Line) out.lines.emplace_back(piece);
    EXPECT_EQ(step, LineReader::Step::End);
    out.consumed = reader.consumed();
    out.skipped = reader.skipped();
    ::close(fd);
    return out;
}

// Skipped lines are passed over without being held, yet an every-byte observer sees each of
// their bytes in place (a file's hash covers them), wherever the reads cut the lines.
TEST(LineReaderEveryByte, SkippedLinesAreShownInPlaceWhereverTheReadsFall) {
    orvane::testing::TempDir dir;
    const std::string over(20, 'x');
    struct Case {
        std::string name;
        std::string text;
        std::uint64_t skipped;
        bool unfinished_shown;  // an unterminated last line is skipped, so shown as it streamed
    };
    // These are read with a bound of 8, so `over` with its 20 bytes is skipped, nine y's are one
    // too many and eight still fit.
    const std::vector<Case> cases{
        {"skipped between two lines", "one\n" + over + "\ntwo\n", 1, false},
        {"skipped first", over + "\na\n", 1, false},
        {"one byte over the bound", "\n\n" + std::string(9, 'y') + "\n", 1, false},
        {"at the bound", std::string(8, 'y') + "\n", 0, false},
        {"two skipped in a row", over + "\n" + over + "\nz\n", 2, false},
        {"unfinished and over the bound", "a\n" + over, 1, true},
        {"unfinished and held", "a\n" + over + "\ntail", 1, false},
    };
    const auto by_line = [](LineReader& r, std::string_view& piece) { return r.next(piece); };
    const auto by_run = [](LineReader& r, std::string_view& piece) { return r.next_run(piece); };
    for (const Case& c : cases) {
        write(dir.path() / "t.jsonl", c.text);
        // Each block size moves the places where reads cut the text; the last is one byte larger
        // than the text, so a single read can hold all of it.
        for (std::size_t block = 1; block <= c.text.size() + 1; ++block) {
            const std::string label = c.name + " / block " + std::to_string(block);
            // Read without an observer, to show that watching every byte does not change which
            // lines are handed out.
            const Read taken = read_all(dir.path() / "t.jsonl", 0, 8, block);
            const Shown lines = read_showing_every_byte(dir.path() / "t.jsonl", 8, block, by_line);
            const Shown runs = read_showing_every_byte(dir.path() / "t.jsonl", 8, block, by_run);
            EXPECT_EQ(lines.lines, taken.lines) << label;
            EXPECT_EQ(lines.skipped, c.skipped) << label;
            EXPECT_EQ(runs.skipped, c.skipped) << label;
            // How lines are grouped into runs is not compared, only the counts and the bytes
            // shown, which must be the same either way.
            EXPECT_EQ(runs.consumed, lines.consumed) << label;
            // For "a\n" and 20 x's only 2 bytes are consumed, yet all 22 are shown, because the
            // over-long tail was passed over as it streamed. A tail that is held, such as "tail",
            // is neither consumed nor shown.
            const std::string expected = c.unfinished_shown ? c.text : c.text.substr(0, lines.consumed);
            EXPECT_EQ(lines.bytes, expected) << label;
            EXPECT_EQ(runs.bytes, expected) << label;
        }
    }
}

// What a reader of records decides from a line's head, by its first byte: W holds the line whole,
// B within 100 bytes, anything else drops it.
std::size_t hold_for(std::string_view head) {
    if (head.starts_with('W')) return WHOLE;
    // This bound counts the line feed, unlike the reader's own: B, 98 b's and the feed make 100
    // bytes and are held, while one more b makes 101 and the line is not.
    if (head.starts_with('B')) return 100;
    // An empty line lands here too, as its head is just "\n".
    return DROP;
}

TEST(LineReaderHead, TheHeadDecidesWhetherALineIsDroppedHeldWithinABoundOrHeldWhole) {
    orvane::testing::TempDir dir;
    struct Line {
        std::string name;
        std::string bytes;  // as in the file
        // Whether finish_line() hands out the bytes. A line not held still gives a Line step, with
        // an empty view.
        bool held;
    };
    // The last two entries put the line feed on either side of the head's edge: W, HEAD_BYTES - 2
    // x's and the feed fill the head exactly, and one more x leaves the feed as the first byte
    // beyond it.
    const std::vector<Line> lines{
        {"whole, past the head", "W" + std::string(HEAD_BYTES + 100, 'w') + "\n", true},
        {"dropped, past the head", "D" + std::string(HEAD_BYTES + 300, 'd') + "\n", false},
        {"at the bound", "B" + std::string(98, 'b') + "\n", true},
        {"one byte over the bound, cut", "B" + std::string(99, 'b') + "\n", false},
        {"short", "W\n", true},
        {"empty, dropped", "\n", false},
        {"the head ends with the line feed", "W" + std::string(HEAD_BYTES - 2, 'x') + "\n", true},
        {"the line feed just past the head", "W" + std::string(HEAD_BYTES - 1, 'x') + "\n", true},
    };
    const std::vector<Line> endings{
        {"complete", "", false},
        {"unfinished, held", "Wunfinished", true},
        {"unfinished, dropped", "D" + std::string(HEAD_BYTES + 200, 'd'), false},
        {"unfinished, over the bound", "B" + std::string(200, 'b'), false},
    };
    // An unterminated line can only be the last of a file, so each ending gets a file of its own
    // after the same terminated lines. The "complete" ending has no bytes and adds no line.
    for (const Line& ending : endings) {
        std::vector<Line> expected = lines;
        if (!ending.bytes.empty()) expected.push_back(ending);
        std::string text;
        for (const Line& line : expected) text += line.bytes;
        write(dir.path() / "t.jsonl", text);
        // Every read size up to 128 bytes puts each line end at every place in a read; the larger
        // ones read lines whole or several at once.
        for (std::size_t block = 1; block <= text.size() + 1; block += block < 128 ? 1 : 997) {
            const std::string label = ending.name + " / block " + std::to_string(block);
            const int fd = ::open((dir.path() / "t.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            LineReader reader(fd, 0, 8, block);  // the reader's own bound plays no part
            std::string shown;
            reader.observe(
                [&](std::uint64_t offset, std::string_view bytes) {
                    EXPECT_EQ(offset, shown.size()) << label;
                    shown.append(bytes);
                },
                LineReader::Shown::Every);
            // Where the next line begins, summed from the terminated lines so far; consumed() must
            // agree after each line, held or dropped.
            std::uint64_t start = 0;
            for (const Line& line : expected) {
                std::string_view head;
                ASSERT_EQ(reader.next_head(head), LineReader::Step::Line) << label << ": " << line.name;
                // The head is the line's first HEAD_BYTES bytes, or the whole line with its feed
                // when that is shorter, wherever the reads cut it.
                EXPECT_EQ(head, line.bytes.substr(0, HEAD_BYTES)) << label << ": " << line.name;
                std::string_view got;
                ASSERT_EQ(reader.finish_line(hold_for(head), got), LineReader::Step::Line) << label << ": " << line.name;
                const bool terminated = line.bytes.ends_with('\n');
                EXPECT_EQ(reader.terminated(), terminated) << label << ": " << line.name;
                EXPECT_EQ(reader.held(), line.held) << label << ": " << line.name;
                // A held line comes with its line feed, which next() leaves off.
                EXPECT_EQ(got, line.held ? std::string_view(line.bytes) : std::string_view()) << label << ": " << line.name;
                if (terminated) start += line.bytes.size();
                EXPECT_EQ(reader.consumed(), start) << label << ": " << line.name;
            }
            std::string_view none;
            EXPECT_EQ(reader.next_head(none), LineReader::Step::End) << label;
            // Lines dropped or cut off by the caller's choice do not count as skipped, not even
            // those over the bound of 100.
            EXPECT_EQ(reader.skipped(), 0u) << label;
            // Every byte is shown once and in place; a held unfinished line is not taken.
            EXPECT_EQ(shown, ending.held ? text.substr(0, start) : text) << label;
            ::close(fd);
        }
    }
}

// The taken-lines observer sees only what was held; a head left unfinished is dropped by the
// next read, and next() and the head step mix.
TEST(LineReaderHead, OnlyHeldLinesAreTakenAndAnUnfinishedHeadIsDropped) {
    orvane::testing::TempDir dir;
    const std::string dropped = "D" + std::string(300, 'd') + "\n";
    write(dir.path() / "t.jsonl", "Wkeep\n" + dropped + "next\nDskip\nlast\n");
    const int fd = ::open((dir.path() / "t.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reads of 7 bytes do not match the line ends, so the 302-byte dropped line is crossed in many
    // reads.
    LineReader reader(fd, 0, MAX_LINE_BYTES, 7);
    std::vector<std::pair<std::uint64_t, std::string>> taken;
    reader.observe([&](std::uint64_t offset, std::string_view bytes) { taken.emplace_back(offset, bytes); });
    std::string_view piece;
    ASSERT_EQ(reader.next_head(piece), LineReader::Step::Line);
    // hold_for() has returned its number before finish_line() runs, so `piece` can serve as both
    // the head read and the line written.
    ASSERT_EQ(reader.finish_line(hold_for(piece), piece), LineReader::Step::Line);
    EXPECT_EQ(piece, "Wkeep\n");
    ASSERT_EQ(reader.next_head(piece), LineReader::Step::Line);
    ASSERT_EQ(reader.finish_line(hold_for(piece), piece), LineReader::Step::Line);
    EXPECT_FALSE(reader.held());
    ASSERT_EQ(reader.next(piece), LineReader::Step::Line);
    EXPECT_EQ(piece, "next");
    ASSERT_EQ(reader.next_head(piece), LineReader::Step::Line);
    // A head shows the line feed of a short line, whereas next() just above gave "next" without
    // it.
    EXPECT_EQ(piece, "Dskip\n");
    ASSERT_EQ(reader.next(piece), LineReader::Step::Line);  // "Dskip" was never finished
    EXPECT_EQ(piece, "last");
    EXPECT_EQ(reader.next(piece), LineReader::Step::End);
    const std::uint64_t next_at = 6 + dropped.size();
    EXPECT_EQ(taken, (std::vector<std::pair<std::uint64_t, std::string>>{
                         {0, "Wkeep\n"}, {next_at, "next\n"}, {next_at + 11, "last\n"}}));
    // Dropped lines are consumed even though the observer never saw them: 308 + 16 = 324, the
    // whole file.
    EXPECT_EQ(reader.consumed(), next_at + 16);
    ::close(fd);
}

// A line over the bound read shortened: handed out as the shortener's copy wherever the reads
// fall, its bytes shown as passed over, consumed whole; a copy past the shortener's limit skips
// the line as before. next() and finish_line() agree.
TEST(LineReaderShorten, ALineOverTheBoundIsHandedOutWithItsLongStringsCut) {
    orvane::testing::TempDir dir;
    // Of the 200 x's 10 are kept, so the note counts 190. The three escaped bytes are an ellipsis
    // in UTF-8.
    const std::string note = " [\xE2\x80\xA6 190 bytes left out]";
    const std::string long_line = "{\"k\":\"" + std::string(200, 'x') + "\",\"n\":[1,2]}";
    // The copy is 6 + 10 + 25 + 12 = 53 bytes. That is over the line bound of 40 but within the
    // shortener's limit of 100, and only the latter decides whether a copy is handed out.
    const std::string cut = "{\"k\":\"" + std::string(10, 'x') + note + "\",\"n\":[1,2]}";
    const std::string numbers = "[" + std::string(300, '1') + "]";  // nothing to cut: over the limit
    const std::string text = "{\"a\":1}\n" + long_line + "\n" + numbers + "\n{\"b\":2}\n" + long_line;
    write(dir.path() / "t.jsonl", text);
    for (std::size_t block = 1; block <= text.size() + 1; block += block < 64 ? 1 : 211) {
        const std::string label = "block " + std::to_string(block);
        const int fd = ::open((dir.path() / "t.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
            LineReader reader(fd, 0, 40, block);
            // At most 10 bytes of a long string are kept, and a copy may have up to 100 bytes.
            reader.long_lines(LineReader::Long::Shorten, 10, 100);
            std::string shown;
            reader.observe([&](std::uint64_t, std::string_view bytes) { shown.append(bytes); }, LineReader::Shown::Every);
            std::vector<std::string> lines;
            std::vector<bool> shortened, terminated;
            std::string_view line;
            while (reader.next(line) == LineReader::Step::Line) {
                lines.emplace_back(line);
                shortened.push_back(reader.shortened());
                terminated.push_back(reader.terminated());
            }
            // The line of digits is 302 bytes with no string to cut, so it is missing here and is
            // the only one counted as skipped.
            EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", cut, "{\"b\":2}", cut})) << label;
            EXPECT_EQ(shortened, (std::vector<bool>{false, true, false, true})) << label;
            EXPECT_EQ(terminated, (std::vector<bool>{true, true, true, false})) << label;
            EXPECT_EQ(reader.skipped(), 1u) << label;
            // The tail is handed out shortened but, having no line feed, is not consumed: 756 -
            // 218 = 538.
            EXPECT_EQ(reader.consumed(), text.size() - long_line.size()) << label;
            // The observer gets the file's own bytes, not the shortened copy, and also those of
            // the skipped line and the unterminated tail.
            EXPECT_EQ(shown, text) << label;
        }
        {
            // A second reader on the same descriptor has to start again at offset 0, wherever the
            // first one left off. Its own bound is the large one, so the 40 passed to
            // finish_line() is what makes lines too long.
            LineReader reader(fd, 0, MAX_LINE_BYTES, block);
            reader.long_lines(LineReader::Long::Shorten, 10, 100);
            std::vector<std::string> lines;
            std::vector<bool> held;
            std::string_view line;
            // Called without next_head() first, finish_line() takes the next line from its
            // beginning.
            while (reader.finish_line(40, line, LineReader::Long::Shorten) == LineReader::Step::Line) {
                lines.emplace_back(line);
                held.push_back(reader.held());
            }
            // The line of digits keeps its place here as an empty piece with held() false, where
            // next() passed over it. Shortened lines count as held and keep their line feed if
            // they had one.
            EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}\n", cut + "\n", "", "{\"b\":2}\n", cut})) << label;
            EXPECT_EQ(held, (std::vector<bool>{true, true, false, true, true})) << label;
        }
        ::close(fd);
    }
}

}  // namespace
}  // namespace orvane::support::lines
