/*
 * Runs a whole detection pass against real processes, a temporary home and a fake `claude` tool.
 * The fixture lays down the transcripts, starts the processes, and only then writes the registry
 * records and the tool's listing, because both need the pids. Each test picks a backend through
 * ORVANE_DETECTOR_BACKEND, so the same setting shows how the results differ: the listing makes a
 * session busy or waiting, while the legacy backend sees only a finished turn.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "support/debug_log.hpp"
#include "detection_fixture.hpp"
#include "claude/detector.hpp"
#include "session/enrichment.hpp"

namespace orvane::session::enrichment {
namespace {

using namespace orvane::detection_testing;
using session::SessionStatus;

constexpr const char* S1 = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* S2 = "aaaaaaaa-0000-4000-8000-000000000002";

// A home folder with two working folders, each with the transcript of one turn finished ten
// minutes ago, three `claude` processes (two of them in the first folder) of which two have
// registry records, and a fake `claude` whose agents listing names all three: the first folder's
// session busy (listed twice), the second's waiting.
class Pass : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so home_ must stay declared before
    // claude_, which lives inside it.
    Pass() : claude_(home_ / "tool") {
        // The open-target search logs every step; the commands run quiet as well.
        support::debug_log::QUIET_MODE = true;
        env_.set("HOME", home_.path().string());
        env_.unset("CLAUDE_CONFIG_DIR");
        // The fake tool's folder comes first so that it is found ahead of an installed `claude`.
        env_.set("PATH", claude_.dir().string() + ":/usr/bin:/bin");
        cwd_a_ = home_ / "work-a";
        cwd_b_ = home_ / "work-b";
        fs::create_directories(cwd_a_);
        fs::create_directories(cwd_b_);
        const std::int64_t old = now_ms() - 600'000;
        for (const auto& [cwd, id] : {std::pair{cwd_a_, S1}, std::pair{cwd_b_, S2}}) {
            const fs::path path = home_.path() / ".claude" / "projects" / claude::detector::encode_path_for_matching(cwd) /
                                  (std::string(id) + ".jsonl");
            write_file(path, user_line(std::string("task in ") + cwd.filename().string(), old) +
                                 assistant_text_line("Done.", old + 1000));
            // Has to follow the write, which would otherwise leave the file looking just changed.
            // At ten minutes old it is also far beyond the five seconds by which folder matching
            // lets a transcript precede a process.
            set_age(path, 600);
        }
        const fs::path program = install_copy("/bin/sleep", home_ / "bin" / "claude");
        a_.emplace(program, std::vector<std::string>{"claude", "300"}, cwd_a_);
        c_.emplace(program, std::vector<std::string>{"claude", "300"}, cwd_a_);
        b_.emplace(program, std::vector<std::string>{"claude", "300"}, cwd_b_);
        // Taken once all three are running. The records written with it lie close to the real
        // starts, so the legacy backend accepts them as the processes' own.
        started_ms_ = now_ms();
        // The third process gets no record. Pointers are used so that the loop does not copy the
        // helpers.
        for (const auto& [helper, id] : {std::pair{&a_, S1}, std::pair{&b_, S2}}) {
            write_file(home_.path() / ".claude" / "sessions" / fmt::format("{}.json", (*helper)->pid()),
                       fmt::format(R"({{"sessionId":"{}","startedAt":{}}})", id, started_ms_));
        }
        // The third row repeats S1 with another pid and the status idle, so the pass has to settle
        // on one of two rows for the same session.
        claude_.set_listing(fmt::format(
            R"([{{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"a","status":"busy"}},)"
            R"({{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"b","status":"waiting"}},)"
            R"({{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"c","status":"idle"}}])",
            a_->pid(), cwd_a_.string(), started_ms_, S1, b_->pid(), cwd_b_.string(), started_ms_, S2, c_->pid(),
            cwd_a_.string(), started_ms_, S1));
    }

    // Fails the test on a repeated id but carries on, keeping the first session seen.
    std::map<std::string, Session> by_id(const std::vector<Session>& sessions) const {
        std::map<std::string, Session> out;
        for (const auto& s : sessions) {
            EXPECT_TRUE(out.emplace(s.id, s).second) << "listed twice: " << s.id;
        }
        return out;
    }

    TempDir home_;
    EnvGuard env_;
    FakeClaude claude_;
    fs::path cwd_a_, cwd_b_;
    std::optional<Helper> a_, b_, c_;
    std::int64_t started_ms_ = 0;
};

TEST_F(Pass, TheRegistryBackendFusesTheListingsActivityAndListsEachSessionOnce) {
    env_.set("ORVANE_DETECTOR_BACKEND", "cli");
    const auto pass = detect_and_enrich_sessions();
    ASSERT_TRUE(pass) << pass.error();
    const auto sessions = by_id(pass->first);
    ASSERT_EQ(sessions.size(), 2u);

    const Session& first = sessions.at(S1);
    EXPECT_EQ(first.sessionKey, std::string("claudeCode:") + S1);
    EXPECT_EQ(first.pid, a_->pid());  // the first of the two rows is kept
    EXPECT_EQ(first.status, SessionStatus::Working);  // busy outweighs the finished turn
    EXPECT_EQ(first.firstPrompt, "task in work-a");
    EXPECT_EQ(first.messageCount, 2u);
    EXPECT_EQ(first.latestMessage, "Done.");
    EXPECT_EQ(first.startedAtMs, started_ms_);
    EXPECT_EQ(first.projectPath, cwd_a_.string());
    // The folder's name, not the "a" that the listing gives as the name.
    EXPECT_EQ(first.sessionName, "work-a");
    EXPECT_EQ(first.sourceHealth, source::SourceHealth::Fresh);
    EXPECT_FALSE(first.waitingFor);
    EXPECT_EQ(first.canOpen, true);

    const Session& second = sessions.at(S2);
    // This transcript ends in a finished turn as well; the listing's waiting status is what raises
    // it to needing attention.
    EXPECT_EQ(second.status, SessionStatus::NeedsAttention);
    ASSERT_TRUE(second.waitingFor);
    EXPECT_EQ(second.waitingFor->kind, WaitingFor::Kind::Attention);
}

TEST_F(Pass, TheLegacyBackendPairsTheProcessesWithTheirTranscripts) {
    env_.set("ORVANE_DETECTOR_BACKEND", "legacy");
    const auto pass = detect_and_enrich_sessions();
    ASSERT_TRUE(pass) << pass.error();
    // The legacy backend must not run the tool at all, so the busy and waiting statuses cannot
    // reach the results below.
    EXPECT_TRUE(claude_.calls().empty());
    const auto sessions = by_id(pass->first);
    // The two recorded processes are paired by their records. The third has none, and S1 is
    // already claimed, so it adds no session, though the last check still counts it among the
    // processes found.
    ASSERT_EQ(sessions.size(), 2u);
    const Session& first = sessions.at(S1);
    EXPECT_EQ(first.pid, a_->pid());
    EXPECT_EQ(first.status, SessionStatus::WaitingForInput);
    EXPECT_FALSE(first.startedAtMs);
    EXPECT_EQ(first.firstPrompt, "task in work-a");
    EXPECT_EQ(sessions.at(S2).pid, b_->pid());
    EXPECT_EQ(sessions.at(S2).status, SessionStatus::WaitingForInput);
    EXPECT_GE(pass->second.claude_processes_found, 3u);
}

TEST_F(Pass, AutomaticModeChoosesByTheToolsVersionAndListing) {
    env_.unset("ORVANE_DETECTOR_BACKEND");
    auto pass = detect_and_enrich_sessions();
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(by_id(pass->first).at(S1).status, SessionStatus::Working);
    // The version is asked once and the listing twice in a single pass; the order is checked too,
    // so a changed sequence of calls fails here.
    EXPECT_EQ(claude_.calls(), (std::vector<std::string>{"--version", "agents --json", "agents --json"}));

    claude_.set_version("2.1.100 (Claude Code)\n");
    // Drops the three calls recorded so far, and must come before the second pass, so that the
    // final check sees only that pass.
    fs::remove(claude_.dir() / "calls");
    pass = detect_and_enrich_sessions();
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(by_id(pass->first).at(S1).status, SessionStatus::WaitingForInput);
    // This version alone settles the choice: the listing is not asked for, and the status falls
    // back to that of the finished turn.
    EXPECT_EQ(claude_.calls(), std::vector<std::string>{"--version"});
}

TEST_F(Pass, OnlyTheClaudeCodeBackendsErrorFailsThePass) {
    env_.set("ORVANE_DETECTOR_BACKEND", "cli");
    claude_.set_exit_code(3);
    auto pass = detect_and_enrich_sessions();
    ASSERT_FALSE(pass);
    EXPECT_TRUE(pass.error().starts_with("Failed to detect sessions: CLI subprocess failed: ")) << pass.error();

    // The tool still exits with 3, but this backend does not call it, so the error below can only
    // come from the projects folder.
    env_.set("ORVANE_DETECTOR_BACKEND", "legacy");
    // The folder has to go before a plain file can take its name; a missing folder alone would
    // count as empty and not as an error.
    fs::remove_all(home_.path() / ".claude" / "projects");
    write_file(home_.path() / ".claude" / "projects", "not a folder");
    pass = detect_and_enrich_sessions();
    ASSERT_FALSE(pass);
    EXPECT_TRUE(pass.error().starts_with("Failed to detect sessions: Failed to read directory: ")) << pass.error();
}

}  // namespace
}  // namespace orvane::session::enrichment
