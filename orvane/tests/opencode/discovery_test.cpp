// Discovery of OpenCode sessions: one pass against a server played by the test, and the real
// `orvane list` pointed at it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "cli/orvane_run.hpp"
#include "fake_opencode.hpp"
#include "opencode/discovery.hpp"
#include "testing/fixture.hpp"
#include "testing/process_group.hpp"

namespace orvane::opencode {
namespace {

using session::SessionStatus;
using opencode_testing::FakeOpenCode;
using opencode_testing::now_ms;
using opencode_testing::remote_session;
using opencode_testing::Request;
using opencode_testing::Response;
namespace source = session::source;

// 24 x 60 x 60 x 1000 milliseconds. This is far beyond the 30 minutes for which an idle session
// stays listed, so a session last updated a day ago appears only if its status keeps it.
constexpr std::int64_t DAY = 86'400'000;

// Runs one discovery pass with a new connection and a new HTTP client. Setup problems are thrown
// and so fail the test at once; the returned error is therefore one of the pass itself.
tl::expected<std::vector<source::DetectedSession>, std::string> pass(FakeOpenCode& fake,
                                                                     std::optional<std::string> password = {}) {
    auto connection = Connection::parse(fake.url(), "opencode", std::move(password));
    if (!connection) throw std::runtime_error(connection.error());
    auto http = client();
    if (!http) throw std::runtime_error(http.error());
    return snapshot(*connection, *http);
}

// Looks a session up by its bare id, without the directory that discovery appends. The pointer
// leads into the given vector and is valid while that vector lives unchanged; nullptr means that
// no session has the id.
const source::DetectedSession* find(const std::vector<source::DetectedSession>& sessions, const std::string& id) {
    for (const auto& s : sessions) {
        if (s.session_id && split_id(*s.session_id)->id == id) return &s;
    }
    return nullptr;
}

TEST(OpenCodeDiscovery, ReportsLiveSessionsWithTheServersStatus) {
    FakeOpenCode fake;
    const std::int64_t now = now_ms();
    // Ages and states are mixed so that each session is kept or dropped for one reason. Those a
    // day old stay only with a status other than idle: ses_busy, ses_retry and ses_odd stay,
    // ses_old goes. ses_archived was updated just now and is dropped for its archive time alone.
    fake.set_sessions(nlohmann::json::array({
        remote_session("ses_busy", "/work/a", now - DAY),
        remote_session("ses_idle", "/work/a", now - 1000),
        remote_session("ses_retry", "/work/b", now - DAY),
        remote_session("ses_odd", "/work/b", now - DAY),
        remote_session("ses_quiet", "/work/b", now - 1000),
        remote_session("ses_child", "/work/a", now - 1000, "ses_busy"),
        remote_session("ses_old", "/work/a", now - DAY),
        remote_session("ses_archived", "/work/c", now, std::nullopt, now),
    }));
    // ses_child and ses_quiet get no entry in either table. A session the server does not mention
    // counts as idle, so these two are listed because they were updated a second ago.
    fake.set_status("/work/a", {{"ses_busy", {{"type", "busy"}}}, {"ses_idle", {{"type", "idle"}}},
                                {"ses_old", {{"type", "idle"}}}});
    fake.set_status("/work/b", {{"ses_retry", {{"type", "retry"}, {"attempt", 2}, {"message", "x"}, {"next", 1}}},
                                {"ses_odd", {{"type", "compacting"}}}});

    auto found = pass(fake);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> ids;
    for (const auto& s : *found) ids.push_back(split_id(*s.session_id)->id);
    // The server's order; old idle and archived sessions left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"ses_busy", "ses_idle", "ses_retry", "ses_odd", "ses_quiet", "ses_child"}));

    struct Expect {
        std::string id;
        SessionStatus status;
        std::string reason;
    };
    // Idle and unmentioned sessions both wait for input. Retry and a type that discovery does not
    // know share the Connecting status, and the reason tells them apart.
    const Expect expected[] = {
        {"ses_busy", SessionStatus::Working, ""},
        {"ses_idle", SessionStatus::WaitingForInput, ""},
        {"ses_quiet", SessionStatus::WaitingForInput, ""},
        {"ses_retry", SessionStatus::Connecting, "OpenCode is retrying"},
        {"ses_odd", SessionStatus::Connecting, "OpenCode reported an unrecognized status"},
    };
    for (const auto& e : expected) {
        const auto* s = find(*found, e.id);
        ASSERT_NE(s, nullptr) << e.id;
        ASSERT_TRUE(s->opencode_summary) << e.id;
        EXPECT_EQ(s->opencode_summary->status, e.status) << e.id;
        EXPECT_EQ(s->opencode_summary->reason, e.reason) << e.id;
    }

    // The loop above has already asserted that ses_busy was found, so the pointer can be used
    // without another check.
    const auto* busy = find(*found, "ses_busy");
    EXPECT_EQ(busy->provider, source::SessionProvider::Opencode);
    EXPECT_EQ(busy->surface, source::SessionSurface::Integration);
    EXPECT_EQ(*busy->session_id, "ses_busy?directory=%2Fwork%2Fa");
    EXPECT_EQ(busy->cwd, "/work/a");
    EXPECT_EQ(busy->session_name, "Title of ses_busy");
    EXPECT_EQ(busy->official_name, "Title of ses_busy");
    // The expected start is 60,000 ms before the time passed to remote_session, while updated_at
    // below is that time itself, so taking one for the other would show.
    EXPECT_EQ(busy->started_at_ms, now - DAY - 60'000);
    EXPECT_EQ(busy->opencode_summary->updated_at, rfc3339_from_millis(now - DAY));
    EXPECT_EQ(busy->agent_kind, source::AgentKind::Root);
    EXPECT_FALSE(busy->parent_thread_id);

    const auto* child = find(*found, "ses_child");
    EXPECT_EQ(child->agent_kind, source::AgentKind::Subagent);
    // The server names the parent by its bare id. Discovery adds the directory, which makes the
    // value equal to the session_id of the parent listed above.
    EXPECT_EQ(child->parent_thread_id, "ses_busy?directory=%2Fwork%2Fa");

    // Health, one list page of 513, then one status request per live directory in byte order.
    std::vector<std::string> asked;
    for (const auto& r : fake.server().requests()) asked.push_back(r.path + "?" + r.query);
    // Asking for 513 sessions, one more than the 512 allowed, lets a single page reveal that there
    // are too many. /work/c is not asked for a status, because its one session is archived.
    EXPECT_EQ(asked, (std::vector<std::string>{"/global/health?", "/session?limit=513",
                                               "/session/status?directory=%2Fwork%2Fa",
                                               "/session/status?directory=%2Fwork%2Fb"}));
}

TEST(OpenCodeDiscovery, IdleSessionsStayForThirtyMinutes) {
    const std::int64_t now = 1'797'171'132'787;
    // Statuses are looked up by directory first and then by session id. ses_none is left out on
    // purpose, to stand for a session that the server does not mention.
    StatusTable statuses{{"/w", {{"ses_busy", {"busy"}}, {"ses_idle", {"idle"}}, {"ses_retry", {"retry"}}}}};
    struct Case {
        std::string id;
        std::int64_t age;
        bool kept;
    };
    // The limit is inclusive: 1,800,000 ms, or 30 minutes, is kept and one millisecond more is
    // not. A negative age is an update time ahead of the local clock, which is kept. Busy and
    // retrying sessions are kept even after a year.
    const Case cases[] = {
        {"ses_idle", 1'800'000, true},   {"ses_idle", 1'800'001, false}, {"ses_none", 1'800'000, true},
        {"ses_none", 1'800'001, false},  {"ses_none", -DAY, true},       {"ses_busy", 365 * DAY, true},
        {"ses_retry", 365 * DAY, true},
    };
    for (const auto& c : cases) {
        RemoteSession session{c.id, "/w", "t", std::nullopt, {0, now - c.age, std::nullopt}};
        EXPECT_EQ(keep_session(session, statuses, now), c.kept) << c.id << " " << c.age;
    }
    // The subtraction saturates instead of wrapping.
    RemoteSession ancient{"ses_none", "/w", "t", std::nullopt, {0, std::numeric_limits<std::int64_t>::min(), {}}};
    EXPECT_FALSE(keep_session(ancient, statuses, now));
    // The opposite end: a negative time minus the largest value falls below the range. Wrapped, it
    // would become a huge positive age and drop a session that lies in the future.
    RemoteSession future{"ses_none", "/w", "t", std::nullopt, {0, std::numeric_limits<std::int64_t>::max(), {}}};
    EXPECT_TRUE(keep_session(future, statuses, -now));
}

TEST(OpenCodeDiscovery, LimitsOfSessionsAndDirectories) {
    const std::int64_t now = now_ms();
    struct Case {
        std::size_t sessions;
        std::size_t directories;
        std::size_t archived_directories;
        std::string error;  // empty: passes
        std::size_t status_requests;
    };
    // Each limit is tried at its value and one above. Too many sessions are noticed from the list
    // alone, before any status request. Too many directories are noticed after 32 status requests,
    // when the 33rd would be due.
    const Case cases[] = {
        {512, 32, 0, "", 32},
        {513, 1, 0, "OpenCode discovery exceeds 512 sessions", 0},
        {33, 33, 0, "OpenCode discovery exceeds 32 directories", 32},
        {33, 32, 1, "", 32},  // archived sessions add no directory
    };
    for (const auto& c : cases) {
        FakeOpenCode fake;
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < c.sessions; ++i) {
            // Deals the sessions out to the directories in turn, with the archived directories
            // last. For 33 sessions over 32 + 1 directories, session 32 alone lands in directory
            // 32 and is archived.
            const std::size_t d = i % (c.directories + c.archived_directories);
            const bool archived = d >= c.directories;
            list.push_back(remote_session("ses_" + std::to_string(i), "/dir/" + std::to_string(d), now,
                                          std::nullopt, archived ? std::optional<std::int64_t>(now) : std::nullopt));
        }
        fake.set_sessions(list);
        auto found = pass(fake);
        std::size_t status_requests = 0;
        // The comparison adds 1 for a status request and 0 for any other.
        for (const auto& r : fake.server().requests()) status_requests += r.path == "/session/status";
        EXPECT_EQ(status_requests, c.status_requests) << c.sessions << "/" << c.directories;
        if (c.error.empty()) {
            ASSERT_TRUE(found) << found.error();
            // Subtracting one is right because the case with an archived directory puts exactly
            // one session into it.
            EXPECT_EQ(found->size(), c.sessions - (c.archived_directories ? 1 : 0));
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), c.error);
        }
    }
}

// An answer that cannot be read ends the pass with an error, even when other sessions in it are
// well formed. A partial list would look as if the remaining sessions had ended.
TEST(OpenCodeDiscovery, BadAnswersFailTheWholePass) {
    const std::int64_t now = now_ms();
    // Takes a complete session and removes one key, so that the absent key is the sole cause of
    // the failure.
    auto without = [&](const char* key) {
        auto s = remote_session("ses_2", "/w", now);
        s.erase(key);
        return s;
    };
    struct Case {
        std::string name;
        std::string health;
        nlohmann::json sessions;
        std::string status;
        std::string error;  // empty: passes
    };
    const std::string healthy = R"({"healthy":true,"version":"1.19.5"})";
    const auto one = nlohmann::json::array({remote_session("ses_1", "/w", now)});
    // Besides the failures, the table records what is accepted: health and sessions may come as
    // arrays with their fields in order, and blanks may follow the JSON. Other text after it may
    // not, and a time of 1.5 is refused because times are integers.
    const Case cases[] = {
        {"unhealthy", R"({"healthy":false,"version":"1"})", one, "{}", "OpenCode server is unhealthy"},
        {"empty version", R"({"healthy":true,"version":""})", one, "{}", "OpenCode server is unhealthy"},
        {"health without version", R"({"healthy":true})", one, "{}", "Malformed OpenCode response"},
        {"health as an array", R"([true,"1.19.5"])", one, "{}", ""},
        {"health with trailing text", healthy + " x", one, "{}", "Malformed OpenCode response"},
        {"health with trailing blanks", healthy + " \n", one, "{}", ""},
        {"session without title", healthy, {remote_session("ses_1", "/w", now), without("title")}, "{}",
         "Malformed OpenCode response"},
        {"session without time", healthy, {without("time")}, "{}", "Malformed OpenCode response"},
        {"fractional time", healthy,
         {nlohmann::json{{"id", "ses_1"}, {"directory", "/w"}, {"title", "t"}, {"time", {{"created", 1.5}, {"updated", now}}}}},
         "{}", "Malformed OpenCode response"},
        {"session as an array", healthy, {{"ses_1", "/w", "t", nullptr, {now, now, nullptr}}}, "{}", ""},
        {"status without type", healthy, one, R"({"ses_1":{"attempt":1}})", "Malformed OpenCode response"},
        {"status list not an object", healthy, one, R"([])", "Malformed OpenCode response"},
    };
    for (const auto& c : cases) {
        FakeOpenCode fake;
        fake.set_health(c.health);
        fake.set_sessions(c.sessions);
        fake.set_status_body("/w", c.status);
        auto found = pass(fake);
        if (c.error.empty()) {
            ASSERT_TRUE(found) << c.name << ": " << found.error();
            // Each accepted case lists one session, so passing also means that the session was
            // read and not silently skipped.
            EXPECT_EQ(found->size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error(), c.error) << c.name;
        }
    }
}

// The list is read from one page, so a cursor is not followed. It is still checked for length:
// 4,097 characters, one above the limit, fail the pass.
TEST(OpenCodeDiscovery, ACursorOnTheListIsCheckedThenIgnored) {
    const std::int64_t now = now_ms();
    const std::string list = nlohmann::json::array({remote_session("ses_1", "/w", now)}).dump();
    for (const auto& [cursor, error] : std::vector<std::pair<std::string, std::string>>{
             {"next-page", ""}, {std::string(4097, 'c'), "OpenCode pagination cursor exceeds 4096 bytes"}}) {
        FakeOpenCode fake;
        fake.set_other([](const Request&) { return Response(404, "{}"); });
        // The override answers all three kinds of request itself. Any path other than the list and
        // health gets an empty object, which serves as a status table without entries.
        fake.set_override([&](const Request& r) {
            if (r.path == "/session") return Response(200, list, {{"x-next-cursor", cursor}});
            if (r.path == "/global/health") return Response(200, R"({"healthy":true,"version":"1"})");
            return Response(200, "{}");
        });
        auto found = pass(fake);
        std::size_t lists = 0;
        for (const auto& r : fake.server().requests()) lists += r.path == "/session";
        // Holds for both cursors: the good one leads to no second page, and the long one to no
        // repeated request.
        EXPECT_EQ(lists, 1u);
        if (error.empty()) {
            ASSERT_TRUE(found) << found.error();
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), error);
        }
    }
}

// The same broken reply is given to every request, so the pass meets it at the first one. Each
// kind has its own error, which tells a failed connection, a reply cut short, unreadable JSON and
// a refusal apart.
TEST(OpenCodeDiscovery, BrokenServersCrashNothing) {
    const std::vector<std::pair<std::string, Response>> cases = [] {
        std::vector<std::pair<std::string, Response>> out;
        Response garbage;
        // The length is given because the text contains a zero byte, at which a plain C string
        // would end. The 14 bytes are 3 unprintable ones, the 7 letters and 4 for the line breaks.
        garbage.raw = std::string("\xff\xfe\x00garbage\r\n\r\n", 14);
        out.emplace_back("OpenCode connection failed or timed out", garbage);
        Response cut(200, std::string(5000, '['));
        // The reply announces a longer body than the 100 bytes that arrive. The expected error is
        // therefore the failed read, raised before the brackets are parsed.
        cut.cut_after = 100;
        out.emplace_back("OpenCode response read failed", cut);
        out.emplace_back("Malformed OpenCode response", Response(200, std::string("\xff[\x01", 3)));
        out.emplace_back("OpenCode HTTP 401", Response(401, "Unauthorized"));
        return out;
    }();
    for (const auto& [error, response] : cases) {
        FakeOpenCode fake;
        fake.set_override([&](const Request&) { return response; });
        auto found = pass(fake);
        ASSERT_FALSE(found) << error;
        EXPECT_EQ(found.error(), error);
    }
}

// Arguments are the URL, the name and the password, each of which may be unset. Without a URL
// there is no connection, whatever the other two hold.
TEST(OpenCodeSettings, TheEnvironmentDecidesTheConnection) {
    EXPECT_FALSE(cache_from(std::nullopt, "x", "y").connection);
    // A URL ending in a question mark is refused. The rejection is recorded next to the absent
    // connection, so that a bad setting can be told from no setting.
    auto rejected = cache_from("http://127.0.0.1:1/?", std::nullopt, std::nullopt);
    EXPECT_FALSE(rejected.connection);
    EXPECT_TRUE(rejected.rejection);
    // An unset name falls back to opencode, and an unset password leaves the connection without
    // one.
    auto defaults = cache_from("http://127.0.0.1:1", std::nullopt, std::nullopt);
    ASSERT_TRUE(defaults.connection);
    EXPECT_EQ(defaults.connection->username(), "opencode");
    EXPECT_FALSE(defaults.connection->has_password());
    auto empty = cache_from("http://127.0.0.1:1", "", "");
    ASSERT_TRUE(empty.connection);
    EXPECT_EQ(empty.connection->username(), "");
    EXPECT_TRUE(empty.connection->has_password());
}

// ---- The real orvane ----------------------------------------------------------------------------

nlohmann::json orvane_list(const std::string& url, const std::string& password = "") {
    detection_testing::TempDir home;
    std::vector<std::string> env{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    if (!url.empty()) env.push_back("ORVANE_OPENCODE_URL=" + url);
    if (!password.empty()) env.push_back("ORVANE_OPENCODE_PASSWORD=" + password);
    auto ran = cli_testing::run_program(ORVANE_BINARY, {"list"}, env);
    EXPECT_EQ(ran.code, 0) << ran.err;
    return nlohmann::json::parse(ran.out);
}

// Keeps the rows of this provider, so sessions of other kinds that the binary finds on the machine
// do not affect the comparison. The argument is const, and indexing a const json value needs the
// key to exist already.
std::vector<std::pair<std::string, std::string>> opencode_rows(const nlohmann::json& listed) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : listed["sessions"]) {
        if (s["provider"] == "opencode") rows.emplace_back(s["id"], s["status"]);
    }
    return rows;
}

TEST(OpenCodeList, OrvaneListsTheServersSessions) {
    FakeOpenCode fake;
    const std::int64_t now = now_ms();
    fake.set_sessions(nlohmann::json::array({remote_session("ses_busy", "/w", now - DAY),
                                             remote_session("ses_idle", "/w", now - 5000),
                                             remote_session("ses_retry", "/w", now - DAY)}));
    fake.set_status("/w", {{"ses_busy", {{"type", "busy"}}}, {"ses_retry", {{"type", "retry"}}}});
    fake.set_other([](const Request&) { return Response(404, "{}"); });
    // The slash after the URL is allowed and must not end up doubled in the request paths, or the
    // fake would not recognize them.
    const auto listed = orvane_list(fake.url() + "/", "pw");
    EXPECT_EQ(opencode_rows(listed), (std::vector<std::pair<std::string, std::string>>{
                                         {"ses_busy?directory=%2Fw", "Working"},
                                         {"ses_idle?directory=%2Fw", "WaitingForInput"},
                                         {"ses_retry?directory=%2Fw", "Connecting"}}));
    // Checked on every request, health and status included, so a password applied to the list
    // alone would not pass.
    for (const auto& r : fake.server().requests()) EXPECT_EQ(r.authorization, "Basic b3BlbmNvZGU6cHc=");
}

TEST(OpenCodeList, AFailingServerOnlyTakesItsOwnSessionsAway) {
    FakeOpenCode refusing;
    refusing.set_override([](const Request&) { return Response(401, "Unauthorized"); });
    EXPECT_TRUE(opencode_rows(orvane_list(refusing.url())).empty());

    // A server that never answers: each request gives up on its own, the list still comes.
    FakeOpenCode silent;
    // The reply is held back for an hour, far longer than the test could wait. It gets past this
    // point only because the binary gives up on the request by itself and still prints its list.
    silent.set_override([](const Request&) {
        Response r(200, "{}");
        r.delay = std::chrono::hours(1);
        return r;
    });
    EXPECT_TRUE(opencode_rows(orvane_list(silent.url())).empty());

    // Unset or refused URLs ask nothing.
    EXPECT_TRUE(opencode_rows(orvane_list("")).empty());
    // A server that would answer is given with a refused URL, so the count of zero shows that the
    // URL was rejected before anything was sent.
    FakeOpenCode unasked;
    EXPECT_TRUE(opencode_rows(orvane_list(unasked.url() + "/?")).empty());
    EXPECT_EQ(unasked.server().request_count(), 0u);
}

// Follows one session through three answers of the server while the watch command runs as a
// separate process. The two meet only in the output file, which the test reads again and again.
TEST(OpenCodeList, WatchFollowsTheServersAnswers) {
    FakeOpenCode fake;
    const std::int64_t now = now_ms();
    fake.set_sessions(nlohmann::json::array({remote_session("ses_1", "/w", now - 5000)}));
    detection_testing::TempDir home;
    const std::string out = (home.path() / "watch.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The argument and environment arrays below hold pointers into these strings, so the vector
    // must not change until the process has been started. Both arrays end with a null pointer, as
    // spawning requires.
    std::vector<std::string> text{ORVANE_BINARY, "watch", "HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                  "ORVANE_OPENCODE_URL=" + fake.url()};
    std::vector<char*> argv{text[0].data(), text[1].data(), nullptr};
    std::vector<char*> envp{text[2].data(), text[3].data(), text[4].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(testing::spawn_in_group(&pid, ORVANE_BINARY, &actions, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The status of ses_1 in each event line written so far.
    const auto statuses = [&] {
        std::vector<std::string> seen;
        std::istringstream lines(testing::read_file(out));
        for (std::string line; std::getline(lines, line);) {
            // The file is read while the process is still writing, so the last line may be half
            // finished. With exceptions turned off, such a line yields a value that is not an
            // object; it is skipped and read in full on a later call.
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.contains("session") && event["session"].value("provider", "") == "opencode") {
                seen.push_back(event["session"].value("status", ""));
            }
        }
        return seen;
    };
    // Waits until count states have been written, for at most 30 seconds. Reaching the deadline is
    // not reported here; the comparison at the end then shows which states are absent.
    const auto wait_for = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (statuses().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    // Each change waits for the line of the state before it. Without these waits the server could
    // move on between two passes, and the watch would miss a state.
    wait_for(1);
    fake.set_status("/w", {{"ses_1", {{"type", "busy"}}}});
    wait_for(2);
    // With its entry gone the session counts as idle again. It remains listed because its last
    // update is seconds old, well within the 30 minutes.
    fake.set_status("/w", nlohmann::json::object());
    wait_for(3);
    // The process group is ended before waitpid, which would otherwise block on a command that
    // keeps running. The output is compared afterwards, when the process can no longer add to it.
    testing::end_group(pid);
    ::waitpid(pid, nullptr, 0);
    // The comparison is exact, so passes that find an unchanged status must not write another line
    // for the session.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"WaitingForInput", "Working", "WaitingForInput"}));
}

}  // namespace
}  // namespace orvane::opencode
