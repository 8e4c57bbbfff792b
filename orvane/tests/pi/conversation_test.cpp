// The messages of a Pi session for the conversation view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pi/conversation.hpp"
#include "pi_fixture.hpp"

namespace orvane::pi {
namespace {

using namespace pi_testing;
using session::MessageType;

constexpr const char* ID = "01a26f73-de48-779f-aea0-55383578ded5";

// The time in the file name is the same for every session, so only the id and the folder tell two
// files apart.
fs::path place(const TempDir& home, const std::string& id, const std::string& body,
               const std::string& folder = "--home-dev-project-a--") {
    const auto path = home / ".pi/agent/sessions" / folder / ("2026-12-13T12-49-54-250Z_" + id + ".jsonl");
    write_file(path, body);
    return path;
}

// Drops the timestamps so that one comparison covers order, kind and text; tests check timestamps
// separately.
std::vector<std::pair<MessageType, std::string>> kinds_and_texts(const std::vector<PiConversationMessage>& messages) {
    std::vector<std::pair<MessageType, std::string>> out;
    for (const auto& m : messages) out.emplace_back(m.kind, m.text);
    return out;
}

TEST(PiConversation, CapturedRunWithAndWithoutTools) {
    TempDir home;
    place(home, ID, read_file(captured("print-tool-run.jsonl")));
    // The last argument asks for tool messages. The same file is read again below with false,
    // where the six messages become four: the ToolUse and ToolResult entries vanish and the others
    // keep their order.
    const auto with = read_pi_conversation_under(home.path(), ID, true);
    ASSERT_TRUE(with) << with.error();
    std::vector<MessageType> kinds;
    for (const auto& m : *with) kinds.push_back(m.kind);
    EXPECT_EQ(kinds, (std::vector<MessageType>{MessageType::User, MessageType::Thinking, MessageType::Assistant,
                                               MessageType::ToolUse, MessageType::ToolResult, MessageType::Assistant}));
    // A tool call's text is its name, a space and its arguments as JSON; only the start is
    // compared.
    EXPECT_TRUE(with->at(3).text.starts_with("bash {\"command\":")) << with->at(3).text;
    EXPECT_FALSE(with->at(0).timestamp.empty());
    const auto without = read_pi_conversation_under(home.path(), ID, false);
    ASSERT_TRUE(without) << without.error();
    kinds.clear();
    for (const auto& m : *without) kinds.push_back(m.kind);
    EXPECT_EQ(kinds, (std::vector<MessageType>{MessageType::User, MessageType::Thinking, MessageType::Assistant,
                                               MessageType::Assistant}));
}

TEST(PiConversation, RecordShapes) {
    TempDir home;
    // Longer than the 2000 characters kept of a tool result, so the expected text below ends after
    // 2000 and loses 500.
    const std::string long_output(2500, 'o');
    place(home, "s1",
          lines({flat_header("/w"),
                 // An integer timestamp becomes RFC 3339; a text one stays as written.
                 R"({"type":"message","timestamp":1767261600000,"message":{"role":"user","content":"  hi  "}})",
                 R"({"type":"message","timestamp":"t2","message":{"role":"user","content":[{"type":"text","text":" "}]}})",
                 R"({"type":"message","timestamp":"t3","message":{"role":"assistant","content":[)"
                 R"({"type":"thinking","thinking":"   "},{"type":"toolCall","name":"read","arguments":null},)"
                 R"({"type":"toolCall","arguments":{"b":1,"a":[true]}},{"type":"image"},{"type":"text","text":"done"}]}})",
                 R"({"type":"message","message":{"role":"toolResult","toolName":"bash","isError":true,"content":")" +
                     long_output + R"("}})",
                 R"({"type":"message","timestamp":{"x":1},"message":{"role":"toolResult","isError":"yes","content":"plain"}})",
                 R"({"type":"message","message":{"role":"system","content":"ignored"}})",
                 R"({"type":"note","message":{"role":"user","content":"ignored"}})", "not json", "   "}));
    const auto messages = read_pi_conversation_under(home.path(), "s1", true);
    ASSERT_TRUE(messages) << messages.error();
    // Text keeps its outer spaces, but blank text or thinking yields no message. Null arguments
    // leave just the tool name; a call without a name becomes "tool", with its argument keys
    // sorted. An isError of "yes" is not the boolean true, so "plain" gets no failure prefix.
    // Images, other roles, other record types, the line that is not JSON and the blank one add
    // nothing and don't stop the read.
    EXPECT_EQ(kinds_and_texts(*messages),
              (std::vector<std::pair<MessageType, std::string>>{
                  {MessageType::User, "  hi  "},
                  {MessageType::ToolUse, "read"},
                  {MessageType::ToolUse, R"(tool {"a":[true],"b":1})"},
                  {MessageType::Assistant, "done"},
                  {MessageType::ToolResult, "bash failed: " + std::string(2000, 'o')},
                  {MessageType::ToolResult, "plain"},
              }));
    // 1767261600000 is in milliseconds: 1767261600 seconds after the epoch is 10:00 UTC on that
    // day.
    EXPECT_EQ(messages->at(0).timestamp, "2026-01-01T10:00:00+00:00");
    // Index 1 already carries "t3" because the "t2" record held only blank text and gave no
    // message.
    EXPECT_EQ(messages->at(1).timestamp, "t3");
    // A record without a timestamp yields an empty string, and so does the next one, whose
    // timestamp is an object.
    EXPECT_EQ(messages->at(4).timestamp, "");
    EXPECT_EQ(messages->at(5).timestamp, "");
}

TEST(PiConversation, Failures) {
    TempDir home;
    // The byte 0xFE never occurs in UTF-8. It sits in a field of no interest between two good
    // records, yet the whole read fails and "fine" is not returned, unlike the line that is not
    // JSON in RecordShapes, which is passed over.
    place(home, "bad", lines({flat_header("/w"), user("fine"), "{\"type\":\"message\",\"x\":\"\xfe\"}", user("later")}));
    const auto bad = read_pi_conversation_under(home.path(), "bad", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to read pi transcript: stream did not contain valid UTF-8");
    // No file was placed for this id, and the error repeats the id asked for. The sessions folder
    // does exist here, so this covers an unknown id and not an absent folder.
    const auto missing = read_pi_conversation_under(home.path(), "missing", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "pi session missing not found");
}

}  // namespace
}  // namespace orvane::pi
