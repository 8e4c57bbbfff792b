// The document `orvane view` prints for a transcript holding every kind of record Claude Code
// writes, and lines the strict record reader refuses, is pinned byte for byte: the reading of the
// conversation is tuned for speed, and nothing of what it prints may change with that.
//
// The expected documents were written by the program before that tuning. Every "REFUSED" text
// stands in a line the reader refuses, so it never appears in them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "agents_home.hpp"
#include "cli/view.hpp"
#include "session/conversation.hpp"
#include "support/lines.hpp"
#include "support/shorten.hpp"
#include "orvane_run.hpp"
#include "testing/fixture.hpp"

namespace orvane::cli {
namespace {

using namespace cli_testing;

constexpr const char* RICH_ID = "abc12345-0000-4000-8000-0000000000aa";

std::string fixture(const std::string& name) { return testing::read_file(captured_fixture("claude-code/view/" + name)); }
std::string fixture_text(const std::string& name) { return testing::read_file(captured_fixture(name)); }

TEST(ViewDocument, EveryRecordKindPrintsAsPinned) {
    OrvaneHome home;
    testing::write_file(home.path() / ".claude" / "projects" / "-home-dev-p" / (std::string(RICH_ID) + ".jsonl"),
                        fixture("rich.jsonl"));
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"view", "abc12345"}, "rich.view.json"},
        {{"--pretty", "view", RICH_ID}, "rich.view-pretty.json"},
    };
    for (const auto& c : cases) {
        const Ran ran = home.run(c.args);
        ASSERT_EQ(ran.code, 0) << c.expected << ": " << ran.err;
        EXPECT_EQ(ran.out, fixture(c.expected)) << c.expected;
        EXPECT_EQ(ran.out.find("REFUSED"), std::string::npos) << c.expected;
    }
}

// `view` writes a Claude Code conversation while reading it; the lookup across agents holds it
// whole. Both give the same text for every --last and layout, and the same failures, before any
// text.
TEST(ViewDocument, WrittenWhileReadIsTheHeldConversationsText) {
    testing::TempDir home;
    const auto folder = home.path() / ".claude" / "projects" / "-home-dev-p";
    testing::write_file(folder / (std::string(RICH_ID) + ".jsonl"), fixture("rich.jsonl"));
    const std::string bad_id = "abc12345-0000-4000-8000-0000000000bb";
    testing::write_file(folder / (bad_id + ".jsonl"),
                        "{\"type\":\"user\",\"uuid\":\"u\",\"timestamp\":\"T\",\"message\":{\"content\":\"ok\"}}\n\xff\xfe\n");
    const auto held = [&](const std::string& id, std::optional<std::size_t> last,
                          bool pretty) -> tl::expected<std::string, std::string> {
        session::conversation::ProgressReporter reporter([](std::uint64_t, std::uint64_t) {});
        auto conversation = session::conversation::get_conversation_data_in(
            home.path(), id, session::source::SessionProvider::ClaudeCode, true, reporter);
        if (!conversation) return tl::make_unexpected(conversation.error());
        view::trim_and_clean(*conversation, last);
        return conversation->write(pretty);
    };
    const auto streamed = [&](const std::string& id, std::optional<std::size_t> last,
                              bool pretty) -> tl::expected<std::string, std::string> {
        std::string out;
        auto done = view::write_claude_view(home.path(), id, last, pretty, [&](std::string_view piece) { out += piece; });
        if (!done) {
            EXPECT_EQ(out, "") << "text before a failure";
            return tl::make_unexpected(done.error());
        }
        return out;
    };
    for (const bool pretty : {false, true}) {
        for (const std::optional<std::size_t> last :
             {std::optional<std::size_t>(), std::optional<std::size_t>(0), std::optional<std::size_t>(1),
              std::optional<std::size_t>(5), std::optional<std::size_t>(54), std::optional<std::size_t>(55),
              std::optional<std::size_t>(1000)}) {
            const auto want = held(RICH_ID, last, pretty);
            ASSERT_TRUE(want) << want.error();
            EXPECT_EQ(streamed(RICH_ID, last, pretty), want) << pretty << " " << last.value_or(99999);
        }
    }
    EXPECT_EQ(streamed(RICH_ID, std::nullopt, false).value() + "\n", fixture("rich.view.json"));
    for (const std::string& id : {bad_id, std::string("abc12345-0000-4000-8000-0000000000cc"), std::string("../x")}) {
        const auto want = held(id, std::nullopt, false);
        ASSERT_FALSE(want) << id;
        EXPECT_EQ(streamed(id, std::nullopt, false), want) << id;
        EXPECT_EQ(streamed(id, 3, true), want) << id;
    }
}

// A message too long to hold (a line over the reader's bound, its text over the kept length) is
// printed cut, with a note of how many bytes were left out and "truncated": the document stays
// valid JSON. The last line has no line feed, as a transcript being written. Claude Code and Codex.
TEST(ViewDocument, AMessageTooLongToHoldIsCutWithANoteOfWhatWasLeftOut) {
    OrvaneHome home;
    const std::size_t length = support::lines::MAX_LINE_BYTES + 1024;
    const std::uint64_t left_out = length - support::shorten::KEEP_STRING_BYTES;
    const std::string note = " [\xE2\x80\xA6 " + std::to_string(left_out) + " bytes left out]";
    const std::string giant(length, 'p');
    const auto kept_with_note = [&](const std::string& content) {
        EXPECT_EQ(content.size(), support::shorten::KEEP_STRING_BYTES + note.size());
        EXPECT_TRUE(content.ends_with(note));
        EXPECT_EQ(content.find_first_not_of('p'), support::shorten::KEEP_STRING_BYTES);
    };

    const auto user = [](const std::string& uuid, const std::string& text) {
        return nlohmann::json{{"type", "user"},
                              {"uuid", uuid},
                              {"timestamp", "2026-12-13T10:00:00.000Z"},
                              {"message", {{"role", "user"}, {"content", text}}}}
            .dump();
    };
    claude_transcript(home.path() / ".claude", "-home-dev-p", RICH_ID,
                      user("u1", "hello") + "\n" + user("u2", giant) + "\n" + user("u3", "after") + "\n" +
                          user("u4", giant));
    const Ran ran = home.run({"view", RICH_ID});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto document = nlohmann::json::parse(ran.out);
    const auto& messages = document["messages"];
    ASSERT_EQ(messages.size(), 4u) << ran.out.substr(0, 400);
    EXPECT_EQ(messages[0]["content"], "hello");
    EXPECT_FALSE(messages[0].contains("truncated"));
    EXPECT_EQ(messages[2]["content"], "after");
    for (const int i : {1, 3}) {
        kept_with_note(messages[i]["content"]);
        EXPECT_EQ(messages[i]["truncated"], true);
    }

    // A Codex rollout with a user message as long.
    std::string rollout = fixture_text("codex/exec-hello.jsonl");
    rollout += nlohmann::json{{"timestamp", "2026-12-13T12:50:00.000Z"},
                              {"type", "response_item"},
                              {"payload",
                               {{"type", "message"},
                                {"role", "user"},
                                {"content", {{{"type", "input_text"}, {"text", giant}}}}}}}
                   .dump() +
               "\n";
    codex_rollout(home.path(), CODEX_ID, rollout);
    const Ran codex = home.run({"view", std::string("codex:") + CODEX_ID});
    ASSERT_EQ(codex.code, 0) << codex.err;
    const auto codex_document = nlohmann::json::parse(codex.out);
    std::size_t cut = 0;
    for (const auto& message : codex_document["messages"]) {
        const std::string content = message["content"];
        if (content.size() <= 1000) continue;
        kept_with_note(content);
        ++cut;
    }
    EXPECT_EQ(cut, 1u);
}

}  // namespace
}  // namespace orvane::cli
