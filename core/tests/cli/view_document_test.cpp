// The document `orvane view` prints for a transcript holding every kind of record Claude Code
// writes, and lines the strict record reader refuses, is pinned byte for byte: the reading of the
// conversation is tuned for speed, and nothing of what it prints may change with that.
//
// The expected documents were written by the program before that tuning. Every "REFUSED" text
// stands in a line the reader refuses, so it never appears in them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "agents_home.hpp"
#include "cli/view.hpp"
#include "session/conversation.hpp"
#include "orvane_run.hpp"
#include "testing/fixture.hpp"

namespace orvane::cli {
namespace {

using namespace cli_testing;

constexpr const char* RICH_ID = "abc12345-0000-4000-8000-0000000000aa";

std::string fixture(const std::string& name) { return testing::read_file(captured_fixture("claude-code/view/" + name)); }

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

}  // namespace
}  // namespace orvane::cli
