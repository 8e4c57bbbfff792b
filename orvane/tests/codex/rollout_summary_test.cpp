// What records mean for a thread's summary: identity, surface, turns, the pending approval and
// the messages.

#include <gtest/gtest.h>

#include "codex/rollout_reader.hpp"
#include "codex/rollout_summary.hpp"
#include "codex_fixture.hpp"
#include "support/json.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using session::MessageType;
using session::source::AgentKind;
using session::source::SessionSurface;

// Applies lines as the live source does (headers tracked, records applied).
CodexRolloutSummary apply_lines(const std::vector<std::string>& lines, bool with_tools = false, bool preview = true) {
    // One summary collects all the lines in order, so later records build on or replace what
    // earlier ones set.
    CodexRolloutSummary summary;
    support::json::Parser parser;
    for (const auto& line : lines) {
        auto record = parser.parse(line);
        // A line that does not parse is skipped and leaves the summary as it was.
        if (!record) continue;
        const auto type = string_member(*record, "type");
        // Stays empty when the record has no payload or the payload has no string type.
        std::optional<std::string_view> payload_type;
        if (auto payload = member(*record, "payload")) payload_type = string_member(*payload, "type");
        // The raw line is passed along with the fields because a pending approval is judged from
        // the text of the call. Both steps finish before the parser is used for the next line.
        track_pending_action(summary, type, payload_type, string_member(*record, "timestamp"), line);
        apply_rollout_event_with_tools(summary, *record, with_tools, preview);
    }
    return summary;
}

// The cases show which hint wins. The Claude originators give Integration whatever the source
// says. Otherwise a known source decides, so codex-tui with vscode is App, and the originator
// counts only when the source is unknown, null or an object. If neither is known the surface is
// Unknown.
TEST(Summary, SessionMetaSetsTheThreadAndItsSurface) {
    struct Case {
        std::string originator;
        nlohmann::ordered_json source;
        SessionSurface surface;
    };
    const std::vector<Case> cases{
        {"Claude Code", "exec", SessionSurface::Integration},
        {"Claude Cowork", "cli", SessionSurface::Integration},
        {"x", "cli", SessionSurface::Cli},
        {"codex_exec", "exec", SessionSurface::Exec},
        // The interactive Codex of these days writes source "vscode" with originator "codex-tui".
        {"codex-tui", "vscode", SessionSurface::App},
        {"codex-tui", "other", SessionSurface::Cli},
        {"codex_exec", nullptr, SessionSurface::Exec},
        {"Codex Desktop", {{"subagent", "review"}}, SessionSurface::App},
        {"someone", "mcp", SessionSurface::Unknown},
    };
    for (const auto& c : cases) {
        const auto s = apply_lines({session_meta("2026-01-02T03:04:05.678Z", "t1", "/w/p", c.originator, c.source)});
        EXPECT_EQ(s.surface, c.surface) << c.originator << " " << c.source.dump();
        EXPECT_EQ(s.thread_id, "t1");
        EXPECT_EQ(s.cwd, "/w/p");
        EXPECT_EQ(s.session_id, "t1");  // the thread is its own root
        // The milliseconds of the timestamp are kept: 03:04:05.678 ends in 5678.
        EXPECT_EQ(s.started_at_ms, 1767323045678);
        EXPECT_EQ(s.originator, c.originator);
        // Only a source given as a string is stored; for null or an object the field compares
        // equal to an empty string.
        EXPECT_EQ(s.source, c.source.is_string() ? c.source.get<std::string>() : "");
    }
}

// The shape of source.subagent decides the kind: a thread_spawn object makes a Subagent, a string
// or an object with other makes an Internal agent, and anything else, such as the number 5, leaves
// a Root.
TEST(Summary, SessionMetaTellsSubagentsAndInternalAgentsApart) {
    const auto spawned = apply_lines({record("2026-01-02T03:04:05Z", "session_meta",
                                             {{"id", "child"},
                                              {"session_id", "root"},
                                              {"agent_nickname", "Top"},
                                              {"agent_path", "/a"},
                                              {"source",
                                               {{"subagent",
                                                 {{"thread_spawn",
                                                   {{"parent_thread_id", "parent"},
                                                    {"agent_path", nullptr},
                                                    {"agent_nickname", "Bacon"},
                                                    {"agent_role", "explorer"}}}}}}}})});
    EXPECT_EQ(spawned.agent_kind, AgentKind::Subagent);
    EXPECT_EQ(spawned.parent_thread_id, "parent");
    EXPECT_EQ(spawned.session_id, "root");
    // The nickname inside the spawn replaces the outer one, Top.
    EXPECT_EQ(spawned.agent_nickname, "Bacon");
    EXPECT_EQ(spawned.agent_path, "/a");  // a null inside the spawn leaves the outer value
    EXPECT_EQ(spawned.agent_role, "explorer");
    EXPECT_FALSE(spawned.internal_kind);

    const auto other = apply_lines(
        {record("T", "session_meta", {{"id", "i"}, {"source", {{"subagent", {{"other", "guardian"}}}}}})});
    EXPECT_EQ(other.agent_kind, AgentKind::Internal);
    EXPECT_EQ(other.internal_kind, "guardian");
    // A bare string serves as the internal kind itself, just like the value under other.
    const auto plain = apply_lines({record("T", "session_meta", {{"id", "i"}, {"source", {{"subagent", "review"}}}})});
    EXPECT_EQ(plain.agent_kind, AgentKind::Internal);
    EXPECT_EQ(plain.internal_kind, "review");
    const auto neither = apply_lines({record("T", "session_meta", {{"id", "i"}, {"source", {{"subagent", 5}}}})});
    EXPECT_EQ(neither.agent_kind, AgentKind::Root);
    // A payload without its own timestamp and a record without a readable one: no start time.
    EXPECT_FALSE(neither.started_at_ms);
}

TEST(Summary, TurnsAndModelsFollowTheLatestRecords) {
    auto s = apply_lines({
        record("2026-01-02T03:00:00Z", "turn_context", {{"model", "gpt-x"}, {"effort", "high"}}),
        event("2026-01-02T03:00:01Z", "task_started"),
    });
    // Starting a turn clears idle and takes the start time from the record, while the model and
    // effort set by the earlier turn_context remain.
    EXPECT_FALSE(s.turn_idle);
    EXPECT_EQ(s.turn_started_at_ms, 1767322801000);
    EXPECT_EQ(s.model, "gpt-x");
    EXPECT_EQ(s.reasoning_effort, "high");
    EXPECT_EQ(s.last_event_at, "2026-01-02T03:00:01Z");

    // Finished and aborted turns end alike: the thread is idle and the start time is removed, so
    // no stale start is left behind.
    for (const std::string end : {"task_complete", "turn_aborted"}) {
        s = apply_lines({event("2026-01-02T03:00:01Z", "task_started"), event("2026-01-02T03:00:02Z", end)});
        EXPECT_TRUE(s.turn_idle) << end;
        EXPECT_FALSE(s.turn_started_at_ms) << end;
    }
    // A blank model clears the earlier one instead of leaving it in place, so the summary shows no
    // model rather than an outdated one.
    s = apply_lines({record("T", "turn_context", {{"model", "gpt-x"}}), record("T", "turn_context", {{"model", "  "}})});
    EXPECT_FALSE(s.model);
    // The turn still counts as running when its timestamp cannot be read; only the start time is
    // missing.
    s = apply_lines({event("not a time", "task_started")});
    EXPECT_FALSE(s.turn_idle);
    EXPECT_FALSE(s.turn_started_at_ms);
}

TEST(Summary, MessagesFromEventsAndResponseItems) {
    const std::string long_text(250, 'w');
    auto s = apply_lines({
        message("T1", "user", "<environment_context>\n<cwd>/w</cwd>"),
        message("T2", "user", "fix the bug"),
        message("T2", "developer", "ignored"),
        message("T3", "assistant", long_text),
        event("T4", "user_message", {{"message", "<command-name>/x</command-name>"}}),
        event("T5", "agent_message", {{"message", long_text}}),
        message("T6", "assistant", "   "),
    });
    // Seven records give five messages: the developer message and the blank assistant message are
    // dropped.
    ASSERT_EQ(s.messages.size(), 5u);
    // The context block is kept as a user message but not flagged as a prompt.
    EXPECT_FALSE(s.messages[0].is_prompt);
    EXPECT_TRUE(s.messages[1].is_prompt);
    EXPECT_EQ(s.messages[1].timestamp, "T2");
    EXPECT_EQ(s.messages[2].kind, MessageType::Assistant);
    // The preview of 250 characters is cut to 199 and three dots are added.
    EXPECT_EQ(s.messages[2].text, std::string(199, 'w') + "...");
    // Length and hash are taken from the full text before the cut, so two messages with the same
    // preview but different endings can still be told apart.
    EXPECT_EQ(s.messages[2].text_len, 250u);
    EXPECT_EQ(s.messages[2].text_hash, fnv1a(FNV_OFFSET_BASIS, long_text));
    EXPECT_FALSE(s.messages[3].is_prompt);  // system content is not a prompt
    // The agent_message event names no role; it is stored as assistant, like the matching response
    // item.
    EXPECT_EQ(s.messages[4].role, "assistant");

    // With tools, response items stay whole and tool items become messages.
    s = apply_lines({message("T3", "assistant", long_text), function_call("T4", "exec_command", R"({"cmd":"ls"})"),
                     record("T5", "response_item", {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "ok"}}),
                     record("T6", "response_item", {{"type", "web_search_call"}, {"id", "w"}, {"action", {{"q", 1}}}})},
                    true, false);
    // The last two arguments above turn tools on and previews off. The same long text now comes
    // back uncut, and the call, its output and the web search each become a message.
    ASSERT_EQ(s.messages.size(), 4u);
    EXPECT_EQ(s.messages[0].text, long_text);
    // The arguments arrive as a string holding JSON and are printed again with an indent of two.
    // The web search action below is already an object and is printed the same way.
    EXPECT_EQ(s.messages[1].text, "[exec_command] call_1 - {\n  \"cmd\": \"ls\"\n}");
    EXPECT_EQ(s.messages[1].kind, MessageType::ToolUse);
    EXPECT_EQ(s.messages[2].text, "[Result] c: ok");
    EXPECT_EQ(s.messages[2].kind, MessageType::ToolResult);
    EXPECT_EQ(s.messages[3].text, "[web_search] w - {\n  \"q\": 1\n}");
}

TEST(Summary, PromptFlagFollowsTheContentKindsWhenGiven) {
    // The braces at the call sites turn the kind into a JSON array with one element, which is the
    // shape content_item_kinds has here.
    const auto with_kinds = [](std::string_view text, nlohmann::ordered_json kinds) {
        return record("T", "response_item",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", {{{"type", "input_text"}, {"text", text}}}},
                       {"internal_chat_message_metadata_passthrough", {{"content_item_kinds", kinds}}}});
    };
    auto s = apply_lines({with_kinds("<environment_context>", {"user.text"}), with_kinds("hello", {"context"})});
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_TRUE(s.messages[0].is_prompt);
    EXPECT_FALSE(s.messages[1].is_prompt);
}

// Plain strings, objects with text and text parts count and are joined by newlines. Image parts
// and bare numbers are passed over, and a type that is not a string is treated as if absent, so e
// is kept. When nothing counts the result is empty rather than an empty string.
TEST(Summary, ContentTextJoinsTheCountingParts) {
    support::json::Parser parser;
    const auto text = [&](std::string_view json) { return response_item_content_text(*parser.parse(json)); };
    EXPECT_EQ(text(R"("plain")"), "plain");
    EXPECT_EQ(text(R"({"text":"obj"})"), "obj");
    EXPECT_EQ(text(R"({"other":"obj"})"), std::nullopt);
    EXPECT_EQ(text(R"(["a",{"text":"b"},{"type":"output_text","text":"c"},{"type":"image","text":"d"},{"type":5,"text":"e"},{"type":"refusal","text":"f"},7])"),
              "a\nb\nc\ne\nf");
    EXPECT_EQ(text(R"([{"type":"image"}])"), std::nullopt);
    EXPECT_EQ(text("5"), std::nullopt);
}

TEST(Summary, PendingActionIsTheLatestApprovalRequest) {
    // The call is judged by this require_escalated mark in its text; the same command without it
    // is an ordinary call and leaves nothing pending.
    const std::string escalated = R"({"cmd":"ls","sandbox_permissions":"require_escalated"})";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::optional<CodexPendingAction> expected;
    };
    // The same instant as text and in milliseconds, so the cases can check that the time of the
    // request is carried over.
    const std::string at = "2026-01-02T03:00:00Z";
    const std::int64_t at_ms = 1767322800000;
    // The last value of an expected action is true where the text holds require_escalated and
    // false for requests for input or permissions. Token usage records leave a pending action
    // standing, while other later records clear it. An unreadable time or a missing name does not
    // stop a call from being pending.
    const std::vector<Case> cases{
        {"escalation", {function_call(at, "exec_command", escalated)}, CodexPendingAction{at_ms, "exec_command", true}},
        {"then token usage", {function_call(at, "exec_command", escalated), token_usage("T")},
         CodexPendingAction{at_ms, "exec_command", true}},
        {"answered", {function_call(at, "exec_command", escalated), token_usage("T"), event("T", "item_completed")},
         std::nullopt},
        {"ordinary call", {function_call(at, "exec_command", R"({"cmd":"ls"})")}, std::nullopt},
        {"user input", {function_call(at, "request_user_input", "{}")}, CodexPendingAction{at_ms, "request_user_input", false}},
        {"permissions", {function_call("bad time", "request_permissions", "{}")},
         CodexPendingAction{std::nullopt, "request_permissions", false}},
        {"script asks", {function_call(at, "js", "await tools.request_user_input({})")}, CodexPendingAction{at_ms, "js", false}},
        {"custom tool input",
         {record(at, "response_item", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", "require_escalated"}})},
         CodexPendingAction{at_ms, "apply_patch", true}},
        {"nameless", {record(at, "response_item", {{"type", "function_call"}, {"arguments", "require_escalated"}})},
         CodexPendingAction{at_ms, "", true}},
        {"any other record", {function_call(at, "exec_command", escalated), record("T", "world_state", {{"full", true}})},
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_lines(c.lines).pending_action, c.expected) << c.name;
    }
    // Without the line's bytes a call cannot be judged: not pending.
    CodexRolloutSummary s = apply_lines({function_call(at, "request_user_input", "{}")});
    // The call applied just before left an action pending, so this also shows that the old action
    // is removed and not merely that none is added.
    track_pending_action(s, "response_item", "function_call", at, std::nullopt);
    EXPECT_FALSE(s.pending_action);
}

CodexMessage msg(std::string timestamp, std::string role, std::string text, bool prompt = false) {
    CodexMessage m;
    m.timestamp = std::move(timestamp);
    m.role = std::move(role);
    m.text = std::move(text);
    m.text_len = m.text.size();
    // Length and hash are filled from the text, as they are for messages read from records, so
    // equal texts also agree in these fields.
    m.text_hash = fnv1a(FNV_OFFSET_BASIS, m.text);
    m.is_prompt = prompt;
    // Every role other than user becomes an Assistant message.
    m.kind = m.role == "user" ? MessageType::User : MessageType::Assistant;
    return m;
}

// Five messages shrink to three, ordered by timestamp and then by role, which puts assistant
// before user at T2. Each pair of duplicates has one copy flagged as a prompt, once the first and
// once the second, and the flag survives both times.
TEST(Summary, SortAndDedupKeepsOneOfEachWithEitherPromptFlag) {
    std::vector<CodexMessage> messages{msg("T2", "user", "b"), msg("T1", "user", "a", true), msg("T2", "assistant", "c"),
                                       msg("T1", "user", "a"), msg("T2", "user", "b", true)};
    sort_and_dedup_messages(messages);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "a");
    EXPECT_TRUE(messages[0].is_prompt);
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[2].text, "b");
    EXPECT_TRUE(messages[2].is_prompt);
}

// The messages are p1, a1, p2, a2 and a3, and a turn runs from a user prompt to the next one.
// Removing one turn takes p2, a2 and a3 and leaves two. A count that is negative or not a number
// is taken as one, and a count that is too large empties the list.
TEST(Summary, RollbackRemovesWholeTurns) {
    struct Case {
        std::string name;
        nlohmann::ordered_json turns;
        std::size_t left;
    };
    const std::vector<Case> cases{{"one by default", "x", 2}, {"two", 2, 0}, {"none", 0, 5}, {"more than there are", 9, 0},
                                  {"negative", -1, 2}};
    for (const auto& c : cases) {
        auto s = apply_lines({event("T1", "user_message", {{"message", "p1"}}), event("T2", "agent_message", {{"message", "a1"}}),
                              event("T3", "user_message", {{"message", "p2"}}), event("T4", "agent_message", {{"message", "a2"}}),
                              event("T5", "agent_message", {{"message", "a3"}}), event("T6", "task_started"),
                              event("T7", "thread_rolled_back", {{"num_turns", c.turns}})});
        EXPECT_EQ(s.messages.size(), c.left) << c.name;
        // The task_started record before the rollback had set the turn running, so the rollback
        // itself makes the thread idle, even when it removes no turns.
        EXPECT_TRUE(s.turn_idle) << c.name;
    }
}

TEST(Summary, ContextMessagesAreRecognised) {
    // Leading blanks are ignored before the marker is compared, as the second text shows.
    for (const char* text : {"<environment_context>", "  <app-context>x", "# AGENTS.md instructions for /w", "## Memory",
                             "<skills_instructions>"}) {
        EXPECT_TRUE(is_codex_context_message(text)) << text;
    }
    // A marker counts only at the start of the text, so a user who mentions a tag in a request
    // still writes a prompt. Memory without its heading marks does not match either.
    for (const char* text : {"fix <environment_context>", "Memory", "hello"}) {
        EXPECT_FALSE(is_codex_context_message(text)) << text;
    }
}

}  // namespace
}  // namespace orvane::codex
