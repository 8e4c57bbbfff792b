/*
 * Checks how running processes decide which Pi transcripts count as alive, first on plain values
 * and then on real processes. A scan picks candidates by name, classifies each one and collects
 * the start times of the Pi processes by working folder; pi_alive_flags() then matches those
 * starts to transcripts by folder and last write. An absent map means the scan reached no verdict
 * and leaves every transcript alive, while an empty map means no Pi is running. The matching tests
 * use a fixed clock, so their limits are exact to the millisecond. The scan tests start helper
 * processes and hold a lock shared with other tests that do so.
 */
#include "Common/Needs.hpp"
#include "pi/liveness.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pi_fixture.hpp"

namespace orvane::pi {
namespace {

using namespace pi_testing;
using Kind = PiProcessClass::Kind;

TEST(PiClassify, NamesAndArguments) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // Matters when a node or bun process shows no arguments: for the current user that is
        // Unknown, for someone else NotPi. A process named "pi" is Pi either way.
        bool current_user;
        Kind kind;
    };
    // For node and bun, either of the first two arguments may name Pi, and its last path component
    // must be exactly "pi": "/opt/pi" in first place counts, "/x/pi.js" doesn't.
    const Case cases[] = {
        {"pi", {}, true, Kind::Pi},
        {"pi", {"pi"}, false, Kind::Pi},
        {"node", {"node", "/usr/lib/node_modules/.bin/pi", "-p"}, true, Kind::Pi},
        {"node", {"/opt/pi", "x"}, true, Kind::Pi},
        {"bun", {"bun", "pi"}, true, Kind::Pi},
        {"node", {"node", "dir/pi/"}, true, Kind::Pi},  // a trailing "/" still ends in "pi"
        {"node", {"node", "--flag", "/x/pi"}, true, Kind::NotPi},  // only the first two are looked at
        {"node", {"node", "/x/pi.js"}, true, Kind::NotPi},
        {"node", {"node", "/x/codex"}, true, Kind::NotPi},
        {"node", {}, true, Kind::Unknown},
        {"node", {}, false, Kind::NotPi},
        {"bun", {}, true, Kind::Unknown},
        {"python3", {"python3", "pi"}, true, Kind::NotPi},
        {"pi-helper", {}, true, Kind::NotPi},
    };
    for (const auto& c : cases) {
        PiProcessFacts facts{1000, c.name, c.args, "/w", c.current_user};
        const auto verdict = classify_pi_process(facts);
        // The last argument tells apart rows with the same name; back() on an empty list would be
        // undefined, hence the check.
        EXPECT_EQ(verdict.kind, c.kind) << c.name << " " << (c.args.empty() ? "" : c.args.back());
        if (verdict.kind == Kind::Pi) {
            EXPECT_EQ(verdict.start_ms, 1000);
            EXPECT_EQ(verdict.cwd, "/w");
        }
    }
    EXPECT_TRUE(is_pi_candidate_name("pi"));
    EXPECT_TRUE(is_pi_candidate_name("node"));
    EXPECT_TRUE(is_pi_candidate_name("bun"));
    // The name must match whole and in the same case.
    EXPECT_FALSE(is_pi_candidate_name("Pi"));
    EXPECT_FALSE(is_pi_candidate_name("pip"));
}

// All trailing slashes go, unless nothing else would be left: "/" and "//" stay as they are.
TEST(PiClassify, NormalisesWorkingFolders) {
    EXPECT_EQ(normalize_cwd("/a/b/"), "/a/b");
    EXPECT_EQ(normalize_cwd("/a/b//"), "/a/b");
    EXPECT_EQ(normalize_cwd("/a/b"), "/a/b");
    EXPECT_EQ(normalize_cwd("/"), "/");
    EXPECT_EQ(normalize_cwd("//"), "//");
    EXPECT_EQ(normalize_cwd(""), "");
}

constexpr std::int64_t NOW = 1'000'000'000;

std::vector<bool> flags(const std::vector<PiLivenessInput>& transcripts, const std::optional<PiProcessMap>& map) {
    return pi_alive_flags(transcripts, map, NOW);
}

TEST(PiAliveFlags, MatchesProcessesToTranscripts) {
    // Ten minutes back, far outside the ten seconds in which a fresh write alone keeps a
    // transcript alive, so in these rows only a process or a missing folder or verdict can do it.
    const std::int64_t old = NOW - 600'000;
    struct Case {
        const char* what;
        std::vector<PiLivenessInput> transcripts;
        std::optional<PiProcessMap> map;
        std::vector<bool> alive;
    };
    // The two ten-second limits differ at the edge. A write exactly 10,000 ms before a process
    // started still matches that process, but a write exactly 10,000 ms before NOW is no longer
    // recent. Processes go to transcripts of their own folder first: in the "/c" row the process
    // serves "/c" although "/b" is 1 ms newer. Only a process left over after that may serve
    // another folder.
    const Case cases[] = {
        {"no verdict: all alive", {{"/a", old}, {std::nullopt, old}}, std::nullopt, {true, true}},
        {"one process, the newer of two", {{"/a", old}, {"/a", old + 5}}, PiProcessMap{{"/a", {old}}}, {false, true}},
        {"the older one written in the last 10 s stays", {{"/a", NOW - 9'999}, {"/a", NOW}},
         PiProcessMap{{"/a", {NOW - 20'000}}}, {true, true}},
        {"10 s before the start: kept", {{"/a", old}}, PiProcessMap{{"/a", {old + 10'000}}}, {true}},
        {"11 s before the start: not kept", {{"/a", old}}, PiProcessMap{{"/a", {old + 11'000}}}, {false}},
        {"unknown start serves any transcript", {{"/a", old}}, PiProcessMap{{"/a", {std::nullopt}}}, {true}},
        {"trailing slash on either side", {{"/work/app/", old}, {"/work/b", old}},
         PiProcessMap{{"/work/app", {old}}, {"/work/b/", {old}}}, {true, true}},
        {"a leftover process serves another folder", {{"/a", old}, {"/b", old - 1}},
         PiProcessMap{{"/c", {old}}}, {true, false}},
        {"a process claimed in its own folder serves no other", {{"/c", old}, {"/b", old + 1}},
         PiProcessMap{{"/c", {old}}}, {true, false}},
        {"no header folder: alive", {{std::nullopt, old}}, PiProcessMap{}, {true}},
        {"no Pi process: only recent ones", {{"/a", old}, {"/a", NOW - 9'999}, {"/a", NOW - 10'000}}, PiProcessMap{},
         {false, true, false}},
        {"a transcript in the future is recent", {{"/a", NOW + 60'000}}, PiProcessMap{}, {true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flags(c.transcripts, c.map), c.alive) << c.what;
    }
}

TEST(PiAliveFlags, ProcessesAreTakenLatestStartFirst) {
    // Starts 5000, unknown and 3000: the newest transcript takes 5000, the next 3000, the oldest
    // the unknown one; a fourth finds none.
    const PiProcessMap map{{"/a", {5'000, std::nullopt, 3'000}}};
    // Deliberately out of time order: the flags come back in the order of the input, so the one
    // without a process, written at 0, is false at index 2.
    const std::vector<PiLivenessInput> transcripts{{"/a", 100}, {"/a", 4'000}, {"/a", 0}, {"/a", 10'000}};
    EXPECT_EQ(flags(transcripts, map), (std::vector<bool>{true, true, false, true}));
    // A process serves only a transcript written at most 10 s before it started.
    EXPECT_EQ(flags({{"/a", 4'000}, {"/a", -7'000}}, map), (std::vector<bool>{true, true}));
    // A start of 3,000 reaches back to 3,000 - 10,000 = -7,000; -20,000 is too early.
    EXPECT_EQ(flags({{"/a", -20'000}}, PiProcessMap{{"/a", {3'000}}}), (std::vector<bool>{false}));
}

TEST(PiAliveFlags, NewestFirstKeepsTheOrderOfEqualTimes) {
    const std::vector<PiLivenessInput> transcripts{{"/a", 5}, {"/a", 9}, {"/a", 5}, {"/a", 1}};
    std::vector<std::size_t> order{0, 1, 2, 3};
    // Only the indices are reordered. Time 9 comes first, then the two fives as 0 before 2, then
    // time 1.
    sort_newest_first(order, transcripts);
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0, 2, 3}));
}

// ---- the process table ----------------------------------------------------------------------

class PiScan : public ::testing::Test {
protected:
    // Uses the real name filter and classifier; the inconclusive cases below call scan_processes()
    // directly to swap in their own classifier.
    std::optional<PiProcessMap> scan() { return scan_processes(table_, is_pi_candidate_name, classify_pi_process); }

    // Helpers are locals of the test bodies, so they are destroyed before the fixture lets go of
    // this lock.
    PiProcessLock lock_;
    TempDir dir_{"orvane-pi"};
    support::process::ProcessTable table_;
};

TEST_F(PiScan, FindsPiProcessesByNameAndByScript) {
    const auto project = dir_ / "project";
    const auto other = dir_ / "other";
    fs::create_directories(project);
    fs::create_directories(other);
    // A copy of /bin/sh named "pi", and one named "node" running a script named "pi".
    auto pi = testing::Helper::shell_named(dir_ / "bin", "pi", {}, project);
    const auto script = dir_ / "lib" / "pi";
    // The shell waits in `read`, which keeps the process there to be scanned.
    write_file(script, "read x\n");
    auto node = testing::Helper(testing::install_copy("/bin/sh", dir_ / "bin" / "node"),
                                {"node", script.string()}, other.string() + "/");

    auto map = scan();
    ASSERT_TRUE(map);
    ASSERT_TRUE(map->contains(project.string()));
    ASSERT_TRUE(map->contains(other.string()));
    const auto start = support::process::Process(pi.pid()).start_secs();
    ASSERT_TRUE(start);
    // Exactly one start, in milliseconds but with whole-second precision. The node process must
    // not add its own here.
    EXPECT_EQ((*map)[project.string()], (std::vector<std::optional<std::int64_t>>{static_cast<std::int64_t>(*start) * 1000}));

    // The same table is scanned again, so the scan must notice that the process has gone while the
    // other one stays.
    node.stop();
    map = scan();
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->contains(other.string()));
    EXPECT_TRUE(map->contains(project.string()));
}

TEST_F(PiScan, UndecidedProcessesMakeTheScanInconclusive) {
    fs::create_directories(dir_ / "w");
    auto node = testing::Helper::shell_named(dir_ / "bin", "node", {}, dir_ / "w");
    // A "node" of the current user whose command line cannot be read gives no verdict at all.
    auto unknown = scan_processes(table_, is_pi_candidate_name, [&](const PiProcessFacts& facts) {
        // The folder check limits the made-up verdict to this test's helper; other processes are
        // classified as usual.
        return facts.name == "node" && facts.cwd == (dir_ / "w").string() ? PiProcessClass{Kind::Unknown, {}, {}}
                                                                           : classify_pi_process(facts);
    });
    EXPECT_FALSE(unknown);
    // So does a Pi process whose working folder cannot be read.
    auto no_cwd = scan_processes(table_, is_pi_candidate_name, [&](const PiProcessFacts& facts) {
        // Picks the helper by its shell command this time. The size is tested before args[2] is
        // read.
        return facts.args.size() > 3 && facts.args[2] == "read x" && facts.name == "node"
                   ? PiProcessClass{Kind::Pi, 1, std::nullopt}
                   : classify_pi_process(facts);
    });
    EXPECT_FALSE(no_cwd);
}

TEST_F(PiScan, AnotherUsersPiIsNotLookedAt) {
    // Only root can start a process under another user id.
    TOVRIN_NEED_MACHINE(::geteuid() != 0 ? "root, to start a process as another user" : "");
    const auto project = dir_ / "theirs";
    fs::create_directories(project);
    // The other user must be able to reach both the program and the working folder inside the
    // temporary directory.
    fs::permissions(dir_.path(), fs::perms::all);
    const auto program = testing::install_copy("/bin/sh", dir_ / "bin" / "pi");
    fs::permissions(dir_ / "bin", fs::perms::all);
    testing::Helper theirs(program, {"pi", "-c", "read x"}, project, {}, std::pair<uid_t, gid_t>{65534, 65534});
    const auto map = scan();
    ASSERT_TRUE(map);
    // By its name alone the classifier would call this process Pi, whoever owns it, so its absence
    // shows that the scan itself leaves it out.
    EXPECT_FALSE(map->contains(project.string()));
}

}  // namespace
}  // namespace orvane::pi
