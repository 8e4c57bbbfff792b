// One detection pass of the registry backend against a fixture home folder, real agent processes
// and a fake `claude` tool printing the agents listing.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "registry_fixture.hpp"
#include "claude/detector.hpp"
#include "claude/detector_cli.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace cli = orvane::claude::detector_cli;
namespace src = orvane::session::source;
using orvane::registry_testing::EnvGuard;
using orvane::registry_testing::FakeClaude;
using orvane::registry_testing::Helper;
using orvane::registry_testing::install_copy;
using orvane::registry_testing::TempDir;
using orvane::registry_testing::write_file;
using orvane::registry_testing::LEAD;


// One agent row of the fake listing. cwd, session_id and extra go into the JSON unescaped, so
// values with quotes or backslashes would break the listing.
struct Row {
    std::uint32_t pid;
    fs::path cwd;
    std::string session_id;
    std::int64_t started_at;
    // Raw JSON text placed after the sessionId value. It must bring its own leading comma, as in
    // `,"kind":"interactive"`; left empty, the row holds just the four base fields.
    std::string extra = "";
};

// Builds the JSON array that the fake tool prints. A row with pid 7, cwd /x, start 5 and id s
// gives `[{"pid":7,"cwd":"/x","startedAt":5,"sessionId":"s"}]`, and no rows give `[]`.
std::string listing(const std::vector<Row>& rows) {
    std::string out = "[";
    for (const auto& r : rows) {
        // The opening bracket already counts as one character, so a longer text means a row came
        // before and a comma is due.
        if (out.size() > 1) out += ",";
        out += fmt::format(R"({{"pid":{},"cwd":"{}","startedAt":{},"sessionId":"{}"{}}})", r.pid, r.cwd.string(),
                           r.started_at, r.session_id, r.extra);
    }
    return out + "]";
}

// Fixture for the listing tests. Each test gets a fresh home folder and a fresh source; within a
// test the source is kept between passes, so what it remembers carries over from one detect() to
// the next.
class Detect : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.string());
        // A value inherited from the shell running the tests would point detection at another
        // registry than the one under the fixture home.
        env.unset("CLAUDE_CONFIG_DIR");
        // With the fake's folder as the whole PATH, a lookup of `claude` cannot reach a real
        // installation.
        env.set("PATH", fake.dir().string());
        // The copy is named claude, so its processes run from an executable of that name while
        // behaving like plain sleep.
        sleeper = install_copy("/bin/sleep", root / "agents" / "claude");
        fs::create_directories(registry);
    }

    // A running agent process in its own working folder.
    Helper& agent(const std::string& folder) {
        fs::create_directories(root / folder);
        // The first argument becomes the process's own name and 1000 is the number of seconds to
        // sleep, far longer than a test needs. Helpers live on the heap, so references returned
        // earlier stay valid when the vector grows.
        helpers.push_back(std::make_unique<Helper>(sleeper, std::vector<std::string>{"claude", "1000"}, root / folder));
        return *helpers.back();
    }

    // Start time in whole seconds. at() throws when the pid has no entry, so a process that has
    // gone ends the test here rather than yielding a made-up zero.
    std::uint64_t start_of(std::uint32_t pid) { return cli::process_start_times(std::vector{pid}).at(pid); }

    // Writes or replaces the record named after the pid. An empty folder stands for the home
    // registry, because a default argument cannot name a non-static member.
    void record(std::uint32_t pid, const std::string& json, const fs::path& folder = fs::path()) {
        write_file((folder.empty() ? registry : folder) / fmt::format("{}.json", pid), json);
    }

    // Runs one pass and keeps its diagnostics for the test to check. A failed pass is recorded as
    // a test failure and yields no sessions, so a test expecting an empty result still fails.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    std::vector<src::DetectedSession> detect() {
        // The listing changes between passes without a registry change; never serve it cached.
        source.agents_cache.reset();
        auto result = source.detect();
        EXPECT_TRUE(result) << result.error().display();
        diagnostics = result ? result->diagnostics : src::DetectionDiagnostics{};
        return result ? result->sessions : std::vector<src::DetectedSession>{};
    }

    // Returns the first session with this id, or null. The pointer leads into the caller's vector
    // and is dead once that vector is reassigned, so look the session up again after each new
    // pass.
    const src::DetectedSession* by_id(const std::vector<src::DetectedSession>& sessions, const std::string& id) {
        for (const auto& s : sessions) {
            if (s.session_id == id) return &s;
        }
        return nullptr;
    }

    // The folder name comes from the detector's own encoder, so these tests check which folder is
    // chosen, not how a path is encoded.
    fs::path project_of(const fs::path& cwd) {
        return home / ".claude" / "projects" / orvane::claude::detector::encode_path_for_matching(cwd);
    }

    // Keep root first: home, registry and the fake tool are built from it in declaration order,
    // and destruction runs backwards, so the helpers go before the folder they run in.
    TempDir root;
    fs::path home = root / "home";
    fs::path registry = home / ".claude" / "sessions";
    FakeClaude fake{root / "bin"};
    EnvGuard env;
    fs::path sleeper;
    std::vector<std::unique_ptr<Helper>> helpers;
    cli::CliSessionSource source;
    src::DetectionDiagnostics diagnostics;
    // Agents listed as started now: their processes started a moment earlier.
    std::int64_t now = orvane::registry_testing::now_ms();
};

// The pair contrasts an agent with a record and one without. The listing's name lands in
// official_name, while session_name is taken from the last part of the working folder.
TEST_F(Detect, ReportsListedLiveAgentsWithTheirRecords) {
    auto& a = agent("proj-a");
    auto& b = agent("proj-b");
    record(a.pid(), R"({"entrypoint":"cli","version":"2.1.212","nameSource":"user"})");
    fake.set_output(listing({
        {a.pid(), root / "proj-a", "sa", now, R"(,"kind":"interactive","name":"Alpha","status":"waiting")"},
        {b.pid(), root / "proj-b", "sb", now, R"(,"kind":"Background","name":"Beta","status":"Busy")"},
    }));

    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 2u);
    const auto& sa = sessions[0];
    EXPECT_EQ(sa.session_id, "sa");
    EXPECT_EQ(sa.provider, src::SessionProvider::ClaudeCode);
    EXPECT_EQ(sa.surface, src::SessionSurface::ClaudeCode);
    EXPECT_EQ(sa.kind, src::SessionKind::Interactive);
    EXPECT_EQ(sa.agent_kind, src::AgentKind::Root);
    EXPECT_EQ(sa.session_name, "proj-a");
    EXPECT_EQ(sa.cwd, root / "proj-a");
    EXPECT_EQ(sa.pid, a.pid());
    EXPECT_EQ(sa.started_at_ms, now);
    // The two starts have different sources and units: started_at_ms repeats the row's
    // milliseconds, pid_start_secs is the process's own start in seconds.
    EXPECT_EQ(sa.pid_start_secs, start_of(a.pid()));
    EXPECT_EQ(sa.cli_activity, src::CliActivity::Waiting);
    EXPECT_TRUE(sa.cli_status_trusted);
    EXPECT_TRUE(sa.can_open && sa.can_stop && sa.can_rename);
    EXPECT_EQ(sa.entrypoint, "cli");
    EXPECT_EQ(sa.official_name, "Alpha");
    EXPECT_FALSE(sa.teammate);

    // Without a record: no entrypoint, not trusted, its own name kept.
    const auto& sb = sessions[1];
    // The row says "Background" and "Busy" with capitals. Neither is recognised, so the kind falls
    // back to Unknown and the activity stays empty instead of failing the row.
    EXPECT_EQ(sb.kind, src::SessionKind::Unknown);
    EXPECT_EQ(sb.cli_activity, std::nullopt);
    EXPECT_FALSE(sb.cli_status_trusted);
    EXPECT_EQ(sb.entrypoint, std::nullopt);
    EXPECT_EQ(sb.official_name, "Beta");

    // Both process counters stay 0 with this backend although two agent processes are running, so
    // they say nothing about how many sessions were found.
    EXPECT_EQ(diagnostics.claude_processes_found, 0u);
    EXPECT_EQ(diagnostics.processes_with_cwd, 0u);
    EXPECT_FALSE(diagnostics.fda_likely_needed);
    EXPECT_TRUE(diagnostics.hidden_claude_sessions.empty());
    EXPECT_EQ(source.backend_name(), "cli");
}

TEST_F(Detect, AHugeOrOddRecordCountsAsNoneAndThePassGoesOn) {
    auto& a = agent("proj-a");
    auto& b = agent("proj-b");
    // A 4 GB record (sparse: it costs no disk) beside a good one, and odd files in the folder.
    record(a.pid(), R"({"entrypoint":"cli","version":"2.1.212")");
    // Extends the file to 4294967296 bytes, with zeros after the text. The LL suffix matters, as
    // the product does not fit a 32-bit int. The text in front is a good record, so a reader that
    // took just the beginning would report "cli" and fail the check below.
    ASSERT_EQ(::truncate((registry / fmt::format("{}.json", a.pid())).c_str(), 4LL * 1024 * 1024 * 1024), 0);
    record(b.pid(), R"({"entrypoint":"cli","version":"2.1.212","nameSource":"user"})");
    // Opening a pipe for reading normally blocks until a writer appears, so a pass that opened
    // this one like a plain file would hang.
    ASSERT_EQ(::mkfifo((registry / "1.json").c_str(), 0600), 0);
    fs::create_directories(registry / "2.json");
    // A lone 0xE9 byte before the closing quote is not valid UTF-8, so the text is broken for a
    // JSON parser though its brackets match.
    write_file(registry / "3.json", "{\"cwd\": \"caf\xe9\"}");
    fake.set_output(listing({
        {a.pid(), root / "proj-a", "sa", now, R"(,"kind":"interactive","status":"waiting")"},
        {b.pid(), root / "proj-b", "sb", now, R"(,"kind":"interactive","status":"waiting")"},
    }));

    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].session_id, "sa");
    EXPECT_EQ(sessions[0].entrypoint, std::nullopt);  // its record was not read
    EXPECT_FALSE(sessions[0].cli_status_trusted);
    EXPECT_EQ(sessions[1].session_id, "sb");
    EXPECT_EQ(sessions[1].entrypoint, "cli");
    EXPECT_TRUE(sessions[1].cli_status_trusted);
}

TEST_F(Detect, RecordDecidesTrustNameAndSdkSessions) {
    struct Case {
        std::string record;
        bool reported;
        bool trusted;
        std::optional<std::string> name;
        std::optional<std::string> entrypoint;
    };
    // cli_status_trusted starts at version 2.1.212: 2.1.211 and 1.9.999 fall short, 2.2.0 passes,
    // text after the number is ignored, and a JSON number such as 2.2 does not count. A derived
    // nameSource drops the name even though the row has one. Entrypoints sdk-py and sdk-ts remove
    // the session, matched by exact case, while sdk-cli stays. One raw string needs the x
    // delimiter because its content contains `)"`.
    const Case cases[] = {
        {R"({"version":"2.1.211"})", true, false, "Row", std::nullopt},
        {R"({"version":"2.1.212"})", true, true, "Row", std::nullopt},
        {R"({"version":"2.2.0"})", true, true, "Row", std::nullopt},
        {R"x({"version":"3.0.0 (Claude Code)"})x", true, true, "Row", std::nullopt},
        {R"({"version":"1.9.999"})", true, false, "Row", std::nullopt},
        {R"({"version":"latest"})", true, false, "Row", std::nullopt},
        {R"({"version":2.2})", true, false, "Row", std::nullopt},
        {R"({"nameSource":"derived","name":"derived-name"})", true, false, std::nullopt, std::nullopt},
        {R"({"nameSource":"user"})", true, false, "Row", std::nullopt},
        {R"({"entrypoint":"sdk-py"})", false, false, std::nullopt, std::nullopt},
        {R"({"entrypoint":"sdk-ts"})", false, false, std::nullopt, std::nullopt},
        {R"({"entrypoint":"sdk-cli","version":"2.1.300"})", true, true, "Row", "sdk-cli"},
        {R"({"entrypoint":"SDK-PY"})", true, false, "Row", "SDK-PY"},
        {R"(not json)", true, false, "Row", std::nullopt},
    };
    // One process and one source serve all cases, so each pass must read the rewritten record
    // afresh.
    auto& a = agent("proj");
    fake.set_output(listing({{a.pid(), root / "proj", "s", orvane::registry_testing::now_ms(), R"(,"name":"Row")"}}));
    for (const auto& c : cases) {
        record(a.pid(), c.record);
        const auto sessions = detect();
        // ASSERT stops the test here, because the checks below index the first session.
        ASSERT_EQ(sessions.size(), c.reported ? 1u : 0u) << c.record;
        if (!c.reported) continue;
        EXPECT_EQ(sessions[0].cli_status_trusted, c.trusted) << c.record;
        EXPECT_EQ(sessions[0].official_name, c.name) << c.record;
        EXPECT_EQ(sessions[0].entrypoint, c.entrypoint) << c.record;
    }
}

// Pids are reused, so a start time more than 5 seconds before the running process marks the data
// as a predecessor's. Tests that list agents with `now` lean on this margin, since `now` is read
// when the fixture is built, before agent() starts a process.
TEST_F(Detect, RefusesRecordsOfAnEarlierProcessUnderTheSamePid) {
    auto& a = agent("proj");
    const std::int64_t s = static_cast<std::int64_t>(start_of(a.pid()));
    // On Linux "procStart" is field 22 of /proc/PID/stat: clock ticks since boot, as text.
    const std::string stat = orvane::registry_testing::read_file(fmt::format("/proc/{}/stat", a.pid()));
    // The process name in field 2 is in parentheses and may itself hold spaces or a closing
    // parenthesis. Cutting two characters past the last one lands on field 3, which is why the
    // loop counts from 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    const std::uint64_t ticks = std::stoull(field);
    // Ticks per second, needed to move procStart back by 100 seconds. At 100 ticks per second that
    // is 10000 ticks.
    const std::uint64_t tick = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    struct Case {
        std::string name;
        std::optional<std::string> record;
        std::int64_t row_started_at;
        bool reported;
    };
    // With a process start of s = 1000, a start of 995 passes and 994 is refused. A later start is
    // accepted, and a negative row start refuses nothing. The record's startedAt outranks the
    // row's, and procStart outranks startedAt: the last case is refused although its startedAt
    // matches exactly.
    const Case cases[] = {
        {"record start 5 s before the process", fmt::format(R"({{"startedAt":{}}})", (s - 5) * 1000), s * 1000, true},
        {"record start 6 s before the process", fmt::format(R"({{"startedAt":{}}})", (s - 6) * 1000), s * 1000, false},
        {"record start after the process", fmt::format(R"({{"startedAt":{}}})", (s + 100) * 1000), 0, true},
        {"row start 6 s before, no record", std::nullopt, (s - 6) * 1000, false},
        {"row start 5 s before, no record", std::nullopt, (s - 5) * 1000 + 999, true},
        {"row start -1000, no record", std::nullopt, -1000, true},
        {"row start -1000, record without starts", R"({"version":"2.1.300"})", -1000, true},
        {"record start wins over the row", fmt::format(R"({{"startedAt":{}}})", s * 1000), (s - 100) * 1000, true},
        {"Linux procStart of this process",
         fmt::format(R"({{"startedAt":{},"procStart":"{}"}})", (s + 3) * 1000, ticks), s * 1000, true},
        {"Linux procStart 100 s before the process",
         fmt::format(R"({{"startedAt":{},"procStart":"{}"}})", s * 1000, ticks - 100 * tick), s * 1000, false},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Each case starts without a record, otherwise the no-record cases would be judged by the
        // file the previous case left.
        fs::remove(registry / fmt::format("{}.json", a.pid()), ec);
        if (c.record) record(a.pid(), *c.record);
        fake.set_output(listing({{a.pid(), root / "proj", "s", c.row_started_at}}));
        EXPECT_EQ(detect().size(), c.reported ? 1u : 0u) << c.name;
    }
}

TEST_F(Detect, DropsListedAgentsWhoseProcessIsGone) {
    auto& a = agent("alive");
    auto& b = agent("gone");
    // The pid is noted while the process runs, so that the record and the row can still name it
    // afterwards.
    const std::uint32_t gone = b.pid();
    b.stop();
    record(gone, "{}");
    fake.set_output(listing({{gone, root / "gone", "g", now}, {a.pid(), root / "alive", "a", now}}));
    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, "a");

    // A record without a listed agent is no session either.
    auto& c = agent("unlisted");
    record(c.pid(), R"({"sessionId":"u"})");
    // The fake still prints the earlier two rows, so the count stays 1: a running process with a
    // record but no row adds nothing.
    EXPECT_EQ(detect().size(), 1u);
}

// Killed while busy: its record stays, the listing may still name it, and until its parent
// collects it the process table still holds it, as a zombie.
TEST_F(Detect, DropsListedAgentsThatEndedUnreaped) {
    auto& a = agent("alive");
    auto& z = agent("killed");
    record(z.pid(), R"({"status":"busy"})");
    fake.set_output(listing({{z.pid(), root / "killed", "k", now}, {a.pid(), root / "alive", "a", now}}));
    // Both must be reported first, which shows that the later drop comes from the process ending
    // and not from its row or record.
    ASSERT_EQ(detect().size(), 2u);

    // The pid still exists after this, so checking for a process table entry alone would keep the
    // session.
    z.end_unreaped();
    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, "a");
}

// Three outcomes: `se` lies in the encoded folder, `ss` is found by searching the other project
// folders, and `sm` has no transcript file.
TEST_F(Detect, FindsTranscriptFolders) {
    auto& encoded = agent("encoded");
    auto& scanned = agent("scanned");
    auto& missing = agent("missing");
    write_file(project_of(root / "encoded") / "se.jsonl", "{}\n");
    write_file(home / ".claude/projects/renamed-folder/ss.jsonl", "{}\n");
    // The name matches but it is a directory, so it must not count as a transcript.
    fs::create_directories(home / ".claude/projects/folder-only/sm.jsonl");
    fake.set_output(listing({{encoded.pid(), root / "encoded", "se", now},
                             {scanned.pid(), root / "scanned", "ss", now},
                             {missing.pid(), root / "missing", "sm", now}}));

    auto sessions = detect();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(by_id(sessions, "se")->transcript_dir, project_of(root / "encoded"));
    EXPECT_EQ(by_id(sessions, "ss")->transcript_dir, home / ".claude/projects/renamed-folder");
    EXPECT_EQ(by_id(sessions, "sm")->transcript_dir, project_of(root / "missing"));
    // `sm` gets the encoded folder as a fallback, but it is not remembered, since no transcript
    // was found there.
    EXPECT_EQ(source.transcript_dirs,
              (std::map<std::string, fs::path>{{"se", project_of(root / "encoded")},
                                               {"ss", home / ".claude/projects/renamed-folder"}}));

    // The folder found by search is remembered, ahead of the encoded folder ...
    write_file(project_of(root / "scanned") / "ss.jsonl", "{}\n");
    sessions = detect();
    EXPECT_EQ(by_id(sessions, "ss")->transcript_dir, home / ".claude/projects/renamed-folder");
    // ... until its transcript is gone.
    fs::remove(home / ".claude/projects/renamed-folder/ss.jsonl");
    // The remembered folder no longer holds the file, so the lookup starts over and now finds the
    // copy written to the encoded folder.
    sessions = detect();
    EXPECT_EQ(by_id(sessions, "ss")->transcript_dir, project_of(root / "scanned"));
}

TEST_F(Detect, UnsafeSessionIdsAreNeverJoinedToAPath) {
    auto& a = agent("proj");
    // Joined as it is, the id would find "<projects>/x/../escape.jsonl".
    fs::create_directories(home / ".claude/projects/x");
    // The folder x has to exist, because the system resolves `x/..` only through a real folder;
    // without it the joined path would lead nowhere and the test would prove nothing.
    write_file(home / ".claude/projects/escape.jsonl", "{}\n");
    fake.set_output(listing({{a.pid(), root / "proj", "../escape", now}}));
    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 1u);
    // The session itself is still reported, with the encoded folder as the fallback and nothing
    // remembered for its id.
    EXPECT_EQ(sessions[0].transcript_dir, project_of(root / "proj"));
    EXPECT_TRUE(source.transcript_dirs.empty());
}

TEST_F(Detect, ConfigDirMovesTheRegistryAndThePerAgentRecord) {
    const fs::path config = root / "config";
    env.set("CLAUDE_CONFIG_DIR", config.string());
    fs::create_directories(config / "sessions");
    auto& a = agent("proj");
    // The per-agent steps read the record in the moved registry, not the one in the home folder.
    record(a.pid(), R"({"entrypoint":"cli","version":"2.1.300"})", config / "sessions");
    // If this record were read, the session would vanish, because the sdk-py entrypoint is
    // dropped.
    record(a.pid(), R"({"entrypoint":"sdk-py"})");
    fake.set_output(listing({{a.pid(), root / "proj", "s", now}}));

    // A hidden child session with its key file in the moved registry.
    fs::create_directories(root / "child");
    // The child is marked through its environment, and CLAUDE_PID is where the parent pid checked
    // below comes from.
    Helper child(sleeper, {"claude", "1000"}, root / "child",
                 {"CLAUDE_CODE_CHILD_SESSION=1", fmt::format("CLAUDE_PID={}", a.pid())});
    write_file(config / "sessions" / fmt::format("{}.abcdef.key", child.pid()), "");
    // Key files in the home registry are not looked at.
    Helper stray(sleeper, {"claude", "1000"}, root / "child", {"CLAUDE_CODE_CHILD_SESSION=1"});
    write_file(registry / fmt::format("{}.abcdef.key", stray.pid()), "");

    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].entrypoint, "cli");
    EXPECT_TRUE(sessions[0].cli_status_trusted);
    // Exactly one entry: the stray process carries the same marker, but its key file lies in the
    // home registry.
    ASSERT_EQ(diagnostics.hidden_claude_sessions.size(), 1u);
    const auto& hidden = diagnostics.hidden_claude_sessions[0];
    EXPECT_EQ(hidden.pid, child.pid());
    EXPECT_EQ(hidden.parent_claude_pid, a.pid());
    EXPECT_EQ(hidden.cwd, (root / "child").string());
}

// Calls the source directly, because the detect() helper would record the expected error as a test
// failure. The 768 in the message is the raw Unix wait status, which holds the exit code in its
// high byte: 3 * 256.
TEST_F(Detect, ListingFailureFailsThePass) {
    fake.set_exit_code(3);
    const auto result = source.detect();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "CLI subprocess failed: exit code ExitStatus(unix_wait_status(768))");
}

// ---- teammates -----------------------------------------------------------------------------

class DetectTeammates : public Detect {
protected:
    // The base setup must run first, since it points HOME at the fixture and creates the registry.
    // In the team file, scout has an agentType but no cwd and builder the reverse, which lets the
    // tests tell the two apart.
    void SetUp() override {
        Detect::SetUp();
        shell = install_copy("/bin/dash", home / ".local/share/claude/versions/2.1.300");
        write_file(home / ".claude/teams/red/config.json",
                   std::string(R"({"leadSessionId":")") + LEAD +
                       R"(","members":[{"name":"scout","agentType":"researcher"},{"name":"builder","cwd":")" +
                       (root / "shared").string() + R"("}]})");
        fs::create_directories(root / "shared");
    }

    // A teammate process: an installed Claude Code binary with agent-team flags and a key file
    // but no record in the registry.
    Helper& teammate(const std::string& agent_name, const fs::path& cwd) {
        fs::create_directories(cwd);
        // After `-c "read _"` the shell takes `claude` as its $0 and the rest as positional
        // parameters, so the team flags show in the command line without being parsed as shell
        // options. The read waits for input and so keeps the process running.
        helpers.push_back(std::make_unique<Helper>(
            shell,
            std::vector<std::string>{shell.string(), "-c", "read _", "claude", "--agent-id", agent_name + "@red",
                                     "--team-name", "red", "--parent-session-id", LEAD},
            cwd));
        write_file(registry / fmt::format("{}.0123.key", helpers.back()->pid()), "");
        return *helpers.back();
    }

    // Writes a transcript whose first line is not JSON, so the header has to be found past a bad
    // line. The local `now` hides the fixture's member of that name. Tests call this after
    // teammate(), so the header's time follows the process start.
    void transcript(const fs::path& cwd, const std::string& session_id, const std::string& agent_name) {
        const auto now = orvane::support::time::now();
        write_file(project_of(cwd) / (session_id + ".jsonl"),
                   "not json\n" + fmt::format(R"({{"timestamp":"{}","sessionId":"{}","agentName":"{}","teamName":"red"}})",
                                              orvane::support::time::format_rfc3339(now), session_id, agent_name) +
                       "\n");
    }

    fs::path shell;
};

// Listed agents come first, then teammates. Scout's transcript is in its working folder; builder's
// is in the cwd that the team file gives for it.
TEST_F(DetectTeammates, TeammateFoundByItsTranscriptHeaderFollowsTheListedAgents) {
    auto& lead = agent("lead");
    fake.set_output(listing({{lead.pid(), root / "lead", "lead-session", now}}));
    auto& scout = teammate("scout", root / "scout-work");
    transcript(root / "scout-work", "scout-session", "scout");
    // The builder's transcript lies in its member folder, not its working folder.
    auto& builder = teammate("builder", root / "builder-work");
    transcript(root / "shared", "builder-session", "builder");

    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].session_id, "lead-session");
    // Teammates are ordered by pid, and pids can wrap around, so the start order does not tell
    // which one comes first.
    const bool scout_first = scout.pid() < builder.pid();
    const auto& s = sessions[scout_first ? 1 : 2];
    const auto& b = sessions[scout_first ? 2 : 1];

    EXPECT_EQ(s.session_id, "scout-session");
    EXPECT_EQ(s.pid, scout.pid());
    EXPECT_EQ(s.cwd, root / "scout-work");
    EXPECT_EQ(s.session_name, "scout-work");
    EXPECT_EQ(s.transcript_dir, project_of(root / "scout-work"));
    EXPECT_EQ(s.teammate, (orvane::claude::teammates::TeammateLink{"scout", "red", LEAD, "researcher"}));
    EXPECT_EQ(s.agent_nickname, "scout");
    EXPECT_EQ(s.official_name, std::nullopt);
    EXPECT_EQ(s.entrypoint, std::nullopt);
    EXPECT_FALSE(s.cli_status_trusted);
    // All three flags must be false: a teammate can be shown but not opened, stopped or renamed.
    EXPECT_FALSE(s.can_open || s.can_stop || s.can_rename);
    EXPECT_EQ(s.cli_activity, std::nullopt);
    EXPECT_EQ(s.kind, src::SessionKind::Interactive);
    const auto start = start_of(scout.pid());
    EXPECT_EQ(s.pid_start_secs, start);
    // A teammate has no listing row to take a start from, so the process start in seconds is
    // scaled to milliseconds.
    EXPECT_EQ(s.started_at_ms, static_cast<std::int64_t>(start) * 1000);
    ASSERT_TRUE(s.teammate_transcript);
    EXPECT_EQ(s.teammate_transcript->header.session_id, "scout-session");

    EXPECT_EQ(b.session_id, "builder-session");
    // The reported cwd is the member folder where the transcript was found, not the folder the
    // process runs in.
    EXPECT_EQ(b.cwd, root / "shared");
    EXPECT_EQ(b.transcript_dir, project_of(root / "shared"));
    EXPECT_EQ(b.teammate->agent_type, std::nullopt);

    // Only the transcripts looked at in this pass stay in the header cache.
    EXPECT_EQ(source.header_cache.entries.size(), 2u);
    // Teammates carry no child-session marker: no hidden sessions.
    EXPECT_TRUE(diagnostics.hidden_claude_sessions.empty());
}

// When two processes lead to one transcript, nothing tells which of them owns it, so neither is
// reported. A session id that is already listed stays with its listed agent.
TEST_F(DetectTeammates, SharedOrAlreadyListedTranscriptsAreNotReported) {
    auto& lead = agent("lead");
    fake.set_output(listing({{lead.pid(), root / "lead", "listed-session", now}}));
    // Two scouts in one folder find the same transcript.
    teammate("scout", root / "twins");
    teammate("scout", root / "twins");
    transcript(root / "twins", "twin-session", "scout");
    // A teammate whose transcript is the listed agent's own session.
    teammate("scout", root / "listed");
    transcript(root / "listed", "listed-session", "scout");

    const auto sessions = detect();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, "listed-session");
    // Teammates have can_stop false, so this shows that the remaining session came from the
    // listing.
    EXPECT_TRUE(sessions[0].can_stop);
}

// No agent is listed here, so the one session is the teammate. Its transcript stays on disk after
// the stop, yet the cached header must go, otherwise entries of ended teammates would pile up.
TEST_F(DetectTeammates, NoTeammatesEmptyTheHeaderCache) {
    auto& scout = teammate("scout", root / "scout-work");
    transcript(root / "scout-work", "scout-session", "scout");
    EXPECT_EQ(detect().size(), 1u);
    EXPECT_EQ(source.header_cache.entries.size(), 1u);

    scout.stop();
    EXPECT_TRUE(detect().empty());
    EXPECT_TRUE(source.header_cache.entries.empty());
}

TEST_F(DetectTeammates, ATeammateThatEndedUnreapedIsGone) {
    auto& scout = teammate("scout", root / "scout-work");
    transcript(root / "scout-work", "scout-session", "scout");
    EXPECT_EQ(detect().size(), 1u);

    // The key file and the transcript both remain, so the ended process is the sole reason for the
    // session to disappear.
    scout.end_unreaped();
    EXPECT_TRUE(detect().empty());
}

// The flags alone do not make a teammate. The stranger names team red but is not among its
// members; scout is a member, but its team file is deleted before the second pass.
TEST_F(DetectTeammates, WithoutTeamFileOrMembershipThereIsNoTeammate) {
    teammate("stranger", root / "stranger-work");
    transcript(root / "stranger-work", "stranger-session", "stranger");
    EXPECT_TRUE(detect().empty());
    fs::remove_all(home / ".claude/teams");
    teammate("scout", root / "scout-work");
    transcript(root / "scout-work", "scout-session", "scout");
    EXPECT_TRUE(detect().empty());
}

}  // namespace
