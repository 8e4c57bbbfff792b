/*
 * Checks the code that pairs running `claude` processes with the transcripts on disk. The first
 * tests feed fixed tables to the parts that need no session folders: recognising a process,
 * reading its resume id, counting for diagnostics, and parsing registry and index records. The
 * later ones fill a temporary home with transcripts of chosen ages and pass hand-made processes
 * through the matcher, along with the inventory and the set of ids already claimed. The last test
 * starts real processes and runs the whole detection, from the process scan to the finished
 * sessions.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/debug_log.hpp"
#include "detection_fixture.hpp"
#include "claude/detector.hpp"

namespace orvane::claude::detector {
namespace {

using namespace orvane::detection_testing;
namespace fs = std::filesystem;

// Unique to this test process: tests running beside these start `claude` processes that resume
// sessions by id, and a shared id would let them take each other's transcripts.
const std::string ID_A = fmt::format("aaaaaaaa-1111-2222-3333-{:012}", ::getpid());
// The pid is zero-padded to twelve digits so that the id keeps the length the resume option
// demands: pid 4321 ends the id in 000000004321.
const std::string ID_B = fmt::format("bbbbbbbb-1111-2222-3333-{:012}", ::getpid());
const std::string ID_C = fmt::format("cccccccc-1111-2222-3333-{:012}", ::getpid());

// ---- recognising Claude Code ---------------------------------------------------------------------

TEST(LegacyProcesses, RecognisesClaudeCodeByNameArgumentsAndExecutable) {
    // Only the rows with a versions folder depend on this home: the same path under /home/bob is
    // refused.
    const fs::path home = "/home/ann";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> exe;
        bool expected;
    };
    // Under the versions folder the executable must be exactly three dotted numbers, directly
    // inside it: 2.1.3 passes, while 2.1, 2.1.3-beta and old/2.1.3 do not. A script inside the
    // package depends on who runs it: other.js counts under node but not under bash, and cli.js
    // counts under python too. Backslash paths are matched like slash paths. The word claude as a
    // later argument of vim proves nothing.
    const std::vector<Case> cases{
        {"claude", {"claude"}, std::nullopt, true},
        {"claude.exe", {}, std::nullopt, true},
        {"sh", {"/usr/local/bin/claude", "-p"}, std::nullopt, true},
        {"MainThread", {"x"}, "/opt/tools/claude", true},
        {"x", {"x"}, "/home/ann/.local/share/claude/versions/2.1.3", true},
        {"x", {"x"}, "/home/ann/.local/share/claude/versions/2.1", false},
        {"x", {"x"}, "/home/ann/.local/share/claude/versions/2.1.3-beta", false},
        {"x", {"x"}, "/home/ann/.local/share/claude/versions/old/2.1.3", false},
        {"x", {"x"}, "/home/bob/.local/share/claude/versions/2.1.3", false},
        {"node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, std::nullopt, true},
        {"python", {"python", "/x/@anthropic-ai/claude-code/cli.js"}, std::nullopt, true},
        {"node", {"node", "C:\\npm\\node_modules\\@anthropic-ai\\claude-code\\other.js"}, std::nullopt, true},
        {"bun", {"bun", "/usr/local/bin/claude.exe"}, std::nullopt, true},
        {"MainThread", {"/usr/bin/node", "/usr/local/bin/claude"}, std::nullopt, true},
        {"node", {"node"}, std::nullopt, false},
        {"bash", {"bash", "/x/@anthropic-ai/claude-code/other.js"}, std::nullopt, false},
        {"vim", {"vim", "claude"}, std::nullopt, false},
        {"node", {"node", "/srv/app.js"}, "/usr/bin/node", false},
    };
    for (const auto& c : cases) {
        // The failure text names the row. The claude.exe row has no arguments, so back() may only
        // be called after the empty check.
        EXPECT_EQ(is_claude_process(c.name, c.args, c.exe, home), c.expected)
            << c.name << " " << (c.args.empty() ? "" : c.args.back()) << " " << c.exe.value_or("-");
    }
}

TEST(LegacyProcesses, ReadsTheFirstWellFormedResumeId) {
    const std::string id = ID_A;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    // The value follows either option as the next argument, or follows `--resume` after an equals
    // sign; `-r=` is not accepted. A malformed value is dropped and the scan goes on, so "short"
    // still lets the later `-r` supply the id. The first argument is the program itself and is not
    // searched, which is why a lone `--resume=` gives nothing. A letter outside hexadecimal or one
    // extra digit spoils the id, and of two good ids the earlier wins.
    const std::vector<Case> cases{
        {{"claude", "--resume=" + id}, id},
        {{"claude", "--resume", id}, id},
        {{"claude", "-r", id}, id},
        {{"claude", "--resume", "short", "-r", id}, id},
        {{"claude", "--resume", "-r", id}, std::nullopt},  // "-r" is consumed as the value
        {{"claude", "-r"}, std::nullopt},
        {{"claude", "-r=" + id}, std::nullopt},
        {{"claude", "-r", "gggggggg-1111-2222-3333-444444444444"}, std::nullopt},
        {{"claude", "--resume=" + id + "0"}, std::nullopt},
        {{"--resume=" + id}, std::nullopt},
        {{"claude", "-r", std::string(ID_B), "--resume", id}, std::string(ID_B)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resume_session_id(c.args), c.expected) << c.args.back();
    }
}

TEST(LegacyProcesses, DiagnosticsCountProcessesAndFoldersRead) {
    // No processes must not raise the flag: it needs at least one process found and none with a
    // readable folder.
    const auto none = diagnostics_for({});
    EXPECT_EQ(none.claude_processes_found, 0u);
    EXPECT_EQ(none.processes_with_cwd, 0u);
    EXPECT_FALSE(none.fda_likely_needed);

    // The fields are working folder, resume id, start time and pid, so these are pids 10 and 11
    // started at 1 and 2.
    const std::vector<ClaudeProcess> blind{{std::nullopt, std::nullopt, 1, 10}, {std::nullopt, std::nullopt, 2, 11}};
    const auto unreadable = diagnostics_for(blind);
    EXPECT_EQ(unreadable.claude_processes_found, 2u);
    EXPECT_EQ(unreadable.processes_with_cwd, 0u);
    EXPECT_TRUE(unreadable.fda_likely_needed);
    EXPECT_TRUE(unreadable.hidden_claude_sessions.empty());

    // One readable folder out of two is enough to clear the flag, though the other process stays
    // blind.
    const std::vector<ClaudeProcess> mixed{{std::nullopt, std::nullopt, 1, 10}, {fs::path("/w"), std::nullopt, 2, 11}};
    const auto some = diagnostics_for(mixed);
    EXPECT_EQ(some.processes_with_cwd, 1u);
    EXPECT_FALSE(some.fda_likely_needed);
}

// ---- records ---------------------------------------------------------------------------------------

TEST(LegacyRecords, RegistryRecordNeedsASessionIdOfTheRightTypes) {
    TempDir dir;
    struct Case {
        std::string json;
        bool reads;
    };
    // Only sessionId is required. The two other known fields may be absent or null, but a wrong
    // type in either, such as 1.5 for startedAt, rejects the whole record instead of dropping the
    // field. Repeating a known key is an error while repeating an unknown one is ignored. The
    // fields may also come as an array in order, and text after the closing brace is refused.
    const std::vector<Case> cases{
        {R"({"sessionId":"s","procStart":"Mon Mar  3 09:05:03 2025","startedAt":5,"other":[1]})", true},
        {R"({"sessionId":"s","procStart":null,"startedAt":null})", true},
        {R"({"pid":1})", false},
        {R"({"sessionId":7})", false},
        {R"({"sessionId":"s","startedAt":1.5})", false},
        {R"({"sessionId":"s","procStart":12})", false},
        {R"({"sessionId":"s","sessionId":"t"})", false},
        {R"({"sessionId":"s","x":1,"x":2})", true},
        {R"(["s","p",3])", true},
        {R"({"sessionId":"s"} x)", false},
    };
    for (const auto& c : cases) {
        // Each row overwrites the same file, so no row sees what an earlier one wrote.
        write_file(dir / "1.json", c.json);
        EXPECT_EQ(read_pid_session_meta(dir / "1.json").has_value(), c.reads) << c.json;
    }
    // A negative start time is kept as it is, so the field has to stay signed.
    write_file(dir / "1.json", R"({"sessionId":"s","procStart":"p","startedAt":-5})");
    const auto meta = read_pid_session_meta(dir / "1.json");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->sessionId, "s");
    EXPECT_EQ(meta->procStart, "p");
    EXPECT_EQ(meta->startedAt, -5);
    // A missing file gives an empty result just as a malformed one does; the caller cannot tell
    // them apart.
    EXPECT_FALSE(read_pid_session_meta(dir / "missing.json"));
}

TEST(LegacyRecords, SessionsIndexIsUnreadableOnAnyTypeOrRepeatError) {
    TempDir dir;
    struct Case {
        std::string json;
        bool reads;
    };
    // One bad entry makes the entire index unreadable, not just that entry: a missing sessionId, a
    // negative count or a repeated projectPath is enough. An index with no entries, or with null
    // in their place, still reads, so it must not be confused with a failure.
    const std::vector<Case> cases{
        {R"({"version":1,"entries":[{"sessionId":"s","projectPath":"/w","messageCount":3,"isSidechain":true}]})", true},
        {R"({"entries":[{"sessionId":"s","projectPath":null,"summary":null}]})", true},
        {R"({})", true},
        {R"({"entries":null})", true},
        {R"({"entries":[{"projectPath":"/w"}]})", false},
        {R"({"entries":[{"sessionId":"s","messageCount":-1}]})", false},
        {R"({"entries":[{"sessionId":"s","projectPath":"/a","projectPath":"/b"}]})", false},
        {R"({"version":"1"})", false},
        {R"({"entries":{}})", false},
    };
    for (const auto& c : cases) {
        write_file(dir / "sessions-index.json", c.json);
        EXPECT_EQ(read_sessions_index(dir / "sessions-index.json").has_value(), c.reads) << c.json;
    }
}

// ---- transcript inventory ----------------------------------------------------------------------------

class LegacyHome : public ::testing::Test {
protected:
    fs::path projects() const { return home_.path() / ".claude" / "projects"; }
    fs::path registry() const { return home_.path() / ".claude" / "sessions"; }

    // Writes a transcript of one prompt whose modification time is `age` seconds ago.
    fs::path transcript(const std::string& folder, const std::string& id, double age = 0) const {
        const fs::path path = projects() / folder / (id + ".jsonl");
        write_file(path, user_line("hello", now_ms()));
        set_age(path, age);
        return path;
    }

    // The registry finds a record by its file name, which is the pid; a second call for the same
    // pid replaces the first record.
    void record(std::uint32_t pid, const std::string& json) const {
        write_file(registry() / (std::to_string(pid) + ".json"), json);
    }

    // Throws when the listing fails, which gtest reports as a failed test, so callers can use the
    // vector directly. The test of the failure itself calls session_files() instead.
    std::vector<SessionFile> files() const {
        auto found = LegacySessionSource(home_.path()).session_files();
        if (!found) throw std::runtime_error(found.error().display());
        return *found;
    }

    // Prepares the matcher's inputs from the files on disk: the inventory, and the ids that may
    // not be handed out by working folder alone.
    std::vector<session::source::DetectedSession> match(std::vector<ClaudeProcess> processes) const {
        LegacySessionSource source(home_.path());
        const auto inventory = files();
        // Starts from the registry's ids without checking that their processes still own them; a
        // stale record therefore still reserves its session.
        auto claimed = source.registry_session_ids();
        // Has to run before the processes are moved into the call below, which leaves the vector
        // without its contents.
        for (const auto& p : processes) {
            if (p.resume_session_id) claimed.insert(*p.resume_session_id);
        }
        return source.find_active_sessions(std::move(processes), inventory, claimed);
    }

    // This variable moves Claude Code's configuration folder, so a value inherited from the shell
    // must not replace the temporary home's.
    LegacyHome() { env_.unset("CLAUDE_CONFIG_DIR"); }

    EnvGuard env_;
    TempDir home_;
};

TEST_F(LegacyHome, InventoryNamesProjectsByIndexOrFolderAndSortsNewestFirst) {
    transcript("-Users-ann-site", ID_A, 30);
    // The newest file of all at one second old, yet it is not in the inventory: were it listed, it
    // would come first and the count would be four.
    transcript("-Users-ann-site", "agent-1234", 1);
    write_file(projects() / "-Users-ann-site" / "notes.txt", "x");
    transcript("-w-proj", ID_B, 20);
    transcript("-w-proj", ID_C, 10);
    // The index covers ID_C in its second entry only. ID_B has none, which separates a session's
    // own entry from the fallback to the first entry.
    write_file(projects() / "-w-proj" / "sessions-index.json",
               std::string(R"({"entries":[{"sessionId":"other","projectPath":"/w/first"},{"sessionId":")") + ID_C +
                   R"(","projectPath":"/w/proj"}]})");
    // A transcript lying directly in the projects folder, outside any project, is not listed.
    write_file(projects() / "stray.jsonl", "{}");

    const auto found = files();
    // The ages are 10, 20 and 30 seconds, so the order must be ID_C, ID_B, ID_A.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].session_id, ID_C);
    EXPECT_EQ(found[0].project_path, fs::path("/w/proj"));
    EXPECT_EQ(found[0].project_name, "proj");
    EXPECT_TRUE(found[0].project_path_from_index);
    // No entry of its own: the index's first entry names the project.
    EXPECT_EQ(found[1].session_id, ID_B);
    EXPECT_EQ(found[1].project_path, fs::path("/w/first"));
    EXPECT_EQ(found[1].project_name, "first");
    EXPECT_EQ(found[2].session_id, ID_A);
    // Without an index the path is the transcript folder itself, not a decoded working folder, and
    // the name is the last piece of the folder's name. The flag below lets a user of the record
    // tell this fallback from a real project path.
    EXPECT_EQ(found[2].project_path, projects() / "-Users-ann-site");
    EXPECT_EQ(found[2].project_name, "site");
    EXPECT_FALSE(found[2].project_path_from_index);
}

TEST_F(LegacyHome, InventoryFailsOnlyWhenTheProjectsFolderCannotBeListed) {
    EXPECT_TRUE(files().empty());  // no projects folder at all

    // A plain file in the folder's place exists but cannot be listed, unlike the absent folder
    // above, which counts as an empty inventory.
    write_file(projects(), "not a folder");
    const auto failed = LegacySessionSource(home_.path()).session_files();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), session::source::SessionDetectorError::Kind::DirectoryRead);
    EXPECT_TRUE(failed.error().display().starts_with("Failed to read directory: ")) << failed.error().display();
}

// ---- matching ------------------------------------------------------------------------------------------

ClaudeProcess process(std::uint32_t pid, std::optional<fs::path> cwd, std::uint64_t start,
                      std::optional<std::string> resume = std::nullopt) {
    // The struct's order differs from the parameters': folder, resume id, start, then pid.
    return ClaudeProcess{std::move(cwd), std::move(resume), start, pid};
}

// Gives an empty result when the pid has no session, so a test that compares it with an id fails
// cleanly instead of indexing into an empty list.
std::optional<std::string> session_of_pid(const std::vector<session::source::DetectedSession>& sessions, std::uint32_t pid) {
    for (const auto& s : sessions) {
        if (s.pid == pid) return s.session_id;
    }
    return std::nullopt;
}

TEST_F(LegacyHome, RegistryRecordThenResumeThenWorkingFolder) {
    const auto start = static_cast<std::uint64_t>(now_secs());
    const fs::path cwd = "/w/app";
    // The process start is in seconds and startedAt in milliseconds, hence the factor of 1000. The
    // two agree exactly, so the record counts as this process's own.
    record(100, std::string(R"({"sessionId":")") + ID_A + R"(","startedAt":)" + std::to_string(start * 1000) + "}");
    struct Case {
        bool a, b;
        std::string expected;
    };
    // The process can claim ID_A by record, ID_B by resume option and ID_C by folder, all at once.
    // Each row takes away the transcript of a stronger claim, and the next one must win: an id
    // without a transcript is passed over instead of ending the search.
    for (const Case& c : {Case{true, true, ID_A}, Case{false, true, ID_B}, Case{false, false, ID_C}}) {
        // Clears the previous row's transcripts. The registry lies beside this folder, so the
        // record for pid 100 survives.
        fs::remove_all(projects());
        if (c.a) transcript("-elsewhere", ID_A);
        if (c.b) transcript("-other", ID_B);
        transcript("-w-app", ID_C);
        const auto sessions = match({process(100, cwd, start, std::string(ID_B))});
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].session_id, c.expected);
    }
}

TEST_F(LegacyHome, ARecordOfAReusedPidIsIgnoredButStaysClaimed) {
    const auto start = static_cast<std::uint64_t>(now_secs());
    // The record's owner started 100 s before this process.
    record(100, std::string(R"({"sessionId":")") + ID_A + R"(","startedAt":)" + std::to_string((start - 100) * 1000) +
                    "}");
    transcript("-w-app", ID_A);
    // The folder and the age of the transcript both fit, so only the claim left by the stale
    // record keeps ID_A from being taken here.
    EXPECT_TRUE(match({process(100, fs::path("/w/app"), start)}).empty());

    // Within 5 seconds the record is this process's own.
    record(100, std::string(R"({"sessionId":")") + ID_A + R"(","startedAt":)" + std::to_string((start - 5) * 1000) +
                    "}");
    // The difference is exactly 5 seconds, so the limit itself is included.
    EXPECT_EQ(session_of_pid(match({process(100, fs::path("/w/app"), start)}), 100), ID_A);
}

TEST_F(LegacyHome, NewerProcessesTakeNewerTranscriptsAndTheRestGetAWarning) {
    const auto now = static_cast<std::uint64_t>(now_secs());
    transcript("-w-app", ID_A, 2);  // newest
    transcript("-w-app", ID_B, 3);
    // Passed out of start order on purpose. Sorted newest first they are 11, 10 and 12, started
    // 10, 30 and 60 seconds ago, so 11 takes ID_A, 10 takes ID_B and 12 is left over.
    const auto sessions = match({process(10, fs::path("/w/app"), now - 30), process(11, fs::path("/w/app"), now - 10),
                                 process(12, fs::path("/w/app"), now - 60)});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].pid, 11u);
    EXPECT_EQ(sessions[0].session_id, ID_A);
    EXPECT_EQ(sessions[1].pid, 10u);
    EXPECT_EQ(sessions[1].session_id, ID_B);

    const auto log = support::debug_log::entries();
    ASSERT_FALSE(log.empty());
    // Must be the last entry, so the matcher may log nothing after the process it could not match.
    EXPECT_EQ(log.back().message, "PID=12: no matching session found for cwd=/w/app");
    EXPECT_EQ(log.back().level, support::LogLevel::Warning);
}

TEST_F(LegacyHome, ATranscriptMustHaveChangedAtMostFiveSecondsBeforeTheStart) {
    const auto now = static_cast<std::uint64_t>(now_secs());
    // The start is in whole seconds, so the real gap can be a little under 4 here and under 10
    // below; both stay well clear of the limit at 5.
    transcript("-w-app", ID_A, 4.0);
    EXPECT_EQ(session_of_pid(match({process(1, fs::path("/w/app"), now)}), 1), ID_A);
    // Rewrites the same file, so its age is all that changes between the two checks.
    transcript("-w-app", ID_A, 10.0);
    EXPECT_TRUE(match({process(1, fs::path("/w/app"), now)}).empty());
}

TEST_F(LegacyHome, WorkingFolderMatchesByIndexedPathOrExactFolderName) {
    const auto now = static_cast<std::uint64_t>(now_secs());
    transcript("-x-indexed", ID_A);
    write_file(projects() / "-x-indexed" / "sessions-index.json", R"({"entries":[{"sessionId":"z","projectPath":"/a"}]})");
    // The index has no entry for ID_A, so its first path, /a, stands for the folder. A process in
    // /a/b lies below that path and matches; /ab only shares its first letters and does not, so
    // paths are compared by whole components.
    EXPECT_EQ(session_of_pid(match({process(1, fs::path("/a/b"), now)}), 1), ID_A);
    EXPECT_TRUE(match({process(1, fs::path("/ab"), now)}).empty());

    // With no index the folder name must equal the encoded working folder. /a/b is encoded as
    // -a-b, so the parent's folder -a is no match, unlike an indexed parent path.
    fs::remove_all(projects());
    transcript("-a", ID_B);
    EXPECT_TRUE(match({process(1, fs::path("/a/b"), now)}).empty());
    transcript("-a-b", ID_C);
    EXPECT_EQ(session_of_pid(match({process(1, fs::path("/a/b"), now)}), 1), ID_C);
    // A folder without a working folder gets nothing.
    EXPECT_TRUE(match({process(2, std::nullopt, now)}).empty());
}

TEST_F(LegacyHome, AResumedSessionIsNotTakenByAnotherProcessByFolder) {
    const auto now = static_cast<std::uint64_t>(now_secs());
    // Recent enough and in the right folder for process 2, so nothing but the claim stands in its
    // way.
    transcript("-w-app", ID_A, 1);
    // Process 1 names ID_A but has no working folder; process 2 works in the same folder.
    const auto sessions = match({process(1, std::nullopt, now, std::string(ID_A)), process(2, fs::path("/w/app"), now)});
    // Process 2 is barred because match() claimed ID_A for process 1, and process 1 gets no
    // session either, since it has no working folder.
    EXPECT_TRUE(sessions.empty());
}

// ---- real processes -------------------------------------------------------------------------------------

TEST_F(LegacyHome, PairsRealClaudeProcessesWithTheirTranscripts) {
    const fs::path bin = home_.path() / "bin";
    const fs::path cwd1 = home_.path() / "w1";
    const fs::path cwd2 = home_.path() / "w2";
    const fs::path cwd3 = home_.path() / "w3";
    // The folders have to exist before the processes are started in them.
    for (const auto& d : {cwd1, cwd2, cwd3}) fs::create_directories(d);
    // This folder fits none of the working folders, so only the resume option can lead to ID_A.
    // The other two transcripts can only be found by folder.
    transcript("-elsewhere", ID_A);
    transcript(encode_path_for_matching(cwd2), ID_B);
    transcript(encode_path_for_matching(cwd3), ID_C);

    auto resumed = Helper::shell_named(bin / "r", "claude", {"--resume", ID_A}, cwd1);
    auto plain = Helper(install_copy("/bin/sleep", bin / "claude"), {"claude", "300"}, cwd2);
    auto via_node = Helper::shell_named(bin / "n", "node", {"/opt/lib/@anthropic-ai/claude-code/cli.js"}, cwd3);
    // The control: the same program and the same folder as `plain`, but under a name that must not
    // be recognised.
    auto other = Helper(install_copy("/bin/sleep", bin / "sleeper"), {"sleeper", "300"}, cwd2);

    // create() is not given a home folder, so HOME has to point at the temporary one before it is
    // called.
    EnvGuard env;
    env.set("HOME", home_.path().string());
    auto source = LegacySessionSource::create();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->backend_name(), "legacy");

    const auto found = source->find_claude_processes();
    // Looks up by pid because the machine may be running other `claude` processes; for the same
    // reason the count below is only a lower bound.
    const auto with_pid = [&](std::uint32_t pid) {
        return std::find_if(found.begin(), found.end(), [&](const ClaudeProcess& p) { return p.pid == pid; });
    };
    // Stops the test here if the process is missing, since the lines below dereference the
    // iterator.
    ASSERT_NE(with_pid(resumed.pid()), found.end());
    EXPECT_EQ(with_pid(resumed.pid())->resume_session_id, ID_A);
    EXPECT_EQ(with_pid(resumed.pid())->cwd, cwd1);
    EXPECT_NE(with_pid(plain.pid()), found.end());
    EXPECT_NE(with_pid(via_node.pid()), found.end());
    EXPECT_EQ(with_pid(other.pid()), found.end());

    const auto detected = source->detect();
    ASSERT_TRUE(detected) << detected.error().display();
    EXPECT_GE(detected->diagnostics.claude_processes_found, 3u);
    // The pointer refers into `detected`, so it is usable only while that result lives.
    const auto by_pid = [&](std::uint32_t pid) -> const session::source::DetectedSession* {
        for (const auto& s : detected->sessions) {
            if (s.pid == pid) return &s;
        }
        return nullptr;
    };
    const auto* first = by_pid(resumed.pid());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->session_id, ID_A);
    EXPECT_EQ(first->transcript_dir, projects() / "-elsewhere");
    EXPECT_EQ(first->cwd, cwd1);
    // Taken from the transcript's folder, not from the working folder w1.
    EXPECT_EQ(first->session_name, "elsewhere");
    EXPECT_EQ(first->provider, session::source::SessionProvider::ClaudeCode);
    EXPECT_EQ(first->surface, session::source::SessionSurface::ClaudeCode);
    EXPECT_TRUE(first->can_open && first->can_stop && first->can_rename);
    EXPECT_FALSE(first->cli_status_trusted);
    EXPECT_FALSE(first->cli_activity);
    // No registry record was written, so there is no session start time; the process's own start,
    // checked below in wall-clock seconds, is still known.
    EXPECT_FALSE(first->started_at_ms);
    ASSERT_TRUE(first->pid_start_secs);
    EXPECT_NEAR(static_cast<double>(*first->pid_start_secs), static_cast<double>(now_secs()), 5.0);

    const auto* second = by_pid(plain.pid());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->session_id, ID_B);
    EXPECT_EQ(second->session_name, "w2");
    const auto* third = by_pid(via_node.pid());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->session_id, ID_C);
}

}  // namespace
}  // namespace orvane::claude::detector
