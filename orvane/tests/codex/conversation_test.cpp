// The whole conversation of a Codex thread, from every rollout file of the thread.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/conversation.hpp"
#include "codex_fixture.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using session::MessageType;
using Report = std::pair<std::uint64_t, std::uint64_t>;

constexpr std::string_view THREAD = "0199a000-0000-7000-8000-000000000001";

std::vector<std::string> texts(const std::vector<CodexMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + ":" + m.text);
    return out;
}

// A sessions folder for one test. home must be declared before sessions, whose initializer uses
// it. write() takes the day as a relative path such as "2026/12/13" and relies on write_file to
// create the missing folders.
struct Rollouts {
    TempDir home{"orvane-codex-conv"};
    fs::path sessions = home / "sessions";
    fs::path write(const std::string& day, const std::string& name, const std::string& body) const {
        const auto path = sessions / day / name;
        write_file(path, body);
        return path;
    }
};

// The first file holds seconds 1 and 5, the second file seconds 1 and 3. Joining the files one
// after the other would give first, third, first, second; the result has to be sorted by time,
// with the repeated record at second 1 kept once.
TEST(CodexConversation, RolloutsOfOneThreadMergeInTimeOrderWithoutRepeats) {
    Rollouts r;
    const std::string meta = session_meta("2026-12-13T10:00:00.000Z", THREAD, "/w", "codex_cli_rs");
    r.write("2026/12/13", "rollout-2026-12-13T10-00-00-" + std::string(THREAD) + ".jsonl",
            meta + message("2026-12-13T10:00:01.000Z", "user", "first") +
                message("2026-12-13T10:00:05.000Z", "assistant", "third"));
    // Resumed the next day: the second file repeats the first prompt and adds one.
    r.write("2026/12/14", "rollout-2026-12-14T09-00-00-" + std::string(THREAD) + ".jsonl",
            meta + message("2026-12-13T10:00:01.000Z", "user", "first") +
                message("2026-12-13T10:00:03.000Z", "user", "second"));
    // Named with the thread id but not a rollout; and another thread.
    r.write("2026/12/13", "copy-" + std::string(THREAD) + ".jsonl",
            meta + message("2026-12-13T10:00:02.000Z", "user", "not part of it"));
    // Same day and same stamp as the first rollout, so only the id at the end of the name sets it
    // apart.
    r.write("2026/12/13", "rollout-2026-12-13T10-00-00-0199a000-0000-7000-8000-000000000002.jsonl",
            session_meta("2026-12-13T10:00:00.000Z", "0199a000-0000-7000-8000-000000000002", "/w", "codex_cli_rs") +
                message("2026-12-13T10:00:02.000Z", "user", "other thread"));

    std::vector<Report> reports;
    const auto messages = find_codex_conversation_under_with_progress(
        r.sessions, THREAD, false, [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); });
    ASSERT_TRUE(messages) << messages.error();
    EXPECT_EQ(texts(*messages), (std::vector<std::string>{"user:first", "user:second", "assistant:third"}));
    ASSERT_FALSE(reports.empty());
    // Progress starts with nothing done and ends with done equal to total, so a progress bar
    // begins at zero and gets filled. The reports in between are left open.
    EXPECT_EQ(reports.front().first, 0u);
    EXPECT_EQ(reports.back().first, reports.back().second);
}

TEST(CodexConversation, ToolsAndUncutAnswersOnlyWhenAskedFor) {
    Rollouts r;
    // Longer than the cut applied to plain reads, so the two modes give different texts.
    const std::string long_answer(300, 'a');
    r.write("2026/12/13", "rollout-2026-12-13T10-00-00-" + std::string(THREAD) + ".jsonl",
            session_meta("2026-12-13T10:00:00.000Z", THREAD, "/w", "codex_cli_rs") +
                message("2026-12-13T10:00:01.000Z", "user", "run it") +
                function_call("2026-12-13T10:00:02.000Z", "shell", R"({"command":["ls"]})") +
                message("2026-12-13T10:00:03.000Z", "assistant", long_answer));
    // The empty callback shows that progress reporting is optional.
    const auto plain = find_codex_conversation_under_with_progress(r.sessions, THREAD, false, {});
    ASSERT_TRUE(plain) << plain.error();
    // Three records follow the meta record, but the function call is left out, so the answer sits
    // at index 1 here and at index 2 in the read with tools.
    ASSERT_EQ(plain->size(), 2u);
    // The cut keeps 199 characters and adds three dots, which makes 202 in total.
    EXPECT_EQ((*plain)[1].text, std::string(199, 'a') + "...");
    // One flag switches both things: tool calls are included and long answers stay whole.
    const auto with_tools = find_codex_conversation_under_with_progress(r.sessions, THREAD, true, {});
    ASSERT_TRUE(with_tools) << with_tools.error();
    ASSERT_EQ(with_tools->size(), 3u);
    EXPECT_EQ((*with_tools)[1].kind, MessageType::ToolUse);
    EXPECT_EQ((*with_tools)[2].text, long_answer);
}

TEST(CodexConversation, AThreadWithoutRolloutsIsNotFound) {
    Rollouts r;
    // The folder is not empty: the file carries the thread id, but its name lacks the "rollout-"
    // prefix, so it must not count as a match.
    r.write("2026/12/13", "copy-" + std::string(THREAD) + ".jsonl", "{}\n");
    const auto none = find_codex_conversation_under_with_progress(r.sessions, THREAD, true, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Codex session " + std::string(THREAD) + " not found");
    // A path that could leave the sessions folder matches no rollout name.
    EXPECT_FALSE(find_codex_conversation_under_with_progress(r.sessions, "../../x", true, {}));
}

TEST(CodexConversation, CapturedExecRunReadsAsPromptAndAnswer) {
    Rollouts r;
    const std::string id = "01a26f73-08e7-7993-b12d-42565d085813";
    // The id in the file name is the thread id recorded in the fixture; the lookup is given the
    // same id.
    r.write("2026/12/13", "rollout-2026-12-13T12-48-59-" + id + ".jsonl", fixture("exec-hello.jsonl"));
    const auto messages = find_codex_conversation_under_with_progress(r.sessions, id, true, {});
    ASSERT_TRUE(messages) << messages.error();
    // Guards front() and back(), which are undefined on an empty vector.
    ASSERT_FALSE(messages->empty());
    EXPECT_EQ(messages->front().role, "user");
    EXPECT_EQ(messages->back().role, "assistant");
}

}  // namespace
}  // namespace orvane::codex
