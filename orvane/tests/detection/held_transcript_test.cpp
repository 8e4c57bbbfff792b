// A Claude Code session's transcript is opened once when it is located, and every step that
// describes the session reads that one file: a transcript replaced while the session is being
// described cannot give one record parts of two files.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "claude/session_steps.hpp"
#include "detection_fixture.hpp"
#include "session/enrichment.hpp"

namespace orvane::claude::steps {
namespace {

using namespace orvane::detection_testing;

constexpr const char* ID = "33333333-2222-3333-4444-555555555555";

std::string ai_title(std::string_view title) {
    return R"({"type":"ai-title","aiTitle":")" + std::string(title) + R"(","sessionId":"s"})" + "\n";
}

class HeldTranscript : public ::testing::Test {
protected:
    HeldTranscript() {
        env_.set("HOME", home_.path().string());
        env_.unset("CLAUDE_CONFIG_DIR");
        env_.unset("XDG_CACHE_HOME");
    }

    fs::path project() const { return home_.path() / ".claude" / "projects" / "-w-held"; }
    fs::path path() const { return project() / (std::string(ID) + ".jsonl"); }

    // Another file put in the transcript's place, as an editor or a rewrite does: a new inode
    // under the same name, written just now.
    void replace(const std::string& lines) const {
        const fs::path next = project() / "next.tmp";
        write_file(next, lines);
        ASSERT_EQ(std::rename(next.c_str(), path().c_str()), 0);
    }

    TempDir home_;
    EnvGuard env_;
};

const std::int64_t OLD = now_ms() - 600'000;

std::string first_file() {
    return user_line("the first file", OLD) + assistant_text_line("First answer.", OLD + 1000) + ai_title("First");
}
std::string second_file() {
    const std::int64_t now = now_ms();
    return user_line("the second file", now) + assistant_text_line("Second answer.", now + 1, "m", "end_turn", "a2") +
           user_line("more", now + 2, "u3") + assistant_text_line("Still second.", now + 3, "m", "end_turn", "a4") +
           ai_title("Second");
}

TEST_F(HeldTranscript, EveryStepReadsTheFileFoundWhenTheSessionWasLocated) {
    write_file(path(), first_file());
    set_age(path(), 600);
    const auto transcript = locate_transcript(project(), ID, std::nullopt);
    ASSERT_TRUE(transcript);
    ASSERT_TRUE(transcript->path);
    replace(second_file());

    EXPECT_EQ(first_prompt(*transcript), "the first file");
    EXPECT_EQ(message_count(*transcript), 2u);
    EXPECT_TRUE(has_messages(*transcript));
    const auto modified = last_change(*transcript);
    ASSERT_TRUE(modified);
    EXPECT_GE(support::time::now() - *modified, std::chrono::seconds(590));
    EXPECT_FALSE(changed_within(*transcript, 60));
    const auto tail = last_records(*transcript, ID);
    EXPECT_TRUE(tail.read);
    EXPECT_EQ(session::enrichment::get_latest_message_from_entries(tail.records), "First answer.");
    EXPECT_EQ(native_titles(*transcript).ai_title, "First");

    // Located again, the session is the new file's.
    const auto again = locate_transcript(project(), ID, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(first_prompt(*again), "the second file");
    EXPECT_EQ(message_count(*again), 4u);
    EXPECT_TRUE(changed_within(*again, 60));
    EXPECT_EQ(session::enrichment::get_latest_message_from_entries(last_records(*again, ID).records), "Still second.");
    EXPECT_EQ(native_titles(*again).ai_title, "Second");
}

}  // namespace
}  // namespace orvane::claude::steps
