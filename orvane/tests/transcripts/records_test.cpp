// Strict reading of transcript lines into records, and the lenient user message.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/parser.hpp"

namespace {

using namespace orvane::claude::parser;

// The two keys that a user or assistant line can't do without, as bare members without braces, so
// that the helpers can splice them into an object.
const std::string BASE = R"("uuid":"u1","timestamp":"2025-01-01T00:00:00Z")";

// The extra text goes in as raw JSON and must bring its own leading comma: passing ,"cwd":5 puts
// that member between the timestamp and the message. An empty extra gives a plain valid line. The
// message may be any JSON value, not just an object.
std::string user_with(std::string_view extra, std::string_view message = R"({"role":"user","content":"hi"})") {
    return std::string(R"({"type":"user",)") + BASE + std::string(extra) + R"(,"message":)" + std::string(message) + "}";
}

// The body lands inside the message object, right after the comma that follows the role, so it
// must not start with a comma and must not be empty. Model, id and role are already there; the
// content has to come from the caller.
std::string assistant_with(std::string_view message_body) {
    return std::string(R"({"type":"assistant",)") + BASE + R"(,"message":{"model":"m","id":"i","role":"assistant",)" +
           std::string(message_body) + "}}";
}

// nested_arrays(2) gives [[]]. Callers put the result inside an object, which adds one more level
// to the depth.
std::string nested_arrays(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The name becomes part of the test's name, so it has to be unique within the suite and made of
// letters, digits and underscores.
struct LineCase {
    const char* name;
    std::string line;
};

class FailingLine : public testing::TestWithParam<LineCase> {};

// Prints the whole line on failure, since the reader took it and there is no error text to show.
TEST_P(FailingLine, IsRefused) {
    EXPECT_FALSE(parse_session_entry(GetParam().line).has_value()) << GetParam().line;
}

// Most cases take a line that would read and spoil one thing. The tag "zzz" is unknown but
// readable, so a refused line with it fails for what surrounds the tag, such as trailing text or a
// second type key, even with the same value. Token counts must be whole numbers written without
// fraction or exponent, and 4294967296 is one more than 32 bits hold. In depth_128 the object and
// 127 arrays make 128 levels, one too many.
INSTANTIATE_TEST_SUITE_P(
    Records, FailingLine,
    testing::Values(
        LineCase{"empty", ""}, LineCase{"whitespace", "  \t "}, LineCase{"array", "[]"}, LineCase{"number", "42"},
        LineCase{"no_type", R"({"uuid":"x"})"}, LineCase{"type_number", R"({"type":1})"},
        LineCase{"type_null", R"({"type":null})"},
        LineCase{"two_types", R"({"type":"zzz","type":"zzz"})"},
        LineCase{"trailing_text", R"({"type":"zzz"} x)"}, LineCase{"two_values", R"({"type":"zzz"} {})"},
        LineCase{"bad_utf8", "{\"type\":\"zzz\",\"a\":\"\xff\"}"},
        LineCase{"user_no_uuid", R"({"type":"user","timestamp":"t","message":"x"})"},
        LineCase{"user_no_timestamp", R"({"type":"user","uuid":"u","message":"x"})"},
        LineCase{"user_no_message", std::string(R"({"type":"user",)") + BASE + "}"},
        LineCase{"user_uuid_null", R"({"type":"user","uuid":null,"timestamp":"t","message":"x"})"},
        LineCase{"sidechain_string", user_with(R"(,"isSidechain":"yes")")},
        LineCase{"cwd_number", user_with(R"(,"cwd":5)")},
        LineCase{"two_uuids", user_with(R"(,"uuid":"u2")")},
        LineCase{"two_messages", user_with(R"(,"message":"again")")},
        LineCase{"assistant_content_string", assistant_with(R"("content":"text")")},
        LineCase{"assistant_content_null", assistant_with(R"("content":null)")},
        LineCase{"assistant_content_object", assistant_with(R"("content":{})")},
        LineCase{"assistant_message_string", std::string(R"({"type":"assistant",)") + BASE + R"(,"message":"x"})"},
        LineCase{"assistant_no_model", std::string(R"({"type":"assistant",)") + BASE +
                                           R"(,"message":{"id":"i","role":"r","content":[]}})"},
        LineCase{"assistant_stop_reason_number", assistant_with(R"("content":[],"stop_reason":3)")},
        LineCase{"block_without_type", assistant_with(R"("content":[{"text":"a"}])")},
        LineCase{"block_two_types", assistant_with(R"("content":[{"type":"text","type":"text","text":"a"}])")},
        LineCase{"block_type_integer", assistant_with(R"("content":[{"type":0}])")},
        LineCase{"block_type_fraction", assistant_with(R"("content":[{"type":1.5}])")},
        LineCase{"block_type_bool", assistant_with(R"("content":[{"type":true}])")},
        LineCase{"block_not_object", assistant_with(R"("content":["text"])")},
        LineCase{"text_block_without_text", assistant_with(R"("content":[{"type":"text"}])")},
        LineCase{"tool_result_array_content",
                 assistant_with(R"("content":[{"type":"tool_result","tool_use_id":"t","content":[{"text":"a"}]}])")},
        LineCase{"tool_use_without_input", assistant_with(R"("content":[{"type":"tool_use","id":"t","name":"n"}])")},
        LineCase{"thinking_signature_number",
                 assistant_with(R"("content":[{"type":"thinking","thinking":"t","signature":1}])")},
        LineCase{"usage_negative", assistant_with(R"("content":[],"usage":{"input_tokens":-1})")},
        LineCase{"usage_too_big", assistant_with(R"("content":[],"usage":{"output_tokens":4294967296})")},
        LineCase{"usage_fraction", assistant_with(R"("content":[],"usage":{"input_tokens":1.5})")},
        LineCase{"usage_whole_float", assistant_with(R"("content":[],"usage":{"input_tokens":1.0})")},
        LineCase{"usage_exponent", assistant_with(R"("content":[],"usage":{"input_tokens":1e2})")},
        LineCase{"usage_string", assistant_with(R"("content":[],"usage":"many")")},
        LineCase{"usage_repeated", assistant_with(R"("content":[],"usage":{"input_tokens":1,"input_tokens":2})")},
        LineCase{"summary_no_leaf", R"({"type":"summary","summary":"s"})"},
        LineCase{"custom_title_no_session", R"({"type":"custom-title","customTitle":"c"})"},
        LineCase{"ai_title_no_session", R"({"type":"ai-title","aiTitle":"a"})"},
        LineCase{"custom_title_null", R"({"type":"custom-title","customTitle":null,"sessionId":"s"})"},
        LineCase{"snapshot_update_null",
                 R"({"type":"file-history-snapshot","messageId":"m","snapshot":{},"isSnapshotUpdate":null})"},
        LineCase{"snapshot_missing", R"({"type":"file-history-snapshot","messageId":"m","isSnapshotUpdate":true})"},
        LineCase{"depth_128", R"({"type":"zzz","a":)" + nested_arrays(127) + "}"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// An unknown tag stops further checks of the record's shape: a numeric or repeated uuid, refused
// in a user line, does no harm here. Tags are compared with case, so "User" is unknown, and the
// empty string counts as a tag too.
TEST(Records, UnknownTagsReadAsUnknownWhateverElseTheLineHolds) {
    for (const char* line : {R"({"type":"User","uuid":5})", R"({"type":"progress","x":1,"x":2,"uuid":1,"uuid":2})",
                                   R"(  {"type":""}  )"}) {
        auto entry = parse_session_entry(line);
        ASSERT_TRUE(entry) << line << ": " << entry.error();
        EXPECT_NE(entry->as<SessionEntry::Unknown>(), nullptr) << line;
    }
}

// The object and 126 arrays make 127 levels, the deepest that reads. Together with depth_128 this
// fixes the limit from both sides.
TEST(Records, DepthOf127LevelsReads) {
    auto entry = parse_session_entry(R"({"type":"zzz","a":)" + nested_arrays(126) + "}");
    ASSERT_TRUE(entry) << entry.error();
}

TEST(Records, UserLineWithEveryBaseKey) {
    // The message and cwd come before the type, so the reader can't count on the tag being first.
    // The unknown key "extra" and the spaces around the object must be accepted as well.
    const std::string line =
        R"( {"cwd":"/tmp/p","message":{"role":"user","content":"hello"},"type":"user","uuid":"u1","timestamp":"2025-01-01T00:00:00Z",)"
        R"("sessionId":"s","version":"2.1","gitBranch":"main","parentUuid":"p0","isSidechain":false,"slug":"sl","extra":[1,2]} )";
    auto entry = parse_session_entry(line);
    ASSERT_TRUE(entry) << entry.error();
    const auto* user = entry->as<SessionEntry::User>();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->base.uuid, "u1");
    EXPECT_EQ(user->base.timestamp, "2025-01-01T00:00:00Z");
    EXPECT_EQ(user->base.sessionId, "s");
    EXPECT_EQ(user->base.cwd, std::filesystem::path("/tmp/p"));
    EXPECT_EQ(user->base.version, "2.1");
    EXPECT_EQ(user->base.gitBranch, "main");
    EXPECT_EQ(user->base.parentUuid, "p0");
    // Compares with false instead of testing for falseness, because an absent value and a stored
    // false are different answers here.
    EXPECT_EQ(user->base.isSidechain, false);
    EXPECT_EQ(user->base.slug, "sl");
    EXPECT_EQ(user->message.content, "hello");
    // base() must point to the base inside the entry itself, not to a copy, so the pointer is good
    // only as long as the entry lives.
    EXPECT_EQ(entry->base(), &user->base);
}

TEST(Records, OptionalBaseKeysAbsentOrNullReadAbsent) {
    // Two keys are given as null, while sessionId and slug are left out, and all four must end up
    // the same. Required keys are stricter: a null uuid is refused.
    auto entry = parse_session_entry(user_with(R"(,"isSidechain":null,"cwd":null)"));
    ASSERT_TRUE(entry) << entry.error();
    const SessionEntryBase* base = entry->base();
    ASSERT_NE(base, nullptr);
    // EXPECT_FALSE on an optional asks whether it holds a value, not what the value is.
    EXPECT_FALSE(base->isSidechain);
    EXPECT_FALSE(base->cwd);
    EXPECT_FALSE(base->sessionId);
    EXPECT_FALSE(base->slug);
}

TEST(Records, TypeInsideNestedValueDoesNotTagTheLine) {
    // The nested type comes first in the text, so a reader that took the first "type" it met would
    // call this a user line. Only the key at the top level counts.
    auto entry = parse_session_entry(R"({"message":{"type":"user"},"type":"summary","summary":"s","leafUuid":"l"})");
    ASSERT_TRUE(entry) << entry.error();
    const auto* summary = entry->as<SessionEntry::Summary>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->summary, "s");
    EXPECT_EQ(summary->leafUuid, "l");
    // With only a nested type, the line counts as having no tag and is refused.
    EXPECT_FALSE(parse_session_entry(R"({"message":{"type":"user"}})"));
}

TEST(Records, AssistantMessageWithEveryBlockKind) {
    // Holds the accepted neighbours of many refused cases: null where a value is optional, the
    // largest 32-bit count, an unknown usage key and a tool call whose input is null. A change
    // that makes the reader stricter tends to show up here first.
    const std::string line = assistant_with(
        R"("content":[{"type":"text","text":"a\nb"},{"type":"thinking","thinking":"hm","signature":null},)"
        R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","n":[1,2.5]}},)"
        R"({"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true},)"
        R"({"type":"image","source":{}},{"type":"tool_use","id":"t2","name":"X","input":null}],)"
        R"("stop_reason":"tool_use","stop_sequence":null,)"
        R"("usage":{"input_tokens":0,"output_tokens":4294967295,"cache_read_input_tokens":null,"service_tier":"x"})");
    auto entry = parse_session_entry(line);
    ASSERT_TRUE(entry) << entry.error();
    const auto* assistant = entry->as<SessionEntry::Assistant>();
    ASSERT_NE(assistant, nullptr);
    const AssistantMessage& m = assistant->message;
    EXPECT_EQ(m.model, "m");
    EXPECT_EQ(m.id, "i");
    EXPECT_EQ(m.stop_reason, "tool_use");
    EXPECT_FALSE(m.stop_sequence);
    ASSERT_TRUE(m.usage);
    EXPECT_EQ(m.usage->input_tokens, 0u);
    // 4294967295 is the largest value an unsigned 32-bit count can hold; usage_too_big tests the
    // next one.
    EXPECT_EQ(m.usage->output_tokens, 4294967295u);
    // One cache count is null and the other is missing; both read as absent, which is not the same
    // as the zero that input_tokens holds above.
    EXPECT_FALSE(m.usage->cache_read_input_tokens);
    EXPECT_FALSE(m.usage->cache_creation_input_tokens);
    // The checks below index the blocks by position, so the test has to stop here if any is
    // missing. Blocks of unknown kind keep their place in the list and are not dropped.
    ASSERT_EQ(m.content.size(), 6u);
    EXPECT_EQ(m.content[0].as<MessageContent::Text>()->text, "a\nb");
    EXPECT_EQ(m.content[1].as<MessageContent::Thinking>()->thinking, "hm");
    EXPECT_FALSE(m.content[1].as<MessageContent::Thinking>()->signature);
    const auto* tool = m.content[2].as<MessageContent::ToolUse>();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->name, "Bash");
    EXPECT_EQ(tool->input.at("command"), "ls");
    // The input is kept as a JSON tree with its number types, so 2.5 stays a float beside the
    // integer 1.
    EXPECT_TRUE(tool->input.at("n")[1].is_number_float());
    const auto* result = m.content[3].as<MessageContent::ToolResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->content, "ok");
    EXPECT_EQ(result->is_error, true);
    // An image block is known in user messages, but in an assistant message it reads as Unknown
    // without refusing the line.
    EXPECT_NE(m.content[4].as<MessageContent::Unknown>(), nullptr);
    // The input key is required, but its value may be anything, null included. Leaving the key out
    // is refused, as tool_use_without_input shows.
    EXPECT_TRUE(m.content[5].as<MessageContent::ToolUse>()->input.is_null());
}

TEST(Records, TitleSummaryAndSnapshotRecords) {
    auto custom = parse_session_entry(R"({"type":"custom-title","customTitle":"","sessionId":"s","x":1})");
    ASSERT_TRUE(custom);
    // An empty title is a value and is kept; only a null or missing one is refused.
    EXPECT_EQ(custom->as<SessionEntry::CustomTitle>()->customTitle, "");
    auto ai = parse_session_entry(R"({"sessionId":"s","aiTitle":"Fix \u00e9 bug","type":"ai-title"})");
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->as<SessionEntry::AiTitle>()->aiTitle, "Fix \xc3\xa9 bug");
    auto snapshot = parse_session_entry(
        R"({"type":"file-history-snapshot","messageId":"m","snapshot":null,"isSnapshotUpdate":false})");
    ASSERT_TRUE(snapshot);
    // A null snapshot is stored as JSON null because only the key has to be there. The flag
    // isSnapshotUpdate has no such freedom: null is refused for it.
    EXPECT_TRUE(snapshot->as<SessionEntry::FileHistorySnapshot>()->snapshot.is_null());
    // Snapshot records carry no uuid or timestamp of their own, so base() gives a null pointer,
    // and callers have to test for it before use.
    EXPECT_EQ(snapshot->base(), nullptr);
}

// The message is raw JSON put in as the value of the "message" key; the fields after it are what
// the reader must make of it.
struct UserCase {
    const char* name;
    std::string message;
    std::string role;
    std::string content;
    std::vector<ImageBlock> images;
    bool tool_result;
};

class UserMessageReading : public testing::TestWithParam<UserCase> {};

// Each case must first read. A user message of an odd shape is reduced to defaults and never
// refuses the line, unlike an assistant message, where a block that lacks a type is enough to
// refuse it.
TEST_P(UserMessageReading, Reduces) {
    const UserCase& c = GetParam();
    auto entry = parse_session_entry(user_with("", c.message));
    ASSERT_TRUE(entry) << entry.error();
    const auto* user = entry->as<SessionEntry::User>();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->message.role, c.role);
    EXPECT_EQ(user->message.content, c.content);
    EXPECT_EQ(user->message.images, c.images);
    EXPECT_EQ(user->message.is_tool_result, c.tool_result);
}

// Texts are joined by newlines in block order. In result_array "x" and "y" count because their
// text is a string, whatever the type, while the number 3 and the bare "z" are passed over, giving
// "x\ny". The words "[tool result]" appear only when a result leaves no text at all: a null result
// next to the text "t" gives just "t". A role that is missing or not a string becomes "user", and
// a message that is a bare string gives empty content. Images without data are dropped.
INSTANTIATE_TEST_SUITE_P(
    Records, UserMessageReading,
    testing::Values(
        UserCase{"plain_string", R"("just text")", "user", "", {}, false},
        UserCase{"number", "7", "user", "", {}, false}, UserCase{"null", "null", "user", "", {}, false},
        UserCase{"string_content", R"({"role":"human","content":"hi\nthere"})", "human", "hi\nthere", {}, false},
        UserCase{"role_not_string", R"({"role":3,"content":"x"})", "user", "x", {}, false},
        UserCase{"repeated_role_last_wins", R"({"role":"a","role":"b","content":"x"})", "b", "x", {}, false},
        UserCase{"content_object", R"({"content":{"text":"x"}})", "user", "", {}, false},
        UserCase{"two_text_blocks", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "user",
                 "a\nb", {}, false},
        UserCase{"result_without_content", R"({"content":[{"type":"tool_result","tool_use_id":"t"}]})", "user",
                 "[tool result]", {}, true},
        UserCase{"result_array",
                 R"({"content":[{"type":"tool_result","content":[{"type":"text","text":"x"},{"type":"other","text":"y"},{"text":3},"z"]}]})",
                 "user", "x\ny", {}, true},
        UserCase{"result_string", R"({"content":[{"type":"tool_result","content":"out"}]})", "user", "out", {}, true},
        UserCase{"text_then_result", R"({"content":[{"type":"text","text":"a"},{"type":"tool_result","content":"r"}]})",
                 "user", "a\nr", {}, true},
        UserCase{"empty_result_and_text", R"({"content":[{"type":"tool_result","content":null},{"type":"text","text":"t"}]})",
                 "user", "t", {}, true},
        UserCase{"image_defaults_png",
                 R"({"content":[{"type":"image","source":{"type":"base64","data":"QUJD"}}]})", "user", "",
                 {ImageBlock{"image/png", "QUJD"}}, false},
        UserCase{"image_with_type_and_text",
                 R"({"content":[{"type":"image","source":{"media_type":"image/jpeg","data":"eA=="}},{"type":"text","text":"see"}]})",
                 "user", "see", {ImageBlock{"image/jpeg", "eA=="}}, false},
        UserCase{"image_without_data", R"({"content":[{"type":"image","source":{"media_type":"image/gif"}}]})", "user",
                 "", {}, false},
        UserCase{"image_source_not_object", R"({"content":[{"type":"image","source":"QUJD"}]})", "user", "", {}, false},
        UserCase{"odd_elements_ignored",
                 R"({"content":[1,"s",{"text":"no type"},{"type":5,"text":"x"},{"type":"other","text":"y"},{"type":"text","text":7}]})",
                 "user", "", {}, false}),
    [](const testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

TEST(Records, ParseJsonlEntriesKeepsTheLinesThatRead) {
    // The second line is not JSON and the third has no type, so both are dropped without an error.
    // The last has an unknown type and is kept as Unknown.
    const std::vector<std::string> lines{user_with(""), "not json", R"({"no":"type"})",
                                         R"({"type":"summary","summary":"s","leafUuid":"l"})", R"({"type":"x"})"};
    const std::vector<SessionEntry> entries = parse_jsonl_entries(lines);
    // Three of five lines remain, in their original order. Their positions no longer match those
    // of the input, so an index into the result can't be used as a line number.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].as<SessionEntry::User>(), nullptr);
    EXPECT_NE(entries[1].as<SessionEntry::Summary>(), nullptr);
    EXPECT_NE(entries[2].as<SessionEntry::Unknown>(), nullptr);
}

}  // namespace
