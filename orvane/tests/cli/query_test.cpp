// The query commands run as the real program: view, status, self and tasks.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agents_home.hpp"
#include "cli/self.hpp"
#include "cli/status.hpp"
#include "cli/view.hpp"
#include "opencode/fake_opencode.hpp"
#include "orvane_run.hpp"
#include "support/json.hpp"

namespace orvane::cli {
namespace {

using namespace cli_testing;
using opencode_testing::FakeOpenCode;
using opencode_testing::Request;
using opencode_testing::Response;
using session::enrichment::Session;
using session::source::SessionProvider;
using session::SessionStatus;

// Builds the whole expected standard error, newline included. Going through the JSON writer means
// that quotes in a message need no escaping by hand in the tests.
std::string error_document(const std::string& text) {
    return support::json::write(support::json::Value{{"error", text}}) + "\n";
}

// Throws when standard output isn't JSON, which includes an empty one, so tests that want the
// program's own error in the report assert the exit status first.
nlohmann::json parsed(const Ran& ran) { return nlohmann::json::parse(ran.out); }

// Takes the message texts in document order, so a comparison checks both which messages were kept
// and their sequence.
std::vector<std::string> contents(const nlohmann::json& conversation) {
    std::vector<std::string> out;
    for (const auto& m : conversation["messages"]) out.push_back(m["content"]);
    return out;
}

constexpr const char* OPENCODE_ID = "ses_0123456789abcdefghijklmnopqrstu";

// A home with one stored session of each agent, and an OpenCode server holding one more.
struct ViewHome {
    // Members are destroyed in reverse order, so the server goes before the home does.
    OrvaneHome home;
    FakeOpenCode opencode;

    ViewHome() {
        fill_agents_home(home.path());
        opencode.set_sessions(
            nlohmann::json::array({opencode_testing::remote_session(OPENCODE_ID, "/w", opencode_testing::now_ms())}));
        // Answers the requests for one session and for its messages; other paths get a 404. The
        // handler runs after the constructor has returned, so it captures nothing and reads only
        // the namespace constant.
        opencode.set_other([](const Request& r) {
            if (r.path == std::string("/session/") + OPENCODE_ID)
                return Response(200, opencode_testing::remote_session(OPENCODE_ID, "/w", 1'797'171'146'865).dump());
            if (r.path == std::string("/session/") + OPENCODE_ID + "/message") {
                // One user message with a single text part. That text is what the view test
                // expects as the first content of the OpenCode session.
                const nlohmann::json page = nlohmann::json::array(
                    {{{"info", {{"role", "user"}, {"time", {{"created", 1'797'171'146'865}}}, {"id", "m1"}}},
                      {"parts", {{{"type", "text"}, {"text", "opencode question"}}}}}});
                return Response(200, page.dump());
            }
            return Response(404, "{}");
        });
    }

    Ran run(const std::vector<std::string>& args) const {
        // env is a copy, so adding the server's URL affects this run and not the home. Without the
        // variable the program would not be told where the fake server listens.
        auto env = home.env();
        env.push_back("ORVANE_OPENCODE_URL=" + opencode.url());
        return run_program(ORVANE_BINARY, args, env);
    }
};

TEST(ViewProgram, EveryAgentsSessionByKeyIdAndPrefix) {
    ViewHome h;
    // An empty first_content means that the text isn't compared and only the provider and a
    // non-empty conversation are checked. References come as a full key, a bare id, an id prefix,
    // or a provider with a prefix, as in pi:01a26f73-.
    struct Case {
        std::string reference;
        std::string provider;
        std::string first_content;
    } cases[] = {
        {std::string("claudeCode:") + CLAUDE_ID, "claudeCode", "prompt 0"},
        {CLAUDE_ID, "claudeCode", "prompt 0"},
        {"abc1", "claudeCode", "prompt 0"},
        {std::string("codex:") + CODEX_ID, "codex", ""},
        {"01a26f73-08", "codex", ""},
        {"pi:01a26f73-", "pi", ""},
        {"cccc", "cursor", "cursor question"},
        {"ses_0123", "opencode", "opencode question"},
        {std::string("opencode:") + OPENCODE_ID, "opencode", "opencode question"},
    };
    for (const auto& c : cases) {
        const Ran ran = h.run({"view", c.reference});
        ASSERT_EQ(ran.code, 0) << c.reference << ": " << ran.err;
        const auto document = parsed(ran);
        EXPECT_EQ(document["provider"], c.provider) << c.reference;
        // Has to stop the test here: the document is const, and indexing element 0 of an empty
        // const array is undefined.
        ASSERT_FALSE(document["messages"].empty()) << c.reference;
        if (!c.first_content.empty()) {
            EXPECT_EQ(document["messages"][0]["content"], c.first_content) << c.reference;
        }
        // Keys in their declared order.
        EXPECT_TRUE(ran.out.starts_with("{\"sessionId\":")) << ran.out;
    }
}

TEST(ViewProgram, LastKeepsTheNewestMessagesAndSystemBlocksAreStripped) {
    ViewHome h;
    const auto all = parsed(h.run({"view", "abc1"}));
    // The ten messages are five prompts, each followed by its answer, numbered 0 to 4. Hence the
    // last three are answer 3, prompt 4 and answer 4.
    ASSERT_EQ(all["messages"].size(), 10u);
    EXPECT_EQ(all["messages"][0]["content"], "prompt 0");
    EXPECT_EQ(contents(parsed(h.run({"view", "abc1", "--last", "3"}))),
              (std::vector<std::string>{"answer 3", "prompt 4", "answer 4"}));
    // Zero means no messages, not no limit; a count above the total, as 50 is here, gives the same
    // document as leaving the option out.
    EXPECT_EQ(contents(parsed(h.run({"view", "abc1", "-n", "0"}))), std::vector<std::string>{});
    EXPECT_EQ(parsed(h.run({"view", "abc1", "--last", "50"})), all);
    // Compared as text, since parsing would lose the key order and the indentation.
    const Ran pretty = h.run({"--pretty", "view", "abc1", "-n", "1"});
    EXPECT_EQ(pretty.out, "{\n  \"sessionId\": \"" + std::string(CLAUDE_ID) +
                              "\",\n  \"provider\": \"claudeCode\",\n  \"messages\": [\n    {\n"
                              "      \"timestamp\": \"2026-12-13T10:00:14.500Z\",\n"
                              "      \"messageType\": \"Assistant\",\n      \"content\": \"answer 4\"\n    }\n  ]\n}\n");
}

TEST(ViewProgram, FailuresPrintTheirTexts) {
    ViewHome h;
    // At 40 characters this is treated as a whole id and not as a prefix, so the error says that
    // the session was not found, unlike the short codex:zz, which gets the text about a matching
    // prefix.
    const std::string long_id(40, 'e');
    // The same id held by Claude Code and Pi.
    claude_transcript(h.home.path() / ".claude", "-p", PI_ID, ten_message_transcript());
    // The lone 0xff byte makes the file invalid UTF-8. The session is still found by its prefix,
    // so the failure comes from reading it.
    claude_transcript(h.home.path() / ".claude", "-p", "b4d-utf8-0000", "{\"type\":\"user\",\"x\":\"\xff\"}\n");
    // A reference that climbs out of the session folders must get the same answer as any unknown
    // long id, with nothing on standard output.
    const std::string unsafe = "../../../../../../../../../etc/passwd";
    // The prefix 01a26f73- matches three sessions: the Codex one, the Pi one and the Claude Code
    // copy of the Pi id written above. The full Pi id matches two, and adding a provider name
    // settles it, as the last two checks show.
    struct Case {
        std::string reference;
        std::string error;
    } cases[] = {
        {"01a26f73-", "Ambiguous session ID prefix '01a26f73-' matches 3 sessions across Claude Code, Codex, and Cursor"},
        {"codex:zz", "No session found matching prefix 'codex:zz' across Claude Code, Codex, and Cursor"},
        {long_id, "Session " + long_id + " not found in any provider"},
        {"claudeCode:" + long_id, "Claude Code session " + long_id + " not found in any project directory"},
        {unsafe, "Session " + unsafe + " not found in any provider"},
        {PI_ID, "Ambiguous session ID prefix '" + std::string(PI_ID) +
                    "' matches 2 sessions across Claude Code, Codex, and Cursor"},
        {"b4d", "Failed to parse session file: Failed to read JSONL file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const Ran ran = h.run({"view", c.reference});
        EXPECT_EQ(ran.code, 1) << c.reference;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, error_document(c.error)) << c.reference;
    }
    // Named, each agent answers for its own.
    EXPECT_EQ(parsed(h.run({"view", std::string("pi:") + PI_ID}))["provider"], "pi");
    EXPECT_EQ(parsed(h.run({"view", std::string("claudeCode:") + PI_ID}))["provider"], "claudeCode");
}

TEST(ViewProgram, AnIdAmbiguousAcrossProvidersOnlyAfterResolving) {
    OrvaneHome home;
    // A full-length id listed by no agent, but held by two: the resolver passes it on and the
    // conversation lookup finds both.
    const std::string id(36, 'd');
    claude_transcript(home.path() / ".claude", "-p", "agent-x", "");
    pi_transcript(home.path(), id, testing::read_file(captured_fixture("pi/print-tool-run.jsonl")));
    claude_transcript(home.path() / ".claude", "-p", id, ten_message_transcript());
    // The count of 2 comes from the Pi and Claude Code transcripts that share the id; agent-x has
    // another name and doesn't match.
    const Ran ran = home.run({"view", id});
    // Both list it, so the resolver already refuses.
    EXPECT_EQ(ran.err, error_document("Ambiguous session ID prefix '" + id +
                                      "' matches 2 sessions across Claude Code, Codex, and Cursor"));
}

// ---- status ------------------------------------------------------------------------------------

Session bare(std::string id, std::string project, SessionStatus status) {
    // Fills in just the fields these tests look at, with the id doubling as the name. The id is
    // copied because the key and the name still need it, while project is used once and can be
    // moved.
    Session s;
    s.id = id;
    s.sessionKey = "claudeCode:" + id;
    s.sessionName = id;
    s.projectPath = std::move(project);
    s.status = status;
    return s;
}

TEST(StatusCommand, ProjectFilterKeepsSubstringsAndCountsOnlyWhatItKeeps) {
    std::vector<Session> sessions{bare("a", "/w/one", SessionStatus::Working),
                                  bare("b", "/w/two", SessionStatus::NeedsAttention),
                                  bare("c", "/w/one", SessionStatus::NeedsAttention)};
    // Only b waits on a named tool. c needs attention without one and must still be listed, with
    // null for pendingToolName.
    sessions[1].pendingToolName = "Bash";
    // An empty document stands for the unfiltered one: the empty project is a substring of every
    // path and so filters nothing. The filter one drops b, leaving a total of 2 and only c in
    // needsPermission; ONE matches nothing, since case counts.
    struct Case {
        std::optional<std::string> project;
        std::string document;
    } cases[] = {
        {std::nullopt,
         R"({"byProject":{"/w/one":2,"/w/two":1},"byStatus":{"NeedsAttention":2,"Working":1},"needsPermission":[)"
         R"({"id":"b","pendingToolName":"Bash","provider":"claudeCode","sessionKey":"claudeCode:b","sessionName":"b"},)"
         R"({"id":"c","pendingToolName":null,"provider":"claudeCode","sessionKey":"claudeCode:c","sessionName":"c"}],"total":3})"},
        {"", ""},
        {"one",
         R"({"byProject":{"/w/one":2},"byStatus":{"NeedsAttention":1,"Working":1},"needsPermission":[)"
         R"({"id":"c","pendingToolName":null,"provider":"claudeCode","sessionKey":"claudeCode:c","sessionName":"c"}],"total":2})"},
        {"ONE", R"({"byProject":{},"byStatus":{},"needsPermission":[],"total":0})"},
    };
    // Relies on the row without a filter staying first.
    const std::string all = cases[0].document;
    for (const auto& c : cases)
        EXPECT_EQ(support::json::write(status::document(sessions, c.project)), c.document.empty() ? all : c.document)
            << c.project.value_or("(none)");
}

TEST(StatusProgram, CountsTheLiveSessions) {
    OrvaneHome home;
    home.start_agent("aaaaaaaa-0000-4000-8000-00000000000a", "work-a", "go", "ok");
    home.start_agent("bbbbbbbb-0000-4000-8000-00000000000b", "work-b", "go", "ok");
    // The busy agent is the one counted as Working; what the idle one counts as isn't checked.
    home.list_agents({"busy", "idle"});
    const Ran ran = home.run({"status"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto document = parsed(ran);
    EXPECT_EQ(document["total"], 2);
    EXPECT_EQ(document["byProject"].size(), 2u);
    EXPECT_EQ(document["byProject"][(home.path() / "work-a").string()], 1);
    EXPECT_EQ(document["byStatus"]["Working"], 1);
    // The filter is part of a path, here the last folder name, and it narrows byProject as well as
    // the total.
    const auto filtered = parsed(home.run({"status", "--project", "work-b"}));
    EXPECT_EQ(filtered["total"], 1);
    EXPECT_EQ(filtered["byProject"].size(), 1u);
    EXPECT_EQ(parsed(home.run({"status", "--project", "nowhere"}))["total"], 0);
}

// ---- self --------------------------------------------------------------------------------------

TEST(SelfAncestry, ClaudeProcessesByExecutableOrArgument) {
    // Either the executable or an argument can identify the process. The last path component is
    // what counts: claude, or a name that begins with claude-, but not claudex or Claude. The
    // backslash row shows that both separators are recognised, and the rows without an executable
    // rest on the arguments alone.
    struct Case {
        std::optional<std::string> exe;
        std::vector<std::string> argv;
        bool claude;
    } cases[] = {
        {"/usr/bin/claude", {"x"}, true},
        {"/opt/claude-code", {}, true},        // 11 bytes, "claude-…"
        {"/opt/claude-", {}, true},            // 7 bytes is the least: "claude-" alone is 7
        {"/opt/claudex", {}, false},
        {"/home/a/.local/share/claude-code/bin/claude.exe", {"claude", "--resume"}, true},
        {"/usr/bin/node", {"node", "/usr/lib/node_modules/.bin/claude"}, true},
        {"/usr/bin/node", {"node", "C:\\tools\\claude"}, true},
        {"/usr/bin/node", {"node", "/claude"}, true},
        {"/usr/bin/node", {"node", "claudex", "Claude"}, false},
        {std::nullopt, {"claude"}, true},
        {std::nullopt, {"bash", "-c", "echo"}, false},
        {std::string("/opt/\xff/claude"), {}, true},
    };
    for (const auto& c : cases) {
        self::ProcessFacts facts{1, c.exe, c.argv};
        EXPECT_EQ(self::is_claude_process(facts), c.claude) << c.exe.value_or("-") << " " << c.argv.size();
    }
    // The walk: 10 → 9 → … ; the claude process at a chosen depth.
    const auto chain = [](std::uint32_t claude_at) {
        return [claude_at](std::uint32_t pid) -> std::optional<self::ProcessFacts> {
            if (pid == 0 || pid > 100) return std::nullopt;
            self::ProcessFacts facts{pid - 1, "/bin/sh", {"sh"}};
            // Only the executable changes; the argument stays sh, so the match must come from the
            // path.
            if (pid == claude_at) facts.exe = "/usr/bin/claude";
            return facts;
        };
    };
    EXPECT_EQ(self::find_claude_ancestor(100, chain(99)), 99u);
    EXPECT_EQ(self::find_claude_ancestor(100, chain(80)), 80u);  // the 20th parent
    // From 100, PID 80 is 20 steps up and is the last one examined; 79 would be the 21st, so it
    // isn't found.
    EXPECT_EQ(self::find_claude_ancestor(100, chain(79)), std::nullopt);
    EXPECT_EQ(self::find_claude_ancestor(100, chain(100)), std::nullopt);  // the process itself never counts
    EXPECT_EQ(self::find_claude_ancestor(5, chain(200)), std::nullopt);    // ends at a process without parent
}

// Polls every 20 ms for up to 30 seconds and returns false when time runs out. The steady clock
// keeps the limit right if the system time is changed meanwhile.
bool eventually_exists(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A shell named claude that, once told, runs `orvane self` as its child.
struct ClaudeShell {
    // Held by reference, so the home must outlive the shell.
    const OrvaneHome& home;
    fs::path dir;
    // Optional because the process can start only after its folder, its program copy and its
    // script are ready in the constructor body.
    std::optional<testing::Helper> shell;
    ClaudeShell(const OrvaneHome& h, const std::string& name) : home(h), dir(h.path() / ("shell-" + name)) {
        fs::create_directories(dir);
        // A copy under the chosen name gives the running shell an executable path ending in that
        // name, which a process started straight from /bin/sh would not have.
        const auto program = testing::install_copy("/bin/sh", dir / name);
        // The shell waits for the file go, so a test can learn its PID and register it before self
        // runs. More commands follow self, so it runs as a child and doesn't replace the shell.
        // The status is written to rc.tmp and then renamed, so rc appears complete and only after
        // out and err are finished.
        const std::string script = "while [ ! -f go ]; do sleep 0.02; done; \"" + std::string(ORVANE_BINARY) +
                                   "\" self > out 2> err; echo $? > rc.tmp; mv rc.tmp rc";
        shell.emplace(program, std::vector<std::string>{name, "-c", script}, dir, home.env());
    }
    Ran run() const {
        // Creating go releases the script, so the listing and transcripts must be in place before
        // this is called.
        testing::write_file(dir / "go", "");
        Ran ran;
        // On a timeout the result goes back with out and err unfilled.
        if (!eventually_exists(dir / "rc")) return ran;
        // stoi stops at the newline that echo adds, so "0\n" gives 0.
        ran.code = std::stoi(testing::read_file(dir / "rc"));
        ran.out = testing::read_file(dir / "out");
        ran.err = testing::read_file(dir / "err");
        return ran;
    }
};

TEST(SelfProgram, FindsTheClaudeAncestorAndItsSession) {
    OrvaneHome home;
    ClaudeShell claude(home, "claude");
    const std::uint32_t pid = claude.shell->pid();
    // The registry lists the shell as a Claude Code session.
    const std::string id = "5e1f5e1f-0000-4000-8000-000000000001";
    const auto cwd = claude.dir;
    // The transcript sits in the project folder for the shell's directory and is named by the
    // session id, matching the listing below. Its user line is the source of the firstPrompt
    // checked at the end.
    testing::write_file(home.project_folder(cwd) / (id + ".jsonl"),
                        detection_testing::user_line("who am i", testing::now_ms() - 2000) +
                            detection_testing::assistant_text_line("you are here", testing::now_ms() - 1000));
    // The PID ties the listing to the running shell, which is why it can only be written once the
    // shell has started. Doubled braces are literal ones for fmt.
    home.claude().set_listing(fmt::format(
        R"([{{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"n","status":"idle"}}])",
        pid, cwd.string(), testing::now_ms(), id));
    const Ran ran = claude.run();
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto document = parsed(ran);
    EXPECT_EQ(document["id"], id);
    EXPECT_EQ(document["pid"], pid);
    EXPECT_EQ(document["firstPrompt"], "who am i");
}

// The claude process's main thread has ended while another thread runs on, and that thread
// started `orvane self`: its parent's program and arguments are read through the running thread.
TEST(SelfProgram, FindsAClaudeAncestorWhoseMainThreadEnded) {
    OrvaneHome home;
    const fs::path dir = home.path() / "threaded";
    fs::create_directories(dir);
    // The helper program is installed under the name claude so that it is recognised; it gets its
    // script through LEADER_EXITS_RUN.
    const auto program = testing::install_copy(ORVANE_LEADER_EXITS_BINARY, dir / "claude");
    const std::string script = "while [ ! -f go ]; do sleep 0.02; done; \"" + std::string(ORVANE_BINARY) +
                               "\" self > out 2> err; echo $? > rc.tmp; mv rc.tmp rc";
    auto env = home.env();
    env.push_back("LEADER_EXITS_RUN=" + script);
    testing::Helper claude(program, {"claude"}, dir, env);
    // Must come before go is written, so that self can only run once the main thread has ended.
    claude.end_main_thread();
    const std::string id = "5e1f5e1f-0000-4000-8000-000000000002";
    // No transcript is written for this session, so the checks below stay with the id and the PID
    // that the listing supplies.
    home.claude().set_listing(fmt::format(
        R"([{{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"n","status":"idle"}}])",
        claude.pid(), dir.string(), testing::now_ms(), id));
    testing::write_file(dir / "go", "");
    ASSERT_TRUE(eventually_exists(dir / "rc"));
    Ran ran;
    ran.code = std::stoi(testing::read_file(dir / "rc"));
    ran.out = testing::read_file(dir / "out");
    ran.err = testing::read_file(dir / "err");
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto document = parsed(ran);
    EXPECT_EQ(document["id"], id);
    EXPECT_EQ(document["pid"], claude.pid());
}

TEST(SelfProgram, AClaudeAncestorWithoutASession) {
    OrvaneHome home;
    // The longer name is recognised by its claude- beginning, so the search finds an ancestor and
    // fails only at the next step, the empty listing. The error then carries the shell's PID.
    ClaudeShell claude(home, "claude-code");
    home.claude().set_listing("[]");
    const Ran ran = claude.run();
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, error_document(fmt::format("Found claude process (PID {}) but no matching session",
                                                  claude.shell->pid())));
}

TEST(SelfProgram, APlainShellHasNoClaudeAncestor) {
    OrvaneHome home;
    // Run from a shell that leaves: orvane's parents are then the shell's subshell and the
    // system's first process, whatever runs this test. The subshell is a session of its own,
    // since the run's process group is ended with the run, and the shell leaves only once the
    // subshell has left the group (ended with it before, a loaded machine lost the run); the test
    // waits for it to finish.
    const auto out = home.path() / "self-out";
    // In both shells $0 is the orvane binary and $1 the output path, passed as arguments so that
    // neither needs quoting inside the script. The inner shell creates the .left file as its first
    // act, when setsid has already given it a session of its own. The result of run_program is
    // ignored, because it describes the outer shell; what self did is read from the .rc and .err
    // files.
    run_program("/bin/sh",
                {"-c",
                 "setsid /bin/sh -c ': > \"$1.left\"; \"$0\" self > \"$1\" 2> \"$1.err\"; echo $? > \"$1.rc\"' "
                 "\"$0\" \"$1\" & while [ ! -f \"$1.left\" ]; do sleep 0.01; done",
                 ORVANE_BINARY, out.string()},
                home.env());
    ASSERT_TRUE(eventually_exists(out.string() + ".rc"));
    EXPECT_EQ(testing::read_file(out.string() + ".rc"), "1\n");
    EXPECT_EQ(testing::read_file(out.string() + ".err"),
              error_document("No claude parent process found \xE2\x80\x94 this command must be called from within a "
                             "Claude Code session"));
}

// ---- tasks -------------------------------------------------------------------------------------

TEST(TasksProgram, CountsRecordsAndRefusesOtherAgents) {
    ViewHome h;
    const auto tasks = h.home.path() / ".claude" / "tasks" / CLAUDE_ID;
    // One task for each way of counting: completed and in_progress have their own totals, while
    // the unknown word done and the absent status both count as pending. That gives 1, 1 and 2,
    // which add up to the total of 4.
    testing::write_file(tasks / "1.json", R"({"id":"1","subject":"A","status":"completed"})");
    testing::write_file(tasks / "2.json", R"({"id":"2","subject":"B","status":"in_progress"})");
    testing::write_file(tasks / "3.json", R"({"id":"3","subject":"C","status":"done"})");
    testing::write_file(tasks / "4.json", R"({"id":"4","subject":"D"})");
    const Ran ran = h.run({"tasks", "abc1"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto document = parsed(ran);
    EXPECT_EQ(document["total"], 4);
    EXPECT_EQ(document["completed"], 1);
    EXPECT_EQ(document["inProgress"], 1);
    EXPECT_EQ(document["pending"], 2);
    EXPECT_EQ(document["provider"], "claudeCode");
    EXPECT_EQ(document["sessionId"], CLAUDE_ID);
    EXPECT_EQ(document["tasks"][0]["subject"], "A");

    // The prefix resolves to a Codex session first, so the refusal can name the full id and the
    // agent it belongs to.
    const Ran codex = h.run({"tasks", "01a26f73-08"});
    EXPECT_EQ(codex.err, error_document(std::string("tasks are only available for Claude Code sessions; '") + CODEX_ID +
                                        "' belongs to Codex"));
    // A long id that no agent lists is taken for Claude Code; one that would leave the tasks
    // folder has no tasks.
    for (const std::string& id : {std::string(40, 'f'), std::string("../../../../../../../../../../../etc")}) {
        // Both ids must succeed with an empty list, not an error: status 0, a total of 0 and
        // Claude Code as the provider.
        const Ran passed = h.run({"tasks", id});
        ASSERT_EQ(passed.code, 0) << passed.err;
        EXPECT_EQ(parsed(passed)["total"], 0);
        EXPECT_EQ(parsed(passed)["provider"], "claudeCode");
    }
}

}  // namespace
}  // namespace orvane::cli
