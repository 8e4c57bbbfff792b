// Hidden child sessions: candidates from the registry folder's names, the facts of real
// processes, and the scanner's cache.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "registry_fixture.hpp"
#include "claude/detector_cli.hpp"
#include "claude/hidden_sessions.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = orvane::claude::hidden_sessions;
namespace cli = orvane::claude::detector_cli;
using orvane::registry_testing::Helper;
using orvane::registry_testing::install_copy;
using orvane::registry_testing::TempDir;
using orvane::registry_testing::write_file;

// The function gets nothing but file names, so the result follows from spelling alone: the pid is
// the text before the first dot, a name ending in .key puts it forward, and a name made of just
// the pid and .json takes it out again. The pids come back in ascending order and without
// duplicates, whatever the order of the names.
TEST(PidsWithoutRegistryEntry, KeyFilesWithoutRecords) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::uint32_t> expected;
    };
    // 300.x.key yields 300 because the middle part is ignored. +7 parses as 7, while -7, a bare +
    // and 7x do not. 12345.1.json is no record of 12345, since more than the pid stands before
    // .json. 4294967296 is one too large for 32 bits, and 00012 and 12 are the same pid. 9.json
    // removes both keys of 9; 10.KEY fails on its upper case, but 10.json.key is a key file of 10.
    const Case cases[] = {
        {{"100.json", "100.key", "200.key", "300.x.key"}, {200, 300}},
        {{"abc.key", "+7.key", "-7.key", "+.key", ".key", "7x.key"}, {7}},
        {{"12345.abc.def.key", "12345.1.json"}, {12345}},
        {{"4294967295.key", "4294967296.key", "00012.key", "12.key"}, {12, 4294967295u}},
        {{"9.json", "9.k.key", "9.key", "10.KEY", "10.json.key"}, {10}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hs::pids_without_registry_entry(c.names), c.expected) << ::testing::PrintToString(c.names);
    }
}

// For a repeated name the last entry decides even when its value is unusable: CLAUDE_PID=5
// followed by CLAUDE_PID=x leaves no parent at all instead of falling back to 5.
TEST(ProcessFactsWithEnv, ReadsTheTwoMarkersLastEntryWinning) {
    struct Case {
        std::vector<std::string> env;
        std::optional<std::uint32_t> parent;
        bool child;
    };
    // The child marker is set by 1 and by yes, but not by 0 or an empty value. A value starts
    // after the first equals sign, so CLAUDE_PID=7=8 gives the text 7=8, which is no number, and
    // an entry without an equals sign sets nothing.
    const Case cases[] = {
        {{"CLAUDE_PID=4321", "CLAUDE_CODE_CHILD_SESSION=1"}, 4321, true},
        {{"CLAUDE_PID=abc", "CLAUDE_CODE_CHILD_SESSION=yes"}, std::nullopt, true},
        {{"CLAUDE_CODE_CHILD_SESSION=0"}, std::nullopt, false},
        {{"CLAUDE_CODE_CHILD_SESSION="}, std::nullopt, false},
        {{"CLAUDE_CODE_CHILD_SESSION=1", "CLAUDE_CODE_CHILD_SESSION=0"}, std::nullopt, false},
        {{"CLAUDE_PID=1", "CLAUDE_PID=+2"}, 2, false},
        {{"CLAUDE_PID=5", "CLAUDE_PID=x"}, std::nullopt, false},
        {{"CLAUDE_PID", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_PID=\xff"}, std::nullopt, false},
        {{"CLAUDE_PID=7=8", "OTHER=1"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto facts = hs::ProcessFacts{}.with_env(c.env);
        EXPECT_EQ(facts.parent_claude_pid, c.parent) << ::testing::PrintToString(c.env);
        EXPECT_EQ(facts.child_session, c.child) << ::testing::PrintToString(c.env);
    }
}

// The answer depends on the executable's path and the home folder. These paths are plain literals
// that the test never creates, so the rows check how a path is matched, not what is on disk.
TEST(RunsClaudeCodeBinary, KnownInstallLocationsOnly) {
    const fs::path home = "/home/ann";
    struct Case {
        std::optional<std::string> exe;
        bool expected;
    };
    // A location counts only when something follows its fixed part, so the versions folder itself
    // and the bare claude-code folder fail. A .. component is refused even behind a matching
    // prefix, because the path would lead out again. Home-based locations belong to the given home
    // only, which rules out /home/ann's layout under /home/bob, and a relative path never matches.
    const Case cases[] = {
        {"/home/ann/.local/share/claude/versions/2.1.0", true},
        {"/home/ann/.local/share/claude/versions", false},
        {"/home/ann/.local/share/claude/versions/../bin/claude", false},
        {"/usr/local/Caskroom/claude-code/2.1.0/claude", true},
        {"/usr/local/Caskroom/claude-code", false},
        {"/usr/local/Caskroom/claude-code/../x/claude", false},
        {"/opt/homebrew/Caskroom/claude-code/2.1.0/claude", false},
        {"/home/linuxbrew/.linuxbrew/Caskroom/claude-code/2.1.0/claude", true},
        {"/usr/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", true},
        {"/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js", true},
        {"/home/linuxbrew/.linuxbrew/lib/node_modules/@anthropic-ai/claude-code/cli.js", true},
        {"/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code/cli.js", false},
        {"/home/ann/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js", true},
        {"/home/ann/.nvm/versions/node/v22.1.0/lib/node_modules/@anthropic-ai/claude-code/cli.js", true},
        {"/home/ann/.nvm/versions/node/v22.1.0/lib/node_modules/other/cli.js", false},
        {"/home/ann/.nvm/versions/node/v22.1.0/lib/node_modules/@anthropic-ai/claude-code", false},
        {"/home/bob/.local/share/claude/versions/2.1.0", false},
        {"/usr/bin/claude", false},
        {"relative/.local/share/claude/versions/2.1.0", false},
        {".local/share/claude/versions/2.1.0", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Fresh facts for each row; in the row without a path the executable stays unset, as for a
        // process whose executable is not known.
        hs::ProcessFacts facts;
        if (c.exe) {
            facts.executable = fs::path(*c.exe);
        }
        EXPECT_EQ(hs::runs_claude_code_binary(facts, home), c.expected) << c.exe.value_or("<none>");
    }
}

// Real helper processes with key files in a registry folder.
class HiddenScan : public ::testing::Test {
protected:
    // Both programs are copies of sleep and differ in where they lie: one is called claude but
    // sits outside the install locations, the other sits in the versions folder under a name that
    // is only a version number. That lets a test satisfy the name rule and the location rule
    // separately.
    void SetUp() override {
        sleep_claude = install_copy("/bin/sleep", root / "tools" / "claude");
        installed = install_copy("/bin/sleep", home / ".local/share/claude/versions/2.1.0");
        fs::create_directories(registry);
        fs::create_directories(work);
    }

    // argv0 is passed apart from the executable, so a helper can claim a name that its file does
    // not have. The 1000 is the number of seconds sleep waits, long enough for the process to be
    // alive during the scans.
    std::unique_ptr<Helper> spawn(const fs::path& exe, const std::string& argv0, std::vector<std::string> env) {
        return std::make_unique<Helper>(exe, std::vector<std::string>{argv0, "1000"}, work, std::move(env));
    }

    // The file stays empty because a candidate comes from the name alone; the part between the pid
    // and .key is arbitrary.
    void key_file(std::uint32_t pid) { write_file(registry / (std::to_string(pid) + ".0123abcd.key"), ""); }

    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    TempDir root;
    fs::path home = root / "home";
    fs::path registry = root / "config" / "sessions";
    fs::path work = root / "work";
    fs::path sleep_claude;
    fs::path installed;
};

// Seven processes have key files, and three are reported. A process needs the child marker, no
// record, and either a first argument whose last path component is exactly claude or an executable
// in an install location. The helper named node passes by its location; claude.exe fails both
// ways, because its file lies in the tools folder.
TEST_F(HiddenScan, ReportsChildSessionsOfClaudeProgramsWithoutRecords) {
    const std::vector<std::string> marked = {"CLAUDE_CODE_CHILD_SESSION=1", "CLAUDE_PID=4321", "SECRET_TOKEN=x"};
    auto by_name = spawn(sleep_claude, "claude", marked);
    auto by_path_name = spawn(sleep_claude, "/some/where/claude", {"CLAUDE_CODE_CHILD_SESSION=yes", "CLAUDE_PID=abc"});
    auto installed_binary = spawn(installed, "node", {"CLAUDE_CODE_CHILD_SESSION=1"});
    auto marker_zero = spawn(sleep_claude, "claude", {"CLAUDE_CODE_CHILD_SESSION=0"});
    auto no_marker = spawn(sleep_claude, "claude", {"CLAUDE_PID=1"});
    auto other_name = spawn(sleep_claude, "claude.exe", marked);
    auto with_record = spawn(sleep_claude, "claude", marked);
    for (const auto* h : {by_name.get(), by_path_name.get(), installed_binary.get(), marker_zero.get(),
                          no_marker.get(), other_name.get(), with_record.get()}) {
        key_file(h->pid());
    }
    // The record holds no pid, so only its file name can tie it to the process.
    write_file(registry / (std::to_string(with_record->pid()) + ".json"), "{}");

    // The scanner gets its view of processes through two functions, one for start times and one
    // for facts. Here both are the real ones; other tests pass their own to count calls or change
    // answers.
    hs::HiddenSessionScanner scanner(cli::process_start_times, hs::read_process_facts);
    const auto found = scanner.scan(registry, home);

    std::vector<hs::HiddenClaudeSession> expected = {
        {work.string(), 4321, by_name->pid()},
        {work.string(), std::nullopt, by_path_name->pid()},
        {work.string(), std::nullopt, installed_binary->pid()},
    };
    // The scan returns sessions by ascending pid. Pids wrap around, so the order of spawning does
    // not guarantee that order.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(found, expected);

    // Only the two markers of the environment are ever kept.
    const auto& cached = scanner.facts_cache().at(by_name->pid()).second;
    // A cache entry pairs a start time with optional facts. The assertion has to stop the test
    // here, since the lines below dereference the facts.
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->first_argument, "claude");
    EXPECT_EQ(cached->executable, sleep_claude);
    EXPECT_EQ(cached->working_folder, work);
    EXPECT_TRUE(cached->same_user);
    EXPECT_FALSE(cached->teammate);
}

TEST_F(HiddenScan, ProcessesOfAnotherUserAreNeverReported) {
    const passwd* nobody = ::getpwnam("nobody");
    // Only root may start a process under another user id, and the account has to exist to supply
    // the ids.
    if (::getuid() != 0 || nobody == nullptr) {
        TOVRIN_NEED_MACHINE("root, to start a process as nobody");
    }
    // The temporary folder is private to its owner. Without read and search permission for others,
    // nobody could neither run the copied program nor enter the working folder below it.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // Name and marker are the same as for a session that would be reported, which leaves the user
    // as the only reason for the empty result.
    Helper other(sleep_claude, {"claude", "1000"}, work, {"CLAUDE_CODE_CHILD_SESSION=1"},
                 std::pair{nobody->pw_uid, nobody->pw_gid});
    key_file(other.pid());
    hs::HiddenSessionScanner scanner(cli::process_start_times, hs::read_process_facts);
    EXPECT_TRUE(scanner.scan(registry, home).empty());
    const auto& facts = scanner.facts_cache().at(other.pid()).second;
    ASSERT_TRUE(facts);
    // The facts are cached even for a foreign process. That child_session is true shows its
    // environment was read, so the exclusion comes from same_user.
    EXPECT_FALSE(facts->same_user);
    EXPECT_TRUE(facts->child_session);
}

TEST_F(HiddenScan, FactsAreReadOncePerStartTime) {
    auto helper = spawn(sleep_claude, "claude", {"CLAUDE_CODE_CHILD_SESSION=1"});
    key_file(helper->pid());
    // The functions below capture these variables by reference, so a change made between two scans
    // takes effect in the next one.
    std::uint64_t shift = 0;
    int fact_reads = 0;
    std::vector<std::uint32_t> asked;
    hs::HiddenSessionScanner scanner(
        [&](std::span<const std::uint32_t> pids) {
            auto starts = cli::process_start_times(pids);
            // Adding to the real start time makes the same pid look like a later process that was
            // given a reused number.
            for (auto& [pid, start] : starts) start += shift;
            return starts;
        },
        [&](std::span<const std::uint32_t> pids) {
            ++fact_reads;
            asked.assign(pids.begin(), pids.end());
            return hs::read_process_facts(pids);
        });

    EXPECT_EQ(scanner.scan(registry, home).size(), 1u);
    EXPECT_EQ(scanner.scan(registry, home).size(), 1u);
    // The second scan found the same pid with the same start time and answered from the cache.
    EXPECT_EQ(fact_reads, 1);
    EXPECT_EQ(asked, std::vector<std::uint32_t>{helper->pid()});

    // The pid is unchanged but its start time is not, so the cached facts may describe another
    // process and have to be read anew.
    shift = 1;
    EXPECT_EQ(scanner.scan(registry, home).size(), 1u);
    EXPECT_EQ(fact_reads, 2);

    // A pid the facts reader does not know stays in the cache without facts, and is not asked again.
    const std::uint32_t ghost = helper->pid();
    helper->stop();
    key_file(ghost);
    int lookups = 0;
    hs::HiddenSessionScanner ghost_scanner(
        [&](std::span<const std::uint32_t> pids) {
            cli::StartTimes out;
            // A constant start time keeps the ended process looking alive and unchanged, so the
            // second scan meets the cache entry that the first one left.
            for (auto pid : pids) out.emplace(pid, 1);
            return out;
        },
        [&](std::span<const std::uint32_t> pids) {
            ++lookups;
            return hs::read_process_facts(pids);
        });
    EXPECT_TRUE(ghost_scanner.scan(registry, home).empty());
    EXPECT_TRUE(ghost_scanner.scan(registry, home).empty());
    EXPECT_EQ(lookups, 1);
    ASSERT_TRUE(ghost_scanner.facts_cache().contains(ghost));
    EXPECT_FALSE(ghost_scanner.facts_cache().at(ghost).second);
}

TEST_F(HiddenScan, EndedCandidatesAndEmptyFoldersClearTheCache) {
    auto helper = spawn(sleep_claude, "claude", {"CLAUDE_CODE_CHILD_SESSION=1"});
    key_file(helper->pid());
    hs::HiddenSessionScanner scanner(cli::process_start_times, hs::read_process_facts);
    EXPECT_EQ(scanner.scan(registry, home).size(), 1u);

    helper->stop();
    // The key file is still there; the entry goes because the pid no longer has a start time.
    EXPECT_TRUE(scanner.scan(registry, home).empty());
    EXPECT_TRUE(scanner.facts_cache().empty());

    // Ended but not yet collected by its parent is ended too: the facts read while it ran go.
    auto zombie = spawn(sleep_claude, "claude", {"CLAUDE_CODE_CHILD_SESSION=1"});
    key_file(zombie->pid());
    EXPECT_EQ(scanner.scan(registry, home).size(), 1u);
    // An unreaped process keeps its pid in the process table, so the existence of the pid alone
    // must not count as running.
    zombie->end_unreaped();
    EXPECT_TRUE(scanner.scan(registry, home).empty());
    EXPECT_TRUE(scanner.facts_cache().empty());
    zombie->stop();

    auto again = spawn(sleep_claude, "claude", {"CLAUDE_CODE_CHILD_SESSION=1"});
    key_file(again->pid());
    EXPECT_EQ(scanner.scan(registry, home).size(), 1u);
    // This time the process is still running and only the folder is gone, which must empty the
    // cache just the same.
    fs::remove_all(registry);
    EXPECT_TRUE(scanner.scan(registry, home).empty());
    EXPECT_TRUE(scanner.facts_cache().empty());
    // teammates takes no registry folder: it works from what the last scan left in the cache, so a
    // scan has to come first.
    EXPECT_TRUE(scanner.teammates(home).empty());
}

TEST_F(HiddenScan, TeammateCandidatesNeedFlagsAndAnInstalledBinary) {
    // A shell is used because sleep would reject the team flags as unknown options.
    const fs::path shell = install_copy("/bin/dash", home / ".local/share/claude/versions/2.1.1");
    const fs::path stray_shell = install_copy("/bin/dash", root / "tools" / "claude-shell");
    const std::vector<std::string> flags = {"--agent-id", "scout@red", "--team-name", "red",
                                            "--parent-session-id", "0123abcd-0123-0123-0123-0123456789ab"};
    auto argv_for = [&](const fs::path& exe) {
        // After -c and its command, the shell takes claude as $0 and the flags as positional
        // parameters, so it ignores them while they remain visible in the process's arguments. The
        // command waits for a line of input, which keeps the shell running.
        std::vector<std::string> argv = {exe.string(), "-c", "read _", "claude"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        return argv;
    };
    // One helper meets both conditions, the second has the flags but runs from outside the install
    // locations, and the third runs the installed file without flags.
    Helper teammate(shell, argv_for(shell), work);
    Helper outside(stray_shell, argv_for(stray_shell), work);
    Helper no_flags(shell, {shell.string(), "-c", "read _"}, work);
    for (const auto* h : {&teammate, &outside, &no_flags}) {
        key_file(h->pid());
    }
    hs::HiddenSessionScanner scanner(cli::process_start_times, hs::read_process_facts);
    // None carries the child-session marker, so none is a hidden session ...
    EXPECT_TRUE(scanner.scan(registry, home).empty());
    // ... but the teammate is a teammate candidate.
    const auto candidates = scanner.teammates(home);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].pid, teammate.pid());
    // The candidate carries the start time along with the pid, which together tell this process
    // from a later one with the same number.
    EXPECT_EQ(candidates[0].start_time, cli::process_start_times(std::vector{teammate.pid()}).at(teammate.pid()));
    ASSERT_TRUE(candidates[0].facts.teammate);
    // The agent name is the part of scout@red before the @.
    EXPECT_EQ(candidates[0].facts.teammate->agent_name, "scout");
    EXPECT_EQ(candidates[0].facts.working_folder, work);
}

}  // namespace
