// The raw-byte prefilter at every scanner width the processor runs: each must find exactly the
// events the byte-by-byte scanner finds, in raw buffers and through the transcript search.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/phrase_match.hpp"
#include "history/prefilter.hpp"
#include "history/search.hpp"
#include "history_fixture.hpp"

namespace orvane::history {
namespace {

using namespace orvane::history_testing;
using prefilter::Level;
using prefilter::level_name;
using prefilter::make_plan;
using prefilter::next_event;
using prefilter::supported_levels;

constexpr std::size_t none = std::string_view::npos;

// The scan of `bytes` from a heap block of exactly their size (so a read past the end is an
// AddressSanitizer error), starting `shift` bytes into the block.
std::size_t scan(std::string_view bytes, std::string_view needle, bool case_sensitive, Level level,
                 std::size_t shift = 0) {
    auto plan = make_plan(std::string(needle), case_sensitive, false);
    EXPECT_FALSE(plan.key.empty()) << needle;
    plan.level = level;
    const std::size_t size = shift + bytes.size();
    auto block = std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size);
    std::memset(block.get(), '.', shift);
    if (!bytes.empty()) std::memcpy(block.get() + shift, bytes.data(), bytes.size());
    return next_event(block.get() + shift, bytes.size(), plan);
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) out += c;
        else out += "\\x" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
    }
    return out;
}

TEST(PrefilterLevels, NarrowestFirstAndPlansTakeTheWidest) {
    const auto levels = supported_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), Level::Scalar);
#if defined(__x86_64__)
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[1], Level::Sse2);
    EXPECT_EQ(make_plan("needle", true, false).level, levels.back());
#endif
    for (const auto level : levels) std::printf("scanner level run here: %s\n", level_name(level));
}

// A filler that holds no event for any needle below: no letter of theirs, no backslash, no
// lead byte of a folding hazard.
std::string filler(std::size_t n) {
    static constexpr std::string_view pattern = "0123456789.,;:+=<>[] ";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += pattern[i % pattern.size()];
    return out;
}

// Each needle (or hazard) written at every offset of a 200-byte buffer: across the ends of the
// 16-, 32- and 64-byte steps and at the first byte, with the buffer starting at different
// alignments; and the buffer cut right behind it, so that it ends at the last byte of buffers of
// every length. Every level must report the offset written.
TEST(PrefilterLevels, EveryOffsetAcrossStepEnds) {
    struct Case {
        const char* name;
        std::string written;
        std::string needle;
        bool case_sensitive;
    };
    const Case cases[] = {
        {"one byte", "q", "q", true},
        {"rare bytes first", "!#abc", "!#abc", true},
        // The two rarest bytes at the end stretch how far ahead each step reads.
        {"rare bytes last", "eeee!#", "eeee!#", true},
        {"letters in either case", "QuIzZeS", "quizzes", false},
        {"capital letters", "QUIZZES", "quizzes", false},
        {"non-ASCII needle, exact case", "h\xc3\xa9llo", "h\xc3\xa9llo", true},
        {"printable \\u escape", "\\u0041", "zz", true},
        {"Kelvin sign, ignoring case", "\xe2\x84\xaa", "zz", false},
        {"dotted capital I, ignoring case", "\xc4\xb0", "zz", false},
    };
    constexpr std::size_t size = 200;
    const auto levels = supported_levels();
    for (const auto& c : cases) {
        for (std::size_t at = 0; at + c.written.size() <= size; ++at) {
            std::string bytes = filler(size);
            bytes.replace(at, c.written.size(), c.written);
            const std::string_view cut = std::string_view(bytes).substr(0, at + c.written.size());
            for (const std::size_t shift : {0u, 1u, 7u}) {
                for (const auto level : levels) {
                    ASSERT_EQ(scan(bytes, c.needle, c.case_sensitive, level, shift), at)
                        << c.name << " at " << at << ", shift " << shift << ", " << level_name(level);
                    ASSERT_EQ(scan(cut, c.needle, c.case_sensitive, level, shift), at)
                        << c.name << " at the end, " << at << ", shift " << shift << ", " << level_name(level);
                }
            }
        }
    }
}

// Buffers whose answer is not simply where something was written.
TEST(PrefilterLevels, SameAnswerOnEdgeCases) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string needle;
        bool case_sensitive;
        std::size_t expected;
    };
    const std::string f64 = filler(64);
    const std::string f100 = filler(100);
    const Case cases[] = {
        {"empty file", "", "q", true, none},
        {"query longer than the file", "zebra", "zebra-crossing", true, none},
        {"file holds the query's start only", f100 + "zebra-crossin", "zebra-crossing", true, none},
        {"no match in many steps", filler(1000), "zebra", false, none},
        {"last byte", f100 + "q", "q", true, 100},
        {"first byte", "q" + f100, "q", true, 0},
        {"exact case misses other case", f64 + "QUIZ" + f64, "quiz", true, none},
        {"rare bytes right, rest wrong, then a match", f64 + "!#xbc" + f64 + "!#abc", "!#abc", true, 133},
        {"first of two matches", f64 + "quiz" + f64 + "quiz", "quiz", true, 64},
        // Bytes that equal a letter once 0x20 is set are not that letter.
        {"bytes that are not letters, ignoring case", std::string(130, '\xc1') + std::string(2, 'A'), "a", false, 130},
        {"byte 0x80 apart from the needle's", std::string(130, ')') + "\xa9", "\xa9", true, 130},
        {"\\u escape of a control character", f64 + "\\u001f" + f64, "zz", true, none},
        {"\\u escape cut by the end", f100 + "\\u004", "zz", true, none},
        {"backslash without u", f100 + "\\n\\t\\\\", "zz", true, none},
        {"Kelvin sign, exact case", f64 + "\xe2\x84\xaa" + f64, "zz", true, none},
        {"Kelvin sign cut by the end", f100 + "\xe2\x84", "zz", false, none},
        {"other three-byte characters", f64 + "\xe2\x84\xa2\xe2\x82\xac" + f64, "zz", false, none},
        {"dotted capital I cut by the end", f100 + "\xc4", "zz", false, none},
        {"hazard before the key", f64 + "\\u0041" + f64 + "zz", "zz", true, 64},
    };
    const auto levels = supported_levels();
    for (const auto& c : cases) {
        for (const auto level : levels) {
            EXPECT_EQ(scan(c.bytes, c.needle, c.case_sensitive, level), c.expected)
                << c.name << ", " << level_name(level) << ": " << printable(c.bytes);
        }
    }
}

// The whole transcript search at each level: the same hit and snippet, or the same miss.
TEST(PrefilterLevels, TranscriptSearchAgreesAtEveryLevel) {
    struct Case {
        std::string name;
        std::string body;
        std::string query;
        bool case_sensitive;
        bool found;
    };
    std::vector<Case> cases = {
        {"empty file", "", "hello", false, false},
        {"query longer than the file", claude_user("hi"), std::string(300, 'h'), false, false},
        {"no match", claude_user("nothing here") + claude_assistant({"nor here"}), "zebra", false, false},
        // The file's first byte opens the first record, and its last closes the last one.
        {"first byte", claude_user("{braces}"), "{", false, true},
        {"last byte, no final newline", claude_user("x") + R"({"type":"user","message":{"content":"end}"}})", "}", true,
         true},
        {"ASCII, ignoring case", claude_user("Say HeLLo"), "hello", false, true},
        {"ASCII, exact case", claude_user("Say HeLLo"), "hello", true, false},
        {"non-ASCII, ignoring case", claude_user("\xc3\x89" "COLE ouverte"), "\xc3\xa9" "cole", false, true},
        {"non-ASCII, exact case", claude_user("\xc3\x89" "COLE ouverte"), "\xc3\xa9" "cole", true, false},
        {"Kelvin sign, ignoring case", claude_user("\xe2\x84\xaa" "elvin"), "kelvin", false, true},
        {"escaped letter", R"({"type":"user","message":{"content":"\u0048ello"}})" "\n", "hello", false, true},
    };
    // The needle crossing each step end: the text moved one byte further every line.
    for (std::size_t pad = 0; pad < 70; ++pad) {
        cases.push_back({"needle after " + std::to_string(pad) + " bytes",
                         claude_user("no") + claude_user(std::string(pad, ' ') + "Zebra crossing"), "zebra crossing",
                         false, true});
    }
    Home home;
    const auto levels = supported_levels();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto file = home.transcript("-p", "s-" + std::to_string(i), c.body);
        const std::string needle = c.case_sensitive ? c.query : lower_case(c.query);
        const auto widest = search_claude_transcript(file, needle, c.case_sensitive, false);
        EXPECT_EQ(widest.has_value(), c.found) << c.name;
        for (const auto level : levels) {
            EXPECT_EQ(search_claude_transcript(file, needle, c.case_sensitive, false, level), widest)
                << c.name << ", " << level_name(level);
        }
    }
}

}  // namespace
}  // namespace orvane::history
