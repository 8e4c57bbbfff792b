// Detection passes over a sessions folder built by the test: which threads are live, how the
// rollouts of one thread merge, and which threads need a Codex process holding their rollout.

#include <gtest/gtest.h>

#include <ctime>

#include "codex/provider.hpp"
#include "codex_fixture.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using session::source::AgentKind;
using session::source::SessionSurface;
namespace liveness = session::agent_liveness;

// Answers what the test says: the open keys, or that processes cannot be inspected.
class FakeProbe final : public liveness::OpenFileProbe {
public:
    explicit FakeProbe(std::optional<liveness::OpenKeys> keys) : keys_(std::move(keys)) {}
    // Returns a copy, so repeated detection passes get the same answer.
    std::optional<liveness::OpenKeys> scan() override { return keys_; }

private:
    // Three states matter: std::nullopt says that processes cannot be inspected, an empty set that
    // no rollout is open, and a filled set names the open ones.
    std::optional<liveness::OpenKeys> keys_;
};

constexpr std::string_view PARENT = "0199a000-0000-7000-8000-00000000000a";
constexpr std::string_view CHILD = "0199a000-0000-7000-8000-00000000000b";

// Pads the number to the twelve digits of the last id group, so id_n(7) ends in 000000000007 and
// has the length of a real thread id. Only decimal digits appear there, so it can never equal
// PARENT or CHILD, which end in a letter.
std::string id_n(int n) { return fmt::format("0199a000-0000-7000-8000-{:012}", n); }

class Detect : public ::testing::Test {
protected:
    Detect() {
        // Day folders depend on the time zone. With UTC the day of now_ is 2026/01/02 on any
        // machine, which is the default folder of rollout(). The C library takes up the new value
        // only through tzset().
        env_.set("TZ", "UTC");
        ::tzset();
    }

    // Writes a rollout in today's folder (or `day`) last modified `age` ago.
    fs::path rollout(const std::string& id, const std::string& content, std::chrono::seconds age,
                     const std::string& day = "2026/01/02", const std::string& stamp = "2026-01-02T10-00-00") {
        const fs::path path = sessions() / day / ("rollout-" + stamp + "-" + id + ".jsonl");
        write_file(path, content);
        // Has to follow the write, which would otherwise set the modification time to the real
        // clock. A negative age gives a time after now_.
        set_modified(path, now_ - age);
        return path;
    }
    // A running thread is one whose task_started has no task_complete after it. The record times
    // are fixed at about 09:00, three hours before now_, so the ages that the tests pass to
    // rollout() act through the file's modification time alone.
    static std::string thread(const std::string& id, const std::string& originator, bool running,
                              const nlohmann::ordered_json& source = "exec", const std::string& cwd = "/w/proj") {
        std::string text = session_meta("2026-01-02T09:00:00Z", id, cwd, originator, source);
        text += message("2026-01-02T09:00:01Z", "user", "prompt of " + id);
        text += event("2026-01-02T09:00:02Z", "task_started");
        if (!running) text += event("2026-01-02T09:00:03Z", "task_complete");
        return text;
    }
    // Takes the source by reference, so calling it twice on one source runs two passes that share
    // a cache. The ids come back in the order of detection, which several tests compare.
    std::vector<std::string> ids(CodexSessionSource& source) {
        std::vector<std::string> out;
        const auto detected = source.detect_at_with_clock(now_, now_);
        for (const auto& s : detected->sessions) out.push_back(*s.session_id);
        return out;
    }
    // Without a probe no process check takes place, which suits the tests that are about times,
    // folders or merging.
    CodexSessionSource source(std::unique_ptr<liveness::OpenFileProbe> probe = nullptr) {
        return CodexSessionSource(sessions(), std::move(probe), false, false);
    }
    fs::path sessions() const { return home_ / "sessions"; }

    // Declared before the guard: the zone is re-read after the guard restored TZ.
    struct ZoneReset {
        ~ZoneReset() { ::tzset(); }
    } zone_reset_;
    // Keep this below zone_reset_. Members are destroyed from the bottom up, so the guard puts TZ
    // back first and the tzset() in ZoneReset then reads the restored value.
    orvane::testing::EnvGuard env_;
    TempDir home_;
    // 2026-01-02 12:00:00 UTC
    Clock::time_point now_ = Clock::from_time_t(1767355200);
};

TEST_F(Detect, LiveWindowsFollowTheTurn) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        bool running;
        std::chrono::seconds age;
        bool listed;
    };
    // Both limits are inclusive: an idle thread is listed up to 1800 s and a running one up to
    // 14400 s, and one second more drops it. A modification time in the future counts as recent,
    // so a clock that is slightly off hides nothing.
    const std::vector<Case> cases{
        {"idle, 20 minutes", false, 1200s, true},   {"idle, 30 minutes", false, 1800s, true},
        {"idle, 30 minutes and a second", false, 1801s, false}, {"running, 4 hours", true, 14400s, true},
        {"running, 4 hours and a second", true, 14401s, false}, {"modified in the future", false, -3600s, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(sessions());
        rollout(id_n(1), thread(id_n(1), "codex_exec", c.running), c.age);
        // A new source per case, because the cases reuse one thread id and one path, and a cached
        // summary could carry over.
        auto s = source();
        EXPECT_EQ(ids(s).size(), c.listed ? 1u : 0u) << c.name;
    }
}

TEST_F(Detect, FindsTodayAndYesterdayAndEverythingFourLevelsDeep) {
    using namespace std::chrono_literals;
    rollout(id_n(1), thread(id_n(1), "codex_exec", false), 60s);
    // Yesterday's folder, the second of the two candidate day folders checked below.
    rollout(id_n(2), thread(id_n(2), "codex_exec", false), 60s, "2026/01/01");
    rollout(id_n(3), thread(id_n(3), "codex_exec", false), 60s, "2025/12/31");  // reached by the full walk
    rollout(id_n(4), thread(id_n(4), "codex_exec", false), 60s, "a/b/c/d");      // four levels below: found
    rollout(id_n(5), thread(id_n(5), "codex_exec", false), 60s, "a/b/c/d/e");    // five levels: not found
    // The content is a valid thread, so only the file name can exclude it.
    write_file(sessions() / "2026/01/02/notes.jsonl", thread(id_n(6), "codex_exec", false));
    auto s = source();
    auto found = ids(s);
    // Sorted, because this test is about which threads are found and not about their order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{id_n(1), id_n(2), id_n(3), id_n(4)}));

    const auto days = s.candidate_day_dirs_at(Clock::from_time_t(1767313800));  // 2026-01-02 00:30 UTC
    // Today comes first, which callers that take front() rely on.
    EXPECT_EQ(days, (std::vector<fs::path>{sessions() / "2026/01/02", sessions() / "2026/01/01"}));
}

TEST_F(Detect, SessionsCarryTheThreadAndItsSummary) {
    using namespace std::chrono_literals;
    rollout(id_n(1), thread(id_n(1), "codex_exec", true, "exec", "/w/my proj"), 5s);
    // An empty working folder leaves no last path component to use as a name, so the session falls
    // back to "Codex".
    rollout(id_n(2), thread(id_n(2), "codex_exec", true, "exec", ""), 5s);
    auto s = source();
    const auto detected = s.detect_at_with_clock(now_, now_)->sessions;
    ASSERT_EQ(detected.size(), 2u);
    const auto& one = detected[0];
    EXPECT_EQ(one.provider, session::source::SessionProvider::Codex);
    EXPECT_EQ(one.surface, SessionSurface::Exec);
    EXPECT_EQ(one.session_id, id_n(1));
    EXPECT_EQ(one.session_name, "my proj");
    EXPECT_EQ(one.cwd, "/w/my proj");
    // 2026-01-02T09:00:00Z in milliseconds, the time in the meta record; the name of the rollout
    // says 10:00.
    EXPECT_EQ(one.started_at_ms, 1767344400000);
    // A root thread is its own root session.
    EXPECT_EQ(one.root_session_id, id_n(1));
    ASSERT_TRUE(one.codex_summary);
    EXPECT_FALSE(one.codex_summary->turn_idle);
    EXPECT_EQ(detected[1].session_name, "Codex");
}

TEST_F(Detect, TwoRolloutsOfOneThreadAreOneSession) {
    using namespace std::chrono_literals;
    const std::string id = id_n(1);
    std::string older = session_meta("2026-01-02T08:00:00Z", id, "/w/a", "codex_exec", "exec") +
                        message("2026-01-02T08:00:01Z", "user", "old prompt") +
                        event("2026-01-02T08:00:02Z", "task_complete");
    std::string newer = session_meta("2026-01-02T09:00:00Z", id, "/w/b", "codex_exec", "exec") +
                        message("2026-01-02T08:00:01Z", "user", "old prompt") +
                        message("2026-01-02T09:00:01Z", "user", "new prompt") +
                        event("2026-01-02T09:00:02Z", "task_complete");
    // The modification times run against the record times: this rollout has the later last event
    // (09:00:02 against 08:00:02) but was modified earlier. Picking the newest file by
    // modification time would give "/w/a" and fail.
    rollout(id, newer, 30s, "2026/01/02", "2026-01-02T09-00-00");
    rollout(id, older, 20s, "2026/01/02", "2026-01-02T08-00-00");
    auto s = source();
    const auto detected = s.detect_at_with_clock(now_, now_)->sessions;
    ASSERT_EQ(detected.size(), 1u);
    // The later last event wins; the start is the earliest; the messages are those of both.
    EXPECT_EQ(detected[0].cwd, "/w/b");
    // 2026-01-02T08:00:00Z in milliseconds, taken from the older rollout although the working
    // folder comes from the newer one.
    EXPECT_EQ(detected[0].started_at_ms, 1767340800000);
    // Three prompts are on disk; "old prompt" has the same time and text in both files and counts
    // once.
    ASSERT_EQ(detected[0].codex_summary->messages.size(), 2u);
    EXPECT_EQ(detected[0].codex_summary->messages[1].text, "new prompt");
    // The index keeps both paths of the thread even though they make one session.
    EXPECT_EQ(s.thread_index().at(id).size(), 2u);
}

TEST_F(Detect, ARunningSubagentKeepsItsIdleParentListed) {
    using namespace std::chrono_literals;
    // Idle and ten hours old, far beyond the 30 minutes, so nothing about the parent itself keeps
    // it listed.
    rollout(std::string(PARENT), thread(std::string(PARENT), "codex-tui", false, "vscode"), 10h, "2026/01/02",
            "2026-01-02T01-00-00");
    // A spawned thread is recognized by an object as its source; the parent's id and the nickname
    // are nested under "thread_spawn".
    const nlohmann::ordered_json spawn{{"subagent", {{"thread_spawn", {{"parent_thread_id", PARENT}, {"agent_nickname", "Bacon"}}}}}};
    rollout(std::string(CHILD), thread(std::string(CHILD), "codex-tui", true, spawn), 5s);
    // Internal agents and rollouts without their meta record are never listed.
    rollout(id_n(7), thread(id_n(7), "codex_exec", true, {{"subagent", "review"}}), 5s);
    // The file name holds a thread id, but that alone is not enough without a session_meta record.
    rollout(id_n(8), message("2026-01-02T09:00:01Z", "user", "x"), 5s);

    // The parent is not held open by any process, and it is still listed: it is related.
    auto s = source(std::make_unique<FakeProbe>(liveness::OpenKeys{}));
    const auto detected = s.detect_at_with_clock(now_, now_)->sessions;
    ASSERT_EQ(detected.size(), 2u);
    EXPECT_EQ(detected[0].session_id, CHILD);
    EXPECT_EQ(detected[0].agent_kind, AgentKind::Subagent);
    EXPECT_EQ(detected[0].official_name, "Bacon");
    EXPECT_EQ(detected[0].parent_thread_id, PARENT);
    EXPECT_EQ(detected[1].session_id, PARENT);

    // Once the sub-agent's turn ends, the parent's own idle window applies again.
    append_file(s.thread_index().at(std::string(CHILD)).front(), event("2026-01-02T11:59:59Z", "task_complete"));
    // The same source has already read the child's rollout and must notice the appended record.
    // The child stays, now as a recently changed idle thread, while the parent is ten hours old
    // and drops out.
    EXPECT_EQ(ids(s), std::vector<std::string>{std::string(CHILD)});
}

TEST_F(Detect, TerminalThreadsNeedAProcessHoldingTheirRollout) {
    using namespace std::chrono_literals;
    // Sixty seconds is well inside the idle window but too old to pass as just changed, so the
    // process check decides.
    const fs::path tui = rollout(id_n(1), thread(id_n(1), "codex-tui", false, "vscode"), 60s);
    rollout(id_n(2), thread(id_n(2), "codex_exec", false), 60s);
    rollout(id_n(3), thread(id_n(3), "Codex Desktop", false, "vscode"), 60s);  // never checked
    rollout(id_n(4), thread(id_n(4), "codex-tui", false, "vscode"), 5s);        // changed just now

    // The open keys are bare file names here, not full paths.
    auto held = source(std::make_unique<FakeProbe>(liveness::OpenKeys{tui.filename().string()}));
    // Thread 2 is missing: a codex_exec thread that is idle and not held open is dropped just like
    // a terminal one.
    EXPECT_EQ(ids(held), (std::vector<std::string>{id_n(1), id_n(3), id_n(4)}));
    auto none = source(std::make_unique<FakeProbe>(liveness::OpenKeys{}));
    EXPECT_EQ(ids(none), (std::vector<std::string>{id_n(3), id_n(4)}));
    // Processes that cannot be inspected, or no probe at all: every thread stays.
    auto blind = source(std::make_unique<FakeProbe>(std::nullopt));
    EXPECT_EQ(ids(blind).size(), 4u);
    auto unprobed = source();
    EXPECT_EQ(ids(unprobed).size(), 4u);
}

TEST_F(Detect, TheCacheKeepsOnlyTheRolloutsInPlay) {
    using namespace std::chrono_literals;
    const fs::path path = rollout(id_n(1), thread(id_n(1), "codex_exec", false), 60s);
    auto s = source();
    // The first pass fills the cache; the second one below, on the same source, has to remove the
    // entry again.
    ASSERT_EQ(ids(s).size(), 1u);
    EXPECT_EQ(s.cache().size(), 1u);
    // A vanished rollout leaves the list and the cache without an error.
    fs::remove(path);
    EXPECT_TRUE(ids(s).empty());
    EXPECT_TRUE(s.cache().empty());
}

TEST(DetectNames, ThreadIdsComeFromTheEndOfRolloutNames) {
    // The id is taken from the end of the name, folders are ignored, and capital hex digits are
    // turned into small ones.
    EXPECT_EQ(thread_id_from_rollout_filename("/s/rollout-2026-01-02T10-00-00-0199A000-0000-7000-8000-00000000000B.jsonl"),
              "0199a000-0000-7000-8000-00000000000b");
    // The right length is not enough: "g" is no hex digit, and two lines below an underscore
    // stands where a hyphen belongs.
    EXPECT_EQ(thread_id_from_rollout_filename("rollout-x-0199a000-0000-7000-8000-00000000000g.jsonl"), std::nullopt);
    EXPECT_EQ(thread_id_from_rollout_filename("rollout-short.jsonl"), std::nullopt);
    EXPECT_EQ(thread_id_from_rollout_filename("rollout-x-0199a000_0000-7000-8000-00000000000b.jsonl"), std::nullopt);
    // Nothing is required between "rollout-" and ".jsonl", so a rollout name does not guarantee a
    // thread id. A byte that is not valid UTF-8 rules the name out.
    EXPECT_TRUE(is_rollout_file_name("rollout-.jsonl"));
    EXPECT_FALSE(is_rollout_file_name("rollout.jsonl"));
    EXPECT_FALSE(is_rollout_file_name("rollout-\xff.jsonl"));
}

TEST(DetectHome, CodexFolderFollowsCodexHome) {
    orvane::testing::EnvGuard env;
    env.set("HOME", "/h");
    env.set("CODEX_HOME", "/c");
    EXPECT_EQ(codex_home(), fs::path("/c"));
    // An empty CODEX_HOME counts as unset, otherwise the folder would become an empty path.
    env.set("CODEX_HOME", "");
    EXPECT_EQ(codex_home(), fs::path("/h/.codex"));
}

}  // namespace
}  // namespace orvane::codex
