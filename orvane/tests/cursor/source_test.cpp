/*
 * Exercises CursorSessionSource end to end. Each test lays out transcripts, and where needed chat
 * stores and composer rows, under a temporary home, runs detection passes over it, and checks the
 * sessions listed, the cache entries or the count of bytes read. A source carries its cache and
 * byte count from pass to pass, so the tests of incremental reading stay with one source. Ages are
 * measured against the instant given to detect_at, and writing a file renews its modification
 * time, so a test that needs an age sets it after the last write.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "cli/list.hpp"
#include "cursor/provider.hpp"
#include "session/enrichment.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "cursor_fixture.hpp"

namespace orvane::cursor {
namespace {

using namespace cursor_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Sets the modification time to `age` before `now` (nanosecond fraction kept, so the file's
// change stamp stays trustworthy).
void set_mtime(const fs::path& path, Clock::time_point now, std::chrono::seconds age) {
    // Nanoseconds are split into seconds and a remainder: 1'700'000'000.25 s gives tv_sec
    // 1'700'000'000 and tv_nsec 250'000'000. A negative age lands in the future. The split holds
    // for times after 1970, as a negative remainder is no valid tv_nsec.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    struct timespec times[2];
    for (auto& t : times) {
        t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Answers with a fixed set of open chats, or nothing.
class FakeProbe final : public session::agent_liveness::OpenFileProbe {
public:
    // The counter belongs to the test and must outlive the source that owns the probe. Through the
    // pointer the test can still read it once the probe has been moved into the source.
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

// Sorted, so a comparison does not depend on listing order; the expected ids have to be written in
// ascending order.
std::vector<std::string> ids_of(const session::source::Detection& detection) {
    std::vector<std::string> ids;
    for (const auto& s : detection.sessions) ids.push_back(*s.session_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What the session list reads of a session's messages: its first user message and its newest one.
std::optional<std::string> first_prompt(const session::source::DetectedSession& session) {
    const auto* m = session.cursor_summary->messages.first_user();
    return m ? std::optional(m->text) : std::nullopt;
}
std::optional<std::string> latest(const session::source::DetectedSession& session) {
    const auto* m = session.cursor_summary->messages.latest();
    return m ? std::optional(m->text) : std::nullopt;
}

// Gives each test its own home directory, so no transcript, chat store or database carries over
// from another test. home_ is declared before cursor_ because members are built in declaration
// order and cursor_ takes its path from home_; destruction runs the other way, so the directory
// outlives cursor_.
class CursorSource : public ::testing::Test {
protected:
    CursorSource() : cursor_(home_.path()) {}

    CursorSessionSource source(std::unique_ptr<session::agent_liveness::OpenFileProbe> probe = nullptr) {
        return CursorSessionSource(home_.path(), cursor_.db(), std::move(probe));
    }

    TempDir home_;
    CursorHome cursor_;
    // One instant per test, from which ages are set and at which passes run. With a clock read at
    // each use, a file set to exactly 1800 s would already be a little past its window when the
    // pass looked at it.
    const Clock::time_point now_ = Clock::now();
};

// The window depends on how the transcript ends and includes its last second: 1800 s after a
// finished turn, 14400 s while the turn is open. Each boundary has a pair of cases one second
// apart, so turning "at most" into "less than" fails here. Ids 0, 2 and 4 are expected.
TEST_F(CursorSource, ReportsSessionsInsideTheirWindows) {
    struct Case {
        std::string body;
        std::chrono::seconds age;
        bool reported;
    };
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

// Reading has a wider window than listing: an open transcript stops being listed after 14400 s but
// stays cached up to and including 86400 s. One second more and the file gets no cache entry.
TEST_F(CursorSource, OnlyTheLastDayIsReadAndCached) {
    const auto fresh = cursor_.transcript("proj", S1, user("a"));
    const auto old = cursor_.transcript("proj", S2, user("a"));
    set_mtime(fresh, now_, 86400s);
    set_mtime(old, now_, 86401s);
    auto src = source();
    ASSERT_TRUE(src.detect_at(now_));
    EXPECT_TRUE(src.cache().contains(fresh.string()));
    EXPECT_FALSE(src.cache().contains(old.string()));
    // Ageing past the window drops the entry.
    ASSERT_TRUE(src.detect_at(now_ + 1s));
    EXPECT_FALSE(src.cache().contains(fresh.string()));
}

// The parent alone would be dropped, as its turn has ended and 5 h is far past 1800 s. The
// sub-agent is still open and exactly 14400 s old, so it is listed and brings its parent along.
TEST_F(CursorSource, AnUnfinishedSubagentKeepsItsOldParentListedUnprobed) {
    const auto parent = cursor_.transcript("proj", S1, user("a") + task_call("explore") + turn_ended());
    set_mtime(parent, now_, 5h);
    const auto sub = cursor_.subagent("proj", S1, SUB, user("explore the code"));
    set_mtime(sub, now_, 4h);
    cursor_.chat_store("ws", S1);
    int scans = 0;
    // The probe would answer that no chat is open, and the parent has a chat store, so an answer
    // could only speak against it. The zero count below shows that the pass decides without
    // asking.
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
    // Writing renewed the modification time, so the age is set again; otherwise the finished
    // sub-agent would count as fresh and stay listed. At 4 h it is now past 1800 s, and the only
    // reason to list the parent goes with it.
    set_mtime(sub, now_, 4h);
    detection = src.detect_at(now_);
    EXPECT_TRUE(ids_of(*detection).empty());
}

// Generating ids make a finished turn count as open, which moves S1 from the 1800 s window to the
// 14400 s one. Its 3600 s lie between the two, so S1 appears exactly when its composer row has
// been applied.
TEST_F(CursorSource, ComposerOverlaysNameRoleWorkspaceAndGenerating) {
    const auto a = cursor_.transcript("proj", S1, user("a") + turn_ended());
    set_mtime(a, now_, 3600s);  // finished and an hour old: listed only while generating
    cursor_.transcript("proj", S2, user("b"));
    const auto sub = cursor_.subagent("proj", S2, SUB, user("x"));
    ComposerDb db(cursor_.db());
    db.composer(S1, {{"name", "Refactor"},
                     {"workspaceIdentifier", {{"uri", {{"fsPath", "/work/app"}}}}},
                     {"generatingBubbleIds", {"b1"}}});
    // An empty fsPath counts as no workspace, so both the directory and the session name fall back
    // to Cursor.
    db.composer(S2, {{"workspaceIdentifier", {{"uri", {{"fsPath", ""}}}}}});
    db.composer(SUB, {{"subagentInfo", {{"subagentTypeName", "bugbot"}}}});
    auto src = source();
    std::optional<session::source::Detection> detection;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A pass may return before the composer rows are in, so passes repeat until S1 joins the other
    // two. The deadline uses the steady clock, which a change of the system time does not move,
    // and turns a missing overlay into a failed assertion instead of an endless loop.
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
    // Overlays go on the reported summary alone. Written into the cache entry, they would outlive
    // the row they came from, because an unchanged transcript is not read again.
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
    // The count runs over the life of the source, and only the bytes past the old end are added:
    // the length of the assistant line. Checking the kept prefix adds nothing to it.
    EXPECT_EQ(src.bytes_read(), first + (grown.size() - user("one").size()));
    ASSERT_EQ(detection->sessions.size(), 1u);
    EXPECT_EQ(detection->sessions[0].cursor_summary->messages.size(), 2u);
    EXPECT_EQ(first_prompt(detection->sessions[0]), "one");
    EXPECT_EQ(latest(detection->sessions[0]), "two");

    // Rewritten shorter: read whole again.
    write_file(path, user("new"));
    detection = src.detect_at(Clock::now());
    ASSERT_EQ(detection->sessions.size(), 1u);
    ASSERT_EQ(detection->sessions[0].cursor_summary->messages.size(), 1u);
    EXPECT_EQ(first_prompt(detection->sessions[0]), "new");
    // Rewritten with a different beginning but longer: the prefix check sends it to a full read.
    write_file(path, user("changed") + assistant("reply"));
    detection = src.detect_at(Clock::now());
    EXPECT_EQ(first_prompt(detection->sessions[0]), "changed");
    EXPECT_EQ(latest(detection->sessions[0]), "reply");
    // A read resumed at the old offset would have kept "new" as the first prompt and begun in the
    // middle of the longer first line.
    EXPECT_EQ(detection->sessions[0].cursor_summary->messages.size(), 2u);
}

// Three sessions of the same age differ only in their chat store and in the probe's answer: S1 has
// a store but is not open and is dropped, S2 is open and stays, S3 has no store to ask about and
// stays.
TEST_F(CursorSource, LivenessAsksTheProbeOnlyForSessionsWithAChatStore) {
    const auto quiet = cursor_.transcript("proj", S1, user("a"));
    const auto held = cursor_.transcript("proj", S2, user("a"));
    const auto storeless = cursor_.transcript("proj", S3, user("a"));
    // At 60 s the files are past the ten seconds in which a recent write alone counts as alive, so
    // the probe has to decide.
    for (const auto& p : {quiet, held, storeless}) set_mtime(p, now_, 60s);
    cursor_.chat_store("ws", S1);
    cursor_.chat_store("ws", S2);
    int scans = 0;
    auto src = source(std::make_unique<FakeProbe>(session::agent_liveness::OpenKeys{S2}, &scans));
    auto detection = src.detect_at(now_);
    EXPECT_EQ(ids_of(*detection), (std::vector<std::string>{S2, S3}));
    // One scan serves the whole pass, although two sessions have a store.
    EXPECT_EQ(scans, 1);

    // A probe that cannot tell keeps everyone.
    auto undecided = source(std::make_unique<FakeProbe>(std::nullopt, &scans));
    // nullopt means unknown, unlike an empty set, which says that no chat is open and would drop
    // S1 and S2.
    EXPECT_EQ(ids_of(*undecided.detect_at(now_)), (std::vector<std::string>{S1, S2, S3}));
    // Written in the last ten seconds: alive without the probe's help.
    auto recent = source(std::make_unique<FakeProbe>(session::agent_liveness::OpenKeys{}, &scans));
    EXPECT_EQ(ids_of(*recent.detect_at(now_ - 55s)), (std::vector<std::string>{S1, S2, S3}));
}

TEST_F(CursorSource, APipeAndGarbageInTheTreeDoNotStopThePass) {
    cursor_.transcript("proj", S1, user("a"));
    const auto sub_dir = cursor_.projects() / "proj" / "agent-transcripts" / S1 / "subagents";
    fs::create_directories(sub_dir);
    // Opening a pipe for reading in the ordinary way blocks until a writer comes, and none comes
    // here, so a pass that opened it like a file would hang. Its name has the shape of a sub-agent
    // transcript, so the name does not rule it out.
    ASSERT_EQ(::mkfifo((sub_dir / (std::string(SUB) + ".jsonl")).c_str(), 0600), 0);
    // Neither line can be parsed, yet the session is listed: no turn end was found, so it counts
    // as open, and the file is fresh.
    cursor_.transcript("proj", S2, std::string("\xff\xfe garbage\n{not json\n"));
    auto src = source();
    auto detection = src.detect_at(Clock::now());
    ASSERT_TRUE(detection);
    EXPECT_EQ(ids_of(*detection), (std::vector<std::string>{S1, S2}));
}

TEST_F(CursorSource, AColdPassOverManyTranscriptsReadsEachAsAloneAndKeepsTheOrder) {
    // Enough to read that the pass spreads the reads over threads where it can.
    std::vector<std::string> ids;
    for (int n = 0; n < 12; ++n) {
        std::string body;
        for (int line = 0; body.size() < 600 * 1024; ++line)
            body += user(fmt::format("prompt {} {}", n, line)) + assistant(std::string(700, 'a' + n % 26)) + turn_ended();
        body += user(fmt::format("last of {}", n));
        // Neighbouring ids lie in different project folders, 0, 3, 6 and 9 in proj0 for example,
        // so positions in the result are checked against the collected references and not against
        // the ids.
        cursor_.transcript(fmt::format("proj{}", n % 3), id(n), body);
        ids.push_back(id(n));
    }
    auto src = source();
    auto detection = src.detect_at(Clock::now());
    ASSERT_TRUE(detection);
    EXPECT_EQ(ids_of(*detection), ids);
    const auto refs = collect_transcript_refs(cursor_.projects());
    ASSERT_EQ(detection->sessions.size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        // In listing order, each summary as a read of its transcript alone gives it.
        auto alone = read_transcript_range(refs[i].path, refs[i], true, 0, std::nullopt, nullptr,
                                           CursorMessages::Keep::Digest);
        ASSERT_TRUE(alone);
        // The source fills in the project path from the folder's key. A read of the transcript
        // alone leaves that to its caller, so it is added before the whole summaries are compared.
        alone->summary.project_path = decode_cursor_project_key(refs[i].project_key).string();
        EXPECT_EQ(*detection->sessions[i].cursor_summary, alone->summary) << refs[i].session_id;
        EXPECT_EQ(src.cache().at(refs[i].path.string()).offset, fs::file_size(refs[i].path));
    }
    // A second pass reads nothing.
    const auto read = src.bytes_read();
    ASSERT_TRUE(src.detect_at(Clock::now()));
    EXPECT_EQ(src.bytes_read(), read);
}

// The contents differ in role, count and text, 2000 user messages against 3000 assistant ones, so
// a mixture of both shows as a wrong count, a wrong last text or a stray user message.
TEST_F(CursorSource, ATranscriptReplacedWhileReadIsNeverReadHalfAndHalf) {
    // Two contents of the same transcript, swapped in by renames as fast as they can be.
    std::string first, second;
    for (int n = 0; n < 2000; ++n) first += user(fmt::format("first {}", n));
    for (int n = 0; n < 3000; ++n) second += assistant(fmt::format("second {}", n));
    const auto path = cursor_.transcript("proj", S1, first);
    // In the same directory, so the rename stays within one file system and replaces the
    // transcript in one step: opening the path gives either the old file or the new one.
    const auto other = path.parent_path() / "other";
    std::atomic<int> passes = 0;
    // Stopped and joined however the test ends.
    std::jthread writer([&](std::stop_token stop) {
        // One swap per pass at a varying point in it: some reads race it, and a slow build still
        // gets reads that no swap disturbs (swaps without pause can starve every read).
        std::minstd_rand random(7);
        for (int n = 0; !stop.stop_requested(); ++n) {
            write_file(other, n % 2 ? first : second);
            // Waits until the reader has finished the pass seen here. Both waits also watch for
            // the stop request, since after a failed assertion passes no longer changes and the
            // join would not return.
            const int pass = passes;
            while (!stop.stop_requested() && passes == pass) std::this_thread::yield();
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < at) std::this_thread::yield();
            fs::rename(other, path);
        }
    });
    auto src = source();
    int seen_first = 0, seen_second = 0;
    // At least 200 passes, and on until both contents have been seen, with a cap so that a source
    // that keeps missing one of them fails. passes moves in the loop's step, so a pass left by
    // continue releases the writer too.
    for (int pass = 0; pass < 200 || seen_first == 0 || seen_second == 0; ++pass, ++passes) {
        ASSERT_LT(pass, 20000);
        auto detection = src.detect_at(Clock::now());
        ASSERT_TRUE(detection);
        if (detection->sessions.empty()) continue;  // changed on every try in this pass
        const auto& session = detection->sessions[0];
        ASSERT_FALSE(session.cursor_summary->messages.empty());
        if (first_prompt(session) == "first 0") {
            ++seen_first;
            ASSERT_EQ(session.cursor_summary->messages.size(), 2000u);
            EXPECT_EQ(latest(session), "first 1999");
        } else {
            ++seen_second;
            ASSERT_EQ(session.cursor_summary->messages.size(), 3000u);
            // This branch takes whatever does not begin with "first 0", so the absence of user
            // messages is checked as well: a tail of first behind a start of second would bring
            // some in.
            EXPECT_EQ(first_prompt(session), std::nullopt);
            EXPECT_EQ(latest(session), "second 2999");
        }
    }
}

TEST_F(CursorSource, AnOverLongLineInALiveTranscriptIsSkippedAndTheRestFollowed) {
    const auto huge = assistant(std::string(support::lines::MAX_LINE_BYTES + 1, 'h'));
    const auto path = cursor_.transcript("proj", S1, user("before") + huge + user("after"));
    auto src = source();
    auto detection = src.detect_at(Clock::now());
    ASSERT_EQ(detection->sessions.size(), 1u);
    ASSERT_EQ(detection->sessions[0].cursor_summary->messages.size(), 2u);
    EXPECT_EQ(latest(detection->sessions[0]), "after");
    // The cached prefix covers the skipped line too: an append is read from where the read stopped.
    const auto read = src.bytes_read();
    write_file(path, user("before") + huge + user("after") + user("appended"));
    detection = src.detect_at(Clock::now());
    ASSERT_EQ(detection->sessions[0].cursor_summary->messages.size(), 3u);
    EXPECT_EQ(first_prompt(detection->sessions[0]), "before");
    EXPECT_EQ(latest(detection->sessions[0]), "appended");
    // Exactly the appended bytes: neither the long line nor the messages around it were read
    // again.
    EXPECT_EQ(src.bytes_read() - read, user("appended").size());
}

TEST_F(CursorSource, ALockedOrAbsentDatabaseLeavesTheSessionsWithoutOverlays) {
    cursor_.transcript("proj", S1, user("hi"));
    {
        ComposerDb db(cursor_.db());
        db.composer(S1, {{"name", "Named"}});
        // In WAL mode readers go on beside a writer, so the exclusive transaction would lock
        // nobody out. With the rollback journal it does, and the mode has to change before the
        // transaction begins.
        db.exec("PRAGMA journal_mode=DELETE");
        db.exec("BEGIN EXCLUSIVE");
        auto src = source();
        auto detection = src.detect_at(Clock::now());
        ASSERT_TRUE(detection);
        ASSERT_EQ(detection->sessions.size(), 1u);
        EXPECT_FALSE(detection->sessions[0].cursor_summary->title) << "the loader gives up on the lock";
        db.exec("COMMIT");
        // Unlocked, the next change of the database brings the name.
        db.composer(S2, {{"name", "Other"}});
        // S2 has a row but no transcript, so one session is still expected; its row serves only to
        // change the database. The name may need several passes to arrive, hence the polling.
        EXPECT_TRUE(eventually([&] {
            auto again = src.detect_at(Clock::now());
            return again && again->sessions.size() == 1 && again->sessions[0].cursor_summary->title == "Named";
        }));
    }
    fs::remove_all(cursor_.db().parent_path());
    auto src = source();
    auto detection = src.detect_at(Clock::now());
    ASSERT_EQ(detection->sessions.size(), 1u);
    EXPECT_FALSE(detection->sessions[0].cursor_summary->title);
}

// A transcript written to test what the session list reads of its messages: many of them, texts
// past the 200-character cut (some multi-byte), tool calls after the last answer, blank answers,
// prompts without a request, and turns left open or ended.
std::string busy_transcript(int n) {
    std::string body;
    const std::string wide = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 2-, 3- and 4-byte characters
    for (int turn = 0; turn < 150 + n * 7; ++turn) {
        if (turn % 9 == 3) body += user("<timestamp>x</timestamp>   ");  // no request: not a message
        // Each fifth turn has 260 q's and is past the 200-character cut, while the others stay
        // short. The text after the closing tag is not part of the request.
        body += user(fmt::format("<user_query>  step {} of {} {}</user_query> trailing", turn, n,
                                 std::string(turn % 5 == 0 ? 260 : 10, 'q')));
        // A blank answer stands alone, because + binds tighter than ?:. It ends in an ideographic
        // space of three bytes, so trimming ASCII blanks alone would leave text behind. Of the
        // other turns, the multiples of 3 get 400 r's and are cut.
        body += assistant(turn % 4 == 1 ? " \n\t\xe3\x80\x80" : fmt::format("{} {}", turn, wide) + std::string(turn % 3 ? 30 : 400, 'r'));
        for (int call = 0; call < turn % 4; ++call)
            body += nlohmann::json{{"role", "assistant"},
                                   {"message",
                                    {{"content",
                                      {{{"type", "text"}, {"text", call % 2 ? "" : "calling"}},
                                       {{"type", "tool_use"},
                                        {"name", "Shell"},
                                        {"input", {{"command", std::string(300, 'c')}, {"n", call}}}}}}}}}
                        .dump() +
                    "\n";
        if (turn % 2) body += turn_ended();
    }
    // How each one ends: an answer, tool calls only, a prompt, a blank answer after tool calls.
    switch (n % 4) {
        case 0: body += assistant("the end " + std::string(500, 'e')); break;
        case 1: body += task_call("explore") + task_call("bugbot"); break;
        case 2: body += user("one more " + wide + std::string(300, 'w')); break;
        default: body += assistant("said") + task_call("explore") + assistant("  \n ") + task_call("x"); break;
    }
    return body;
}

// The list documents (full and compact) of the pass's sessions, enriched as `orvane list` does.
std::pair<std::string, std::string> documents(std::vector<session::source::DetectedSession> sessions) {
    std::pair<std::string, std::string> out;
    for (const bool compact : {false, true}) {
        auto [enriched, diagnostics] = session::enrichment::enrich_detected_sessions_at(
            sessions, {}, support::time::now(), session::enrichment::PassOptions{.compact = compact});
        const auto doc = support::json::write(
            cli::list::document(std::move(enriched), diagnostics, std::nullopt, std::nullopt, compact));
        (compact ? out.second : out.first) = doc;
    }
    return out;
}

TEST_F(CursorSource, TheListReadsTheSameOfTheKeptDigestAsOfEveryMessage) {
    std::vector<fs::path> paths;
    for (int n = 0; n < 8; ++n) paths.push_back(cursor_.transcript("proj", id(n), busy_transcript(n)));
    for (int n = 0; n < 4; ++n)
        paths.push_back(cursor_.subagent("proj", id(n), id(100 + n), user("explore the repo") + busy_transcript(n)));
    ComposerDb db(cursor_.db());
    db.composer(id(1), {{"name", "Named"}, {"generatingBubbleIds", {"b"}}});
    auto src = source();

    // Each detected session again, its summary read whole with every message kept (the overlaid
    // fields taken over), and both lists compared as `orvane list` prints them.
    auto compare = [&](const char* when) {
        std::optional<session::source::Detection> detection;
        // Waits for two things: all transcripts listed, and some title present, as the composer
        // row may be applied only in a later pass. Without the title the two lists would be
        // compared with no overlay at work.
        ASSERT_TRUE(eventually([&] {
            auto pass = src.detect_at(Clock::now());
            if (!pass) return false;
            detection = std::move(*pass);
            return detection->sessions.size() == paths.size() &&
                   std::any_of(detection->sessions.begin(), detection->sessions.end(),
                               [](const auto& s) { return s.cursor_summary->title.has_value(); });
        })) << when;
        auto every = detection->sessions;
        const auto refs = collect_transcript_refs(cursor_.projects());
        for (auto& session : every) {
            auto& kept = *session.cursor_summary;
            EXPECT_EQ(kept.messages.keep(), CursorMessages::Keep::Digest);
            EXPECT_TRUE(kept.messages.all().empty()) << "the source keeps no message list";
            const auto ref = std::find_if(refs.begin(), refs.end(),
                                          [&](const auto& r) { return r.session_id == kept.session_id; });
            ASSERT_NE(ref, refs.end());
            auto whole = parse_transcript_range(ref->path, *ref, true, 0, std::nullopt);
            ASSERT_TRUE(whole);
            ASSERT_EQ(whole->summary.messages.keep(), CursorMessages::Keep::Every);
            ASSERT_GT(whole->summary.messages.size(), 300u);
            auto full = std::move(whole->summary);
            // Only the way messages are kept may differ between the two lists, so the fields set
            // outside the reader are carried over, turn_ended among them because generating ids
            // change it.
            full.project_path = kept.project_path;
            full.title = kept.title;
            full.nickname = kept.nickname;
            full.agent_role = kept.agent_role;
            full.turn_ended = kept.turn_ended;
            EXPECT_EQ(full.messages.size(), kept.messages.size()) << when;
            kept = std::move(full);
        }
        const auto digest_docs = documents(detection->sessions);
        const auto every_docs = documents(every);
        EXPECT_EQ(digest_docs.first, every_docs.first) << when;
        EXPECT_EQ(digest_docs.second, every_docs.second) << when;
        // The fixture reaches the texts under test.
        EXPECT_NE(digest_docs.first.find("\"firstPrompt\":\"step 0 of"), std::string::npos);
        const std::string latest_text = std::string(when) == "cold" ? "the end eee" : "later";
        EXPECT_NE(digest_docs.first.find("\"latestMessage\":\"" + latest_text), std::string::npos);
    };
    compare("cold");
    // Grown transcripts are read on from where the last pass stopped: the digest is continued.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The stream closes at the end of each round, so the lines have left its buffer before the
        // next pass. Appending leaves the earlier bytes as they are, which lets the digest
        // continue.
        std::ofstream out(paths[i], std::ios::app);
        out << (i % 2 ? user("later " + std::string(250, 'l')) + task_call("explore")
                      : assistant("later answer") + task_call("explore") + assistant(" "));
    }
    compare("after growing");
}

TEST_F(CursorSource, AHundredMegabyteTranscriptIsReadWithoutHoldingIt) {
    const auto path = cursor_.transcript("proj", S1, user("first"));
    // 100 MB of zero bytes without a line feed (a hole, so the test writes little), then a line.
    fs::resize_file(path, fs::file_size(path) + 100 * 1024 * 1024);
    {
        // The first line feed ends the run of 104,857,600 zero bytes, which count as one line;
        // without it the last message would belong to that line and be lost with it. The scope
        // closes the stream before the pass reads the file.
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << "\n" << user("last");
    }
    set_age(path, 5);
    auto src = source();
    auto detection = src.detect_at(Clock::now());
    ASSERT_TRUE(detection);
    ASSERT_EQ(detection->sessions.size(), 1u);
    ASSERT_EQ(detection->sessions[0].cursor_summary->messages.size(), 2u);
    EXPECT_EQ(first_prompt(detection->sessions[0]), "first");
    EXPECT_EQ(latest(detection->sessions[0]), "last");
    EXPECT_EQ(src.cache().at(path.string()).offset, fs::file_size(path));
}

}  // namespace
}  // namespace orvane::cursor
