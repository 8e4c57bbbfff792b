// Agent-team teammates: their flags, the team link, and the safe search and reopening of their
// transcripts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "registry_fixture.hpp"
#include "claude/teammates.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace tm = orvane::claude::teammates;
using orvane::registry_testing::TempDir;
using orvane::registry_testing::write_file;
using orvane::registry_testing::LEAD;


// parse_argv gives a result only when agent id, team name and parent session id are all present
// and agree with each other; the agent type is optional. Otherwise the process is not treated as a
// teammate.
TEST(ParseArgv, ReadsTheAgentTeamFlags) {
    const std::string lead = LEAD;
    // The fields are agent name, team name, the lead's session id and agent type. Most of the
    // accepted rows must produce exactly this value.
    const tm::TeammateArgs scout{"scout", "red", lead, std::nullopt};
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::optional<tm::TeammateArgs> expected;
    };
    // A flag takes the next argument as its value whatever it looks like, so --agent-type
    // --team-name yields the type --team-name, and the later --team-name red still counts. A flag
    // with nothing after it voids the whole result, but --agent-type= only means no type.
    // Arguments that are not UTF-8 are dropped before flags and values are paired, which is why
    // --agent-id followed by 0xff still gets scout@red. The agent id must be the name, an @ and
    // the same team as --team-name. A team name may have at most 128 bytes.
    const Case cases[] = {
        {"separate values", {"claude", "--agent-id", "scout@red", "--team-name", "red", "--parent-session-id", lead}, scout},
        {"joined values", {"claude", "--agent-id=scout@red", "--team-name=red", "--parent-session-id=" + lead}, scout},
        {"first occurrence wins",
         {"claude", "--team-name", "red", "--team-name", "blue", "--agent-id", "scout@red", "--parent-session-id", lead},
         scout},
        {"value may start with dashes",
         {"claude", "--agent-type", "--team-name", "--agent-id", "scout@red", "--team-name", "red",
          "--parent-session-id", lead},
         tm::TeammateArgs{"scout", "red", lead, "--team-name"}},
        {"flag without value at the end",
         {"claude", "--agent-id", "scout@red", "--team-name", "red", "--parent-session-id", lead, "--agent-type"},
         std::nullopt},
        {"agent type given", {"claude", "--agent-id", "scout@red", "--team-name", "red", "--parent-session-id", lead,
                              "--agent-type", "researcher"},
         tm::TeammateArgs{"scout", "red", lead, "researcher"}},
        {"empty agent type", {"claude", "--agent-id", "scout@red", "--team-name", "red", "--parent-session-id", lead,
                              "--agent-type="},
         scout},
        {"matching agent name", {"claude", "--agent-name", "scout", "--agent-id", "scout@red", "--team-name", "red",
                                 "--parent-session-id", lead},
         scout},
        {"other agent name", {"claude", "--agent-name", "builder", "--agent-id", "scout@red", "--team-name", "red",
                              "--parent-session-id", lead},
         std::nullopt},
        {"team part differs", {"claude", "--agent-id", "scout@blue", "--team-name", "red", "--parent-session-id", lead},
         std::nullopt},
        {"agent id without @", {"claude", "--agent-id", "scout", "--team-name", "red", "--parent-session-id", lead},
         std::nullopt},
        {"team name missing", {"claude", "--agent-id", "scout@red", "--parent-session-id", lead}, std::nullopt},
        {"lead missing", {"claude", "--agent-id", "scout@red", "--team-name", "red"}, std::nullopt},
        {"lead not a session id",
         {"claude", "--agent-id", "scout@red", "--team-name", "red", "--parent-session-id", std::string(36, 'z')},
         std::nullopt},
        {"lead of hex digits and dashes anywhere",
         {"claude", "--agent-id", "scout@red", "--team-name", "red", "--parent-session-id",
          "------------------------------ABCdef"},
         tm::TeammateArgs{"scout", "red", "------------------------------ABCdef", std::nullopt}},
        {"team name with a slash",
         {"claude", "--agent-id", "scout@r/d", "--team-name", "r/d", "--parent-session-id", lead}, std::nullopt},
        {"team name starting with a dot",
         {"claude", "--agent-id", "scout@.red", "--team-name", ".red", "--parent-session-id", lead}, std::nullopt},
        {"team name of 129 bytes",
         {"claude", "--agent-id", "scout@" + std::string(129, 'r'), "--team-name", std::string(129, 'r'),
          "--parent-session-id", lead},
         std::nullopt},
        {"team name of 128 bytes",
         {"claude", "--agent-id", "scout@" + std::string(128, 'r'), "--team-name", std::string(128, 'r'),
          "--parent-session-id", lead},
         tm::TeammateArgs{"scout", std::string(128, 'r'), lead, std::nullopt}},
        {"non-UTF-8 arguments count as absent",
         {"claude", "--agent-id", "\xff", "scout@red", "--team-name", "red", "--parent-session-id", lead}, scout},
        {"unknown flags are passed over",
         {"claude", "--verbose", "--agent-id", "scout@red", "--x=1", "--team-name", "red", "--parent-session-id", lead},
         scout},
        {"single dash is no flag", {"claude", "-agent-id", "scout@red", "--team-name", "red", "--parent-session-id", lead},
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tm::parse_argv(c.argv), c.expected) << c.name;
    }
}

// These names become parts of paths, so the rule is narrow: dots, dashes, underscores, ASCII
// letters and digits, but not the empty name, . or .., which would name a folder. The accented
// name is valid UTF-8 and is refused all the same.
TEST(NameRules, PlainNamesAndSessionIds) {
    EXPECT_TRUE(tm::is_plain_name("a.b-c_9"));
    EXPECT_FALSE(tm::is_plain_name(""));
    EXPECT_FALSE(tm::is_plain_name("."));
    EXPECT_FALSE(tm::is_plain_name(".."));
    EXPECT_FALSE(tm::is_plain_name("a b"));
    EXPECT_FALSE(tm::is_plain_name("caf\xc3\xa9"));
    EXPECT_TRUE(tm::is_session_id(LEAD));
    // One character more than the 36 of a session id.
    EXPECT_FALSE(tm::is_session_id(std::string(LEAD) + "0"));
    // Right length, but the last character, g, is not a hex digit.
    EXPECT_FALSE(tm::is_session_id("0123abcd-0123-0123-0123-0123456789ag"));
}

// Each test writes the team's config file below a temporary home and asks link_for whether the
// flags in args fit it. The file is found through the team name, which is why its folder is called
// red like the team in args.
class TeamLink : public ::testing::Test {
protected:
    void team_file(std::string_view json) { write_file(home / ".claude/teams/red/config.json", json); }
    // The two defaults differ in meaning: nullopt for the arguments stands for the fixture's args,
    // while nullopt for the folder is passed on as an unknown working folder. Leaving the folder
    // out gives /work/scout.
    std::optional<tm::TeamLink> link(std::optional<tm::TeammateArgs> a = std::nullopt,
                                     std::optional<fs::path> cwd = fs::path("/work/scout")) {
        return tm::link_for(home, a.value_or(args), cwd);
    }

    TempDir root;
    fs::path home = root / "home";
    tm::TeammateArgs args{"scout", "red", LEAD, std::nullopt};
};

TEST_F(TeamLink, LinksAMemberOfTheLeadsTeam) {
    // The color and extra keys are not needed for the link and must not spoil it.
    team_file(std::string(R"({"leadSessionId": ")") + LEAD + R"(", "color": "red", "members": [
        {"name": "lead"}, {"name": "scout", "agentType": "researcher", "cwd": "/work/other", "extra": 1}]})");
    const auto linked = link();
    ASSERT_TRUE(linked);
    // The flags name no agent type, so researcher is taken from the member's entry.
    EXPECT_EQ(linked->link, (tm::TeammateLink{"scout", "red", LEAD, "researcher"}));
    // The order matters: the folder the process works in comes first, the one from the team file
    // second.
    EXPECT_EQ(linked->candidate_folders, (std::vector<fs::path>{"/work/scout", "/work/other"}));

    // The flags' agent type wins over the member's.
    auto typed = args;
    typed.agent_type = "builder";
    EXPECT_EQ(link(typed)->link.agent_type, "builder");
    // Without a known working folder only the member's folder is a candidate.
    EXPECT_EQ(link(std::nullopt, std::nullopt)->candidate_folders, std::vector<fs::path>{"/work/other"});
}

// The trailing slash in /work/scout/ does not make it another folder. The candidate that stays is
// the process's own spelling, without the slash.
TEST_F(TeamLink, MemberFolderEqualToTheWorkingFolderCountsOnce) {
    team_file(std::string(R"({"leadSessionId": ")") + LEAD + R"(", "members": [{"name": "scout", "cwd": "/work/scout/"}]})");
    EXPECT_EQ(link()->candidate_folders, std::vector<fs::path>{"/work/scout"});
    EXPECT_EQ(link()->link.agent_type, std::nullopt);
}

// The same data without key names: the lead's session id, then the members, each an array that
// starts with the member's name. The nulls stand for fields without a value, so no second folder
// is added.
TEST_F(TeamLink, AcceptsTheArrayFormOfTheRecords) {
    team_file(std::string(R"([")") + LEAD + R"(", [["scout", null, null]]])");
    const auto linked = link();
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->candidate_folders, std::vector<fs::path>{"/work/scout"});
}

// The team file has to confirm what the flags claim: same lead, and the agent among its members. A
// file that is only partly valid is refused as a whole, not used as far as it goes.
TEST_F(TeamLink, NoLinkForABadOrForeignTeamFile) {
    const std::string lead = LEAD;
    const std::string other_lead = "ffffffff-0123-0123-0123-0123456789ab";
    // The repeated keys carry equal values and are still refused, so a file never depends on which
    // of two entries a parser would keep. A wrong type counts too: agentType 1 spoils the file
    // although the name matches.
    const std::pair<std::string, std::string> cases[] = {
        {"lead differs", R"({"leadSessionId": ")" + other_lead + R"(", "members": [{"name": "scout"}]})"},
        {"not a member", R"({"leadSessionId": ")" + lead + R"(", "members": [{"name": "scout2"}]})"},
        {"no members", R"({"leadSessionId": ")" + lead + R"("})"},
        {"members null", R"({"leadSessionId": ")" + lead + R"(", "members": null})"},
        {"repeated key", R"({"leadSessionId": ")" + lead + R"(", "leadSessionId": ")" + lead +
                             R"(", "members": [{"name": "scout"}]})"},
        {"member repeats a key", R"({"leadSessionId": ")" + lead + R"(", "members": [{"name": "scout", "name": "scout"}]})"},
        {"lead missing", R"({"members": [{"name": "scout"}]})"},
        {"member type not a string", R"({"leadSessionId": ")" + lead + R"(", "members": [{"name": "scout", "agentType": 1}]})"},
        {"not UTF-8", "{\"leadSessionId\": \"" + lead + "\", \"x\": \"\xff\", \"members\": [{\"name\": \"scout\"}]}"},
        {"not JSON", "{"},
    };
    for (const auto& [name, json] : cases) {
        team_file(json);
        EXPECT_FALSE(link()) << name;
    }
    // The name has to be free before a pipe can be created under it.
    fs::remove(home / ".claude/teams/red/config.json");
    ASSERT_EQ(::mkfifo((home / ".claude/teams/red/config.json").c_str(), 0600), 0);
    EXPECT_FALSE(link()) << "a named pipe, read without blocking";
    fs::remove_all(home / ".claude/teams");
    EXPECT_FALSE(link()) << "no team file";
}

// ---- transcripts ---------------------------------------------------------------------------

std::string header_line(std::string_view session_id, std::int64_t ms, std::string_view agent = "scout",
                        std::string_view team = "red") {
    // The text is put together without escaping, so the arguments must not contain quotes or
    // backslashes. The line ends in a newline, which lets tests put further lines before or after
    // it.
    return std::string(R"({"type":"user","timestamp":")") +
           orvane::support::time::format_rfc3339(*orvane::support::time::from_unix_millis(ms)) +
           R"(","sessionId":")" + std::string(session_id) + R"(","agentName":")" + std::string(agent) +
           R"(","teamName":")" + std::string(team) + "\"}\n";
}

orvane::support::cache::File open_read(const fs::path& path) { return orvane::support::cache::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// The fixture stands for one teammate process: its flags in args, its start time, and the project
// folder in which its transcript is looked for. Tests write transcripts with header times relative
// to that start.
class Transcripts : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project);
        // Process start times are in whole seconds, header times in milliseconds.
        start_ms = (static_cast<std::int64_t>(start) * 1000);
    }

    // This form takes the cache and the set of seen paths from the caller, for tests that look
    // into them or search twice with the same cache.
    std::optional<tm::FoundTranscript> find(tm::HeaderCache& cache, std::set<fs::path>& seen) {
        return tm::find_transcript(project, projects, args, start, cache, seen);
    }
    // Starts with an empty cache each time, so the files are read anew on every call.
    std::optional<tm::FoundTranscript> find() {
        tm::HeaderCache cache;
        std::set<fs::path> seen;
        return find(cache, seen);
    }

    TempDir root;
    fs::path projects = root / "projects";
    fs::path project = projects / "-work-scout";
    tm::TeammateArgs args{"scout", "red", LEAD, std::nullopt};
    // A process start a minute ago; the files written now are newer.
    std::uint64_t start = static_cast<std::uint64_t>(orvane::support::time::to_unix_seconds(orvane::support::time::now())) - 60;
    std::int64_t start_ms = 0;
};

// Of the files whose header fits, the one with the latest timestamp wins, here b at one second
// after the start. c has another agent, d another team, e a session id that is not its file name,
// and g the wrong extension. Each of these four is newer than b and would win if its check were
// missing.
TEST_F(Transcripts, NewestMatchingHeaderWins) {
    write_file(project / "a.jsonl", header_line("a", start_ms));
    write_file(project / "b.jsonl", header_line("b", start_ms + 1000));
    write_file(project / "c.jsonl", header_line("c", start_ms + 9000, "builder"));
    write_file(project / "d.jsonl", header_line("d", start_ms + 9000, "scout", "blue"));
    write_file(project / "e.jsonl", header_line("other-id", start_ms + 9000));
    write_file(project / "f.jsonl", header_line("f", start_ms - 5001));
    write_file(project / "g.json", header_line("g", start_ms + 9000));
    const auto found = find();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session_id, "b");
    // The header time is kept in milliseconds since the Unix epoch.
    EXPECT_EQ(found->transcript.header.timestamp, start_ms + 1000);
    EXPECT_EQ(found->transcript.header.agent_name, "scout");

    struct stat folder{};
    struct stat file{};
    ASSERT_EQ(::stat(project.c_str(), &folder), 0);
    ASSERT_EQ(::stat((project / "b.jsonl").c_str(), &file), 0);
    // Folder and file are recorded by inode, and the file by device too, so that a later reopening
    // can tell whether the path still leads to the same ones.
    EXPECT_EQ(found->transcript.folder_inode, folder.st_ino);
    EXPECT_EQ(found->transcript.file_inode, file.st_ino);
    EXPECT_EQ(found->transcript.file_device, static_cast<std::int64_t>(file.st_dev));
}

// With a and b both at two seconds there is no telling which belongs to the process, so no answer
// is better than a guess. The older c does not step in for them; only d, at three seconds, settles
// it.
TEST_F(Transcripts, EquallyNewCandidatesGiveNoAnswerUntilANewerOne) {
    write_file(project / "a.jsonl", header_line("a", start_ms + 2000));
    write_file(project / "b.jsonl", header_line("b", start_ms + 2000));
    write_file(project / "c.jsonl", header_line("c", start_ms + 1000));
    EXPECT_FALSE(find());
    write_file(project / "d.jsonl", header_line("d", start_ms + 3000));
    ASSERT_TRUE(find());
    EXPECT_EQ(find()->session_id, "d");
}

TEST_F(Transcripts, OldFilesAreNeitherOpenedNorSeen) {
    write_file(project / "old.jsonl", header_line("old", start_ms + 1000));
    // UTIME_OMIT leaves the access time alone; the modification time becomes six seconds before
    // the process start.
    const struct timespec old_time[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(start) - 6, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (project / "old.jsonl").c_str(), old_time, 0), 0);
    // This header lies two seconds before the process start and is still accepted. It is older
    // than the one in old.jsonl, so old.jsonl would win if its modification time did not rule it
    // out before its header is read.
    write_file(project / "new.jsonl", header_line("new", start_ms - 2000));
    tm::HeaderCache cache;
    std::set<fs::path> seen;
    const auto found = find(cache, seen);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session_id, "new");
    // The paths in the set start with the resolved project folder, so the expected path has to be
    // made canonical too.
    EXPECT_EQ(seen, std::set<fs::path>{fs::canonical(project) / "new.jsonl"});
    EXPECT_EQ(cache.entries.size(), 1u);
}

// The link leads to a header that fits by name, agent and team and is newer than the one in
// real.jsonl, so following it would change the answer. The pipe has no writer, and a blocking open
// would never return.
TEST_F(Transcripts, SkipsLinksPipesAndFoldersWithoutBlocking) {
    write_file(root / "outside.jsonl", header_line("link", start_ms + 5000));
    fs::create_symlink(root / "outside.jsonl", project / "link.jsonl");
    ASSERT_EQ(::mkfifo((project / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_directory(project / "dir.jsonl");
    write_file(project / "real.jsonl", header_line("real", start_ms));
    const auto found = find();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session_id, "real");
}

// The first line with a string under timestamp decides, and the search ends there. Lines before it
// that are not JSON, not objects or without such a string are passed over.
TEST_F(Transcripts, HeaderComesFromTheFirstTimestampedLine) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::int64_t> timestamp;
    };
    const std::string good = header_line("h", 1'700'000'000'123);
    // The word soon is a string but no time, so that file has no header even though a good line
    // follows. The MiB rows mark the limit: padding of 1 MiB puts the good line wholly beyond it,
    // while padding shorter by the line's length and one more for the newline makes the file
    // exactly 1048576 bytes, so the line just fits.
    const Case cases[] = {
        {"first line", good, 1'700'000'000'123},
        {"after a line that is not JSON", "garbage\n" + good, 1'700'000'000'123},
        {"after lines without a string timestamp", "{\"timestamp\": 5}\n[1]\n{}\n" + good, 1'700'000'000'123},
        {"first timestamp is a word", "{\"timestamp\": \"soon\"}\n" + good, std::nullopt},
        {"no final newline", good.substr(0, good.size() - 1), 1'700'000'000'123},
        {"beyond the first MiB", std::string(1024 * 1024, ' ') + "\n" + good, std::nullopt},
        {"just inside the first MiB", std::string(1024 * 1024 - good.size() - 1, ' ') + "\n" + good, 1'700'000'000'123},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(root / "h.jsonl", c.bytes);
        const auto file = open_read(root / "h.jsonl");
        const auto header = tm::header_of(file);
        // Ends the test on a mismatch, so that the expected timestamp is dereferenced only when it
        // exists.
        ASSERT_EQ(header.has_value(), c.timestamp.has_value()) << c.name;
        if (header) {
            EXPECT_EQ(header->timestamp, *c.timestamp) << c.name;
            EXPECT_EQ(header->session_id, "h") << c.name;
            EXPECT_EQ(header->team_name, "red") << c.name;
        }
    }
    // 10:00:00.5 at an offset of two hours is 08:00:00.5 UTC, which gives the 1714550400500 below.
    // The number under agentName and the missing session id leave those two fields empty, but the
    // timestamp alone is enough for a header.
    write_file(root / "partial.jsonl", R"({"timestamp":"2024-05-01T10:00:00.5+02:00","agentName":3})" "\n");
    const auto header = tm::header_of(open_read(root / "partial.jsonl"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->timestamp, 1'714'550'400'500);
    EXPECT_EQ(header->agent_name, std::nullopt);
    EXPECT_EQ(header->session_id, std::nullopt);
}

// Bytes this process has read through read(2) and pread(2) so far.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    // Each line of the file is a name with its colon, followed by a number, so the two can be read
    // in pairs.
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    // ASSERT macros need a function returning void, so the failure is recorded and 0 is returned.
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// However long the first line, the search stops at the first MiB: a 256 MiB line (sparse, so the
// test costs no disk) is not read through to the header after it.
TEST_F(Transcripts, HeaderSearchReadsNoMoreThanTheFirstMiB) {
    const fs::path path = root / "long.jsonl";
    // Opens a JSON string that is not closed yet, so everything up to the text appended below
    // belongs to one line.
    write_file(path, R"({"type":"user","message":")");
    // Growing the file with truncate fills it with zero bytes that take up no disk blocks.
    ASSERT_EQ(::truncate(path.c_str(), 256 * 1024 * 1024), 0);
    // The stream is a temporary, closed and flushed at the end of this statement and so before the
    // file is opened for reading.
    std::ofstream(path, std::ios::binary | std::ios::app) << "\"}\n" << header_line("long", 1'700'000'000'123);
    const auto file = open_read(path);

    // Taken after the file was opened, so the difference covers just the header search and the
    // reading of the counter itself.
    const std::uint64_t before = bytes_read();
    EXPECT_FALSE(tm::header_of(file));
    const std::uint64_t read = bytes_read() - before;
    RecordProperty("bytes_read", std::to_string(read));
    // The first MiB, and the few bytes of /proc/self/io itself.
    EXPECT_LE(read, 1024 * 1024 + 4096);
}

// The cache saves reading a transcript's header at every search. It is tied to a stamp of the
// file, so an unchanged file is answered from memory and a changed one is read again.
TEST_F(Transcripts, CachedHeaderIsUsedWhileTheStampHolds) {
    write_file(project / "s.jsonl", header_line("s", start_ms));
    tm::HeaderCache cache;
    std::set<fs::path> seen;
    ASSERT_TRUE(find(cache, seen));
    ASSERT_EQ(cache.entries.size(), 1u);

    // A cached header that says otherwise is believed while the file is unchanged ...
    cache.entries.begin()->second.second.agent_name = "someone-else";
    EXPECT_FALSE(find(cache, seen));
    // ... and read again once the file has grown.
    orvane::registry_testing::write_file(project / "s.jsonl", header_line("s", start_ms) + "{}\n");
    EXPECT_TRUE(find(cache, seen));
    EXPECT_EQ(cache.entries.begin()->second.second.agent_name, "scout");

    // retain keeps only the paths it is given; with none given, the cache ends up empty.
    cache.retain({});
    EXPECT_TRUE(cache.entries.empty());
}

// ProjectDir::open resolves the projects folder first and then demands a real folder below it. A
// link within the projects folder is refused even when it leads to a valid project, as linked does
// here.
TEST_F(Transcripts, ProjectFolderMustBeAPlainFolderBelowTheProjects) {
    write_file(project / "a.jsonl", header_line("a", start_ms));
    fs::create_directory_symlink(project, projects / "linked");
    // This folder exists, so the refusals below cannot be put down to a missing path.
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(projects, root / "projects-link");

    EXPECT_FALSE(tm::ProjectDir::open(projects / "linked", projects)) << "link inside the projects folder";
    EXPECT_FALSE(tm::ProjectDir::open(projects, projects)) << "the projects folder itself";
    EXPECT_FALSE(tm::ProjectDir::open(root / "elsewhere", projects)) << "outside";
    EXPECT_FALSE(tm::ProjectDir::open(projects / ".." / "elsewhere", projects)) << "climbing out";
    EXPECT_FALSE(tm::ProjectDir::open(projects / "missing", projects));
    EXPECT_FALSE(tm::ProjectDir::open(project / "a.jsonl", projects)) << "a file";

    // A projects folder reached through a link is resolved first and then works, given either way.
    const auto through_link = tm::ProjectDir::open(root / "projects-link" / "-work-scout", root / "projects-link");
    ASSERT_TRUE(through_link);
    // The opened folder reports its resolved path, not the linked one it was asked for.
    EXPECT_EQ(through_link->path(), fs::canonical(project));
    EXPECT_TRUE(tm::ProjectDir::open(project, root / "projects-link"));

    tm::HeaderCache cache;
    std::set<fs::path> seen;
    // The search goes by the same rule: the transcript behind the link would match, but the folder
    // is not accepted.
    EXPECT_FALSE(tm::find_transcript(projects / "linked", projects, args, start, cache, seen));
}

// open_file takes a bare name within the folder that was opened before. Links, pipes and folders
// give nothing, and the pipe must not block.
TEST_F(Transcripts, OpenFileAcceptsOnlyRegularFiles) {
    write_file(project / "a.jsonl", "x");
    fs::create_symlink(project / "a.jsonl", project / "l.jsonl");
    ASSERT_EQ(::mkfifo((project / "p.jsonl").c_str(), 0600), 0);
    fs::create_directory(project / "d");
    const auto dir = tm::ProjectDir::open(project, projects);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->open_file("a.jsonl"));
    EXPECT_FALSE(dir->open_file("l.jsonl"));
    EXPECT_FALSE(dir->open_file("p.jsonl"));
    EXPECT_FALSE(dir->open_file("d"));
    // The view has nine characters with a zero byte in the middle. Passed on as a C string it
    // would end after a.jsonl and open a file other than the one named.
    EXPECT_FALSE(dir->open_file(std::string_view("a.jsonl\0x", 9)));
    // The path leads back to the same regular file, so only the slashes in the name can be the
    // reason for the refusal.
    EXPECT_FALSE(dir->open_file("../-work-scout/a.jsonl")) << "a name with a folder part";
}

// Each test starts from a transcript that was found once and recorded with its inodes, then
// changes the disk and asks still_names whether the path still leads to the recorded file.
class Reopen : public Transcripts {
protected:
    void SetUp() override {
        Transcripts::SetUp();
        write_file(project / "s.jsonl", header_line("s", start_ms));
        const auto found = find();
        // Without a found transcript there is nothing to record, and the next line would
        // dereference an empty optional.
        ASSERT_TRUE(found);
        recorded = found->transcript;
    }

    std::optional<orvane::support::cache::File> reopen() { return tm::still_names(project / "s.jsonl", projects, recorded); }

    tm::TranscriptFile recorded;
};

// Writing under the same name keeps the file and its inode, so growth is no reason to refuse it,
// as a running session keeps adding lines.
TEST_F(Reopen, GrownFileIsStillTheSameAndComesBackAtItsStart) {
    orvane::registry_testing::write_file(project / "s.jsonl", header_line("s", start_ms) + "{\"more\":1}\n");
    auto file = reopen();
    ASSERT_TRUE(file);
    // The caller gets the descriptor positioned at the first byte, whatever the check itself has
    // read.
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 0);
    char first = 0;
    ASSERT_EQ(::read(file->fd(), &first, 1), 1);
    EXPECT_EQ(first, '{');
}

TEST_F(Reopen, ReplacedFileOrFolderIsRefused) {
    // Same name, same first line, another file.
    write_file(project / "s.jsonl.new", header_line("s", start_ms));
    // Renaming puts a new inode under the old name. Name and content are the same as before, so
    // only the recorded identity can show the change.
    fs::rename(project / "s.jsonl.new", project / "s.jsonl");
    EXPECT_FALSE(reopen()) << "file replaced";

    // Called by hand to record the present files as the new starting point; otherwise the
    // replacement above would already explain the next refusal.
    SetUp();
    // The old folder is moved away and a new one made under its name, with a copy of the
    // transcript, so the path and the content look as before.
    fs::rename(project, root / "moved");
    fs::create_directories(project);
    fs::copy_file(root / "moved" / "s.jsonl", project / "s.jsonl");
    EXPECT_FALSE(reopen()) << "folder replaced";

    SetUp();
    fs::remove(project / "s.jsonl");
    // The link leads to a real transcript with the right content, kept in the moved folder from
    // the step above.
    fs::create_symlink(root / "moved" / "s.jsonl", project / "s.jsonl");
    EXPECT_FALSE(reopen()) << "link in its place";
}

// Adds a session s-1 with one sub-agent: the session's transcript lies in the project folder, and
// the sub-agent's lies under a folder named after the session, in subagents, with agent- before
// its id.
class Subagents : public Transcripts {
protected:
    void SetUp() override {
        Transcripts::SetUp();
        write_file(project / "s-1.jsonl", "{}\n");
        write_file(project / "s-1" / "subagents" / "agent-a_1.jsonl", "{\"sub\":1}\n");
    }
    // The transcript is handed over as an open file next to the session id, so the function can
    // check that the two belong together before it opens anything of the sub-agent.
    std::optional<orvane::support::cache::File> open_sub(const fs::path& transcript, std::string_view session,
                                            std::string_view agent) {
        const auto file = open_read(transcript);
        return tm::open_subagent_transcript(project, projects, file, session, agent);
    }
};

TEST_F(Subagents, OpensTheSubagentOfTheGivenTranscript) {
    auto file = open_sub(project / "s-1.jsonl", "s-1", "a_1");
    ASSERT_TRUE(file);
    // Four bytes are enough to tell the sub-agent's file, which starts with {"su, from the
    // session's own, which starts with {}.
    char buf[4] = {};
    ASSERT_EQ(::read(file->fd(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "{\"su");
}

// Both ids become parts of a path, so they are held to a strict form, and every step of that path
// has to be the real thing and not a link.
TEST_F(Subagents, RefusesUnsafeIdsLinksAndOtherTranscripts) {
    write_file(project / "other.jsonl", "{}\n");
    // A dot is refused in a sub-agent id, although is_plain_name allows it in names.
    EXPECT_FALSE(open_sub(project / "s-1.jsonl", "s-1", "a.1"));
    EXPECT_FALSE(open_sub(project / "s-1.jsonl", "s-1", "../a_1"));
    EXPECT_FALSE(open_sub(project / "s-1.jsonl", "s-1", ""));
    EXPECT_FALSE(open_sub(project / "s-1.jsonl", "s/1", "a_1"));
    // The session s-1 and its sub-agent exist; the call fails because the open file is not the one
    // that s-1.jsonl names.
    EXPECT_FALSE(open_sub(project / "other.jsonl", "s-1", "a_1")) << "the given transcript is another file";

    // The session's transcript name is a link to the given transcript.
    fs::rename(project / "s-1.jsonl", root / "real.jsonl");
    fs::create_symlink(root / "real.jsonl", project / "s-1.jsonl");
    // The given file and the target of the link are one and the same, so comparing them through
    // the link would succeed. It is the link under the session's name that is refused.
    EXPECT_FALSE(open_sub(root / "real.jsonl", "s-1", "a_1"));
    fs::remove(project / "s-1.jsonl");
    fs::rename(root / "real.jsonl", project / "s-1.jsonl");
    // Checks that the original state is back and accepted, so the next refusal is due to its own
    // change alone.
    ASSERT_TRUE(open_sub(project / "s-1.jsonl", "s-1", "a_1"));

    // The sub-agent file itself is a link.
    const fs::path sub = project / "s-1" / "subagents" / "agent-a_1.jsonl";
    fs::rename(sub, root / "sub.jsonl");
    // The link leads to the genuine sub-agent file, now outside the project folder, so its content
    // gives no reason to refuse it.
    fs::create_symlink(root / "sub.jsonl", sub);
    EXPECT_FALSE(open_sub(project / "s-1.jsonl", "s-1", "a_1"));

    // The subagents folder is a link.
    fs::remove(sub);
    fs::rename(project / "s-1" / "subagents", root / "subagents");
    fs::create_directory_symlink(root / "subagents", project / "s-1" / "subagents");
    EXPECT_FALSE(open_sub(project / "s-1.jsonl", "s-1", "a_1"));
}

}  // namespace
