// Tool calls and results read from a transcript, and the two questions about a recorded prompt.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "claude/hooks.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::hooks {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;

std::string assistant(const std::string& blocks) {
    return "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[" + blocks + "]}}\n";
}
std::string user(const std::string& blocks) {
    return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[" + blocks + "]}}\n";
}
std::string tool_use(const std::string& id, const std::string& name, const std::string& input) {
    return "{\"type\":\"tool_use\",\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"input\":" + input + "}";
}
std::string tool_result(const std::string& id) {
    return "{\"type\":\"tool_result\",\"tool_use_id\":\"" + id + "\",\"content\":\"ok\",\"is_error\":false}";
}

PendingPermission prompt(std::optional<std::string> id, std::string tool = "Bash") {
    return {std::nullopt, std::move(tool), 1, std::move(id)};
}

class TranscriptTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path path = tmp / "session.jsonl";

    std::optional<TranscriptCalls> scan(const std::string& text) {
        write_file(path, text);
        return transcript_calls(path);
    }
};

TEST_F(TranscriptTest, CollectsCallsAndResults) {
    const auto calls = scan(assistant("{\"type\":\"text\",\"text\":\"Let me look.\"}," +
                                      tool_use("t1", "Bash", "{\"command\":\"ls\"}")) +
                            assistant(tool_use("t1", "Bash", "{\"command\":\"ls\"}")) +  // the same call again
                            "\n\n" + user(tool_result("t1")) +
                            assistant("{\"type\":\"thinking\",\"thinking\":\"x\"}," +
                                      tool_use("t2", "Read", "{\"file_path\":\"/a\"}")) +
                            "{\"type\":\"user\",\"message\":{\"content\":\"plain text\"}}\n" +
                            "{\"type\":\"system\",\"subtype\":\"info\",\"content\":\"x\"}" /* no final newline */);
    ASSERT_TRUE(calls.has_value());
    EXPECT_TRUE(calls->complete);
    ASSERT_EQ(calls->calls.size(), 2u);
    EXPECT_EQ(calls->calls[0].id, "t1");
    EXPECT_EQ(calls->calls[0].name, "Bash");
    EXPECT_TRUE(json::equal(calls->calls[0].input, json::Value{{"command", "ls"}}));
    EXPECT_EQ(calls->calls[1].id, "t2");
    EXPECT_EQ(calls->results, std::vector<std::string>{"t1"});
    EXPECT_TRUE(calls->ambiguous.empty());
}

TEST_F(TranscriptTest, WhatTheScanDoesNotUnderstandMakesItIncomplete) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> ambiguous;
    };
    const std::vector<Case> cases{
        {"not JSON", "{oops\n", {}},
        {"not an object", "[1]\n", {}},
        {"summary", "{\"type\":\"summary\",\"summary\":\"x\"}\n", {}},
        {"compaction", "{\"type\":\"system\",\"subtype\":\"compact_boundary\"}\n", {}},
        {"unknown block", assistant("{\"type\":\"server_tool_use\"}"), {}},
        {"text without text", assistant("{\"type\":\"text\"}"), {}},
        {"block without type", assistant("{\"text\":\"x\"}"), {}},
        {"result in an assistant line", assistant(tool_result("t1")), {}},
        {"result with an object content",
         user("{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":{}}"), {}},
        {"result with a text is_error", user("{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"is_error\":\"no\"}"), {}},
        {"call in a user line", user(tool_use("t1", "Bash", "{}")), {"t1"}},
        {"call with a text input", assistant(tool_use("t1", "Bash", "\"ls\"")), {"t1"}},
        {"call without a name", assistant("{\"type\":\"tool_use\",\"id\":\"t1\",\"input\":{}}"), {"t1"}},
        {"call with an empty id", assistant("{\"type\":\"tool_use\",\"id\":\"\",\"name\":\"Bash\",\"input\":{}}"), {}},
        {"conflicting calls", assistant(tool_use("t1", "Bash", "{\"command\":\"ls\"}")) +
                                  assistant(tool_use("t1", "Bash", "{\"command\":\"rm\"}")),
         {"t1"}},
        {"content that is a call object",
         "{\"type\":\"assistant\",\"message\":{\"content\":" + tool_use("t1", "Bash", "{}") + "}}\n", {"t1"}},
        {"call in another record type",
         "{\"type\":\"progress\",\"message\":{\"content\":[" + tool_use("t1", "Bash", "{}") + "]}}\n", {"t1"}},
        {"result in another record type", "{\"type\":\"progress\",\"message\":{\"content\":" + tool_result("t1") + "}}\n",
         {}},
    };
    for (const auto& c : cases) {
        const auto calls = scan(c.text);
        ASSERT_TRUE(calls.has_value()) << c.name;
        EXPECT_FALSE(calls->complete) << c.name;
        EXPECT_EQ(calls->ambiguous, c.ambiguous) << c.name;
    }
    // A summary line is still scanned for what it holds.
    const auto summary = scan("{\"type\":\"summary\"}\n" + assistant(tool_use("t9", "Bash", "{}")));
    EXPECT_EQ(summary->calls.size(), 1u);
}

TEST_F(TranscriptTest, OnlyTheFirst512KiBAreScanned) {
    const std::string call = assistant(tool_use("t1", "Bash", "{\"command\":\"ls\"}"));
    const std::string filler = "{\"type\":\"system\",\"pad\":\"" + std::string(TRANSCRIPT_SCAN_LIMIT, 'x') + "\"}\n";
    const auto calls = scan(call + filler + user(tool_result("t1")));
    ASSERT_TRUE(calls.has_value());
    EXPECT_FALSE(calls->complete);
    EXPECT_EQ(calls->calls.size(), 1u);
    EXPECT_TRUE(calls->results.empty());
    EXPECT_TRUE(prompt_is_open(prompt("t1"), path));

    // Exactly at the limit is complete.
    std::string exact = call;
    const std::string head = "{\"type\":\"system\",\"pad\":\"";
    exact += head + std::string(TRANSCRIPT_SCAN_LIMIT - exact.size() - head.size() - 3, 'x') + "\"}\n";
    ASSERT_EQ(exact.size(), TRANSCRIPT_SCAN_LIMIT);
    EXPECT_TRUE(scan(exact)->complete);
}

TEST_F(TranscriptTest, PromptQuestions) {
    const std::string call = assistant(tool_use("t1", "Bash", "{\"command\":\"ls\"}"));
    struct Case {
        std::string name;
        std::string text;
        PendingPermission prompt;
        bool open;
        std::optional<json::Value> input;
    };
    const json::Value ls{{"command", "ls"}};
    const std::vector<Case> cases{
        {"unanswered call", call, prompt("t1"), true, ls},
        {"answered call", call + user(tool_result("t1")), prompt("t1"), false, std::nullopt},
        {"no tool-use id", call, prompt(std::nullopt), true, std::nullopt},
        {"result only in an assistant line", call + assistant(tool_result("t1")), prompt("t1"), true, ls},
        {"call in a user line", user(tool_use("t1", "Bash", "{}")), prompt("t1"), true, std::nullopt},
        {"conflicting inputs", call + assistant(tool_use("t1", "Bash", "{\"command\":\"rm\"}")), prompt("t1"), true,
         std::nullopt},
        {"same call twice", call + call, prompt("t1"), true, ls},
        {"another tool name", call, prompt("t1", "Write"), true, std::nullopt},
        {"unknown id", call, prompt("t2"), true, std::nullopt},
        {"answered but ambiguous",
         call + assistant(tool_use("t1", "Bash", "{\"command\":\"rm\"}")) + user(tool_result("t1")), prompt("t1"), true,
         std::nullopt},
        {"incomplete transcript", "garbage\n" + call, prompt("t1"), true, ls},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(prompt_is_open(c.prompt, path), c.open) << c.name;
        const auto input = prompt_input(c.prompt, path);
        ASSERT_EQ(input.has_value(), c.input.has_value()) << c.name;
        if (input) {
            EXPECT_TRUE(json::equal(*input, *c.input)) << c.name;
        }

        // The same answers from a file already open, wound back to its start.
        EXPECT_EQ(prompt_is_open_in(c.prompt, support::cache::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC))), c.open)
            << c.name;
        EXPECT_EQ(prompt_input_in(c.prompt, support::cache::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC))).has_value(),
                  c.input.has_value())
            << c.name;
    }
}

TEST_F(TranscriptTest, UnsafeOrMissingTranscriptsKeepThePromptOpen) {
    write_file(path, assistant(tool_use("t1", "Bash", "{}")) + user(tool_result("t1")));
    EXPECT_FALSE(prompt_is_open(prompt("t1"), path));

    fs::create_symlink(path, tmp / "link.jsonl");
    EXPECT_TRUE(prompt_is_open(prompt("t1"), tmp / "link.jsonl"));
    EXPECT_FALSE(prompt_input(prompt("t1"), tmp / "link.jsonl").has_value());

    fs::create_directory_symlink(tmp.path(), tmp / "linked-folder");
    EXPECT_TRUE(prompt_is_open(prompt("t1"), tmp / "linked-folder" / "session.jsonl"));
    EXPECT_FALSE(transcript_calls(tmp / "linked-folder" / "session.jsonl").has_value());

    EXPECT_TRUE(prompt_is_open(prompt("t1"), tmp / "missing.jsonl"));
    EXPECT_FALSE(transcript_calls_from(support::cache::File()).has_value());
}

}  // namespace
}  // namespace orvane::claude::hooks
