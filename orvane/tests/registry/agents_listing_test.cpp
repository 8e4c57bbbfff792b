// The agents listing: decoding its rows, running the tool, and the cache kept against the
// registry folder.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "claude/detector_cli.hpp"

namespace {

namespace fs = std::filesystem;
namespace cli = orvane::claude::detector_cli;
using orvane::registry_testing::EnvGuard;
using orvane::registry_testing::FakeClaude;
using orvane::registry_testing::TempDir;
using orvane::registry_testing::write_file;
using orvane::session::source::SessionDetectorError;

// Expected row for the listings that name cwd "/w" and startedAt 1000. The kind is "interactive"
// because those listings give none and the decoder fills it in; name and status stay unset, so a
// decoder that invented either would fail the comparison.
cli::CliAgent agent(std::uint32_t pid, std::string session_id) {
    cli::CliAgent a;
    a.pid = pid;
    a.cwd = "/w";
    a.kind = "interactive";
    a.startedAt = 1000;
    a.sessionId = std::move(session_id);
    return a;
}

// Five rows go in and three come out. The third and fourth are blocked background agents, one
// without a pid and one with a null pid, and are skipped rather than refused, so index 2 of the
// result is the fifth row of the input.
TEST(ParseCliAgents, DecodesRowsByTheirRules) {
    const auto rows = cli::parse_cli_agents(R"([
        {"pid": 10, "cwd": "/a", "kind": "background", "startedAt": 1700000000000, "sessionId": "s1",
         "name": "one", "status": "busy", "extra": {"x": [1]}},
        {"pid": 4294967295, "cwd": "/b", "startedAt": -1000, "sessionId": "s2", "name": null},
        {"kind": "background", "state": "blocked", "cwd": "/c"},
        {"pid": null, "kind": "background", "state": "blocked"},
        {"pid": 12, "cwd": "/d", "startedAt": 5, "sessionId": "first", "sessionId": "second",
         "status": "Busy"}
    ])");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 3u);

    // The initialisers follow the field order pid, cwd, kind, startedAt, sessionId, name, status.
    // The unknown "extra" key in the input must not make the row fail.
    cli::CliAgent first{10, "/a", "background", 1700000000000, "s1", "one", "busy"};
    EXPECT_EQ((*rows)[0], first);
    // 4294967295 is the largest pid that fits 32 bits. The row has no kind, so the default
    // applies; its null name reads the same as an absent one, and a negative start time is
    // accepted.
    cli::CliAgent second{4294967295u, "/b", "interactive", -1000, "s2", std::nullopt, std::nullopt};
    EXPECT_EQ((*rows)[1], second);
    // When a key is repeated in a row, the last value wins.
    EXPECT_EQ((*rows)[2].sessionId, "second");
    // The status is passed on as written, without folding its case.
    EXPECT_EQ((*rows)[2].status, "Busy");

    // Whitespace around the array is allowed, and an empty array is a successful listing with no
    // rows, not an error.
    const auto empty = cli::parse_cli_agents(" [] \n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// One bad row costs the good ones too: the caller gets an error and no partial list. Rows are
// numbered from 0, so three good rows followed by a bad one name row 3.
TEST(ParseCliAgents, RefusesTheWholeListingOnTheFirstBadRow) {
    const std::string good = R"({"pid": 1, "cwd": "/a", "startedAt": 1, "sessionId": "s"})";
    struct Case {
        std::string output;
        // The whole display text, or only its start when the rest is the JSON reader's message.
        std::string display;
        bool exact;
    };
    // The near misses matter here. A pidless background row is refused unless its state is
    // "blocked"; a pid of 1.0 is refused though it is whole; 4294967296 is one past the 32-bit
    // range; a null kind is an error although an absent kind gets the default. A row that lacks
    // several fields is reported for its pid first.
    const Case cases[] = {
        {"[" + good + "," + good + "," + good + R"(, {"cwd": "/x", "startedAt": 1, "sessionId": "s"}])",
         "Failed to parse CLI output: agent row 3 is missing pid", true},
        {R"([{"pid": null, "kind": "background", "state": "running", "cwd": "/x"}])",
         "Failed to parse CLI output: agent row 0 is missing pid", true},
        {R"([{"kind": "interactive", "state": "blocked"}])",
         "Failed to parse CLI output: agent row 0 is missing pid", true},
        {"[" + good + ", 5]", "Failed to parse CLI output: agent row 1 is not an object", true},
        {"[null]", "Failed to parse CLI output: agent row 0 is not an object", true},
        {R"([{"pid": -1, "cwd": "/a", "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": 1.5, "cwd": "/a", "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": 1.0, "cwd": "/a", "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": "1", "cwd": "/a", "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": 4294967296, "cwd": "/a", "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": 1, "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: missing field `cwd`", true},
        {R"([{"pid": 1, "cwd": "/a", "kind": null, "startedAt": 1, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": 1, "cwd": "/a", "startedAt": 1.5, "sessionId": "s"}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"([{"pid": 1, "cwd": "/a", "startedAt": 1, "sessionId": "s", "name": 3}])", "Failed to parse CLI output: agent row 0: ", false},
        {R"({"pid": 1})", "Failed to parse CLI output: ", false},
        {"[] []", "Failed to parse CLI output: ", false},
        {"", "Failed to parse CLI output: ", false},
        {"[\"\xff\"]", "Failed to parse CLI output: ", false},
    };
    for (const auto& c : cases) {
        const auto rows = cli::parse_cli_agents(c.output);
        ASSERT_FALSE(rows) << c.output;
        EXPECT_EQ(rows.error().kind(), SessionDetectorError::Kind::Parse) << c.output;
        if (c.exact) {
            EXPECT_EQ(rows.error().display(), c.display) << c.output;
        } else {
            EXPECT_TRUE(rows.error().display().starts_with(c.display)) << c.output << " -> " << rows.error().display();
            // The text must go on after the prefix, so an error that lost its detail does not
            // pass.
            EXPECT_GT(rows.error().display().size(), c.display.size()) << c.output;
        }
    }
}

// A listing that cannot be read as an array says what is wrong and where, as line and column
// (a column counts the bytes of its line from 1).
TEST(ParseCliAgents, AnUnreadableListingNamesTheLineAndColumnOfItsProblem) {
    struct Case {
        std::string output;
        std::string display;  // whole, or the end of it after the reader's description
        bool exact;
    };
    const Case cases[] = {
        {R"({"pid":1})", "Failed to parse CLI output: invalid type: map, expected a sequence at line 1 column 1", true},
        {"\n\n   {\"pid\":1}", "Failed to parse CLI output: invalid type: map, expected a sequence at line 3 column 4",
         true},
        {R"("agents")", R"(Failed to parse CLI output: invalid type: string "agents", expected a sequence at line 1 column 1)",
         true},
        {"[] []", " at line 1 column 4", false},
        {"[1,\n 2,\n x]", " at line 3 column 2", false},
        {"[\n{\"pid\": 1,,}]", " at line 2 column 11", false},
        {"[1,\n", " at line 2 column 0", false},
        {"[1,", " at line 1 column 3", false},
        {"", " at line 1 column 0", false},
    };
    for (const auto& c : cases) {
        const auto rows = cli::parse_cli_agents(c.output);
        ASSERT_FALSE(rows) << c.output;
        EXPECT_EQ(rows.error().kind(), SessionDetectorError::Kind::Parse) << c.output;
        if (c.exact) {
            EXPECT_EQ(rows.error().display(), c.display) << c.output;
        } else {
            EXPECT_TRUE(rows.error().display().ends_with(c.display)) << c.output << " -> " << rows.error().display();
        }
    }
}

// This predicate decides which rows may lack a pid, so it has to be narrow: anything it wrongly
// accepted would vanish from the listing instead of being reported.
TEST(ParseCliAgents, BlockedBackgroundNeedsBothExactStrings) {
    orvane::support::json::Parser parser;
    // The second case repeats "kind", and the last value, "interactive", decides. Matching is
    // case-sensitive, and a state that is not a string counts as no match rather than an error.
    const std::pair<const char*, bool> cases[] = {
        {R"({"kind": "background", "state": "blocked"})", true},
        {R"({"kind": "background", "state": "blocked", "kind": "interactive"})", false},
        {R"({"kind": "Background", "state": "blocked"})", false},
        {R"({"kind": "background", "state": "running"})", false},
        {R"({"kind": "background"})", false},
        {R"({"state": "blocked"})", false},
        {R"({"kind": "background", "state": 1})", false},
    };
    for (const auto& [text, expected] : cases) {
        const auto root = parser.parse(text);
        ASSERT_TRUE(root);
        // The object is taken without checking for an error, so each text in the table has to be a
        // JSON object.
        EXPECT_EQ(cli::is_known_blocked_background(root->get_object().value_unsafe()), expected) << text;
    }
    EXPECT_EQ(cli::default_kind(), "interactive");
}

class AgentsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The search path is replaced, not extended, so a claude installed on the machine cannot
        // be run in place of the fake one.
        env.set("PATH", fake.dir().string());
    }

    // Declared before the fake because the fake is built inside it; members are initialised in
    // this order and destroyed in reverse.
    TempDir root;
    FakeClaude fake{root / "bin"};
    EnvGuard env;
    cli::CliSessionSource source;
};

TEST_F(AgentsCommand, RunsAgentsJsonAndDecodesItsOutput) {
    fake.set_output(R"([{"pid": 42, "cwd": "/w", "startedAt": 1000, "sessionId": "s"}])");
    const auto rows = source.run_agents_command();
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, std::vector<cli::CliAgent>{agent(42, "s")});
    EXPECT_EQ(fake.last_arguments(), "agents --json");
}

TEST_F(AgentsCommand, ReportsEachFailureWithItsOwnText) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        SessionDetectorError::Kind kind;
        std::string display;
    };
    // The number in the text is the raw wait status, not the exit code: exit code 1 sits in the
    // high byte and gives 256, while death by signal 9 gives 9. A missing tool is reported as a
    // failure to spawn, with the system's own error.
    const Case cases[] = {
        {"exit code 1, whatever it printed", [&] { fake.set_exit_code(1); },
         SessionDetectorError::Kind::CliFailed,
         "CLI subprocess failed: exit code ExitStatus(unix_wait_status(256))"},
        {"killed by a signal",
         [&] {
             // Replaces the fake tool with a script that kills itself, so the run ends by a signal
             // and has no exit code.
             write_file(fake.dir() / "claude", "#!/bin/sh\nkill -9 $$\n");
             ::chmod((fake.dir() / "claude").c_str(), 0700);
         },
         SessionDetectorError::Kind::CliFailed, "CLI subprocess failed: exit code ExitStatus(unix_wait_status(9))"},
        {"not an array", [&] { fake.set_output(R"({"pid": 1})"); }, SessionDetectorError::Kind::Parse,
         "Failed to parse CLI output: invalid type: map, expected a sequence at line 1 column 1"},
        {"row without pid",
         [&] { fake.set_output(R"([{"pid": 1, "cwd": "/a", "startedAt": 1, "sessionId": "s"}, {"cwd": "/b"}])"); },
         SessionDetectorError::Kind::Parse, "Failed to parse CLI output: agent row 1 is missing pid"},
        {"no claude on the search path", [&] { env.set("PATH", (root / "empty").string()); },
         SessionDetectorError::Kind::CliFailed, "CLI subprocess failed: spawn: No such file or directory (os error 2)"},
    };
    // The cases share one folder and one search path, so each starts by putting back what an
    // earlier one changed.
    for (const auto& c : cases) {
        // The killed case overwrites the script in this folder and the cases after it need a
        // working one, so the fake is built again in the same place.
        FakeClaude fresh(root / "bin");
        fresh.set_output("[]");
        std::error_code ec;
        // Clears the exit code set by the first case, which would otherwise fail the later ones
        // before their output was parsed. The error_code overload keeps the removal from throwing.
        fs::remove(fake.dir() / "exit_code", ec);
        c.arrange();
        const auto rows = source.run_agents_command();
        ASSERT_FALSE(rows) << c.name;
        EXPECT_EQ(rows.error().kind(), c.kind) << c.name;
        EXPECT_EQ(rows.error().display(), c.display) << c.name;
        // The last case points the search path at a folder with no tool; a case added after it
        // relies on this line.
        env.set("PATH", fake.dir().string());
    }
}

// A parent may leave SIGCHLD ignored: the kernel then reaps the tool itself and waiting for it
// fails. That is a failure to wait, named so, not one to start.
TEST_F(AgentsCommand, AWaitThatFailsIsNamedAsTheWait) {
    // The output is a valid listing, so the only thing that can fail is the wait.
    fake.set_output(R"([{"pid": 42, "cwd": "/w", "startedAt": 1000, "sessionId": "s"}])");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    // The ignored SIGCHLD holds for the whole process, so the earlier handling is put back
    // straight after this call, before an assertion can leave the test.
    const auto rows = source.run_agents_command();
    ::sigaction(SIGCHLD, &before, nullptr);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), SessionDetectorError::Kind::CliFailed);
    EXPECT_EQ(rows.error().display(), "CLI subprocess failed: wait: No child processes (os error 10)");
}

TEST_F(AgentsCommand, KillsAToolThatRunsPastTwoSeconds) {
    fake.set_output(R"([{"pid": 42, "cwd": "/w", "startedAt": 1000, "sessionId": "s"}])");
    // Five seconds is well past the two-second limit. The output set above is valid, so nothing
    // but the time taken can cause the error.
    fake.set_sleep(5);
    const auto rows = source.run_agents_command();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), SessionDetectorError::Kind::Timeout);
    EXPECT_EQ(rows.error().timeout_millis(), 2000u);
    EXPECT_EQ(rows.error().display(), "CLI subprocess timed out after 2000ms");
    // The tool was killed and reaped, not left running.
    EXPECT_NE(::kill(fake.last_pid(), 0), 0);
    // Signal 0 still succeeds on a killed child that nobody has collected, so ESRCH shows that the
    // tool was reaped as well as killed.
    EXPECT_EQ(errno, ESRCH);
}

// The cache against a registry folder. Start times come from a table the test controls, so a
// restarted process can be simulated exactly.
class AgentsCache : public AgentsCommand {
protected:
    // The base set-up has to run too, or the cache tests would look for the tool on the real
    // search path.
    void SetUp() override {
        AgentsCommand::SetUp();
        fs::create_directories(registry);
        source.start_time_reader = [this](std::span<const std::uint32_t> pids) {
            // Counts calls, not pids, so a test can show that no lookup was made at all.
            ++start_time_lookups;
            cli::StartTimes out;
            for (const auto pid : pids) {
                // A pid without an entry is left out of the answer, which is how a process that
                // has gone looks to the source.
                if (const auto it = start_times.find(pid); it != start_times.end()) {
                    out.emplace(pid, it->second);
                }
            }
            return out;
        };
    }

    // Writes a record and gives it its own modification time, so every rewrite counts as a change.
    void write_record(std::uint32_t pid, const std::string& json) {
        // The file is named after the argument, whatever pid the JSON holds, so a test can put a
        // different pid into an existing record.
        const fs::path path = registry / (std::to_string(pid) + ".json");
        write_file(path, json);
        // The first entry is the access time, left alone; the second is the modification time. It
        // moves on one second per write (1700000001, then 1700000002), so two writes within one
        // tick of the file system's clock still differ.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + ++record_writes, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::vector<cli::CliAgent> list() {
        auto rows = source.agents_in_registry(registry);
        // A non-fatal check, because googletest's ASSERT macros can only be used in functions that
        // return void. After a failure the caller gets an empty list.
        EXPECT_TRUE(rows) << rows.error().display();
        return rows ? *rows : std::vector<cli::CliAgent>{};
    }

    // Two agents with records, both busy.
    void two_busy_agents() {
        // The records and the listing agree, so a later run of the tool can only come from what a
        // test changes afterwards. Only agent 100 has a name, which lets tests tell a changed name
        // from one that was never there.
        write_record(100, R"({"pid":100,"cwd":"/a","status":"busy","updatedAt":1,"name":"alpha"})");
        write_record(200, R"({"pid":200,"cwd":"/b","status":"busy","updatedAt":1})");
        fake.set_output(R"([
            {"pid": 100, "cwd": "/a", "startedAt": 1000, "sessionId": "a", "name": "alpha", "status": "busy"},
            {"pid": 200, "cwd": "/b", "startedAt": 1000, "sessionId": "b", "status": "busy"}])");
        // Replaces the whole table, so a start time that an earlier case altered or erased does
        // not carry over.
        start_times = {{100, 50}, {200, 60}};
    }

    // Set from the base fixture's folder, which already exists by then; the registry folder itself
    // is made in SetUp.
    fs::path registry = root / "config" / "sessions";
    std::map<std::uint32_t, std::uint64_t> start_times;
    int start_time_lookups = 0;
    int record_writes = 0;
};

// An empty result must be told apart from no cache: the second listing is answered without the
// tool. With no rows there are no pids to check, so the start times are not asked for.
TEST_F(AgentsCache, EmptyListingIsCachedAndHitsWithoutStartTimeLookup) {
    EXPECT_TRUE(list().empty());
    ASSERT_TRUE(source.agents_cache);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(fake.calls(), 1);
    EXPECT_EQ(start_time_lookups, 0);
}

TEST_F(AgentsCache, UnchangedRegistryHitsAndKeepsFetchTime) {
    two_busy_agents();
    const auto first = list();
    ASSERT_EQ(first.size(), 2u);
    // Copied before the second listing. A hit must not move this time forward, or a cache that is
    // read often would never reach its age limit.
    const auto fetched_at = source.agents_cache->fetched_at;
    EXPECT_EQ(list(), first);
    EXPECT_EQ(fake.calls(), 1);
    EXPECT_EQ(source.agents_cache->fetched_at, fetched_at);
}

// Changes to status, name and updatedAt are volatile: they are copied from the records into the
// cached rows, and the count of tool runs stays at 1. This holds for the statuses busy and idle.
TEST_F(AgentsCache, BusyIdleAndNameChangesArePatchedIn) {
    two_busy_agents();
    list();
    write_record(100, R"({"pid":100,"cwd":"/a","status":"idle","updatedAt":99999,"name":"renamed"})");
    write_record(200, R"({"pid":200,"cwd":"/b","status":"idle","updatedAt":2})");
    const auto rows = list();
    EXPECT_EQ(fake.calls(), 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "idle");
    EXPECT_EQ(rows[0].name, "renamed");
    EXPECT_EQ(rows[1].status, "idle");
    EXPECT_EQ(rows[1].name, std::nullopt);

    // The patched signature is the new base: another unchanged pass still hits.
    list();
    EXPECT_EQ(fake.calls(), 1);

    // A record whose name is no longer a string clears the row's name.
    write_record(100, R"({"pid":100,"cwd":"/a","status":"busy","updatedAt":5,"name":7})");
    EXPECT_EQ(list()[0].name, std::nullopt);
    EXPECT_EQ(fake.calls(), 1);
}

// Each case makes one change that patching cannot absorb, and expects exactly one more run of the
// tool.
TEST_F(AgentsCache, OtherChangesRunTheToolAgain) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // The first case also sets a status that could be patched, but the changed cwd decides. Only
    // busy and idle can be patched, so "waiting" or no status forces a run. The restart case moves
    // pid 200 from start time 60 to 61 with its record untouched, and the age limit includes 120
    // seconds itself.
    const Case cases[] = {
        {"a non-volatile key changed", [&] { write_record(100, R"({"pid":100,"cwd":"/elsewhere","status":"idle"})"); }},
        {"status waiting", [&] { write_record(100, R"({"pid":100,"cwd":"/a","status":"waiting","name":"alpha"})"); }},
        {"status missing", [&] { write_record(100, R"({"pid":100,"cwd":"/a","name":"alpha"})"); }},
        {"record unreadable", [&] { write_record(100, R"({"pid":100,"cwd":"/a")"); }},
        {"pid negative", [&] { write_record(100, R"({"pid":-100,"cwd":"/a","status":"idle"})"); }},
        {"pid fractional", [&] { write_record(100, R"({"pid":100.0,"cwd":"/a","status":"idle"})"); }},
        {"pid of no listed row", [&] { write_record(100, R"({"pid":300,"cwd":"/a","status":"idle"})"); }},
        {"a new record file", [&] { write_record(300, R"({"pid":300,"status":"idle"})"); }},
        {"a record file removed", [&] { fs::remove(registry / "200.json"); }},
        {"a process restarted under its pid", [&] { start_times[200] = 61; }},
        {"a process gone", [&] { start_times.erase(200); }},
        {"cache 120 seconds old",
         [&] { source.agents_cache->fetched_at -= std::chrono::seconds(120); }},
    };
    for (const auto& c : cases) {
        // Removing the folder also removes records a previous case added, such as 300.json. The
        // cache is dropped too, so the first listing below always runs the tool and stores a fresh
        // base.
        fs::remove_all(registry);
        fs::create_directories(registry);
        source.agents_cache.reset();
        two_busy_agents();
        list();
        // The count runs on across cases, so each one is measured from here.
        const int calls = fake.calls();
        c.change();
        list();
        EXPECT_EQ(fake.calls(), calls + 1) << c.name;
    }
}

TEST_F(AgentsCache, CacheJustUnder120SecondsStillHits) {
    two_busy_agents();
    list();
    // Ageing the cache by 119 seconds leaves just under one second for the next listing to reach
    // its age check.
    source.agents_cache->fetched_at -= std::chrono::seconds(119);
    list();
    EXPECT_EQ(fake.calls(), 1);
}

TEST_F(AgentsCache, NoCacheWithoutARegistryFolderOrAfterAFailure) {
    two_busy_agents();
    // Without a folder, or with one that does not exist, there is nothing to check a cache
    // against. The rows are still returned, but nothing is stored, so the two calls run the tool
    // twice.
    EXPECT_EQ(source.agents_in_registry(std::nullopt)->size(), 2u);
    EXPECT_FALSE(source.agents_cache);
    EXPECT_EQ(source.agents_in_registry(root / "missing")->size(), 2u);
    EXPECT_FALSE(source.agents_cache);
    EXPECT_EQ(fake.calls(), 2);

    list();
    ASSERT_TRUE(source.agents_cache);
    // The new record makes the cache stale. Without it the next call would be a hit and the
    // failing tool would never run.
    write_record(300, R"({"pid":300})");
    fake.set_exit_code(1);
    EXPECT_FALSE(source.agents_in_registry(registry));
    // The failed run also discards the cache held before it, so old rows are not served after an
    // error.
    EXPECT_FALSE(source.agents_cache);
}

TEST_F(AgentsCache, StoresRecordsAsReadBeforeTheToolRan) {
    two_busy_agents();
    list();
    // A reference into the cache, valid here because nothing below lists again and could replace
    // it.
    const auto& cache = *source.agents_cache;
    EXPECT_EQ(cache.records.size(), 2u);
    // The record is kept without its volatile keys: status, updatedAt and name are gone, and pid
    // and cwd remain. A later record is compared in this form, which is why a new status alone
    // does not count as another change.
    EXPECT_EQ(cache.records.at("100.json"), (orvane::support::json::Value{{"pid", 100}, {"cwd", "/a"}}));
    EXPECT_EQ(cache.start_times, (cli::StartTimes{{100, 50}, {200, 60}}));
    EXPECT_EQ(cache.signature.size(), 2u);
}

}  // namespace
