// Pi's usage as cost records, from transcripts in a temporary home.

#include <gtest/gtest.h>

#include "cost/cost_fixture.hpp"
#include "pi/cost_records.hpp"

namespace orvane::pi::cost_records_test {
namespace {

using namespace cost_testing;

// Each test gets its own temporary home, fills it through transcript() and then calls records(),
// which reads whatever is on disk at that moment. Files and their times must therefore be in place
// before that call.
class PiCost : public ::testing::Test {
protected:
    // Builds the path below the home that pi_cost_records() is given, and returns it so that a
    // test can change the file's time afterwards.
    fs::path transcript(const std::string& folder, const std::string& name, const std::string& content) {
        const auto path = home_ / ".pi" / "agent" / "sessions" / folder / name;
        write_file(path, content);
        return path;
    }
    std::vector<cost::SessionCostRecord> records() const { return pi_cost_records(home_.path()); }
    TempDir home_;
};

TEST_F(PiCost, OneRecordPerUtcDay) {
    // The session runs across midnight UTC, so its replies are split between two records. The
    // braces after the model hold input, output, two cached counts and the cost: {100, 10, 5, 1,
    // 0.5} comes back as 100 input, 10 output, 5 + 1 = 6 cached and a cost of 0.5.
    transcript("--home-dev-delta--", "2026-11-30T23-50-00-000Z_pi-session-1.jsonl",
               pi_header("pi-session-1", "2026-11-30T23:50:00.000Z", "/home/dev/delta") +
                   pi_prompt("2026-11-30T23:50:10.000Z", "  Count the words in the long file  ") +
                   pi_reply("2026-11-30T23:55:00.000Z", "m-one", {100, 10, 5, 1, 0.5}) +
                   pi_reply("2026-12-01T00:05:00.000Z", "m-one", {50, 5, 0, 0, 0.25}) +
                   pi_reply("2026-12-01T00:06:00.000Z", "m-two", {50, 5, 0, 0, 0.25}) +
                   // Only cached tokens that day: no record, whatever it cost.
                   pi_reply("2026-12-02T09:00:00.000Z", "m-one", {0, 0, 1000, 0, 0.1}) +
                   // No usage: not counted.
                   line({{"type", "message"}, {"timestamp", "2026-12-01T01:00:00.000Z"},
                         {"message", {{"role", "assistant"}, {"model", "m-three"}, {"content", "x"}}}}));
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].sessionId, "pi-session-1");
    EXPECT_EQ(r[0].project, "/home/dev/delta");
    EXPECT_EQ(r[0].projectName, "delta");
    EXPECT_EQ(r[0].provider, "pi");
    EXPECT_EQ(r[0].surface, "cli");
    EXPECT_EQ(r[0].agentKind, "root");
    EXPECT_EQ(r[0].date, "2026-11-30");
    // The time of the day's first counted reply, not that of the header (23:50:00) or the prompt
    // (23:50:10).
    EXPECT_EQ(r[0].timestamp, "2026-11-30T23:55:00+00:00");
    EXPECT_EQ(r[0].model, "m-one");
    EXPECT_DOUBLE_EQ(r[0].cost, 0.5);
    EXPECT_TRUE(r[0].costAvailable);
    EXPECT_EQ(r[0].inputTokens, 100u);
    EXPECT_EQ(r[0].cachedInputTokens, 6u);
    EXPECT_EQ(r[0].outputTokens, 10u);
    // 100 input + 10 output; the 6 cached tokens are reported apart and stay out of the total.
    EXPECT_EQ(r[0].totalTokens, 110u);
    // The first prompt with its surrounding blanks trimmed.
    EXPECT_EQ(r[0].sessionName, "Count the words in the long file");
    // Equal costs: the bytewise greater model name.
    EXPECT_EQ(r[1].date, "2026-12-01");
    EXPECT_EQ(r[1].model, "m-two");
    EXPECT_EQ(r[1].timestamp, "2026-12-01T00:05:00+00:00");
    // A day's record sums over its models: 0.25 from m-one and 0.25 from m-two, though only one
    // model is named. The tokens add up the same way, 55 + 55 = 110.
    EXPECT_DOUBLE_EQ(r[1].cost, 0.5);
    EXPECT_EQ(r[1].totalTokens, 110u);
}

TEST_F(PiCost, UsageWithoutCostAndTimesFromElsewhere) {
    // No record timestamp: the message's own (milliseconds); none at all: the session's start.
    const std::string own_time =
        line({{"type", "message"},
              {"message", {{"role", "assistant"}, {"model", "m-one"}, {"timestamp", 1796083200000LL},
                           {"usage", {{"input", 3}, {"output", 1}, {"cost", {{"total", 0.75}}}}}}}});
    const std::string no_time = line(
        {{"type", "message"}, {"message", {{"role", "assistant"}, {"model", "m-two"}, {"usage", {{"input", 4}, {"output", 1}}}}}});
    // own_time comes first in the file but falls on 2026-12-01 at midnight UTC, while no_time
    // falls back to the header's 2026-11-01. The records below are expected in date order, not
    // file order.
    transcript("--home-dev-eps--", "2026_pi-session-2.jsonl",
               pi_header("pi-session-2", "2026-11-01T12:00:00.000Z", "") + own_time + no_time);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].date, "2026-11-01");
    EXPECT_EQ(r[0].model, "m-two");  // tokens without a cost still name the day's only model
    EXPECT_EQ(r[0].inputTokens, 4u);
    EXPECT_EQ(r[0].cost, 0.0);
    EXPECT_EQ(r[1].date, "2026-12-01");
    EXPECT_DOUBLE_EQ(r[1].cost, 0.75);
    // No working folder in the header: the folder's name; no prompt: the session id.
    EXPECT_EQ(r[0].project, "/home/dev/eps");
    EXPECT_EQ(r[0].sessionName, "pi-session-2");
}

TEST_F(PiCost, FileTimeOrUnknownDate) {
    // This reply has neither a time nor a model, so the date must come from elsewhere and the
    // record's model stays empty.
    const std::string no_time = line(
        {{"type", "message"}, {"message", {{"role", "assistant"}, {"usage", {{"input", 4}, {"output", 1}}}}}});
    const auto path = transcript("--home-dev-zeta--", "x_pi-session-3.jsonl",
                                 pi_prompt("2026-11-01T12:00:00.000Z", "hello") + no_time);
    // The prompt carries a time, but only a header gives the start: the file's time is used.
    set_mtime(path, 1'796'000'000);  // 2026-11-30T...
    // The file's time is 00:53:20 UTC on 2026-11-30. Had the prompt's time been used, the date
    // would be 2026-11-01.
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].date, "2026-11-30");
    EXPECT_EQ(r[0].model, "");
}

TEST_F(PiCost, AnUnreadableLineLosesTheWholeTranscript) {
    // The byte 0xFE can't occur in UTF-8. The reply before that line is lost as well as the one
    // after it, so nothing is kept from what was read earlier.
    transcript("--home-dev-eta--", "x_pi-session-4.jsonl",
               pi_header("pi-session-4", "2026-11-01T12:00:00.000Z", "/home/dev/eta") +
                   pi_reply("2026-11-01T12:00:01.000Z", "m", {1, 1, 0, 0, 0.1}) + "{\"type\":\"\xfe\"}\n" +
                   pi_reply("2026-11-01T12:00:02.000Z", "m", {1, 1, 0, 0, 0.1}));
    // The contrast: a line that is valid text but not JSON is skipped alone, and the reply after
    // it still gives a record.
    transcript("--home-dev-eta--", "x_pi-session-5.jsonl",
               pi_header("pi-session-5", "2026-11-01T12:00:00.000Z", "/home/dev/eta") +
                   "not json\n" + pi_reply("2026-11-01T12:00:01.000Z", "m", {1, 1, 0, 0, 0.1}));
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sessionId, "pi-session-5");
    // A home that doesn't exist gives no records rather than an error.
    EXPECT_TRUE(pi_cost_records(home_ / "nowhere").empty());
}

}  // namespace
}  // namespace orvane::pi::cost_records_test
