// The real `orvane` binary over the grammar's cases and the dispatcher's exits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run.hpp"
#include "orvane_run.hpp"
#include "support/json.hpp"

namespace orvane::cli {
namespace {

using cli_testing::OrvaneHome;
using cli_testing::Ran;

enum class Expect {
    Usage,   // status 2, the parser's message and usage line on standard error, nothing on standard output
    Help,    // status 0, a help page on standard output, nothing on standard error
    Parsed,  // the command ran: standard error is empty or one error document
};

// One command line and its outcome; with shown left out, only the status and stream checks of its
// Expect apply.
struct Case {
    std::vector<std::string> args;
    Expect expect;
    std::vector<std::string> shown = {};  // texts the output must hold
};

// True only for a single line of JSON: an object whose one key is error, with a string under it.
// {"error":"x"} and a newline passes; without the newline, with a second key or with another line
// after it, it does not.
bool is_error_document(const std::string& text) {
    if (text.empty() || text.back() != '\n') return false;
    // Duplicates::Fail asks the parser to refuse a repeated key; otherwise an object naming error
    // twice could collapse to size 1 and pass.
    const auto value = support::json::parse_value(text, support::json::Duplicates::Fail);
    // The order matters: a failed parse has no value to look into, and the lookup needs an object
    // that has the key. The first newline being the last byte rules out a pretty-printed document.
    return value && value->is_object() && value->size() == 1 && value->contains("error") &&
           (*value)["error"].is_string() && text.find('\n') == text.size() - 1;
}

// Labels a failing case. Arguments are quoted so that spaces and empty ones stay visible: api,
// schema and { } become 'api' 'schema' '{ }'.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + ("'" + a + "'");
    return text.empty() ? "(no arguments)" : text;
}

TEST(Program, GrammarCases) {
    OrvaneHome home;
    // Rules the rows pin down: --pretty works on either side of the subcommand and wins over
    // --compact; --compact takes no value; a count may be +5 but not -1, 0x10 or 1.5;
    // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. Enumeration words are
    // case-sensitive, and stopped is accepted though the message doesn't list it. A conflict
    // written in both orders catches a parser that notices it from one flag alone.
    const std::vector<Case> cases{
        // Global flag before and after the subcommand; a missing subcommand.
        {{"--pretty", "list"}, Expect::Parsed, {"{\n  \"diagnostics\": {\n"}},
        {{"list", "--pretty"}, Expect::Parsed, {"{\n  \"diagnostics\": {\n"}},
        {{"list", "--compact", "--pretty", "--project", "x"}, Expect::Parsed, {"\n  \"sessions\": []\n"}},
        {{"--pretty"}, Expect::Usage, {"a subcommand is required"}},
        {{"lisst"}, Expect::Usage, {"unrecognized subcommand 'lisst'"}},
        {{"list", "--bogus"}, Expect::Usage, {"--bogus"}},
        {{"list", "--compact=false"}, Expect::Usage},
        // Help and version.
        {{"--version"}, Expect::Help, {"orvane 0.12.0\n"}},
        {{"-V"}, Expect::Help, {"orvane 0.12.0\n"}},
        {{"list", "--version"}, Expect::Usage},
        {{"--help"}, Expect::Help, {"Monitor and manage Claude Code sessions", "usage-bridge", "Pretty-print JSON output"}},
        {{"help"}, Expect::Help, {"Monitor and manage Claude Code sessions", "cost"}},
        {{"help", "wait"}, Expect::Help, {"Condition to wait for", "needs-input", "Exit codes: 0 condition met"}},
        {{"hooks", "-h"}, Expect::Help, {"With no flags, reads one hook event from stdin (Claude Code runs this)."}},
        {{"watch", "--help"}, Expect::Help, {"Skip initial \"started\" burst", "see docs/cli-events.md"}},
        {{"help", "nope"}, Expect::Usage},
        // Defaults, as the help pages show them.
        {{"search", "--help"}, Expect::Help, {"LIMIT=20"}},
        {{"watch", "-h"}, Expect::Help, {"INTERVAL=2"}},
        {{"wait", "-h"}, Expect::Help, {"INTERVAL=2"}},
        {{"api", "-h"}, Expect::Help, {"PARAMS={}"}},
        {{"cost", "-h"}, Expect::Help, {"{date, cost}=date", "{asc, desc}=desc"}},
        // Numbers.
        {{"view", "s", "-n", "5"}, Expect::Parsed},
        {{"view", "s", "--last=5"}, Expect::Parsed},
        {{"view", "s", "-n5"}, Expect::Parsed},
        {{"view", "s", "-n", "+5"}, Expect::Parsed},
        {{"view", "s", "-n", "-1"}, Expect::Usage, {"last"}},
        {{"view", "s", "--last", "0x10"}, Expect::Usage, {"last"}},
        {{"history", "-n", "1.5"}, Expect::Usage, {"limit"}},
        {{"watch", "--interval", "18446744073709551616"}, Expect::Usage, {"interval"}},
        // Required arguments and enumeration words.
        {{"wait", "s"}, Expect::Usage, {"until"}},
        {{"wait", "s", "--until", "Done"}, Expect::Usage, {"done, needs-input, ended, any-change"}},
        {{"wait", "s", "--until", "stopped", "--timeout", "0"}, Expect::Parsed},
        {{"wait", "s", "--until", "any-change", "--timeout", "0"}, Expect::Parsed},
        {{"view"}, Expect::Usage},
        {{"tasks"}, Expect::Usage},
        {{"search"}, Expect::Usage},
        {{"stop"}, Expect::Usage},
        {{"api"}, Expect::Usage},
        {{"cost", "--sort", "Cost"}, Expect::Usage, {"date, cost"}},
        // Conflicts, both ways round.
        {{"cost", "--session-prefix", "a", "--session", "b"}, Expect::Usage},
        {{"cost", "--session", "b", "--session-prefix", "a"}, Expect::Usage},
        {{"cost", "--project", "p", "--session", "b"}, Expect::Usage},
        {{"cost", "--session", "b", "--project", "p"}, Expect::Usage},
        {{"cost", "--daily", "--session-prefix", "b"}, Expect::Usage},
        {{"cost", "--weekly", "--session", "b"}, Expect::Usage},
        {{"hooks", "--uninstall", "--install"}, Expect::Usage},
        {{"hooks", "--install", "--uninstall"}, Expect::Usage},
        {{"usage-bridge", "--passthrough", "--install"}, Expect::Usage},
        {{"usage-bridge", "--install", "--passthrough"}, Expect::Usage},
        {{"cost", "--daily", "--weekly"}, Expect::Parsed},
        // Free text.
        {{"stop", "abc"}, Expect::Parsed, {"invalid stop target 'abc': expected a numeric PID"}},
        {{"api", "schema", "{ }"}, Expect::Parsed, {"api schema takes no params"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Ran ran = home.run(c.args);
        switch (c.expect) {
            case Expect::Usage:
                EXPECT_EQ(ran.code, 2);
                EXPECT_EQ(ran.out, "");
                EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
                EXPECT_NE(ran.err.find("Usage: orvane"), std::string::npos) << ran.err;
                break;
            case Expect::Help:
                EXPECT_EQ(ran.code, 0);
                EXPECT_EQ(ran.err, "");
                break;
            case Expect::Parsed:
                // Parsed leaves the exit status open, because a well-formed command may still
                // fail: stop abc gets past the parser and is then refused with an error document.
                // What is fixed is that a failure writes nothing to standard output.
                EXPECT_TRUE(ran.err.empty() || is_error_document(ran.err)) << ran.err;
                if (ran.code != 0) {
                    EXPECT_EQ(ran.out, "");
                }
                break;
        }
        // The streams are joined because a row doesn't say where its text belongs; for Usage and
        // Help the switch has already fixed which stream may hold anything.
        for (const auto& text : c.shown)
            EXPECT_NE((ran.out + ran.err).find(text), std::string::npos) << text << "\n" << ran.out << ran.err;
    }
}

TEST(Program, BareOrvanePrintsHelpOnStandardErrorAndFails) {
    OrvaneHome home;
    // No arguments at all differs from --pretty alone: that gets an error about the missing
    // subcommand, this gets the help text, though still with status 2 and on standard error.
    const Ran ran = home.run({});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("Monitor and manage Claude Code sessions\n")) << ran.err;
    EXPECT_NE(ran.err.find("Usage: orvane"), std::string::npos);
    EXPECT_NE(ran.err.find("list"), std::string::npos);
}

TEST(Program, ApiRefusalsAreErrorDocuments) {
    OrvaneHome home;
    // Method names are matched by case, so Schema is refused with the same text as hello. With
    // --public, the complaint about the flag wins over the one about the build.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"api", "schema", "{ }"}, "api schema takes no params"},
        {{"api", "hello"}, "Raw API calls need an engine build; api schema works offline"},
        {{"api", "hello", "--public"}, "--public is only valid for api schema"},
        {{"api", "Schema"}, "Raw API calls need an engine build; api schema works offline"},
    };
    for (const auto& [args, error] : cases) {
        const Ran ran = home.run(args);
        EXPECT_EQ(ran.code, 1) << joined(args);
        EXPECT_EQ(ran.out, "");
        // The expected line is compared whole, so an extra key, other spacing or a missing newline
        // fails.
        EXPECT_EQ(ran.err, support::json::write(support::json::Value{{"error", error}}) + "\n");
    }
}

TEST(Program, IsCliInvocationIsExact) {
    for (const char* word : {"usage-bridge", "daemon", "-V", "--version", "api", "integration", "help", "-h"})
        EXPECT_TRUE(is_cli_invocation(word)) << word;
    // Near misses must be refused: other case, an extra letter, a leading space, the empty word
    // and the program's own name.
    for (const char* word : {"List", "lists", "", " list", "-v", "--Version", "orvane"})
        EXPECT_FALSE(is_cli_invocation(word)) << word;
}

}  // namespace
}  // namespace orvane::cli
