/*
 * Runs the Cursor session source against transcripts, chat stores and composer records built in a
 * temporary home, and checks which sessions it lists and with what details. Tests write
 * transcripts, usually stamp their ages relative to one fixed instant, then pass an instant to
 * detect_at, so a session's age is chosen rather than waited for. Some tests run several passes on
 * one source, because its cache and byte counter carry over between them. Others plug in a fake
 * probe that counts its scans, which shows when the source asks about open chats and when it
 * decides alone.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cursor/provider.hpp"
#include "cursor_fixture.hpp"

namespace orvane::cursor {
namespace {

using namespace cursor_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Sets the modification time to `age` before `now` (nanosecond fraction kept, so the file's
// change stamp stays trustworthy).
void set_mtime(const fs::path& path, Clock::time_point now, std::chrono::seconds age) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    struct timespec times[2];
    for (auto& t : times) {
        // Splits the count into whole seconds and the remainder: 1'500'000'000 ns becomes 1 s and
        // 500'000'000 ns. Access and modification time get the same value.
        t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs
    // on. ASSERT also needs a void function, so the helper cannot return a value.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Answers with a fixed set of open chats, or nothing.
class FakeProbe final : public session::agent_liveness::OpenFileProbe {
public:
    // The counter is borrowed, so it must outlive the source that owns the probe. Tests declare it
    // before the source, which is therefore destroyed first.
    explicit FakeProbe(std::optional<session::agent_liveness::OpenKeys> keys, int* scans)
        : keys_(std::move(keys)), scans_(scans) {}
    std::optional<session::agent_liveness::OpenKeys> scan() override {
        ++*scans_;
        return keys_;
    }

private:
    std::optional<session::agent_liveness::OpenKeys> keys_;
    int* scans_;
};

// Sorting makes comparisons independent of detection order, so expected lists must be written in
// ascending order. Each session must carry an id, since it is dereferenced unchecked.
std::vector<std::string> ids_of(const session::source::Detection& detection) {
    std::vector<std::string> ids;
    for (const auto& s : detection.sessions) ids.push_back(*s.session_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

class CursorSource : public ::testing::Test {
protected:
    CursorSource() : cursor_(home_.path()) {}

    CursorSessionSource source(std::unique_ptr<session::agent_liveness::OpenFileProbe> probe = nullptr) {
        return CursorSessionSource(home_.path(), cursor_.db(), std::move(probe));
    }

    // Must stay declared before cursor_: members are initialised in declaration order, and cursor_
    // is built from this folder's path.
    TempDir home_;
    CursorHome cursor_;
    // Taken once per test, so file stamps and detection share one instant and limits can be
    // checked to the exact second.
    const Clock::time_point now_ = Clock::now();
};

TEST_F(CursorSource, ReportsSessionsInsideTheirWindows) {
    struct Case {
        std::string body;
        std::chrono::seconds age;
        bool reported;
    };
    // Both windows include their last second. A finished turn is listed up to 1800 s and dropped
    // at 1801 s; an unfinished one lasts until 14400 s.
    const std::vector<Case> cases{
        {user("a") + assistant("b") + turn_ended(), 1800s, true},
        {user("a") + assistant("b") + turn_ended(), 1801s, false},
        {user("a"), 14400s, true},
        {user("a"), 14401s, false},
        {user("a") + turn_ended(), -3600s, true},  // modified in the future: age 0
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto path = cursor_.transcript("proj", id(int(i)), cases[i].body);
        set_mtime(path, now_, cases[i].age);
        if (cases[i].reported) expected.push_back(id(int(i)));
    }
    auto src = source();
    auto detection = src.detect_at(now_);
    ASSERT_TRUE(detection);
    EXPECT_EQ(ids_of(*detection), expected);
}

TEST_F(CursorSource, OnlyTheLastDayIsReadAndCached) {
    const auto fresh = cursor_.transcript("proj", S1, user("a"));
    const auto old = cursor_.transcript("proj", S2, user("a"));
    // Caching reaches further back than listing: at 86400 s an unfinished chat is far past its
    // 14400 s window, yet its entry is kept. One second more and the file is left out.
    set_mtime(fresh, now_, 86400s);
    set_mtime(old, now_, 86401s);
    auto src = source();
    ASSERT_TRUE(src.detect_at(now_));
    EXPECT_TRUE(src.cache().contains(fresh.string()));
    EXPECT_FALSE(src.cache().contains(old.string()));
    // Ageing past the window drops the entry.
    ASSERT_TRUE(src.detect_at(now_ + 1s));
    // Seen from now_ + 1s, the file is 86401 s old.
    EXPECT_FALSE(src.cache().contains(fresh.string()));
}

TEST_F(CursorSource, AnUnfinishedSubagentKeepsItsOldParentListedUnprobed) {
    const auto parent = cursor_.transcript("proj", S1, user("a") + task_call("explore") + turn_ended());
    set_mtime(parent, now_, 5h);
    const auto sub = cursor_.subagent("proj", S1, SUB, user("explore the code"));
    set_mtime(sub, now_, 4h);
    // With a chat store and a probe reporting nothing open, the parent would be dropped if it were
    // asked about. Zero scans below shows that the unfinished sub-agent, exactly at its 14400 s
    // limit, settles the matter first.
    cursor_.chat_store("ws", S1);
    int scans = 0;
    auto src = source(std::make_unique<FakeProbe>(session::agent_liveness::OpenKeys{}, &scans));
    auto detection = src.detect_at(now_);
    ASSERT_TRUE(detection);
    EXPECT_EQ(ids_of(*detection), (std::vector<std::string>{S1, SUB}));
    EXPECT_EQ(scans, 0);
    for (const auto& s : detection->sessions) {
        if (*s.session_id == SUB) {
            EXPECT_EQ(s.agent_kind, session::source::AgentKind::Subagent);
            EXPECT_EQ(s.parent_thread_id, S1);
            EXPECT_EQ(s.root_session_id, S1);
            EXPECT_EQ(s.agent_role, "explore");
        } else {
            EXPECT_EQ(s.agent_kind, session::source::AgentKind::Root);
            EXPECT_EQ(s.root_session_id, S1);
        }
    }
    // Once the sub-agent finishes, the parent's own window applies again.
    write_file(sub, user("explore the code") + turn_ended());
    // The rewrite gave the file a fresh modification time. Without this stamp the finished
    // sub-agent would still be inside its 1800 s window and stay listed.
    set_mtime(sub, now_, 4h);
    detection = src.detect_at(now_);
    EXPECT_TRUE(ids_of(*detection).empty());
}

TEST_F(CursorSource, ComposerOverlaysNameRoleWorkspaceAndGenerating) {
    const auto a = cursor_.transcript("proj", S1, user("a") + turn_ended());
    set_mtime(a, now_, 3600s);  // finished and an hour old: listed only while generating
    cursor_.transcript("proj", S2, user("b"));
    const auto sub = cursor_.subagent("proj", S2, SUB, user("x"));
    ComposerDb db(cursor_.db());
    db.composer(S1, {{"name", "Refactor"},
                     {"workspaceIdentifier", {{"uri", {{"fsPath", "/work/app"}}}}},
                     {"generatingBubbleIds", {"b1"}}});
    db.composer(S2, {{"workspaceIdentifier", {{"uri", {{"fsPath", ""}}}}}});
    db.composer(SUB, {{"subagentInfo", {{"subagentTypeName", "bugbot"}}}});
    auto src = source();
    std::optional<session::source::Detection> detection;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // S1 depends on composer data to be listed, so a pass may return fewer than three sessions;
    // passes repeat until all appear or 20 s go by. Every pass uses the same now_, so waiting does
    // not age the files.
    do {
        auto pass = src.detect_at(now_);
        ASSERT_TRUE(pass);
        detection = std::move(*pass);
    } while (detection->sessions.size() < 3 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(ids_of(*detection), (std::vector<std::string>{S1, S2, SUB}));
    for (const auto& s : detection->sessions) {
        if (*s.session_id == S1) {
            EXPECT_EQ(s.cwd, fs::path("/work/app"));
            EXPECT_EQ(s.session_name, "app");
            EXPECT_EQ(s.official_name, "Refactor");
            EXPECT_EQ(s.agent_nickname, "Refactor");
            EXPECT_EQ(s.cursor_summary->title, "Refactor");
            // The transcript does end its turn, but the composer's generating entry overrides that
            // in the reported summary.
            EXPECT_FALSE(s.cursor_summary->turn_ended);
        } else if (*s.session_id == S2) {
            EXPECT_EQ(s.cwd, fs::path("Cursor"));
            EXPECT_EQ(s.session_name, "Cursor");
        } else {
            EXPECT_EQ(s.agent_role, "bugbot");
        }
        EXPECT_EQ(s.provider, session::source::SessionProvider::Cursor);
        EXPECT_EQ(s.surface, session::source::SessionSurface::Cursor);
    }
    // The cache keeps the summary as read.
    EXPECT_TRUE(src.cache().at(a.string()).summary.turn_ended);
    EXPECT_FALSE(src.cache().at(a.string()).summary.title);
}

TEST_F(CursorSource, ReadsOnlyWhatChanged) {
    const auto path = cursor_.transcript("proj", S1, user("one"));
    auto src = source();
    ASSERT_TRUE(src.detect_at(Clock::now()));
    const auto first = src.bytes_read();
    EXPECT_EQ(first, fs::file_size(path));
    ASSERT_TRUE(src.detect_at(Clock::now()));
    EXPECT_EQ(src.bytes_read(), first) << "an unchanged transcript is not read again";

    const auto grown = user("one") + assistant("two");
    write_file(path, grown);
    auto detection = src.detect_at(Clock::now());
    // The counter adds up over passes, so just the appended part may be added. With a 100-byte
    // first line and 140 bytes after growth, it goes from 100 to 140, not to 240.
    EXPECT_EQ(src.bytes_read(), first + (grown.size() - user("one").size()));
    ASSERT_EQ(detection->sessions.size(), 1u);
    EXPECT_EQ(detection->sessions[0].cursor_summary->messages.size(), 2u);

    // Rewritten shorter: read whole again.
    write_file(path, user("new"));
    detection = src.detect_at(Clock::now());
    ASSERT_EQ(detection->sessions.size(), 1u);
    ASSERT_EQ(detection->sessions[0].cursor_summary->messages.size(), 1u);
    EXPECT_EQ(detection->sessions[0].cursor_summary->messages[0].text, "new");
    // Rewritten with a different beginning but longer: the prefix check sends it to a full read.
    write_file(path, user("changed") + assistant("reply"));
    detection = src.detect_at(Clock::now());
    // Had the longer file been taken for an append, the first message would still read "new".
    EXPECT_EQ(detection->sessions[0].cursor_summary->messages[0].text, "changed");
    EXPECT_EQ(detection->sessions[0].cursor_summary->messages.size(), 2u);
}

TEST_F(CursorSource, LivenessAsksTheProbeOnlyForSessionsWithAChatStore) {
    const auto quiet = cursor_.transcript("proj", S1, user("a"));
    const auto held = cursor_.transcript("proj", S2, user("a"));
    const auto storeless = cursor_.transcript("proj", S3, user("a"));
    // Sixty seconds puts all three past the ten-second grace, so the probe's answer counts.
    for (const auto& p : {quiet, held, storeless}) set_mtime(p, now_, 60s);
    cursor_.chat_store("ws", S1);
    cursor_.chat_store("ws", S2);
    int scans = 0;
    auto src = source(std::make_unique<FakeProbe>(session::agent_liveness::OpenKeys{S2}, &scans));
    auto detection = src.detect_at(now_);
    // S1 has a store but is not open, so it goes; S2 is open; S3 has no store and stays whatever
    // the probe says. One scan serves both sessions with stores.
    EXPECT_EQ(ids_of(*detection), (std::vector<std::string>{S2, S3}));
    EXPECT_EQ(scans, 1);

    // A probe that cannot tell keeps everyone.
    auto undecided = source(std::make_unique<FakeProbe>(std::nullopt, &scans));
    EXPECT_EQ(ids_of(*undecided.detect_at(now_)), (std::vector<std::string>{S1, S2, S3}));
    // Written in the last ten seconds: alive without the probe's help.
    auto recent = source(std::make_unique<FakeProbe>(session::agent_liveness::OpenKeys{}, &scans));
    // Moving the clock back 55 s makes the 60-second-old files 5 s old.
    EXPECT_EQ(ids_of(*recent.detect_at(now_ - 55s)), (std::vector<std::string>{S1, S2, S3}));
}

TEST_F(CursorSource, APipeAndGarbageInTheTreeDoNotStopThePass) {
    cursor_.transcript("proj", S1, user("a"));
    const auto sub_dir = cursor_.projects() / "proj" / "agent-transcripts" / S1 / "subagents";
    fs::create_directories(sub_dir);
    // Opening a pipe for reading normally blocks until a writer appears, so a pass that opened
    // this one like a plain file would hang. The sub-agent it is named after must not be listed.
    ASSERT_EQ(::mkfifo((sub_dir / (std::string(SUB) + ".jsonl")).c_str(), 0600), 0);
    cursor_.transcript("proj", S2, std::string("\xff\xfe garbage\n{not json\n"));
    auto src = source();
    auto detection = src.detect_at(Clock::now());
    ASSERT_TRUE(detection);
    EXPECT_EQ(ids_of(*detection), (std::vector<std::string>{S1, S2}));
}

}  // namespace
}  // namespace orvane::cursor
