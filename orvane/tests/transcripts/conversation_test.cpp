// The conversation extracted from transcript records.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/parser.hpp"
#include "support/json.hpp"

namespace {

using namespace orvane::claude::parser;

// Builds transcript records as JSON lines, runs them through parse_jsonl_entries and
// extract_messages, and checks the messages that come out. user_text_line takes the content as
// ready JSON, a string or an array of blocks, and json_string makes such a string from plain text.
// extract joins the two parser steps, so most tests go from raw line to message. System text is
// tested from a table; user, assistant and other records have tests of their own.
std::string user_text_line(const std::string& content_json) {
    return R"({"type":"user","uuid":"u","timestamp":"T1","message":{"role":"user","content":)" + content_json + "}}";
}

// The size check catches a line the parser drops. Without it a broken fixture would look just like
// a record that rightly gives no message.
std::vector<ExtractedMessage> extract(const std::vector<std::string>& lines) {
    const std::vector<SessionEntry> entries = parse_jsonl_entries(lines);
    EXPECT_EQ(entries.size(), lines.size()) << "a fixture line did not read";
    return extract_messages(entries);
}

// Writing through the JSON library escapes quotes, line feeds and the escape byte, which may not
// stand raw inside a JSON string.
std::string json_string(const std::string& text) { return orvane::support::json::write(orvane::support::json::Value(text)); }

struct SystemCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string text;
    std::optional<std::string> content;  // none: no message
};

class SystemContent : public testing::TestWithParam<SystemCase> {};

TEST_P(SystemContent, BecomesOneSystemMessageOrNothing) {
    const auto messages = extract({user_text_line(json_string(GetParam().text))});
    // No content means no message at all, which is not the same as a message with empty text.
    if (!GetParam().content) {
        EXPECT_TRUE(messages.empty());
        return;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, MessageType::System);
    EXPECT_EQ(messages[0].content, *GetParam().content);
    EXPECT_EQ(messages[0].timestamp, "T1");
}

// Values of several tags are joined by a line feed and text between tags is dropped: "ls", free
// text and "a" give "ls\na", and the unclosed result adds nothing. The first closing tag ends a
// value, so the nested result stops after "inner". A command without a name still puts a space
// before its arguments, hence " x". Of an escape byte followed by 7 only the escape byte goes; the
// literal is split there because "\x1b7" would be read as one hex number.
INSTANTIATE_TEST_SUITE_P(
    Conversation, SystemContent,
    testing::Values(
        SystemCase{"command_with_args",
                   "<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>  pr 12 </command-args>",
                   "/review pr 12"},
        SystemCase{"command_blank_args", "<command-name>/clear</command-name><command-args>  \n </command-args>", "/clear"},
        SystemCase{"message_without_name_with_args", "<command-message>m</command-message><command-args>x</command-args>",
                   " x"},
        SystemCase{"message_without_name_or_args", "<command-message>m</command-message>", std::nullopt},
        SystemCase{"stdout_with_escapes", "<local-command-stdout>\x1b[1mBold\x1b[0m done\x1b" "7 \x1b[</local-command-stdout>",
                   "Bold done7 "},
        SystemCase{"caveat_only", "<local-command-caveat>Caveat: generated</local-command-caveat>", std::nullopt},
        SystemCase{"bash_output", "<bash-stdout>out\nput</bash-stdout><bash-stderr>err</bash-stderr>", "out\nput"},
        SystemCase{"free_text_and_unclosed",
                   "<bash-input>ls</bash-input> free text <bash-stdout>a</bash-stdout><result>never closed",
                   "ls\na"},
        SystemCase{"nested_same_name", "<result>outer <result>inner</result> rest</result>", "outer <result>inner"},
        SystemCase{"tag_with_attributes", "<bash-stdout>x</bash-stdout><task-notification id=\"7\">done</task-notification>",
                   "x\ndone"},
        SystemCase{"skipped_tags_and_empty_values",
                   "<task-notification><status>ok</status></task-notification><usage>1</usage><result> </result><output-file>f</output-file>",
                   "<status>ok</status>"}),
    [](const testing::TestParamInfo<SystemCase>& info) { return std::string(info.param.name); });

TEST(Conversation, PlainUserMessagesKeepTextAndImages) {
    const auto messages = extract({
        user_text_line(R"("hello")"),
        user_text_line(R"([{"type":"image","source":{"media_type":"image/jpeg","data":"QUJD"}}])"),
        user_text_line(R"([{"type":"image","source":{"data":"eA=="}},{"type":"tool_result","content":[]}])"),
    });
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].kind, MessageType::User);
    EXPECT_EQ(messages[0].content, "hello");
    // An image without text is still a user message, with empty content.
    EXPECT_EQ(messages[1].kind, MessageType::User);
    EXPECT_EQ(messages[1].content, "");
    EXPECT_EQ(messages[1].images, (std::vector<ImageBlock>{{"image/jpeg", "QUJD"}}));
    // A tool result among the blocks decides the kind of the whole message: the text becomes a
    // placeholder and the image beside it is not carried over.
    EXPECT_EQ(messages[2].kind, MessageType::ToolResult);
    EXPECT_EQ(messages[2].content, "[tool result]");
    EXPECT_TRUE(messages[2].images.empty());
}

TEST(Conversation, AssistantBlocksInOrderWithSortedPrettyToolInput) {
    const std::string line =
        R"({"type":"assistant","uuid":"a","timestamp":"T2","message":{"model":"m","id":"i","role":"assistant","content":[)"
        R"({"type":"text","text":"Let me look."},)"
        R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{"z":1,"a":{"k":[true,null,2.5,"\u00e9\"q"]},"m":{},"e":[]}},)"
        R"({"type":"thinking","thinking":"hmm"},)"
        R"({"type":"image","source":{}},)"
        R"({"type":"tool_result","tool_use_id":"toolu_1","content":"fine"},)"
        R"({"type":"tool_result","tool_use_id":"toolu_2","content":"bad","is_error":true},)"
        R"({"type":"tool_result","tool_use_id":"toolu_3","content":"meh","is_error":false},)"
        R"({"type":"text","text":"Done."}]}})";
    const auto messages = extract({line});
    // Eight blocks go in and seven messages come out: the image block gives none, so the results
    // start at index 3.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0].kind, MessageType::Assistant);
    EXPECT_EQ(messages[0].content, "Let me look.");
    EXPECT_EQ(messages[1].kind, MessageType::ToolUse);
    EXPECT_EQ(messages[1].content,
              "[Bash] toolu_1 - {\n"
              "  \"a\": {\n"
              "    \"k\": [\n"
              "      true,\n"
              "      null,\n"
              "      2.5,\n"
              "      \"\xc3\xa9\\\"q\"\n"
              "    ]\n"
              "  },\n"
              "  \"e\": [],\n"
              "  \"m\": {},\n"
              "  \"z\": 1\n"
              "}");
    EXPECT_EQ(messages[2].kind, MessageType::Thinking);
    EXPECT_EQ(messages[2].content, "hmm");
    EXPECT_EQ(messages[3].content, "[Result] toolu_1: fine");
    EXPECT_EQ(messages[3].kind, MessageType::ToolResult);
    // Only "is_error":true gives the Error label; a missing flag and a false one both give Result.
    EXPECT_EQ(messages[4].content, "[Error] toolu_2: bad");
    EXPECT_EQ(messages[5].content, "[Result] toolu_3: meh");
    EXPECT_EQ(messages[6].content, "Done.");
    // The blocks have no time of their own, so each message takes the record's.
    for (const auto& message : messages) EXPECT_EQ(message.timestamp, "T2");
}

TEST(Conversation, OtherRecordsGiveNothing) {
    EXPECT_TRUE(extract_messages({}).empty());
    // extract also checks that all five lines parse, so the empty result comes from the extraction
    // and not from lines that were dropped earlier.
    const auto messages = extract({
        R"({"type":"summary","summary":"s","leafUuid":"l"})",
        R"({"type":"custom-title","customTitle":"c","sessionId":"s"})",
        R"({"type":"ai-title","aiTitle":"a","sessionId":"s"})",
        R"({"type":"file-history-snapshot","messageId":"m","snapshot":{},"isSnapshotUpdate":true})",
        R"({"type":"progress"})",
    });
    EXPECT_TRUE(messages.empty());
}

TEST(Conversation, JsonFormsOfKindsAndImages) {
    const std::vector<std::pair<MessageType, std::string_view>> names{
        {MessageType::User, "User"},         {MessageType::Assistant, "Assistant"},
        {MessageType::Thinking, "Thinking"}, {MessageType::ToolUse, "ToolUse"},
        {MessageType::ToolResult, "ToolResult"}, {MessageType::System, "System"}};
    for (const auto& [type, name] : names) EXPECT_EQ(message_type_name(type), name);
    const auto image = image_block_json(ImageBlock{"image/png", "QUJD"});
    // The JSON key is mediaType, unlike the media_type that transcripts use for the same value.
    EXPECT_EQ(orvane::support::json::write(image), R"({"mediaType":"image/png","data":"QUJD"})");
}

}  // namespace
