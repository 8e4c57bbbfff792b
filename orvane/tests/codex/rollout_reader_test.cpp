// The rollout line reader, the header scanner and the file fingerprints.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codex/rollout_reader.hpp"
#include "codex_fixture.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
namespace cache = support::cache;

// Tests how rollout files are read, from raw bytes up to record headers. One group feeds single
// lines to the header scan, the relevance rule and the stricter decoder that works on parsed JSON.
// Another holds the FNV-1a hash to a byte-by-byte form, and the file signature and line reader
// tests then use that hash for their expected values. The reader tests write temporary files and
// call next_head before finish_line for each line, checking that offset and hash advance over
// complete lines. This helper wraps its fields in an optional so they compare directly with a scan
// result.
std::optional<RolloutEventHeader> header(std::optional<std::string> timestamp, std::optional<std::string> type,
                                         std::optional<std::string> payload_type) {
    return RolloutEventHeader{std::move(timestamp), std::move(type), std::move(payload_type)};
}

TEST(HeaderScan, ClassifiesRecordsFromTheirFirstBytes) {
    struct Case {
        std::string name;
        std::string line;
        // An empty optional means the scan rejected the line. A header whose fields are empty
        // means the line was accepted but those values were missing or not reached.
        std::optional<RolloutEventHeader> expected;
    };
    // As the first value in the object, this long string has to be skipped before the scan can
    // reach the type.
    const std::string big(100'000, 'x');
    // Key order decides what is reported. An event_msg is settled by its type, so a timestamp
    // after it stays empty, while a response_item also needs its payload, so a line cut before the
    // payload is rejected. A payload that comes before the type is passed over and its own type is
    // not reported.
    const std::vector<Case> cases{
        {"event", R"({"timestamp":"T1","type":"event_msg","payload":{"type":"task_started"}})", header("T1", "event_msg", {})},
        {"response item", R"({"timestamp":"T1","type":"response_item","payload":{"type":"message","role":"user"}})",
         header("T1", "response_item", "message")},
        // Real Codex writes an "ordinal" between the timestamp and the type.
        {"ordinal", R"({"timestamp":"T1","ordinal":7,"type":"response_item","payload":{"type":"function_call"}})",
         header("T1", "response_item", "function_call")},
        {"payload type after other keys", R"({"type":"response_item","payload":{"id":{"a":[1,2]},"type":"reasoning"}})",
         header({}, "response_item", "reasoning")},
        {"type before timestamp", R"({"type":"event_msg","timestamp":"T1","payload":{}})", header({}, "event_msg", {})},
        {"payload before type", R"({"timestamp":"T1","payload":{"type":"message"},"type":"response_item"})",
         header("T1", "response_item", {})},
        {"numeric payload type", R"({"type":"response_item","payload":{"type":5}})", header({}, "response_item", {})},
        {"payload not an object", R"({"type":"response_item","payload":"message"})", header({}, "response_item", {})},
        {"escaped quote", R"({"timestamp":"a\"b","ty\"pe":1,"type":"x\u0041"})", header("a\"b", "xA", {})},
        {"no type", R"({"timestamp":"T1","other":[true,null,{"k":"v"}]})", header("T1", {}, {})},
        {"empty object", "{}", header({}, {}, {})},
        {"big payload first", R"({"payload":")" + big + R"(","type":"event_msg"})", header({}, "event_msg", {})},
        {"timestamp not a string", R"({"timestamp":5,"type":"event_msg"})", std::nullopt},
        {"type not a string", R"({"type":null})", std::nullopt},
        {"not an object", R"(["type","event_msg"])", std::nullopt},
        {"not JSON", "hello", std::nullopt},
        {"cut in a key", R"({"timestamp":"T1","ty)", std::nullopt},
        {"cut before the payload", R"({"timestamp":"T1","type":"response_item")", std::nullopt},
        {"lone surrogate", R"({"timestamp":"\ud800","type":"event_msg"})", std::nullopt},
        {"invalid UTF-8", "{\"timestamp\":\"\xff\",\"type\":\"event_msg\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_monitor_header(c.line), c.expected) << c.name;
    }
}

// For a response_item the payload type decides, and only message passes here; a missing payload
// type counts as not relevant. The dereference relies on header always returning a filled
// optional.
TEST(HeaderScan, RelevanceFollowsTheRecordAndPayloadTypes) {
    EXPECT_TRUE(monitor_record_is_relevant(*header({}, "event_msg", {})));
    EXPECT_TRUE(monitor_record_is_relevant(*header({}, "session_meta", {})));
    EXPECT_TRUE(monitor_record_is_relevant(*header({}, "turn_context", {})));
    EXPECT_TRUE(monitor_record_is_relevant(*header({}, "response_item", "message")));
    EXPECT_FALSE(monitor_record_is_relevant(*header({}, "response_item", "function_call")));
    EXPECT_FALSE(monitor_record_is_relevant(*header({}, "response_item", {})));
    EXPECT_FALSE(monitor_record_is_relevant(*header({}, "token_usage_record", {})));
    EXPECT_FALSE(monitor_record_is_relevant(*header("T", {}, {})));
}

TEST(FileSignature, HashesTheHeadAndTailOfAPrefix) {
    TempDir dir;
    std::string bytes;
    // The alphabet repeats every 26 bytes, which does not divide the window offsets used below.
    // Offsets 0, 1904 and 5904 fall on a, g and c, so a tail taken from the wrong place gives a
    // different hash.
    for (int i = 0; i < 10'000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    write_file(dir / "f", bytes);
    write_file(dir / "empty", "");

    // With no bytes to fold in, both hashes stay at the starting basis. An empty file therefore
    // still has a signature, unlike the missing file below.
    EXPECT_EQ(*file_signature(dir / "empty", 100), std::pair(FNV_OFFSET_BASIS, FNV_OFFSET_BASIS));
    const std::string_view all(bytes);
    // The limit is larger than the file, so the prefix is all 10,000 bytes and the tail starts at
    // 10,000 - 4096 = 5904.
    EXPECT_EQ(*file_signature(dir / "f", 1'000'000),
              std::pair(fnv1a(FNV_OFFSET_BASIS, all.substr(0, 4096)), fnv1a(FNV_OFFSET_BASIS, all.substr(5904))));
    // A prefix shorter than 4096 bytes is both head and tail, so the two hashes are equal.
    EXPECT_EQ(*file_signature(dir / "f", 3000),
              std::pair(fnv1a(FNV_OFFSET_BASIS, all.substr(0, 3000)), fnv1a(FNV_OFFSET_BASIS, all.substr(0, 3000))));
    // The tail ends at the limit, not at the end of the file: 6000 - 4096 = 1904. Head and tail
    // overlap here, in bytes 1904 to 4095.
    EXPECT_EQ(*file_signature(dir / "f", 6000),
              std::pair(fnv1a(FNV_OFFSET_BASIS, all.substr(0, 4096)), fnv1a(FNV_OFFSET_BASIS, all.substr(1904, 4096))));
    EXPECT_FALSE(file_signature(dir / "missing", 10));
    EXPECT_EQ(fnv1a(FNV_OFFSET_BASIS, "a"), 0xaf63dc4c8601ec8cULL);  // the published test vector
}

// The definition, one byte at a time, against which the fast form is held.
std::uint64_t fnv1a_by_definition(std::uint64_t state, std::string_view bytes) {
    // The byte must be unsigned: a signed char above 0x7f would be sign-extended and flip the
    // upper bits of the state as well. The product wraps modulo 2^64.
    for (const unsigned char c : bytes) state = (state ^ c) * FNV_PRIME;
    return state;
}

TEST(Fnv1a, EqualsTheDefinitionForEveryLengthStartAndState) {
    // Random bytes and runs of one byte (all zeros and all ones stress the carries of the low
    // byte), every length across several wide blocks, starts that are not aligned, and states
    // that include every low byte.
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    // A xorshift generator with a fixed start, so a failure repeats on the next run. The seed must
    // not be zero, because zero would map to itself forever.
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    std::string random(8192, '\0');
    for (auto& c : random) c = static_cast<char>(next());
    const std::vector<std::string> sources = {random, std::string(8192, '\0'), std::string(8192, '\xff'),
                                              std::string(8192, '\n')};
    std::vector<std::uint64_t> states = {FNV_OFFSET_BASIS, 0, ~0ULL};
    // Steps of 17 give the sixteen low bytes 0x00, 0x11 and so on up to 0xff, under random upper
    // bits. With the three fixed values that makes 19 states.
    for (int low = 0; low < 256; low += 17) states.push_back((next() & ~0xffULL) | static_cast<std::uint64_t>(low));
    for (const auto& source : sources) {
        const std::string_view all(source);
        std::size_t turn = 0;
        // Each length up to 1300 is tried, then every 97th, ending at 3240. Even from start 63
        // that stays inside the 8192 bytes, so substr never shortens the input.
        for (std::size_t length = 0; length <= 3300; length += (length < 1300 ? 1 : 97)) {
            for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
                const auto bytes = all.substr(start, length);
                for (int k = 0; k < 3; ++k) {
                    // The turn counter runs on across lengths, so each length uses the next nine
                    // of the 19 states and the pairing of length and state keeps shifting.
                    const auto state = states[turn++ % states.size()];
                    // ASSERT ends the test at the first mismatch instead of reporting thousands of
                    // them.
                    ASSERT_EQ(fnv1a(state, bytes), fnv1a_by_definition(state, bytes))
                        << "length " << length << " start " << start << " state " << state;
                }
            }
        }
        // Long inputs, and a hash continued piecewise over uneven splits.
        EXPECT_EQ(fnv1a(FNV_OFFSET_BASIS, all), fnv1a_by_definition(FNV_OFFSET_BASIS, all));
        std::uint64_t piecewise = FNV_OFFSET_BASIS;
        // The pieces are 1, 4, 13, 40 bytes and so on. The last starts at 4916 with a step of
        // 9841, and substr cuts it to the 3276 bytes left.
        for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 + 1) {
            piecewise = fnv1a(piecewise, all.substr(at, step));
        }
        EXPECT_EQ(piecewise, fnv1a_by_definition(FNV_OFFSET_BASIS, all));
    }
}

// Reads every complete line of a file with the given capture.
struct ReadLines {
    std::vector<RolloutLine> lines;
    // Text is copied into strings because the reader is local to read_lines and is gone when the
    // tests compare.
    std::vector<std::string> wholes;
    std::vector<std::string> heads;
    std::uint64_t offset = 0;
    std::uint64_t hash = 0;
};

ReadLines read_lines(const fs::path& path, Capture capture, std::size_t limit) {
    auto file = cache::open_regular(path);
    EXPECT_TRUE(file);
    RolloutLineReader reader(*file, 0, FNV_OFFSET_BASIS);
    ReadLines out;
    for (;;) {
        // The result has two layers: the outer one tells whether the read worked, the inner one
        // whether there is another line. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value, so the breaks below end the loop on failure.
        auto more = reader.next_head();
        EXPECT_TRUE(more);
        if (!more || !*more) break;
        out.heads.emplace_back(reader.head());
        RolloutLine line;
        auto done = reader.finish_line(capture, limit, line);
        EXPECT_TRUE(done);
        if (!done || !*done) {
            // The head was stored before it was known whether the line is complete. Dropping it
            // keeps heads and lines at matching indexes.
            out.heads.pop_back();
            break;
        }
        out.wholes.emplace_back(line.whole ? std::string(*line.whole) : std::string("<none>"));
        out.lines.push_back(line);
    }
    out.offset = reader.offset();
    out.hash = reader.hash();
    return out;
}

TEST(LineReader, HoldsTheHeadOrTheWholeLineAndHashesEveryByte) {
    TempDir dir;
    const std::string long_line = std::string(10'000, 'y') + "\n";
    // Spans more than three read windows and is longer than the 65536 limit passed below, while
    // long_line stays under that limit.
    const std::string huge_line = std::string(RolloutLineReader::WINDOW_BYTES * 3 + 17, 'z') + "\n";
    const std::string content = "short\n" + long_line + huge_line + "\n" + "unfinished";
    write_file(dir / "f", content);
    const std::string complete = content.substr(0, content.size() - std::string("unfinished").size());

    for (const Capture capture : {Capture::Head, Capture::Whole, Capture::Upto}) {
        const auto read = read_lines(dir / "f", capture, 65536);
        // Four complete lines: short, long, huge and the empty one, which consists of its newline
        // alone. The indexes below depend on this count.
        ASSERT_EQ(read.lines.size(), 4u);
        // The unfinished last line is never consumed.
        EXPECT_EQ(read.offset, complete.size());
        EXPECT_EQ(read.hash, fnv1a(FNV_OFFSET_BASIS, complete));
        // The head is at most 4096 bytes of a line, whatever the capture mode.
        EXPECT_EQ(read.heads[1], long_line.substr(0, 4096));
        EXPECT_EQ(read.heads[2], huge_line.substr(0, 4096));
        EXPECT_EQ(read.lines[1].start, 6u);
        EXPECT_EQ(read.lines[1].length, long_line.size());
        EXPECT_EQ(read.lines[2].length, huge_line.size());
        EXPECT_EQ(read.lines[3].length, 1u);
        switch (capture) {
            // Head never hands out the whole line, and overflowed tells whether the line was
            // longer than its head.
            case Capture::Head:
                EXPECT_EQ(read.wholes[0], "<none>");
                EXPECT_FALSE(read.lines[0].overflowed);
                EXPECT_TRUE(read.lines[1].overflowed);
                EXPECT_TRUE(read.lines[2].overflowed);
                break;
            // Whole ignores the limit, so even the huge line comes back complete.
            case Capture::Whole:
                EXPECT_EQ(read.wholes[1], long_line);
                EXPECT_EQ(read.wholes[2], huge_line);
                EXPECT_FALSE(read.lines[2].overflowed);
                break;
            // Upto gives the whole line only within the limit: 10,001 bytes fit in 65536, the huge
            // line does not. Offset and hash still advance over the line that was not kept.
            case Capture::Upto:
                EXPECT_EQ(read.wholes[1], long_line);
                EXPECT_EQ(read.wholes[2], "<none>");
                EXPECT_TRUE(read.lines[2].overflowed);
                break;
        }
    }
}

TEST(LineReader, ResumesAtAnOffsetWithTheHashGiven) {
    TempDir dir;
    write_file(dir / "f", "one\ntwo\nthree\n");
    auto file = cache::open_regular(dir / "f");
    const std::uint64_t seed = fnv1a(FNV_OFFSET_BASIS, "one\n");
    // The reader does not go back over the first four bytes, so the caller must supply the hash of
    // exactly those bytes. Otherwise the final hash would not match that of the full file.
    RolloutLineReader reader(*file, 4, seed);
    RolloutLine line;
    ASSERT_TRUE(*reader.next_head());
    EXPECT_EQ(reader.head(), "two\n");
    ASSERT_TRUE(*reader.finish_line(Capture::Whole, 0, line));
    EXPECT_EQ(line.start, 4u);
    ASSERT_TRUE(*reader.next_head());
    ASSERT_TRUE(*reader.finish_line(Capture::Head, 0, line));
    // At the end of the file the read succeeds but reports no line. The offset is then 4 + 4 + 6 =
    // 14.
    EXPECT_FALSE(*reader.next_head());
    EXPECT_EQ(reader.offset(), 14u);
    EXPECT_EQ(reader.hash(), fnv1a(FNV_OFFSET_BASIS, "one\ntwo\nthree\n"));
}

TEST(ConversationHeaderDecode, ReadsTheEnvelopeStrictly) {
    support::json::Parser parser;
    const auto decode = [&](std::string_view line) { return decode_conversation_header(*parser.parse(line)); };
    auto h = decode(R"({"timestamp":"T","type":"response_item","payload":{"type":"message","x":1}})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->timestamp, "T");
    EXPECT_EQ(h->record_type, "response_item");
    EXPECT_EQ(h->payload_type, "message");
    h = decode(R"({"type":"event_msg","payload":null})");
    // A null payload is accepted as having no type, but a string payload is refused, although the
    // header scan accepts that. A repeated key is refused too, rather than letting one of the two
    // values win.
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->payload_type);
    EXPECT_FALSE(decode(R"({"type":"event_msg","payload":"text"})"));
    EXPECT_FALSE(decode(R"({"type":5})"));
    EXPECT_FALSE(decode(R"({"type":"a","type":"b"})"));
    EXPECT_FALSE(decode(R"([1])"));
}

}  // namespace
}  // namespace orvane::codex
