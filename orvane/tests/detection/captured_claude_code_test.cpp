// Detection passes over files that the real Claude Code wrote (orvane/tests/fixtures/claude-code),
// with the fixture's process ids, folders and start times replaced by those of live helpers.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/debug_log.hpp"
#include "detection_fixture.hpp"
#include "claude/detector.hpp"
#include "session/enrichment.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"

namespace orvane::session::enrichment {
namespace {

using namespace orvane::detection_testing;
using session::SessionStatus;

const fs::path FIXTURES = fs::path(TOVRIN_SOURCE_DIR) / "orvane" / "tests" / "fixtures" / "claude-code";

// The session renamed before its first prompt, caught while the model answers that prompt.
constexpr const char* FIRST_TURN = "00000000-0000-4000-8000-000000000001";
// The session showing a permission prompt for a Bash call.
constexpr const char* PERMISSION = "00000000-0000-4000-8000-000000000018";

// Field 22 of /proc/PID/stat, the clock ticks since boot that Claude Code writes as "procStart".
std::string proc_start_ticks(std::uint32_t pid) {
    // The process must still be running, since its /proc entry disappears with it.
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // Field 2 is the command name in parentheses and may itself contain spaces or ")". Parsing
    // therefore starts after the last ")", and the + 2 also skips the space, landing on field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The reads themselves do the work: n runs from 3 to 22, so after twenty of them the variable
    // holds field 22.
    for (int n = 3; n <= 22 && fields >> field; ++n) {
    }
    return field;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again without end. The searched text must not be empty, as an empty string matches
// at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Gives each test a temporary home with two live helper processes, one per captured session: a_
// runs in project-a for FIRST_TURN and b_ in project-b for PERMISSION. The constructor's order
// matters: captured() reads the helpers' pids, start ticks and started_ms_, so those must exist
// before any fixture file is written.
class CapturedClaudeCode : public ::testing::Test {
protected:
    CapturedClaudeCode() : claude_(home_ / "tool") {
        support::debug_log::QUIET_MODE = true;
        env_.set("HOME", home_.path().string());
        // A value inherited from the developer's shell could lead detection away from the
        // temporary home.
        env_.unset("CLAUDE_CONFIG_DIR");
        env_.set("PATH", claude_.dir().string() + ":/usr/bin:/bin");
        cwd_a_ = home_ / "project-a";
        cwd_b_ = home_ / "project-b";
        fs::create_directories(cwd_a_);
        fs::create_directories(cwd_b_);
        // A copy of sleep named `claude`, started with `claude` as its first argument, looks like
        // the real program by path and by command line. It lasts 300 seconds, well beyond a test.
        const fs::path program = install_copy("/bin/sleep", home_ / "bin" / "claude");
        a_.emplace(program, std::vector<std::string>{"claude", "300"}, cwd_a_);
        b_.emplace(program, std::vector<std::string>{"claude", "300"}, cwd_b_);
        started_ms_ = std::to_string(now_ms());

        // Registry files are named after the process id, so the captured 4243 and 4242 must become
        // the helpers' pids in the file name as well as in the content.
        const fs::path sessions = home_.path() / ".claude" / "sessions";
        write_file(sessions / (std::to_string(a_->pid()) + ".json"), captured("sessions/4243.json"));
        write_file(sessions / (std::to_string(b_->pid()) + ".json"), captured("sessions/4242.json"));
        claude_.set_listing(captured("agents.json"));
        write_transcript(cwd_a_, FIRST_TURN, "projects/first-turn-streaming.jsonl");
        write_transcript(cwd_b_, PERMISSION, "projects/permission-prompt.jsonl");
    }

    // A fixture file with this test's pids, folders and start times in place of the captured ones.
    std::string captured(const std::string& name) const {
        // Empty text is treated as a missing file. Throwing fails the test at once instead of
        // running detection on blank input.
        std::string text = read_file(FIXTURES / name);
        if (text.empty()) throw std::runtime_error("missing fixture " + name);
        replace_all(text, "/home/dev/project-a", cwd_a_.string());
        replace_all(text, "/home/dev/project-b", cwd_b_.string());
        // Each pid is replaced in both JSON spellings, with and without a space after the colon,
        // so compact and indented fixtures both work.
        replace_all(text, "\"pid\":4243", "\"pid\":" + std::to_string(a_->pid()));
        replace_all(text, "\"pid\": 4243", "\"pid\": " + std::to_string(a_->pid()));
        replace_all(text, "\"pid\":4242", "\"pid\":" + std::to_string(b_->pid()));
        replace_all(text, "\"pid\": 4242", "\"pid\": " + std::to_string(b_->pid()));
        replace_all(text, "\"procStart\":\"551453\"", "\"procStart\":\"" + proc_start_ticks(a_->pid()) + "\"");
        replace_all(text, "\"procStart\":\"572307\"", "\"procStart\":\"" + proc_start_ticks(b_->pid()) + "\"");
        // Both captured start times become the same value, taken just after the two helpers were
        // started.
        replace_all(text, "1797154226831", started_ms_);
        replace_all(text, "1797154435750", started_ms_);
        return text;
    }

    // The folder name comes from the working directory and the file name from the session id.
    // captured() does not change session ids, so the id given here must be the one inside the
    // fixture.
    void write_transcript(const fs::path& cwd, std::string_view id, const std::string& name) const {
        write_file(home_.path() / ".claude" / "projects" / claude::detector::encode_path_for_matching(cwd) /
                       (std::string(id) + ".jsonl"),
                   captured(name));
    }

    // Runs one full detection and keys the sessions by id. A failed pass is recorded as a test
    // failure but yields an empty map, so callers check count() before at(), which would throw.
    std::map<std::string, Session> pass() const {
        const auto result = detect_and_enrich_sessions();
        EXPECT_TRUE(result) << result.error();
        std::map<std::string, Session> out;
        if (result) {
            for (const auto& s : result->first) out.emplace(s.id, s);
        }
        return out;
    }

    TempDir home_;
    EnvGuard env_;
    FakeClaude claude_;
    fs::path cwd_a_, cwd_b_;
    // Optional because the helpers need folders and a program that the constructor body creates
    // first. Declared after home_, they are destroyed before the directory they run in.
    std::optional<Helper> a_, b_;
    std::string started_ms_;
};

TEST_F(CapturedClaudeCode, ARenamedSessionAnsweringItsFirstPromptIsWorkingWithThatPrompt) {
    // More than twenty bookkeeping records follow the prompt: the status must still come from it.
    for (const char* backend : {"cli", "legacy"}) {
        // Both backends read the same files and must agree, so each expectation names the backend
        // in its failure text.
        env_.set("ORVANE_DETECTOR_BACKEND", backend);
        const auto sessions = pass();
        ASSERT_EQ(sessions.count(FIRST_TURN), 1u) << backend;
        const Session& s = sessions.at(FIRST_TURN);
        EXPECT_EQ(s.status, SessionStatus::Working) << backend;
        EXPECT_EQ(s.firstPrompt, "SLOW first real prompt") << backend;
        EXPECT_EQ(s.latestMessage, "SLOW first real prompt") << backend;
        EXPECT_EQ(s.customTitle, "Renamed first") << backend;
        EXPECT_FALSE(s.pendingToolName) << backend;
        EXPECT_EQ(s.sourceHealth, source::SourceHealth::Fresh) << backend;
    }
}

TEST_F(CapturedClaudeCode, APermissionPromptNeedsAttentionWithTheCallsNameAndInput) {
    for (const char* backend : {"cli", "legacy"}) {
        env_.set("ORVANE_DETECTOR_BACKEND", backend);
        const auto sessions = pass();
        ASSERT_EQ(sessions.count(PERMISSION), 1u) << backend;
        const Session& s = sessions.at(PERMISSION);
        EXPECT_EQ(s.status, SessionStatus::NeedsAttention) << backend;
        EXPECT_EQ(s.pendingToolName, "Bash") << backend;
        ASSERT_TRUE(s.pendingToolInput) << backend;
        // Compares the written JSON as text, so the order of the keys matters too.
        EXPECT_EQ(support::json::write(*s.pendingToolInput),
                  R"({"command":"ls /etc","description":"Run the requested command"})")
            << backend;
        EXPECT_EQ(s.firstPrompt, "BASH: ls /etc") << backend;
        // The latest message here describes the pending call and is not the prompt, unlike in the
        // first-turn session.
        EXPECT_EQ(s.latestMessage, "Executing Bash...") << backend;
        EXPECT_EQ(s.aiTitle, "Fake session title") << backend;
        // The path is the helper's live folder, which captured() put in place of the recorded one.
        EXPECT_EQ(s.projectPath, cwd_b_.string()) << backend;
    }
}

TEST_F(CapturedClaudeCode, TheRegistryRecordsAndListingGiveEntrypointNameAndKind) {
    env_.set("ORVANE_DETECTOR_BACKEND", "cli");
    const auto sessions = pass();
    // Exactly two: neither helper may show up twice, although it appears as a process, in the
    // registry and in the listing.
    ASSERT_EQ(sessions.size(), 2u);
    const Session& renamed = sessions.at(FIRST_TURN);
    EXPECT_EQ(renamed.pid, a_->pid());
    EXPECT_EQ(renamed.entrypoint, "cli");
    EXPECT_EQ(renamed.officialName, "Renamed first");  // the user's own name is not "derived"
    EXPECT_EQ(renamed.kind, source::SessionKind::Interactive);
    // This name is the last part of the working directory and stays apart from the name the user
    // chose.
    EXPECT_EQ(renamed.sessionName, "project-a");
    EXPECT_EQ(renamed.startedAtMs, std::stoll(started_ms_));
    EXPECT_EQ(sessions.at(PERMISSION).pid, b_->pid());
}

TEST_F(CapturedClaudeCode, AFirstPromptLongerThanTheLineBoundIsStillTheFirstPrompt) {
    // `claude -p` takes up to 10 MB on its standard input and writes the prompt twice, in a
    // "queue-operation" record and in the user record, each line longer than the line reader's bound.
    std::string text = captured("projects/oversized-first-prompt.jsonl");
    // Takes over the permission session's id, so that b_'s registry record leads to this
    // transcript.
    replace_all(text, "00000000-0000-4000-8000-000000000040", PERMISSION);
    std::string giant;
    // 9 << 20 is 9,437,184 bytes, or 589,824 copies of the 16 characters: 9 MiB, just under the 10
    // MB input limit.
    for (std::size_t i = 0; i < (9u << 20) / 16; ++i) giant += "0123456789abcdef";
    replace_all(text, "GIANT-TEXT", giant);
    // Guards the premise: if the line bound were raised past this size, the test would no longer
    // cover oversized lines.
    ASSERT_GT(text.size(), 2 * support::lines::MAX_LINE_BYTES);
    // Replaces the transcript the constructor wrote for this session. write_transcript() cannot be
    // used, as it would load the fixture again without the giant text.
    write_file(home_.path() / ".claude" / "projects" / claude::detector::encode_path_for_matching(cwd_b_) /
                   (std::string(PERMISSION) + ".jsonl"),
               text);
    // The prefix has 17 characters, so 217 stand in for the whole prompt. That gives the right
    // result only while FIRST_PROMPT_CHARS is below 217; a higher limit needs a longer slice.
    const std::string expected = session::enrichment::truncate_string(
        "SLOW giant paste " + giant.substr(0, 200), session::enrichment::FIRST_PROMPT_CHARS);
    for (const char* backend : {"cli", "legacy"}) {
        env_.set("ORVANE_DETECTOR_BACKEND", backend);
        const auto sessions = pass();
        ASSERT_EQ(sessions.count(PERMISSION), 1u) << backend;
        EXPECT_EQ(sessions.at(PERMISSION).firstPrompt, expected) << backend;
    }
}

}  // namespace
}  // namespace orvane::session::enrichment
