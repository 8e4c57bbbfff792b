/*
 * Checks how a Pi transcript, a file of one JSON record per line, is reduced to a summary. The
 * first tests take the helpers one at a time: timestamps, text cutting, message content and token
 * usage. The PiSummary fixture then writes whole transcripts into a temporary home and summarises
 * them at a chosen `now`, since waiting for input depends on the time passed as well as on the
 * records. The last tests do the same with captured transcripts, stored under names built from
 * their session ids because the id is read from the file name.
 */
#include "pi/transcript.hpp"

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pi_fixture.hpp"
#include "support/time.hpp"

namespace orvane::pi {
namespace {

using namespace pi_testing;

// The parse result is dereferenced unchecked, so pass nothing but valid RFC 3339 text.
std::int64_t ms_of(std::string_view rfc3339) {
    return support::time::to_unix_millis(*support::time::parse_rfc3339(rfc3339));
}

// Well after every fixture time: every finished turn is quiet.
const std::int64_t LATER = ms_of("2026-01-02T00:00:00Z");

// The way a number is written picks its unit: 42 is 42 ms, while 0.25 is a quarter of a second,
// 250 ms. Text must be a full date and time; a date alone gives nothing.
TEST(PiTimestamp, ReadsTextAndNumbers) {
    struct Case {
        std::string json;
        std::optional<std::int64_t> ms;
    };
    // Worked values: 23:59:59.9999 in 1969 is 0.1 ms before the epoch and rounds down to -1, not
    // to 0. Half past midnight at +01:00 in year 0 is 23:30 UTC the day before, 1'800'000 ms less
    // than the case above it.
    const Case cases[] = {
        {"42", 42},
        {"-5", -5},
        {"0.25", 250},
        {"1.0", 1000},
        {R"("2026-01-01T12:00:00+02:00")", ms_of("2026-01-01T10:00:00Z")},
        {R"("2026-01-01T10:00:00.5Z")", ms_of("2026-01-01T10:00:00Z") + 500},
        // Every time the text can write, beyond the range of a nanosecond instant too; a fraction
        // below the millisecond goes toward the past, before 1970 as after.
        {R"("0000-01-01T00:00:00Z")", -62'167'219'200'000},
        {R"("0000-01-01T00:30:00+01:00")", -62'167'221'000'000},
        {R"("1600-06-15T12:00:00.0009Z")", -11'661'710'400'000},
        {R"("1969-12-31T23:59:59.9999Z")", -1},
        {R"("9999-12-31T23:59:59.999Z")", 253'402'300'799'999},
        {R"("9999-12-31T23:30:00-01:00")", 253'402'302'600'000},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {R"("yesterday")", std::nullopt},
        {R"("2026-01-01")", std::nullopt},
        {"[1]", std::nullopt},
        {"18446744073709551615", LLONG_MAX},  // beyond the signed range: seconds, saturated
        {"-1e300", LLONG_MIN},
    };
    for (const auto& c : cases) {
        const Json value(c.json);
        EXPECT_EQ(parse_pi_timestamp_ms(value.root()), c.ms) << c.json;
    }
}

// The fraction is written when it isn't zero, and then with three digits: 9 ms becomes .009. One
// millisecond before the epoch borrows from the second, giving 23:59:59.999.
TEST(PiTimestamp, WritesRfc3339InUtc) {
    EXPECT_EQ(millis_to_rfc3339(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(millis_to_rfc3339(250), "1970-01-01T00:00:00.250+00:00");
    EXPECT_EQ(millis_to_rfc3339(-1), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(millis_to_rfc3339(ms_of("2026-03-01T23:05:07Z") + 9), "2026-03-01T23:05:07.009+00:00");
    EXPECT_EQ(millis_to_rfc3339(ms_of("2024-02-29T00:00:00Z")), "2024-02-29T00:00:00+00:00");
    // An instant too far away to be written as a date gives an empty string, not a wrapped-around
    // date.
    EXPECT_EQ(millis_to_rfc3339(LLONG_MAX), "");
    EXPECT_EQ(millis_to_rfc3339(LLONG_MIN), "");
}

// The limit counts characters, not bytes: "hé" is two characters but three bytes in UTF-8, and a
// cut by bytes could split the é.
TEST(PiText, CutsByCharacters) {
    EXPECT_EQ(truncate_chars("héllo", 2), "hé");
    EXPECT_EQ(truncate_chars("日本語", 3), "日本語");
    EXPECT_EQ(truncate_chars("日本語", 0), "");
    EXPECT_EQ(truncate_chars("abc", 10), "abc");
}

TEST(PiText, ReadsMessageContent) {
    const Json blocks(R"({"content":[{"type":"text","text":"a"},{"type":"image","text":"no"},{"type":"text","text":" "},
                          {"type":"text","text":5},"x",{"type":"thinking","thinking":"t"}]})");
    // `message_texts` keeps blocks of type "text" whose text is a string, blank ones included.
    // `tool_result_text` doesn't look at the type, so the image block's "no" is joined in too. The
    // number, the bare string and the thinking block add nothing to either.
    EXPECT_EQ(message_texts(blocks.object()), (std::vector<std::string_view>{"a", " "}));
    EXPECT_EQ(tool_result_text(blocks.object()), "a\nno\n ");
    const Json plain(R"({"content":"just text"})");
    EXPECT_EQ(message_texts(plain.object()), (std::vector<std::string_view>{"just text"}));
    EXPECT_EQ(tool_result_text(plain.object()), "just text");
    // Content that is neither a string nor an array counts as no text at all.
    const Json none(R"({"content":{"text":"object"}})");
    EXPECT_TRUE(message_texts(none.object()).empty());
    EXPECT_EQ(tool_result_text(none.object()), "");

    // "thinking" wins over "text" when it is a string; a number there falls back to "text", and
    // with neither there is no value.
    EXPECT_EQ(pi_thinking_text(Json(R"({"thinking":"deep","text":"t"})").object()), "deep");
    EXPECT_EQ(pi_thinking_text(Json(R"({"thinking":1,"text":"t"})").object()), "t");
    EXPECT_EQ(pi_thinking_text(Json(R"({"type":"thinking"})").object()), std::nullopt);
}

TEST(PiUsage, AddsCountsAndCost) {
    struct Case {
        std::string usage;
        std::uint64_t input, output, cache, reasoning;
        double cost;
    };
    // Negative and non-numeric counts add 0, 7.9 is cut to 7, and 1e30 stops at the largest 64-bit
    // value. Cache reads and writes share one total, 3 + 4 = 7. Cost is taken from a numeric
    // `total`; a string total, or a cost with no total, adds nothing.
    const Case cases[] = {
        {R"({"input":-5})", 0, 0, 0, 0, 1.0},
        {R"({"input":7.9})", 7, 0, 0, 0, 1.0},
        {R"({"input":"3","output":null})", 0, 0, 0, 0, 1.0},
        {R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"reasoning":5,"cost":{"total":0.5}})", 1, 2, 7, 5, 1.5},
        {R"({"cost":{"total":"0.1"}})", 0, 0, 0, 0, 1.0},
        {R"({"cost":{"total":2}})", 0, 0, 0, 0, 3.0},
        {R"({"cost":{"input":1}})", 0, 0, 0, 0, 1.0},
        {R"({"input":1e30})", UINT64_MAX, 0, 0, 0, 1.0},
    };
    for (const auto& c : cases) {
        PiTranscriptSummary s;
        // Starting from 1.0 shows that cost is added to what is there: a total of 0.5 ends at 1.5.
        s.cost = 1.0;
        apply_pi_usage(s, Json(R"({"role":"assistant","usage":)" + c.usage + "}").object());
        EXPECT_EQ(s.input_tokens, c.input) << c.usage;
        EXPECT_EQ(s.output_tokens, c.output) << c.usage;
        EXPECT_EQ(s.cache_tokens, c.cache) << c.usage;
        EXPECT_EQ(s.reasoning_tokens, c.reasoning) << c.usage;
        EXPECT_DOUBLE_EQ(s.cost, c.cost) << c.usage;
    }
    PiTranscriptSummary untouched;
    apply_pi_usage(untouched, Json(R"({"role":"assistant"})").object());
    EXPECT_EQ(untouched, PiTranscriptSummary{});
}

class PiSummary : public ::testing::Test {
protected:
    // The default name yields the id "abc", the part after its last underscore.
    fs::path write(const std::string& body, std::string_view name = "2026-01-01T10-00-00-000Z_abc.jsonl",
                   std::string_view folder = "--home-dev-app--") {
        const auto path = home_ / folder / name;
        write_file(path, body);
        return path;
    }
    // Repeated calls write to the same path, so the new body replaces the one before it.
    std::optional<PiTranscriptSummary> summarize(const std::string& body, std::int64_t now = LATER) {
        return summarize_pi_transcript(write(body), now);
    }

    TempDir home_{"orvane-pi"};
};

TEST_F(PiSummary, ReadsAConversation) {
    const auto s = summarize(lines({
        flat_header("/home/dev/app"),
        R"({"type":"model_change","modelId":"m0"})",
        R"({"type":"thinking_level_change","thinkingLevel":"high"})",
        user("first"),
        R"({"type":"message","timestamp":"2026-01-01T10:00:02.000Z","message":{"role":"assistant","model":"m1",)"
        R"("content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"answer"},)"
        R"({"type":"toolCall","id":"c1","name":"bash","arguments":{"command":"ls"}}],)"
        R"("usage":{"input":10,"output":2,"cacheRead":3,"cacheWrite":1,"reasoning":4,"cost":{"total":0.25}}}})",
        tool_result("c1", "2026-01-01T10:00:05.000Z"),
        R"({"type":"session_info","name":"ignored"})",
    }));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session_id, "abc");
    EXPECT_EQ(s->cwd, "/home/dev/app");
    EXPECT_TRUE(s->cwd_from_header);
    EXPECT_EQ(s->started_at_ms, ms_of("2026-01-01T10:00:00Z"));
    EXPECT_EQ(s->last_activity_ms, ms_of("2026-01-01T10:00:05Z"));
    // Kept as the record wrote it, while `last_activity_ms` holds the same moment parsed. Both
    // come from the tool result, the latest dated record.
    EXPECT_EQ(s->last_timestamp, "2026-01-01T10:00:05.000Z");
    EXPECT_EQ(s->first_prompt, "first");
    // The tool result is later but doesn't replace the last message.
    EXPECT_EQ(s->last_message, "answer");
    EXPECT_EQ(s->last_assistant_text, "answer");
    EXPECT_EQ(s->pending_tool, std::nullopt);
    // The assistant message names its own model, which replaces the "m0" of the earlier
    // model_change.
    EXPECT_EQ(s->model, "m1");
    EXPECT_EQ(s->thinking_level, "high");
    // The user and assistant messages count; the tool result and the other records don't.
    EXPECT_EQ(s->message_count, 2U);
    EXPECT_EQ(s->input_tokens, 10U);
    EXPECT_EQ(s->output_tokens, 2U);
    EXPECT_EQ(s->cache_tokens, 4U);
    EXPECT_EQ(s->reasoning_tokens, 4U);
    EXPECT_DOUBLE_EQ(s->cost, 0.25);
    EXPECT_TRUE(s->waiting_for_input);
    EXPECT_FALSE(s->last_role_is_user);
    EXPECT_FALSE(s->is_empty);
}

// A prompt of spaces is passed over as the first prompt, yet it counts as a message and can be the
// last one. The final user message has no text, so "real prompt" stays the last message, but it
// still counts, making four.
TEST_F(PiSummary, BlankPromptsAndClearedAssistantText) {
    const auto s = summarize(lines({flat_header("/a"), user("   "), assistant("reply"), user("real prompt"),
                                    R"({"type":"message","message":{"role":"user","content":[]}})"}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first_prompt, "real prompt");
    EXPECT_EQ(s->last_message, "real prompt");
    EXPECT_EQ(s->last_assistant_text, std::nullopt);  // a user message without text clears it too
    EXPECT_EQ(s->message_count, 4U);
    EXPECT_TRUE(s->last_role_is_user);

    const auto blank = summarize(lines({flat_header("/a"), user("   ")}));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->first_prompt, std::nullopt);
    EXPECT_EQ(blank->last_message, "   ");
}

TEST_F(PiSummary, PendingToolIsTheLatestOpenCall) {
    std::vector<std::string> records{flat_header("/a"), user("go")};
    for (int n = 1; n <= 8; ++n) records.push_back(tool_call("c" + std::to_string(n), "tool" + std::to_string(n)));
    // Calls 3 and 7 are left without a result. The later one is reported first, and call 3 comes
    // back into view once 7 is answered, so earlier open calls have to be remembered.
    for (int n : {1, 2, 4, 5, 6, 8}) records.push_back(tool_result("c" + std::to_string(n)));
    auto s = summarize(lines(records));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pending_tool, "tool7");
    // A turn with an open tool call is still running, however long it has been quiet.
    EXPECT_FALSE(s->waiting_for_input);

    records.push_back(tool_result("c7"));
    s = summarize(lines(records));
    EXPECT_EQ(s->pending_tool, "tool3");
    records.push_back(tool_result("c3"));
    s = summarize(lines(records));
    EXPECT_EQ(s->pending_tool, std::nullopt);

    // A call without a name is reported as "tool". The later call has an empty id, which no result
    // could match, so it is ignored; otherwise "x" would be the answer.
    s = summarize(lines({flat_header("/a"),
                         R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"n"}]}})",
                         R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"","name":"x"}]}})"}));
    EXPECT_EQ(s->pending_tool, "tool");
}

// An unreadable level clears the earlier "low" instead of leaving it in force.
TEST_F(PiSummary, ThinkingLevelWithoutTextIsCleared) {
    const auto s = summarize(lines({flat_header("/a"), R"({"type":"thinking_level_change","thinkingLevel":"low"})",
                                    R"({"type":"thinking_level_change","thinkingLevel":3})"}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->thinking_level, std::nullopt);
}

// The limit is inclusive: at 119'999 ms the session isn't waiting yet, at 120'000 ms it is.
TEST_F(PiSummary, WaitsAfterTwoQuietMinutes) {
    const std::string finished = lines({flat_header("/a"), user("q"), assistant("a", "2026-01-01T10:00:00Z")});
    const std::int64_t last = ms_of("2026-01-01T10:00:00Z");
    EXPECT_FALSE(summarize(finished, last + 119'000)->waiting_for_input);
    EXPECT_FALSE(summarize(finished, last + 119'999)->waiting_for_input);
    EXPECT_TRUE(summarize(finished, last + 120'000)->waiting_for_input);
    EXPECT_TRUE(summarize(finished, last - 1)->waiting_for_input);  // activity "in the future" counts as quiet

    const std::string asked = lines({flat_header("/a"), user("q", "2026-01-01T10:00:00Z")});
    // The last word is the user's, so the reply is still due and no length of silence makes the
    // session wait.
    EXPECT_FALSE(summarize(asked, LATER)->waiting_for_input);
    EXPECT_TRUE(summarize(asked, LATER)->last_role_is_user);

    // Without any message time a finished turn waits at once.
    const std::string timeless = lines({flat_header("/a"),
                                        R"({"type":"message","message":{"role":"assistant","content":"x"}})"});
    EXPECT_TRUE(summarize(timeless, 0)->waiting_for_input);
}

TEST_F(PiSummary, HeadersFlatAndNested) {
    // A nested header replaces the folder; a flat one only fills it in.
    auto s = summarize(lines({flat_header("/first", "2026-01-01T09:00:00Z"),
                              R"({"type":"session","session":{"cwd":"/nested","timestamp":"2026-01-01T08:00:00Z"}})",
                              flat_header("/later")}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "/nested");
    // The start time follows a different rule from the folder: the first header's 09:00 stays,
    // although the nested header gives an earlier 08:00.
    EXPECT_EQ(s->started_at_ms, ms_of("2026-01-01T09:00:00Z"));
    EXPECT_TRUE(s->is_empty);

    // A nested header without a folder still sets the start time. The flat header after it fills
    // in the folder and leaves the 42 alone.
    s = summarize(lines({R"({"type":"session","session":{"timestamp":42}})", flat_header("/flat")}));
    EXPECT_EQ(s->cwd, "/flat");
    EXPECT_EQ(s->started_at_ms, 42);
}

TEST_F(PiSummary, FolderFromSiblingsOrFromTheName) {
    // No header of its own: a sibling's header names the folder.
    write(lines({flat_header("/home/dev/my-app")}), "2026_sibling.jsonl", "--home-dev-my-app--");
    const auto path = write(lines({user("hi")}), "2026_own.jsonl", "--home-dev-my-app--");
    auto s = summarize_pi_transcript(path, LATER);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "/home/dev/my-app");
    // A folder taken from a sibling counts as coming from a header, because it is exact and not
    // decoded.
    EXPECT_TRUE(s->cwd_from_header);

    // No header anywhere: decoded from the folder's name, which cannot tell "-" from "/".
    const auto alone = write(lines({user("hi")}), "2026_alone.jsonl", "--home-dev-other-app--");
    s = summarize_pi_transcript(alone, LATER);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "/home/dev/other/app");
    EXPECT_FALSE(s->cwd_from_header);
}

TEST_F(PiSummary, NothingToSummarise) {
    // Neither record is a header or a message, so there is no summary. A header alone is enough
    // for one, marked `is_empty`, as HeadersFlatAndNested shows.
    EXPECT_FALSE(summarize(lines({R"({"type":"custom","data":1})", R"({"type":"model_change","modelId":"m"})"})));
    EXPECT_FALSE(summarize(""));
    EXPECT_FALSE(summarize_pi_transcript(write(lines({flat_header("/a")}), "2026_.jsonl"), LATER));  // no id
    EXPECT_FALSE(summarize_pi_transcript(home_ / "missing_x.jsonl", LATER));
}

TEST_F(PiSummary, DamagedLinesAreSkippedOneByOne) {
    // The bytes ff and fe cannot occur in UTF-8, so this line is dropped although its JSON
    // structure is sound.
    const std::string bad_utf8 = "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":\"\xff\xfe\"}}";
    const auto s = summarize(lines({flat_header("/a"), user("one"), bad_utf8, "not json", "[1,2]",
                                    R"({"type":7})", R"({"type":"message"})", assistant("two")}) +
                             R"({"type":"message","message":{"role":"user","content":"cut of)");
    ASSERT_TRUE(s);
    // Just "one" and "two" count; the record of type "message" that holds no message is skipped
    // with the others.
    EXPECT_EQ(s->message_count, 2U);
    EXPECT_EQ(s->last_message, "two");
    EXPECT_FALSE(s->last_role_is_user);  // the partial last line is not read
}

// The texts are plain ASCII, so sizes in bytes equal characters. Prompt and last message are cut
// at 400, the assistant text at 240.
TEST_F(PiSummary, CutsLongTexts) {
    const std::string long_text(1000, 'x');
    const auto s = summarize(lines({flat_header("/a"), user(long_text), assistant(long_text)}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first_prompt->size(), 400U);
    EXPECT_EQ(s->last_message->size(), 400U);
    EXPECT_EQ(s->last_assistant_text->size(), 240U);
}

TEST_F(PiSummary, RefusesWhatIsNotARegularFile) {
    const auto fifo = home_ / "--a--" / "2026_fifo.jsonl";
    fs::create_directories(fifo.parent_path());
    // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing
    // does here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(summarize_pi_transcript(fifo, LATER));  // and does not block
    const auto folder = home_ / "--a--" / "2026_folder.jsonl";
    fs::create_directories(folder);
    EXPECT_FALSE(summarize_pi_transcript(folder, LATER));
}

TEST_F(PiSummary, HugeTranscript) {
    // 100 MB, nearly all of it one prompt: that line is read cut, without being held whole, and
    // the records after it are read as usual.
    const auto path = write(flat_header("/a") + "\n");
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << R"({"type":"message","message":{"role":"user","content":")";
        const std::string chunk(1'000'000, 'p');
        for (int n = 0; n < 100; ++n) out << chunk;
        out << "\"}}\n";
        out << user("after the long one") << "\n";
        const std::string record = assistant(std::string(400, 'a')) + "\n";
        for (int n = 0; n < 1000; ++n) out << record;
    }
    ASSERT_GT(fs::file_size(path), 100'000'000U);
    const auto s = summarize_pi_transcript(path, LATER);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first_prompt, std::string(PROMPT_CHARS, 'p'));
    // The giant prompt, the one after it and 1000 replies: a line that is read cut still counts as
    // one message.
    EXPECT_EQ(s->message_count, 1002U);
    EXPECT_EQ(s->cwd, "/a");
}

// Transcripts written by the real Pi.
struct Captured {
    const char* file;
    const char* cwd;
    std::uint64_t messages;
    const char* first_prompt;
    const char* last_message;
    std::optional<std::string> pending_tool;
    const char* thinking_level;
    double cost;
};

TEST(PiCaptured, SummarisesWhatPiWrote) {
    const Captured cases[] = {
        {"print-tool-run.jsonl", "/home/dev/project-a", 3, "THINK then BASH: echo hi from bash",
         "Done: the command ran.", std::nullopt, "medium", 0.000822},
        {"print-failed-tool.jsonl", "/home/dev/project-b", 3, "BASH: sleep 8; exit 3", "Done: the command ran.",
         std::nullopt, "medium", 0.000822},
        {"interactive-open-tool.jsonl", "/home/dev/project-a", 7, "SLOW explain", "I will run it.", "bash", "medium",
         0.001644},
        {"interactive-named.jsonl", "/home/dev/project-c", 4, "THINK and ASK", "Hello from the fake model.",
         std::nullopt, "high", 0.000822},
    };
    TempDir home("orvane-pi");
    for (const auto& c : cases) {
        const std::string text = read_file(captured(c.file));
        const Json header(text.substr(0, text.find('\n')));
        // `value_unsafe` skips the error check, so the first line of a capture must carry a string
        // id.
        const std::string id(header.object()["id"].get_string().value_unsafe());
        // The id in the summary comes from the file name, so the file is named after the id in its
        // own header, as the check below expects.
        const auto path = home / "--x--" / ("2026-12-13T12-00-00-000Z_" + id + ".jsonl");
        write_file(path, text);
        const auto s = summarize_pi_transcript(path, LATER);
        ASSERT_TRUE(s) << c.file;
        EXPECT_EQ(s->session_id, id) << c.file;
        EXPECT_EQ(s->cwd, c.cwd) << c.file;
        EXPECT_TRUE(s->cwd_from_header) << c.file;
        EXPECT_EQ(s->message_count, c.messages) << c.file;
        EXPECT_EQ(s->first_prompt, c.first_prompt) << c.file;
        EXPECT_EQ(s->last_message, c.last_message) << c.file;
        EXPECT_EQ(s->pending_tool, c.pending_tool) << c.file;
        EXPECT_EQ(s->model, "fake-chat") << c.file;
        EXPECT_EQ(s->thinking_level, c.thinking_level) << c.file;
        // Cost is a sum of floating-point amounts, so it is compared within a tolerance, not for
        // equality.
        EXPECT_NEAR(s->cost, c.cost, 1e-12) << c.file;
        EXPECT_EQ(s->waiting_for_input, !c.pending_tool) << c.file;
        EXPECT_TRUE(s->started_at_ms) << c.file;
    }
}

// Pi takes a prompt of any length on its standard input (`pi -p` given 9 MiB) and writes it whole
// on one line, longer than the line reader's bound: it is read cut, so it still counts as the
// first prompt, as a message and, while no reply follows it, as the user's turn.
TEST(PiCaptured, APromptLongerThanTheLineBoundIsReadCut) {
    std::string giant;
    // 9 MiB in pieces of 16 bytes makes 589'824 rounds.
    for (std::size_t i = 0; i < (9u << 20) / 16; ++i) giant += "0123456789abcdef";
    std::string text = read_file(captured("print-oversized-prompt.jsonl"));
    // The capture holds this ten-character marker where the long text belongs. If it were missing,
    // `replace` would throw for a position past the end.
    text.replace(text.find("GIANT-TEXT"), 10, giant);
    // The cut applies to the whole prompt, so the 17 characters of "SLOW giant paste " use up part
    // of the limit.
    const std::string prompt = truncate_chars("SLOW giant paste " + giant, PROMPT_CHARS);
    TempDir home("orvane-pi");
    const auto path = home / "--x--" / "2026-12-14T12-59-08-788Z_01a274a2-b073-7622-a177-e3f465cc1fda.jsonl";
    write_file(path, text);
    const auto s = summarize_pi_transcript(path, LATER);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->message_count, 2U);
    EXPECT_EQ(s->first_prompt, prompt);
    EXPECT_TRUE(s->waiting_for_input);

    // Cut after the prompt, before the reply: the user's turn, so not waiting.
    write_file(path, text.substr(0, text.find("\n{\"type\":\"message\",\"id\":\"5ea8801e\"") + 1));
    const auto open = summarize_pi_transcript(path, LATER);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->message_count, 1U);
    EXPECT_EQ(open->first_prompt, prompt);
    EXPECT_EQ(open->last_message, prompt);
    EXPECT_TRUE(open->last_role_is_user);
    EXPECT_FALSE(open->waiting_for_input);
}

}  // namespace
}  // namespace orvane::pi
