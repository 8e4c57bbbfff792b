// Summaries and titles of rollouts the real Codex wrote (orvane/tests/fixtures/codex).

#include <gtest/gtest.h>

#include "codex/provider.hpp"
#include "codex/titles.hpp"
#include "codex_fixture.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using session::MessageType;
using session::source::AgentKind;
using session::source::SessionSurface;

// Reads one captured rollout through a source of its own, so no cached state passes from one call
// to the next. A failed read is reported with EXPECT_TRUE, since the ASSERT macros need a void
// function, and an empty summary is returned so that the caller's checks can still run.
CodexRolloutSummary summary_of(const std::string& name) {
    CodexSessionSource source(fixture_dir(), nullptr, false, false);
    auto summary = source.summary_for_with_progress(fixture_dir() / name, nullptr);
    EXPECT_TRUE(summary) << name;
    return summary ? *summary : CodexRolloutSummary{};
}

// The user and assistant texts, as "role: text".
std::vector<std::string> texts(const CodexRolloutSummary& s) {
    std::vector<std::string> out;
    // A "*" after the role marks a message that counts as a prompt. Texts are cut to 40 bytes,
    // which is why the environment message expected below stops in the middle of its path, at
    // "/home/dev/p".
    for (const auto& m : s.messages) out.push_back(m.role + (m.is_prompt ? "*: " : ": ") + m.text.substr(0, 40));
    return out;
}

TEST(CapturedCodex, AnExecThread) {
    const auto s = summary_of("exec-hello.jsonl");
    EXPECT_EQ(s.thread_id, "01a26f73-08e7-7993-b12d-42565d085813");
    EXPECT_EQ(s.originator, "codex_exec");
    EXPECT_EQ(s.surface, SessionSurface::Exec);
    EXPECT_EQ(s.agent_kind, AgentKind::Root);
    EXPECT_EQ(s.cwd, "/home/dev/project");
    EXPECT_EQ(s.model, "gpt-fake");
    EXPECT_TRUE(s.turn_idle);
    EXPECT_FALSE(s.pending_action);
    // The injected environment is no prompt; the developer instructions are no message at all.
    EXPECT_EQ(texts(s), (std::vector<std::string>{"user: <environment_context>\n  <cwd>/home/dev/p",
                                                  "user*: say hello", "assistant: Hello from the fake model."}));
}

TEST(CapturedCodex, AnInteractiveThreadThroughAnApproval) {
    const auto working = summary_of("tui-working.jsonl");
    EXPECT_EQ(working.originator, "codex-tui");
    EXPECT_EQ(working.source, "vscode");
    // The source is a plain string here and the surface is App, although the originator is
    // codex-tui. Compare the sub-agent test below, where the source is an object.
    EXPECT_EQ(working.surface, SessionSurface::App);
    EXPECT_FALSE(working.turn_idle);
    EXPECT_TRUE(working.turn_started_at_ms);

    // The call that asks for escalated rights, followed only by a token usage record.
    const auto asking = summary_of("tui-approval.jsonl");
    EXPECT_FALSE(asking.turn_idle);
    // Fatal, because the next checks dereference the pending action.
    ASSERT_TRUE(asking.pending_action);
    EXPECT_EQ(asking.pending_action->tool_name, "exec_command");
    EXPECT_TRUE(asking.pending_action->escalation);
    EXPECT_EQ(asking.pending_action->requested_at_ms, 1797166238481);

    const auto answered = summary_of("tui-approved.jsonl");
    // The records written after the approval end the turn and clear the pending call; neither may
    // linger from the earlier state.
    EXPECT_TRUE(answered.turn_idle);
    EXPECT_FALSE(answered.pending_action);
    const auto all = texts(answered);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "assistant: Done: the command ran.");
}

TEST(CapturedCodex, ASubagentAndItsParent) {
    const auto child = summary_of("exec-spawn-subagent.jsonl");
    EXPECT_EQ(child.agent_kind, AgentKind::Subagent);
    EXPECT_EQ(child.parent_thread_id, "01a26f73-7edb-7460-8035-f56b94b64c83");
    // In a sub-agent's summary session_id holds the parent's id, the same as parent_thread_id, so
    // it cannot tell the child from its parent.
    EXPECT_EQ(child.session_id, "01a26f73-7edb-7460-8035-f56b94b64c83");
    EXPECT_EQ(child.agent_nickname, "Bacon");
    EXPECT_FALSE(child.agent_path);
    EXPECT_FALSE(child.agent_role);
    EXPECT_TRUE(child.turn_idle);  // aborted when `codex exec` ended

    const auto parent = summary_of("exec-spawn-parent.jsonl");
    EXPECT_EQ(parent.agent_kind, AgentKind::Root);
    EXPECT_TRUE(parent.turn_idle);
    EXPECT_FALSE(parent.pending_action);
}

TEST(CapturedCodex, ResumingAtEveryLineEqualsAFreshRead) {
    for (const std::string name : {"tui-approved.jsonl", "exec-spawn-parent.jsonl"}) {
        const std::string whole = fixture(name);
        const auto expected = summary_of(name);
        TempDir dir;
        const fs::path path = dir / name;
        // Each split lies just after a line feed, starting behind the first line, so the first
        // read sees whole records only. With a line feed at the end of the fixture the last step
        // yields whole.size() and the loop stops.
        for (std::size_t split = whole.find('\n') + 1; split < whole.size(); split = whole.find('\n', split) + 1) {
            write_file(path, whole.substr(0, split));
            // A new source per split gives one cold read of the prefix and one read that can
            // continue from it. Sharing the source would let the cache of the previous split take
            // part.
            CodexSessionSource source(dir.path(), nullptr, false, false);
            ASSERT_TRUE(source.summary_for_with_progress(path, nullptr));
            append_file(path, whole.substr(split));
            auto resumed = source.summary_for_with_progress(path, nullptr);
            ASSERT_TRUE(resumed);
            EXPECT_EQ(*resumed, expected) << name << " split at " << split;
        }
    }
}

class NothingOpen final : public session::agent_liveness::OpenFileProbe {
public:
    // An empty set means that processes were inspected and hold nothing open. Returning
    // std::nullopt would mean that they cannot be inspected, which keeps threads listed and would
    // make this test pass for the wrong reason.
    std::optional<session::agent_liveness::OpenKeys> scan() override { return session::agent_liveness::OpenKeys{}; }
};

TEST(CapturedCodex, AnInteractiveSubagentAtWorkKeepsItsIdleParentListed) {
    using namespace std::chrono_literals;
    TempDir home;
    const auto now = Clock::now();
    const std::string parent = "01a26f8d-bd83-7d62-987a-5b1cfde26a2b";
    const std::string child = "01a26f8d-d961-7052-9b72-eadf02b98c6e";
    CodexSessionSource source(home / "sessions", std::make_unique<NothingOpen>(), false, false);
    // The first candidate is today's folder, so the rollouts are found on whatever day the test
    // runs; the date inside their names does not have to match.
    const auto day = source.candidate_day_dirs_at(now).front();
    write_file(day / ("rollout-2026-12-13T13-18-00-" + parent + ".jsonl"), fixture("tui-spawn-parent.jsonl"));
    write_file(day / ("rollout-2026-12-13T13-18-10-" + child + ".jsonl"), fixture("tui-subagent-working.jsonl"));
    // Two hours is past the 30 minutes an idle thread stays listed by itself, so only the working
    // child can keep the parent in the result.
    set_modified(day / ("rollout-2026-12-13T13-18-00-" + parent + ".jsonl"), now - 2h);
    set_modified(day / ("rollout-2026-12-13T13-18-10-" + child + ".jsonl"), now - 5s);

    const auto detected = source.detect_at_with_clock(now, now);
    ASSERT_TRUE(detected);
    ASSERT_EQ(detected->sessions.size(), 2u);
    const auto& sub = detected->sessions[1];
    // The detected session carries the child's own thread id, not the parent's.
    EXPECT_EQ(sub.session_id, child);
    EXPECT_EQ(sub.agent_kind, AgentKind::Subagent);
    EXPECT_EQ(sub.surface, SessionSurface::Cli);  // a source object: the originator decides
    EXPECT_EQ(sub.official_name, "Ohm");
    EXPECT_FALSE(sub.codex_summary->turn_idle);
    // Idle for two hours and held by no process, yet listed: its sub-agent works.
    EXPECT_EQ(detected->sessions[0].session_id, parent);
    EXPECT_TRUE(detected->sessions[0].codex_summary->turn_idle);
}

TEST(CapturedCodex, TheThreadIndexNamesTheInteractiveThread) {
    const auto titles = read_codex_thread_titles(fixture_dir() / "session_index.jsonl");
    // Comparing the whole map also fails on a surplus title. The std::less<> has to be spelled
    // out, as it is part of the map type being compared.
    EXPECT_EQ(titles, (std::map<std::string, std::string, std::less<>>{
                          {"01a26f73-ec11-7b11-b25d-dab0855631b8", "SLOW explain"}}));
}

}  // namespace
}  // namespace orvane::codex
