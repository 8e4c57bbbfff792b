/*
 * Checks how ensure_claude_on_path rewrites the PATH of the test process and which programs
 * can_run_claude accepts, using shell scripts named claude. A test places scripts with put, sets
 * PATH through env_, makes the call, then compares the new PATH and sometimes the log of scripts
 * that ran. PATH, HOME and the working folder belong to the whole process, so the fixture points
 * HOME into its temporary folder first and EnvGuard puts everything back afterwards. Two system
 * paths lie outside that world, so several tests first ask for a machine without a claude there.
 */
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "claude/executable.hpp"
#include "helpers.hpp"

namespace orvane::claude::executable {
namespace {

using namespace orvane::process_testing;
namespace fs = std::filesystem;

// NotExecutable holds the same script as Working but with mode 0644, so only the missing execute
// permission makes it fail.
enum class Fake { Working, Broken, Hanging, NotExecutable };

// Fake "claude" programs in a temporary world: PATH folders p1 and p2, a working folder, and
// a home folder with the candidate folders. Every fake that runs appends its path to a log.
class ClaudePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_ / "home";
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        // PATH starts out unset, so a claude installed on the machine is not found through the
        // inherited value.
        env_.set("PATH", std::nullopt);
    }

    // The folder need not exist: no test puts anything into p0, so it serves as a PATH entry that
    // leads nowhere.
    std::string folder(const std::string& name) const {
        if (name == "local") return (home_ / ".local" / "bin").string();
        if (name == "claude-local") return (home_ / ".claude" / "local").string();
        return (dir_ / name).string();
    }

    void put(const std::string& folder_name, Fake kind) {
        const fs::path file = fs::path(folder(folder_name)) / "claude";
        const std::string log = (dir_ / "runs.log").string();
        // $0 is the path by which the script was started, so the log tells which folder's fake
        // ran. The line is written first, so a fake that fails or is killed while sleeping is
        // logged too.
        std::string body = "#!/bin/sh\necho \"$0\" >> '" + log + "'\n";
        switch (kind) {
            case Fake::Working:
            case Fake::NotExecutable:
                body += "echo '2.1.346 (Claude Code)'\n";
                break;
            case Fake::Broken:
                body += "exit 1\n";
                break;
            case Fake::Hanging:
                // exec replaces the shell with sleep, so killing the started process ends the
                // sleep as well and leaves no child behind.
                body += "exec /bin/sleep 30\n";
                break;
        }
        fs::create_directories(file.parent_path());
        dir_.write(fs::relative(file, dir_.path()).string(), body,
                   kind == Fake::NotExecutable ? fs::perms(0644) : fs::perms(0755));
    }

    // Paths of the fakes that ran, in order.
    std::vector<std::string> runs() const {
        // With no log yet, the stream does not open and the list stays empty, which is how a test
        // sees that nothing ran.
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "runs.log");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    static std::optional<std::string> path_now() {
        // An unset PATH gives none and an empty one gives empty text, so the two can be told
        // apart.
        const char* p = std::getenv("PATH");
        return p != nullptr ? std::optional<std::string>(p) : std::nullopt;
    }

    static void skip_if_system_claude() {
        // These absolute paths do not move with HOME, so a real claude there could be picked where
        // a test expects a fake or nothing.
        for (const char* f : {"/home/linuxbrew/.linuxbrew/bin/claude", "/usr/local/bin/claude"}) {
            if (fs::exists(f)) {
                TOVRIN_NEED_MACHINE(std::string("no ") + f + ", which exists on this machine");
            }
        }
    }

    // Members are destroyed in reverse order: env_ leaves a working folder inside the tree before
    // dir_ removes that tree.
    TempDir dir_;
    EnvGuard env_;
    fs::path home_;
};

TEST_F(ClaudePathTest, WorkingClaudeOnPathLeavesItAloneAndExaminesNoCandidate) {
    put("p1", Fake::Working);
    put("local", Fake::Working);
    const std::string path = folder("p0") + ":" + folder("p1") + ":" + folder("p2");
    env_.set("PATH", path);
    ensure_claude_on_path();
    EXPECT_EQ(path_now(), path);
    // One entry in the log means that p1's claude ran once and the one in local was not tried.
    EXPECT_EQ(runs(), std::vector<std::string>{folder("p1") + "/claude"});
}

TEST_F(ClaudePathTest, NoClaudeOnPathAppendsTheFirstWorkingCandidate) {
    skip_if_system_claude();
    put("claude-local", Fake::Working);
    env_.set("PATH", folder("p1") + ":" + folder("p2"));
    ensure_claude_on_path();
    // No claude on PATH has to be overridden here, so the candidate goes to the end and the old
    // entries keep precedence.
    EXPECT_EQ(path_now(), folder("p1") + ":" + folder("p2") + ":" + folder("claude-local"));
}

TEST_F(ClaudePathTest, BrokenClaudeOnPathPutsTheWorkingCandidateInFront) {
    // A claude without the execute permission counts as a broken one: its presence in p1 puts the
    // candidate in front, not at the end.
    for (const Fake broken : {Fake::Broken, Fake::NotExecutable}) {
        fs::remove_all(dir_ / "p1");
        put("p1", broken);
        put("local", Fake::Working);
        env_.set("PATH", folder("p1") + ":" + folder("p2"));
        ensure_claude_on_path();
        EXPECT_EQ(path_now(), folder("local") + ":" + folder("p1") + ":" + folder("p2"));
    }
}

TEST_F(ClaudePathTest, CandidateAlreadyOnPathBehindABrokenOneIsAddedAgainInFront) {
    put("p1", Fake::Broken);
    put("local", Fake::Working);
    env_.set("PATH", folder("p1") + ":" + folder("local"));
    ensure_claude_on_path();
    // Being on PATH does not help local while p1 comes first, so it is named twice and the old
    // entries stay as they were.
    EXPECT_EQ(path_now(), folder("local") + ":" + folder("p1") + ":" + folder("local"));
}

TEST_F(ClaudePathTest, NothingToFindOrNothingThatWorksLeavesPathUnchanged) {
    skip_if_system_claude();
    const std::string path = folder("p1");
    env_.set("PATH", path);
    ensure_claude_on_path();
    EXPECT_EQ(path_now(), path);

    // Now there are fakes to find, but each fails: presence in a candidate folder is not enough to
    // be added.
    put("p1", Fake::Broken);
    put("local", Fake::Broken);
    put("claude-local", Fake::NotExecutable);
    ensure_claude_on_path();
    EXPECT_EQ(path_now(), path);
}

TEST_F(ClaudePathTest, HangingCandidateIsKilledAndTheNextOneTried) {
    skip_if_system_claude();
    put("local", Fake::Hanging);
    put("claude-local", Fake::Working);
    env_.set("PATH", folder("p1"));
    const auto start = std::chrono::steady_clock::now();
    ensure_claude_on_path();
    // The fake sleeps for 30 seconds, so an end within 10 shows that it was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(path_now(), folder("p1") + ":" + folder("claude-local"));
}

TEST_F(ClaudePathTest, UnsetOrEmptyPathNeverGainsAnEmptyEntry) {
    skip_if_system_claude();
    put("local", Fake::Working);
    // Unset, empty, and with empty entries around: the new value names no current folder.
    for (const std::optional<std::string>& old :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(":" + folder("p1") + "::")}) {
        env_.set("PATH", old);
        ensure_claude_on_path();
        // An empty entry means the current folder in a PATH search. The third value holds three of
        // them around p1 and must become p1:local; unset and empty must both become local alone,
        // without a colon.
        const std::string expected = old && !old->empty() ? folder("p1") + ":" + folder("local") : folder("local");
        EXPECT_EQ(path_now(), expected) << old.value_or("(unset)");
    }
}

TEST_F(ClaudePathTest, ClaudeInTheCurrentFolderIsNeverRun) {
    skip_if_system_claude();
    put("cwd", Fake::Working);
    env_.chdir(folder("cwd"));
    env_.set("PATH", ":" + folder("p1") + ":.");
    ensure_claude_on_path();
    // The empty entry and the dot both name the folder with the working fake, yet it does not
    // count as found. With no candidate either, PATH keeps even its empty entry.
    EXPECT_EQ(path_now(), ":" + folder("p1") + ":.");
    EXPECT_TRUE(runs().empty());

    put("claude-local", Fake::Working);
    ensure_claude_on_path();
    // Once a candidate is added, the leading empty entry goes while the dot stays.
    EXPECT_EQ(path_now(), folder("p1") + ":.:" + folder("claude-local"));
    EXPECT_EQ(runs(), std::vector<std::string>{folder("claude-local") + "/claude"});
}

TEST_F(ClaudePathTest, CandidateThatCannotBeJoinedOrIsNotAbsoluteIsNotAdded) {
    const std::string path = folder("p1");
    env_.set("PATH", path);

    // A colon separates PATH entries, so a folder below ho:me would be read as two. The script in
    // it works, so only its path rules it out.
    const fs::path colon_home = dir_ / "ho:me";
    env_.set("HOME", colon_home.string());
    dir_.write("ho:me/.local/bin/claude", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    ensure_claude_on_path();
    EXPECT_EQ(path_now(), path);

    env_.set("HOME", "relhome");
    // From here relhome does lead to a working script, so it is refused for being relative, not
    // for being missing.
    env_.chdir(dir_.path());
    dir_.write("relhome/.local/bin/claude", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    ensure_claude_on_path();
    // A claude at one of these absolute paths could still be added whatever HOME says, so the
    // result is checked only when neither exists.
    if (!fs::exists("/home/linuxbrew/.linuxbrew/bin/claude") && !fs::exists("/usr/local/bin/claude")) {
        EXPECT_EQ(path_now(), path);
    }
}

TEST_F(ClaudePathTest, CanRunClaude) {
    put("p1", Fake::Working);
    put("p2", Fake::Broken);
    put("p3", Fake::Hanging);
    put("cwd", Fake::Working);
    EXPECT_TRUE(can_run_claude(folder("p1") + "/claude", ""));
    EXPECT_TRUE(can_run_claude("claude", folder("p0") + ":" + folder("p1")));
    EXPECT_FALSE(can_run_claude(folder("p2") + "/claude", ""));
    // The search meets p2 first and its claude fails; the working one behind it in p1 does not
    // change the answer.
    EXPECT_FALSE(can_run_claude("claude", folder("p2") + ":" + folder("p1")));
    EXPECT_FALSE(can_run_claude(folder("p0") + "/claude", ""));
    env_.chdir(folder("cwd"));
    EXPECT_FALSE(can_run_claude("claude", ":."));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(can_run_claude("claude", folder("p3")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orvane::claude::executable
