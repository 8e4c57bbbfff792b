/*
 * Checks how detected sessions of several command-line agents are turned into full session
 * records: status, prompt, messages, titles, model and health. The Claude Code tests write
 * transcripts, index, settings and hook state into a private HOME and let the enrichment read them
 * back, while the tests of the other providers mostly hand over a filled summary and need no
 * files. A test builds a DetectedSession, changes the fields it cares about and passes it through
 * the fixture's helpers, which call the code under test. Files must be written, and their age set,
 * before that call, because status and health depend on the modification time. The last tests
 * cover the list as a whole: merging of duplicate keys, sessions without an id, and the
 * diagnostics handed through.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude/hooks.hpp"
#include "detection_fixture.hpp"
#include "session/enrichment.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace orvane::session::enrichment {
namespace {

using namespace orvane::detection_testing;
using source::CliActivity;
using source::DetectedSession;
using source::SessionProvider;
using source::SourceHealth;
using session::SessionStatus;

// Names the transcript file, the index entry and the hook state file alike, so these must agree
// for one session to be found in all of them.
constexpr const char* ID = "11111111-2222-3333-4444-555555555555";
constexpr const char* ID2 = "22222222-2222-3333-4444-555555555555";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Googletest builds a new object for each test, so each one starts with its own empty HOME and
// files written by one test do not reach the next.
class Enrichment : public ::testing::Test {
protected:
    // CLAUDE_CONFIG_DIR is cleared so that a value from the developer's shell cannot point the
    // lookup away from the .claude folder under the private HOME, where the helpers write.
    Enrichment() {
        env_.set("HOME", home_.path().string());
        env_.unset("CLAUDE_CONFIG_DIR");
    }

    fs::path claude_dir() const { return home_.path() / ".claude"; }
    // The folder name is the working folder "/w/app" with its slashes turned into dashes, matching
    // the sessions that claude() builds.
    fs::path project() const { return claude_dir() / "projects" / "-w-app"; }

    // A transcript of the project whose modification time is `age` seconds ago.
    fs::path transcript(const std::string& id, const std::string& lines, double age = 600) const {
        const fs::path path = project() / (id + ".jsonl");
        write_file(path, lines);
        // This must come after the write, which would set the modification time back to now. The
        // default of 600 seconds keeps a transcript clear of the rule that a file written moments
        // ago means a session at work.
        set_age(path, age);
        return path;
    }

    // The start time defaults to the moment of the call. Passing nullopt matters: a session with
    // neither readable content nor a start time is left out of the result.
    DetectedSession claude(const std::string& id, std::optional<std::int64_t> started = now_ms()) const {
        auto d = DetectedSession::read_only(SessionProvider::ClaudeCode, source::SessionSurface::ClaudeCode, "/w/app",
                                            id, "app");
        // Set whether or not the folder exists, so a test without a transcript only has to skip
        // writing one.
        d.transcript_dir = project();
        d.started_at_ms = started;
        return d;
    }

    // Starts from empty diagnostics and drops those returned with the sessions. The current time
    // is not passed in, so a test that needs an exact age calls enrich_detected_sessions_at
    // itself.
    std::vector<Session> enrich(std::vector<DetectedSession> detected) const {
        return enrich_detected_sessions(std::move(detected), {}).first;
    }

    // Gives nullopt when the session was left out. Many tests dereference the result directly, so
    // use ASSERT_TRUE first wherever being left out is a plausible outcome.
    std::optional<Session> one(DetectedSession detected) const {
        auto sessions = enrich({std::move(detected)});
        if (sessions.empty()) return std::nullopt;
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(sessions.size(), 1u);
        return sessions.front();
    }

    // Writes both halves of a hook setup: the settings with the hooks merged into `base_settings`,
    // and the state file named after the session. A second call replaces both, so permission rules
    // given earlier are gone unless passed again. A failed ASSERT in here ends only this helper,
    // and the calling test runs on.
    void install_hooks(const std::string& id, const claude::hooks::HookSessionState& state,
                       const std::string& base_settings = "{}") const {
        auto base = support::json::parse_value(base_settings, support::json::Duplicates::Fail);
        ASSERT_TRUE(base);
        auto settings = claude::hooks::configured(*base, "/usr/local/bin/orvane");
        ASSERT_TRUE(settings) << settings.error();
        write_file(claude_dir() / "settings.json", support::json::write(*settings));
        write_file(claude_dir() / "orvane" / "hooks" / (id + ".json"), claude::hooks::write_state(state));
    }

    // Declared before env_, so it is destroyed after it: the folder that HOME names still exists
    // while the environment guard is torn down.
    TempDir home_;
    EnvGuard env_;
};

// Ten minutes before the program started, in milliseconds. It is computed once, so every line
// built from it shares one base and small offsets such as OLD + 1000 give the lines a stable
// order.
const std::int64_t OLD = now_ms() - 600'000;

// Transcripts whose status the decision settles without the agents listing.
std::string waiting_transcript() { return user_line("fix it", OLD) + assistant_text_line("Done.", OLD + 1000); }
// Ends in a tool call with no result after it, which is what makes the call pending.
std::string bash_transcript() {
    return user_line("clean up", OLD) + assistant_tool_line("Bash", "toolu_1", R"({"command":"rm -rf build"})", OLD + 1000);
}
// Differs from the waiting transcript in its last text, which ends with a question. That alone
// turns an idle session into one that needs attention.
std::string question_transcript() {
    return user_line("plan it", OLD) + assistant_text_line("Shall I go on?", OLD + 1000);
}
// A prompt without an answer, stamped now. The file holding it still gets the default age of 600
// seconds, so the working status must come from the content and not from a fresh write.
std::string working_transcript() { return user_line("go", now_ms()); }

// ---- Claude Code: status ----------------------------------------------------------------------------

TEST_F(Enrichment, ARecentlyWrittenTranscriptIsStillWorking) {
    // The same text is written twice with different ages, so only the modification time can
    // explain the change: 3 seconds counts as working, 9 seconds as waiting. The limit lies
    // somewhere between the two.
    transcript(ID, waiting_transcript(), 3);
    EXPECT_EQ(one(claude(ID))->status, SessionStatus::Working);
    transcript(ID, waiting_transcript(), 9);
    const auto idle = one(claude(ID));
    EXPECT_EQ(idle->status, SessionStatus::WaitingForInput);
    ASSERT_TRUE(idle->waitingFor);
    EXPECT_EQ(idle->waitingFor->kind, WaitingFor::Kind::Input);
}

TEST_F(Enrichment, TheAgentsListingActivityIsFusedWithTheTranscriptStatus) {
    struct Case {
        std::string name;
        std::string lines;
        std::optional<CliActivity> activity;
        bool trusted;
        SessionStatus expected;
    };
    // The rows come in pairs that differ in one input. With the pending Bash call, Busy gives
    // Working if the listing is trusted and NeedsAttention if not; Idle gives WaitingForInput if
    // trusted and NeedsAttention if not. An open question stays NeedsAttention even against a
    // trusted Idle, while an untrusted Idle is enough to end a working status.
    const std::vector<Case> cases{
        {"waiting", waiting_transcript(), CliActivity::Waiting, false, SessionStatus::NeedsAttention},
        {"none", waiting_transcript(), std::nullopt, true, SessionStatus::WaitingForInput},
        {"busy attention trusted", bash_transcript(), CliActivity::Busy, true, SessionStatus::Working},
        {"busy attention untrusted", bash_transcript(), CliActivity::Busy, false, SessionStatus::NeedsAttention},
        {"busy waiting", waiting_transcript(), CliActivity::Busy, false, SessionStatus::Working},
        {"idle question", question_transcript(), CliActivity::Idle, true, SessionStatus::NeedsAttention},
        {"idle tool trusted", bash_transcript(), CliActivity::Idle, true, SessionStatus::WaitingForInput},
        {"idle tool untrusted", bash_transcript(), CliActivity::Idle, false, SessionStatus::NeedsAttention},
        {"idle working", working_transcript(), CliActivity::Idle, false, SessionStatus::WaitingForInput},
        {"busy working", working_transcript(), CliActivity::Busy, false, SessionStatus::Working},
        {"idle waiting", waiting_transcript(), CliActivity::Idle, true, SessionStatus::WaitingForInput},
    };
    for (const auto& c : cases) {
        // Each row overwrites the same file at the default age, so the rule for recent writes
        // cannot decide any of these results.
        transcript(ID, c.lines);
        auto d = claude(ID);
        d.cli_activity = c.activity;
        d.cli_status_trusted = c.trusted;
        const auto s = one(d);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->status, c.expected) << c.name;
    }
}

TEST_F(Enrichment, APendingCallGivesItsNameInputAndApproval) {
    // No settings file exists here, so no rule allows Bash and the unanswered call counts as
    // waiting for approval. With an allow rule the same kind of transcript reads as working, as
    // the hook prompt test shows.
    transcript(ID, bash_transcript());
    const auto s = one(claude(ID));
    EXPECT_EQ(s->status, SessionStatus::NeedsAttention);
    EXPECT_EQ(s->pendingToolName, "Bash");
    ASSERT_TRUE(s->pendingToolInput);
    EXPECT_EQ((*s->pendingToolInput)["command"], "rm -rf build");
    ASSERT_TRUE(s->waitingFor);
    EXPECT_EQ(*s->waitingFor, WaitingFor::approval("Bash"));
    // The last line holds a tool call and no text, so the message is made from the tool's name.
    EXPECT_EQ(s->latestMessage, "Executing Bash...");
}

// ---- Claude Code: what is read ----------------------------------------------------------------------

TEST_F(Enrichment, ReadsPromptCountTimeMessagesModelAndPreviewFromTheTranscript) {
    const std::string long_prompt = repeat('p', 150);
    // Each line tests one choice. The command markup must be skipped as first prompt and in the
    // count, the long prompt must be cut, and the last answer carries the model "<synthetic>",
    // which must not hide the real model before it. The repeated uuid of the user lines does not
    // merge them.
    const std::string lines = user_line("<command-name>/clear</command-name>", OLD) + user_line(long_prompt, OLD + 1) +
                              assistant_text_line("Older answer", OLD + 2, "claude-opus") +
                              user_line("and now?", OLD + 3) +
                              assistant_text_line("First part", OLD + 4, "claude-sonnet", "end_turn", "a3") +
                              assistant_text_line("Last words.", OLD + 5, "<synthetic>", "end_turn", "a4");
    const fs::path path = transcript(ID, lines, 30);
    const auto s = one(claude(ID));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, ID);
    EXPECT_EQ(s->sessionKey, std::string("claudeCode:") + ID);
    EXPECT_EQ(s->firstPrompt, repeat('p', 100) + "...");
    // Six lines, one of them system content.
    EXPECT_EQ(s->messageCount, 5u);
    const auto modified = support::time::parse_rfc3339(s->modified);
    ASSERT_TRUE(modified) << s->modified;
    // The time comes from the file, 30 seconds old, and not from the lines, which are stamped
    // about ten minutes back. Two seconds of slack cover rounding to whole seconds and the run
    // time of the test.
    EXPECT_NEAR(static_cast<double>(support::time::to_unix_seconds(*modified)), static_cast<double>(now_secs() - 30), 2);
    EXPECT_TRUE(s->modified.ends_with("+00:00")) << s->modified;
    EXPECT_EQ(s->latestMessage, "Last words.");
    EXPECT_EQ(s->model, "claude-sonnet");
    // Two answers follow the last prompt, yet the preview holds only the later one: separate
    // messages are not joined.
    EXPECT_EQ(s->notificationPreview, "Last words.");
    EXPECT_EQ(s->lastAssistantMessage, "Last words.");
    EXPECT_EQ(s->sourceHealth, SourceHealth::Fresh);
    EXPECT_EQ(s->transcriptPath, path.string());
    EXPECT_EQ(s->projectPath, "/w/app");
    EXPECT_EQ(s->sessionName, "app");
    EXPECT_FALSE(s->codexTitle);
    EXPECT_FALSE(s->turnStartedAtMs);
}

TEST_F(Enrichment, TheNotificationPreviewJoinsTheTextsAfterTheLastPrompt) {
    // Written out by hand because assistant_text_line makes a single text block. The three blocks
    // belong to one message, and the blank one must vanish without leaving extra spaces, which
    // gives "One. Two.".
    const std::string two_texts =
        std::string(R"({"type":"assistant","uuid":"a9","timestamp":")") + iso_time(OLD + 5) +
        R"(","message":{"model":"m","id":"x","role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"One."},{"type":"text","text":"  "},{"type":"text","text":"Two."}]}})" +
        "\n";
    // The tool call at the end carries no text, so it must not push the preview of the message
    // before it aside.
    transcript(ID, user_line("go", OLD) + two_texts + assistant_tool_line("Read", "t1", "{}", OLD + 6));
    EXPECT_EQ(one(claude(ID))->notificationPreview, "One. Two.");

    // A prompt after the last answer leaves nothing to preview.
    transcript(ID, waiting_transcript() + user_line("next", OLD + 9000));
    EXPECT_FALSE(one(claude(ID))->notificationPreview);
}

TEST_F(Enrichment, TheSessionsIndexSparesReadingTheTranscript) {
    // The transcript's prompt is made of q and the index's of i, so the result shows which source
    // was used. The counts differ too: 2 lines here against 42 in the index.
    const std::string long_prompt = repeat('q', 150);
    transcript(ID, user_line(long_prompt, OLD) + assistant_text_line("ok", OLD + 1));
    const auto index = [&](const std::string& first_prompt) {
        write_file(project() / "sessions-index.json",
                   std::string(R"({"version":1,"entries":[{"sessionId":")") + ID + R"(","fullPath":"/x","fileMtime":1,"firstPrompt":")" +
                       first_prompt +
                       R"(","summary":"Sum","messageCount":42,"created":"c","modified":"2025-01-02T03:04:05Z","gitBranch":"main","projectPath":"/w/app","isSidechain":false}]})");
    };
    index(repeat('i', 150));
    auto s = one(claude(ID));
    EXPECT_EQ(s->firstPrompt, repeat('i', 150));  // the index's own prompt is not cut
    EXPECT_EQ(s->messageCount, 42u);
    EXPECT_EQ(s->modified, "2025-01-02T03:04:05Z");
    EXPECT_EQ(s->summary, "Sum");
    EXPECT_EQ(s->gitBranch, "main");

    // Command markup is no real prompt, even in the index. The first prompt then comes from the
    // transcript, where the cut does apply: 100 of the 150 letters and three dots.
    index("<command-name>/model</command-name>");
    s = one(claude(ID));
    EXPECT_EQ(s->firstPrompt, repeat('q', 100) + "...");
}

TEST_F(Enrichment, WhatCannotBeReadDecidesHealthOrLeavesTheSessionOut) {
    // No transcript, no index: kept only with a start time.
    EXPECT_FALSE(one(claude(ID, std::nullopt)));
    // The odd 123 milliseconds show that the start time keeps its fraction when it becomes the
    // modified time.
    const std::int64_t start = 1'700'000'000'123;
    auto s = one(claude(ID, start));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sourceHealth, SourceHealth::Partial);
    EXPECT_EQ(s->firstPrompt, "(No conversation yet)");
    EXPECT_EQ(s->status, SessionStatus::Connecting);
    EXPECT_EQ(s->modified, support::time::format_rfc3339(*support::time::from_unix_millis(start)));
    EXPECT_FALSE(s->transcriptPath);

    // A transcript of lines that do not read: a read tail without records.
    transcript(ID, "not json\nnor this\n", 5);
    s = one(claude(ID, start));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sourceHealth, SourceHealth::Partial);
    EXPECT_EQ(s->status, SessionStatus::Connecting);
    EXPECT_TRUE(s->transcriptPath);
    // The file exists but yields no records, so it cannot stand in for a missing start time.
    EXPECT_FALSE(one(claude(ID, std::nullopt)));

    // A transcript with messages but no start time is kept; without a start time the prompt
    // placeholder says the session is active.
    transcript(ID, assistant_text_line("hi", OLD), 5);
    s = one(claude(ID, std::nullopt));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->firstPrompt, "(Active session)");
    EXPECT_EQ(s->sourceHealth, SourceHealth::Fresh);

    // An old transcript is stale.
    transcript(ID, assistant_text_line("hi", OLD), 90'000);
    // 90,000 seconds are 25 hours. The session's start time is now, so the stale result shows that
    // health follows the age of the transcript and not the start.
    EXPECT_EQ(one(claude(ID))->sourceHealth, SourceHealth::Stale);
}

TEST_F(Enrichment, AnIndexedSessionWithoutTranscriptIsUnavailable) {
    // Only the index is written. The entry is enough to keep a session that has no start time, and
    // health tells this case apart: Unavailable here, Partial for a session known by its start
    // time alone.
    write_file(project() / "sessions-index.json",
               std::string(R"({"version":1,"entries":[{"sessionId":")") + ID +
                   R"(","fullPath":"/x","fileMtime":1,"firstPrompt":"p","messageCount":3,"created":"c","modified":"m","gitBranch":"","projectPath":"/w/app","isSidechain":false}]})");
    const auto s = one(claude(ID, std::nullopt));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sourceHealth, SourceHealth::Unavailable);
    EXPECT_EQ(s->messageCount, 3u);
}

TEST_F(Enrichment, AnIdThatCouldLeaveTheProjectFolderIsNeverJoinedToAPath) {
    // Placed exactly where project() / "../escape.jsonl" would lead. If the id were joined to the
    // path, the session would show one message with the text "secret". It is still listed, because
    // it has a start time.
    write_file(project().parent_path() / "escape.jsonl", assistant_text_line("secret", OLD));
    const auto s = one(claude("../escape", now_ms()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->messageCount, 0u);
    EXPECT_EQ(s->latestMessage, "");
    EXPECT_FALSE(s->transcriptPath);
}

TEST_F(Enrichment, NamesAndTitlesComeFromTheUsersFilesAndTheTranscript) {
    // Two separate files: the name replaces the session name "app", while the title fills
    // customTitle and leaves the name alone.
    write_file(claude_dir() / "session-monitor-names.json", std::string(R"({"names":{")") + ID + R"(":"My name"}})");
    write_file(claude_dir() / "session-monitor-titles.json", std::string(R"({"titles":{")") + ID + R"(":"User title"}})");
    transcript(ID, waiting_transcript());
    auto s = one(claude(ID));
    EXPECT_EQ(s->sessionName, "My name");
    EXPECT_EQ(s->customTitle, "User title");
    EXPECT_FALSE(s->aiTitle);

    // The title file is still in place, so "Native" shows that a custom title in the transcript
    // wins over the user's file. The generated title goes to a field of its own.
    transcript(ID, waiting_transcript() + R"({"type":"custom-title","customTitle":"Native","sessionId":"x"})" "\n" +
                       R"({"type":"ai-title","aiTitle":"Generated","sessionId":"x"})" "\n");
    s = one(claude(ID));
    EXPECT_EQ(s->customTitle, "Native");
    EXPECT_EQ(s->aiTitle, "Generated");
}

// ---- Claude Code: hook prompts ------------------------------------------------------------------------

claude::hooks::PendingPermission pending(std::string tool, std::optional<std::string> tool_use_id,
                                        std::optional<std::string> agent_id = std::nullopt) {
    claude::hooks::PendingPermission p;
    p.tool_name = std::move(tool);
    p.tool_use_id = std::move(tool_use_id);
    p.agent_id = std::move(agent_id);
    p.requested_at = now_ms();
    return p;
}

TEST_F(Enrichment, AnOpenHookPromptNeedsAttentionWhateverTheTranscriptSays) {
    // The rules allow Bash, so the transcript alone shows a session at work.
    transcript(ID, user_line("go", OLD) + assistant_tool_line("Bash", "toolu_9", R"({"command":"make"})", OLD + 1000));
    auto d = claude(ID);
    d.cwd = "/w/hook-project";
    // Hooks are installed but no prompt is open. This is the baseline: the allowed Bash call alone
    // leaves the session working, so the change below can only come from the open prompt.
    install_hooks(ID, {{}, {}}, R"({"permissions":{"allow":["Bash"]}})");
    EXPECT_EQ(one(d)->status, SessionStatus::Working);

    // The tool use id equals that of the call in the transcript, which is how the command "make"
    // can be shown as the pending input.
    install_hooks(ID, {{pending("Bash", std::string("toolu_9"))}, {}}, R"({"permissions":{"allow":["Bash"]}})");
    auto s = one(d);
    EXPECT_EQ(s->status, SessionStatus::NeedsAttention);
    EXPECT_EQ(s->pendingToolName, "Bash");
    ASSERT_TRUE(s->pendingToolInput);
    EXPECT_EQ((*s->pendingToolInput)["command"], "make");
    EXPECT_EQ(s->waitingFor, WaitingFor::approval("Bash"));

    // A sub-agent's prompt with an id that cannot name a file is taken as open at once.
    install_hooks(ID, {{pending("Edit", std::nullopt, std::string("a/b"))}, {}});
    transcript(ID, waiting_transcript());
    s = one(claude(ID));
    EXPECT_EQ(s->status, SessionStatus::NeedsAttention);
    EXPECT_EQ(s->pendingToolName, "Edit");
    // This prompt has no tool use id and the transcript holds no call, so there is no input to
    // show.
    EXPECT_FALSE(s->pendingToolInput);
}

TEST_F(Enrichment, AnAnsweredHookPromptLeavesTheTranscriptStatus) {
    // The result names toolu_9, the id of both the call and the hook prompt. That link marks the
    // prompt as answered.
    const std::string result = std::string(R"({"type":"user","uuid":"r1","timestamp":")") + iso_time(OLD + 3000) +
                               R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_9","content":"ok"}]}})" +
                               "\n";
    transcript(ID, user_line("go", OLD) + assistant_tool_line("Bash", "toolu_9", R"({"command":"make"})", OLD + 1000) +
                       result + assistant_text_line("Built.", OLD + 4000, "m", "end_turn", "a7"));
    // The state file still lists the prompt as pending. The transcript already holds its result,
    // so the entry must no longer raise the status.
    install_hooks(ID, {{pending("Bash", std::string("toolu_9"))}, {}});
    const auto s = one(claude(ID));
    EXPECT_EQ(s->status, SessionStatus::WaitingForInput);
    EXPECT_FALSE(s->pendingToolName);
}

// ---- Claude Code: teammates ----------------------------------------------------------------------------

TEST_F(Enrichment, ATeammateTranscriptIsReadOnlyWhileItIsTheFileThatWasFound) {
    // The agent and team names in this first line identify the file as the teammate's transcript.
    // They must equal those in `args` for the search to find it.
    const std::string header = std::string(R"({"type":"user","uuid":"h","timestamp":")") + iso_time(now_ms()) +
                               R"(","sessionId":")" + ID + R"(","agentName":"worker","teamName":"team","message":{"role":"user","content":"build the parser"}})" +
                               "\n";
    transcript(ID, header + assistant_text_line("Parser built.", now_ms(), "m", "end_turn", "a1"), 1);
    claude::teammates::TeammateArgs args{"worker", "team", ID2, std::nullopt};
    claude::teammates::HeaderCache cache;
    std::set<fs::path> seen;
    // The session must carry the transcript value that the search returns, so the test runs the
    // real search and does not build one by hand.
    const auto found = claude::teammates::find_transcript(project(), project().parent_path(), args,
                                                  static_cast<std::uint64_t>(now_secs()), cache, seen);
    ASSERT_TRUE(found);

    auto d = claude(ID);
    d.teammate_transcript = found->transcript;
    d.teammate = claude::teammates::TeammateLink{"worker", "team", ID2, std::nullopt};
    auto s = one(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->firstPrompt, "build the parser");
    EXPECT_EQ(s->messageCount, 2u);
    EXPECT_EQ(s->latestMessage, "Parser built.");
    EXPECT_EQ(s->teammate, d.teammate);
    EXPECT_EQ(s->sourceHealth, SourceHealth::Fresh);

    // A transcript that now names another agent is not the teammate's any more.
    std::string other = header;
    // The first "worker" in the line is the agent name, and "helper" has the same six letters, so
    // the rest of the line keeps its layout.
    other.replace(other.find("worker"), 6, "helper");
    transcript(ID, other, 1);
    // The session has a start time and the file can be read, yet it is left out: a failed identity
    // check is not softened to a partial result.
    EXPECT_FALSE(one(d));
}

// ---- provider handlings ------------------------------------------------------------------------------

std::string ago(std::int64_t secs) {
    return support::time::format_rfc3339(support::time::now() - std::chrono::seconds(secs));
}

// The start time is fixed and far in the past. If enrichment falls back to it the session comes
// out stale, so tests that expect fresh health must give the summary a recent time.
DetectedSession provider_session(SessionProvider provider, const std::string& id) {
    auto d = DetectedSession::read_only(provider, source::SessionSurface::Cli, "/w/app", id, "app");
    d.started_at_ms = 1'700'000'000'000;
    return d;
}

// `prompt` is separate from the role because not every user message is something the user typed as
// a prompt; only flagged ones may become the first prompt.
codex::CodexMessage codex_message(std::string role, std::string text, session::MessageType kind, bool prompt = false) {
    codex::CodexMessage message;
    message.role = std::move(role);
    message.text = std::move(text);
    message.is_prompt = prompt;
    message.kind = kind;
    return message;
}

TEST_F(Enrichment, CodexStatusFollowsTheTurnAndThePendingAction) {
    using session::MessageType;
    // One reading of the clock serves both the action times and the enrichment, which makes the
    // limit exact: 34,999 ms is still young and 35,000 ms is old, however slowly the test runs.
    const auto now = support::time::now();
    const std::int64_t now_ms_value = support::time::to_unix_millis(now);
    struct Case {
        std::string name;
        bool idle;
        std::optional<codex::CodexPendingAction> action;
        SessionStatus status;
        std::optional<std::string> tool;
    };
    // A finished turn wins over any action left in the summary. In a running turn a plain action
    // needs attention at once, even without a time, while an escalation does so only from 35,000
    // ms on. An escalation without a time has no age to measure and stays working.
    const std::vector<Case> cases{
        {"finished", true, codex::CodexPendingAction{now_ms_value, "shell", false}, SessionStatus::WaitingForInput,
         std::nullopt},
        {"running", false, std::nullopt, SessionStatus::Working, std::nullopt},
        {"approval", false, codex::CodexPendingAction{std::nullopt, "apply_patch", false}, SessionStatus::NeedsAttention,
         std::string("apply_patch")},
        {"young escalation", false, codex::CodexPendingAction{now_ms_value - 34'999, "shell", true},
         SessionStatus::Working, std::nullopt},
        {"old escalation", false, codex::CodexPendingAction{now_ms_value - 35'000, "shell", true},
         SessionStatus::NeedsAttention, std::string("shell")},
        {"untimed escalation", false, codex::CodexPendingAction{std::nullopt, "shell", true}, SessionStatus::Working,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = provider_session(SessionProvider::Codex, "thread-1");
        codex::CodexRolloutSummary summary;
        summary.turn_idle = c.idle;
        summary.pending_action = c.action;
        summary.last_event_at = ago(10);
        d.codex_summary = summary;
        const auto sessions = enrich_detected_sessions_at({d}, {}, now).first;
        ASSERT_EQ(sessions.size(), 1u) << c.name;
        EXPECT_EQ(sessions[0].status, c.status) << c.name;
        // The tool is reported only when the status is NeedsAttention, so a young escalation must
        // not name it.
        EXPECT_EQ(sessions[0].pendingToolName, c.tool) << c.name;
    }
}

TEST_F(Enrichment, CodexMessagesGivePromptLatestMessagePreviewAndCount) {
    using session::MessageType;
    auto d = provider_session(SessionProvider::Codex, "thread-1");
    // The nickname takes the place of the name "app" given by provider_session.
    d.agent_nickname = "Scout";
    codex::CodexRolloutSummary summary;
    summary.turn_idle = false;
    summary.turn_started_at_ms = 1'700'000'100'000;
    summary.model = "gpt-x";
    summary.reasoning_effort = "high";
    // The first user message lacks the prompt flag, so it counts among the four but is passed over
    // as first prompt. The tool call comes last, yet the latest message is still the assistant's
    // text.
    summary.messages = {
        codex_message("user", "<environment_context>", MessageType::User, false),
        codex_message("user", repeat('f', 120), MessageType::User, true),
        codex_message("assistant", repeat('a', 300), MessageType::Assistant),
        codex_message("tool_use", "shell ls", MessageType::ToolUse),
    };
    d.codex_summary = summary;
    auto s = one(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sessionKey, "codex:thread-1");
    EXPECT_EQ(s->sessionName, "Scout");
    EXPECT_EQ(s->firstPrompt, repeat('f', 100) + "...");
    EXPECT_EQ(s->messageCount, 4u);
    // One text of 300 letters is cut at three lengths: 200 for the latest message, 240 for the
    // preview and 140 for the last assistant message, each followed by three dots.
    EXPECT_EQ(s->latestMessage, repeat('a', 200) + "...");
    EXPECT_EQ(s->notificationPreview, repeat('a', 240) + "...");
    ASSERT_TRUE(s->lastAssistantMessage);
    EXPECT_EQ(*s->lastAssistantMessage, repeat('a', 140) + "...");
    EXPECT_EQ(s->model, "gpt-x");
    EXPECT_EQ(s->reasoningEffort, "high");
    EXPECT_EQ(s->turnStartedAtMs, 1'700'000'100'000);
    // No update time: the start time stands in, and the health is judged by it.
    EXPECT_EQ(s->modified, support::time::format_rfc3339(*support::time::from_unix_millis(1'700'000'000'000)));
    EXPECT_EQ(s->sourceHealth, SourceHealth::Stale);

    summary.messages = {codex_message("assistant", "hello", MessageType::Assistant),
                        codex_message("user", "not a prompt", MessageType::User, false)};
    // The session holds a copy of the summary, so a change to `summary` takes effect only after it
    // is assigned again.
    d.codex_summary = summary;
    s = one(d);
    EXPECT_EQ(s->firstPrompt, "(No conversation yet)");
    EXPECT_EQ(s->latestMessage, "not a prompt");
    // The user message comes after the answer, so nothing is left to preview even though it is not
    // flagged as a prompt.
    EXPECT_FALSE(s->notificationPreview);
}

TEST_F(Enrichment, ProviderHealthUsesTheShortBoundAfterAFinishedTurn) {
    struct Case {
        bool waiting;
        std::int64_t age;
        SourceHealth health;
    };
    // The same age of 1,801 seconds is stale after a finished turn and fresh during a running one,
    // whose limit is near 14,400 seconds. The ages keep at least a second from the limits because
    // the clock moves on between ago() and the enrichment.
    const std::vector<Case> cases{
        {true, 1'799, SourceHealth::Fresh},   {true, 1'801, SourceHealth::Stale},
        {false, 1'801, SourceHealth::Fresh},  {false, 14'000, SourceHealth::Fresh},
        {false, 14'401, SourceHealth::Stale},
    };
    for (const auto& c : cases) {
        auto d = provider_session(SessionProvider::Cursor, "chat-1");
        cursor::CursorTranscriptSummary summary;
        summary.turn_ended = c.waiting;
        summary.modified_at = ago(c.age);
        d.cursor_summary = summary;
        EXPECT_EQ(one(d)->sourceHealth, c.health) << c.waiting << " " << c.age;
    }
    auto d = provider_session(SessionProvider::Cursor, "chat-1");
    d.cursor_summary = cursor::CursorTranscriptSummary{};
    // A time that cannot be read gives Partial. The session has a very old start time, so falling
    // back to it would have given Stale.
    d.cursor_summary->modified_at = "yesterday";
    EXPECT_EQ(one(d)->sourceHealth, SourceHealth::Partial);
}

TEST_F(Enrichment, CursorSummaries) {
    using session::MessageType;
    auto d = provider_session(SessionProvider::Cursor, "chat-1");
    cursor::CursorTranscriptSummary summary;
    summary.title = "Refactor";
    summary.modified_at = ago(5);
    // The assistant speaks first, so taking the first message of any kind as the prompt would give
    // "hello" and fail.
    summary.messages = {{"", "assistant", "hello", MessageType::Assistant},
                        {"", "user", "fix the bug", MessageType::User},
                        {"", "assistant", "Fixed.", MessageType::Assistant}};
    d.cursor_summary = summary;
    auto s = one(d);
    EXPECT_EQ(s->status, SessionStatus::Working);
    EXPECT_EQ(s->cursorTitle, "Refactor");
    EXPECT_EQ(s->firstPrompt, "fix the bug");
    EXPECT_EQ(s->messageCount, 3u);
    EXPECT_EQ(s->latestMessage, "Fixed.");
    EXPECT_EQ(s->lastAssistantMessage, "Fixed.");
    EXPECT_FALSE(s->waitingFor);

    summary.turn_ended = true;
    d.cursor_summary = summary;
    s = one(d);
    EXPECT_EQ(s->status, SessionStatus::WaitingForInput);
    EXPECT_EQ(s->waitingFor, WaitingFor::input());

    d.cursor_summary = cursor::CursorTranscriptSummary{};
    // Having no messages is stated by a flag and gives Connecting, although turn_ended is left at
    // its default.
    d.cursor_summary->no_messages = true;
    s = one(d);
    EXPECT_EQ(s->status, SessionStatus::Connecting);
    EXPECT_EQ(s->firstPrompt, "(No conversation yet)");
    EXPECT_EQ(s->latestMessage, "");
}

TEST_F(Enrichment, OpenCodeSummariesKeepTheProvidersStatusAndTexts) {
    auto d = provider_session(SessionProvider::Opencode, "ses_1?directory=%2Fw");
    d.official_name = "Port the parser";
    // 321 characters, longer than the 200 at which the Codex and Pi messages are cut, so the check
    // below shows that this text passes whole.
    const std::string reason = "OpenCode is retrying " + repeat('r', 300);
    d.opencode_summary = opencode::OpenCodeSummary{ago(60), SessionStatus::Connecting, reason};
    auto s = one(d);
    EXPECT_EQ(s->sessionKey, "opencode:ses_1?directory=%2Fw");
    EXPECT_EQ(s->status, SessionStatus::Connecting);
    EXPECT_EQ(s->firstPrompt, "Port the parser");
    EXPECT_EQ(s->latestMessage, reason);
    EXPECT_EQ(s->messageCount, 0u);
    EXPECT_EQ(s->sourceHealth, SourceHealth::Fresh);

    // Without an official name the first prompt stays empty and no placeholder is put in. The
    // empty time likewise stays empty, although a start time is set, and lowers the health to
    // Partial.
    d.official_name.reset();
    d.opencode_summary = opencode::OpenCodeSummary{"", SessionStatus::WaitingForInput, ""};
    s = one(d);
    EXPECT_EQ(s->firstPrompt, "");
    EXPECT_EQ(s->modified, "");
    EXPECT_EQ(s->sourceHealth, SourceHealth::Partial);
}

TEST_F(Enrichment, PiSummaries) {
    auto d = provider_session(SessionProvider::Pi, "pi-1");
    pi::PiTranscriptSummary summary;
    summary.last_timestamp = ago(30);
    summary.first_prompt = repeat('x', 120);
    summary.last_message = repeat('m', 220);
    summary.last_assistant_text = repeat('t', 300);
    // A pending tool is reported by name but does not raise the status for Pi: the session stays
    // Working, and becomes WaitingForInput below with the tool still set.
    summary.pending_tool = "bash";
    summary.model = "pi-model";
    summary.thinking_level = "medium";
    summary.message_count = 7;
    d.pi_summary = summary;
    auto s = one(d);
    EXPECT_EQ(s->status, SessionStatus::Working);
    EXPECT_EQ(s->firstPrompt, repeat('x', 100) + "...");
    EXPECT_EQ(s->latestMessage, repeat('m', 200) + "...");
    EXPECT_EQ(s->notificationPreview, repeat('t', 300));  // uncut
    EXPECT_EQ(s->pendingToolName, "bash");
    EXPECT_EQ(s->model, "pi-model");
    EXPECT_EQ(s->reasoningEffort, "medium");
    EXPECT_EQ(s->messageCount, 7u);
    EXPECT_EQ(s->sourceHealth, SourceHealth::Fresh);

    // A prompt of spaces counts as none, so the placeholder appears instead of a blank title.
    summary.first_prompt = "   ";
    summary.waiting_for_input = true;
    d.pi_summary = summary;
    s = one(d);
    EXPECT_EQ(s->firstPrompt, "(No conversation yet)");
    EXPECT_EQ(s->status, SessionStatus::WaitingForInput);

    d.pi_summary = pi::PiTranscriptSummary{};
    d.pi_summary->is_empty = true;
    s = one(d);
    EXPECT_EQ(s->status, SessionStatus::Connecting);
    EXPECT_EQ(s->latestMessage, "");
}

TEST_F(Enrichment, TheSummaryNotTheProviderChoosesTheHandling) {
    // Both ids have a title in the file. The missing title on the Codex session at the end
    // therefore comes from its provider and not from a missing entry.
    write_file(claude_dir() / "session-monitor-titles.json", R"({"titles":{"s1":"Mine","t1":"Other"}})");
    // A Claude Code session carrying a Pi summary is handled as Pi, and keeps its user title.
    auto d = provider_session(SessionProvider::ClaudeCode, "s1");
    d.pi_summary = pi::PiTranscriptSummary{};
    d.pi_summary->message_count = 2;
    auto s = one(d);
    EXPECT_EQ(s->messageCount, 2u);
    // Only the handling follows the summary. The key keeps the prefix of the session's own
    // provider.
    EXPECT_EQ(s->sessionKey, "claudeCode:s1");
    EXPECT_EQ(s->customTitle, "Mine");
    // User titles are only for Claude Code sessions.
    auto codex_d = provider_session(SessionProvider::Codex, "t1");
    codex_d.codex_summary = codex::CodexRolloutSummary{};
    EXPECT_FALSE(one(codex_d)->customTitle);
}

// ---- the list ----------------------------------------------------------------------------------------

TEST_F(Enrichment, DuplicateKeysKeepTheLaterChangeAtTheFirstPosition) {
    const auto codex_at = [](const std::string& id, const std::string& time, const std::string& model) {
        auto d = provider_session(SessionProvider::Codex, id);
        d.codex_summary = codex::CodexRolloutSummary{};
        d.codex_summary->last_event_at = time;
        d.codex_summary->model = model;
        // Cleared so that no start time can stand in for the event time, which alone should decide
        // between duplicates.
        d.started_at_ms.reset();
        return d;
    };
    // For "a", the second entry is a day newer and replaces the first in its place, while the
    // older and the unreadable ones lose. For "c", a readable time beats an unreadable one, and on
    // equal times the entry already kept stays. The order is that of first appearance: a, b, c.
    const auto sessions = enrich({
        codex_at("a", "2025-01-01T00:00:00Z", "first"),
        codex_at("b", "2025-01-01T00:00:00Z", "b"),
        codex_at("a", "2025-01-02T00:00:00Z", "later"),
        codex_at("a", "2024-12-31T00:00:00Z", "earlier"),
        codex_at("a", "not a time", "unparsed"),
        codex_at("c", "not a time", "c-first"),
        codex_at("c", "2025-01-01T00:00:00Z", "c-parsed"),
        codex_at("c", "2025-01-01T00:00:00Z", "c-same"),
    });
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].sessionKey, "codex:a");
    EXPECT_EQ(sessions[0].model, "later");
    EXPECT_EQ(sessions[1].sessionKey, "codex:b");
    EXPECT_EQ(sessions[2].model, "c-parsed");
}

TEST_F(Enrichment, SessionsWithoutIdAreLeftOutAndDiagnosticsPassThrough) {
    source::DetectionDiagnostics diagnostics;
    // Two values that differ from the defaults, so diagnostics that were reset or rebuilt on the
    // way would not compare equal.
    diagnostics.claude_processes_found = 4;
    diagnostics.fda_likely_needed = true;
    auto [none, same] = enrich_detected_sessions({}, diagnostics);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(same, diagnostics);

    auto d = provider_session(SessionProvider::Cursor, "x");
    d.session_id.reset();
    // The summary is present, so the missing id is the reason the session is dropped.
    d.cursor_summary = cursor::CursorTranscriptSummary{};
    EXPECT_TRUE(enrich({d}).empty());
}

}  // namespace
}  // namespace orvane::session::enrichment
