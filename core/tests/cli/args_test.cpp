/*
 * Pins down the command line grammar by passing argument lists, without the program name, to
 * try_parse() and checking the outcome. A successful parse fills `cli` with the global flag and
 * one command variant; help, version and usage errors are judged by exit_code, out and err
 * instead. Tests of accepted input mostly go through command<T>(), which also checks the variant,
 * while tests of refused input use parse() and expect exit code 2. Several checks compare message
 * text, so changing the wording of help or errors means changing them too.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

using namespace orvane::cli;

namespace {

ParseOutcome parse(std::vector<std::string> args) { return try_parse(args); }

// Parses and returns the command as T. A failed parse is recorded and yields a default T, so the
// test goes on and its later checks may fail as a consequence; a wrong variant makes std::get
// throw and ends the test.
template <typename T>
T command(std::vector<std::string> args) {
    auto o = parse(args);
    EXPECT_TRUE(o.cli) << o.err;
    if (!o.cli) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(o.cli->command));
    return std::get<T>(o.cli->command);
}

// The flag belongs to the whole program, so its place among the words must not matter, even after
// another option of the subcommand.
TEST(Grammar, PrettyIsGlobalBeforeOrAfterTheSubcommand) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--pretty", "list"}, {"list", "--pretty"}, {"list", "--compact", "--pretty"}}) {
        auto o = parse(args);
        ASSERT_TRUE(o.cli) << o.err;
        EXPECT_TRUE(o.cli->pretty);
    }
    auto o = parse({"list"});
    ASSERT_TRUE(o.cli);
    EXPECT_FALSE(o.cli->pretty);
}

TEST(Grammar, BareProgramHelpAndVersion) {
    auto bare = parse({});
    // With no words at all the help text counts as an error: it goes to err with code 2, and out
    // stays empty.
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_NE(bare.err.find("Monitor and manage Claude Code sessions"), std::string::npos);
    EXPECT_TRUE(bare.out.empty());

    // A global flag alone is not a command; here the message says what is missing instead of
    // showing only the description.
    auto only_pretty = parse({"--pretty"});
    EXPECT_FALSE(only_pretty.cli);
    EXPECT_EQ(only_pretty.exit_code, 2);
    EXPECT_NE(only_pretty.err.find("subcommand is required"), std::string::npos) << only_pretty.err;

    for (const char* flag : {"--version", "-V"}) {
        auto v = parse({flag});
        EXPECT_EQ(v.exit_code, 0);
        // The whole output is compared, so this line has to follow every change of the version
        // number.
        EXPECT_EQ(v.out, "orvane 0.12.0\n");
    }
    // Only the top level has a version option.
    EXPECT_EQ(parse({"list", "--version"}).exit_code, 2);

    // Help that was asked for is a success and goes to out, unlike the bare call above.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"-h"}}) {
        auto h = parse(args);
        EXPECT_EQ(h.exit_code, 0);
        EXPECT_NE(h.out.find("usage-bridge"), std::string::npos);
        EXPECT_NE(h.out.find("Pretty-print JSON output"), std::string::npos);
    }
    // Both spellings must lead to the page of the subcommand, with its values and exit codes.
    for (const auto& args : std::vector<std::vector<std::string>>{{"help", "wait"}, {"wait", "--help"}}) {
        auto h = parse(args);
        EXPECT_EQ(h.exit_code, 0);
        EXPECT_NE(h.out.find("Condition to wait for"), std::string::npos) << h.out;
        EXPECT_NE(h.out.find("Exit codes: 0 condition met"), std::string::npos) << h.out;
        // The colon matters: the page's prose says "the session stopped before", so searching for
        // the bare word would find that.
        EXPECT_EQ(h.out.find("stopped:"), std::string::npos) << "the hidden word is not listed";
    }
    EXPECT_NE(parse({"hooks", "-h"}).out.find("With no flags, reads one hook event from stdin"), std::string::npos);
}

// Fixes the values a command has when its options are left out; callers of the program may rely on
// them.
TEST(Grammar, Defaults) {
    auto s = command<commands::Search>({"search", "needle"});
    EXPECT_EQ(s.query, "needle");
    EXPECT_EQ(s.limit, 20u);
    EXPECT_FALSE(s.project);
    EXPECT_FALSE(s.case_sensitive);

    auto w = command<commands::Watch>({"watch"});
    EXPECT_EQ(w.interval, 2u);
    EXPECT_FALSE(w.compact || w.changes_only || w.json);

    auto a = command<commands::Api>({"api", "schema"});
    EXPECT_EQ(a.params, "{}");
    // The text is kept as typed, with its space, not parsed and written again.
    EXPECT_EQ(command<commands::Api>({"api", "schema", "{ }"}).params, "{ }");

    auto c = command<commands::Cost>({"cost"});
    EXPECT_EQ(c.sort, cost::CostSortField::Date);
    EXPECT_EQ(c.sort_dir, cost::CostSortDir::Desc);

    auto wait = command<commands::Wait>({"wait", "abc", "--until", "done"});
    EXPECT_EQ(wait.interval, 2u);
    // No timeout is an absent value, which differs from the 0 accepted in the number test below.
    EXPECT_FALSE(wait.timeout);

    auto l = command<commands::List>({"list", "--project", "", "--status", "working", "--compact"});
    // An empty project given by the user is a present, empty string; leaving the option out gives
    // an absent one, as the last check shows.
    EXPECT_EQ(l.project, std::optional<std::string>(""));
    EXPECT_EQ(l.status, std::optional<std::string>("working"));
    EXPECT_TRUE(l.compact);
    EXPECT_FALSE(command<commands::List>({"list"}).project);
}

TEST(Grammar, NumbersAcceptOnlyUnsignedDecimal) {
    // Accepted cases cover the separate, "=" and attached spellings, a leading plus and leading
    // zeros. "010" is 10, not octal 8. A minus sign, hexadecimal, a fraction, a word, an empty
    // value and a number too large for the type are refused.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::size_t> last;  // absent: usage error
    } cases[] = {
        {{"view", "s", "-n", "5"}, 5},
        {{"view", "s", "--last=5"}, 5},
        {{"view", "s", "-n5"}, 5},
        {{"view", "s", "--last", "+7"}, 7},
        {{"view", "s", "--last", "0"}, 0},
        {{"view", "s", "--last", "010"}, 10},
        {{"view", "s", "-n", "-1"}, std::nullopt},
        {{"view", "s", "--last", "0x10"}, std::nullopt},
        {{"view", "s", "--last", "1.5"}, std::nullopt},
        {{"view", "s", "--last", "five"}, std::nullopt},
        {{"view", "s", "--last", "99999999999999999999999"}, std::nullopt},
        {{"view", "s", "--last", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        if (c.last) {
            ASSERT_TRUE(o.cli) << c.args.back() << ": " << o.err;
            // Compares two optionals, so a value that was parsed but not stored would fail as
            // well.
            EXPECT_EQ(std::get<commands::View>(o.cli->command).last, c.last);
        } else {
            EXPECT_FALSE(o.cli) << c.args.back();
            EXPECT_EQ(o.exit_code, 2);
            // The message has to contain "last" even when the user typed the short "-n".
            EXPECT_NE(o.err.find("last"), std::string::npos) << "names the argument: " << o.err;
        }
    }
    // Zero is a real timeout, not the same as none.
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "done", "--timeout", "0"}).timeout, 0u);
    // The largest unsigned 64-bit value is accepted and the next one is refused, so overflow must
    // neither wrap nor clamp.
    EXPECT_EQ(command<commands::Watch>({"watch", "-i", "18446744073709551615"}).interval, 18446744073709551615u);
    EXPECT_EQ(parse({"watch", "-i", "18446744073709551616"}).exit_code, 2);
}

TEST(Grammar, EnumerationWordsAreExact) {
    // "stopped" is a second word for Ended. It is accepted, but the error text below must list
    // only the four other words.
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "stopped"}).until, watch::Until::Ended);
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "ended"}).until, watch::Until::Ended);
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "needs-input"}).until, watch::Until::NeedsInput);
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "any-change"}).until, watch::Until::AnyChange);
    // Matching is case-sensitive, so "Done" is not "done".
    auto bad = parse({"wait", "s", "--until", "Done"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("done, needs-input, ended, any-change"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("stopped"), std::string::npos) << bad.err;
    // --until has no default.
    EXPECT_EQ(parse({"wait", "s"}).exit_code, 2);

    auto c = command<commands::Cost>({"cost", "--sort", "cost", "--sort-dir", "asc"});
    EXPECT_EQ(c.sort, cost::CostSortField::Cost);
    EXPECT_EQ(c.sort_dir, cost::CostSortDir::Asc);
    EXPECT_EQ(parse({"cost", "--sort", "Cost"}).exit_code, 2);
}

TEST(Grammar, ConflictsWorkBothWays) {
    // Each entry holds the subcommand and two options that exclude each other. The first option
    // must come first in the list, and no value may start with "--", because the grouping below
    // splits on that prefix.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
        {{"cost"}, {"--session-prefix", "a", "--session", "b"}},
        {{"cost"}, {"--project", "p", "--session", "b"}},
        {{"cost"}, {"--daily", "--session-prefix", "b"}},
        {{"cost"}, {"--weekly", "--session", "b"}},
        {{"hooks"}, {"--uninstall", "--install"}},
        {{"usage-bridge"}, {"--passthrough", "--install"}},
    };
    for (const auto& [head, tail] : pairs) {
        auto forward = head;
        forward.insert(forward.end(), tail.begin(), tail.end());
        auto backward = head;
        // Swap the two options (each with its value, if any).
        std::vector<std::vector<std::string>> groups;
        // For "--session-prefix a --session b" this gives two groups of two words; joined in
        // reverse they read "--session b --session-prefix a", so each value stays behind its
        // option.
        for (const auto& w : tail) {
            if (w.starts_with("--"))
                groups.push_back({w});
            else
                groups.back().push_back(w);
        }
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) backward.insert(backward.end(), it->begin(), it->end());
        // Only the exit code is checked; the second word is printed to show which pair and order
        // failed.
        EXPECT_EQ(parse(forward).exit_code, 2) << forward[1];
        EXPECT_EQ(parse(backward).exit_code, 2) << backward[1];
    }
    // The counterexample: daily and weekly may be combined, and neither switches the other off.
    auto both = command<commands::Cost>({"cost", "--daily", "--weekly"});
    EXPECT_TRUE(both.daily && both.weekly);
}

TEST(Grammar, RequiredArgumentsAndFreeText) {
    // Mixes missing required arguments with an unknown subcommand and an unknown option. "wait
    // --until done" fails because the session is missing, although its option is complete.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"view"}, {"tasks"}, {"search"}, {"stop"}, {"api"}, {"wait", "--until", "done"}, {"nope"}, {"list", "--bogus"}}) {
        auto o = parse(args);
        EXPECT_FALSE(o.cli) << args[0];
        EXPECT_EQ(o.exit_code, 2) << args[0];
        EXPECT_NE(o.err.find("Usage"), std::string::npos) << "usage line shown: " << o.err;
    }
    // The target stays text, whether it looks like a number or not.
    EXPECT_EQ(command<commands::Stop>({"stop", "123"}).target, "123");
    EXPECT_EQ(command<commands::Stop>({"stop", "abc"}).target, "abc");
    EXPECT_TRUE(std::holds_alternative<commands::SelfId>(parse({"self"}).cli->command));
}

TEST(Grammar, FlagsTakeNoValueAndUnknownWordsAreNamed) {
    // A switch is turned off by leaving it out. "--compact=false" must be an error, since ignoring
    // the value would turn the switch on against the user's wish.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", "--compact=false"}, {"hooks", "--install=0"}, {"--pretty=false", "list"}}) {
        auto o = parse(args);
        EXPECT_FALSE(o.cli) << args[0];
        EXPECT_EQ(o.exit_code, 2) << args[0];
    }
    // The valid global flag in front must not hide the misspelled word, which the message quotes.
    auto unknown = parse({"--pretty", "lisst"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("unrecognized subcommand 'lisst'"), std::string::npos) << unknown.err;
}

TEST(Grammar, LongDescriptionsOnTheirOwnPagesOnly) {
    auto wait = parse({"wait", "--help"});
    // The pieces join into one long line, so this also checks that the paragraph is not wrapped
    // and that the short description and an empty line come before it.
    EXPECT_TRUE(wait.out.starts_with("Wait until a live session meets a condition, then print that event\n\n"
                                     "Exit codes: 0 condition met, 2 no (or more than one) live session matches, 3 "
                                     "the session stopped before `needs-input`, 124 timeout. `done` is met at once "
                                     "when the session is not Working at the start.\n"))
        << wait.out;
    // The top page must leave out the long paragraphs but keep the short descriptions; the last
    // check guards against dropping both.
    auto top = parse({"--help"});
    EXPECT_EQ(top.out.find("Exit codes"), std::string::npos);
    EXPECT_EQ(top.out.find("With no flags"), std::string::npos);
    EXPECT_NE(top.out.find("Report Claude Code permission prompts to orvane through hooks"), std::string::npos);
}

}  // namespace
