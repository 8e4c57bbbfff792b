// A Claude Code conversation read whole and one read message by message (for a conversation too
// large to hold) share their lookup and their line loop: they must give the same messages and
// fail alike.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/conversation.hpp"
#include "testing/fixture.hpp"

namespace orvane::claude::conversation {
namespace {

namespace fs = std::filesystem;
using parser::ExtractedMessage;

struct Home {
    testing::TempDir dir{"orvane-conversation"};
    testing::EnvGuard env;
    Home() { env.unset("CLAUDE_CONFIG_DIR"); }
    void claude(const std::string& id, const std::string& body) const {
        testing::write_file(dir / ".claude" / "projects" / "-w" / (id + ".jsonl"), body);
    }
};

tl::expected<std::vector<ExtractedMessage>, std::string> visited(const Home& home, const std::string& id) {
    std::vector<ExtractedMessage> got;
    auto read = for_each_message_under(home.dir.path(), id, [&](ExtractedMessage& m) { got.push_back(m); });
    if (!read) {
        // The whole text is checked first: a failure hands over nothing.
        EXPECT_TRUE(got.empty()) << id;
        return tl::make_unexpected(read.error());
    }
    return got;
}

void expect_same(const std::vector<ExtractedMessage>& got, const std::vector<ExtractedMessage>& want,
                 const std::string& id) {
    ASSERT_EQ(got.size(), want.size()) << id;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timestamp, want[i].timestamp) << id << " #" << i;
        EXPECT_EQ(got[i].kind, want[i].kind) << id << " #" << i;
        EXPECT_EQ(got[i].content, want[i].content) << id << " #" << i;
        EXPECT_EQ(got[i].images, want[i].images) << id << " #" << i;
    }
}

std::string user(const std::string& text) {
    return R"({"type":"user","uuid":"u","timestamp":"T1","message":{"role":"user","content":")" + text + "\"}}";
}

TEST(ConversationReaders, WholeAndMessageByMessageGiveTheSameMessages) {
    const fs::path fixtures = fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/claude-code";
    Home home;
    struct Case {
        std::string id;
        std::string body;
        std::size_t at_least;  // messages the body must give, so an empty reading cannot pass
    };
    const std::vector<Case> cases{
        {"rich", testing::read_file(fixtures / "view/rich.jsonl"), 30},
        {"streaming", testing::read_file(fixtures / "projects/first-turn-streaming.jsonl"), 2},
        {"permission", testing::read_file(fixtures / "projects/permission-prompt.jsonl"), 2},
        {"empty", "", 0},
        // Carriage returns, blank and white lines, and a last line without a line feed.
        {"crlf-blank-unterminated", user("one") + "\r\n\r\n \t\n\n" + user("two") + "\r\n" + user("three"), 3},
    };
    for (const auto& c : cases) {
        home.claude(c.id, c.body);
        const auto whole = read_conversation_under(home.dir.path(), c.id, {});
        ASSERT_TRUE(whole) << c.id << ": " << whole.error();
        EXPECT_GE(whole->size(), c.at_least) << c.id;
        const auto each = visited(home, c.id);
        ASSERT_TRUE(each) << c.id << ": " << each.error();
        expect_same(*each, *whole, c.id);
    }
}

TEST(ConversationReaders, BothFailAlike) {
    Home home;
    home.claude("bad", user("fine") + "\n{\"type\":\"user\",\"x\":\"\xff\"}\n" + user("after") + "\n");
    // Found, but no file to open.
    fs::create_directories(home.dir / ".claude" / "projects" / "-w" / "folder.jsonl");
    const std::string unsafe = "../../../../../../../../etc/passwd";
    struct Case {
        std::string id;
        std::string error;  // whole, or its start where the system's words follow
        bool prefix;
    } cases[] = {
        {"missing", "Claude Code session missing not found in any project directory", false},
        {unsafe, "Claude Code session " + unsafe + " not found in any project directory", false},
        {"bad", "Failed to parse session file: Failed to read JSONL file: stream did not contain valid UTF-8", false},
        {"folder", "Failed to parse session file: Failed to open JSONL file: ", true},
    };
    for (const auto& c : cases) {
        const auto whole = read_conversation_under(home.dir.path(), c.id, {});
        ASSERT_FALSE(whole) << c.id;
        const auto each = visited(home, c.id);
        ASSERT_FALSE(each) << c.id;
        EXPECT_EQ(each.error(), whole.error()) << c.id;
        if (c.prefix) {
            EXPECT_TRUE(whole.error().starts_with(c.error)) << whole.error();
            EXPECT_GT(whole.error().size(), c.error.size()) << whole.error();
        } else {
            EXPECT_EQ(whole.error(), c.error) << c.id;
        }
    }
}

}  // namespace
}  // namespace orvane::claude::conversation
