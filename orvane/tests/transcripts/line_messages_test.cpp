// The conversation read line by line without building records gives exactly what the record
// reader and extract_messages give: the same messages for every line the strict reader takes,
// and nothing for every line it refuses.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "claude/parser.hpp"
#include "testing/fixture.hpp"

namespace {

using namespace orvane::claude::parser;
namespace fs = std::filesystem;

// The reference side of the comparison. A line the strict reader refuses gives an empty list, so
// to the tests a refused line looks the same as one that reads but holds no messages.
std::vector<ExtractedMessage> by_records(std::string_view line) {
    auto entry = parse_session_entry(line);
    if (!entry) return {};
    return extract_messages(std::span<const SessionEntry>(&*entry, 1));
}

void expect_same(const std::vector<ExtractedMessage>& got, const std::vector<ExtractedMessage>& want,
                 std::string_view line) {
    // ASSERT_EQ leaves only this helper when the sizes differ, which keeps the loop from indexing
    // past the end of want; the calling test goes on with its next line.
    ASSERT_EQ(got.size(), want.size()) << line.substr(0, 300);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timestamp, want[i].timestamp) << line.substr(0, 300);
        EXPECT_EQ(got[i].kind, want[i].kind) << line.substr(0, 300);
        EXPECT_EQ(got[i].content, want[i].content) << line.substr(0, 300);
        EXPECT_EQ(got[i].images, want[i].images) << line.substr(0, 300);
    }
}

// Splits at each newline and strips trailing carriage returns. The loop condition is <= so that
// the text after a final newline still counts: "a\r\nb\n" gives "a", "b" and "", the last one from
// start == size.
std::vector<std::string> lines_of(const fs::path& path) {
    const std::string text = orvane::testing::read_file(path);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

TEST(LineMessages, EveryFixtureLineGivesWhatItsRecordGives) {
    const fs::path fixtures = fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/claude-code";
    std::size_t taken = 0, refused = 0;
    for (const char* name : {"view/rich.jsonl", "projects/first-turn-streaming.jsonl", "projects/permission-prompt.jsonl"}) {
        for (const std::string& line : lines_of(fixtures / name)) {
            if (!simdjson::validate_utf8(line.data(), line.size())) continue;
            const auto want = by_records(line);
            std::vector<ExtractedMessage> got;
            append_line_messages(line, got);
            expect_same(got, want, line);

            // The padded form reads in place; what follows the line does not count.
            std::string padded = line + std::string(simdjson::SIMDJSON_PADDING, '}');
            // Starts with one message so the test can tell appending from overwriting: it must
            // still stand first afterwards, with the line's own messages behind it.
            std::vector<ExtractedMessage> in_place{{"before", MessageType::User, "kept", {}}};
            // The view ends at the line, while the SIMDJSON_PADDING bytes behind it stay readable
            // in the buffer, as simdjson needs for parsing in place.
            append_line_messages_padded(std::string_view(padded.data(), line.size()), in_place);
            ASSERT_FALSE(in_place.empty());
            EXPECT_EQ(in_place.front().content, "kept");
            expect_same(std::vector<ExtractedMessage>(in_place.begin() + 1, in_place.end()), want, line);

            if (line.find("REFUSED") != std::string::npos) {
                EXPECT_TRUE(got.empty()) << line;
                ++refused;
            } else if (!want.empty()) {
                ++taken;
            }
        }
    }
    // The fixture does hold both kinds.
    EXPECT_GT(taken, 30u);
    // Without these floors the test would also pass if the fixtures held no lines of one kind,
    // since the loop would then compare little or nothing.
    EXPECT_GT(refused, 40u);
}

TEST(LineMessages, ARefusedAssistantLineLeavesEarlierMessagesAlone) {
    std::vector<ExtractedMessage> out;
    append_line_messages(
        R"({"type":"user","uuid":"u","timestamp":"T1","message":{"role":"user","content":"first"}})", out);
    // The second block is refused after the first gave its message.
    append_line_messages(
        R"({"type":"assistant","uuid":"a","timestamp":"T2","message":{"model":"m","id":"i","role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t","name":"N","input":{}}],"usage":{"input_tokens":"x"}}})",
        out);
    // The string given for input_tokens comes after both content blocks, so a reader that appends
    // as it goes has to take "ok" back without touching "first".
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, "first");
}

}  // namespace
