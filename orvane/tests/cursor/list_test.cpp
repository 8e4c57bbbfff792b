// The real `orvane` over a Cursor home built here: windows, a protected parent, composer data,
// a real `cursor-agent` holding its chat store, and `watch` following a session.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "Common/Needs.hpp"
#include "cli/orvane_run.hpp"
#include "cursor_fixture.hpp"
#include "testing/process_group.hpp"

namespace orvane::cursor {
namespace {

using namespace cursor_testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string key_of(const fs::path& folder) {
    std::string key = folder.string().substr(1);
    std::replace(key.begin(), key.end(), '/', '-');
    return key;
}

// Cursor sessions of one `orvane list`, by id.
std::map<std::string, Json> cursor_sessions(const cli_testing::OrvaneHome& home, int* code = nullptr) {
    const auto ran = home.run({"list"});
    if (code) *code = ran.code;
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    std::map<std::string, Json> sessions;
    const auto doc = Json::parse(ran.out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("sessions")) {
        ADD_FAILURE() << ran.out;
        return sessions;
    }
    for (const auto& s : doc["sessions"])
        if (s["provider"] == "cursor") sessions[s["id"].get<std::string>()] = s;
    return sessions;
}

// A cursor-agent (a copy of the shell in the home's bin) that holds the chat store `store`
// open until it is killed.
testing::Helper agent_holding(const cli_testing::OrvaneHome& home, const fs::path& store) {
    const auto program = testing::install_copy("/bin/sh", home.path() / "bin" / "cursor-agent");
    return testing::Helper(program,
                           std::vector<std::string>{"cursor-agent", "-c", "exec 3<\"$1\"; read x", "cursor-agent",
                                                    store.string()},
                           home.path());
}

TEST(CursorList, ListsTheCursorSessionsOfAFixtureHome) {
    cli_testing::OrvaneHome home;
    CursorHome cursor(home.path());
    const auto app = home.path() / "work" / "my-app";
    fs::create_directories(app);
    const auto key = key_of(app);
    cursor.transcript(key, id(1), user("<user_query>ship it</user_query>") + assistant("done") + turn_ended(), 1000);
    cursor.transcript(key, id(2), user("a") + turn_ended(), 2000);               // finished too long ago
    cursor.transcript(key, id(3), user("plan") + task_call("explore") + turn_ended(), 5 * 3600);  // protected parent
    cursor.subagent(key, id(3), SUB, user("explore the repo"), 4 * 3600 - 120);
    cursor.transcript(key, id(4), user("a"), -3600);                              // future mtime
    cursor.transcript(key, id(5), user("a"), 14000);
    cursor.transcript(key, id(6), user("a"), 14500);                              // past the live window
    cursor.transcript(key, id(7), user("a") + turn_ended(), 3600);                // generating in the editor
    cursor.transcript(key, id(8), user("a"), 90000);                              // not even read
    ComposerDb db(cursor.db());
    db.composer(id(1), {{"name", "Ship"}, {"workspaceIdentifier", {{"uri", {{"fsPath", "/srv/other"}}}}}});
    db.composer(SUB, {{"subagentInfo", {{"subagentTypeName", "explore"}}}});
    db.composer(id(7), {{"generatingBubbleIds", {"b"}}});

    std::map<std::string, Json> sessions;
    // Each run starts with an empty composer map and waits for its load a bounded time.
    ASSERT_TRUE(eventually([&] {
        sessions = cursor_sessions(home);
        return sessions.contains(id(7)) && sessions.count(id(1)) && sessions[id(1)].contains("cursorTitle");
    }));
    std::vector<std::string> ids;
    for (const auto& [k, v] : sessions) ids.push_back(k);
    EXPECT_EQ(ids, (std::vector<std::string>{id(1), id(3), id(4), id(5), id(7), SUB}));

    const auto& one = sessions[id(1)];
    EXPECT_EQ(one["cursorTitle"], "Ship");
    EXPECT_EQ(one["projectPath"], "/srv/other");
    EXPECT_EQ(one["sessionName"], "Ship");
    EXPECT_EQ(one["status"], "WaitingForInput");
    EXPECT_EQ(one["surface"], "cursor");
    EXPECT_EQ(one["sessionKey"], "cursor:" + id(1));
    EXPECT_EQ(one["firstPrompt"], "ship it");
    EXPECT_EQ(sessions[id(3)]["projectPath"], app.string());
    EXPECT_EQ(sessions[id(3)]["agentKind"], "root");
    EXPECT_EQ(sessions[SUB]["agentKind"], "subagent");
    EXPECT_EQ(sessions[SUB]["parentThreadId"], id(3));
    EXPECT_EQ(sessions[SUB]["rootSessionId"], id(3));
    EXPECT_EQ(sessions[SUB]["agentRole"], "explore");
    EXPECT_EQ(sessions[id(4)]["status"], "Working");
    EXPECT_EQ(sessions[id(7)]["status"], "Working");
}

TEST(CursorList, AQuietSessionStaysListedWhileItsAgentHoldsTheChatStore) {
    // An agent that has ended is gone whether or not its parent has collected it yet.
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "ended, unreaped");
        cli_testing::OrvaneHome home;
        CursorHome cursor(home.path());
        cursor.transcript("proj", S1, user("a"), 60);
        cursor.transcript("proj", S2, user("b"), 60);  // no chat store: never dropped
        std::optional<testing::Helper> agent(agent_holding(home, cursor.chat_store("ws", S1)));
        // The shell opens the store a moment after it starts.
        std::map<std::string, Json> sessions;
        ASSERT_TRUE(eventually([&] {
            sessions = cursor_sessions(home);
            return sessions.contains(S1);
        }));
        EXPECT_TRUE(sessions.contains(S2));
        if (reaped) {
            agent.reset();
        } else {
            agent->end_unreaped();
        }
        // Gone once the agent has ended and let go of the store.
        EXPECT_TRUE(eventually([&] {
            sessions = cursor_sessions(home);
            return !sessions.contains(S1);
        }));
        EXPECT_TRUE(sessions.contains(S2));
    }
}

TEST(CursorList, ExitsCleanlyWhileALoadIsStillRunning) {
    cli_testing::OrvaneHome home;
    CursorHome cursor(home.path());
    cursor.transcript("proj", S1, user("a"), 60);
    ComposerDb db(cursor.db());
    // Enough composers that the load outlasts the 300 ms the run waits for it.
    db.exec(R"(INSERT INTO cursorDiskKV SELECT 'composerData:' || printf('%08d-0000-0000-0000-%012d', x, x),
               '{"name":"' || hex(randomblob(100)) || '","generatingBubbleIds":["a","b"]}'
               FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60000) SELECT x FROM c))");
    for (int run = 0; run < 2; ++run) {
        int code = -1;
        const auto sessions = cursor_sessions(home, &code);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(sessions.contains(S1));
    }
}

TEST(CursorList, CorruptDatabaseStillLists) {
    cli_testing::OrvaneHome home;
    CursorHome cursor(home.path());
    cursor.transcript("proj", S1, user("a"), 60);
    write_file(cursor.db(), std::string(4096, 'z'));
    const auto sessions = cursor_sessions(home);
    ASSERT_TRUE(sessions.contains(S1));
    EXPECT_FALSE(sessions.at(S1).contains("cursorTitle"));
}

std::int64_t unix_seconds(int year, unsigned month, unsigned day, int hour = 0) {
    using namespace std::chrono;
    return (sys_seconds(sys_days(std::chrono::year(year) / month / day)) + hours(hour)).time_since_epoch().count();
}

// An unfinished transcript (a live "Working" session were it recent) dated far away: beyond the
// nanoseconds the time type holds, or inside them but further back than a difference in
// nanoseconds can reach. It is old, so neither listed nor a failure; history dates it when the
// time type holds it, and gives it the time 0 (dated 1970) when not.
TEST(CursorList, ATranscriptDatedFarAwayIsNoLiveSession) {
    const auto folder = testing::far_time_folder();
    TOVRIN_NEED_MACHINE(!folder ? "a file system that keeps a file time of the year 1000 (tmpfs does)" : "");
    struct Case {
        const char* name;
        std::int64_t seconds;
        const char* history_date;
    };
    constexpr const char* TIME_ZERO = "1970-01-01T00:00:00+00:00";
    const std::vector<Case> cases{
        {"0001-01-01", unix_seconds(1, 1, 1), TIME_ZERO},
        {"1000-01-01", unix_seconds(1000, 1, 1), TIME_ZERO},
        {"1677-01-01", unix_seconds(1677, 1, 1), TIME_ZERO},
        {"1677-09-21T10:00", unix_seconds(1677, 9, 21, 10), "1677-09-21T10:00:00+00:00"},
        {"2263-01-01", unix_seconds(2263, 1, 1), TIME_ZERO},
        {"9999-12-31T23:00", unix_seconds(9999, 12, 31, 23), TIME_ZERO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EnvGuard env;
        env.set("TMPDIR", folder->string());
        cli_testing::OrvaneHome home;
        CursorHome cursor(home.path());
        const auto odd = cursor.transcript("proj", id(1), user("a"));
        cursor.transcript("proj", id(2), user("b"), 60);
        const timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, odd.c_str(), times, 0), 0);

        const auto sessions = cursor_sessions(home);
        EXPECT_FALSE(sessions.contains(id(1)));
        EXPECT_TRUE(sessions.contains(id(2)));

        const auto ran = home.run({"history"});
        ASSERT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        const auto entries = Json::parse(ran.out, nullptr, false);
        ASSERT_TRUE(entries.is_array()) << ran.out;
        std::map<std::string, Json> by_id;
        for (const auto& e : entries) by_id[e.value("sessionId", "")] = e;
        ASSERT_TRUE(by_id.contains(id(1))) << ran.out;
        EXPECT_EQ(by_id[id(1)]["date"], c.history_date);
        EXPECT_TRUE(by_id.contains(id(2)));
    }
}

// `orvane watch` with its standard output on a pipe.
class Watch {
public:
    explicit Watch(const std::vector<std::string>& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // A process group of its own, ended whole with what it started.
            ::setpgid(0, 0);
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            std::vector<char*> argv{const_cast<char*>(ORVANE_BINARY), const_cast<char*>("watch"),
                                    const_cast<char*>("--interval"), const_cast<char*>("1"), nullptr};
            const auto envp = orvane::testing::c_strings(env);
            ::execve(ORVANE_BINARY, argv.data(), envp.data());
            ::_exit(127);
        }
        // Here too, so the group is there before the child gets to it.
        ::setpgid(pid_, pid_);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Watch() {
        orvane::testing::end_group(pid_);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }

    std::optional<Json> next(std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Json::parse(line, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

TEST(CursorWatch, ReportsStartedAndStopped) {
    cli_testing::OrvaneHome home;
    CursorHome cursor(home.path());
    cursor.transcript("proj", S1, user("a"), 60);
    std::optional<testing::Helper> agent(agent_holding(home, cursor.chat_store("ws", S1)));
    Watch watch(home.env());
    auto event = watch.next();
    ASSERT_TRUE(event);
    ASSERT_EQ((*event)["event"], "started");
    EXPECT_EQ((*event)["sessionKey"], std::string("cursor:") + S1);
    EXPECT_EQ((*event)["provider"], "cursor");
    agent.reset();
    event = watch.next();
    ASSERT_TRUE(event);
    ASSERT_EQ((*event)["event"], "stopped");
    EXPECT_EQ((*event)["sessionKey"], std::string("cursor:") + S1);
}

}  // namespace
}  // namespace orvane::cursor
