// The cost scan of one Claude Code transcript, over real files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cost/scan.hpp"
#include "cost_fixture.hpp"

namespace orvane::cost {
namespace {

using namespace cost_testing;

// A sorts before B as text, so in a sorted scan the records of A come first.
constexpr const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* B = "bbbbbbbb-0000-4000-8000-000000000002";

class Scan : public ::testing::Test {
protected:
    // Writes the content as a transcript and scans it. The path is the same for each call within a
    // test, so a loop over cases relies on the new content replacing the old.
    std::vector<SessionCostRecord> scan(const std::string& content) {
        const auto path = dir_ / "project" / "transcript-1.jsonl";
        write_file(path, content);
        auto records = scan_file(path);
        // The tests pick records by index, so the order is fixed here instead of being left to
        // scan_file. By date text, "unknown" comes after the real dates.
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return std::tie(a.sessionId, a.date) < std::tie(b.sessionId, b.date);
        });
        return records;
    }
    TempDir dir_;
};

// The default ids are the same for each call, so two replies built with them count as one. A test
// that wants both counted must pass different ids, or nullopt for at least one of the two.
Reply reply(const char* session, Usage usage, std::optional<std::string> id = "msg_1",
            std::optional<std::string> request = "req_1") {
    Reply r;
    r.session = session;
    r.usage = std::move(usage);
    r.message_id = id;
    r.request_id = request;
    return r;
}

TEST_F(Scan, AReplyWrittenAsTwoLinesCountsOnce) {
    // Claude Code writes a reply holding text and a tool call as two lines with one usage.
    const auto first = reply(A, {1'000'000, 10});
    // The copy keeps both ids and the usage and differs in its text alone. Counted twice, the
    // input would be 2,000,000.
    auto second = first;
    second.text = "tool call";
    const auto records = scan(claude_prompt(A, "Fix it", "2026-11-30T10:00:00.000Z") + claude_reply(first) +
                              claude_reply(second));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].inputTokens, 1'000'000u);
    EXPECT_EQ(records[0].outputTokens, 10u);
    EXPECT_EQ(records[0].totalTokens, 1'000'010u);
    // A million input tokens at 3 dollars per million, and 10 output tokens at 15 per million:
    // 3.00015.
    EXPECT_DOUBLE_EQ(records[0].cost, 3.0 + 10 * 15 / 1e6);
}

TEST_F(Scan, LinesLackingAnIdCountEachTime) {
    const struct {
        std::optional<std::string> id, request;
    } cases[] = {{std::nullopt, "req_1"}, {"msg_1", std::nullopt}, {std::nullopt, std::nullopt}, {"", "req_1"}};
    // A line is recognised as a repeat by its message id and request id together. With either one
    // missing, or the message id empty, there is nothing to compare by, so the identical second
    // line counts again: 100 + 100.
    for (const auto& c : cases) {
        auto r = reply(A, {100, 1});
        r.message_id = c.id;
        r.request_id = c.request;
        const auto records = scan(claude_reply(r) + claude_reply(r));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].inputTokens, 200u) << c.id.value_or("-") << " " << c.request.value_or("-");
    }
    // Two replies of one request with different message ids are two replies.
    EXPECT_EQ(scan(claude_reply(reply(A, {100, 1}, "msg_1")) + claude_reply(reply(A, {100, 1}, "msg_2")))[0].inputTokens,
              200u);
}

TEST_F(Scan, RecordFieldsOfOneGroup) {
    // 100,000 output tokens come to 15 dollars here, which is 150 per million at the "fast" speed.
    // The other reply costs 3.0 for its input and 0.0006 for 2,000 cached tokens, so opus names
    // the record although it has far fewer tokens.
    auto opus = reply(A, {0, 100'000}, "msg_2", "req_2");
    opus.model = "claude-opus-4-6";
    opus.usage.speed = "fast";
    opus.timestamp = "2026-11-30T10:00:05.000Z";
    const auto records = scan(claude_prompt(A, "Fix the parser", "2026-11-30T10:00:00.000Z", "/home/dev/alpha") +
                              claude_reply(reply(A, {1'000'000, 0, 0, 2'000})) + claude_reply(opus));
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.sessionId, A);
    EXPECT_EQ(r.project, "/home/dev/alpha");
    EXPECT_EQ(r.projectName, "alpha");
    EXPECT_EQ(r.model, "claude-opus-4-6");  // 15 dollars against 3.0006
    EXPECT_EQ(r.provider, "claudeCode");
    EXPECT_FALSE(r.surface);
    EXPECT_FALSE(r.agentKind);
    EXPECT_DOUBLE_EQ(r.cost, 3.0006 + 15.0);
    EXPECT_TRUE(r.costAvailable);
    EXPECT_EQ(r.inputTokens, 1'000'000u);
    EXPECT_EQ(r.cachedInputTokens, 2'000u);
    EXPECT_EQ(r.outputTokens, 100'000u);
    EXPECT_EQ(r.reasoningOutputTokens, 0u);
    // Input and output only, 1,000,000 + 100,000: the 2,000 cached tokens are reported in their
    // own field and left out of the total.
    EXPECT_EQ(r.totalTokens, 1'100'000u);
    // The time of the earliest reply. The prompt at 10:00:00 does not count, nor does the opus
    // reply at 10:00:05 move it.
    EXPECT_EQ(r.timestamp, "2026-11-30T10:00:01.000Z");
    EXPECT_EQ(r.date, "2026-11-30");
    EXPECT_EQ(r.sessionName, "Fix the parser");
}

TEST_F(Scan, LinesThatAddNothing) {
    auto synthetic = reply(A, {500, 5}, "msg_s", "req_s");
    synthetic.model = "<synthetic>";
    auto no_session = reply("", {500, 5}, "msg_n", "req_n");
    const std::string no_usage =
        line({{"type", "assistant"}, {"message", {{"id", "m"}, {"model", "claude-sonnet-4"}, {"content", "x"}}},
              {"timestamp", "2026-11-30T10:00:00Z"}, {"sessionId", A}});
    const std::string other_type =
        line({{"type", "system"}, {"message", {{"usage", {{"input_tokens", 7}}}}}, {"sessionId", A}});
    // The lines to be ignored come first, and those with usage carry counts of 500 or 7 that would
    // show in the sum. Neither the text that is no JSON nor the empty line may end the reading,
    // since the one valid reply stands last.
    const auto records = scan(claude_reply(synthetic) + claude_reply(no_session) + no_usage + other_type + "not json\n" +
                              "\n" + claude_reply(reply(A, {1, 1})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].inputTokens, 1u);
    EXPECT_EQ(records[0].model, "claude-sonnet-4-5-20250929");
}

TEST_F(Scan, UsageWithoutModelOrCountsIsUnknownAndUnpriced) {
    // The counts are judged one by one: -3 and 1.5 are no token counts and are read as 0, while
    // the 12 beside them is kept. Without a model there is no price, so the record gets cost 0 and
    // costAvailable false, but it is not dropped.
    const std::string line_text =
        line({{"type", "assistant"},
              {"message", {{"usage", {{"input_tokens", 12}, {"output_tokens", -3}, {"cache_read_input_tokens", 1.5},
                                      {"cache_creation_input_tokens", 1e3}}}}},
              {"timestamp", "2026-11-30T10:00:00Z"},
              {"sessionId", A}});
    const auto records = scan(line_text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model, "unknown");
    EXPECT_FALSE(records[0].costAvailable);
    EXPECT_EQ(records[0].cost, 0.0);
    EXPECT_EQ(records[0].inputTokens, 12u);
    EXPECT_EQ(records[0].outputTokens, 0u);
    EXPECT_EQ(records[0].cachedInputTokens, 0u);
}

TEST_F(Scan, PricedAndUnpricedInOneGroup) {
    std::string lines;
    // Without ids the ten equal replies are not taken for repeats of one.
    for (int i = 0; i < 10; ++i) lines += claude_reply(reply(A, {1000, 0}, std::nullopt, std::nullopt));
    for (int i = 0; i < 5; ++i) {
        auto r = reply(A, {100'000, 0}, std::nullopt, std::nullopt);
        r.model = "glm-4.6";
        lines += claude_reply(r);
    }
    const auto records = scan(lines);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].costAvailable);
    // 1,000 tokens at 3 dollars per million are 0.003 each. The glm replies add no cost but do add
    // their tokens: 10 * 1,000 + 5 * 100,000 = 510,000.
    EXPECT_DOUBLE_EQ(records[0].cost, 10 * 0.003);
    // The model is chosen by cost, not by tokens: glm has 500,000 of them against 10,000.
    EXPECT_EQ(records[0].model, "claude-sonnet-4-5-20250929");
    EXPECT_EQ(records[0].inputTokens, 510'000u);
}

TEST_F(Scan, DatesAroundMidnightAndUnknown) {
    // The inputs are 1, 2, 4 and 8, so a sum tells which replies went into it.
    auto late = reply(A, {1, 0}, "m1", "r1");
    late.timestamp = "2026-11-30T23:59:59.000Z";
    auto early = reply(A, {2, 0}, "m2", "r2");
    early.timestamp = "2026-12-01T00:00:01.000Z";
    auto none = reply(A, {4, 0}, "m3", "r3");
    none.timestamp = "";
    auto split = reply(A, {8, 0}, "m4", "r4");
    split.timestamp = "2026-11-3\u00e9T00:00";  // the 10th byte starts a character that goes on
    const auto records = scan(claude_prompt(A, "Midnight", "2026-11-30T23:59:58.000Z") + claude_reply(late) +
                              claude_reply(early) + claude_reply(none) + claude_reply(split));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].date, "2026-11-30");
    EXPECT_EQ(records[1].date, "2026-12-01");
    EXPECT_EQ(records[2].date, "unknown");
    EXPECT_EQ(records[2].inputTokens, 12u);
    EXPECT_EQ(records[2].timestamp, "");  // the smallest of "" and the split text
    // Name and project belong to the session, so they reach the records of the other dates too,
    // although the prompt was written on the first day.
    for (const auto& r : records) {
        EXPECT_EQ(r.sessionName, "Midnight");
        EXPECT_EQ(r.project, "/home/dev/alpha");
    }
}

TEST_F(Scan, SessionNames) {
    // Forty characters are the most a name keeps: the first case passes whole, and the second, one
    // longer, is cut to forty with an ellipsis added.
    const std::string forty(40, 'p');
    struct Case {
        std::string lines;
        std::string name;
    };
    // Has no text to name the session by, so the prompt after it must still get its chance.
    const std::string image_only = line({{"type", "user"},
                                         {"message", {{"role", "user"}, {"content", {{{"type", "image"}, {"source", "x"}}}}}},
                                         {"sessionId", A}});
    // The text blocks are joined with a space, and the tool result between them is left out.
    const std::string blocks = line({{"type", "user"},
                                     {"message", {{"role", "user"},
                                                  {"content", {{{"type", "text"}, {"text", "one"}},
                                                               {{"type", "tool_result"}, {"content", "x"}},
                                                               {{"type", "text"}, {"text", "two"}}}}}},
                                     {"sessionId", A}});
    // A title beats a prompt, and the last title that isn't empty wins. A prompt that is just a
    // command tag is passed over for the next one, and a reminder is cut out with the gap around
    // it closed to one space.
    const Case cases[] = {
        {claude_prompt(A, forty, "t"), forty},
        {claude_prompt(A, forty + "q", "t"), forty + "\u2026"},
        {claude_prompt(A, "First", "t") + claude_title(A, "Named") + claude_title(A, "Renamed") + claude_title(A, ""),
         "Renamed"},
        {image_only + claude_prompt(A, "After the image", "t"), "After the image"},
        {blocks, "one two"},
        {claude_prompt(A, "<command-name>/clear</command-name>", "t") + claude_prompt(A, "Real prompt", "t"),
         "Real prompt"},
        {claude_prompt(A, "Look <system-reminder>ignore</system-reminder> here", "t"), "Look here"},
        {claude_prompt(B, "Other session's prompt", "t"), ""},
    };
    for (const auto& c : cases) {
        // The reply is what brings a record into being; the prompt of session B, which has no
        // reply, adds none.
        const auto records = scan(c.lines + claude_reply(reply(A, {1, 1})));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].sessionName, c.name) << c.lines;
    }
}

TEST_F(Scan, InvalidUtf8EndsTheReading) {
    std::string lines;
    // 499 replies of one token each, so the sum shows how many lines were read. Had the reading
    // gone on, A would have 1,499 and B a record of its own.
    for (int i = 1; i < 500; ++i) lines += claude_reply(reply(A, {1, 0}, std::nullopt, std::nullopt));
    // Line 500 holds a byte that is no UTF-8; what follows is never read.
    lines += "{\"type\":\"user\",\"x\":\"\xff\"}\n";
    lines += claude_reply(reply(A, {1000, 0}, std::nullopt, std::nullopt));
    lines += claude_reply(reply(B, {1000, 0}, std::nullopt, std::nullopt));
    const auto records = scan(lines);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].inputTokens, 499u);
    // A long line is read another way; its bad byte ends the reading too.
    const std::string long_bad = "{\"type\":\"system\",\"x\":\"" + std::string(20'000, 'x') + "\xc0\xaf\"}\n";
    EXPECT_EQ(scan(claude_reply(reply(A, {1, 0}, "m1", "r1")) + long_bad + claude_reply(reply(A, {2, 0}, "m2", "r2")))[0]
                  .inputTokens,
              1u);
}

TEST_F(Scan, CarriageReturnsAndALastLineWithoutLineFeed) {
    auto text = claude_reply(reply(A, {1, 0}, "m1", "r1"));
    // Puts the carriage return before the line feed that ends the text, which makes a CRLF line.
    text.insert(text.size() - 1, "\r");
    auto last = claude_reply(reply(A, {2, 0}, "m2", "r2"));
    // Takes the line feed off the last reply, which must still be counted: 1 + 2 = 3.
    last.pop_back();
    EXPECT_EQ(scan(text + last)[0].inputTokens, 3u);
}

TEST_F(Scan, LongToolResultsOfAKnownSessionAreSkippedButNotThePrompt) {
    // A long user line of a session without a prompt yet still names it; a long one after does not.
    const std::string filler(100'000, 'z');
    const std::string long_prompt = "Long " + filler;
    const std::string tool_result =
        line({{"type", "user"},
              {"message", {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"content", filler}}}}}},
              {"sessionId", A}});
    // The prompt is itself a long line, so passing over long user lines must wait until the
    // session has a name.
    auto records = scan(claude_prompt(A, long_prompt, "t") + tool_result + claude_reply(reply(A, {1, 1})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sessionName, short_name(long_prompt));
    // A long assistant line with usage counts.
    auto big = reply(A, {7, 0}, "m9", "r9");
    // Length alone is no reason to skip a line: this one is as long as the tool result, but its 7
    // tokens must be counted.
    big.text = filler;
    records = scan(claude_prompt(A, "short", "t") + tool_result + claude_reply(big));
    EXPECT_EQ(records[0].inputTokens, 7u);
    // Escaped names are still recognised.
    const std::string escaped =
        R"({"type":"\u0075ser","message":{"role":"user","content":"Escaped )" + filler + R"("},"sessionId":")" + A +
        "\"}\n";
    records = scan(escaped + claude_reply(reply(A, {1, 1})));
    EXPECT_EQ(records[0].sessionName, short_name("Escaped " + filler));
}

TEST(ScanFile, WhatCannotBeReadGivesNothing) {
    TempDir dir;
    // A named pipe nobody writes to must not hang the scan.
    const auto fifo = dir / "a-b.jsonl";
    // Opening a pipe for reading normally blocks until a writer opens it, so a failure here would
    // show as a test that does not end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(scan_file(fifo).empty());
    EXPECT_TRUE(scan_file(dir / "missing-file.jsonl").empty());
    const auto folder = dir / "folder-x.jsonl";
    // On Linux a directory can be opened read-only and fails at the read, so a successful open is
    // not enough to go by.
    std::filesystem::create_directory(folder);
    EXPECT_TRUE(scan_file(folder).empty());
    const auto empty = dir / "empty-x.jsonl";
    write_file(empty, "");
    EXPECT_TRUE(scan_file(empty).empty());
}

TEST(ScanFile, AGigabyteLineIsPassedOver) {
    TempDir dir;
    const auto path = dir / "huge-line.jsonl";
    Reply r;
    r.session = A;
    r.usage = {5, 0};
    // The last line is left open inside a string, so that what is added next becomes part of it.
    write_file(path, claude_reply(r) + "{\"type\":\"user\",\"message\":\"");
    // A sparse gigabyte inside one line, then the line's end and one more reply.
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ::fstat(fd, &st);
        // Growing the file leaves a hole that reads as zero bytes and takes hardly any disk space,
        // so the line is a gigabyte long without a gigabyte being written.
        ASSERT_EQ(::ftruncate(fd, st.st_size + (1LL << 30)), 0);
        ::close(fd);
    }
    // New ids, or the second reply would be dropped as a repeat of the first and the sum would
    // stay at 5.
    r.message_id = "msg_2";
    r.request_id = "req_2";
    r.usage = {6, 0};
    // Closes the string, the object and the line, then adds the reply that shows the reading went
    // on after the long line: 5 + 6 = 11.
    append_file(path, "\"}\n" + claude_reply(r));
    const auto records = scan_file(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].inputTokens, 11u);
}

}  // namespace
}  // namespace orvane::cost
