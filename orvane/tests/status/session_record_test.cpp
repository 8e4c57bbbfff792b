// The session record: defaults of a base record, the character cuts, names, the modified time,
// the first prompt of a transcript and the latest message of its records.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session/enrichment.hpp"
#include "status_fixtures.hpp"

namespace {

using namespace status_test;
using orvane::session::source::AgentKind;
using orvane::session::source::DetectedSession;
using orvane::session::source::SessionKind;
using orvane::session::source::SessionProvider;
using orvane::session::source::SessionSurface;
using orvane::session::SessionStatus;
namespace enrichment = orvane::session::enrichment;
namespace fs = std::filesystem;

// Repeats whole pieces, so a character of several bytes such as "é" is not split; n counts pieces,
// not bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Checks the record before any transcript has been read: identity and place come from the detected
// session, the rest has to be empty, zero or false.
TEST(BaseSession, CursorSessionDefaults) {
    auto detected = DetectedSession::read_only(SessionProvider::Cursor, SessionSurface::Cursor, "/work/app", "c-42",
                                               "Cursor chat");
    const auto session = enrichment::base_session(detected, "c-42");
    EXPECT_EQ(session.id, "c-42");
    // The key joins the provider's name and the id with a colon, so equal ids of two providers
    // stay apart.
    EXPECT_EQ(session.sessionKey, "cursor:c-42");
    EXPECT_EQ(session.pid, 0u);
    EXPECT_EQ(session.sessionName, "Cursor chat");
    EXPECT_EQ(session.projectPath, "/work/app");
    // The status a record starts with, whatever the provider; the Claude Code record in the next
    // test has it too.
    EXPECT_EQ(session.status, SessionStatus::Connecting);
    EXPECT_EQ(session.messageCount, 0u);
    EXPECT_EQ(session.firstPrompt, "");
    EXPECT_EQ(session.modified, "");
    EXPECT_EQ(session.latestMessage, "");
    EXPECT_EQ(session.provider, SessionProvider::Cursor);
    EXPECT_EQ(session.surface, SessionSurface::Cursor);
    EXPECT_EQ(session.kind, SessionKind::Interactive);
    EXPECT_EQ(session.agentKind, AgentKind::Root);
    // read_only was given no rights to open, stop or rename, and one that is true would fail the
    // line.
    EXPECT_FALSE(session.canOpen || session.canStop || session.canRename);
    EXPECT_FALSE(session.openTarget.has_value());
    // The chain is false only if no field in it is set. A failure shows the whole expression and
    // not the field at cause.
    EXPECT_FALSE(session.customTitle || session.gitBranch || session.summary || session.pendingToolName ||
                 session.startedAtMs || session.turnStartedAtMs || session.codexTitle || session.cursorTitle ||
                 session.aiTitle || session.model || session.reasoningEffort || session.notificationPreview ||
                 session.lastAssistantMessage || session.transcriptPath || session.workerOf || session.teammate ||
                 session.officialName || session.waitingFor || session.pendingToolInput || session.sourceHealth);
}

// Nearly every text has a value of its own, so two fields swapped in the copying would be noticed.
TEST(BaseSession, CopiesDetectedFacts) {
    DetectedSession detected;
    detected.provider = SessionProvider::ClaudeCode;
    detected.surface = SessionSurface::Cli;
    detected.kind = SessionKind::Background;
    detected.agent_kind = AgentKind::Subagent;
    detected.session_name = "name";
    // The byte 0xE9 alone is not valid UTF-8, though a Linux path may hold it. The record carries
    // text, so the byte turns into U+FFFD, the three bytes EF BF BD expected below.
    detected.cwd = fs::path(std::string("/work/caf\xe9"));
    detected.started_at_ms = 1'700'000'000'000;
    detected.can_stop = true;
    detected.can_rename = true;
    detected.official_name = "official";
    detected.entrypoint = "cli";
    detected.parent_thread_id = "parent";
    detected.root_session_id = "root";
    detected.agent_path = "a/b";
    detected.agent_nickname = "nick";
    detected.agent_role = "role";
    detected.internal_kind = "internal";
    detected.teammate = orvane::claude::teammates::TeammateLink{"worker", "team", "lead", "Explore"};

    const auto session = enrichment::base_session(detected, "abc");
    EXPECT_EQ(session.sessionKey, "claudeCode:abc");
    EXPECT_EQ(session.projectPath, "/work/caf\xef\xbf\xbd");
    EXPECT_EQ(session.startedAtMs, 1'700'000'000'000);
    EXPECT_EQ(session.surface, SessionSurface::Cli);
    EXPECT_EQ(session.kind, SessionKind::Background);
    EXPECT_EQ(session.agentKind, AgentKind::Subagent);
    // can_open was left at its default above, so this also shows that the three rights are copied
    // separately.
    EXPECT_TRUE(session.canStop && session.canRename && !session.canOpen);
    EXPECT_EQ(session.officialName, "official");
    EXPECT_EQ(session.entrypoint, "cli");
    EXPECT_EQ(session.parentThreadId, "parent");
    EXPECT_EQ(session.rootSessionId, "root");
    EXPECT_EQ(session.agentPath, "a/b");
    EXPECT_EQ(session.agentNickname, "nick");
    EXPECT_EQ(session.agentRole, "role");
    EXPECT_EQ(session.internalKind, "internal");
    EXPECT_EQ(session.teammate, detected.teammate);
    EXPECT_EQ(session.status, SessionStatus::Connecting);
}

// The limit counts characters, not bytes, and the "..." comes on top of it: "hello!" cut to 5
// gives eight characters. A text of exactly the limit stays as it is. With a limit of 0 a
// non-empty text becomes "..." alone, while an empty text stays empty.
TEST(TruncateString, CutsByCharacters) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    // In the emoji row the literal is split before "b" because b is a hex digit and would be read
    // as part of the last escape. The emoji takes four bytes but counts as one, so 2 keeps "a" and
    // the emoji. The rows with named constants also pin their values to 100, 200, 240 and 140.
    const std::vector<Case> cases{
        {"", 5, ""},
        {"hello", 5, "hello"},
        {"hello!", 5, "hello..."},
        {"hello", 0, "..."},
        {repeat("é", 3), 3, repeat("é", 3)},
        {repeat("é", 4), 3, repeat("é", 3) + "..."},
        {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80..."},
        {repeat("x", 100), enrichment::FIRST_PROMPT_CHARS, repeat("x", 100)},
        {repeat("x", 101), enrichment::FIRST_PROMPT_CHARS, repeat("x", 100) + "..."},
        {repeat("x", 201), enrichment::LATEST_MESSAGE_CHARS, repeat("x", 200) + "..."},
        {repeat("x", 241), enrichment::NOTIFICATION_PREVIEW_CHARS, repeat("x", 240) + "..."},
        {repeat("x", 141), enrichment::ASSISTANT_LINE_CHARS, repeat("x", 140) + "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enrichment::truncate_string(c.text, c.n), c.expected) << c.text << " / " << c.n;
    }
}

// The first name available wins. For the Claude Code session, "s1" has a custom name, which goes
// before the detected one; "s2" has none and falls back to the detected name until a nickname is
// set.
TEST(DefaultSessionName, CustomNameThenNicknameThenDetectedName) {
    orvane::claude::custom_names::CustomNames names;
    names.names["s1"] = "My name";
    auto claude = DetectedSession::read_only(SessionProvider::ClaudeCode, SessionSurface::Cli, "/p", "s1", "detected");
    EXPECT_EQ(enrichment::default_session_name(claude, names, "s1"), "My name");
    EXPECT_EQ(enrichment::default_session_name(claude, names, "s2"), "detected");
    claude.agent_nickname = "nick";
    EXPECT_EQ(enrichment::default_session_name(claude, names, "s2"), "nick");

    // Custom names belong to Claude Code sessions only.
    auto codex = DetectedSession::read_only(SessionProvider::Codex, SessionSurface::Cli, "/p", "s1", "thread");
    // The same id "s1" has an entry in the custom names, but for a Codex session it is passed
    // over.
    EXPECT_EQ(enrichment::default_session_name(codex, names, "s1"), "thread");
    codex.agent_nickname = "nick";
    EXPECT_EQ(enrichment::default_session_name(codex, names, "s1"), "nick");
}

// A text that is not empty is returned unread, even if it is no time. Otherwise the start, in
// milliseconds since 1970, is written out in UTC.
TEST(ModifiedOrStarted, TextThenStartTime) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> start;
        std::string expected;
    };
    // The fraction appears only when it is not zero: 0 has none, 1500 gives ".500". A negative
    // start counts back from 1970, so -1 is the last millisecond of 1969. The two extremes lie
    // beyond any date that can be written and give an empty text instead of an overflow.
    const std::vector<Case> cases{
        {"not even a time", 5, "not even a time"},
        {"", std::nullopt, ""},
        {"", 0, "1970-01-01T00:00:00+00:00"},
        {"", 1500, "1970-01-01T00:00:01.500+00:00"},
        {"", -1, "1969-12-31T23:59:59.999+00:00"},
        {"", 1'748'779'200'000, "2025-06-01T12:00:00+00:00"},
        {"", std::numeric_limits<std::int64_t>::max(), ""},
        {"", std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) {
        // The -42 merely labels the rows without a start time in the message; no row uses it as a
        // value.
        EXPECT_EQ(enrichment::modified_or_started(c.text, c.start), c.expected) << c.start.value_or(-42);
    }
}

// Puts the text between JSON quotes without escaping it. Callers must pass what is valid inside a
// JSON string, which is why the reminder row below writes \n and \" in a raw literal.
std::string user_string(std::string_view text) { return user_line(ago(1), "\"" + std::string(text) + "\""); }

// Lines are taken from the front until one yields a prompt. Broken JSON, other record types,
// content of the wrong type and system strings are passed over. The prompt comes back at full
// length; cutting is done by get_first_prompt_from_jsonl.
TEST(FirstPrompt, Table) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::optional<std::string> expected;
    };
    // As a plain string this counts as system content and is skipped, but as a text block in an
    // array it is returned as the prompt.
    const std::string reminder = "<command-name>/clear</command-name>";
    // In the row with "type" given twice the later "assistant" holds, so the line is no user
    // record and the scan moves on to "yes". The last two rows hold just their filler here and are
    // completed in the loop.
    const std::vector<Case> cases{
        {"Empty", {}, std::nullopt},
        {"FirstUserString", {user_string("first"), user_string("second")}, "first"},
        {"SkipsSystemStringAndOtherLines",
         {"not json", R"({"type":"summary","summary":"s","leafUuid":"l"})",
          assistant_line(ago(1), "[" + text_block("hi") + "]", "null"), user_string(reminder), "",
          R"({"type":"user","message":{"content":5}})", user_string("real")},
         "real"},
        {"ArrayTextNotCheckedForSystemContent",
         {user_line(ago(1), "[" + tool_result("t") + "," + text_block(reminder) + "]")}, reminder},
        {"ArrayWithoutTextIsPassed",
         {user_line(ago(1), "[" + tool_result("t") + "]"), user_string("next")}, "next"},
        // Claude Code's note after a /rename that comes before the first prompt.
        {"ReminderOnlyStringIsNoPrompt",
         {user_string(R"(<system-reminder>\nThe user named this session \"Build fix\".\n</system-reminder>)"),
          user_string("fix the build")},
         "fix the build"},
        {"ReminderWithTextIsAPrompt", {user_string("<system-reminder>r</system-reminder> fix it")},
         "<system-reminder>r</system-reminder> fix it"},
        {"LongPromptUncut", {user_string(repeat("p", 150))}, repeat("p", 150)},
        {"CrLf", {user_string("windows") + "\r"}, "windows"},
        {"RepeatedTypeLastWins",
         {R"({"type":"user","type":"assistant","message":{"content":"no"}})", user_string("yes")}, "yes"},
        {"Line50", std::vector<std::string>(49, "{}"), std::nullopt},
        {"Line51", std::vector<std::string>(50, "{}"), std::nullopt},
    };
    // Taken by value because two rows are changed below.
    for (auto c : cases) {
        if (c.name == "Line50") {
            c.lines.push_back(user_string("fiftieth"));
            c.expected = "fiftieth";
        }
        if (c.name == "Line51") c.lines.push_back(user_string("too late"));
        TempDir dir;
        std::string content;
        for (const auto& line : c.lines) content += line + "\n";
        write_file(dir / "t.jsonl", content);
        auto file = orvane::support::cache::open_regular(dir / "t.jsonl");
        // Stops the test before the result is dereferenced. The open file is then moved into
        // first_prompt_from, so it is not to be used afterwards.
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(enrichment::first_prompt_from(std::move(*file)), c.expected) << c.name;
    }
}

// Unlike a line of broken JSON, which is skipped, bytes that are not UTF-8 end the search: the
// valid prompt on the second line is not returned.
TEST(FirstPrompt, InvalidUtf8LineEndsTheScan) {
    TempDir dir;
    write_file(dir / "t.jsonl", "\xff\xfe\n" + user_string("after") + "\n");
    auto file = orvane::support::cache::open_regular(dir / "t.jsonl");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(enrichment::first_prompt_from(std::move(*file)), std::nullopt);
}

TEST(FirstPromptFromJsonl, CutTo100AndOnlyRegularFiles) {
    TempDir dir;
    // 101 characters but 202 bytes, so a cut by bytes would leave a different text.
    write_file(dir / "long.jsonl", user_string(repeat("é", 101)) + "\n");
    EXPECT_EQ(enrichment::get_first_prompt_from_jsonl(dir / "long.jsonl"), repeat("é", 100) + "...");
    write_file(dir / "short.jsonl", user_string("short") + "\n");
    EXPECT_EQ(enrichment::get_first_prompt_from_jsonl(dir / "short.jsonl"), "short");

    EXPECT_EQ(enrichment::get_first_prompt_from_jsonl(dir / "missing.jsonl"), std::nullopt);
    // The target is a good transcript, yet the link is refused. Settings files, by contrast, are
    // read through links.
    fs::create_symlink(dir / "short.jsonl", dir / "link.jsonl");
    EXPECT_EQ(enrichment::get_first_prompt_from_jsonl(dir / "link.jsonl"), std::nullopt);
    // Opening a pipe for reading normally waits for a writer, and there is none here. The call has
    // to return without a prompt rather than hang.
    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    EXPECT_EQ(enrichment::get_first_prompt_from_jsonl(dir / "pipe.jsonl"), std::nullopt);
}

// The search goes from the newest record back, and within a record from the last block to the
// first. The same two kinds of block therefore give "Executing Bash..." when the tool call comes
// last and "Found it" when the text does.
TEST(LatestMessage, Table) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string expected;
    };
    const std::string reminder = "<command-name>/clear</command-name>";
    // Tool results, images, summaries and system strings are passed over until an older record has
    // something to show. Texts and prompts are cut at 200 characters. A tool name is not: the
    // 250-letter name appears whole, and the "..." after it belongs to the phrase, not to a cut.
    const std::vector<Case> cases{
        {"Empty", {}, ""},
        {"ToolCallLast",
         {assistant_line(ago(1), "[" + text_block("Let me look") + "," + tool_use("t1", "Bash", "{}") + "]", "null")},
         "Executing Bash..."},
        {"TextAfterToolCall",
         {assistant_line(ago(1), "[" + tool_use("t1", "Bash", "{}") + "," + text_block("Found it") + "]", "null")},
         "Found it"},
        {"Thinking",
         {assistant_line(ago(1), R"([{"type":"thinking","thinking":"Hmm","signature":"s"}])", "null")}, "Hmm"},
        {"ResultsAndUnknownBlocksPassed",
         {user_string("the prompt"),
          assistant_line(ago(1), "[" + tool_result("t1") + R"(,{"type":"image","source":{}}])", "null")},
         "the prompt"},
        {"UserPromptNewest",
         {assistant_line(ago(2), "[" + text_block("old") + "]", "null"), user_string("new prompt")}, "new prompt"},
        {"ToolResultAndSystemUserPassed",
         {assistant_line(ago(3), "[" + text_block("answer") + "]", "null"),
          user_line(ago(2), "[" + tool_result("t1") + "]"), user_string(reminder),
          R"({"type":"summary","summary":"s","leafUuid":"l"})"},
         "answer"},
        {"TextCut", {assistant_line(ago(1), "[" + text_block(repeat("ü", 201)) + "]", "null")},
         repeat("ü", 200) + "..."},
        {"PromptCut", {user_string(repeat("a", 201))}, repeat("a", 200) + "..."},
        {"ToolNameNotCut", {assistant_line(ago(1), "[" + tool_use("t1", repeat("T", 250), "{}") + "]", "null")},
         "Executing " + repeat("T", 250) + "..."},
    };
    for (const auto& c : cases) {
        // The lines are turned into records in memory, so no file is involved, and an empty list
        // gives an empty message.
        const auto records = entries(c.lines);
        EXPECT_EQ(enrichment::get_latest_message_from_entries(records), c.expected) << c.name;
    }
}

}  // namespace
