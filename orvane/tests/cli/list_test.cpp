#include "Common/Needs.hpp"
#include "cli/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "claude/hooks.hpp"
#include "cli/session_json.hpp"
#include "orvane_run.hpp"
#include "testing/process_group.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using session::enrichment::Session;
using session::source::SessionProvider;
using session::SessionStatus;

// The key is built from the provider and the id given here, so a test that changes `id` or
// `provider` afterwards leaves `sessionKey` pointing at the old pair. Fields not set here keep
// their defaults, which is why each test sets the status, path or count it filters on.
Session bare(SessionProvider provider = SessionProvider::ClaudeCode, std::string id = "0a1b2c3d-0000-4000-8000-000000000001") {
    Session s;
    s.id = id;
    s.sessionKey = std::string(session::source::json_name(provider)) + ":" + id;
    s.provider = provider;
    s.sessionName = "proj";
    s.projectPath = "/home/ann/proj";
    return s;
}

// ---- the list filters --------------------------------------------------------------------------

TEST(ListFilters, ProjectIsACaseSensitiveSubstringAndStatusIgnoresAsciiCase) {
    // An absent filter and an empty one differ, and the two filters differ in turn. An empty
    // project is a substring of every path and keeps the session, while an empty status is
    // compared as a whole name, equals none and drops it. "/Users/a/proj-x/" fails because the
    // stored path has no trailing slash. When both are given, both must match.
    Session working = bare();
    working.projectPath = "/Users/a/proj-x";
    working.status = SessionStatus::Working;
    struct Case {
        std::optional<std::string> project, status;
        bool kept;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {"", std::nullopt, true},
        {"proj", std::nullopt, true},
        {"PROJ", std::nullopt, false},
        {"/Users/a/proj-x/", std::nullopt, false},
        {std::nullopt, "working", true},
        {std::nullopt, "WORKING", true},
        {std::nullopt, "Working", true},
        {std::nullopt, " Working", false},
        {std::nullopt, "\"Working\"", false},
        {std::nullopt, "", false},
        {std::nullopt, "NeedsPermission", false},
        {std::nullopt, "wORKİNG", false},  // only ASCII letters fold
        {"proj", "working", true},
        {"proj", "connecting", false},
        {"nope", "working", false},
    };
    // An absent filter prints as "-", so a failure message tells it apart from an empty one, which
    // prints as nothing.
    for (const auto& c : cases)
        EXPECT_EQ(list::keeps(working, c.project, c.status), c.kept)
            << c.project.value_or("-") << " / " << c.status.value_or("-");

    // A status has to match in full: "waiting" is a prefix of the folded name "waitingforinput"
    // and still keeps nothing.
    Session waiting = bare();
    waiting.status = SessionStatus::WaitingForInput;
    EXPECT_TRUE(list::keeps(waiting, std::nullopt, "waitingforinput"));
    EXPECT_FALSE(list::keeps(waiting, std::nullopt, "waiting"));
}

TEST(ListFilters, DocumentKeepsOrderAndChoosesTheForm) {
    std::vector<Session> sessions;
    for (const char* project : {"/w/one", "/x/two", "/w/three"}) {
        // Skipping three characters drops the leading "/w/" or "/x/", so "/w/one" gives the id
        // "id-one" and "/x/two" gives "id-two".
        Session s = bare(SessionProvider::Codex, std::string("id-") + (project + 3));
        s.projectPath = project;
        s.messageCount = 2;
        sessions.push_back(std::move(s));
    }
    // The filter "/w/" drops the middle session, so the result shows both that the gap closes and
    // that the remaining two stay in input order. The last argument chooses the compact form,
    // which leaves out `messageCount` although each session has it set to 2.
    const auto compact = list::document(sessions, {}, "/w/", std::nullopt, true);
    ASSERT_EQ(compact["sessions"].size(), 2u);
    EXPECT_EQ(compact["sessions"][0]["id"], "id-one");
    EXPECT_EQ(compact["sessions"][1]["id"], "id-three");
    EXPECT_FALSE(compact["sessions"][0].contains("messageCount"));

    const auto full = list::document(sessions, {}, std::nullopt, std::nullopt, false);
    ASSERT_EQ(full["sessions"].size(), 3u);
    EXPECT_EQ(full["sessions"][1]["messageCount"], 2u);
    // The empty status is passed on as a real filter that matches nothing. Were it treated like an
    // absent one, all three sessions would come back.
    EXPECT_TRUE(list::document(sessions, {}, std::nullopt, "", true)["sessions"].empty());
}


// ---- the real program ----------------------------------------------------------------------------

using cli_testing::OrvaneHome;
using cli_testing::Ran;

// These ids name the transcript files and also go into the expected JSON text, so they must stay
// free of characters that JSON would escape.
constexpr const char* SA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* SB = "bbbbbbbb-0000-4000-8000-00000000000b";

// Spliced unchanged into documents compared byte for byte, so the keys must stand in the order the
// program prints them. The count stays 0 even in the tests with two live agents, because those run
// on the default backend; the legacy test checks its own count.
constexpr const char* EMPTY_DIAGNOSTICS =
    R"({"claudeProcessesFound":0,"fdaLikelyNeeded":false,"hiddenClaudeSessions":[],"processesWithCwd":0})";

// A repeated key counts as a parse failure, so output that names a field twice does not pass
// unnoticed. On failure the check is recorded without stopping the test and a default value is
// returned, so callers that go on to look inside should assert on the shape first.
support::json::Value parse_document(const std::string& text) {
    auto value = support::json::parse_value(text, support::json::Duplicates::Fail);
    EXPECT_TRUE(value) << text;
    return value ? *value : support::json::Value();
}

// The modification text depends on the clock; the rest of a session object does not.
support::json::Value without_modified(support::json::Value document) {
    // The document is taken by value, so the caller's copy keeps its times. The type is checked
    // before the field is removed; otherwise a missing or malformed time would vanish from the
    // comparison.
    for (auto& session : document["sessions"]) {
        EXPECT_TRUE(session["modified"].is_string());
        session.erase("modified");
    }
    return document;
}

// Both layouts are compared as exact text, including the final newline. The pretty layout is asked
// for with the flag before and after the subcommand, and both orders must give the same result.
TEST(ListProgram, NoAgentsGiveAnEmptySessionListBesideTheDiagnostics) {
    OrvaneHome home;
    const Ran compact = home.run({"list", "--compact"});
    EXPECT_EQ(compact.code, 0) << compact.err;
    EXPECT_EQ(compact.out, std::string(R"({"diagnostics":)") + EMPTY_DIAGNOSTICS + R"(,"sessions":[]})" + "\n");
    EXPECT_EQ(compact.err, "");

    for (const auto& args : std::vector<std::vector<std::string>>{{"list", "--pretty"}, {"--pretty", "list"}}) {
        const Ran pretty = home.run(args);
        EXPECT_EQ(pretty.code, 0) << pretty.err;
        EXPECT_EQ(pretty.out,
                  "{\n"
                  "  \"diagnostics\": {\n"
                  "    \"claudeProcessesFound\": 0,\n"
                  "    \"fdaLikelyNeeded\": false,\n"
                  "    \"hiddenClaudeSessions\": [],\n"
                  "    \"processesWithCwd\": 0\n"
                  "  },\n"
                  "  \"sessions\": []\n"
                  "}\n");
    }
}

// A `claude` that leaves a process of its own behind, which keeps writing into the home: once the
// run is over, the test's run of `orvane` has ended that too, so nothing writes into the home the
// test removes next.
TEST(ListProgram, NothingTheRunStartedOutlivesIt) {
    OrvaneHome home;
    const fs::path left = home.path() / "left-behind";
    const fs::path claude = home.claude().dir() / "claude";
    // The background shell gets the path as `$1`, writes its own pid there and then loops 3000
    // times with a 0.2 s sleep, about ten minutes. Its standard streams go to /dev/null so it does
    // not hold the run's pipes open. The foreground part waits until the pid file has content
    // before it prints an empty listing, so the pid is on disk by the time `orvane` has its
    // answer.
    detection_testing::write_file(
        claude, "#!/bin/sh\n"
                "/bin/sh -c 'echo $$ > \"$1\"; i=0; while [ $i -lt 3000 ]; do : > \"$1.written\"; /bin/sleep 0.2; "
                "i=$((i + 1)); done' writer '" + left.string() + "' < /dev/null > /dev/null 2>&1 &\n"
                "while [ ! -s '" + left.string() + "' ]; do /bin/sleep 0.01; done\n"
                "echo '[]'\n");
    // The file was written as plain text; without the execute permission it could not be started
    // as `claude`.
    fs::permissions(claude, fs::perms::owner_all);

    const Ran ran = home.run({"list", "--compact"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // An empty file means the script did not get as far as starting its writer. Stopping here also
    // keeps `std::stol` from throwing on empty text.
    const std::string writer = detection_testing::read_file(left);
    ASSERT_FALSE(writer.empty()) << "the agents were not listed";
    const pid_t pid = static_cast<pid_t>(std::stol(writer));
    // The process may take a moment to disappear, hence the polling. The limit of 60 s is far
    // below the writer's ten minutes, so a writer that was left alone would still be running at
    // the deadline and fail the check, not pass by finishing on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (orvane::testing::process_runs(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(orvane::testing::process_runs(pid)) << "the process `claude` left runs on";
}

// A listing that cannot be parsed must fail the whole run: exit code 1, nothing on standard output
// that a reader could take for an empty list, and a single object with the one key `error` on
// standard error.
TEST(ListProgram, AFailedPassPrintsOnlyTheErrorDocument) {
    OrvaneHome home;
    home.claude().set_listing("this is not JSON");
    const Ran ran = home.run({"list", "--compact"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    const auto error = parse_document(ran.err);
    ASSERT_TRUE(error.is_object()) << ran.err;
    EXPECT_EQ(error.size(), 1u);
    EXPECT_TRUE(error.value("error", "").starts_with("Failed to detect sessions: ")) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << "one compact line";
}

// With CLAUDE_CONFIG_DIR set, Claude Code keeps its registry, its per-agent records and its
// transcripts there: the session is listed with what its record and transcript say.
TEST(ListProgram, ClaudeCodesFolderFollowsTheConfigurationVariable) {
    OrvaneHome home(OrvaneHome::MovedConfig{});
    home.start_agent(SA, "work-a", "fix the tests", "Done.");
    home.list_agents({"idle"});
    const Ran ran = home.run({"list"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const auto document = parse_document(ran.out);
    ASSERT_EQ(document["sessions"].size(), 1u) << ran.out;
    const auto& session = document["sessions"][0];
    EXPECT_EQ(session["entrypoint"], "cli") << ran.out;
    EXPECT_EQ(session["firstPrompt"], "fix the tests") << ran.out;
    EXPECT_EQ(session["latestMessage"], "Done.") << ran.out;
    EXPECT_EQ(session["messageCount"], 2) << ran.out;
    // The default folder must not exist at all, so the prompt, message and count above cannot have
    // come from there.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".claude" / "projects"));
}

// A transcript whose records are dated where the time type cannot reach reads as one whose dates
// are not times at all: the same document, no abort (the sanitizers end the run on an overflow).
TEST(ListProgram, RecordsDatedOutsideTheTimeRangeReadAsUndated) {
    OrvaneHome home;
    auto& agent = home.start_agent(SA, "work-a", "fix the tests", "Done.");
    home.list_agents({"idle"});
    // The transcript is found by the session's id, so replacing this file changes what the program
    // reads for the running agent.
    const fs::path transcript = home.project_folder(agent.cwd) / (std::string(SA) + ".jsonl");
    // Taken once and put back after every rewrite, because the modification time is part of the
    // printed document. With a fresh time for each date, documents that should be equal would
    // differ in that field.
    const auto written = std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - std::chrono::minutes(10));
    const auto dated = [&](const std::string& when) {
        const auto record = [&](const char* type, const char* uuid, const support::json::Value& message) {
            return support::json::write(support::json::Value{
                       {"type", type}, {"uuid", uuid}, {"timestamp", when}, {"message", message}}) +
                   "\n";
        };
        // All three records carry the same date, so no usable time from another record can stand
        // in for it. The last one is a user message after the reply, which leaves the conversation
        // on an unanswered prompt.
        detection_testing::write_file(
            transcript, record("user", "u1", {{"role", "user"}, {"content", "fix the tests"}}) +
                            record("assistant", "a1",
                                   {{"role", "assistant"}, {"model", "claude-x"},
                                    {"content", support::json::Value::array({{{"type", "text"}, {"text", "Done."}}})}}) +
                            record("user", "u2", {{"role", "user"}, {"content", "and the docs?"}}));
        fs::last_write_time(transcript, written);
        std::vector<std::string> documents;
        // Both forms are collected, so the comparisons below cover the full and the compact
        // document together.
        for (const auto& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--compact"}}) {
            const Ran ran = home.run(args);
            EXPECT_EQ(ran.code, 0) << when << ": " << ran.err;
            EXPECT_EQ(ran.err, "") << when;
            documents.push_back(ran.out);
        }
        return documents;
    };
    const auto undated = dated("not a time");
    // A signed 64-bit count of nanoseconds from 1970 reaches about 292 years either way, from
    // September 1677 to April 2262. The dates 1677-01-01 and 2263-01-01 therefore lie just outside
    // it, and the others far outside.
    for (const std::string when : {"0001-01-01T00:00:00.000Z", "1000-12-13T10:00:00.000Z", "1677-01-01T00:00:00.000Z",
                                   "2263-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z"}) {
        EXPECT_EQ(dated(when), undated) << when;
    }
    // These two dates lie just inside the range. They are real times and may be shown differently
    // from undated records, so they are not compared with `undated`; what matters is that the runs
    // inside `dated` exit with 0 and print no error.
    for (const std::string when : {"1678-01-01T00:00:00.000Z", "2262-01-01T00:00:00.000Z"}) {
        EXPECT_EQ(dated(when).size(), 2u) << when;
    }
}

// Two live agents shared by the tests below, with builders for the exact text expected of each.
// The pids and folders are known only once the agents run, so the expected text is formatted from
// them and not written out as constants.
class ListAgents : public ::testing::Test {
protected:
    // The states are given in the order the agents were started: "busy" goes to the first, which
    // is listed as Working, and "idle" to the second, which is listed as WaitingForInput. The
    // second prompt opens with a reminder block so that the full document can show it being
    // stripped.
    ListAgents()
        : a_(home_.start_agent(SA, "work-a", "fix the tests", "Done.")),
          b_(home_.start_agent(SB, "work-b", "<system-reminder>ctx</system-reminder> write docs", "Written.")) {
        home_.list_agents({"busy", "idle"});
    }

    // Doubled braces are how the format string writes a literal brace. The keys are in byte order,
    // as the program prints them, and the folder goes in unescaped, so it must not contain quotes
    // or backslashes.
    std::string compact_a() const {
        return fmt::format(
            R"({{"agentKind":"root","canOpen":true,"canRename":true,"canStop":true,"entrypoint":"cli","id":"{}",)"
            R"("kind":"interactive","pid":{},"projectPath":"{}","provider":"claudeCode","sessionKey":"claudeCode:{}",)"
            R"("sessionName":"work-a","sourceHealth":"fresh","status":"Working","surface":"claudeCode"}})",
            SA, a_.pid(), a_.cwd.string(), SA);
    }
    std::string compact_b() const {
        return fmt::format(
            R"({{"agentKind":"root","canOpen":true,"canRename":true,"canStop":true,"entrypoint":"cli","id":"{}",)"
            R"("kind":"interactive","pid":{},"projectPath":"{}","provider":"claudeCode","sessionKey":"claudeCode:{}",)"
            R"("sessionName":"work-b","sourceHealth":"fresh","status":"WaitingForInput","surface":"claudeCode"}})",
            SB, b_.pid(), b_.cwd.string(), SB);
    }
    // A comma goes before each entry but the first. With no entries the text ends in
    // `"sessions":[]}`, the same as the document printed when no agents run.
    std::string compact_document(const std::vector<std::string>& sessions) const {
        std::string text = std::string(R"({"diagnostics":)") + EMPTY_DIAGNOSTICS + R"(,"sessions":[)";
        for (std::size_t i = 0; i < sessions.size(); ++i) text += (i ? "," : "") + sessions[i];
        return text + "]}\n";
    }

    // Must stay declared before the two references: members are initialised in declaration order,
    // and both references come from calls on this object. The first is still used after the second
    // agent starts, so the home has to keep its agents at fixed addresses.
    OrvaneHome home_;
    OrvaneHome::Agent& a_;
    OrvaneHome::Agent& b_;
};

TEST_F(ListAgents, CompactDocumentOfTwoLiveSessions) {
    const Ran ran = home_.run({"list", "--compact"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, compact_document({compact_a(), compact_b()}));
    EXPECT_EQ(ran.err, "");

    // The two flags are independent: one chooses which fields appear, the other the layout. The
    // result must therefore equal the compact document parsed and written again in the pretty
    // layout.
    const Ran pretty = home_.run({"list", "--compact", "--pretty"});
    ASSERT_EQ(pretty.code, 0) << pretty.err;
    EXPECT_EQ(pretty.out, support::json::write(parse_document(ran.out), support::json::Layout::Pretty) + "\n");
    // The comparison above uses the program's own writer for the expected text, so this pins the
    // indentation itself: six spaces for a key inside an entry of `sessions`.
    EXPECT_NE(pretty.out.find("\n      \"agentKind\": \"root\",\n"), std::string::npos) << pretty.out;
}

TEST_F(ListAgents, FullDocumentAddsPromptsCountsAndTheLatestMessage) {
    const Ran ran = home_.run({"list"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    auto document = parse_document(ran.out);
    // The transcripts were written ten minutes ago; their modification time is shown.
    for (const auto& session : document["sessions"]) {
        const auto modified = support::time::parse_rfc3339(session.value("modified", ""));
        ASSERT_TRUE(modified) << session.dump();
        // The lower bound is the ten minutes by which the transcripts were dated back, 600,000 ms.
        // The upper one allows a further minute for starting the agents and running the program.
        const auto age_ms = detection_testing::now_ms() - support::time::to_unix_millis(*modified);
        EXPECT_GE(age_ms, 600'000);
        EXPECT_LT(age_ms, 660'000);
    }
    // The full form is expected to be the compact one plus three fields, and `modified`, which was
    // checked above and is removed before the comparison. For the second agent the reminder block
    // and the space after it are gone, leaving "write docs".
    auto full_a = parse_document(compact_a());
    full_a["firstPrompt"] = "fix the tests";
    full_a["latestMessage"] = "Done.";
    full_a["messageCount"] = 2;
    auto full_b = parse_document(compact_b());
    full_b["firstPrompt"] = "write docs";
    full_b["latestMessage"] = "Written.";
    full_b["messageCount"] = 2;
    support::json::Value expected = parse_document(compact_document({}));
    expected["sessions"] = support::json::Value::array({full_a, full_b});
    EXPECT_EQ(without_modified(document), expected);
    // Printed as written by the one writer, keys in byte order.
    EXPECT_EQ(ran.out, support::json::write(parse_document(ran.out)) + "\n");
}

// The same filter rules as in the direct tests, now through the command line, where an empty
// argument must arrive as an empty filter and not as an absent one. In the last case "work-"
// matches both projects and the status then leaves only the first. A filter that matches nothing
// still exits with 0 and prints the usual document with an empty list.
TEST_F(ListAgents, ProjectAndStatusFilters) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> sessions;
    };
    const std::vector<Case> cases{
        {{"--status", "working"}, {compact_a()}},
        {{"--status", "WAITINGFORINPUT"}, {compact_b()}},
        {{"--status", "NeedsPermission"}, {}},
        {{"--status", ""}, {}},
        {{"--project", ""}, {compact_a(), compact_b()}},
        {{"--project", "work-b"}, {compact_b()}},
        {{"--project", "WORK-B"}, {}},
        {{"--project", "work-", "--status", "Working"}, {compact_a()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"list", "--compact"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran ran = home_.run(args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, compact_document(c.sessions)) << c.args.back();
    }
}

TEST_F(ListAgents, TheLegacyBackendListsTheLiveProcessesToo) {
    // The process scan sees every `claude` on the machine, so only the sessions are compared.
    const Ran ran = home_.run({"list", "--compact"}, "legacy");
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const auto document = parse_document(ran.out);
    ASSERT_EQ(document["sessions"].size(), 2u) << ran.out;
    // A set, because the order of the scan is not part of this check. Together with the size of 2
    // asserted above, equality at the end means each agent appears exactly once.
    std::set<std::uint32_t> pids;
    for (const auto& session : document["sessions"]) {
        pids.insert(session["pid"].get<std::uint32_t>());
        EXPECT_EQ(session["provider"], "claudeCode");
        // Both agents are expected to be waiting, including the one the agents listing calls busy.
        EXPECT_EQ(session["status"], "WaitingForInput");
        EXPECT_FALSE(session.contains("firstPrompt"));
    }
    EXPECT_EQ(pids, (std::set<std::uint32_t>{a_.pid(), b_.pid()}));
    // A lower bound, since any other `claude` on the machine raises the count.
    EXPECT_GE(document["diagnostics"]["claudeProcessesFound"].get<std::uint32_t>(), 2u);
}

// A Claude Code that was killed while busy leaves its record behind, and the agents listing may
// still name it; while its parent has not collected it, it is a zombie. It is no session.
TEST(ListProgram, AKilledAgentHeldUnreapedIsNoSession) {
    OrvaneHome home;
    auto& agent = home.start_agent("eeeeeeee-0000-4000-8000-00000000000e", "work-e", "go", "ok");
    home.list_agents({"busy"});
    // Runs the program anew on each call. The first call must find one session, so that the zero
    // after the kill is due to the kill and not to an agent that was never listed.
    const auto listed = [&] { return parse_document(home.run({"list", "--compact"}).out)["sessions"].size(); };
    ASSERT_EQ(listed(), 1u);

    // The agents listing is left as it was and still names the process as busy, so the program has
    // to notice for itself that it is dead. Collecting the process here would remove the zombie
    // this test is about.
    agent.process->end_unreaped();
    EXPECT_EQ(listed(), 0u);
}

// In a pid namespace pid 2 is no kernel thread starter but an ordinary process: what it starts is
// scanned like everything else.
TEST(ListProgram, InAPidNamespaceTheChildrenOfPidTwoAreScannedToo) {
    OrvaneHome home;
    detection_testing::TempDir dir;
    // A copy of `sleep` under this name, because the kernel takes a process's `comm` from the name
    // of the file executed, and the script below waits until pid 3 reads as `claude`. The inner
    // shell stays in `wait`, so pid 2 lives on as its parent. The script saves the exit code of
    // `orvane` before the `kill`, which would otherwise replace it.
    const auto claude = testing::install_copy("/bin/sleep", dir / "bin" / "claude");
    // This shell is pid 1, the shell it starts first pid 2, and that one's `claude` pid 3.
    const std::string script =
        "sh -c '\"$0\" 300 & wait' \"$2\" &\n"
        // Shell built-ins only until then, so no other process can take pid 3.
        "tries=0\n"
        "until [ -e /proc/3/comm ] && read comm < /proc/3/comm && [ \"$comm\" = claude ]; do\n"
        "  tries=$((tries + 1)); [ $tries -lt 10000000 ] || exit 3\n"
        "done\n"
        "\"$1\" list --compact; code=$?; kill 3 2; exit $code\n";
    // The script and the probes start `sh` and `true` by bare name, so they need a search path.
    auto env = home.env("legacy");
    env.push_back("PATH=/usr/bin:/bin");
    // Each namespace needs the one before it: the first refused is the one to name.
    const std::pair<std::vector<std::string>, const char*> probes[] = {
        {{"--user", "--map-root-user", "true"}, "a user namespace"},
        {{"--user", "--map-root-user", "--pid", "--fork", "true"}, "a pid namespace"},
        {{"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "true"}, "a /proc of the pid namespace's own"},
    };
    // Each probe adds one flag group to the one before. The text handed on is empty when the probe
    // exits with 0; otherwise it names the step and carries the error that `unshare` printed.
    for (const auto& [flags, what] : probes) {
        const Ran probe = cli_testing::run_program("/usr/bin/unshare", flags, env);
        TOVRIN_NEED_MACHINE(probe.code != 0 ? std::string(what) + ": " + probe.err : "");
    }
    // `--fork` makes the shell the first process of the new pid namespace, and `--mount-proc`
    // gives it a matching /proc; without that, /proc/3 would be a process of the outer system.
    // After the script come `$0`, then the program as `$1` and the `claude` copy as `$2`.
    const Ran ran = cli_testing::run_program("/usr/bin/unshare",
                                {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                 script, "namespace", ORVANE_BINARY, claude.string()},
                                env);
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto document = parse_document(ran.out);
    // An exact count works here, unlike in the other legacy test, because processes outside the
    // namespace cannot be seen from within it.
    EXPECT_EQ(document["diagnostics"]["claudeProcessesFound"], 1u) << ran.out;
}

// Several projects in one pass: each project's own permission rules, the user's settings and the
// hook records are read once for the pass and each still decides only its own sessions.
TEST(ListProjects, EachProjectKeepsItsOwnRulesWithinOnePass) {
    using namespace detection_testing;
    struct Project {
        std::string id;
        std::string folder;
        std::string settings_file;  // in the project's .claude folder, "" for none
        std::string settings;
        std::string status;
        std::optional<std::string> pending_tool;
    };
    // Every session has the same unanswered call, `make all` through Bash, so only the rules
    // differ. `Bash(make:*)` and plain `Bash` allow it and the session is Working; no settings, or
    // a rule for Read alone, leave it waiting on Bash. Allowing and refusing projects alternate,
    // so rules carried over from one to the next would show as a wrong status.
    const std::vector<Project> projects{
        {"dddddddd-0000-4000-8000-00000000000a", "work-a", "settings.json",
         R"j({"permissions":{"allow":["Bash(make:*)"]}})j", "Working", std::nullopt},
        {"dddddddd-0000-4000-8000-00000000000b", "work-b", "", "", "NeedsAttention", "Bash"},
        {"dddddddd-0000-4000-8000-00000000000c", "work-c", "settings.local.json", R"({"permissions":{"allow":["Bash"]}})",
         "Working", std::nullopt},
        {"dddddddd-0000-4000-8000-00000000000d", "work-d", "settings.json", R"({"permissions":{"allow":["Read"]}})",
         "NeedsAttention", "Bash"},
        // Allowed by its rules, but the hooks recorded a prompt still open for another tool.
        {"dddddddd-0000-4000-8000-00000000000e", "work-e", "settings.json", R"({"permissions":{"allow":["Bash"]}})",
         "NeedsAttention", "Edit"},
    };
    OrvaneHome home;
    // The call is dated one second after the prompt, both about ten minutes back, and no result
    // follows it in the transcript.
    const std::int64_t old = now_ms() - 600'000;
    for (const auto& p : projects) {
        const auto& agent = home.start_agent(p.id, p.folder, "build it", "unused");
        const fs::path transcript = home.project_folder(agent.cwd) / (p.id + ".jsonl");
        write_file(transcript, user_line("build it", old) +
                                   assistant_tool_line("Bash", "toolu_1", R"({"command":"make all"})", old + 1000));
        // Has to come after the write, which sets the modification time to now. The 600 seconds
        // match the dates inside the records.
        set_age(transcript, 600);
        if (!p.settings_file.empty()) write_file(agent.cwd / ".claude" / p.settings_file, p.settings);
    }
    // The user's settings install the hooks; one session has an open prompt recorded.
    auto settings = claude::hooks::configured(support::json::Value::object(), "/usr/local/bin/orvane");
    ASSERT_TRUE(settings) << settings.error();
    write_file(home.path() / ".claude" / "settings.json", support::json::write(*settings));
    claude::hooks::PendingPermission open;
    open.tool_name = "Edit";
    open.requested_at = now_ms();
    // The state file is found by session id, so the open Edit prompt belongs to the last project
    // alone, and it must win over that project's rule allowing Bash.
    write_file(home.path() / ".claude" / "orvane" / "hooks" / (projects.back().id + ".json"),
               claude::hooks::write_state({{open}, {}}));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "--compact"}}) {
        // The process scan sees every `claude` on the machine: only these sessions are compared.
        const Ran ran = home.run(args, "legacy");
        ASSERT_EQ(ran.code, 0) << ran.err;
        const auto document = parse_document(ran.out);
        for (const auto& p : projects) {
            // Looked up by id, as the list may hold sessions from elsewhere on the machine in any
            // position.
            const auto found = std::find_if(document["sessions"].begin(), document["sessions"].end(),
                                            [&](const auto& s) { return s["id"] == p.id; });
            ASSERT_NE(found, document["sessions"].end()) << p.folder << ran.out;
            EXPECT_EQ((*found)["status"], p.status) << p.folder << " " << args.back();
            if (p.pending_tool) {
                EXPECT_EQ(found->value("pendingToolName", ""), *p.pending_tool) << p.folder << " " << args.back();
            } else {
                // The field must be absent, not empty; reading it with a default of "" would not
                // tell the two apart.
                EXPECT_FALSE(found->contains("pendingToolName")) << p.folder << " " << args.back();
            }
        }
    }
}


// Claude Code reads its settings through links: a dotfile manager's link (stow, chezmoi), a file
// of home-manager's store with several hard links, a linked folder above the file, a home reached
// through /home -> /var/home. A call its rules allow runs without asking and is not shown as
// waiting, with either backend; the hooks installed in such a file are seen too.
TEST(ListProjects, RulesReachedThroughLinksAreRead) {
    using namespace detection_testing;
    const std::string id = "dddddddd-0000-4000-8000-0000000000f1";
    const std::string allow = R"j({"permissions":{"allow":["Bash(make:*)"]}})j";
    const std::string read_only = R"({"permissions":{"allow":["Read"]}})";
    // Holds a reference to the home of one loop round, so it must not outlive that round. The home
    // itself is constant: a case changes files on disk, or `home_env`, but not the fixture.
    struct Setup {
        const OrvaneHome& home;
        fs::path project;
        fs::path dotfiles;
        // The HOME a run is given; the real one unless a case reaches it through a link.
        fs::path home_env;
    };
    // Puts `text` at `real` and makes `seen` a symbolic link to it.
    const auto link_file = [](const fs::path& real, const fs::path& seen, const std::string& text) {
        // `seen` must not exist yet, as creating a link over an existing name throws.
        write_file(real, text);
        fs::create_directories(seen.parent_path());
        fs::create_symlink(real, seen);
    };
    // Moves a folder away and leaves a link to it in its place.
    const auto link_folder = [](const fs::path& folder, const fs::path& real) {
        // Creating the folder first lets a case link one that may not exist yet. Only the parent
        // of `real` is made, since the rename puts the folder itself there, and the link can take
        // the old name only after the rename has freed it.
        fs::create_directories(folder);
        fs::create_directories(real.parent_path());
        fs::rename(folder, real);
        fs::create_directory_symlink(real, folder);
    };
    struct Case {
        std::string name;
        std::function<void(Setup&)> arrange;
        std::string status_cli;
        std::string status_legacy;
        std::optional<std::string> pending_tool;
    };
    const std::vector<Case> cases{
        {"user settings file is a link",
         [&](Setup& s) { link_file(s.dotfiles / "settings.json", s.home.claude_dir() / "settings.json", allow); },
         "Working", "Working", std::nullopt},
        {"user settings file has two hard links",
         [&](Setup& s) {
             // Both names refer to the same file, so nothing about the settings path says link;
             // only the link count of 2 differs from an ordinary file.
             write_file(s.dotfiles / "store-settings.json", allow);
             fs::create_hard_link(s.dotfiles / "store-settings.json", s.home.claude_dir() / "settings.json");
         },
         "Working", "Working", std::nullopt},
        {"user local settings file is a link",
         [&](Setup& s) { link_file(s.dotfiles / "local.json", s.home.claude_dir() / "settings.local.json", allow); },
         "Working", "Working", std::nullopt},
        {"configuration folder is a link",
         [&](Setup& s) {
             // The settings are written before the folder moves, so they travel with it and are
             // then reached through the link.
             write_file(s.home.claude_dir() / "settings.json", allow);
             link_folder(s.home.claude_dir(), s.dotfiles / "claude");
         },
         "Working", "Working", std::nullopt},
        {"home reached through a link",
         [&](Setup& s) {
             // The files stay at the real path and only the HOME handed to the program changes, so
             // paths built from HOME differ in spelling from the folder the agent was started in.
             write_file(s.home.claude_dir() / "settings.json", allow);
             s.home_env = s.dotfiles / "var-home";
             fs::create_directories(s.dotfiles);
             fs::create_directory_symlink(s.home.path(), s.home_env);
         },
         "Working", "Working", std::nullopt},
        {"project settings file is a link",
         [&](Setup& s) { link_file(s.dotfiles / "project.json", s.project / ".claude" / "settings.json", allow); },
         "Working", "Working", std::nullopt},
        {"project local settings file has two hard links",
         [&](Setup& s) {
             write_file(s.dotfiles / "project-local.json", allow);
             fs::create_directories(s.project / ".claude");
             fs::create_hard_link(s.dotfiles / "project-local.json", s.project / ".claude" / "settings.local.json");
         },
         "Working", "Working", std::nullopt},
        {"project's .claude folder is a link",
         [&](Setup& s) {
             write_file(s.project / ".claude" / "settings.json", allow);
             link_folder(s.project / ".claude", s.dotfiles / "project-claude");
         },
         "Working", "Working", std::nullopt},
        // What the linked file says still decides: a rule for another tool lets the call wait.
        {"linked settings that do not allow the call",
         [&](Setup& s) { link_file(s.dotfiles / "settings.json", s.home.claude_dir() / "settings.json", read_only); },
         "NeedsAttention", "NeedsAttention", "Bash"},
        // The hooks installed in a linked file are seen: their open prompt is the one shown.
        {"linked settings that install the hooks",
         [&](Setup& s) {
             // The hooks are added to settings that already allow `make`, so the waiting status
             // cannot come from the Bash call and must come from the recorded Edit prompt.
             auto settings = claude::hooks::configured(parse_document(allow), "/usr/local/bin/orvane");
             ASSERT_TRUE(settings) << settings.error();
             link_file(s.dotfiles / "settings.json", s.home.claude_dir() / "settings.json", support::json::write(*settings));
             claude::hooks::PendingPermission open;
             open.tool_name = "Edit";
             open.requested_at = now_ms();
             write_file(s.home.claude_dir() / "orvane" / "hooks" / (id + ".json"), claude::hooks::write_state({{open}, {}}));
         },
         "NeedsAttention", "NeedsAttention", "Edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so links and settings from one do not affect the next.
        OrvaneHome home;
        const auto& agent = home.start_agent(id, "work", "build it", "unused");
        home.list_agents({"busy"});
        const std::int64_t old = now_ms() - 600'000;
        const fs::path transcript = home.project_folder(agent.cwd) / (id + ".jsonl");
        write_file(transcript, user_line("build it", old) +
                                   assistant_tool_line("Bash", "toolu_1", R"({"command":"make all"})", old + 1000));
        set_age(transcript, 600);
        // The dotfiles folder lies inside the home, which keeps the rename and the hard links
        // within one directory tree.
        Setup setup{home, agent.cwd, home.path() / "dotfiles", home.path()};
        c.arrange(setup);
        // A failed ASSERT inside `arrange` returns only from that lambda, so the test has to stop
        // itself here before it runs the program on a half-made setup.
        if (::testing::Test::HasFatalFailure()) return;

        for (const std::string backend : {"cli", "legacy"}) {
            auto env = home.env(backend);
            // Replaces just the HOME entry and leaves the rest of the environment alone. In every
            // case but the linked home the value put in is the real home path.
            for (auto& variable : env) {
                if (variable.starts_with("HOME=")) variable = "HOME=" + setup.home_env.string();
            }
            const Ran ran = cli_testing::run_program(ORVANE_BINARY, {"list"}, env);
            ASSERT_EQ(ran.code, 0) << backend << ": " << ran.err;
            const auto document = parse_document(ran.out);
            const auto found = std::find_if(document["sessions"].begin(), document["sessions"].end(),
                                            [&](const auto& session) { return session["id"] == id; });
            ASSERT_NE(found, document["sessions"].end()) << backend << ": " << ran.out;
            EXPECT_EQ((*found)["status"], backend == "cli" ? c.status_cli : c.status_legacy) << backend;
            if (c.pending_tool) {
                EXPECT_EQ(found->value("pendingToolName", ""), *c.pending_tool) << backend;
            } else {
                EXPECT_FALSE(found->contains("pendingToolName")) << backend << ": " << found->dump();
                EXPECT_FALSE(found->contains("pendingToolInput")) << backend << ": " << found->dump();
            }
        }
    }
}

}  // namespace
}  // namespace orvane::cli
