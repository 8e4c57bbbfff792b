// Recording hook events into state files: the event table, correlation with the transcript,
// limits, the lock, and the clean-up of old files.

#include <sys/file.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <thread>
#include <future>
#include <atomic>

#include <gtest/gtest.h>

#include "claude/hooks.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::hooks {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;

// Checks hook recording at three levels: apply turns one state and one event into the next state
// in memory, parse_hook_input turns bytes into an event, and record carries an event through to
// the session's file. The apply tests compare whole states, so an equal result shows that the
// event was ignored. The record tests start from a transcript holding one unanswered Bash call,
// send events built by event() or request(), and read the file back to see what reached the disk.
// Events belong to session s1 unless a test sets another id, and times are passed in, so the
// records compare exactly.
constexpr std::int64_t NOW = 1'700'000'000'000;

// Leaves tool_input and transcript_path unset, so when record gets a permission request built
// here, there is no call to match and the prompt is stored without an id.
HookInput event(std::string name, std::optional<std::string> tool = std::nullopt,
                std::optional<std::string> tool_use_id = std::nullopt, std::optional<std::string> agent = std::nullopt) {
    HookInput input;
    input.session_id = "s1";
    input.hook_event_name = std::move(name);
    input.tool_name = std::move(tool);
    input.tool_use_id = std::move(tool_use_id);
    input.agent_id = std::move(agent);
    return input;
}

// The time is the request's in a pending record, but the finishing event's in a resolved one.
PendingPermission rec(std::optional<std::string> agent, std::string tool, std::int64_t at,
                      std::optional<std::string> id) {
    return {std::move(agent), std::move(tool), at, std::move(id)};
}

TEST(Apply, PermissionRequestAddsOncePerCall) {
    HookSessionState state;
    state = apply(state, event("PermissionRequest", "Bash", "t1"), 10);
    EXPECT_EQ(state.pending, std::vector{rec(std::nullopt, "Bash", 10, "t1")});
    // The same request again, also at another time: unchanged.
    EXPECT_EQ(apply(state, event("PermissionRequest", "Bash", "t1"), 20), state);
    // Another agent, tool or id is another prompt; absent ids match only absent ones.
    auto more = apply(state, event("PermissionRequest", "Bash", "t1", "a1"), 20);
    more = apply(more, event("PermissionRequest", "Bash", std::nullopt), 21);
    more = apply(more, event("PermissionRequest", "Bash", std::nullopt), 22);
    more = apply(more, event("PermissionRequest", "Read", "t1"), 23);
    // The four are the first record, agent a1's, one without an id, and Read's. The request at 22
    // repeats the one at 21 and adds nothing.
    EXPECT_EQ(more.pending.size(), 4u);
    // A request for a call already finished by the same agent adds nothing.
    HookSessionState finished;
    finished.resolved.push_back(rec(std::nullopt, "Bash", 1, "t5"));
    EXPECT_EQ(apply(finished, event("PermissionRequest", "Bash", "t5"), 30), finished);
    EXPECT_EQ(apply(finished, event("PermissionRequest", "Bash", "t5", "a1"), 30).pending.size(), 1u);
    // Without a tool name nothing changes.
    EXPECT_EQ(apply(state, event("PermissionRequest", "", "t9"), 30), state);
}

TEST(Apply, FinishingEventsResolveTheSameAgentsCall) {
    for (const std::string name : {"PostToolUse", "PostToolUseFailure", "PermissionDenied"}) {
        HookSessionState state;
        // Only the first record shares both agent and id with the event below: the second has the
        // same id under agent a1, the third has no id to match.
        state.pending = {rec(std::nullopt, "Bash", 1, "t1"), rec("a1", "Bash", 2, "t1"), rec(std::nullopt, "Bash", 3, std::nullopt)};

        auto after = apply(state, event(name, "Bash", "t1"), 50);
        EXPECT_EQ(after.pending, (std::vector{rec("a1", "Bash", 2, "t1"), rec(std::nullopt, "Bash", 3, std::nullopt)})) << name;
        // The resolved record carries the finishing event's time, 50, not the request's 1.
        // Repeating the event at 60 leaves that 50 in place.
        EXPECT_EQ(after.resolved, std::vector{rec(std::nullopt, "Bash", 50, "t1")}) << name;
        EXPECT_EQ(apply(after, event(name, "Bash", "t1"), 60), after) << name;

        // No tool-use id: nothing changes; no tool name: resolved with an empty name.
        EXPECT_EQ(apply(state, event(name, "Bash"), 50), state) << name;
        // t7 was never pending, yet it is kept as resolved. That is how a permission request
        // arriving after its call has finished can be recognised and dropped.
        EXPECT_EQ(apply(state, event(name, std::nullopt, "t7"), 50).resolved,
                  std::vector{rec(std::nullopt, "", 50, "t7")}) << name;
    }
    HookSessionState state;
    state.pending = {rec(std::nullopt, "Bash", 1, "t1")};
    // A tool name and an id are not enough to resolve a call: the event name decides, and it is
    // compared with case.
    EXPECT_EQ(apply(state, event("Stop", "Bash", "t1"), 50), state);
    EXPECT_EQ(apply(state, event("posttooluse", "Bash", "t1"), 50), state);
}

TEST(Apply, ResolvedKeepsTheNewest256) {
    HookSessionState state;
    // Fills the list exactly, old0 to old255, oldest first. One more record makes 257, so old0 is
    // dropped from the front and old1 becomes the first.
    for (int i = 0; i < 256; ++i) state.resolved.push_back(rec(std::nullopt, "", i, "old" + std::to_string(i)));
    const auto after = apply(state, event("PostToolUse", "Bash", "new"), 999);
    ASSERT_EQ(after.resolved.size(), 256u);
    EXPECT_EQ(after.resolved.front().tool_use_id, "old1");
    EXPECT_EQ(after.resolved.back().tool_use_id, "new");
}

TEST(ParseHookInput, StrictAboutTheKeysItReads) {
    // The repeated cwd passes because that key is not read, while a repeated session_id is refused
    // below. White space around the object is allowed, and a null agent_id counts as absent.
    const auto input = parse_hook_input(
        " {\"session_id\":\"s1\",\"hook_event_name\":\"PermissionRequest\",\"tool_name\":\"Bash\","
        "\"tool_input\":{\"command\":\"ls\"},\"agent_id\":null,\"transcript_path\":\"/t.jsonl\",\"cwd\":\"/p\","
        "\"cwd\":\"/q\"}\n");
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->session_id, "s1");
    EXPECT_EQ(input->tool_name, "Bash");
    EXPECT_FALSE(input->agent_id.has_value());
    EXPECT_EQ(input->transcript_path, "/t.jsonl");
    EXPECT_TRUE(json::equal(*input->tool_input, json::Value{{"command", "ls"}}));
    EXPECT_FALSE(parse_hook_input("{\"session_id\":\"s\",\"hook_event_name\":\"Stop\",\"tool_input\":null}")
                     ->tool_input.has_value());

    // One fault each: text after the object, a number as session id, a repeated key that is read,
    // no session id, a number as tool name, an array instead of an object, and no input at all.
    for (const std::string bytes : {
             "{\"session_id\":\"s\",\"hook_event_name\":\"Stop\"} x",
             "{\"session_id\":1,\"hook_event_name\":\"Stop\"}",
             "{\"session_id\":\"s\",\"session_id\":\"s\",\"hook_event_name\":\"Stop\"}",
             "{\"hook_event_name\":\"Stop\"}",
             "{\"session_id\":\"s\",\"hook_event_name\":\"Stop\",\"tool_name\":7}",
             "[]",
             "",
         }) {
        EXPECT_FALSE(parse_hook_input(bytes).has_value()) << bytes;
    }
}

class RecordTest : public ConfigTest {
protected:
    fs::path transcript = tmp / "project" / "s1.jsonl";
    // The file is named after the session id, so this path holds only for events that keep
    // event()'s s1.
    fs::path state_file = hooks_folder / "s1.json";

    void SetUp() override {
        ConfigTest::SetUp();
        // The call has no tool_result after it, so it counts as still open. The tests that need an
        // id rely on this being the only Bash call with this input.
        write_file(transcript,
                   "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_A\","
                   "\"name\":\"Bash\",\"input\":{\"command\":\"make\",\"timeout\":5}}]}}\n");
    }

    // The keys are given in the other order than in the transcript, and the call must still match.
    // No tool_use_id is set, so an id in the state can only come from the transcript.
    HookInput request(json::Value input = json::Value{{"timeout", 5}, {"command", "make"}}) {
        HookInput in = event("PermissionRequest", "Bash");
        in.transcript_path = transcript.string();
        in.tool_input = std::move(input);
        return in;
    }

    // Reads the disk again on every call, and value() throws if the file does not parse, so each
    // use also checks that the written state is well formed.
    HookSessionState state() { return parse_state(read_file(state_file)).value(); }
};

TEST_F(RecordTest, AnUntrackedEventCreatesAnEmptyStateOnce) {
    ASSERT_TRUE(record(event("Stop"), hooks_folder, NOW).has_value());
    EXPECT_EQ(read_file(state_file), "{\"pending\":[],\"resolved\":[]}");
    for (const auto& folder : {config, config / "orvane", hooks_folder}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(state_file), 0600u);

    // Moves the file's time back so that a rewrite would show: without this, two writes close
    // together could carry the same time.
    age_file(state_file, 100);
    const auto before = fs::last_write_time(state_file);
    ASSERT_TRUE(record(event("Stop"), hooks_folder, NOW).has_value());
    // An event that changes nothing does not write the file again.
    EXPECT_EQ(fs::last_write_time(state_file), before);

    // An empty file (left by a run that created it) is always written.
    write_file(state_file, "");
    ASSERT_TRUE(record(event("Stop"), hooks_folder, NOW).has_value());
    EXPECT_EQ(read_file(state_file), "{\"pending\":[],\"resolved\":[]}");
}

TEST_F(RecordTest, InvalidSessionIdsTouchNothing) {
    // The id becomes a file name, so separators, dots, an empty id and one of 129 characters are
    // refused.
    for (const std::string& id : std::vector<std::string>{"a/b", "..", "", std::string(129, 'a'), "a.b"}) {
        HookInput in = event("Stop");
        in.session_id = id;
        EXPECT_EQ(record(in, hooks_folder, NOW).error(), "Invalid session id") << id;
    }
    // Not even the configuration folder exists, so the id is checked before anything is created.
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(RecordTest, APermissionRequestIsTiedToItsTranscriptCall) {
    ASSERT_TRUE(record(request(), hooks_folder, NOW).has_value());
    EXPECT_EQ(state().pending, std::vector{rec(std::nullopt, "Bash", NOW, "toolu_A")});
    ASSERT_TRUE(record(request(), hooks_folder, NOW + 5).has_value());
    EXPECT_EQ(state().pending.size(), 1u);

    // Whatever id the input claims, the transcript's id is used.
    HookInput claimed = request();
    claimed.tool_use_id = "made_up";
    ASSERT_TRUE(record(claimed, hooks_folder, NOW + 6).has_value());
    // Had made_up been stored, it would count as another call and there would be two prompts.
    EXPECT_EQ(state().pending.size(), 1u);

    // A finishing event is taken at its own id: this one names no transcript to look it up in.
    HookInput done = event("PostToolUse", "Bash", "toolu_A");
    ASSERT_TRUE(record(done, hooks_folder, NOW + 7).has_value());
    EXPECT_TRUE(state().pending.empty());
    EXPECT_EQ(state().resolved, std::vector{rec(std::nullopt, "Bash", NOW + 7, "toolu_A")});

    // A request for the finished call again: pending without an id.
    ASSERT_TRUE(record(request(), hooks_folder, NOW + 8).has_value());
    // The transcript still shows toolu_A as open, but the state has it as resolved, so the id is
    // not used again. Were it passed on to apply, the request would be dropped as already
    // finished; without it the new prompt is kept.
    EXPECT_EQ(state().pending, std::vector{rec(std::nullopt, "Bash", NOW + 8, std::nullopt)});
}

TEST_F(RecordTest, UncertainCorrelationRecordsNoId) {
    const std::string call = read_file(transcript);
    struct Case {
        std::string name;
        std::string transcript;
        json::Value input;
    };
    // The first case repeats the call's line with toolu_B put over the seven characters of
    // toolu_A, which gives two open calls with the same input. The fourth differs only in 5.0, a
    // floating-point number, against the transcript's integer 5. In each case the prompt is still
    // recorded, but without an id rather than with a guessed one.
    const std::vector<Case> cases{
        {"two equal calls", call + call.substr(0, call.find("toolu_A")) + "toolu_B" + call.substr(call.find("toolu_A") + 7),
         json::Value{{"command", "make"}, {"timeout", 5}}},
        {"incomplete transcript", "not json\n" + call, json::Value{{"command", "make"}, {"timeout", 5}}},
        {"compacted transcript", "{\"type\":\"system\",\"subtype\":\"compact_boundary\"}\n" + call,
         json::Value{{"command", "make"}, {"timeout", 5}}},
        {"input differs in kind", call, json::Value{{"command", "make"}, {"timeout", 5.0}}},
        {"already answered",
         call + "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_A\"}]}}\n",
         json::Value{{"command", "make"}, {"timeout", 5}}},
    };
    for (const auto& c : cases) {
        // Each case needs an empty state: a prompt without an id left by the case before would
        // make this request a repeat, and the check would pass on the old record.
        fs::remove_all(hooks_folder);
        write_file(transcript, c.transcript);
        ASSERT_TRUE(record(request(c.input), hooks_folder, NOW).has_value()) << c.name;
        EXPECT_EQ(state().pending, std::vector{rec(std::nullopt, "Bash", NOW, std::nullopt)}) << c.name;
        // A second such request is the same prompt.
        ASSERT_TRUE(record(request(c.input), hooks_folder, NOW + 1).has_value()) << c.name;
        EXPECT_EQ(state().pending.size(), 1u) << c.name;
    }
}

TEST_F(RecordTest, ASubagentsRequestReadsItsOwnTranscript) {
    // The subagent's transcript is found from the session's own: project/s1.jsonl leads to
    // project/s1/subagents/agent-a1.jsonl.
    write_file(tmp / "project" / "s1" / "subagents" / "agent-a1.jsonl",
               "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_SUB\","
               "\"name\":\"Bash\",\"input\":{\"command\":\"make\",\"timeout\":5}}]}}\n");
    HookInput in = request();
    in.agent_id = "a1";
    EXPECT_EQ(correlate_request(in), "toolu_SUB");
    // The agent id becomes part of a path, so one that would climb out of the folder gives no id.
    in.agent_id = "../a1";
    EXPECT_EQ(correlate_request(in), std::nullopt);
    // An empty agent id is not the same as none: it does not fall back to the session's
    // transcript, where toolu_A would have matched.
    in.agent_id = "";
    EXPECT_EQ(correlate_request(in), std::nullopt);
    EXPECT_EQ(correlate_request(request()), "toolu_A");
    HookInput no_input = request();
    no_input.tool_input.reset();
    EXPECT_EQ(correlate_request(no_input), std::nullopt);
}

TEST_F(RecordTest, TooManyPendingPromptsAreRefused) {
    HookSessionState full;
    // The names differ because, without ids, equal tool names would be one and the same prompt.
    for (int i = 0; i < 256; ++i) full.pending.push_back(rec(std::nullopt, "Tool" + std::to_string(i), 1, std::nullopt));
    fs::create_directories(hooks_folder);
    write_file(state_file, write_state(full));
    // The 257th prompt is an error, unlike a 257th resolved record, which pushes out the oldest: a
    // pending prompt is never dropped to make room.
    EXPECT_EQ(record(event("PermissionRequest", "Another"), hooks_folder, NOW).error(), "Too many hook call identities");
    EXPECT_EQ(state(), full);
    // A request already pending is no change and is accepted.
    EXPECT_TRUE(record(event("PermissionRequest", "Tool7"), hooks_folder, NOW).has_value());
}

TEST_F(RecordTest, TheOldestResolvedRecordsGiveWayToTheSizeLimit) {
    HookSessionState big;
    // Long ids make the file reach its size limit well before the list reaches 256 records.
    const std::string long_id(480, 'x');
    // As many records as fit; the next one does not.
    for (int i = 0;; ++i) {
        big.resolved.push_back(rec(std::nullopt, "Bash", i, long_id + std::to_string(i)));
        if (write_state(big).size() > STATE_FILE_LIMIT) {
            big.resolved.pop_back();
            break;
        }
    }
    // At most 254 records here, so at most 255 with the new one. The limit of 256 records
    // therefore cannot be what removes the oldest below; only the size can.
    ASSERT_LT(big.resolved.size(), 255u);
    fs::create_directories(hooks_folder);
    write_file(state_file, write_state(big));
    ASSERT_TRUE(record(event("PostToolUse", "Bash", long_id + "new"), hooks_folder, NOW).has_value());
    const auto after = state();
    EXPECT_LE(read_file(state_file).size(), STATE_FILE_LIMIT);
    EXPECT_LT(after.resolved.size(), 256u);
    EXPECT_EQ(after.resolved.back().tool_use_id, long_id + "new");
    EXPECT_NE(after.resolved.front().tool_use_id, long_id + "0");

    // Pending records alone over the limit cannot be cut.
    HookSessionState huge;
    // The 200 bytes left over hold the JSON around the name. The 300 characters added next go past
    // the limit by at least 100, and there is no resolved record to give up.
    huge.pending.push_back(rec(std::nullopt, std::string(STATE_FILE_LIMIT - 200, 'p'), 1, std::nullopt));
    write_file(state_file, write_state(huge));
    EXPECT_EQ(record(event("PermissionRequest", std::string(300, 'q')), hooks_folder, NOW).error(),
              "Hook state exceeds size limit");
    EXPECT_EQ(state(), huge);
}

TEST_F(RecordTest, ADamagedStateIsTreatedAsEmpty) {
    fs::create_directories(hooks_folder);
    write_file(state_file, "not a hook state");
    ASSERT_TRUE(record(event("Stop"), hooks_folder, NOW).has_value());
    // The damaged text reads as an empty state and Stop leaves that unchanged, so nothing is
    // written. The first event that does change the state replaces the text.
    EXPECT_EQ(read_file(state_file), "not a hook state");
    ASSERT_TRUE(record(event("PermissionRequest", "Bash"), hooks_folder, NOW).has_value());
    EXPECT_EQ(state().pending.size(), 1u);

    // One byte over the limit is an error even for Stop; unlike damaged text, it is not taken as
    // empty.
    write_file(state_file, std::string(STATE_FILE_LIMIT + 1, ' '));
    EXPECT_EQ(record(event("Stop"), hooks_folder, NOW).error(), "Hook file exceeds size limit");
}

// A disk that fills up (here the bound on a file's size, which fails a write past it with EFBIG
// as a full disk fails it with ENOSPC): the state is kept whole as it was, or, for a session
// recorded for the first time, no file is left.
TEST_F(RecordTest, AFullDiskLeavesTheStateAsItWas) {
    ASSERT_TRUE(record(request(), hooks_folder, NOW).has_value());
    ASSERT_TRUE(record(event("PermissionRequest", "Edit"), hooks_folder, NOW).has_value());
    const std::string before = read_file(state_file);
    ASSERT_EQ(state().pending.size(), 2u);
    const fs::path fresh = hooks_folder / "s2.json";

    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which record
    // can report.
    struct sigaction ignore {};
    struct sigaction saved_action {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit bound = saved;
    // Sixteen bytes are too few even for the empty state, which takes 28, so the new session's
    // first write fails as well. Only the soft limit is lowered, so it can be raised again without
    // privileges.
    bound.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &bound);
    // Both results are only stored here and checked after the limit and the signal are restored: a
    // failed ASSERT returns at once and would leave the bound on the whole test process.
    const auto added = record(event("PermissionRequest", "Write"), hooks_folder, NOW + 1);
    HookInput first = event("Stop");
    first.session_id = "s2";
    const auto started = record(first, hooks_folder, NOW + 1);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &saved_action, nullptr);

    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().starts_with("Cannot write hook state: ")) << added.error();
    EXPECT_TRUE(added.error().ends_with(": File too large")) << added.error();
    EXPECT_EQ(read_file(state_file), before);
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(fs::exists(fresh));
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    // Lists the whole folder, so a temporary file left by either failed write would show up too.
    for (const auto& entry : fs::directory_iterator(hooks_folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"s1.json"});

    // With room again the event is recorded.
    ASSERT_TRUE(record(event("PermissionRequest", "Write"), hooks_folder, NOW + 1).has_value());
    // Bash, Edit and Write: the failed attempt left no trace that would make this one a repeat.
    EXPECT_EQ(state().pending.size(), 3u);
}

TEST_F(RecordTest, AnUnsafeStateFileIsRefused) {
    fs::create_directories(hooks_folder);
    // The link's target is a readable file, so the refusal comes from the link itself, and the
    // content shows that nothing was written through it.
    write_file(tmp / "elsewhere.json", "{}");
    fs::create_symlink(tmp / "elsewhere.json", state_file);
    EXPECT_EQ(record(event("Stop"), hooks_folder, NOW).error(), "Cannot safely open hook file: Too many levels of symbolic links");
    EXPECT_EQ(read_file(tmp / "elsewhere.json"), "{}");

    // The link stands higher up in the path, and the hooks folder at its end is a real one: every
    // part of the path is checked, not just the last.
    fs::create_directory_symlink(config, tmp / "linked");
    EXPECT_EQ(record(event("Stop"), tmp / "linked" / "orvane" / "hooks", NOW).error(),
              "Hook directory must contain no symlinks");
}

TEST_F(RecordTest, GivesUpWhenTheFileStaysHeld) {
    ASSERT_TRUE(record(event("Stop"), hooks_folder, NOW).has_value());
    // A flock belongs to the open file, not to the process, so this second descriptor shuts out
    // record's own even though both are in one process.
    const int holder = ::open(state_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const auto result = record(event("PermissionRequest", "Bash"), hooks_folder, NOW);
    ::close(holder);
    EXPECT_EQ(result.error(), "Hook state is busy or cannot be locked");
    // The lock is advisory and does not stop this plain read. The prompt was given up whole, not
    // written without the lock.
    EXPECT_EQ(state(), HookSessionState{});
}

TEST_F(RecordTest, WaitsForALockReleasedWhileItTries) {
    ASSERT_TRUE(record(event("Stop"), hooks_folder, NOW).has_value());
    const int holder = ::open(state_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> started{false};
    auto recording = std::async(std::launch::async, [&] {
        // Set just before the call, so the lock is let go at about the time record first tries it.
        // Whichever comes first, the record must succeed.
        started = true;
        return record(event("PermissionRequest", "Bash"), hooks_folder, NOW);
    });
    while (!started) std::this_thread::yield();
    ::close(holder);  // the record is under way: it must take the lock rather than give up
    // Waits for the other thread to finish, so the state is read only after its write.
    const auto result = recording.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(state().pending.size(), 1u);
}

TEST_F(RecordTest, SessionStartRemovesOnlyUnlockedStateFilesOlderThanSevenDays) {
    constexpr long DAY = 86'400;
    fs::create_directories(hooks_folder);
    // Each name but the first misses one condition for removal: one is locked, one is too recent,
    // one has another extension, and one has a space in its name.
    for (const std::string name : {"old.json", "old-locked.json", "recent.json", "old.txt", "bad name.json"}) {
        write_file(hooks_folder / name, "{}");
    }
    // Eight days lie past the limit of seven and six days within it, each with a day to spare, so
    // the time the test takes does not matter.
    age_file(hooks_folder / "old.json", 8 * DAY);
    age_file(hooks_folder / "old-locked.json", 8 * DAY);
    age_file(hooks_folder / "recent.json", 6 * DAY);
    age_file(hooks_folder / "old.txt", 8 * DAY);
    age_file(hooks_folder / "bad name.json", 8 * DAY);
    const int holder = ::open((hooks_folder / "old-locked.json").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(record(event("SessionStart"), hooks_folder, NOW).has_value());
    ::close(holder);
    // s1.json is there because SessionStart, like other events, also creates its own session's
    // state.
    EXPECT_EQ(names_in(hooks_folder),
              (std::vector<std::string>{"bad name.json", "old-locked.json", "old.txt", "recent.json", "s1.json"}));

    // The session's own old file is removed and created afresh.
    write_file(state_file, "{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":1}]}");
    // The old file holds a Bash prompt. It has to be removed before the state is read, or that
    // prompt would live on in the new file.
    age_file(state_file, 8 * DAY);
    ASSERT_TRUE(record(event("SessionStart"), hooks_folder, NOW).has_value());
    EXPECT_EQ(read_file(state_file), "{\"pending\":[],\"resolved\":[]}");
}

}  // namespace
}  // namespace orvane::claude::hooks
