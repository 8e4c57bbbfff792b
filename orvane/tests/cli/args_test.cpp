/*
 * Feeds argument lists to the command-line parser and checks what comes back: a parsed command in
 * cli, or text in out or err with an exit code. The arguments start after the program name, and
 * usage errors are expected to give exit code 2. The earlier tests take single grammar rules one
 * at a time, while the later ones run tables that pair arguments with the complete expected
 * command value. The last test compares try_parse with try_parse_whole, which must agree on the
 * same input. A new or changed option therefore usually needs a row in the tables as well as a
 * rule test.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace orvane::cli;

namespace {

// Takes the list by value so that tests can write the words in braces, including an empty pair for
// a program started with no arguments.
ParseOutcome parse(std::vector<std::string> args) { return try_parse(args); }

// Unwraps a parse that should succeed into its command type. A refused parse records a failure
// with the error text and yields a default T, so T must be default constructible and the caller's
// later checks still run.
template <typename T>
T command(std::vector<std::string> args) {
    auto o = parse(args);
    // EXPECT rather than ASSERT, because a failing ASSERT does a plain return, which does not
    // compile in a function that returns a value. That is also why the next line has to leave by
    // hand.
    EXPECT_TRUE(o.cli) << o.err;
    if (!o.cli) return T{};
    // Records a wrong alternative as a failure first; std::get then throws std::bad_variant_access
    // on the mismatch, which ends the calling test.
    EXPECT_TRUE(std::holds_alternative<T>(o.cli->command));
    return std::get<T>(o.cli->command);
}

// The flag must be accepted on either side of the command word and after one of the command's own
// flags, and must be off when it is not given.
TEST(Grammar, PrettyIsGlobalBeforeOrAfterTheSubcommand) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--pretty", "list"}, {"list", "--pretty"}, {"list", "--compact", "--pretty"}}) {
        auto o = parse(args);
        // ASSERT stops the test here, since the next line reads through cli and that needs a
        // value.
        ASSERT_TRUE(o.cli) << o.err;
        EXPECT_TRUE(o.cli->pretty);
    }
    auto o = parse({"list"});
    ASSERT_TRUE(o.cli);
    EXPECT_FALSE(o.cli->pretty);
}

// Help that was asked for goes to out with status 0, while help shown because nothing was given
// goes to err with status 2, leaving out empty for scripts that read it.
TEST(Grammar, BareProgramHelpAndVersion) {
    auto bare = parse({});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_NE(bare.err.find("Monitor and manage Claude Code sessions"), std::string::npos);
    EXPECT_TRUE(bare.out.empty());

    // A global flag alone is not the same as no arguments: it gets a short complaint about the
    // absent subcommand, not the program description.
    auto only_pretty = parse({"--pretty"});
    EXPECT_FALSE(only_pretty.cli);
    EXPECT_EQ(only_pretty.exit_code, 2);
    EXPECT_NE(only_pretty.err.find("subcommand is required"), std::string::npos) << only_pretty.err;

    for (const char* flag : {"--version", "-V"}) {
        auto v = parse({flag});
        EXPECT_EQ(v.exit_code, 0);
        // The number is written out here, so a version bump has to change this line too.
        // VersionComesFromTheBuild compares with the build macro instead.
        EXPECT_EQ(v.out, "orvane 0.12.0\n");
    }
    // Only the top level has a version option.
    EXPECT_EQ(parse({"list", "--version"}).exit_code, 2);

    // The three spellings must all reach the top-level page, recognised by one command name and by
    // the description of the global flag.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"-h"}}) {
        auto h = parse(args);
        EXPECT_EQ(h.exit_code, 0);
        EXPECT_NE(h.out.find("usage-bridge"), std::string::npos);
        EXPECT_NE(h.out.find("Pretty-print JSON output"), std::string::npos);
    }
    // Both routes to a command's page are checked for the description of its option and for the
    // exit code paragraph.
    for (const auto& args : std::vector<std::vector<std::string>>{{"help", "wait"}, {"wait", "--help"}}) {
        auto h = parse(args);
        EXPECT_EQ(h.exit_code, 0);
        EXPECT_NE(h.out.find("Condition to wait for"), std::string::npos) << h.out;
        EXPECT_NE(h.out.find("Exit codes: 0 condition met"), std::string::npos) << h.out;
        // The colon matters: the exit code paragraph itself says "the session stopped before", so
        // a search for the bare word would match that sentence even when the value is not listed.
        EXPECT_EQ(h.out.find("stopped:"), std::string::npos) << "the hidden word is not listed";
    }
    EXPECT_NE(parse({"hooks", "-h"}).out.find("With no flags, reads one hook event from stdin"), std::string::npos);
}

// Pins the values a command carries when its options are left out. The tables further down build
// their expectations from default-constructed commands, so this is where several of those defaults
// are stated as numbers.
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
    // Omitted params become the text {}, while a given { } keeps its inner space, so the argument
    // is passed on as typed and not normalised.
    EXPECT_EQ(a.params, "{}");
    EXPECT_EQ(command<commands::Api>({"api", "schema", "{ }"}).params, "{ }");

    auto c = command<commands::Cost>({"cost"});
    EXPECT_EQ(c.sort, cost::CostSortField::Date);
    EXPECT_EQ(c.sort_dir, cost::CostSortDir::Desc);

    auto wait = command<commands::Wait>({"wait", "abc", "--until", "done"});
    EXPECT_EQ(wait.interval, 2u);
    // No timeout is an empty optional, which differs from a timeout of 0; the number test checks
    // that 0 is kept as a value.
    EXPECT_FALSE(wait.timeout);

    auto l = command<commands::List>({"list", "--project", "", "--status", "working", "--compact"});
    // An empty project is a value that was given and must stay distinct from an absent one. The
    // last check of this test covers the absent case.
    EXPECT_EQ(l.project, std::optional<std::string>(""));
    EXPECT_EQ(l.status, std::optional<std::string>("working"));
    EXPECT_TRUE(l.compact);
    EXPECT_FALSE(command<commands::List>({"list"}).project);
}

// Digits with an optional plus sign are accepted and read in base ten, so 010 gives 10 and not
// octal 8. A minus sign, a hex prefix, a fraction, a word, an empty string and a number too large
// are usage errors.
TEST(Grammar, NumbersAcceptOnlyUnsignedDecimal) {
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
        // Tests whether an expected number is present, not whether it is nonzero, so the row for 0
        // takes the accepting branch.
        if (c.last) {
            ASSERT_TRUE(o.cli) << c.args.back() << ": " << o.err;
            EXPECT_EQ(std::get<commands::View>(o.cli->command).last, c.last);
        } else {
            EXPECT_FALSE(o.cli) << c.args.back();
            EXPECT_EQ(o.exit_code, 2);
            // The message must contain the long name even where the row used the short one, as in
            // -n -1.
            EXPECT_NE(o.err.find("last"), std::string::npos) << "names the argument: " << o.err;
        }
    }
    // Compares with an optional, so this passes only if the timeout is present and holds 0.
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "done", "--timeout", "0"}).timeout, 0u);
    // This is 2 to the power 64 minus 1, the largest unsigned 64-bit value. The next line goes one
    // higher and must be refused, not wrapped round to 0.
    EXPECT_EQ(command<commands::Watch>({"watch", "-i", "18446744073709551615"}).interval, 18446744073709551615u);
    EXPECT_EQ(parse({"watch", "-i", "18446744073709551616"}).exit_code, 2);
}

// Words are matched with their exact case, so Done and Cost are refused. The word stopped is a
// second spelling of ended and gives the same enumerator.
TEST(Grammar, EnumerationWordsAreExact) {
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "stopped"}).until, watch::Until::Ended);
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "ended"}).until, watch::Until::Ended);
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "needs-input"}).until, watch::Until::NeedsInput);
    EXPECT_EQ(command<commands::Wait>({"wait", "s", "--until", "any-change"}).until, watch::Until::AnyChange);
    auto bad = parse({"wait", "s", "--until", "Done"});
    EXPECT_EQ(bad.exit_code, 2);
    // The error offers the four public words in this order, and the next check makes sure the
    // extra spelling stopped is not advertised.
    EXPECT_NE(bad.err.find("done, needs-input, ended, any-change"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("stopped"), std::string::npos) << bad.err;
    // Leaving out --until is an error, not a silent choice of some default condition.
    EXPECT_EQ(parse({"wait", "s"}).exit_code, 2);

    auto c = command<commands::Cost>({"cost", "--sort", "cost", "--sort-dir", "asc"});
    EXPECT_EQ(c.sort, cost::CostSortField::Cost);
    EXPECT_EQ(c.sort_dir, cost::CostSortDir::Asc);
    EXPECT_EQ(parse({"cost", "--sort", "Cost"}).exit_code, 2);
}

// An exclusion must hold whichever option comes first, so each pair is parsed in the written order
// and in the swapped one.
TEST(Grammar, ConflictsWorkBothWays) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
        {{"cost"}, {"--session-prefix", "a", "--session", "b"}},
        {{"cost"}, {"--project", "p", "--session", "b"}},
        {{"cost"}, {"--daily", "--session-prefix", "b"}},
        {{"cost"}, {"--weekly", "--session", "b"}},
        {{"hooks"}, {"--uninstall", "--install"}},
        {{"usage-bridge"}, {"--passthrough", "--install"}},
    };
    // head is the command word and tail the two options with their values; both orders are built
    // by appending to copies of head.
    for (const auto& [head, tail] : pairs) {
        auto forward = head;
        forward.insert(forward.end(), tail.begin(), tail.end());
        auto backward = head;
        // Swap the two options (each with its value, if any).
        std::vector<std::vector<std::string>> groups;
        // A word that starts with two dashes opens a group and any other word joins the latest
        // one. The tail must therefore begin with an option, because back() on an empty vector is
        // undefined. For --session-prefix a --session b this gives two groups of two words.
        for (const auto& w : tail) {
            if (w.starts_with("--"))
                groups.push_back({w});
            else
                groups.back().push_back(w);
        }
        // Walks the groups from last to first but the words inside each one forwards, so a value
        // stays behind its option: --session b --session-prefix a.
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) backward.insert(backward.end(), it->begin(), it->end());
        EXPECT_EQ(parse(forward).exit_code, 2) << forward[1];
        EXPECT_EQ(parse(backward).exit_code, 2) << backward[1];
    }
    // The two period flags do not exclude each other, although each of them conflicts with one of
    // the session options above.
    auto both = command<commands::Cost>({"cost", "--daily", "--weekly"});
    EXPECT_TRUE(both.daily && both.weekly);
}

TEST(Grammar, RequiredArgumentsAndFreeText) {
    // Mixes absent required arguments, an unknown command and an unknown option; each kind must
    // come with a usage line as well as exit code 2.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"view"}, {"tasks"}, {"search"}, {"stop"}, {"api"}, {"wait", "--until", "done"}, {"nope"}, {"list", "--bogus"}}) {
        auto o = parse(args);
        EXPECT_FALSE(o.cli) << args[0];
        EXPECT_EQ(o.exit_code, 2) << args[0];
        EXPECT_NE(o.err.find("Usage"), std::string::npos) << "usage line shown: " << o.err;
    }
    // The target is kept as text, so digits are not turned into a number by the parser.
    EXPECT_EQ(command<commands::Stop>({"stop", "123"}).target, "123");
    EXPECT_EQ(command<commands::Stop>({"stop", "abc"}).target, "abc");
    EXPECT_TRUE(std::holds_alternative<commands::SelfId>(parse({"self"}).cli->command));
}

// A flag is switched on by being present. Writing =false does not switch it off but is an error,
// for command flags and for the global one alike.
TEST(Grammar, FlagsTakeNoValueAndUnknownWordsAreNamed) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", "--compact=false"}, {"hooks", "--install=0"}, {"--pretty=false", "list"}}) {
        auto o = parse(args);
        EXPECT_FALSE(o.cli) << args[0];
        EXPECT_EQ(o.exit_code, 2) << args[0];
    }
    // The global flag in front must not hide the mistyped word: the message has to quote lisst and
    // not --pretty.
    auto unknown = parse({"--pretty", "lisst"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("unrecognized subcommand 'lisst'"), std::string::npos) << unknown.err;
}

TEST(Grammar, LongDescriptionsOnTheirOwnPagesOnly) {
    auto wait = parse({"wait", "--help"});
    // The adjacent literals join into one long line, so help output that wraps this paragraph at
    // some width would fail here. The blank line after the summary is part of the expected text.
    EXPECT_TRUE(wait.out.starts_with("Wait until a live session meets a condition, then print that event\n\n"
                                     "Exit codes: 0 condition met, 2 no (or more than one) live session matches, 3 "
                                     "the session stopped before `needs-input`, 124 timeout. `done` is met at once "
                                     "when the session is not Working at the start.\n"))
        << wait.out;
    // The top-level page carries only the one-line summaries; the longer paragraphs of wait and
    // hooks must not leak into it.
    auto top = parse({"--help"});
    EXPECT_EQ(top.out.find("Exit codes"), std::string::npos);
    EXPECT_EQ(top.out.find("With no flags"), std::string::npos);
    EXPECT_NE(top.out.find("Report Claude Code permission prompts to orvane through hooks"), std::string::npos);
}


// Every option of every command, parsed on its own: the value lands in its own field and every
// other field keeps its default.
namespace landing {

// Pairs the words to parse with the whole variant value they should produce, which covers both the
// chosen command and its fields.
struct Case {
    std::vector<std::string> args;
    Commands expected;
};

// Returns a copy of base with one member replaced, so a shared base can serve many rows. The value
// has its own type parameter because it need not match the field: "P" is assigned to an optional
// string, and 3u to an optional number.
template <class C, class F, class V>
C with(C base, F C::*field, V value) {
    base.*field = value;
    return base;
}

// Builds the label for failure messages, putting a space before each word once there is text: list
// and --pretty give "list --pretty". An empty argument adds nothing visible except its space.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace landing

TEST(Grammar, EveryOptionLandsInItsOwnField) {
    using namespace commands;
    using landing::with;
    const View view{"abc", std::nullopt};
    const Search search = with(Search{}, &Search::query, "needle");
    // The condition is left at its default here, yet the row for --until done expects exactly this
    // value. The default condition of Wait therefore has to be the done one, or that row and those
    // built on it fail.
    const Wait wait = with(Wait{}, &Wait::session_id, "abc");
    const Api api{"schema"};
    const std::vector<landing::Case> cases{
        {{"usage-bridge", "--install"}, with(UsageBridge{}, &UsageBridge::install, true)},
        {{"usage-bridge", "--passthrough"}, with(UsageBridge{}, &UsageBridge::passthrough, true)},
        {{"hooks", "--install"}, with(Hooks{}, &Hooks::install, true)},
        {{"hooks", "--uninstall"}, with(Hooks{}, &Hooks::uninstall, true)},
        {{"list", "--project", "P"}, with(List{}, &List::project, "P")},
        {{"list", "--status", "Working"}, with(List{}, &List::status, "Working")},
        {{"list", "--compact"}, with(List{}, &List::compact, true)},
        {{"status", "--project", "P"}, with(Status{}, &Status::project, "P")},
        {{"view", "abc"}, view},
        {{"view", "abc", "-n", "3"}, with(view, &View::last, 3u)},
        {{"view", "abc", "--last", "+4"}, with(view, &View::last, 4u)},
        {{"history"}, History{}},
        {{"history", "-n", "5"}, with(History{}, &History::limit, 5u)},
        {{"history", "--limit", "6"}, with(History{}, &History::limit, 6u)},
        {{"search", "needle"}, search},
        {{"search", "needle", "--project", "P"}, with(search, &Search::project, "P")},
        {{"search", "needle", "-n", "7"}, with(search, &Search::limit, 7u)},
        {{"search", "needle", "--limit", "0"}, with(search, &Search::limit, 0u)},
        {{"search", "needle", "--case-sensitive"}, with(search, &Search::case_sensitive, true)},
        {{"search", "needle", "--whole-word"}, with(search, &Search::whole_word, true)},
        {{"self"}, SelfId{}},
        {{"stop", "42"}, Stop{"42"}},
        {{"watch", "-i", "7"}, with(Watch{}, &Watch::interval, 7u)},
        {{"watch", "--interval", "8"}, with(Watch{}, &Watch::interval, 8u)},
        {{"watch", "--project", "P"}, with(Watch{}, &Watch::project, "P")},
        {{"watch", "--compact"}, with(Watch{}, &Watch::compact, true)},
        {{"watch", "--changes-only"}, with(Watch{}, &Watch::changes_only, true)},
        {{"watch", "--json"}, with(Watch{}, &Watch::json, true)},
        {{"wait", "abc", "--until", "done"}, wait},
        {{"wait", "abc", "--until", "needs-input"}, with(wait, &Wait::until, watch::Until::NeedsInput)},
        {{"wait", "abc", "--until", "ended"}, with(wait, &Wait::until, watch::Until::Ended)},
        {{"wait", "abc", "--until", "stopped"}, with(wait, &Wait::until, watch::Until::Ended)},
        {{"wait", "abc", "--until", "any-change"}, with(wait, &Wait::until, watch::Until::AnyChange)},
        {{"wait", "abc", "--until", "done", "--timeout", "9"}, with(wait, &Wait::timeout, 9u)},
        {{"wait", "abc", "--until", "done", "-i", "3"}, with(wait, &Wait::interval, 3u)},
        {{"wait", "abc", "--until", "done", "--interval", "4"}, with(wait, &Wait::interval, 4u)},
        {{"tasks", "abc"}, Tasks{"abc"}},
        {{"api", "schema"}, api},
        {{"api", "schema", "[1]"}, with(api, &Api::params, "[1]")},
        {{"api", "schema", "--public"}, with(api, &Api::public_only, true)},
        {{"cost"}, Cost{}},
        {{"cost", "--daily"}, with(Cost{}, &Cost::daily, true)},
        {{"cost", "--weekly"}, with(Cost{}, &Cost::weekly, true)},
        {{"cost", "--project", "P"}, with(Cost{}, &Cost::project, "P")},
        {{"cost", "--since", "2026-01-02"}, with(Cost{}, &Cost::since, "2026-01-02")},
        {{"cost", "--sort", "cost"}, with(Cost{}, &Cost::sort, cost::CostSortField::Cost)},
        {{"cost", "--sort", "date"}, with(Cost{}, &Cost::sort, cost::CostSortField::Date)},
        {{"cost", "--sort-dir", "asc"}, with(Cost{}, &Cost::sort_dir, cost::CostSortDir::Asc)},
        {{"cost", "--sort-dir", "desc"}, with(Cost{}, &Cost::sort_dir, cost::CostSortDir::Desc)},
        {{"cost", "--session", "claudeCode:abc"}, with(Cost{}, &Cost::session, "claudeCode:abc")},
        {{"cost", "--session-prefix", "ab"}, with(Cost{}, &Cost::session_prefix, "ab")},
    };
    for (const auto& c : cases) {
        const auto o = parse(c.args);
        ASSERT_TRUE(o.cli) << landing::joined(c.args) << ": " << o.err;
        // Checked apart from the full comparison because it prints the two variant positions on
        // failure, while the next line can only report false. It tells a wrong command from a
        // wrong field.
        EXPECT_EQ(o.cli->command.index(), c.expected.index()) << landing::joined(c.args);
        EXPECT_TRUE(o.cli->command == c.expected) << landing::joined(c.args);
        EXPECT_FALSE(o.cli->pretty) << landing::joined(c.args);
    }
}

// Every option of every command in every way of writing it: a value as the next word or after an
// equals sign, for the long name and the short one (which also takes it directly after its
// letter); a flag alone, and refused with any value after an equals sign.
TEST(Grammar, EveryOptionInEveryWrittenForm) {
    using namespace commands;
    using landing::with;
    // One row yields several argument lists below. The first word of before must be the command
    // name, since the help scan at the end matches on it.
    struct Option {
        std::vector<std::string> before;  // the command and its required arguments
        std::string long_name;
        std::string short_name;  // "" when none
        std::string value;       // "" for a flag
        Commands expected;
    };
    const View view{"abc", std::nullopt};
    const Search search = with(Search{}, &Search::query, "needle");
    const Wait wait = with(Wait{}, &Wait::session_id, "abc");
    // The rows for timeout and interval start from this because --until is required. The row for
    // --until itself starts from the shorter form so that the option is not given twice.
    const std::vector<std::string> waiting{"wait", "abc", "--until", "done"};
    // Values are chosen to show up: interval 1, sort cost and sort direction asc differ from the
    // defaults 2, date and desc, so an ignored option would be noticed. The project value a=b
    // checks that --project=a=b is split at its first equals sign only.
    const std::vector<Option> options{
        {{"usage-bridge"}, "--install", "", "", with(UsageBridge{}, &UsageBridge::install, true)},
        {{"usage-bridge"}, "--passthrough", "", "", with(UsageBridge{}, &UsageBridge::passthrough, true)},
        {{"hooks"}, "--install", "", "", with(Hooks{}, &Hooks::install, true)},
        {{"hooks"}, "--uninstall", "", "", with(Hooks{}, &Hooks::uninstall, true)},
        {{"list"}, "--project", "", "a=b", with(List{}, &List::project, "a=b")},
        {{"list"}, "--status", "", "Working", with(List{}, &List::status, "Working")},
        {{"list"}, "--compact", "", "", with(List{}, &List::compact, true)},
        {{"status"}, "--project", "", "P", with(Status{}, &Status::project, "P")},
        {{"view", "abc"}, "--last", "-n", "5", with(view, &View::last, 5u)},
        {{"history"}, "--limit", "-n", "5", with(History{}, &History::limit, 5u)},
        {{"search", "needle"}, "--project", "", "P", with(search, &Search::project, "P")},
        {{"search", "needle"}, "--limit", "-n", "7", with(search, &Search::limit, 7u)},
        {{"search", "needle"}, "--case-sensitive", "", "", with(search, &Search::case_sensitive, true)},
        {{"search", "needle"}, "--whole-word", "", "", with(search, &Search::whole_word, true)},
        {{"watch"}, "--interval", "-i", "1", with(Watch{}, &Watch::interval, 1u)},
        {{"watch"}, "--project", "", "P", with(Watch{}, &Watch::project, "P")},
        {{"watch"}, "--compact", "", "", with(Watch{}, &Watch::compact, true)},
        {{"watch"}, "--changes-only", "", "", with(Watch{}, &Watch::changes_only, true)},
        {{"watch"}, "--json", "", "", with(Watch{}, &Watch::json, true)},
        {{"wait", "abc"}, "--until", "", "needs-input", with(wait, &Wait::until, watch::Until::NeedsInput)},
        {waiting, "--timeout", "", "9", with(wait, &Wait::timeout, 9u)},
        {waiting, "--interval", "-i", "3", with(wait, &Wait::interval, 3u)},
        {{"api", "schema"}, "--public", "", "", with(Api{"schema"}, &Api::public_only, true)},
        {{"cost"}, "--daily", "", "", with(Cost{}, &Cost::daily, true)},
        {{"cost"}, "--weekly", "", "", with(Cost{}, &Cost::weekly, true)},
        {{"cost"}, "--project", "", "P", with(Cost{}, &Cost::project, "P")},
        {{"cost"}, "--since", "", "2026-01-02", with(Cost{}, &Cost::since, "2026-01-02")},
        {{"cost"}, "--sort", "", "cost", with(Cost{}, &Cost::sort, cost::CostSortField::Cost)},
        {{"cost"}, "--sort-dir", "", "asc", with(Cost{}, &Cost::sort_dir, cost::CostSortDir::Asc)},
        {{"cost"}, "--session", "", "claudeCode:abc", with(Cost{}, &Cost::session, "claudeCode:abc")},
        {{"cost"}, "--session-prefix", "", "ab", with(Cost{}, &Cost::session_prefix, "ab")},
    };
    // Works on its own copy of the words, so the row's before list is unchanged for the next
    // written form.
    const auto plus = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    for (const auto& o : options) {
        std::vector<std::vector<std::string>> accepted, refused;
        // An empty value marks a flag, so an option that takes a value needs a nonempty sample in
        // its row or it would be tested as a flag.
        if (o.value.empty()) {
            accepted.push_back(plus(o.before, {o.long_name}));
            // The last entry produces a name with a bare equals sign, such as --install=, which
            // must be refused like the others.
            for (const char* value : {"true", "false", "1", ""}) {
                refused.push_back(plus(o.before, {o.long_name + "=" + value}));
            }
        } else {
            accepted.push_back(plus(o.before, {o.long_name, o.value}));
            accepted.push_back(plus(o.before, {o.long_name + "=" + o.value}));
            // With a short name there are five accepted forms. For view they are --last 5,
            // --last=5, -n 5, -n=5 and -n5.
            if (!o.short_name.empty()) {
                accepted.push_back(plus(o.before, {o.short_name, o.value}));
                accepted.push_back(plus(o.before, {o.short_name + "=" + o.value}));
                accepted.push_back(plus(o.before, {o.short_name + o.value}));
            }
        }
        for (const auto& args : accepted) {
            // Runs both entry points on the same words, so a form that only one of them
            // understands is caught here.
            for (const auto& outcome : {parse(args), try_parse_whole(args)}) {
                ASSERT_TRUE(outcome.cli) << landing::joined(args) << ": " << outcome.err;
                EXPECT_TRUE(outcome.cli->command == o.expected) << landing::joined(args);
            }
        }
        for (const auto& args : refused) {
            const auto outcome = parse(args);
            EXPECT_FALSE(outcome.cli) << landing::joined(args);
            EXPECT_EQ(outcome.exit_code, 2) << landing::joined(args);
            // The name must stand in quotes by itself, without the equals sign and value that were
            // typed after it.
            EXPECT_NE(outcome.err.find("'" + o.long_name + "'"), std::string::npos)
                << landing::joined(args) << " names the flag: " << outcome.err;
            // Compares the outcome as a whole, so the two parsers must agree on the refusal and
            // not merely both refuse.
            EXPECT_TRUE(try_parse_whole(args) == outcome) << landing::joined(args);
        }
    }
    // The global flag, before and after the command word.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--pretty=true", "list"},
                                                                   {"list", "--pretty=true"},
                                                                   {"list", "--pretty=false"}}) {
        const auto outcome = parse(args);
        EXPECT_EQ(outcome.exit_code, 2) << landing::joined(args);
        EXPECT_NE(outcome.err.find("'--pretty'"), std::string::npos) << outcome.err;
    }
    // After "--" a word is a value, whatever it looks like.
    EXPECT_EQ(command<Search>({"search", "--", "-n=5"}).query, "-n=5");
    // Without the separator this word would be refused as a flag given a value, as the loop above
    // checks for --public.
    EXPECT_EQ(command<Api>({"api", "schema", "--", "--public=true"}).params, "--public=true");
    // A short option's value after "=" is the value as given: "=" alone or a second "=" is not a number.
    EXPECT_EQ(parse({"history", "-n="}).exit_code, 2);
    EXPECT_EQ(parse({"history", "-n==5"}).exit_code, 2);

    // The table names every option each command's help lists.
    for (const char* word : {"usage-bridge", "hooks", "list", "status", "view", "history", "search", "self", "stop",
                             "watch", "wait", "tasks", "api", "cost"}) {
        // Reads the options back from the program's own help, so an option added to a command
        // without a row above makes this test fail. Commands without rows, such as self, stop and
        // tasks, may list only the shared flags.
        const auto help = parse({word, "--help"}).out;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(' ');
            // Option lines are recognised by being indented and starting with a dash. The npos
            // test for blank lines has to come before line[start], which would otherwise read
            // outside the string.
            if (start == 0 || start == std::string::npos || line[start] != '-') continue;
            // Takes the text up to the next space: from "  -n,--last N" start is 2 and names is
            // "-n,--last". If no space follows, the count is still huge and substr cuts it at the
            // end of the line.
            std::string names = line.substr(start, line.find(' ', start) - start);
            for (std::string name; !names.empty();) {
                const auto comma = names.find(',');
                name = names.substr(0, comma);
                // The remainder is shortened before the continue below can run; otherwise a
                // skipped name would be seen again and the loop would not end. With no comma left
                // it becomes empty, which finishes the loop.
                names = comma == std::string::npos ? "" : names.substr(comma + 1);
                // These are shared by the commands and not options of one of them, so they have no
                // rows.
                if (name == "-h" || name == "--help" || name == "--pretty") continue;
                const bool listed = std::any_of(options.begin(), options.end(), [&](const Option& o) {
                    // The command has to match as well as the name, because several commands have
                    // options with the same name, such as --project.
                    return o.before.front() == word && (o.long_name == name || o.short_name == name);
                });
                EXPECT_TRUE(listed) << word << " " << name << " is not in the table";
            }
        }
    }
}

// Ties the printed version to the macro the test is built with, so this check needs no edit when
// the number changes.
TEST(Grammar, VersionComesFromTheBuild) {
    EXPECT_EQ(parse({"--version"}).out, std::string("orvane ") + ORVANE_VERSION + "\n");
}

// A parse defines only the subcommand the arguments name; every outcome (value, output, error,
// exit status) must be the one of the parse with every subcommand defined.
TEST(Grammar, NamingOneSubcommandChangesNoOutcome) {
    // Must list every command word; one left out would miss the generated combinations below.
    const std::vector<std::string> words{"usage-bridge", "hooks", "list", "status", "view",  "history", "search",
                                         "self",         "stop",  "watch", "wait",  "tasks", "api",     "cost"};
    // Starts with input that names no valid command or names one after something else, since those
    // are the cases where it is least clear which subcommand to define. Repeated and borrowed
    // command words further down check that a value is not mistaken for the command.
    std::vector<std::vector<std::string>> cases{
        {},
        {"help"},
        {"-h"},
        {"--pretty"},
        {"nosuch"},
        {"nosuch", "list"},
        {"help", "nosuch"},
        {"help", "list", "watch"},
        {"Listt"},
        {"--bogus", "list"},
        {"--pretty=false", "list"},
        // Every command with valid options.
        {"usage-bridge", "--install"},
        {"usage-bridge", "--passthrough"},
        {"hooks", "--install"},
        {"hooks", "--uninstall"},
        {"list", "--project", "P", "--status", "Working", "--compact"},
        {"list", "--project=P", "--compact", "--pretty"},
        {"status", "--project", "P"},
        {"view", "abc", "-n", "3"},
        {"view", "abc", "--last=+4"},
        {"history", "-n5"},
        {"history", "--limit", "6"},
        {"search", "needle", "--project", "P", "-n", "7", "--case-sensitive", "--whole-word"},
        {"search", "--limit", "0", "needle"},
        {"stop", "42"},
        {"watch", "-i", "7", "--project", "P", "--compact", "--changes-only", "--json"},
        {"wait", "abc", "--until", "needs-input", "--timeout", "9", "--interval", "4"},
        {"wait", "abc", "--until", "stopped", "-i", "3"},
        {"wait", "abc", "--until=any-change"},
        {"tasks", "abc"},
        {"api", "schema", "[1]", "--public"},
        {"api", "schema", "--", "--public"},
        {"cost", "--daily", "--weekly", "--project", "P", "--since", "2026-01-02"},
        {"cost", "--sort", "cost", "--sort-dir", "asc"},
        {"cost", "--session", "claudeCode:abc"},
        {"cost", "--session-prefix", "ab"},
        // The command's own word as a value, another command's word as a value.
        {"stop", "stop"},
        {"search", "search"},
        {"view", "view", "-n", "1"},
        {"list", "--project", "watch"},
        {"list", "--project=watch"},
        {"search", "--project", "help", "needle"},
        // Missing required arguments, bad numbers and words, conflicting flags.
        {"wait", "abc"},
        {"wait", "--until", "done"},
        {"api"},
        {"view", "abc", "-n", "-1"},
        {"view", "abc", "--last", "0x10"},
        {"history", "--limit", "five"},
        {"search", "needle", "-n", ""},
        {"watch", "-i", "18446744073709551616"},
        {"wait", "abc", "--until", "Done"},
        {"wait", "abc", "--until", "done", "--timeout", "1.5"},
        {"cost", "--sort", "Cost"},
        {"cost", "--sort-dir", "up"},
        {"cost", "--session", "a", "--session-prefix", "b"},
        {"cost", "--daily", "--session", "a"},
        {"cost", "--project", "p", "--session-prefix", "a"},
        {"hooks", "--install", "--uninstall"},
        {"usage-bridge", "--passthrough", "--install"},
        {"list", "--compact=false"},
        {"list", "--project"},
        {"stop", "1", "2"},
    };
    // Adds 20 cases for each word, 15 with something after it and 5 with something before it. Some
    // repeat others, such as list followed by list, which does no harm because each case is
    // checked independently.
    for (const auto& word : words) {
        for (const std::vector<std::string>& tail : std::vector<std::vector<std::string>>{
                 {},
                 {"--help"},
                 {"-h"},
                 {"--version"},
                 {"-V"},
                 {"--pretty"},
                 {"--bogus"},
                 {"-q"},
                 {"stray"},
                 {word},
                 {"list"},
                 {"watch"},
                 {"help"},
                 {"help", word},
                 {"--", "list"},
             }) {
            auto args = std::vector<std::string>{word};
            args.insert(args.end(), tail.begin(), tail.end());
            cases.push_back(args);
        }
        // Here the command is not the first argument, so a parser that looked only at the first
        // word would not find it.
        cases.push_back({"--version", word});
        cases.push_back({"-V", word});
        cases.push_back({"--pretty", word});
        cases.push_back({"--help", word});
        cases.push_back({"help", word});
    }
    // No expected result is stated: the check is agreement alone, and what the outcome should be
    // is left to the tests above. A new case therefore needs only its words.
    for (const auto& args : cases) {
        const auto named = try_parse(args);
        const auto whole = try_parse_whole(args);
        const auto shown = landing::joined(args);
        // The parsed values are compared for equality only, while the exit code and both texts use
        // EXPECT_EQ so that a difference is printed.
        EXPECT_TRUE(named.cli == whole.cli) << shown;
        EXPECT_EQ(named.exit_code, whole.exit_code) << shown;
        EXPECT_EQ(named.out, whole.out) << shown;
        EXPECT_EQ(named.err, whole.err) << shown;
    }
}

}  // namespace
