// The real `orvane` when a file that adds to its answer is there but cannot be used: it answers
// without it, with status 0, and says once on standard error which file, the system's reason and
// what the answer lacks. A file it keeps that it could not read is left as it is; one that was
// read but is damaged is kept aside byte for byte, and the line says where.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "claude/hooks.hpp"
#include "claude/usage.hpp"
#include "cli/agents_home.hpp"
#include "cli/orvane_run.hpp"
#include "codex/codex_fixture.hpp"
#include "cost/cache.hpp"
#include "cost/cost_fixture.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/fixture.hpp"
#include "testing/program.hpp"

namespace orvane::cli_testing::partial_answer {
namespace {

namespace fs = std::filesystem;

constexpr const char* LIVE = "aaaaaaaa-0000-4000-8000-000000000001";

// The lines written on standard error, each without its time stamp (the text before the first
// space).
// The program where "nobody" reaches it: a link to (or a copy of) it in `folder`, as the build
// folder may lie in a home closed to others (a clone in /root).
fs::path reachable_program(const fs::path& folder) {
    const fs::path program = folder / "orvane";
    if (!fs::exists(program)) {
        std::error_code linked;
        fs::create_hard_link(ORVANE_BINARY, program, linked);
        if (linked) fs::copy_file(ORVANE_BINARY, program);
    }
    return program;
}

std::vector<std::string> warnings(const std::string& err) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < err.size()) {
        const auto end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const auto space = line.find(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// A cache holding the records of a transcript Claude Code has removed, the only copy of them.
std::string cache_of_removed_transcripts(std::uint32_t version) {
    auto cache = cost_testing::large_cache(3);
    cache.version = version;
    return cost::encode_cost_cache(cache);
}

constexpr const char* LACKS =
    "the costs of Claude Code transcripts removed since it recorded them are missing from this answer";

TEST(PartialCostAnswer, ACacheThatCannotBeUsedIsSaidOnceAndAnsweredWithout) {
    OrvaneHome home;
    cost_testing::Reply reply;
    reply.session = LIVE;
    reply.usage = {1'000'000, 0};
    testing::write_file(home.project_folder("/home/dev/alpha") / (std::string(LIVE) + ".jsonl"),
                        cost_testing::claude_reply(reply));
    const fs::path cache = home.claude_dir() / "cost-cache.json";
    const fs::path aside = home.claude_dir() / "cost-cache.json.unreadable";

    struct Case {
        std::string name;
        std::function<void()> make;
        // What follows the file's name on the line.
        std::string said;
        // Read and found damaged: kept aside, byte for byte.
        std::string damaged = {};
        // Run by a user who may not read the file (as root, "nobody").
        bool unreadable_to_runner = false;
    };
    const std::string left = std::string(LACKS) + "; it is left as it is";
    const std::string kept = std::string(LACKS) + "; it is kept as " + aside.string();
    const std::string truncated = cache_of_removed_transcripts(6).substr(0, 200);
    const std::string older = cache_of_removed_transcripts(5);
    const std::vector<Case> cases{
        {"a folder", [&] { fs::create_directories(cache); }, "cannot be read (Is a directory); " + left},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); },
         "cannot be read (not a regular file); " + left},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cache); },
         "cannot be read (not a regular file); " + left},
        {"no read permission",
         [&] {
             testing::write_file(cache, cache_of_removed_transcripts(6));
             ASSERT_EQ(::chmod(cache.c_str(), 0), 0);
         },
         "cannot be read (cannot open: Permission denied); " + left, "", true},
        {"cut short", [&] { testing::write_file(cache, truncated); }, "", truncated},
        {"of an older version", [&] { testing::write_file(cache, older); }, "cannot be used (version 5); " + kept, older},
    };

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cost", "--daily"}, {"cost"}, {"cost", "--weekly"}}) {
        // The answer from the live transcript alone, as a run without any cache gives it.
        fs::remove_all(cache);
        const Ran alone = home.run(args);
        ASSERT_EQ(alone.code, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", " + args.back());
            fs::remove_all(cache);
            fs::remove_all(aside);
            c.make();
            struct stat before {};
            ASSERT_EQ(::lstat(cache.c_str(), &before), 0);
            Ran ran;
            if (c.unreadable_to_runner && ::geteuid() == 0) {
                const auto env = home.env();
                const auto projects = home.claude_dir() / "projects";
                fs::permissions(home.path(), fs::perms(0755));
                testing::hand_to_nobody({home.path(), home.claude_dir(), projects, home.project_folder("/home/dev/alpha"),
                                         home.project_folder("/home/dev/alpha") / (std::string(LIVE) + ".jsonl")});
                // The run's documents come back through a file nobody may write.
                const fs::path out = home.path() / "as-nobody.out";
                const fs::path err = home.path() / "as-nobody.err";
                const fs::path program = reachable_program(home.path());
                ASSERT_EQ(testing::as_nobody([&] {
                              // The runner's own folder for what it captures is not nobody's.
                              ::setenv("TMPDIR", home.path().c_str(), 1);
                              const Ran r = run_program(program.string(), args, env);
                              testing::write_file(out, r.out);
                              testing::write_file(err, r.err);
                              return r.code;
                          }),
                          0);
                ran.code = 0;
                ran.out = testing::read_file(out);
                ran.err = testing::read_file(err);
                fs::remove(out);
                fs::remove(err);
            } else {
                ran = home.run(args);
            }
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(ran.out, alone.out);
            const auto said = warnings(ran.err);
            ASSERT_EQ(said.size(), 1u) << ran.err;
            const std::string start = "WARN orvane: " + cache.string() + ": ";
            EXPECT_TRUE(said[0].starts_with(start)) << said[0];
            if (!c.said.empty()) {
                EXPECT_EQ(said[0], start + c.said);
            } else {
                EXPECT_TRUE(said[0].starts_with(start + "cannot be used (")) << said[0];
                EXPECT_TRUE(said[0].ends_with("); " + kept)) << said[0];
            }
            if (c.damaged.empty()) {
                // Left as it is: the same file, nothing beside it.
                struct stat after {};
                ASSERT_EQ(::lstat(cache.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_size, before.st_size);
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
            } else {
                EXPECT_EQ(testing::read_file(aside), c.damaged);
                EXPECT_TRUE(cost::decode_cost_cache(testing::read_file(cache)));
            }
            EXPECT_EQ(names_in(home.claude_dir()).size(), c.damaged.empty() ? 2u : 3u);
            if (::geteuid() == 0) {
                std::error_code ec;
                fs::remove_all(cache, ec);
            }
        }
    }
    // A usable cache says nothing.
    fs::remove_all(cache);
    fs::remove_all(aside);
    testing::write_file(cache, cache_of_removed_transcripts(6));
    const Ran whole = home.run({"cost", "--daily"});
    EXPECT_EQ(whole.code, 0);
    EXPECT_EQ(whole.err, "");
}

// A live Claude Code session in "work" whose last reply, ten minutes ago, asks to run "make all":
// waiting for permission unless rules that allow it are read.
const OrvaneHome::Agent& start_asking_session(OrvaneHome& home, const std::string& id) {
    using namespace detection_testing;
    const auto& agent = home.start_agent(id, "work", "build it", "unused");
    const std::int64_t old = now_ms() - 600'000;
    const fs::path transcript = home.project_folder(agent.cwd) / (id + ".jsonl");
    write_file(transcript, user_line("build it", old) +
                               assistant_tool_line("Bash", "toolu_1", R"({"command":"make all"})", old + 1000));
    set_age(transcript, 600);
    return agent;
}

// A session whose last reply asks for a command that the project's rules allow: with the rules
// read it is working; with its settings file unusable it waits for permission, and that is said.
TEST(PartialListAnswer, PermissionRulesThatCannotBeUsedAreSaidOnce) {
    using namespace detection_testing;
    OrvaneHome home;
    const std::string id = "dddddddd-0000-4000-8000-00000000000a";
    const auto& agent = start_asking_session(home, id);
    const fs::path settings = agent.cwd / ".claude" / "settings.json";
    const std::string rules = R"j({"permissions":{"allow":["Bash(make:*)"]}})j";
    const std::string lacks =
        "the permission rules it holds are not applied, so a tool call they allow shows as waiting";

    struct Case {
        std::string name;
        std::function<void()> make;
        std::string status;
        // The line said; none when the rules were read.
        std::string said;
    };
    const std::vector<Case> cases{
        {"read", [&] { write_file(settings, rules); }, "Working", ""},
        {"missing", [] {}, "NeedsAttention", ""},
        {"a folder", [&] { fs::create_directories(settings); }, "NeedsAttention",
         "cannot be read (Is a directory); " + lacks},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }, "NeedsAttention",
         "cannot be read (not a regular file); " + lacks},
        {"not JSON", [&] { write_file(settings, rules.substr(0, 20)); }, "NeedsAttention", "is not valid JSON; " + lacks},
        {"larger than Claude Code's settings may be",
         [&] { write_file(settings, rules + std::string(claude::usage::SETTINGS_SIZE_LIMIT, ' ')); }, "NeedsAttention",
         "cannot be read (larger than " + std::to_string(claude::usage::SETTINGS_SIZE_LIMIT) + " bytes); " + lacks},
    };
    for (const auto& c : cases) {
        fs::remove_all(settings);
        c.make();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "--compact"}}) {
            SCOPED_TRACE(c.name + ", " + args.back());
            const Ran ran = home.run(args, "legacy");
            ASSERT_EQ(ran.code, 0) << ran.err;
            const auto parsed = support::json::parse_value(ran.out, support::json::Duplicates::Fail);
            ASSERT_TRUE(parsed) << ran.out;
            const auto& document = *parsed;
            const auto found = std::find_if(document["sessions"].begin(), document["sessions"].end(),
                                            [&](const auto& s) { return s["id"] == id; });
            ASSERT_NE(found, document["sessions"].end()) << ran.out;
            EXPECT_EQ((*found)["status"], c.status);
            if (c.said.empty()) {
                EXPECT_EQ(ran.err, "");
            } else {
                EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + settings.string() + ": " + c.said});
            }
        }
    }
}

// The names and titles kept for sessions by id: a file there that cannot be used is said.
TEST(PartialListAnswer, NamesAndTitlesThatCannotBeUsedAreSaidOnce) {
    using namespace detection_testing;
    OrvaneHome home;
    const std::string id = "dddddddd-0000-4000-8000-00000000000b";
    home.start_agent(id, "work", "build it", "Done.");
    home.list_agents({"idle"});
    const fs::path names = home.path() / ".claude" / "session-monitor-names.json";
    const fs::path titles = home.path() / ".claude" / "session-monitor-titles.json";
    fs::create_directories(names);
    write_file(titles, R"({"titles":{")" + id + R"(":7}})");
    const Ran ran = home.run({"list"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(warnings(ran.err),
              (std::vector<std::string>{
                  "WARN orvane: " + names.string() + ": cannot be read (Is a directory); the session names it holds are not shown",
                  "WARN orvane: " + titles.string() +
                      R"(: is not of the form {"titles": {"<session id>": "<text>"}}; the session titles it holds are not shown)"}));
    // Readable files say nothing.
    fs::remove_all(names);
    write_file(names, R"({"names":{}})");
    write_file(titles, R"({"titles":{}})");
    const Ran clean = home.run({"list"});
    ASSERT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
}

// `hooks --install` refuses settings it cannot read, and says why as the system does.
TEST(PartialHooksInstall, SettingsThatCannotBeReadAreRefusedWithTheSystemsReason) {
    OrvaneHome home;
    const fs::path settings = home.claude_dir() / "settings.json";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string reason;
        bool unreadable_to_runner = false;
    };
    const std::vector<Case> cases{
        {"a folder", [&] { fs::create_directories(settings); }, "Is a directory"},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }, "not a regular file"},
        {"no read permission",
         [&] {
             testing::write_file(settings, "{}");
             ASSERT_EQ(::chmod(settings.c_str(), 0), 0);
         },
         "Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings);
        // The hooks' folder a run as this user made is not the other user's to enter.
        fs::remove_all(home.claude_dir() / "orvane");
        c.make();
        const std::string expected =
            "{\"error\":\"Cannot read Claude settings " + settings.string() + ": " + c.reason + "\"}\n";
        if (c.unreadable_to_runner && ::geteuid() == 0) {
            const auto env = home.env();
            fs::permissions(home.path(), fs::perms(0755));
            testing::hand_to_nobody({home.path(), home.claude_dir()});
            const fs::path program = reachable_program(home.path());
            EXPECT_EQ(testing::as_nobody([&] {
                          ::setenv("TMPDIR", home.path().c_str(), 1);
                          const Ran r = run_program(program.string(), {"hooks", "--install"}, env);
                          if (r.err != expected) std::fprintf(stderr, "said: %s", r.err.c_str());
                          return r.code == 1 && r.out.empty() && r.err == expected ? 0 : 1;
                      }),
                      0);
        } else {
            const Ran ran = home.run({"hooks", "--install"});
            EXPECT_EQ(ran.code, 1);
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(ran.err, expected);
        }
    }
}

// What makes a file there unreadable, and the system's reason said for it.
struct Unreadable {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
    // Root reads a file whatever its mode: the run is made by "nobody" then.
    bool needs_a_user = false;
};

std::vector<Unreadable> unreadable_kinds(const std::string& content) {
    return {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"no read permission",
         [content](const fs::path& p) {
             testing::write_file(p, content);
             ASSERT_EQ(::chmod(p.c_str(), 0), 0);
         },
         "Permission denied", true},
    };
}

// Runs `args` in the home (with the given Claude Code backend), by "nobody" when `as_a_user` and
// the test runs as root; `theirs` are the folders and files that user must own to read what the
// run reads.
Ran run_in(const OrvaneHome& home, const std::vector<std::string>& args, bool as_a_user,
           const std::vector<fs::path>& theirs, const std::string& backend = "cli") {
    if (!as_a_user || ::geteuid() != 0) return home.run(args, backend);
    const auto env = home.env(backend);
    fs::permissions(home.path(), fs::perms(0755));
    std::vector<fs::path> handed{home.path()};
    handed.insert(handed.end(), theirs.begin(), theirs.end());
    // The same Claude Code as for the test's own runs: its fake `claude` (which notes its calls).
    handed.push_back(home.claude().dir());
    for (const auto& entry : fs::directory_iterator(home.claude().dir())) handed.push_back(entry.path());
    testing::hand_to_nobody(handed);
    const fs::path out = home.path() / "as-nobody.out";
    const fs::path err = home.path() / "as-nobody.err";
    const fs::path program = reachable_program(home.path());
    const int code = testing::as_nobody([&] {
        ::setenv("TMPDIR", home.path().c_str(), 1);
        const Ran r = run_program(program.string(), args, env);
        testing::write_file(out, r.out);
        testing::write_file(err, r.err);
        return r.code;
    });
    Ran ran;
    ran.code = code;
    ran.out = testing::read_file(out);
    ran.err = testing::read_file(err);
    fs::remove(out);
    fs::remove(err);
    return ran;
}

// Every folder from `top` down to `file`'s, and the file.
std::vector<fs::path> path_down(const fs::path& top, const fs::path& file) {
    std::vector<fs::path> out;
    fs::path at = top;
    out.push_back(at);
    const auto rest = file.lexically_relative(top);
    for (const auto& part : rest) {
        at /= part;
        out.push_back(at);
    }
    return out;
}

// Removes what a case made, whatever its mode.
void clear(const fs::path& path) {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
    fs::remove_all(path);
}

// A live session whose transcript is there but cannot be read is listed without what the
// transcript tells, and that is said; before its first prompt it has none, and nothing is said.
TEST(PartialListAnswer, ATranscriptThatCannotBeReadIsSaidOnce) {
    using namespace detection_testing;
    OrvaneHome home;
    const std::string id = "dddddddd-0000-4000-8000-00000000000c";
    const auto& agent = home.start_agent(id, "work", "build it", "Done.");
    home.list_agents({"idle"});
    const fs::path transcript = home.project_folder(agent.cwd) / (id + ".jsonl");
    const std::string content = read_file(transcript);
    const auto listed = [&](const Ran& ran) {
        const auto parsed = support::json::parse_value(ran.out, support::json::Duplicates::Fail);
        if (!parsed) return false;
        const auto& sessions = (*parsed)["sessions"];
        return std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) { return s["id"] == id; });
    };
    fs::remove(transcript);
    const Ran none = home.run({"list"});
    ASSERT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.err, "");
    EXPECT_TRUE(listed(none)) << none.out;
    for (const auto& kind : unreadable_kinds(content)) {
        if (kind.needs_a_user && ::geteuid() == 0) continue;  // the agents live as root here
        for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "--compact"}}) {
            SCOPED_TRACE(kind.name + ", " + args.back());
            clear(transcript);
            kind.make(transcript);
            const Ran ran = home.run(args);
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_TRUE(listed(ran)) << ran.out;
            // The transcript is opened where it is, never through a link.
            const std::string reason = kind.reason == "Is a directory"   ? "not a regular file"
                                       : kind.name.starts_with("a link") ? "Too many levels of symbolic links"
                                                                         : kind.reason;
            EXPECT_EQ(warnings(ran.err),
                      std::vector<std::string>{"WARN orvane: " + transcript.string() + ": cannot be read (" + reason +
                                               "); the session's messages and what they tell are not shown"});
        }
    }
    clear(transcript);
}

// Two sessions hold the words searched for; one of their transcripts cannot be read. The search
// answers from the other, as when that transcript is not there, and says which file and why.
TEST(PartialSearchAnswer, ATranscriptThatCannotBeReadIsSaidOnceAndSearchedWithout) {
    using namespace detection_testing;
    OrvaneHome home;
    const std::int64_t at = now_ms() - 600'000;
    const fs::path folder = home.project_folder("/home/dev/alpha");
    const fs::path kept = folder / "aaaaaaaa-0000-4000-8000-0000000000c1.jsonl";
    const fs::path lost = folder / "aaaaaaaa-0000-4000-8000-0000000000c2.jsonl";
    const std::string content = user_line("where is the blue needle kept", at);
    write_file(kept, content);
    const std::vector<std::string> args{"search", "blue needle"};
    // The answer without the second transcript.
    const Ran alone = home.run(args);
    ASSERT_EQ(alone.code, 0) << alone.err;
    ASSERT_EQ(alone.err, "");
    ASSERT_NE(alone.out.find("0000000000c1"), std::string::npos) << alone.out;
    // With it readable, both are found, nothing said.
    write_file(lost, content);
    const Ran both = home.run(args);
    ASSERT_EQ(both.code, 0);
    ASSERT_EQ(both.err, "");
    ASSERT_NE(both.out.find("0000000000c2"), std::string::npos) << both.out;
    for (const auto& kind : unreadable_kinds(content)) {
        SCOPED_TRACE(kind.name);
        clear(lost);
        kind.make(lost);
        auto theirs = path_down(home.claude_dir(), kept);
        const Ran ran = run_in(home, args, kind.needs_a_user, theirs);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, alone.out);
        EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + lost.string() + ": cannot be read (" +
                                                              kind.reason + "); a match in it is missing from this answer"});
    }
}

// A Pi session that cannot be read is missing from the history and the search: said.
TEST(PartialHistoryAnswer, APiTranscriptThatCannotBeReadIsSaidOnce) {
    OrvaneHome home;
    const fs::path folder = home.path() / ".pi" / "agent" / "sessions" / "--home-dev-pi--";
    const fs::path kept = folder / "2026-01-01T10-00-00-000Z_bbbbbbbb-0000-4000-8000-0000000000d1.jsonl";
    const fs::path lost = folder / "2026-01-01T11-00-00-000Z_bbbbbbbb-0000-4000-8000-0000000000d2.jsonl";
    const std::string content =
        R"({"type":"session","id":"x","timestamp":"2026-01-01T10:00:00.000Z","cwd":"/home/dev/pi"})"
        "\n"
        R"({"type":"message","timestamp":"2026-01-01T10:00:01.000Z","message":{"role":"user","content":"mend the red kettle"}})"
        "\n";
    testing::write_file(kept, content);
    struct Command {
        std::vector<std::string> args;
        std::string lacks;
        // The cost reads a Pi transcript where it is, never through a link.
        bool follows_links = true;
    };
    const std::vector<Command> commands{
        {{"history"}, "its session is missing from this history"},
        {{"search", "red kettle"}, "a match in it is missing from this answer"},
        {{"cost"}, "its costs are missing from this answer", false},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.args.front());
        clear(lost);
        const Ran alone = home.run(command.args);
        ASSERT_EQ(alone.code, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        if (command.args.front() != "cost") {
            ASSERT_NE(alone.out.find("0000000000d1"), std::string::npos) << alone.out;
        }
        for (const auto& kind : unreadable_kinds(content)) {
            SCOPED_TRACE(kind.name);
            clear(lost);
            kind.make(lost);
            const Ran ran = run_in(home, command.args, kind.needs_a_user, path_down(home.path() / ".pi", kept));
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(ran.out, alone.out);
            const std::string reason = command.follows_links                    ? kind.reason
                                       : kind.name == "a folder"                ? "not a regular file"
                                       : kind.name.starts_with("a link")        ? "Too many levels of symbolic links"
                                                                                : kind.reason;
            EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + lost.string() + ": cannot be read (" +
                                                                  reason + "); " + command.lacks});
        }
    }
}

// A Codex rollout or a Cursor transcript that is there but cannot be read: the history and the
// search answer without it, and say so. (Cursor's transcripts are listed as regular files only,
// so only a permission keeps one from being read.)
TEST(PartialHistoryAnswer, ACodexRolloutOrCursorTranscriptThatCannotBeReadIsSaidOnce) {
    OrvaneHome home;
    const fs::path archive = home.path() / ".codex" / "orvane-archive-cache.json";
    const fs::path rollout =
        codex_rollout(home.path(), CODEX_ID, testing::read_file(captured_fixture("codex/exec-hello.jsonl")));
    const std::string rollout_text = testing::read_file(rollout);
    const fs::path cursor = cursor_transcript(home.path(), CURSOR_ID, cursor_line("user", "cursor question"));
    const std::string cursor_text = testing::read_file(cursor);
    struct Case {
        std::string name;
        fs::path file;
        std::string content;
        std::vector<std::string> args;
        std::string lacks;
        std::vector<std::string> kinds;
        // Whether the answer is the one given without the file; else it only lacks what it read.
        bool as_without = true;
    };
    const std::vector<Case> cases{
        {"a Codex rollout, history", rollout, rollout_text, {"history"},
         "the Codex thread it holds is missing from this answer", {"a named pipe", "a link to /dev/zero", "no read permission"}},
        {"a Cursor transcript, search", cursor, cursor_text, {"search", "cursor question"},
         "a match in it is missing from this answer", {"no read permission"}},
        {"a Cursor transcript, history", cursor, cursor_text, {"history"}, "its first request is not shown",
         {"no read permission"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(archive);
        const Ran whole = home.run(c.args);
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        clear(c.file);
        fs::remove(archive);
        const Ran alone = home.run(c.args);
        ASSERT_EQ(alone.code, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        for (const auto& kind : unreadable_kinds(c.content)) {
            if (std::find(c.kinds.begin(), c.kinds.end(), kind.name) == c.kinds.end()) continue;
            SCOPED_TRACE(kind.name);
            clear(c.file);
            fs::remove(archive);
            kind.make(c.file);
            std::vector<fs::path> theirs = path_down(home.path() / ".codex", rollout);
            for (const auto& p : path_down(home.path() / ".cursor", cursor)) theirs.push_back(p);
            std::erase(theirs, c.file);
            const Ran ran = run_in(home, c.args, kind.needs_a_user, theirs);
            EXPECT_EQ(ran.code, 0) << ran.err;
            if (c.as_without) {
                EXPECT_EQ(ran.out, alone.out);
            }
            EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + c.file.string() + ": cannot be read (" +
                                                                  kind.reason + "); " + c.lacks});
        }
        clear(c.file);
        testing::write_file(c.file, c.content);
    }
}

// A session's hook state that is there but cannot be used: the open prompt it records is not
// shown, and that is said. A session no hook run has recorded yet has no file, and one a hook run
// is making is empty: nothing to say then.
TEST(PartialListAnswer, AHookStateThatCannotBeUsedIsSaidOnce) {
    using namespace detection_testing;
    OrvaneHome home;
    const std::string id = "dddddddd-0000-4000-8000-00000000000d";
    const auto& agent = start_asking_session(home, id);
    // The project's rules allow the call; the hooks are installed and recorded a prompt for another tool.
    write_file(agent.cwd / ".claude" / "settings.json", R"j({"permissions":{"allow":["Bash(make:*)"]}})j");
    auto settings = claude::hooks::configured(support::json::Value::object(), "/usr/local/bin/orvane");
    ASSERT_TRUE(settings) << settings.error();
    write_file(home.claude_dir() / "settings.json", support::json::write(*settings));
    claude::hooks::PendingPermission open;
    open.tool_name = "Edit";
    open.requested_at = now_ms();
    const std::string recorded = claude::hooks::write_state({{open}, {}});
    const fs::path state = home.claude_dir() / "orvane" / "hooks" / (id + ".json");
    const std::string lacks = "the permission prompts it records are not shown";

    struct Case {
        std::string name;
        std::function<void()> make;
        std::string status;
        // The line said; none when the state was read or is not there.
        std::string said;
    };
    const std::vector<Case> cases{
        {"read", [&] { write_file(state, recorded); }, "NeedsAttention", ""},
        {"missing", [] {}, "Working", ""},
        {"empty, as a hook run makes it", [&] { write_file(state, ""); }, "Working", ""},
        {"a folder", [&] { fs::create_directories(state); }, "Working",
         "cannot be read (Hook file must be regular and have one link); " + lacks},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, "Working",
         "cannot be read (Hook file must be regular and have one link); " + lacks},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", state); }, "Working",
         "cannot be read (Cannot safely open hook file: Too many levels of symbolic links); " + lacks},
        {"not a hook state", [&] { write_file(state, recorded.substr(0, 12)); }, "Working", "is not a hook state; " + lacks},
    };
    for (const auto& c : cases) {
        clear(state);
        fs::create_directories(state.parent_path());
        c.make();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "--compact"}}) {
            SCOPED_TRACE(c.name + ", " + args.back());
            const Ran ran = home.run(args, "legacy");
            ASSERT_EQ(ran.code, 0) << ran.err;
            const auto parsed = support::json::parse_value(ran.out, support::json::Duplicates::Fail);
            ASSERT_TRUE(parsed) << ran.out;
            const auto& sessions = (*parsed)["sessions"];
            const auto found =
                std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s["id"] == id; });
            ASSERT_NE(found, sessions.end()) << ran.out;
            EXPECT_EQ((*found)["status"], c.status);
            if (c.said.empty()) {
                EXPECT_EQ(ran.err, "");
            } else {
                EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + state.string() + ": " + c.said});
            }
        }
    }
    clear(state);
}

// The local day folder Codex writes today's rollouts in.
std::string codex_day_folder() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// A Codex desktop thread started now: listed while its rollout is recent, without a process.
std::string codex_desktop_thread(const std::string& id) {
    const std::string now = support::time::format_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    return codex_testing::session_meta(now, id, "/w/site", "Codex Desktop", "vscode") +
           codex_testing::message(now, "user", "build the site") + codex_testing::event(now, "task_started");
}

// A live session's file of Codex, Pi or Cursor that is there but cannot be read: `list` answers
// without that session, as when the file is not there, and says which file and why; so too
// Cursor's database of its sessions' names and states.
TEST(PartialListAnswer, ALiveSessionFileOfAnotherAgentThatCannotBeReadIsSaidOnce) {
    OrvaneHome home;
    if (const char* tz = std::getenv("TZ")) home.add_env(std::string("TZ=") + tz);
    const std::string codex_id = "0199b00e-0000-7000-8000-0000000000a1";
    const std::string pi_id = "bbbbbbbb-0000-4000-8000-0000000000a2";
    const std::string cursor_id = "cccccccc-1111-4111-8111-0000000000a3";
    const std::string rollout_text = codex_desktop_thread(codex_id);
    const fs::path rollout = codex_rollout(home.path(), codex_id, rollout_text, codex_day_folder());
    // A Pi transcript written just now, which is live for that.
    const std::string pi_text =
        R"({"type":"session","id":"x","timestamp":"2026-01-01T10:00:00.000Z","cwd":"/home/dev/pi"})"
        "\n"
        R"({"type":"message","timestamp":"2026-01-01T10:00:01.000Z","message":{"role":"user","content":"mend it"}})"
        "\n";
    const fs::path pi = pi_transcript(home.path(), pi_id, pi_text);
    const std::string cursor_text = cursor_line("user", "cursor question");
    const fs::path cursor = cursor_transcript(home.path(), cursor_id, cursor_text);
    // Cursor's database of its sessions' names and states, which SQLite cannot read here: only
    // whether it can be opened is what this is about.
    const fs::path composers = home.path() / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
    const std::string composers_text = "not a database";
    testing::write_file(composers, composers_text);
    const std::string lacks = "a live session it holds is missing from this answer";
    struct Case {
        std::string name;
        fs::path file;
        std::string content;
        // The session it holds, none for a file that only adds to one.
        std::string id;
        // The kinds of unreadable file its source meets (a Cursor transcript is listed as a regular
        // file only); each with the reason said when it is not the system's for a file followed
        // through links.
        std::vector<std::pair<std::string, std::string>> kinds;
        std::string lacks = {};
    };
    const std::vector<Case> cases{
        {"a Codex rollout", rollout, rollout_text, codex_id,
         {{"a named pipe", ""}, {"no read permission", ""}}},
        {"a Pi transcript", pi, pi_text, pi_id,
         {{"a folder", "not a regular file"}, {"a named pipe", ""}, {"no read permission", ""}}},
        {"a Cursor transcript", cursor, cursor_text, cursor_id, {{"no read permission", ""}}},
        {"Cursor's database", composers, composers_text, "",
         {{"a folder", ""}, {"a named pipe", ""}, {"no read permission", ""}},
         "the names, folders and states of the Cursor sessions it holds are not shown"},
    };
    std::vector<fs::path> theirs = path_down(home.path() / ".codex", rollout);
    for (const auto& p : path_down(home.path() / ".pi", pi)) theirs.push_back(p);
    for (const auto& p : path_down(home.path() / ".cursor", cursor)) theirs.push_back(p);
    for (const auto& p : path_down(home.path() / ".config", composers)) theirs.push_back(p);
    // With no pi process to claim it, Pi's transcript is live for ten seconds after its last
    // write: each run finds it just written, however long the runs before it took.
    const auto pi_just_written = [&] {
        std::error_code ignored;
        if (fs::is_regular_file(pi, ignored)) fs::last_write_time(pi, fs::file_time_type::clock::now(), ignored);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pi_just_written();
        const Ran whole = home.run({"list"});
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        ASSERT_TRUE(c.id.empty() || whole.out.find(c.id) != std::string::npos) << whole.out;
        clear(c.file);
        pi_just_written();
        const Ran alone = home.run({"list"});
        ASSERT_EQ(alone.code, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        ASSERT_TRUE(c.id.empty() || alone.out.find(c.id) == std::string::npos) << alone.out;
        for (const auto& kind : unreadable_kinds(c.content)) {
            const auto wanted = std::find_if(c.kinds.begin(), c.kinds.end(), [&](const auto& k) { return k.first == kind.name; });
            if (wanted == c.kinds.end()) continue;
            SCOPED_TRACE(kind.name);
            clear(c.file);
            kind.make(c.file);
            std::vector<fs::path> handed = theirs;
            std::erase(handed, c.file);
            pi_just_written();
            const Ran ran = run_in(home, {"list"}, kind.needs_a_user, handed);
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(ran.out, alone.out);
            const std::string reason = wanted->second.empty() ? kind.reason : wanted->second;
            EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + c.file.string() + ": cannot be read (" +
                                                                  reason + "); " + (c.lacks.empty() ? lacks : c.lacks)});
        }
        clear(c.file);
        testing::write_file(c.file, c.content);
    }
}

// Claude Code's folder, its projects folder or a project's folder, or a folder of Pi's sessions
// or Codex's rollouts, that the user may not look into: history, search and cost answer without
// what it holds, as when it is not there, and say which file or folder and why. Moved by
// CLAUDE_CONFIG_DIR, Claude Code's folder named is the one read.
TEST(PartialAnswer, AnAgentsFolderThatCannotBeLookedIntoIsSaid) {
    using namespace detection_testing;
    const std::string id = "aaaaaaaa-0000-4000-8000-0000000000b1";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool moved;
        // Below Claude Code's folder (or the home folder, for Pi's): the folder closed ("" for
        // Claude Code's folder itself), the file or folder said, what the answer lacks.
        std::string closed;
        std::string said;
        std::string lacks;
    };
    const std::string project = "projects/-home-dev-alpha";
    const std::string transcript_name = project + "/" + id + ".jsonl";
    const std::string no_sessions = "Claude Code's sessions are missing from this history";
    const std::string no_match = "a match in the transcripts it holds is missing from this answer";
    const std::string no_costs = "the costs its transcripts added since they were last read are missing from this answer";
    const std::string pi_root = ".pi/agent/sessions";
    const std::string pi_project = pi_root + "/--home-dev-project-a--";
    const std::string no_pi = "the Pi sessions it holds are missing from this answer";
    const std::string codex_day = ".codex/sessions/2026/12/13";
    const std::string no_codex = "the Codex threads it holds are missing from this answer";
    const std::vector<Case> cases{
        {"Claude Code's folder, history", {"history"}, false, "", "history.jsonl", no_sessions},
        {"Claude Code's folder named by CLAUDE_CONFIG_DIR, history", {"history"}, true, "", "history.jsonl", no_sessions},
        {"its projects folder, history", {"history"}, false, "projects", transcript_name,
         "its session is missing from this history"},
        {"its projects folder, search", {"search", "blue needles"}, false, "projects", "projects", no_match},
        {"a project's folder, search", {"search", "blue needles"}, false, project, project, no_match},
        {"its projects folder, cost", {"cost"}, false, "projects", "projects", no_costs},
        {"a project's folder, cost", {"cost"}, false, project, project, no_costs},
        {"Pi's sessions folder, history", {"history"}, false, pi_root, pi_root, no_pi},
        {"a Pi project's folder, cost", {"cost"}, false, pi_project, pi_project, no_pi},
        {"Codex's sessions folder, history", {"history"}, false, ".codex/sessions", ".codex/sessions", no_codex},
        {"a Codex day's folder, search", {"search", "hello"}, false, codex_day, codex_day, no_codex},
    };
    // Pi's and Codex's folders lie in the home folder.
    const auto at = [](const OrvaneHome& home, const std::string& below) {
        return below.starts_with(".pi") || below.starts_with(".codex") ? home.path() / below : home.claude_dir() / below;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OrvaneHome> made;
        if (c.moved) {
            made.emplace(OrvaneHome::MovedConfig{});
        } else {
            made.emplace();
        }
        OrvaneHome& home = *made;
        write_file(home.claude_dir() / "history.jsonl",
                   R"({"display":"sort the blue needles","timestamp":1760000000000,"project":"/home/dev/alpha","sessionId":")" +
                       id + "\"}\n");
        cost_testing::Reply reply;
        reply.session = id;
        reply.usage = {1'000'000, 0};
        const fs::path transcript = home.claude_dir() / transcript_name;
        write_file(transcript, user_line("sort the blue needles", 1760000000000) + cost_testing::claude_reply(reply));
        // A Pi session and a Codex thread stay in the answer.
        const fs::path pi = pi_transcript(home.path(), PI_ID, testing::read_file(captured_fixture("pi/print-tool-run.jsonl")));
        const fs::path rollout =
            codex_rollout(home.path(), CODEX_ID, testing::read_file(captured_fixture("codex/exec-hello.jsonl")));
        // Each run reads the transcripts and rollouts, not what the cost cache and the Codex
        // archive kept of them.
        const fs::path cache = home.claude_dir() / "cost-cache.json";
        const fs::path archive = home.path() / ".codex" / "orvane-archive-cache.json";
        clear(cache);
        clear(archive);
        const Ran whole = home.run(c.args);
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        // The answer without what the closed folder holds.
        const fs::path aside = home.path() / "aside";
        fs::rename(at(home, c.said), aside);
        clear(cache);
        clear(archive);
        const Ran alone = home.run(c.args);
        fs::rename(aside, at(home, c.said));
        ASSERT_EQ(alone.code, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        ASSERT_NE(alone.out, whole.out);

        const fs::path closed = at(home, c.closed);
        fs::permissions(closed, fs::perms::none);
        std::vector<fs::path> theirs = path_down(home.path() / ".pi", pi);
        for (const auto& p : path_down(home.path() / ".codex", rollout)) theirs.push_back(p);
        theirs.push_back(home.path() / ".cache");
        for (const auto& p : path_down(home.claude_dir(), transcript)) theirs.push_back(p);
        // What lies in the closed folder stays out of the user's reach.
        std::erase_if(theirs, [&](const fs::path& p) {
            return !fs::exists(fs::symlink_status(p)) || p.native().starts_with(closed.native());
        });
        clear(cache);
        clear(archive);
        const Ran ran = run_in(home, c.args, true, theirs);
        fs::permissions(closed, fs::perms::owner_all);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, alone.out);
        EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + at(home, c.said).string() +
                                                              ": cannot be read (Permission denied); " + c.lacks});
    }
}

// `watch` meets a Pi transcript it cannot read at every refresh: it says it once, and again only
// once the file was read in between and then could not be read any more.
TEST(PartialWatchAnswer, AFileThatCannotBeReadIsSaidOnceUntilItIsReadAgain) {
    OrvaneHome home;
    const auto pi_text = [](const std::string& prompt) {
        return R"({"type":"session","id":"x","timestamp":"2026-01-01T10:00:00.000Z","cwd":"/home/dev/pi"})"
               "\n"
               R"({"type":"message","timestamp":"2026-01-01T10:00:01.000Z","message":{"role":"user","content":")" +
               prompt + "\"}}\n";
    };
    const std::string id = "bbbbbbbb-0000-4000-8000-0000000000c1";
    const fs::path lost = pi_transcript(home.path(), id, pi_text("mend it"));
    testing::Program watch({"watch", "--interval", "1", "--compact"}, home.env());
    // The next event of a session, skipping those of others.
    const auto next_event_of = [&](const std::string& session) -> std::string {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = watch.next_line(std::chrono::seconds(60));
            if (!line) break;
            const auto event = support::json::parse_value(*line, support::json::Duplicates::Fail);
            if (event && event->value("sessionKey", "") == "pi:" + session) return event->value("event", "");
        }
        return "none";
    };
    const auto next_said = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
        auto line = watch.next_error_line(limit);
        if (!line) return std::nullopt;
        return line->substr(line->find(' ') + 1);
    };
    const std::string said = "WARN orvane: " + lost.string() +
                             ": cannot be read (not a regular file); a live session it holds is missing from this answer";
    ASSERT_EQ(next_event_of(id), "started");
    EXPECT_EQ(next_said(std::chrono::milliseconds(0)), std::nullopt);

    clear(lost);
    ASSERT_EQ(::mkfifo(lost.c_str(), 0600), 0);
    EXPECT_EQ(next_event_of(id), "stopped");
    EXPECT_EQ(next_said(std::chrono::seconds(60)), said);
    // Each new session is seen by a refresh that met the pipe again: nothing more is said.
    for (const std::string other : {"bbbbbbbb-0000-4000-8000-0000000000c2", "bbbbbbbb-0000-4000-8000-0000000000c3"}) {
        pi_transcript(home.path(), other, pi_text("another"), "--home-dev-other--");
        EXPECT_EQ(next_event_of(other), "started");
        EXPECT_EQ(next_said(std::chrono::milliseconds(0)), std::nullopt);
    }
    // Read again, then a pipe again: said again.
    clear(lost);
    testing::write_file(lost, pi_text("mend it"));
    EXPECT_EQ(next_event_of(id), "started");
    clear(lost);
    ASSERT_EQ(::mkfifo(lost.c_str(), 0600), 0);
    EXPECT_EQ(next_event_of(id), "stopped");
    EXPECT_EQ(next_said(std::chrono::seconds(60)), said);
    watch.terminate();
    clear(lost);
}

// A session's task that cannot be read or is not JSON is left out of the list, and said; a
// session without a task folder has no tasks, and nothing is said.
TEST(PartialTasksAnswer, ATaskThatCannotBeUsedIsSaidOnceAndListedWithout) {
    using namespace detection_testing;
    OrvaneHome home;
    const std::string id = "cccccccc-0000-4000-8000-0000000000e1";
    write_file(home.project_folder("/home/dev/alpha") / (id + ".jsonl"), user_line("plan it", now_ms() - 60'000));
    const std::vector<std::string> args{"tasks", id};
    const Ran none = home.run(args);
    ASSERT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.err, "");

    const fs::path tasks = home.claude_dir() / "tasks" / id;
    const std::string task = R"({"id":"2","subject":"ship it","status":"pending"})";
    write_file(tasks / "1.json", R"({"id":"1","subject":"build it","status":"completed"})");
    const Ran alone = home.run(args);
    ASSERT_EQ(alone.code, 0) << alone.err;
    ASSERT_EQ(alone.err, "");
    write_file(tasks / "2.json", task);
    const Ran both = home.run(args);
    ASSERT_EQ(both.code, 0);
    ASSERT_NE(both.out, alone.out);

    const fs::path lost = tasks / "2.json";
    auto kinds = unreadable_kinds(task);
    kinds.push_back({"not JSON", [](const fs::path& p) { write_file(p, R"({"id":"2","subj)"); }, ""});
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        clear(lost);
        kind.make(lost);
        const Ran ran = run_in(home, args, kind.needs_a_user,
                               {home.claude_dir(), home.claude_dir() / "tasks", tasks, tasks / "1.json",
                                home.claude_dir() / "projects", home.project_folder("/home/dev/alpha"),
                                home.project_folder("/home/dev/alpha") / (id + ".jsonl")});
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, alone.out);
        const std::string said = kind.reason.empty() ? "is not valid JSON" : "cannot be read (" + kind.reason + ")";
        EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + lost.string() + ": " + said +
                                                              "; the task it holds is missing from this list"});
    }
}

// With CLAUDE_CONFIG_DIR set the cost cache is the one in that folder; a cache kept in
// ~/.claude before holds records that exist nowhere else. It is left as it is, and said.
TEST(PartialCostAnswer, ACacheLeftInTheHomeFolderWhileClaudeCodesFolderIsMovedIsSaid) {
    OrvaneHome home(OrvaneHome::MovedConfig{});
    cost_testing::Reply reply;
    reply.session = LIVE;
    reply.usage = {1'000'000, 0};
    testing::write_file(home.project_folder("/home/dev/alpha") / (std::string(LIVE) + ".jsonl"),
                        cost_testing::claude_reply(reply));
    const std::vector<std::string> args{"cost"};
    const Ran alone = home.run(args);
    ASSERT_EQ(alone.code, 0) << alone.err;
    ASSERT_EQ(alone.err, "");
    ASSERT_TRUE(fs::exists(home.claude_dir() / "cost-cache.json"));

    const fs::path behind = home.path() / ".claude" / "cost-cache.json";
    const std::string kept = cache_of_removed_transcripts(6);
    testing::write_file(behind, kept);
    const Ran ran = home.run(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, alone.out);
    EXPECT_EQ(warnings(ran.err),
              std::vector<std::string>{"WARN orvane: " + behind.string() + ": is not read while CLAUDE_CONFIG_DIR names " +
                                       home.claude_dir().string() +
                                       "; the costs it keeps of Claude Code transcripts, those removed since among them, "
                                       "are missing from this answer; it is left as it is"});
    EXPECT_EQ(testing::read_file(behind), kept);

    // The variable naming ~/.claude itself reads that very file: nothing to say.
    OrvaneHome same;
    same.add_env("CLAUDE_CONFIG_DIR=" + (same.path() / "." / ".claude").string());
    testing::write_file(same.claude_dir() / "cost-cache.json", kept);
    const Ran itself = same.run(args);
    EXPECT_EQ(itself.code, 0) << itself.err;
    EXPECT_EQ(itself.err, "");
}

// A Claude Code transcript that cannot be read leaves its costs out of the answer: said. The
// cache records no time for it, so every later run reads it again: it is said again while it
// cannot be read, and counted once it can, whatever its time.
TEST(PartialCostAnswer, ATranscriptThatCannotBeReadIsSaidOnce) {
    OrvaneHome home;
    cost_testing::Reply reply;
    reply.session = LIVE;
    reply.usage = {1'000'000, 0};
    const fs::path folder = home.project_folder("/home/dev/alpha");
    const fs::path kept = folder / (std::string(LIVE) + ".jsonl");
    testing::write_file(kept, cost_testing::claude_reply(reply));
    const fs::path lost = folder / "aaaaaaaa-0000-4000-8000-0000000000f2.jsonl";
    reply.session = "aaaaaaaa-0000-4000-8000-0000000000f2";
    reply.message_id = "msg_2";
    reply.request_id = "req_2";
    const std::string content = cost_testing::claude_reply(reply);
    const fs::path cache = home.claude_dir() / "cost-cache.json";
    testing::write_file(lost, content);
    const Ran both = home.run({"cost"});
    ASSERT_EQ(both.code, 0) << both.err;
    clear(lost);
    clear(cache);
    const Ran alone = home.run({"cost"});
    ASSERT_EQ(alone.code, 0) << alone.err;
    ASSERT_NE(alone.out, both.out);
    // A time of the file's own, a link's too, well before the run.
    const auto made_ago = [](const fs::path& path, int seconds) {
        struct timespec times[2];
        times[0].tv_sec = std::time(nullptr) - seconds;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    for (const auto& kind : unreadable_kinds(content)) {
        SCOPED_TRACE(kind.name);
        clear(lost);
        clear(cache);
        kind.make(lost);
        made_ago(lost, 7200);
        for (const char* run : {"first run", "next run, with the cache"}) {
            SCOPED_TRACE(run);
            const Ran ran = run_in(home, {"cost"}, kind.needs_a_user, path_down(home.claude_dir(), kept));
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(ran.out, alone.out);
            EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + lost.string() + ": cannot be read (" +
                                                                  kind.reason + "); its costs are missing from this answer"});
        }
        // Readable again, with a time older than any the cache holds: its costs count.
        clear(lost);
        testing::write_file(lost, content);
        made_ago(lost, 10800);
        const Ran read = run_in(home, {"cost"}, kind.needs_a_user, path_down(home.claude_dir(), kept));
        EXPECT_EQ(read.code, 0) << read.err;
        EXPECT_EQ(read.out, both.out);
        EXPECT_EQ(read.err, "");
        clear(cache);
    }
}

// A teammate of the team "red": an installed Claude Code binary (a shell waiting on its input)
// with the agent-team flags, a key file but no record in the registry, its team file, and its
// transcript in its working folder's project folder.
struct Teammate {
    static constexpr const char* LEAD = "11111111-2222-4333-8444-555555555555";
    static constexpr const char* SESSION = "eeeeeeee-0000-4000-8000-0000000000f1";
    std::optional<testing::Helper> process;
    fs::path team_file;
    fs::path project;

    explicit Teammate(const OrvaneHome& home) {
        const fs::path shell = testing::install_copy("/bin/dash", home.path() / ".local/share/claude/versions/2.1.300");
        team_file = home.claude_dir() / "teams" / "red" / "config.json";
        testing::write_file(team_file, std::string(R"({"leadSessionId":")") + LEAD + R"(","members":[{"name":"scout"}]})");
        const fs::path cwd = home.path() / "scout-work";
        fs::create_directories(cwd);
        process.emplace(shell,
                        std::vector<std::string>{shell.string(), "-c", "read _", "claude", "--agent-id", "scout@red",
                                                 "--team-name", "red", "--parent-session-id", LEAD},
                        cwd);
        testing::write_file(home.claude_dir() / "sessions" / fmt::format("{}.0123.key", process->pid()), "");
        project = home.project_folder(cwd);
        testing::write_file(project / (std::string(SESSION) + ".jsonl"),
                            fmt::format(R"({{"timestamp":"{}","sessionId":"{}","agentName":"scout","teamName":"red"}})",
                                        support::time::format_rfc3339(support::time::now()), SESSION) +
                                "\n");
    }
};

// A `list` document without its counts of Claude Code processes, which count those of the whole
// machine (the process scan's); any other output as it is.
std::string without_process_counts(const std::string& out) {
    auto document = support::json::parse_value(out, support::json::Duplicates::Fail);
    if (!document || !document->is_object() || !document->contains("diagnostics")) return out;
    (*document)["diagnostics"].erase("claudeProcessesFound");
    (*document)["diagnostics"].erase("processesWithCwd");
    return support::json::write(*document);
}

// A folder whose listing breaks off part-way, a read of it failing once it gave one entry as on a
// failing disk (a library loaded into `orvane` makes it so): the answer is given from what was
// listed, with status 0, and the folder is said. Each folder here holds one entry, so the answer
// is the whole one.
TEST(PartialAnswer, AListingThatBreaksOffPartWayIsSaid) {
    using namespace detection_testing;
    const std::string id = "aaaaaaaa-0000-4000-8000-0000000000e1";
    const auto claude_reply = [&](OrvaneHome& home) {
        cost_testing::Reply reply;
        reply.session = id;
        reply.usage = {1'000'000, 0};
        const fs::path project = home.project_folder("/home/dev/alpha");
        write_file(project / (id + ".jsonl"),
                   user_line("sort the blue needles", 1760000000000) + cost_testing::claude_reply(reply));
        return project;
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string backend;
        // Makes what the command reads; the folder whose listing breaks.
        std::function<fs::path(OrvaneHome&)> make;
        std::string lacks;
    };
    const std::string no_costs = "the costs its transcripts added since they were last read are missing from this answer";
    const std::string no_match = "a match in the transcripts it holds is missing from this answer";
    const std::string no_sessions = "the Claude Code sessions it holds are missing from this answer";
    // Kept alive for the run: the processes of agents and teammates.
    std::optional<Teammate> teammate;
    const std::vector<Case> cases{
        {"a session's tasks folder, tasks", {"tasks", id}, "cli",
         [&](OrvaneHome& home) {
             claude_reply(home);
             const fs::path tasks = home.claude_dir() / "tasks" / id;
             write_file(tasks / "1.json", R"({"id":"1","subject":"build it","status":"completed"})");
             return tasks;
         },
         "the tasks not yet listed are missing from this list"},
        {"Claude Code's projects folder, cost", {"cost"}, "cli",
         [&](OrvaneHome& home) { return claude_reply(home).parent_path(); }, no_costs},
        {"a project's folder, cost", {"cost"}, "cli", claude_reply, no_costs},
        {"Claude Code's projects folder, search", {"search", "blue needles"}, "cli",
         [&](OrvaneHome& home) { return claude_reply(home).parent_path(); }, no_match},
        {"a project's folder, search", {"search", "blue needles"}, "cli", claude_reply, no_match},
        {"Pi's sessions folder, history", {"history"}, "cli",
         [](OrvaneHome& home) {
             pi_transcript(home.path(), PI_ID, testing::read_file(captured_fixture("pi/print-tool-run.jsonl")));
             return home.path() / ".pi" / "agent" / "sessions";
         },
         "the Pi sessions it holds are missing from this answer"},
        {"Codex's sessions folder, history", {"history"}, "cli",
         [](OrvaneHome& home) {
             codex_rollout(home.path(), CODEX_ID, testing::read_file(captured_fixture("codex/exec-hello.jsonl")));
             return home.path() / ".codex" / "sessions";
         },
         "the Codex threads it holds are missing from this answer"},
        {"Cursor's projects folder, history", {"history"}, "cli",
         [](OrvaneHome& home) {
             cursor_transcript(home.path(), CURSOR_ID, cursor_line("user", "cursor question"));
             return home.path() / ".cursor" / "projects";
         },
         "the Cursor sessions it holds are missing from this answer"},
        {"Claude Code's registry folder, list", {"list"}, "cli",
         [](OrvaneHome& home) {
             write_file(home.claude_dir() / "sessions" / "4000000.0123.key", "");
             return home.claude_dir() / "sessions";
         },
         "the hidden Claude Code sessions and the teammates it tells of are not shown"},
        {"a project's folder, list", {"list"}, "legacy",
         [&](OrvaneHome& home) { return home.project_folder(home.start_agent(id, "work", "build it", "Done.").cwd); },
         no_sessions},
        {"Claude Code's projects folder, list", {"list"}, "legacy",
         [&](OrvaneHome& home) {
             home.start_agent(id, "work", "build it", "Done.");
             return home.claude_dir() / "projects";
         },
         no_sessions},
        {"Claude Code's registry folder, list", {"list"}, "legacy",
         [&](OrvaneHome& home) {
             home.start_agent(id, "work", "build it", "Done.");
             return home.claude_dir() / "sessions";
         },
         "the sessions its records name may be shown for another Claude Code process"},
        {"Claude Code's projects folder, list of a session without its transcript", {"list"}, "cli",
         [&](OrvaneHome& home) {
             const auto& agent = home.start_agent(id, "work", "build it", "Done.");
             home.list_agents({"idle"});
             fs::remove(home.project_folder(agent.cwd) / (id + ".jsonl"));
             return home.claude_dir() / "projects";
         },
         "a session whose transcript lies in a folder not named after its working folder is shown without its messages"},
        {"a teammate's project folder, list", {"list"}, "cli",
         [&](OrvaneHome& home) {
             teammate.emplace(home);
             return teammate->project;
         },
         "the teammates whose transcripts it holds are missing from this answer"},
        {"Claude Code's projects folder, list of a session with its transcript", {"list"}, "cli",
         [&](OrvaneHome& home) {
             home.start_agent(id, "work", "build it", "Done.");
             home.list_agents({"idle"});
             return home.claude_dir() / "projects";
         },
         "what the transcripts it holds tell is missing from this answer"},
        {"a project's folder, view by a prefix", {"view", id.substr(0, 18)}, "cli", claude_reply,
         "the Claude Code sessions it holds are not matched to the session reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", " + c.backend);
        OrvaneHome home;
        teammate.reset();
        const fs::path folder = c.make(home);
        // Each run reads the agents' files, not what the caches kept of them.
        const auto run = [&](std::vector<std::string> env) {
            clear(home.claude_dir() / "cost-cache.json");
            clear(home.path() / ".codex" / "orvane-archive-cache.json");
            return run_program(ORVANE_BINARY, c.args, env);
        };
        const Ran whole = run(home.env(c.backend));
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        if (c.name.starts_with("a teammate")) {
            ASSERT_NE(whole.out.find(Teammate::SESSION), std::string::npos) << whole.out;
        }
        auto env = home.env(c.backend);
        env.push_back(std::string("LD_PRELOAD=") + ORVANE_BROKEN_LISTING_LIBRARY);
        // A sanitizer's runtime would otherwise insist on being loaded first.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
                      "verify_asan_link_order=0");
        env.push_back("ORVANE_BROKEN_LISTING=" + fs::canonical(folder).string());
        const Ran ran = run(env);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(without_process_counts(ran.out), without_process_counts(whole.out));
        EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + folder.string() +
                                                              ": cannot be listed to its end (Input/output error); " +
                                                              c.lacks});
    }
    teammate.reset();
}

// What the Claude Code backends read to find sessions, there but not readable: the team file and
// the transcript of a teammate, the registry folder whose key files tell of hidden sessions and teammates, a project's
// folder, the projects folder looked through for a transcript not in its working folder's; and
// Cursor's projects folder. `list` answers as without it, and says which and why.
TEST(PartialListAnswer, AFileOrFolderTheSessionsAreFoundInThatCannotBeReadIsSaid) {
    using namespace detection_testing;
    const std::string id = "aaaaaaaa-0000-4000-8000-0000000000e2";
    std::optional<Teammate> teammate;
    struct Case {
        std::string name;
        std::string backend;
        // Root reads whatever the mode: run by "nobody" then.
        bool as_nobody;
        // Makes what `list` reads; returns the file or folder said.
        std::function<fs::path(OrvaneHome&)> make;
        // Takes it away, and puts it back unreadable.
        std::function<void(const fs::path&)> without;
        std::function<void(const fs::path&)> spoil;
        std::string reason;
        std::string lacks;
        // Whether the answer differs without it.
        bool adds = false;
    };
    const auto aside = [](const fs::path& p) { fs::rename(p, p.parent_path() / "aside"); };
    const auto back_closed = [](fs::perms mode) {
        return [mode](const fs::path& p) {
            fs::rename(p.parent_path() / "aside", p);
            fs::permissions(p, mode);
        };
    };
    const std::string no_teammates = "the teammates of its team are missing from this answer";
    const std::string no_teammate = "the teammate whose transcript it may be is missing from this answer";
    const auto teammate_transcript = [&](OrvaneHome& home) {
        return teammate.emplace(home).project / (std::string(Teammate::SESSION) + ".jsonl");
    };
    const std::vector<Case> cases{
        {"a teammate's transcript, a named pipe", "cli", false, teammate_transcript, [](const fs::path& p) { fs::remove(p); },
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", no_teammate, true},
        {"a teammate's transcript, a folder", "cli", false, teammate_transcript, [](const fs::path& p) { fs::remove(p); },
         [](const fs::path& p) { fs::create_directories(p); }, "Is a directory", no_teammate, true},
        {"a teammate's transcript, a link", "cli", false, teammate_transcript, [](const fs::path& p) { fs::remove(p); },
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "Too many levels of symbolic links", no_teammate,
         true},
        {"a team file, a named pipe", "cli", false,
         [&](OrvaneHome& home) { return teammate.emplace(home).team_file; }, [](const fs::path& p) { fs::remove(p); },
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", no_teammates, true},
        {"a team file, a folder", "cli", false, [&](OrvaneHome& home) { return teammate.emplace(home).team_file; },
         [](const fs::path& p) { fs::remove(p); }, [](const fs::path& p) { fs::create_directories(p); },
         "Is a directory", no_teammates, true},
        {"Claude Code's registry folder", "cli", true,
         [](OrvaneHome& home) {
             write_file(home.claude_dir() / "sessions" / "4000000.0123.key", "");
             return home.claude_dir() / "sessions";
         },
         aside, back_closed(fs::perms::none), "Permission denied",
         "the hidden Claude Code sessions and the teammates it tells of are not shown"},
        {"a project's folder", "legacy", true,
         [&](OrvaneHome& home) { return home.project_folder(home.start_agent(id, "work", "build it", "Done.").cwd); },
         aside, back_closed(fs::perms::none), "Permission denied",
         "the Claude Code sessions it holds are missing from this answer"},
        {"Claude Code's projects folder, for a session without its transcript", "cli", true,
         [&](OrvaneHome& home) {
             const auto& agent = home.start_agent(id, "work", "build it", "Done.");
             home.list_agents({"idle"});
             fs::remove(home.project_folder(agent.cwd) / (id + ".jsonl"));
             return home.claude_dir() / "projects";
         },
         // Looked into, but not listed.
         [](const fs::path&) {}, [](const fs::path& p) { fs::permissions(p, fs::perms(0311)); }, "Permission denied",
         "a session whose transcript lies in a folder not named after its working folder is shown without its messages"},
        {"Claude Code's projects folder, for a session with its transcript", "cli", true,
         [&](OrvaneHome& home) {
             home.start_agent(id, "work", "build it", "Done.");
             home.list_agents({"idle"});
             return home.claude_dir() / "projects";
         },
         [](const fs::path&) {}, [](const fs::path& p) { fs::permissions(p, fs::perms(0311)); }, "Permission denied",
         "what the transcripts it holds tell is missing from this answer"},
        {"Claude Code's projects folder, beside another agent's session", "legacy", true,
         [&](OrvaneHome& home) {
             if (const char* tz = std::getenv("TZ")) home.add_env(std::string("TZ=") + tz);
             home.start_agent(id, "work", "build it", "Done.");
             // A Codex desktop thread, listed while its rollout is recent: the pass answers with it
             // when Claude Code's sessions cannot be found.
             const std::string codex_id = "0199b00e-0000-7000-8000-0000000000e3";
             const std::string now = support::time::format_rfc3339(
                 std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
             codex_rollout(home.path(), codex_id,
                           codex_testing::session_meta(now, codex_id, "/w/site", "Codex Desktop", "vscode") +
                               codex_testing::message(now, "user", "build the site") +
                               codex_testing::event(now, "task_started"),
                           codex_day_folder());
             return home.claude_dir() / "projects";
         },
         aside, back_closed(fs::perms::none), "Permission denied",
         "the Claude Code sessions it holds are missing from this answer"},
        {"Cursor's projects folder", "cli", true,
         [](OrvaneHome& home) {
             cursor_transcript(home.path(), CURSOR_ID, cursor_line("user", "cursor question"));
             return home.path() / ".cursor" / "projects";
         },
         aside, back_closed(fs::perms::none), "Permission denied", "the Cursor sessions it holds are missing from this answer",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneHome home;
        teammate.reset();
        const fs::path said = c.make(home);
        // Everything in the home is the runner's (what is closed stays closed to its owner too).
        const auto run = [&] {
            std::vector<fs::path> theirs;
            for (const auto& e : fs::recursive_directory_iterator(home.path(), fs::directory_options::skip_permission_denied))
                theirs.push_back(e.path());
            return run_in(home, {"list"}, c.as_nobody, theirs, c.backend);
        };
        const Ran whole = run();
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        c.without(said);
        const Ran alone = run();
        ASSERT_EQ(alone.code, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        if (c.adds) {
            ASSERT_NE(without_process_counts(alone.out), without_process_counts(whole.out));
        }
        c.spoil(said);
        const Ran ran = run();
        clear(said);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(without_process_counts(ran.out), without_process_counts(alone.out));
        EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + said.string() + ": cannot be read (" +
                                                              c.reason + "); " + c.lacks});
    }
    teammate.reset();
}

// A permission prompt a sub-agent was given is seen answered in that agent's transcript. One that
// is there but cannot be read leaves the prompt shown as waiting, as when there is none yet, and
// is said; for a session and for a teammate, whose agents' transcripts are opened another way.
TEST(PartialListAnswer, AnAgentsTranscriptThatCannotBeReadIsSaidOnce) {
    using namespace detection_testing;
    std::optional<Teammate> teammate;
    struct Case {
        std::string name;
        std::string backend;
        // Makes the session, its rules and the hooks; returns its id and folder of transcripts.
        std::function<std::pair<std::string, fs::path>(OrvaneHome&)> make;
    };
    const std::vector<Case> cases{
        {"a session", "legacy",
         [](OrvaneHome& home) {
             const std::string id = "dddddddd-0000-4000-8000-0000000000e4";
             const auto& agent = start_asking_session(home, id);
             // The project's rules allow the main agent's call: only the sub-agent's prompt waits.
             write_file(agent.cwd / ".claude" / "settings.json", R"j({"permissions":{"allow":["Bash(make:*)"]}})j");
             return std::pair{id, home.project_folder(agent.cwd)};
         }},
        {"a teammate", "cli",
         [&](OrvaneHome& home) {
             teammate.emplace(home);
             return std::pair{std::string(Teammate::SESSION), teammate->project};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneHome home;
        teammate.reset();
        const auto [id, folder] = c.make(home);
        auto settings = claude::hooks::configured(support::json::Value::object(), "/usr/local/bin/orvane");
        ASSERT_TRUE(settings) << settings.error();
        write_file(home.claude_dir() / "settings.json", support::json::write(*settings));
        claude::hooks::PendingPermission asked;
        asked.agent_id = "a1b2";
        asked.tool_name = "Edit";
        asked.tool_use_id = "toolu_9";
        asked.requested_at = now_ms();
        write_file(home.claude_dir() / "orvane" / "hooks" / (id + ".json"), claude::hooks::write_state({{asked}, {}}));
        const fs::path transcript = folder / id / "subagents" / "agent-a1b2.jsonl";
        const std::string answered =
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_9","content":"done"}]}})"
            "\n";
        const auto list = [&] {
            const Ran ran = home.run({"list"}, c.backend);
            EXPECT_EQ(ran.code, 0) << ran.err;
            return ran;
        };
        write_file(transcript, answered);
        const Ran read = list();
        ASSERT_EQ(read.err, "");
        fs::remove(transcript);
        const Ran none = list();
        ASSERT_EQ(none.err, "");
        ASSERT_NE(without_process_counts(read.out), without_process_counts(none.out));
        for (const auto& kind : unreadable_kinds(answered)) {
            if (kind.needs_a_user && ::geteuid() == 0) continue;  // the agents live as root here
            SCOPED_TRACE(kind.name);
            clear(transcript);
            kind.make(transcript);
            const Ran ran = list();
            // Opened where it is, never through a link.
            const std::string reason = kind.name.starts_with("a link") ? "Too many levels of symbolic links" : kind.reason;
            EXPECT_EQ(without_process_counts(ran.out), without_process_counts(none.out));
            EXPECT_EQ(warnings(ran.err),
                      std::vector<std::string>{"WARN orvane: " + transcript.string() + ": cannot be read (" + reason +
                                               "); the permission prompt of its agent shows as waiting, whether answered or not"});
        }
        clear(transcript);
    }
    teammate.reset();
}

// `watch` meets the session names or the permission rules unreadable: it says so once, and again
// only once the file was read in between and then could not be read any more.
TEST(PartialWatchAnswer, NamesOrRulesThatCannotBeReadAreSaidAgainOnceReadInBetween) {
    using namespace detection_testing;
    struct Case {
        std::string name;
        std::string backend;
        // Makes the home; the file, readable.
        std::function<fs::path(OrvaneHome&)> make;
        std::function<void(const fs::path&)> mend;
        std::function<void(const fs::path&)> spoil;
        std::string said;
        // The status of the Claude Code session once the file is read, when it shows that.
        std::string read_status;
    };
    const std::string id = "dddddddd-0000-4000-8000-0000000000a9";
    const std::vector<Case> cases{
        {"the session names", "cli",
         [](OrvaneHome& home) { return home.path() / ".claude" / "session-monitor-names.json"; },
         [](const fs::path& p) { write_file(p, R"({"names":{}})"); }, [](const fs::path& p) { fs::create_directories(p); },
         "cannot be read (Is a directory); the session names it holds are not shown", ""},
        {"a project's permission rules", "legacy",
         [&](OrvaneHome& home) { return start_asking_session(home, id).cwd / ".claude" / "settings.json"; },
         [](const fs::path& p) { write_file(p, R"j({"permissions":{"allow":["Bash(make:*)"]}})j"); },
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "cannot be read (not a regular file); the permission rules it holds are not applied, so a tool call they "
         "allow shows as waiting",
         "Working"},
    };
    const auto pi_text = R"({"type":"session","id":"x","timestamp":"2026-01-01T10:00:00.000Z","cwd":"/home/dev/pi"})"
                         "\n"
                         R"({"type":"message","timestamp":"2026-01-01T10:00:01.000Z","message":{"role":"user","content":"go"}})"
                         "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneHome home;
        const fs::path file = c.make(home);
        clear(file);
        c.spoil(file);
        testing::Program watch({"watch", "--interval", "1", "--compact"}, home.env(c.backend));
        // The next event of a session, skipping those of others.
        const auto next_event_of = [&](const std::string& key) -> std::optional<support::json::Value> {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (std::chrono::steady_clock::now() < deadline) {
                const auto line = watch.next_line(std::chrono::seconds(90));
                if (!line) break;
                auto event = support::json::parse_value(*line, support::json::Duplicates::Fail);
                if (event && event->value("sessionKey", "").ends_with(key)) return std::move(*event);
            }
            return std::nullopt;
        };
        // A new Pi session, seen by a refresh that started after it was written.
        int markers = 0;
        const auto refreshed = [&] {
            const std::string marker = fmt::format("bbbbbbbb-0000-4000-8000-0000000001{:02}", ++markers);
            pi_transcript(home.path(), marker, pi_text, "--home-dev-marker--");
            const auto event = next_event_of(marker);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->value("event", ""), "started");
        };
        const auto next_said = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
            auto line = watch.next_error_line(limit);
            if (!line) return std::nullopt;
            return line->substr(line->find(' ') + 1);
        };
        const std::string said = "WARN orvane: " + file.string() + ": " + c.said;
        EXPECT_EQ(next_said(std::chrono::seconds(90)), said);
        refreshed();
        EXPECT_EQ(next_said(std::chrono::milliseconds(0)), std::nullopt);
        // Read again: once the session shows it, or two refreshes later.
        clear(file);
        c.mend(file);
        if (c.read_status.empty()) {
            refreshed();
            refreshed();
        } else {
            std::optional<support::json::Value> event;
            while ((event = next_event_of(id)) && event->value("status", "") != c.read_status) {
            }
            ASSERT_TRUE(event);
        }
        EXPECT_EQ(next_said(std::chrono::milliseconds(0)), std::nullopt);
        clear(file);
        c.spoil(file);
        EXPECT_EQ(next_said(std::chrono::seconds(90)), said);
        watch.terminate();
        clear(file);
    }
}

// `view` of a session whose transcript lies in a folder listed after one that cannot be listed:
// it answers as when that folder is readable, and says which folder and why.
TEST(PartialViewAnswer, AFolderListedBeforeTheSessionsOwnThatCannotBeListedIsSaidAndPassedOver) {
    using namespace detection_testing;
    const std::string claude_id = "aaaaaaaa-0000-4000-8000-0000000000f3";
    struct Case {
        std::string name;
        std::string reference;
        // The folder whose folders are listed; writes the session into one of them.
        std::function<fs::path(const OrvaneHome&)> root;
        std::function<void(const OrvaneHome&, const fs::path&)> write;
        std::string lacks;
    };
    const std::vector<Case> cases{
        {"a Claude Code project's folder", claude_id.substr(0, 18),
         [](const OrvaneHome& home) { return home.claude_dir() / "projects"; },
         [&](const OrvaneHome&, const fs::path& folder) {
             write_file(folder / (claude_id + ".jsonl"), user_line("sort the blue needles", 1760000000000));
         },
         "the Claude Code sessions it holds are not matched to the session reference"},
        {"a Pi project's folder", std::string("pi:") + PI_ID,
         [](const OrvaneHome& home) { return home.path() / ".pi" / "agent" / "sessions"; },
         [](const OrvaneHome& home, const fs::path& folder) {
             pi_transcript(home.path(), PI_ID, testing::read_file(captured_fixture("pi/print-tool-run.jsonl")),
                           folder.filename().string());
         },
         "the Pi sessions it holds are missing from this answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneHome home;
        const fs::path root = c.root(home);
        fs::create_directories(root / "-home-dev-first");
        fs::create_directories(root / "-home-dev-second");
        // The session lies in the folder listed last; the one listed first is closed.
        std::vector<fs::path> listed;
        for (const auto& e : fs::directory_iterator(root)) listed.push_back(e.path());
        ASSERT_EQ(listed.size(), 2u);
        c.write(home, listed.back());
        write_file(listed.front() / "unrelated.jsonl", "{}\n");
        const auto run = [&] {
            std::vector<fs::path> theirs;
            for (const auto& e : fs::recursive_directory_iterator(home.path(), fs::directory_options::skip_permission_denied))
                theirs.push_back(e.path());
            return run_in(home, {"view", c.reference}, true, theirs);
        };
        const Ran whole = run();
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        fs::permissions(listed.front(), fs::perms::none);
        const Ran ran = run();
        fs::permissions(listed.front(), fs::perms::owner_all);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, whole.out);
        EXPECT_EQ(warnings(ran.err), std::vector<std::string>{"WARN orvane: " + listed.front().string() +
                                                              ": cannot be read (Permission denied); " + c.lacks});
    }
}

// Claude Code's backend fails (its listing command fails, answers what is not a listing or not
// in time, or its projects folder is a file while `claude` runs) while another agent has a session: `list` answers
// with that session, as when Claude Code has none, and says why Claude Code's are missing. With
// no other session the pass fails, as before; Claude Code not installed is no failure.
TEST(PartialListAnswer, AClaudeCodeBackendThatFailsBesideAnotherAgentsSessionIsSaid) {
    const std::string codex_id = "0199b00e-0000-7000-8000-0000000000c1";
    const std::string rollout_text = codex_desktop_thread(codex_id);
    struct Case {
        std::string name;
        std::string backend;
        std::function<void(OrvaneHome&)> fail;
        // The start of the reason said; none when nothing failed.
        std::string reason;
    };
    const std::vector<Case> cases{
        {"the listing command fails", "cli", [](OrvaneHome& home) { home.claude().set_exit_code(3); },
         "CLI subprocess failed: exit code"},
        {"the listing is not one", "cli", [](OrvaneHome& home) { home.claude().set_listing("{not a listing"); },
         "Failed to parse CLI output: "},
        {"the listing comes too late", "cli", [](OrvaneHome& home) { home.claude().set_sleep(5); },
         "CLI subprocess timed out after 2000ms"},
        {"the projects folder is a file", "legacy",
         [](OrvaneHome& home) {
             // The legacy backend looks at the folder only once it found a `claude` process.
             home.start_agent("aaaaaaaa-0000-4000-8000-0000000000c2", "work", "task", "Done.");
             fs::remove_all(home.claude_dir() / "projects");
             testing::write_file(home.claude_dir() / "projects", "not a folder");
         },
         "Failed to read directory: Not a directory"},
        {"Claude Code is not installed", "",
         [](OrvaneHome& home) {
             fs::remove_all(home.claude().dir());
             fs::remove_all(home.claude_dir());
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneHome home;
        const fs::path rollout = codex_rollout(home.path(), codex_id, rollout_text, codex_day_folder());
        // Claude Code without a session.
        const Ran whole = home.run({"list"}, c.backend);
        ASSERT_EQ(whole.code, 0) << whole.err;
        ASSERT_EQ(whole.err, "");
        ASSERT_NE(whole.out.find(codex_id), std::string::npos) << whole.out;
        c.fail(home);
        const Ran ran = home.run({"list"}, c.backend);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(without_process_counts(ran.out), without_process_counts(whole.out));
        if (c.reason.empty()) {
            EXPECT_EQ(ran.err, "");
        } else {
            const auto said = warnings(ran.err);
            ASSERT_EQ(said.size(), 1u) << ran.err;
            EXPECT_TRUE(said[0].starts_with("WARN orvane: Claude Code: " + c.reason)) << said[0];
            EXPECT_TRUE(said[0].ends_with("; its sessions are missing from this answer")) << said[0];
        }
        // Alone, the failure is the answer.
        fs::remove(rollout);
        const Ran alone = home.run({"list"}, c.backend);
        if (c.reason.empty()) {
            EXPECT_EQ(alone.code, 0) << alone.err;
            EXPECT_EQ(alone.err, "");
        } else {
            EXPECT_EQ(alone.code, 1) << alone.out;
            EXPECT_NE(alone.err.find("Failed to detect sessions: " + c.reason), std::string::npos) << alone.err;
        }
    }
}

}  // namespace
}  // namespace orvane::cli_testing::partial_answer
