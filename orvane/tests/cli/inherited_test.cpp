// `orvane` works whatever state its parent left it in across exec, and refuses a wrong command
// line before it does any work.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "orvane_run.hpp"
#include "support/json.hpp"
#include "testing/program.hpp"

namespace orvane::inherited_testing {
namespace {

namespace fs = std::filesystem;
using cli_testing::OrvaneHome;
using cli_testing::Ran;
using cli_testing::run_program;

constexpr const char* SA = "0a1b2c3d-0000-4000-8000-0000000000a1";
constexpr const char* SB = "0a1b2c3d-0000-4000-8000-0000000000b2";
constexpr const char* SC = "0a1b2c3d-0000-4000-8000-0000000000c3";

void start_three(OrvaneHome& home) {
    home.start_agent(SA, "work-a", "fix the tests", "Done.");
    home.start_agent(SB, "work-b", "write the notes", "Working on it.");
    home.start_agent(SC, "work-c", "tidy up", "Done.");
    home.list_agents({"idle", "busy", "idle"});
}

std::set<std::string> ids_of(const std::string& document) {
    std::set<std::string> ids;
    const auto value = support::json::parse_value(document, support::json::Duplicates::Fail);
    EXPECT_TRUE(value) << document;
    if (!value) return ids;
    for (const auto& session : (*value)["sessions"]) ids.insert(session["id"].get<std::string>());
    return ids;
}

// A parent that ignores SIGCHLD (some launchers and supervisors do) has the kernel reap every
// child at once, and waiting for one fails; blocked signals and an ignored SIGTERM or SIGPIPE
// survive exec too. Through such a parent the agents listing is still run and read, whether the
// registry backend is chosen by configuration or by probing the installed tool.
TEST(InheritedState, ListFindsTheLiveSessionsWhateverItsParentLeft) {
    for (const std::string backend : {"cli", ""}) {
        SCOPED_TRACE("backend '" + backend + "'");
        OrvaneHome home;
        start_three(home);
        const Ran ran = run_program(ORVANE_CARELESS_PARENT_BINARY, {ORVANE_BINARY, "list", "--compact"}, home.env(backend));
        ASSERT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(ids_of(ran.out), (std::set<std::string>{SA, SB, SC})) << ran.out;
        const auto calls = home.claude().calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "agents --json"), calls.end());
    }
}

// `watch` through the same parent reports the sessions and still ends on SIGTERM, which that
// parent left ignored and blocked.
TEST(InheritedState, WatchEndsOnSigtermWhateverItsParentLeft) {
    OrvaneHome home;
    start_three(home);
    testing::Program watch({"watch", "--compact", "--interval", "1"}, home.env(), testing::Program::Stderr::Captured,
                           ORVANE_CARELESS_PARENT_BINARY);
    std::set<std::string> started;
    while (started.size() < 3) {
        const auto line = watch.next_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << "no line from watch: " << watch.stderr_text();
        const auto event = support::json::parse_value(*line, support::json::Duplicates::Fail);
        ASSERT_TRUE(event) << *line;
        if ((*event)["event"] == "started") started.insert((*event)["session"]["id"].get<std::string>());
    }
    EXPECT_EQ(started, (std::set<std::string>{SA, SB, SC}));
    watch.terminate();
    EXPECT_TRUE(watch.ended_by_signal(SIGTERM, std::chrono::seconds(30)));
}

// A command line that is wrong is answered before anything is read or run: the fake `claude` on
// PATH notes every run, and none happens (not the probe of the tool, not a listing).
TEST(ArgumentsFirst, AWrongCommandLineIsRefusedBeforeAnyWork) {
    struct Case {
        std::vector<std::string> args;
        int code;         // -1: any failure
        std::string err;  // "": any text
    };
    const Case cases[] = {
        {{"wait", "   ", "--until", "done"}, 2, R"({"error":"session reference is empty"})" "\n"},
        {{"wait", "", "--until", "ended"}, 2, R"({"error":"session reference is empty"})" "\n"},
        {{"stop", "abc"}, 1, R"({"error":"invalid stop target 'abc': expected a numeric PID"})" "\n"},
        {{"stop", ""}, 1, R"x({"error":"stop target required (PID or worker session id/prefix)"})x" "\n"},
        {{"search", "  "}, 1, R"({"error":"Search query cannot be empty"})" "\n"},
        {{"api", "list", "--public"}, 1, R"({"error":"--public is only valid for api schema"})" "\n"},
        {{"list", "--bogus"}, -1, ""},
        {{"status", "extra"}, -1, ""},
        {{"view"}, -1, ""},
        {{"tasks"}, -1, ""},
        {{"history", "--limit", "x"}, -1, ""},
        {{"watch", "--interval", "-1"}, -1, ""},
        {{"wait", "s", "--until", "soon"}, -1, ""},
        {{"self", "x"}, -1, ""},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const auto& word : c.args) words += "'" + word + "' ";
        SCOPED_TRACE(words);
        OrvaneHome home;
        const Ran ran = home.run(c.args);
        if (c.code >= 0) {
            EXPECT_EQ(ran.code, c.code) << ran.err;
        } else {
            EXPECT_NE(ran.code, 0) << ran.err;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(ran.err, c.err);
        }
        EXPECT_NE(ran.err, "");
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(home.claude().calls(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace orvane::inherited_testing
