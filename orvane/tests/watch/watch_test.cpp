/*
 * Drives the watch and wait commands with scripted detection passes and compares the events and
 * exit statuses they give. The watch tests feed a Watcher one poll per scripted pass; the wait
 * tests either fill a PollChannel by hand and run wait_loop on the test's own thread, or go
 * through cmd_wait_with and its poller thread. Output is captured as JSON values, and each
 * expected event is built by started, changed or stopped. Time stamps are checked and removed
 * before whole events are compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cli/args.hpp"
#include "cli/session_json.hpp"
#include "cli/watch.hpp"
#include "detection/detection_fixture.hpp"
#include "watch_support.hpp"

namespace orvane::cli::watch {
namespace {

using namespace orvane::watch_testing;
using orvane::watch_testing::claude;
using orvane::watch_testing::codex;
using detection_testing::EnvGuard;
using detection_testing::TempDir;
using S = SessionStatus;

Value compact(const Session& s) { return session_json::compact_session(s); }
Value full(const Session& s) { return session_json::full_session(s); }

// The session object is passed in, so the same builder serves the compact and the full form.
Value started(const Session& s, Value object) {
    return Value{{"event", "started"},  {"provider", session::source::json_name(s.provider)},
                 {"schema", 1},         {"session", std::move(object)},
                 {"sessionId", s.id},   {"sessionKey", s.sessionKey},
                 {"status", claude::status::json_name(s.status)}};
}

// The status comes from the session as it is now and previousStatus from the argument, so the
// caller passes the new session and the old status.
Value changed(const Session& s, S previous, Value object) {
    Value v = started(s, std::move(object));
    v["event"] = "status_changed";
    v["previousStatus"] = claude::status::json_name(previous);
    return v;
}

// Takes a key and an id in place of a Session, because a stopped event carries no session object,
// provider or status, only what was last known.
Value stopped(const std::string& key, const std::string& id, S previous) {
    return Value{{"event", "stopped"},
                 {"previousStatus", claude::status::json_name(previous)},
                 {"schema", 1},
                 {"sessionId", id},
                 {"sessionKey", key}};
}

// Full session objects of Claude Code sessions look into the home folder: give them an empty one.
class WatchTest : public ::testing::Test {
protected:
    WatchTest() { env_.set("HOME", home_.path().string()); }

    // Runs one watch over the scripted passes, one poll each, and gives the lines without their
    // time stamps.
    std::vector<Value> watch(commands::Watch options, std::vector<PassResult> script) {
        // Read before the script is moved away on the next line. Polling exactly this often also
        // keeps ScriptedDetection from repeating its last result.
        const std::size_t polls = script.size();
        ScriptedDetection detection(std::move(script));
        Captured captured;
        // The output callbacks point into captured, so it is declared before the watcher and
        // outlives it.
        Watcher watcher(std::move(options), detection.pass(), captured.output());
        // Taken before the first poll, as the lower bound for the time stamps checked below.
        const auto before = support::time::now();
        for (std::size_t i = 0; i < polls; ++i) watcher.poll_once();
        std::vector<Value> out;
        for (auto& line : captured.lines) out.push_back(without_timestamp(line, before));
        // Holds for each script run through here, so a failed pass must leave standard error empty
        // as well as print no event.
        EXPECT_TRUE(captured.errors.empty());
        return out;
    }

    // Declared before env_, so the folder is removed only after the guard on HOME has been
    // destroyed.
    TempDir home_;
    EnvGuard env_;
};

// Four polls give 4 + 2 + 3 + 1 lines over the first three: four starts, then a start and a change
// followed by three stops, then one change. The fourth poll repeats the third and adds nothing.
TEST_F(WatchTest, StreamsStartsChangesAndStopsInPollOrderThenKeyOrder) {
    const auto c3 = claude("c3", S::Working);
    const auto a1 = codex("a1", S::NeedsAttention, "Bash");
    const auto z0 = codex("0zz", S::Working);
    const auto b2 = claude("b2", S::WaitingForInput);
    const auto d4 = claude("d4", S::Working);
    // Same status as a1 with another pending tool, which must be enough to count as a change.
    const auto a1_edit = codex("a1", S::NeedsAttention, "Edit");
    const auto d4_idle = claude("d4", S::WaitingForInput);

    commands::Watch options;
    options.compact = true;
    const auto lines = watch(options, {
                                          std::vector{c3, a1, z0, b2},
                                          std::vector{d4, a1_edit},
                                          std::vector{d4_idle, a1_edit},
                                          std::vector{d4_idle, a1_edit},
                                      });

    // The stops tell three orders apart. By key, claudeCode:b2 and claudeCode:c3 come before
    // codex:0zz; by id, 0zz would lead; by place in the first poll, c3 would.
    const std::vector<Value> expected{
        started(c3, compact(c3)),
        started(a1, compact(a1)),
        started(z0, compact(z0)),
        started(b2, compact(b2)),
        // Poll order for what is still there, then the gone ones by key bytes (not by id, not by
        // their old place in the poll).
        started(d4, compact(d4)),
        changed(a1_edit, S::NeedsAttention, compact(a1_edit)),  // the pending tool alone changed
        stopped("claudeCode:b2", "b2", S::WaitingForInput),
        stopped("claudeCode:c3", "c3", S::Working),
        stopped("codex:0zz", "0zz", S::Working),
        changed(d4_idle, S::Working, compact(d4_idle)),
    };
    // Stops the test on a different count, since the loop below indexes lines by the expected
    // size.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;

    // As printed: one compact line, keys in byte order.
    EXPECT_EQ(support::json::write(lines[6]),
              R"({"event":"stopped","previousStatus":"WaitingForInput","schema":1,"sessionId":"b2","sessionKey":"claudeCode:b2"})");
}

TEST_F(WatchTest, WithoutCompactEventsCarryTheFullSessionObject) {
    auto s = claude("f1", S::NeedsAttention, "Bash");
    // Set by hand because make_session leaves it out; the check on lines[0] shows that it reaches
    // the printed event.
    s.pendingToolInput = Value{{"command", "ls"}};
    auto t = codex("f2", S::Working);
    const auto lines = watch(commands::Watch{}, {std::vector{s, t}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], started(s, full(s)));
    EXPECT_EQ(lines[0]["session"]["pendingToolInput"], (Value{{"command", "ls"}}));
    EXPECT_TRUE(lines[0]["session"].contains("firstPrompt"));
    EXPECT_EQ(lines[1], started(t, full(t)));
}

// A start that is not printed must still be remembered. The session "new" appears silently in the
// second poll, yet its change in the third is reported with Working as the previous status, and
// "old" is reported as stopped in the fourth although no line ever announced it.
TEST_F(WatchTest, ChangesOnlyNeverPrintsStartsButFollowsLaterChangesAndStops) {
    const auto old = claude("old", S::Working);
    const auto fresh = claude("new", S::Working);
    const auto fresh_waiting = claude("new", S::WaitingForInput);
    commands::Watch options;
    options.compact = true;
    options.changes_only = true;
    const auto lines = watch(options, {
                                          std::vector{old},
                                          std::vector{old, fresh},
                                          std::vector{old, fresh_waiting},
                                          std::vector{fresh_waiting},
                                      });
    const std::vector<Value> expected{
        changed(fresh_waiting, S::Working, compact(fresh_waiting)),
        stopped("claudeCode:old", "old", S::Working),
    };
    EXPECT_EQ(lines, expected);
}

// Sessions outside the filter must stay silent for their whole life. In the second poll "u"
// changes status and "o" is gone, and neither gives a line, so the start of "k" is the only
// output.
TEST_F(WatchTest, ProjectFilterIsACaseSensitiveSubstring) {
    const auto kept = claude("k", S::Working, std::nullopt, "/srv/api-gateway");
    const auto upper = claude("u", S::Working, std::nullopt, "/srv/API");
    const auto other = claude("o", S::Working, std::nullopt, "/srv/web");
    const auto upper_done = claude("u", S::WaitingForInput, std::nullopt, "/srv/API");
    commands::Watch options;
    options.compact = true;
    options.project = "api";
    const auto lines = watch(options, {std::vector{kept, upper, other}, std::vector{kept, upper_done}});
    const std::vector<Value> expected{started(kept, compact(kept))};
    EXPECT_EQ(lines, expected);
}

// If a failed pass were taken for an empty list, the second poll would print a stop for "a" and
// the third a new start. The failure at the end checks the same with no good pass after it.
TEST_F(WatchTest, AFailedPassPrintsNothingAndForgetsNothing) {
    const auto a = claude("a", S::Working);
    commands::Watch options;
    options.compact = true;
    const auto lines = watch(options, {std::vector{a}, failed_pass(), std::vector{a}, failed_pass()});
    const std::vector<Value> expected{started(a, compact(a))};
    EXPECT_EQ(lines, expected);
}

// A reference is trimmed, then tried as an exact id or key, then as a prefix of either, which must
// fit one session only. The result is the key of the session found or the message for the user.
TEST(ResolveLiveSession, ExactBeforePrefixThenUniquePrefix) {
    // "ab" stands last so that its exact match has to win over the earlier ids that begin with it.
    // The prefix "a" fits abc, abcdef, abx-1 and ab, which makes 4; "claude" fits only keys, those
    // of the 3 Claude Code sessions.
    const std::vector<Snapshot> snapshots{
        snapshot_of(claude("abc", S::Working)),      snapshot_of(claude("abcdef", S::Working)),
        snapshot_of(codex("abx-1", S::Working)),     snapshot_of(codex("q7", S::Working)),
        snapshot_of(claude("ab", S::Working)),
    };
    struct Case {
        std::string reference;
        tl::expected<std::string, std::string> result;
    };
    const std::vector<Case> cases{
        {"abc", std::string("claudeCode:abc")},        // exact id, though also a prefix of abcdef
        {"  abcdef\t", std::string("claudeCode:abcdef")},
        {"abcd", std::string("claudeCode:abcdef")},    // unique prefix of an id
        {"codex:q7", std::string("codex:q7")},         // exact key
        {"codex:a", std::string("codex:abx-1")},       // unique prefix of a key
        {"q", std::string("codex:q7")},
        {"ab", std::string("claudeCode:ab")},          // exact id of the last one wins over prefixes
        {"a", tl::make_unexpected(std::string("Ambiguous session reference 'a' matches 4 live sessions"))},
        {" ab\n", std::string("claudeCode:ab")},
        {"claudeCode:ab", std::string("claudeCode:ab")},
        {"claude", tl::make_unexpected(std::string("Ambiguous session reference 'claude' matches 3 live sessions"))},
        {"zzz", tl::make_unexpected(std::string("No live session matches 'zzz'"))},
        {"   ", tl::make_unexpected(std::string("session reference is empty"))},
        {"", tl::make_unexpected(std::string("session reference is empty"))},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_live_session(c.reference, snapshots), c.result) << c.reference;
}

// ---- wait ------------------------------------------------------------------------------------

Poll poll_of(std::vector<Session> sessions) {
    // Turns a session list into what a good pass sends to wait_loop. An empty list means that no
    // session is live, which differs from the std::nullopt that stands for a failed pass in the
    // table below.
    return poll_sessions([&]() -> PassResult { return sessions; }, std::nullopt);
}

// Goes through the real argument parser, so the tests use the words a user types, such as
// "stopped" for "ended", and get the parser's defaults for the other options.
commands::Wait wait_options(std::string reference, std::string until_word) {
    const auto parsed = try_parse({"wait", std::move(reference), "--until", std::move(until_word)});
    EXPECT_TRUE(parsed.cli) << parsed.err;
    return std::get<commands::Wait>(parsed.cli->command);
}

// Each case plays a list of polls to wait_loop and checks all it leaves behind: the result, the
// one event line if there is one, and the error object if there is one.
TEST_F(WatchTest, WaitDecidesByItsConditionTable) {
    const auto working = claude("abc", S::Working);
    // Still working, with only the pending tool set: a change for any-change, but no end of work
    // for done and no request for input.
    const auto working_read = claude("abc", S::Working, "Read");
    const auto waiting = claude("abc", S::WaitingForInput);
    const auto asking = claude("abc", S::NeedsAttention, "Bash");
    const auto other = claude("zzz-other", S::WaitingForInput);
    const auto other_working = claude("zzz-other", S::Working);
    // Shares the prefix "ab" with abc. It makes that reference ambiguous when present in the first
    // poll, but must not matter once the reference has been resolved.
    const auto sibling = claude("abd", S::Working);

    struct Case {
        std::string name;
        std::string reference;
        std::string until;
        std::vector<Poll> polls;
        // An exit status when the wait came to a decision, or a message when polling itself broke
        // down.
        tl::expected<int, std::string> result;
        std::optional<Value> line;   // without its time stamp
        std::optional<std::string> error;  // the error object's text on standard error
    };
    // The event expected wherever abc was working when last seen and then went missing, whether
    // that meets the condition or ends the wait with EXIT_STOPPED_FIRST.
    const Value stop_working = stopped("claudeCode:abc", "abc", S::Working);
    // A condition met by the first poll prints a started event, as there is no earlier status to
    // name; one met later prints a change or a stop. In the case resolved once, "ab" means abc
    // from the first poll on. The third poll holds only abd, which "ab" would also fit, yet the
    // wait ends with the stop of abc.
    const std::vector<Case> cases{
        {"done is met at once when not working", "abc", "done", {poll_of({other, waiting})}, 0,
         started(waiting, compact(waiting)), {}},
        {"done waits for the end of work", "ab", "done",
         {poll_of({working}), poll_of({working_read}), poll_of({waiting})}, 0,
         changed(waiting, S::Working, compact(waiting)), {}},
        {"done is met by a stop", "abc", "done", {poll_of({working}), poll_of({})}, 0, stop_working, {}},
        {"needs-input at once", "claudeCode:abc", "needs-input", {poll_of({waiting})}, 0,
         started(waiting, compact(waiting)), {}},
        {"needs-input on a permission prompt", "abc", "needs-input",
         {poll_of({working}), poll_of({working_read}), poll_of({asking})}, 0,
         changed(asking, S::Working, compact(asking)), {}},
        {"needs-input but the session stopped", "abc", "needs-input", {poll_of({working}), poll_of({other})},
         EXIT_STOPPED_FIRST, stop_working, {}},
        {"ended", "abc", "ended", {poll_of({working}), poll_of({waiting}), poll_of({})}, 0,
         stopped("claudeCode:abc", "abc", S::WaitingForInput), {}},
        {"stopped is read as ended", "abc", "stopped", {poll_of({waiting}), poll_of({asking}), poll_of({})}, 0,
         stopped("claudeCode:abc", "abc", S::NeedsAttention), {}},
        {"any-change skips the first event and a failed pass", "abc", "any-change",
         {poll_of({working}), std::nullopt, poll_of({working}), poll_of({working_read})}, 0,
         changed(working_read, S::Working, compact(working_read)), {}},
        {"any-change on a stop", "abc", "any-change", {poll_of({waiting}), poll_of({})}, 0,
         stopped("claudeCode:abc", "abc", S::WaitingForInput), {}},
        {"only the resolved session counts, resolved once", "ab", "any-change",
         {poll_of({working, other}), poll_of({working, sibling, other_working}), poll_of({sibling}),
          poll_of({sibling})},
         0, stop_working, {}},
        {"the first pass failed", "abc", "done", {std::nullopt, poll_of({waiting})},
         tl::make_unexpected(std::string(POLL_FAILED)), {}, {}},
        {"no live session", "nope", "done", {poll_of({working, other})}, EXIT_NO_SESSION, {},
         "No live session matches 'nope'"},
        {"ambiguous prefix", "  ab  ", "done", {poll_of({working, sibling, claude("ab9", S::Working)})},
         EXIT_NO_SESSION, {}, "Ambiguous session reference 'ab' matches 3 live sessions"},
        {"empty reference", " \t ", "done", {poll_of({working})}, EXIT_NO_SESSION, {},
         "session reference is empty"},
        {"no decision before the poller stopped", "abc", "ended", {poll_of({working}), poll_of({waiting})},
         tl::make_unexpected(std::string(POLLER_STOPPED)), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole script is queued before wait_loop starts, so the case runs on one thread and
        // does not depend on timing.
        PollChannel channel;
        for (const auto& p : c.polls) ASSERT_TRUE(channel.send(p));
        // Polls already queued are still read after this. Once they run out, an undecided wait
        // ends with POLLER_STOPPED; with the sender left open and no deadline it would go on
        // waiting.
        channel.close_sender();
        Captured captured;
        const auto before = support::time::now();
        const auto result = wait_loop(channel, wait_options(c.reference, c.until), std::nullopt, captured.output());
        EXPECT_EQ(result, c.result);
        if (c.line) {
            // Exactly one line, even when several polls brought changes: those that do not meet
            // the condition are not printed.
            ASSERT_EQ(captured.lines.size(), 1u);
            EXPECT_EQ(without_timestamp(captured.lines[0], before), *c.line);
        } else {
            EXPECT_TRUE(captured.lines.empty());
        }
        if (c.error) {
            const std::vector<Value> expected{Value{{"error", *c.error}}};
            EXPECT_EQ(captured.errors, expected);
        } else {
            EXPECT_TRUE(captured.errors.empty());
        }
    }
}

// The sender stays open in all three parts, so an end without a decision can only come from the
// deadline.
TEST_F(WatchTest, WaitTimesOutSilentlyUnlessAResultIsAlreadyWaiting) {
    const auto waiting = claude("abc", S::WaitingForInput);
    const auto options = wait_options("abc", "done");
    // A deadline already one second in the past, so wait_loop has no time left to wait for a poll.
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    {
        PollChannel channel;
        Captured captured;
        EXPECT_EQ(wait_loop(channel, options, passed, captured.output()), EXIT_TIMEOUT);
        EXPECT_TRUE(captured.lines.empty());
        EXPECT_TRUE(captured.errors.empty());
    }
    {
        PollChannel channel;
        // Already queued, so it must be taken and decide the wait although the deadline has
        // passed.
        ASSERT_TRUE(channel.send(poll_of({waiting})));
        Captured captured;
        EXPECT_EQ(wait_loop(channel, options, passed, captured.output()), 0);
        EXPECT_EQ(captured.lines.size(), 1u);
    }
    {
        // Resolved, then nothing decides before the deadline.
        PollChannel channel;
        ASSERT_TRUE(channel.send(poll_of({claude("abc", S::Working)})));
        Captured captured;
        // Lies ahead, so the wait really blocks: the queued poll resolves the session, is not
        // enough for done, and the time then runs out.
        const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        EXPECT_EQ(wait_loop(channel, options, soon, captured.output()), EXIT_TIMEOUT);
        EXPECT_TRUE(captured.lines.empty());
    }
}

// Runs the real poller thread over a working session, a failed pass and the end of the work. The
// failure in the middle must neither end the wait nor lose the previous status, which the final
// event still gives as Working.
TEST_F(WatchTest, WaitPollsOnItsOwnThreadAtLeastOnceASecond) {
    const auto working = claude("abc", S::Working);
    const auto waiting = claude("abc", S::WaitingForInput);
    // A further pass would repeat the last result and go unnoticed in the output, so the count of
    // calls is checked as well.
    ScriptedDetection detection({std::vector{working}, failed_pass(), std::vector{waiting}});
    auto options = wait_options("abc", "done");
    options.interval = 0;  // counts as one second
    Captured captured;
    const auto before = support::time::now();
    EXPECT_EQ(cmd_wait_with(options, detection.pass(), captured.output()), 0);
    // An interval of zero never makes the poller spin.
    EXPECT_EQ(poll_pause_secs(0), 1u);
    EXPECT_EQ(poll_pause_secs(1), 1u);
    EXPECT_EQ(poll_pause_secs(7), 7u);
    EXPECT_EQ(detection.calls(), 3u);  // the poller was joined: no pass after the decision
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(without_timestamp(captured.lines[0], before), changed(waiting, S::Working, compact(waiting)));
}

// Zero means no time at all, not no limit. The pass would meet the condition after its 300 ms, so
// a wait that let it finish first would return 0 and print a line.
TEST_F(WatchTest, WaitWithATimeoutOfZeroGivesUpBeforeTheFirstPassEnds) {
    const auto waiting = claude("abc", S::WaitingForInput);
    auto slow = [&]() -> PassResult {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::vector{waiting};
    };
    auto options = wait_options("abc", "done");
    options.timeout = 0;
    Captured captured;
    EXPECT_EQ(cmd_wait_with(options, slow, captured.output()), EXIT_TIMEOUT);
    EXPECT_TRUE(captured.lines.empty());
    EXPECT_TRUE(captured.errors.empty());
}

// So many seconds added to the present would overflow a steady_clock time point, and a wrapped
// deadline could look already past. The wait must run without a deadline and succeed on its first
// pass.
TEST_F(WatchTest, AHugeTimeoutIsNoLimit) {
    const auto waiting = claude("abc", S::WaitingForInput);
    ScriptedDetection detection({std::vector{waiting}});
    auto options = wait_options("abc", "done");
    options.timeout = std::numeric_limits<std::uint64_t>::max();
    // As large as the timeout, so the call must also return without sitting out the pause between
    // passes.
    options.interval = std::numeric_limits<std::uint64_t>::max();
    Captured captured;
    EXPECT_EQ(cmd_wait_with(options, detection.pass(), captured.output()), 0);
    EXPECT_EQ(captured.lines.size(), 1u);
}

}  // namespace
}  // namespace orvane::cli::watch
