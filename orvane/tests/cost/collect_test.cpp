// The cost pass over a real home folder: listing, the cache file, its change test and its store.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <vector>

#include "cost/cache.hpp"
#include "cost/collect.hpp"
#include "cost_fixture.hpp"
#include "support/json.hpp"

namespace orvane::cost {
namespace {

using namespace cost_testing;
using testing::EnvGuard;

constexpr std::int64_t OLD = 1'700'000'000;  // 2023-11-14, long before any run of these tests

class Pass : public ::testing::Test {
protected:
    Pass() {
        env_.unset("CLAUDE_CONFIG_DIR");
        env_.set("CODEX_HOME", (home_ / "no-codex").string());
    }

    fs::path projects() const { return home_ / ".claude" / "projects"; }
    fs::path cache_path() const { return home_ / ".claude" / "cost-cache.json"; }

    fs::path transcript(const std::string& project, const std::string& session, const std::string& content,
                        std::optional<std::int64_t> mtime = OLD) {
        const auto path = projects() / project / (session + ".jsonl");
        write_file(path, content);
        if (mtime) set_mtime(path, *mtime);
        return path;
    }

    static std::string usage(const std::string& session, std::uint64_t input, const std::string& date = "2026-11-30",
                             const std::string& id = "msg_1") {
        Reply r;
        r.session = session;
        r.usage = {input, 0};
        r.timestamp = date + "T10:00:00.000Z";
        r.message_id = id;
        return claude_reply(r);
    }

    CostData run() {
        auto data = get_cost_data_in(home_.path(), cache_path());
        EXPECT_TRUE(data);
        return data ? *data : CostData{};
    }

    // Input tokens per session id over the whole report.
    static std::map<std::string, std::uint64_t> inputs(const CostData& data) {
        std::map<std::string, std::uint64_t> out;
        for (const auto& p : data.projectCosts)
            for (const auto& r : p.sessions) out[r.sessionId] += r.inputTokens;
        return out;
    }

    TempDir home_;
    EnvGuard env_;
};

TEST_F(Pass, ListsTranscriptsOneLevelBelowTheProjectsFolder) {
    const std::string content = usage("s-1", 1);
    transcript("-home-dev-alpha", "0000-listed", content);
    transcript("-home-dev-alpha", "agent-1234", content);
    transcript("-home-dev-alpha", "nohyphen", content);
    write_file(projects() / "-home-dev-alpha" / "upper-case.JSONL", content);
    write_file(projects() / "-home-dev-alpha" / "json-only.json", content);
    write_file(projects() / "direct-file.jsonl", content);
    write_file(projects() / "-home-dev-alpha" / "deeper" / "deep-file.jsonl", content);
    write_file(projects() / "-home-dev-alpha" / "s-1" / "subagents" / "agent-x.jsonl", content);
    write_file(home_ / "elsewhere" / "linked-file.jsonl", content);
    fs::create_directory_symlink(home_ / "elsewhere", projects() / "-linked");
    const auto fifo = projects() / "-home-dev-alpha" / "a-b.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::set<std::string> names;
    for (const auto& t : list_transcripts(projects())) {
        names.insert(t.path.filename().string());
        EXPECT_EQ(t.key, t.path.string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"0000-listed.jsonl", "linked-file.jsonl", "a-b.jsonl", "agent-x.jsonl"}));
    // The named pipe is listed but never opened for reading: the pass ends and counts the rest.
    EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"s-1", 3}}));
}

TEST_F(Pass, NoProjectsFolderWritesNoCache) {
    const CostData data = run();
    EXPECT_EQ(data.totalTokens, 0u);
    EXPECT_TRUE(data.dailyCosts.empty());
    EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(Pass, ColdThenWarm) {
    transcript("-home-dev-alpha", "s-1", usage("s-1", 100));
    transcript("-home-dev-beta", "s-2", usage("s-2", 200, "2026-12-01"));
    EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"s-1", 100}, {"s-2", 200}}));

    const auto stored = decode_cost_cache(read_file(cache_path()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->version, 6u);
    EXPECT_EQ(stored->file_mtimes.size(), 2u);
    EXPECT_EQ(stored->file_mtimes.at((projects() / "-home-dev-alpha" / "s-1.jsonl").string()), std::uint64_t(OLD));
    EXPECT_EQ(stored->sessions.size(), 2u);
    struct stat before {};
    ASSERT_EQ(::stat(cache_path().c_str(), &before), 0);
    const auto text = read_file(cache_path());
    EXPECT_EQ(text.substr(0, 27), R"({"version":6,"file_mtimes":)");

    // Same modification second, new content: the cached records answer and nothing is written.
    transcript("-home-dev-alpha", "s-1", usage("s-1", 999));
    set_mtime(cache_path(), OLD);
    EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"s-1", 100}, {"s-2", 200}}));
    struct stat after {};
    ASSERT_EQ(::stat(cache_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(mtime_of(cache_path()), OLD);
    EXPECT_EQ(read_file(cache_path()), text);

    // A later second: rescanned.
    set_mtime(projects() / "-home-dev-alpha" / "s-1.jsonl", OLD + 1);
    EXPECT_EQ(inputs(run())["s-1"], 999u);
    // An earlier second is no change.
    transcript("-home-dev-alpha", "s-1", usage("s-1", 5), OLD - 100);
    EXPECT_EQ(inputs(run())["s-1"], 999u);
}

TEST_F(Pass, AnUnusableCacheMeansAFullRescan) {
    const auto path = transcript("-home-dev-alpha", "s-1", usage("s-1", 100));
    const std::string key = path.string();
    const std::string stale_record =
        R"({"sessionId":"gone","project":"/x","projectName":"x","model":"m","cost":1.0,"timestamp":"t","date":"2026-01-01"})";
    const std::string mtimes = R"({")" + key + R"(":)" + std::to_string(OLD) + "}";
    const std::string valid = R"({"version":6,"file_mtimes":)" + mtimes + R"(,"sessions":[)" + stale_record + "]}";
    // The valid cache is believed: the transcript counts as scanned and "gone" counts.
    write_file(cache_path(), valid);
    EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"gone", 0}}));

    const std::string damaged[] = {
        R"({"version":5,"file_mtimes":)" + mtimes + R"(,"sessions":[)" + stale_record + "]}",
        valid + " x",
        R"({"version":6,"file_mtimes":)" + mtimes + R"(,"sessions":[)" + stale_record + R"(,{"sessionId":1}]})",
        R"({"file_mtimes":)" + mtimes + R"(,"sessions":[]})",
        R"({"version":6,"sessions":[]})",
        R"({"version":6,"version":6,"file_mtimes":{},"sessions":[]})",
        R"({"version":6,"file_mtimes":{"a":-1},"sessions":[]})",
        R"({"version":4294967296,"file_mtimes":{},"sessions":[]})",
        // A later watcher's cache.
        R"({"version":7,"file_mtimes":)" + mtimes + R"(,"sessions":[)" + stale_record + "]}",
        "\xff",
        "",
    };
    // What a file that cannot be used holds stays, byte for byte, under a name of its own beside
    // the new cache: the records of removed transcripts may exist nowhere else.
    int kept = 0;
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        write_file(cache_path(), text);
        EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"s-1", 100}}));
        const auto stored = decode_cost_cache(read_file(cache_path()));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->version, 6u);
        ASSERT_EQ(stored->sessions.size(), 1u);
        EXPECT_EQ(stored->sessions[0].sessionId, "s-1");
        // An empty file holds nothing to keep.
        if (text.empty()) continue;
        ++kept;
        const auto aside = home_ / ".claude" / ("cost-cache.json.unreadable" + (kept > 1 ? "." + std::to_string(kept) : ""));
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(read_file(aside), text);
    }
    EXPECT_FALSE(fs::exists(home_ / ".claude" / ("cost-cache.json.unreadable." + std::to_string(kept + 1))));
}

// Years of sessions whose transcripts Claude Code has since removed, the cache their only copy.
TEST_F(Pass, ACacheOfYearsKeepsEveryRecordThroughAPassThatRescans) {
    CostCache years;
    const std::size_t count = 34'000;
    for (std::size_t i = 0; i < count; ++i) {
        SessionCostRecord r;
        r.sessionId = "0b5e55ed-0000-4000-8000-" + std::to_string(100'000'000'000 + i);
        r.project = "/home/dev/projects/project-" + std::to_string(i % 40);
        r.projectName = "project-" + std::to_string(i % 40);
        r.model = "claude-sonnet-4-5-20250929";
        r.provider = "claudeCode";
        r.cost = 0.25;
        r.costAvailable = true;
        r.inputTokens = 1;
        r.outputTokens = 2;
        r.totalTokens = 3;
        r.timestamp = "2024-03-0" + std::to_string(1 + i % 9) + "T10:00:00.000Z";
        r.date = "2024-03-0" + std::to_string(1 + i % 9);
        r.sessionName = "Tidy the parser and write the tests for the cost report of session " + std::to_string(i);
        years.sessions.push_back(std::move(r));
        years.file_mtimes[(projects() / "-home-dev-gone" / (years.sessions.back().sessionId + ".jsonl")).string()] = OLD;
    }
    const std::string text = encode_cost_cache(years);
    // Over the bound of the files read whole for a glance, which it was once read with.
    ASSERT_GT(text.size(), std::size_t(16) << 20);
    write_file(cache_path(), text);
    // One new transcript: the pass rescans it and stores the cache.
    transcript("-home-dev-alpha", "s-1", usage("s-1", 100));

    const auto seen = inputs(run());
    ASSERT_EQ(seen.size(), count + 1);
    EXPECT_EQ(seen.at("s-1"), 100u);
    EXPECT_EQ(seen.at(years.sessions.front().sessionId), 1u);
    EXPECT_EQ(seen.at(years.sessions.back().sessionId), 1u);

    const auto stored = decode_cost_cache(read_file(cache_path()));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->sessions.size(), count + 1);
    EXPECT_TRUE(std::equal(years.sessions.begin(), years.sessions.end(), stored->sessions.begin()));
    EXPECT_EQ(stored->file_mtimes.size(), count + 1);
    EXPECT_FALSE(fs::exists(home_ / ".claude" / "cost-cache.json.unreadable"));
}

// A file there that was not read at all is never replaced: it may hold years of records.
TEST_F(Pass, ACacheThatWasNotReadIsLeftAsItIs) {
    transcript("-home-dev-alpha", "s-1", usage("s-1", 100));
    const std::string years = R"({"version":6,"file_mtimes":{},"sessions":[]})";
    struct Case {
        std::string name;
        std::function<void()> make;
        // Run by a user who may not read the file (as root, "nobody" in a child process).
        bool unreadable_to_runner = false;
    };
    const std::vector<Case> cases{
        {"no read permission",
         [&] {
             write_file(cache_path(), years);
             ASSERT_EQ(::chmod(cache_path().c_str(), 0200), 0);
         },
         true},
        {"beyond what the parser takes (sparse)",
         [&] {
             write_file(cache_path(), years);
             ASSERT_EQ(::truncate(cache_path().c_str(), (off_t(1) << 32) + 1), 0);
         }},
        {"a folder", [&] { fs::create_directories(cache_path()); }},
    };
    const auto pass = [&] {
        const auto data = get_cost_data_in(home_.path(), cache_path());
        return data && inputs(*data) == std::map<std::string, std::uint64_t>{{"s-1", 100}} ? 0 : 1;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        struct stat before {};
        ASSERT_EQ(::stat(cache_path().c_str(), &before), 0);
        if (c.unreadable_to_runner && ::geteuid() == 0) {
            // The folders are nobody's, the file root's: nobody may replace it, not read it.
            fs::permissions(home_.path(), fs::perms(0755));
            testing::hand_to_nobody({home_.path(), home_ / ".claude", projects(), projects() / "-home-dev-alpha",
                                     projects() / "-home-dev-alpha" / "s-1.jsonl"});
            EXPECT_EQ(testing::as_nobody(pass), 0);
        } else {
            EXPECT_EQ(pass(), 0);
        }
        struct stat after {};
        ASSERT_EQ(::stat(cache_path().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        // Nothing kept aside, no temporary file left: the folder holds the projects and the file.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(cache_path().parent_path())) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"projects", "cost-cache.json"}));
        fs::remove_all(cache_path());
    }
}

TEST_F(Pass, AnAppendInTheSecondOfTheListingIsCountedNextRun) {
    // The file's time must be the listing's own second: set it to now and run again until the
    // clock stayed in that second for the whole run.
    fs::path path;
    std::int64_t second = 0;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 100) << "the clock never stayed in one second for a whole run";
        fs::remove_all(home_.path() / ".claude");
        second = std::time(nullptr);
        path = transcript("-home-dev-alpha", "s-1", usage("s-1", 100, "2026-11-30", "m1"), second);
        EXPECT_EQ(inputs(run())["s-1"], 100u);
        if (std::time(nullptr) == second) break;
    }
    EXPECT_EQ(decode_cost_cache(read_file(cache_path()))->file_mtimes.at(path.string()), std::uint64_t(second - 1));

    append_file(path, usage("s-1", 20, "2026-11-30", "m2"));
    set_mtime(path, second);  // still the same second
    EXPECT_EQ(inputs(run())["s-1"], 120u);

    // An older file is recorded with its own time.
    const auto old = transcript("-home-dev-beta", "s-2", usage("s-2", 1), OLD);
    run();
    EXPECT_EQ(decode_cost_cache(read_file(cache_path()))->file_mtimes.at(old.string()), std::uint64_t(OLD));
    const struct {
        std::uint64_t mtime, listing, recorded;
    } times[] = {{0, 100, 0}, {99, 100, 99}, {100, 100, 99}, {101, 100, 101}, {200, 100, 200}, {0, 0, 0}};
    for (const auto& t : times) {
        EXPECT_EQ(recorded_mtime(t.mtime, t.listing), t.recorded) << t.mtime << " listed at " << t.listing;
    }
}

TEST_F(Pass, AFutureTimeIsScannedOnceAndTheCacheLeftAloneAfter) {
    // Clock skew, a copied file, `touch -d`: times a day and years ahead of the clock.
    for (const std::int64_t ahead : {std::int64_t(86'400), std::int64_t(10) * 365 * 86'400}) {
        fs::remove_all(home_.path() / ".claude");
        const std::int64_t future = std::time(nullptr) + ahead;
        const auto path = transcript("-home-dev-alpha", "s-1", usage("s-1", 100), future);
        transcript("-home-dev-beta", "s-2", usage("s-2", 7), OLD);
        const auto first = run();
        EXPECT_EQ(inputs(first), (std::map<std::string, std::uint64_t>{{"s-1", 100}, {"s-2", 7}}));
        EXPECT_EQ(decode_cost_cache(read_file(cache_path()))->file_mtimes.at(path.string()), std::uint64_t(future));

        // Marked old, the cache file shows any rewrite by its time, its inode or its bytes.
        set_mtime(cache_path(), OLD);
        struct stat before {};
        ASSERT_EQ(::stat(cache_path().c_str(), &before), 0);
        const auto text = read_file(cache_path());
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(run(), first);
            struct stat after {};
            ASSERT_EQ(::stat(cache_path().c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(mtime_of(cache_path()), OLD) << "the cache was rewritten on run " << again + 2;
            EXPECT_EQ(read_file(cache_path()), text);
        }
        // A later change of the file is still seen.
        transcript("-home-dev-alpha", "s-1", usage("s-1", 300), future + 1);
        EXPECT_EQ(inputs(run())["s-1"], 300u);
    }
}

TEST_F(Pass, ALinkAtTheCachePathIsReplacedNotWrittenThrough) {
    transcript("-home-dev-alpha", "s-1", usage("s-1", 100));
    const auto target = home_ / "precious.json";
    write_file(target, "keep me");
    fs::create_directories(cache_path().parent_path());
    fs::create_symlink(target, cache_path());
    EXPECT_EQ(inputs(run())["s-1"], 100u);
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_FALSE(fs::is_symlink(cache_path()));
    struct stat st {};
    ASSERT_EQ(::stat(cache_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The link, to a file that is no cache, is kept aside as it was.
    const auto aside = home_ / ".claude" / "cost-cache.json.unreadable";
    EXPECT_TRUE(fs::is_symlink(aside));
    EXPECT_EQ(fs::read_symlink(aside), target);
    // No temporary file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache_path().parent_path())) ++entries;
    EXPECT_EQ(entries, 3u);  // projects, the cache and the link kept aside
}

TEST_F(Pass, DeletedTranscriptsKeepCountingAndARescanReplacesItsSessions) {
    const auto first = transcript("-home-dev-alpha", "s-1", usage("s-1", 100, "2026-11-30"));
    transcript("-home-dev-beta", "s-1-copy", usage("s-1", 7, "2026-11-29"));
    const auto other = transcript("-home-dev-beta", "s-2", usage("s-2", 200));
    EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"s-1", 107}, {"s-2", 200}}));

    fs::remove(other);
    EXPECT_EQ(inputs(run())["s-2"], 200u);

    // Rescanning one transcript of s-1 replaces every cached record of s-1, the other file's too.
    transcript("-home-dev-alpha", "s-1", usage("s-1", 150, "2026-11-30"), OLD + 10);
    EXPECT_EQ(inputs(run()), (std::map<std::string, std::uint64_t>{{"s-1", 150}, {"s-2", 200}}));
    (void)first;
}

TEST_F(Pass, SubAgentFilesCountForTheirSession) {
    const std::string parent = "aaaaaaaa-0000-4000-8000-000000000001";
    const auto folder = projects() / "-home-dev-alpha";
    transcript("-home-dev-alpha", parent,
               claude_prompt(parent, "Parent prompt", "2026-11-30T10:00:00.000Z") + usage(parent, 100, "2026-11-30", "msg_1"));
    const auto subagents = folder / parent / "subagents";
    // The sub-agent's lines name the parent session; the same reply ids as the parent's count in
    // each file, a reply written twice within one file once.
    write_file(subagents / "agent-a1.jsonl", claude_prompt(parent, "Sub task", "2026-11-30T10:00:05.000Z") +
                                                 usage(parent, 10, "2026-11-30", "msg_1") +
                                                 usage(parent, 5, "2026-11-30", "msg_9") + usage(parent, 5, "2026-11-30", "msg_9"));
    // A line without a session still belongs to the folder's session.
    Reply bare;
    bare.session = "";
    bare.usage = {1, 0};
    bare.timestamp = "2026-12-01T08:00:00.000Z";
    write_file(subagents / "agent-b2.jsonl", claude_reply(bare));
    write_file(subagents / "agent-b2.meta.json", R"({"agentType":"general-purpose"})");
    write_file(subagents / "other.jsonl", usage(parent, 1000));
    write_file(home_ / "outside.jsonl", usage(parent, 2000));
    fs::create_symlink(home_ / "outside.jsonl", subagents / "agent-link.jsonl");
    ASSERT_EQ(::mkfifo((subagents / "agent-pipe.jsonl").c_str(), 0600), 0);
    write_file(folder / "bad..id" / "subagents" / "agent-c.jsonl", usage("bad..id", 3000));
    fs::create_directories(home_ / "linked-session" / "subagents");
    write_file(home_ / "linked-session" / "subagents" / "agent-d.jsonl", usage("linked", 4000));
    fs::create_directory_symlink(home_ / "linked-session", folder / "linked");

    set_mtime(subagents / "agent-a1.jsonl", OLD);
    set_mtime(subagents / "agent-b2.jsonl", OLD);

    const auto records_of = [&](const CostData& data) {
        std::map<std::string, std::pair<std::uint64_t, std::string>> out;
        for (const auto& p : data.projectCosts)
            for (const auto& r : p.sessions) out[r.sessionId + "@" + r.date] = {r.inputTokens, r.sessionName};
        return out;
    };
    using Records = std::map<std::string, std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(records_of(run()), (Records{{parent + "@2026-11-30", {115, "Parent prompt"}},
                                          {parent + "@2026-12-01", {1, "Parent prompt"}}}));

    // One sub-agent file grows: the whole session is read again, its parent's usage included.
    bare.message_id = "msg_2";
    append_file(subagents / "agent-b2.jsonl", claude_reply(bare));
    set_mtime(subagents / "agent-b2.jsonl", OLD + 50);
    EXPECT_EQ(records_of(run()), (Records{{parent + "@2026-11-30", {115, "Parent prompt"}},
                                          {parent + "@2026-12-01", {2, "Parent prompt"}}}));
    const auto stored = decode_cost_cache(read_file(cache_path()));
    EXPECT_EQ(stored->file_mtimes.at((subagents / "agent-b2.jsonl").string()), std::uint64_t(OLD + 50));

    // Without its parent's transcript, a session is named by its sub-agent's task.
    fs::remove(folder / (parent + ".jsonl"));
    set_mtime(subagents / "agent-a1.jsonl", OLD + 60);
    EXPECT_EQ(records_of(run()), (Records{{parent + "@2026-11-30", {15, "Sub task"}},
                                          {parent + "@2026-12-01", {2, "Sub task"}}}));
}

// The text is written a piece at a time, never as one value tree: byte for byte what the tree
// gives, which older runs wrote and read.
TEST(CostCacheText, IsWhatTheValueTreeOfTheCacheWrites) {
    CostCache cache;
    cache.file_mtimes["/home/dev/.claude/projects/-a/s-1.jsonl"] = 1'700'000'000;
    cache.file_mtimes["/home/dev/\"quoted\"/\xff.jsonl"] = 0;
    cache.file_mtimes["/home/dev/\u00e9t\u00e9\n.jsonl"] = 18'446'744'073'709'551'615ull;
    for (const double cost : {0.0, 1.0, 0.1 + 0.2, 1e-7, 12345678901234567.0}) {
        SessionCostRecord r;
        r.sessionId = "s-" + std::to_string(cache.sessions.size());
        r.project = "/home/dev/\x01" "ctl";
        r.projectName = "ctl";
        r.model = "m";
        r.provider = "claudeCode";
        if (cache.sessions.size() % 2) r.surface = "cli";
        if (cache.sessions.size() % 3) r.agentKind = "root";
        r.cost = cost;
        r.inputTokens = 18'446'744'073'709'551'615ull;
        r.timestamp = "2026-11-30T10:00:00.000Z";
        r.date = "2026-11-30";
        cache.sessions.push_back(r);
    }
    for (const CostCache& c : {CostCache{}, cache}) {
        support::json::OrderedValue mtimes = support::json::OrderedValue::object();
        for (const auto& [path, seconds] : c.file_mtimes) mtimes[path] = seconds;
        support::json::OrderedValue sessions = support::json::OrderedValue::array();
        for (const auto& record : c.sessions) sessions.push_back(to_ordered_json(record));
        support::json::OrderedValue root = support::json::OrderedValue::object();
        root["version"] = c.version;
        root["file_mtimes"] = std::move(mtimes);
        root["sessions"] = std::move(sessions);
        EXPECT_EQ(encode_cost_cache(c), support::json::write(root));
    }
}

TEST(ScanWorkers, EveryTranscriptExactlyOnce) {
    TempDir dir;
    std::vector<ListedTranscript> listed;
    for (int i = 0; i < 40; ++i) {
        const std::string session = "s-" + std::to_string(i);
        Reply r;
        r.session = session;
        r.usage = {static_cast<std::uint64_t>(i + 1), 0};
        const auto path = dir / (session + ".jsonl");
        write_file(path, claude_reply(r));
        listed.push_back({path.string(), path, 0, std::nullopt, static_cast<std::size_t>(i)});
    }
    listed.push_back({"missing", dir / "missing-file.jsonl", 0, std::nullopt, 40});
    for (unsigned workers : {1u, 4u}) {
        auto records = scan_transcripts(listed, workers);
        ASSERT_EQ(records.size(), 40u);
        std::set<std::string> sessions;
        std::uint64_t sum = 0;
        for (const auto& r : records) {
            sessions.insert(r.sessionId);
            sum += r.inputTokens;
        }
        EXPECT_EQ(sessions.size(), 40u);
        EXPECT_EQ(sum, 40u * 41 / 2);
    }
    EXPECT_GE(scan_workers(), 1u);
    EXPECT_LE(scan_workers(), 4u);
}

}  // namespace
}  // namespace orvane::cost
