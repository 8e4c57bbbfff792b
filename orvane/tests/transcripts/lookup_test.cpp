// The conversation of a session from whichever agent holds it, and the progress reports of a load.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "session/conversation.hpp"
#include "testing/fixture.hpp"

namespace orvane::session::conversation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Report = std::pair<std::uint64_t, std::uint64_t>;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// A clock the test moves by hand.
struct ManualClock {
    // Starts at the clock's epoch and stands still until a test adds to it, so no report gets
    // through on elapsed time by accident.
    std::chrono::steady_clock::time_point now{};
    ProgressReporter::Clock clock() {
        // The function holds a pointer to this object, so the clock has to outlive the reporter
        // and stay where it is. The tests declare it before the reporter, which means it is
        // destroyed after it.
        return [this] { return now; };
    }
};

// Keeps each report that the reporter passes on, in order; dropped reports never reach it. Its
// callback points back to this object, so the recorder must outlive the reporter too.
struct Recorder {
    std::vector<Report> reports;
    ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
    }
};

// A temporary directory that stands in for the user's home. The three variables are unset so that
// settings on the machine running the tests can't point the lookup at other places.
struct Home {
    TempDir dir{"orvane-lookup"};
    EnvGuard env;
    Home() {
        env.unset("CLAUDE_CONFIG_DIR");
        env.unset("CODEX_HOME");
        env.unset("ORVANE_OPENCODE_URL");
    }
    const fs::path& path() const { return dir.path(); }
    // Writes the transcript under .claude/projects/-w, with the id as the file's stem, and returns
    // the path so that a test can ask for the file's size.
    fs::path claude(const std::string& id, const std::string& body) const {
        const auto path = dir / ".claude" / "projects" / "-w" / (id + ".jsonl");
        write_file(path, body);
        return path;
    }
};

// dump() without an indent writes no raw newlines and escapes those inside strings, so a record
// always fills exactly one line.
std::string line(const nlohmann::json& record) { return record.dump() + "\n"; }

std::string user(const std::string& text, const std::string& ts = "2026-12-13T10:00:00.000Z") {
    return line({{"type", "user"}, {"uuid", "u"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}});
}

// One assistant line with a thinking block, a text and a tool call, then the tool's result.
std::string turn_with_tool() {
    // nlohmann reads a braced list as an object when every element is a pair led by a string, and
    // as an array otherwise. The list of three blocks therefore becomes an array of objects, and
    // the nesting of the braces matters when a block is added or removed.
    return line({{"type", "assistant"},
                 {"uuid", "a"},
                 {"timestamp", "2026-12-13T10:00:01.000Z"},
                 {"message",
                  {{"model", "m"},
                   {"id", "m1"},
                   {"role", "assistant"},
                   {"content",
                    {{{"type", "thinking"}, {"thinking", "let me see"}},
                     {{"type", "text"}, {"text", "looking"}},
                     {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}}}}}) +
           line({{"type", "user"},
                 {"uuid", "r"},
                 {"timestamp", "2026-12-13T10:00:02.000Z"},
                 {"message",
                  {{"role", "user"},
                   {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "a.txt"}}}}}}});
}

std::vector<MessageType> kinds(const Conversation& c) {
    std::vector<MessageType> out;
    for (const auto& m : c.messages) out.push_back(m.messageType);
    return out;
}

// Runs a lookup with a reporter of its own on the reporter's default clock. Tests that need to
// control time build the reporter themselves and call get_conversation_data_in directly.
tl::expected<Conversation, std::string> load(const Home& home, const std::string& id,
                                             std::optional<SessionProvider> provider, bool tools = true,
                                             ProgressCallback callback = {}) {
    ProgressReporter reporter(std::move(callback));
    return get_conversation_data_in(home.path(), id, provider, tools, reporter);
}

TEST(ProgressReporter, PassesTheFirstTheLastAndOneReportPerStep) {
    // The expected step is the larger of 262,144 bytes and a fiftieth of the total: 10,000,000 /
    // 50 = 200,000 is too small and gives way to 262,144, while 100,000,000 / 50 = 2,000,000
    // stands.
    struct Case {
        std::uint64_t total;
        std::uint64_t step;
    } cases[] = {
        {10'000'000, 262'144},     // a fiftieth is below the least step
        {100'000'000, 2'000'000},  // a fiftieth of the total
    };
    for (const auto& c : cases) {
        // Nobody moves this clock, so between the first and the last report only the byte step can
        // let one through.
        ManualClock clock;
        Recorder recorder;
        ProgressReporter reporter(recorder.callback(), clock.clock());
        // Lines of 1000 bytes, read faster than the interval.
        for (std::uint64_t done = 0; done < c.total; done += 1000) reporter.report(done, c.total);
        reporter.report(c.total, c.total);
        ASSERT_GE(recorder.reports.size(), 3u);
        EXPECT_EQ(recorder.reports.front(), Report(0, c.total));
        EXPECT_EQ(recorder.reports.back(), Report(c.total, c.total));
        // The last report is left out because it passes on reaching the total, whatever the
        // distance from the one before.
        for (std::size_t i = 1; i + 1 < recorder.reports.size(); ++i) {
            const auto gap = recorder.reports[i].first - recorder.reports[i - 1].first;
            EXPECT_GE(gap, c.step) << c.total;
            // Reports are offered every 1000 bytes, so one passes at the first multiple of 1000 at
            // or above the step. For 262,144 that is 263,000, an overshoot of 856 and always less
            // than one line.
            EXPECT_LT(gap, c.step + 1000) << c.total;
        }
        EXPECT_GE(recorder.reports.size(), c.total / (c.step + 1000)) << c.total;
        // The 2 allows for the first and the last report. With 10,000,000 bytes, 38 steps of
        // 263,000 fit, which makes 40 reports in all, and 10,000,000 / 262,144 + 2 is 40 as well.
        EXPECT_LE(recorder.reports.size(), c.total / c.step + 2) << c.total;
    }
}

TEST(ProgressReporter, TimePassingOrReachingTheTotalLetsAReportThrough) {
    ManualClock clock;
    Recorder recorder;
    ProgressReporter reporter(recorder.callback(), clock.clock());
    reporter.report(5'000'000, 10'000'000);  // first: passed
    reporter.report(0, 1000);                // another reader starts below: dropped
    // Time is measured from the last report passed on, not from the last one offered. The dropped
    // reports leave it alone, so 79 ms is too early and one more millisecond makes the 80 that are
    // needed.
    clock.now += 79ms;
    reporter.report(1, 1000);  // dropped
    clock.now += 1ms;
    reporter.report(2, 1000);  // 80 ms after the last one passed on
    reporter.report(3, 1000);  // dropped
    reporter.report(0, 0);     // reaches its total
    // Done may exceed the total, for instance when a file grows while it is read. Such a report
    // counts as reaching the end and passes although no time has gone by.
    reporter.report(7, 5);     // beyond its total
    EXPECT_EQ(recorder.reports, (std::vector<Report>{{5'000'000, 10'000'000}, {2, 1000}, {0, 0}, {7, 5}}));
}

TEST(ConversationLookup, ClaudeCodeTranscriptWithAndWithoutTools) {
    Home home;
    // Between the records stand a line of spaces, a lone carriage return and a line that is not
    // JSON. The load passes over them instead of failing.
    home.claude("s1", user("hello") + "\n   \n\r\n" + "not json\n" + turn_with_tool());
    const auto with = load(home, "s1", SessionProvider::ClaudeCode, true);
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(with->session_id, "s1");
    EXPECT_EQ(with->provider, SessionProvider::ClaudeCode);
    // The one assistant line gives three messages in the order of its blocks, and the user line
    // that carries the tool's output counts as ToolResult, not as User.
    EXPECT_EQ(kinds(*with), (std::vector<MessageType>{MessageType::User, MessageType::Thinking, MessageType::Assistant,
                                                      MessageType::ToolUse, MessageType::ToolResult}));
    const auto without = load(home, "s1", SessionProvider::ClaudeCode, false);
    ASSERT_TRUE(without) << without.error();
    // Turning tools off removes both the call and its result. Thinking is not a tool message and
    // stays.
    EXPECT_EQ(kinds(*without),
              (std::vector<MessageType>{MessageType::User, MessageType::Thinking, MessageType::Assistant}));
    EXPECT_EQ(without->messages[0].timestamp, "2026-12-13T10:00:00.000Z");
    EXPECT_EQ(without->messages[0].content, "hello");
    // Without a provider, the one agent that holds it answers.
    EXPECT_EQ(load(home, "s1", std::nullopt, true), with);
}

TEST(ConversationLookup, JsonFormLeavesOutEmptyImagesAndFalseTruncation) {
    // The first message has no images and is not truncated, so both keys must be missing from its
    // JSON; the second has both, so they must appear.
    Conversation c{"s", SessionProvider::Pi,
                   {{"t1", MessageType::User, "hi", {}, false},
                    {"t2", MessageType::Assistant, "ok", {{"image/png", "AAAA"}}, true}}};
    EXPECT_EQ(support::json::write(c.to_json()),
              R"({"sessionId":"s","provider":"pi","messages":[{"timestamp":"t1","messageType":"User","content":"hi"},)"
              R"({"timestamp":"t2","messageType":"Assistant","content":"ok","images":[{"mediaType":"image/png",)"
              R"("data":"AAAA"}],"truncated":true}]})");
}

// write() and to_json() followed by the JSON writer are two ways to the same text, and a change to
// one has to be made in the other. Quotes, a newline, a control character, an invalid UTF-8 byte,
// a backslash and an empty message list are the places where they could drift apart.
TEST(ConversationLookup, WrittenTextEqualsTheWriterOfTheValueTree) {
    const std::vector<Conversation> cases{
        {"s", SessionProvider::Codex, {}},
        {"s\"q", SessionProvider::ClaudeCode,
         {{"t1", MessageType::User, "line\nbreak \x01 \xff bad", {}, false},
          {"", MessageType::ToolResult, "", {{"image/png", "AAAA"}, {"image/jpeg", "/9j/"}}, true},
          {"t3", MessageType::System, "\u00e9\\", {}, true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.write(false), support::json::write(c.to_json(), support::json::Layout::Compact));
        EXPECT_EQ(c.write(true), support::json::write(c.to_json(), support::json::Layout::Pretty));
    }
}

TEST(ConversationLookup, FailuresNameWhatWentWrong) {
    Home home;
    // The invalid byte stands between two good lines, and the whole load must fail. That differs
    // from a line that is valid UTF-8 but not JSON, which is only skipped.
    home.claude("bad", user("fine") + "{\"type\":\"user\",\"x\":\"\xff\"}\n" + user("also fine"));
    // An id with parent directory steps must end as an ordinary "not found", with the id repeated
    // unchanged in the message.
    const std::string unsafe = "../../../../../../../../etc/passwd";
    // The error texts are compared whole, so rewording a message means changing it here too.
    // OpenCode's answer differs from the others because Home has unset ORVANE_OPENCODE_URL.
    struct Case {
        std::string id;
        std::optional<SessionProvider> provider;
        std::string error;
    } cases[] = {
        {"missing", SessionProvider::ClaudeCode, "Claude Code session missing not found in any project directory"},
        {"missing", std::nullopt, "Session missing not found in any provider"},
        {"bad", SessionProvider::ClaudeCode,
         "Failed to parse session file: Failed to read JSONL file: stream did not contain valid UTF-8"},
        {unsafe, SessionProvider::ClaudeCode, "Claude Code session " + unsafe + " not found in any project directory"},
        {"missing", SessionProvider::Codex, "Codex session missing not found"},
        {"missing", SessionProvider::Pi, "pi session missing not found"},
        {"missing", SessionProvider::Cursor, "Cursor session missing not found"},
        {"missing", SessionProvider::Opencode, "OpenCode is not configured"},
    };
    for (const auto& c : cases) {
        const auto loaded = load(home, c.id, c.provider);
        ASSERT_FALSE(loaded) << c.id;
        EXPECT_EQ(loaded.error(), c.error) << c.id;
    }
}

TEST(ConversationLookup, AnIdTwoAgentsKnowIsAmbiguousUntilTheProviderIsNamed) {
    Home home;
    const std::string id = "01a26f73-08e7-7993-b12d-42565d085813";
    home.claude(id, user("claude side"));
    // The same id ends the rollout file's name and names the Claude Code transcript, so two agents
    // hold it.
    write_file(home.dir / ".codex/sessions/2026/12/13" / ("rollout-2026-12-13T12-48-59-" + id + ".jsonl"),
               testing::read_file(fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/codex/exec-hello.jsonl"));
    const auto both = load(home, id, std::nullopt);
    ASSERT_FALSE(both);
    // With two holders neither one is preferred: the lookup returns an error until the caller
    // names a provider.
    EXPECT_EQ(both.error(), "Session " + id + " is ambiguous across providers; pass provider explicitly");
    const auto claude = load(home, id, SessionProvider::ClaudeCode);
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ(claude->messages.at(0).content, "claude side");
    const auto codex = load(home, id, SessionProvider::Codex);
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ(codex->provider, SessionProvider::Codex);
    EXPECT_FALSE(codex->messages.empty());
}

TEST(ConversationLookup, ClaudeCodeReportsBytesThenCodexThroughTheSameReporter) {
    Home home;
    const std::string id = "01a26f73-08e7-7993-b12d-42565d085813";
    // Long lines so that steps pass: 40 lines of about 100 KiB.
    std::string body;
    // The body comes to about 4 MB. A fiftieth of that is near 80,000 bytes, so the least step of
    // 262,144 applies and is passed many times.
    for (int i = 0; i < 40; ++i) body += user(std::string(100'000, 'x'));
    const auto path = home.claude(id, body);
    const auto rollout = home.dir / ".codex/sessions/2026/12/13" / ("rollout-2026-12-13T12-48-59-" + id + ".jsonl");
    write_file(rollout, testing::read_file(fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/codex/exec-hello.jsonl"));
    const std::uint64_t claude_total = fs::file_size(path);
    const std::uint64_t codex_total = fs::file_size(rollout);

    ManualClock clock;
    Recorder recorder;
    ProgressReporter reporter(recorder.callback(), clock.clock());
    // The lookup ends in the ambiguity error, but by then both transcripts have been read, and
    // their reports are what this test looks at.
    ASSERT_FALSE(get_conversation_data_in(home.path(), id, std::nullopt, true, reporter));
    // Claude Code's reports come first: its start, one per step, its end; Codex's start is
    // dropped (it is below the last report and no time passed), its end passes.
    ASSERT_GE(recorder.reports.size(), 4u);
    EXPECT_EQ(recorder.reports.front(), Report(0, claude_total));
    const auto claude_end = std::find(recorder.reports.begin(), recorder.reports.end(), Report(claude_total, claude_total));
    ASSERT_NE(claude_end, recorder.reports.end());
    // If reports come at line ends, a step takes three lines of 100 KB, so 40 lines give 13 steps
    // between the start and the end. The bound of 10 leaves some room.
    EXPECT_GE(claude_end - recorder.reports.begin(), 10);
    EXPECT_EQ(std::count(recorder.reports.begin(), recorder.reports.end(), Report(0, codex_total)), 0);
    EXPECT_GE(std::count(recorder.reports.begin(), recorder.reports.end(), Report(codex_total, codex_total)), 1);
}

TEST(ConversationLookup, AnEmptyTranscriptIsAnEmptyConversation) {
    Home home;
    home.claude("empty", "");
    Recorder recorder;
    const auto loaded = load(home, "empty", SessionProvider::ClaudeCode, true, recorder.callback());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->messages.empty());
    // With a file of zero bytes the start and the end are both 0 of 0. The first passes because it
    // is the first, the second because it reaches its total.
    EXPECT_EQ(recorder.reports, (std::vector<Report>{{0, 0}, {0, 0}}));
}

}  // namespace
}  // namespace orvane::session::conversation
