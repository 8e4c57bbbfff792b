// The document `orvane view` prints for a transcript holding every kind of record Claude Code
// writes, and lines the strict record reader refuses, is pinned byte for byte: the reading of the
// conversation is tuned for speed, and nothing of what it prints may change with that.
//
// The expected documents were written by the program before that tuning. Every "REFUSED" text
// stands in a line the reader refuses, so it never appears in them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents_home.hpp"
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

}  // namespace
}  // namespace orvane::cli
