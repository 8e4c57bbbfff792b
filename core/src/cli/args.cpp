/*
 * Turns the command line into a Cli with one typed command, or into the text and exit code to end
 * with. try_parse has build describe the subcommands in a Definition, whose options write into raw
 * slots; after the parse, structure converts the slots of the subcommand that was given. The two
 * must agree on the order of subcommands, the order of options within each, and the slot numbers.
 * Help, version and errors travel back as text in the outcome, and only Cli::parse prints and
 * exits.
 */
#include "cli/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace orvane::cli {
namespace {

constexpr const char* kVersion = "0.12.0";

// Digits only, an optional leading "+": the parser's own conversion would accept "-1", "010"
// as octal and "0x10".
template <typename T>
std::optional<T> parse_unsigned(const std::string& text) {
    // One plus sign is removed here because std::from_chars does not take one. "+5" gives 5, while
    // "++5" still fails the digit test, and "010" is read as decimal 10.
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A number too large for T fails here: 99999999999999999999 is all digits but does not fit 64
    // bits.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Only checks the text and leaves it in its slot; an empty result means accepted. structure later
// converts the same text with parse_unsigned, so the type given here must match the type used
// there.
template <typename T>
CLI::Validator unsigned_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (parse_unsigned<T>(value)) return {};
            return "invalid value '" + value + "': expected an unsigned integer";
        },
        "", "UNSIGNED");
}

// Exact words, case included; `extra` are accepted but not listed.
CLI::Validator word_validator(std::vector<std::string> shown, std::vector<std::string> extra = {}) {
    // Builds the list once for both the error and the help page: date and cost give "date, cost".
    // The lambda keeps copies of the words because the validator lives on in its option after this
    // call.
    std::string listing;
    for (const auto& w : shown) listing += (listing.empty() ? "" : ", ") + w;
    return CLI::Validator(
        [shown, extra, listing](std::string& value) -> std::string {
            if (std::find(shown.begin(), shown.end(), value) != shown.end() ||
                std::find(extra.begin(), extra.end(), value) != extra.end())
                return {};
            return "invalid value '" + value + "' [possible values: " + listing + "]";
        },
        "{" + listing + "}", "WORD");
}

// Help pages open with the description and a blank line; a subcommand with a long description
// shows it on its own page, while the listing of subcommands keeps the short one.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() = default;
    explicit HelpFormatter(std::string long_text) : long_text_(std::move(long_text)) {}
    std::string make_description(const CLI::App* app) const override {
        // Without a long text the app's own description is used, as on the top-level page.
        return long_text_.value_or(app->get_description()) + "\n\n";
    }

private:
    std::optional<std::string> long_text_;
};

// Replaces the formatter of this one subcommand and leaves its description alone, which is why the
// listing still shows the short text. The description is copied now, so a later change to it would
// not reach the long page.
void long_description(CLI::App* sub, const std::string& extra) {
    sub->formatter(std::make_shared<HelpFormatter>(sub->get_description() + "\n\n" + extra));
}

// All values land in text first; conversion happens after a successful parse.
struct Raw {
    // Options are bound to these slots by reference, so a Raw must not move once its options are
    // added. The sizes are upper limits for one subcommand: cost uses all six texts, while no
    // subcommand uses more than three flags.
    std::string s[6];
    bool f[6] = {};
};

// Owns the parser together with the storage its options write to, so both live equally long. The
// pointers in subs and help belong to app.
struct Definition {
    CLI::App app{"Monitor and manage Claude Code sessions", "orvane"};
    bool pretty = false;
    CLI::App* help = nullptr;
    std::string help_topic;

    struct Sub {
        CLI::App* app;
        // In the order in which build adds them, flags and texts mixed; structure and opt_text
        // find an option by this position.
        std::vector<CLI::Option*> opts;
        Raw raw;
    };
    std::vector<Sub> subs;  // in the order of `Commands`
};

// Every subcommand binds its flag to the same d.pretty as the top level does, so either place sets
// the one value.
CLI::App* add_sub(Definition& d, const char* word, const char* description) {
    auto* sub = d.app.add_subcommand(word, description);
    // "--pretty" is global: accepted after the subcommand word too.
    sub->add_flag("--pretty", d.pretty, "Pretty-print JSON output");
    return sub;
}

void build(Definition& d) {
    auto& app = d.app;
    // The formatter and the option defaults are set before any subcommand is added, because a
    // CLI11 subcommand copies them from its parent when it is created.
    app.formatter(std::make_shared<HelpFormatter>());
    // A flag takes no value: "--compact=false" is refused rather than read.
    app.option_defaults()->disable_flag_override();
    app.set_version_flag("-V,--version", std::string("orvane ") + kVersion);
    app.add_flag("--pretty", d.pretty, "Pretty-print JSON output");
    // Exactly one subcommand must be given; none at all makes the parser throw a RequiredError,
    // which try_parse rewords.
    app.require_subcommand(1);
    // Must be at least the number of next calls below, now 14. The options hold references into
    // the elements of subs, and growing the vector would move the elements and leave those
    // references dangling.
    d.subs.reserve(14);

    // The slot says where the text goes, while the place in opts follows from the order of the
    // calls. The two can differ: for cost, --project is option 2 but text slot 0.
    const auto text_opt = [](Definition::Sub& s, const char* name, int slot, const char* value, const char* help) {
        auto* o = s.app->add_option(name, s.raw.s[slot], help)->type_name(value);
        s.opts.push_back(o);
        return o;
    };
    const auto flag = [](Definition::Sub& s, const char* name, int slot, const char* help) {
        auto* o = s.app->add_flag(name, s.raw.f[slot], help);
        s.opts.push_back(o);
        return o;
    };
    // For values that structure reads as std::size_t; u64_opt is its twin for std::uint64_t.
    const auto count_opt = [&](Definition::Sub& s, const char* name, int slot, const char* value, const char* help) {
        return text_opt(s, name, slot, value, help)->check(unsigned_validator<std::size_t>());
    };
    const auto u64_opt = [&](Definition::Sub& s, const char* name, int slot, const char* value, const char* help) {
        return text_opt(s, name, slot, value, help)->check(unsigned_validator<std::uint64_t>());
    };
    // The position a subcommand gets here is its case number in structure, so a new one in the
    // middle shifts all the cases after it. The reference returned stays valid because of the
    // reserve above.
    const auto next = [&](const char* word, const char* description) -> Definition::Sub& {
        d.subs.push_back({add_sub(d, word, description), {}, {}});
        return d.subs.back();
    };

    {  // usage-bridge
        auto& s = next("usage-bridge", "Capture Claude Code status-line quotas locally (no API requests)");
        auto* install = flag(s, "--install", 0,
                             "Back up settings and connect the bridge, preserving the existing status line");
        auto* passthrough = flag(s, "--passthrough", 1, "Forward the original JSON to an existing status line command");
        // The exclusion holds in both directions, so giving both flags in either order is a parse
        // error.
        install->excludes(passthrough);
    }
    {  // hooks
        auto& s = next("hooks", "Report Claude Code permission prompts to orvane through hooks");
        long_description(s.app, "With no flags, reads one hook event from stdin (Claude Code runs this).");
        auto* install = flag(s, "--install", 0, "Back up settings and register the orvane hooks");
        auto* uninstall = flag(s, "--uninstall", 1, "Back up settings and remove the orvane hooks");
        install->excludes(uninstall);
    }
    {  // list
        auto& s = next("list", "List all active Claude Code sessions");
        text_opt(s, "--project", 0, "PROJECT", "Filter by project path (substring match)");
        text_opt(s, "--status", 1, "STATUS",
                 "Filter by session status (e.g. Working, WaitingForInput, NeedsPermission)");
        flag(s, "--compact", 0, "Compact output: only id, status, projectPath, pid, pendingToolName");
    }
    {  // status
        auto& s = next("status", "Aggregate status summary of all active sessions");
        text_opt(s, "--project", 0, "PROJECT", "Filter by project path (substring match)");
    }
    {  // view
        auto& s = next("view", "View conversation for a session");
        text_opt(s, "session_id", 0, "SESSION_ID", "Session key (`provider:id`), session ID, or unique prefix")
            ->required();
        count_opt(s, "-n,--last", 1, "LAST", "Show only the last N messages");
    }
    {  // history
        auto& s = next("history", "List past sessions from history");
        count_opt(s, "-n,--limit", 0, "LIMIT", "Maximum number of entries to show");
    }
    {  // search
        auto& s = next("search", "Search past sessions by query string");
        text_opt(s, "query", 0, "QUERY", "Search query")->required();
        text_opt(s, "--project", 1, "PROJECT", "Filter by project path (substring match)");
        // The default goes into the slot before capture_default_str, which reads it from there for
        // the help page. structure converts this slot without asking whether the option was given,
        // so the default must itself be a valid number.
        s.raw.s[2] = "20";
        count_opt(s, "-n,--limit", 2, "LIMIT", "Maximum number of results to return")->capture_default_str();
        flag(s, "--case-sensitive", 0, "Match case exactly (default: case-insensitive)");
        flag(s, "--whole-word", 1, "Require the query to match at word boundaries");
    }
    next("self", "Identify this session (find the calling agent's own session by PID ancestry)");
    {  // stop
        auto& s = next("stop", "Stop a session by PID (kills the corresponding Claude process)");
        text_opt(s, "target", 0, "TARGET", "Numeric PID of the session's Claude process")->required();
    }
    {  // watch
        auto& s = next("watch", "Watch sessions for status changes (streams NDJSON)");
        // Stands when --interval is not given, and is converted like a typed value, so it has to
        // be a plain unsigned number.
        s.raw.s[0] = "2";
        u64_opt(s, "-i,--interval", 0, "INTERVAL", "Poll interval in seconds")->capture_default_str();
        text_opt(s, "--project", 1, "PROJECT", "Filter by project path (substring match)");
        flag(s, "--compact", 0, "Compact output: only id, status, pendingToolName per event");
        flag(s, "--changes-only", 1, "Skip initial \"started\" burst, only emit changes and stops");
        flag(s, "--json", 2, "Accepted for scripts; output is always NDJSON (see docs/cli-events.md)");
    }
    {  // wait
        auto& s = next("wait", "Wait until a live session meets a condition, then print that event");
        long_description(
            s.app,
            "Exit codes: 0 condition met, 2 no (or more than one) live session matches, 3 the session stopped "
            "before `needs-input`, 124 timeout. `done` is met at once when the session is not Working at the start.");
        text_opt(s, "session_id", 0, "SESSION_ID",
                 "Session key (`provider:id`), session ID, or unique prefix of a live session")
            ->required();
        // The hidden word "stopped" means the same as "ended". A new word needs its own branch in
        // structure too, or it would be taken as "ended" there.
        text_opt(s, "--until", 1, "UNTIL",
                 "Condition to wait for\n"
                 "  done:        The session is not Working. Met at once when it is not Working already\n"
                 "  needs-input: The session needs you: NeedsAttention or WaitingForInput\n"
                 "  ended:       The session stops (a `stopped` event)\n"
                 "  any-change:  Any `status_changed` or `stopped` event after the first poll")
            ->required()
            ->check(word_validator({"done", "needs-input", "ended", "any-change"}, {"stopped"}));
        u64_opt(s, "--timeout", 2, "TIMEOUT", "Give up after this many seconds (exit 124). Default: wait forever");
        s.raw.s[3] = "2";
        u64_opt(s, "-i,--interval", 3, "INTERVAL", "Poll interval in seconds")->capture_default_str();
    }
    {  // tasks
        auto& s = next("tasks", "Show tasks/todos for a session");
        text_opt(s, "session_id", 0, "SESSION_ID", "Session key (`provider:id`), session ID, or unique prefix")
            ->required();
    }
    {  // api
        auto& s = next("api", "Export the embedded schema, or send a raw orp/1 request (engine build)");
        text_opt(s, "method", 0, "METHOD", "Method name, e.g. `hello`")->required();
        // Without params the command carries an empty JSON object as text; the text is not checked
        // here.
        s.raw.s[1] = "{}";
        text_opt(s, "params", 1, "PARAMS", "Params as one JSON value")->capture_default_str();
        flag(s, "--public", 0, "Omit private methods, topics, fields and types (schema only)");
    }
    {  // cost
        auto& s = next("cost", "Query session cost data");
        auto* daily = flag(s, "--daily", 0, "Aggregate by day");
        auto* weekly = flag(s, "--weekly", 1, "Aggregate by ISO week (Monday start)");
        auto* project = text_opt(s, "--project", 0, "PROJECT", "Filter to a single project (matches the `project` field)");
        text_opt(s, "--since", 1, "SINCE", "Lower bound on date (YYYY-MM-DD, inclusive)");
        s.raw.s[2] = "date";
        // Only these two words pass, so structure has to test for "cost" alone and can take
        // anything else as the date.
        text_opt(s, "--sort", 2, "SORT", "Sort rows by this field (date or cost)")
            ->check(word_validator({"date", "cost"}))
            ->capture_default_str();
        s.raw.s[3] = "desc";
        text_opt(s, "--sort-dir", 3, "SORT_DIR",
                 "Sort direction (asc = oldest/cheapest first, desc = newest/most expensive first)")
            ->check(word_validator({"asc", "desc"}))
            ->capture_default_str();
        auto* session = text_opt(s, "--session", 4, "SESSION",
                                 "Show cost breakdown for a single session by provider-scoped key, full id, or an 8+ "
                                 "char prefix. Use --session-prefix for shorter prefixes. Incompatible with "
                                 "--daily/--weekly/--project");
        auto* prefix = text_opt(s, "--session-prefix", 5, "SESSION_PREFIX",
                                "Show cost breakdown for a single session by id prefix (any length, must be "
                                "unique). Incompatible with --daily/--weekly/--project");
        // A single session is shown by itself, so both ways of naming one refuse the options that
        // group or filter by project. --since and the sort options are not excluded.
        for (auto* single : {session, prefix}) {
            single->excludes(daily)->excludes(weekly)->excludes(project);
        }
        session->excludes(prefix);
    }
    // Kept out of subs, so it has no case in structure; try_parse answers it before looking for a
    // command.
    d.help = add_sub(d, "help", "Print this message or the help of the given subcommand(s)");
    d.help->add_option("command", d.help_topic, "The subcommand whose help to show")->type_name("COMMAND");
}

// Tells an option that was not given from one that was, which the text alone cannot do. It needs
// both numbers: the option's position in opts for the count and the slot for the text.
std::optional<std::string> opt_text(const Definition::Sub& s, std::size_t index, int slot) {
    if (s.opts[index]->count() == 0) return std::nullopt;
    return s.raw.s[slot];
}

// Runs only after a successful parse, so required texts are present and the validators have
// accepted the numbers and words. The case numbers are positions in subs. The texts are copied
// into the command, which therefore outlives the Definition.
Cli structure(const Definition& d, std::size_t which) {
    const auto& s = d.subs[which];
    const auto& r = s.raw;
    // SelfId only fills the place until the switch sets the real command.
    Cli cli{commands::SelfId{}, d.pretty};
    switch (which) {
        case 0: cli.command = commands::UsageBridge{r.f[0], r.f[1]}; break;
        case 1: cli.command = commands::Hooks{r.f[0], r.f[1]}; break;
        case 2: cli.command = commands::List{opt_text(s, 0, 0), opt_text(s, 1, 1), r.f[0], {}}; break;
        case 3: cli.command = commands::Status{opt_text(s, 0, 0), {}}; break;
        case 4: {
            commands::View v{r.s[0], std::nullopt};
            // Asked by count because the slot has no default: without --last it is empty, and the
            // limit stays unset.
            if (s.opts[1]->count()) v.last = parse_unsigned<std::size_t>(r.s[1]);
            cli.command = v;
            break;
        }
        case 5: {
            commands::History h;
            if (s.opts[0]->count()) h.limit = parse_unsigned<std::size_t>(r.s[0]);
            cli.command = h;
            break;
        }
        case 6:
            // The limit can be dereferenced unchecked: the slot holds either the default "20" or a
            // text that passed the same conversion in the validator.
            cli.command = commands::Search{r.s[0], opt_text(s, 1, 1), *parse_unsigned<std::size_t>(r.s[2]),
                                           r.f[0], r.f[1]};
            break;
        case 7: cli.command = commands::SelfId{}; break;
        case 8: cli.command = commands::Stop{r.s[0]}; break;
        case 9: {
            commands::Watch w;
            w.interval = *parse_unsigned<std::uint64_t>(r.s[0]);
            w.project = opt_text(s, 1, 1);
            w.compact = r.f[0];
            w.changes_only = r.f[1];
            w.json = r.f[2];
            cli.command = w;
            break;
        }
        case 10: {
            commands::Wait w;
            w.session_id = r.s[0];
            const auto& u = r.s[1];
            w.until = u == "done"          ? watch::Until::Done
                      : u == "needs-input" ? watch::Until::NeedsInput
                      : u == "any-change"  ? watch::Until::AnyChange
                                           : watch::Until::Ended;  // "ended" or "stopped"
            // No --timeout leaves this unset, which means waiting without end; a timeout of 0 is a
            // value of its own.
            if (s.opts[2]->count()) w.timeout = parse_unsigned<std::uint64_t>(r.s[2]);
            w.interval = *parse_unsigned<std::uint64_t>(r.s[3]);
            cli.command = w;
            break;
        }
        case 11: cli.command = commands::Tasks{r.s[0]}; break;
        case 12: cli.command = commands::Api{r.s[0], r.s[1], r.f[0]}; break;
        // Position 13, cost. A subcommand added after it without its own case would end up here as
        // well.
        default: {
            commands::Cost c;
            c.daily = r.f[0];
            c.weekly = r.f[1];
            // Options 0 and 1 are the flags --daily and --weekly, so the texts start at option 2
            // with slot 0. --session is option 6 with slot 4, and --session-prefix option 7 with
            // slot 5.
            c.project = opt_text(s, 2, 0);
            c.since = opt_text(s, 3, 1);
            c.sort = r.s[2] == "cost" ? cost::CostSortField::Cost : cost::CostSortField::Date;
            c.sort_dir = r.s[3] == "asc" ? cost::CostSortDir::Asc : cost::CostSortDir::Desc;
            c.session = opt_text(s, 6, 4);
            c.session_prefix = opt_text(s, 7, 5);
            cli.command = c;
        }
    }
    return cli;
}

// The help page of the top level or of one subcommand (the parser's own help() would show the
// page of whichever subcommand was parsed, "help" included).
std::string help_page(const CLI::App& app) {
    // The top level has no parent and is just "orvane"; a subcommand such as list becomes "orvane
    // list".
    const std::string name = app.get_parent() ? "orvane " + app.get_name() : app.get_name();
    return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

// Puts the message first, then the usage of the app it concerns, then the hint. make_usage belongs
// to CLI::Formatter and not to its base, hence the cast; with another kind of formatter the usage
// part would stay empty.
std::string usage_error(const CLI::App& app, const std::string& message) {
    std::string usage;
    if (const auto f = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter()))
        usage = f->make_usage(&app, app.get_parent() ? "orvane " + app.get_name() : app.get_name());
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
}

}  // namespace

// Takes the arguments without the program name and neither prints nor exits. The outcome holds
// either a cli or text: help and version go to out, while errors go to err with exit code 2.
ParseOutcome try_parse(const std::vector<std::string>& args) {
    Definition d;
    build(d);
    ParseOutcome outcome;
    // A bare call shows the whole help page, but as an error: it goes to err with code 2, unlike
    // --help.
    if (args.empty()) {
        outcome.err = help_page(d.app);
        outcome.exit_code = 2;
        return outcome;
    }
    // This overload of CLI11's parse takes its arguments last to first, so "list --compact" is
    // handed over as "--compact", "list".
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        d.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help of the innermost subcommand that was named.
        const CLI::App* target = &d.app;
        // With no match the target stays the top level, which is also the case for the help
        // subcommand, since it is not in subs.
        for (const auto& s : d.subs)
            if (s.app->parsed()) target = s.app;
        outcome.out = help_page(*target);
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        outcome.out = std::string(e.what()) + "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        // The usage shown with an error is that of the subcommand in which it arose, or of the top
        // level when none was reached.
        const CLI::App* where = &d.app;
        for (const auto& s : d.subs)
            if (s.app->parsed()) where = s.app;
        std::string message = e.what();
        // Only a RequiredError at the top level is reworded. "orvane lst" gives "unrecognized
        // subcommand 'lst'", while a missing session_id after view keeps the parser's own message.
        if (dynamic_cast<const CLI::RequiredError*>(&e) && where == &d.app) {
            // A word in place of the subcommand is named; nothing at all is a missing subcommand.
            const auto extra = d.app.remaining();
            message = extra.empty() ? "a subcommand is required but one was not provided"
                                    : "unrecognized subcommand '" + extra.front() + "'";
        }
        outcome.err = usage_error(*where, message);
        outcome.exit_code = 2;
        return outcome;
    }

    // Comes before the search for a command, because help is a subcommand that parsed well but has
    // no typed command.
    if (d.help->parsed()) {
        if (d.help_topic.empty()) {
            outcome.out = help_page(d.app);
            return outcome;
        }
        for (const auto& s : d.subs) {
            if (s.app->get_name() == d.help_topic) {
                outcome.out = help_page(*s.app);
                return outcome;
            }
        }
        outcome.err = usage_error(d.app, "unrecognized subcommand '" + d.help_topic + "'");
        outcome.exit_code = 2;
        return outcome;
    }
    for (std::size_t i = 0; i < d.subs.size(); ++i) {
        if (d.subs[i].app->parsed()) {
            // The position in subs goes along as the case number for structure.
            outcome.cli = structure(d, i);
            return outcome;
        }
    }
    outcome.err = usage_error(d.app, "a subcommand is required but one was not provided");
    outcome.exit_code = 2;
    return outcome;
}

// Returns only when there is a command to run; help, version and errors end the process here. Code
// that must go on after a bad command line has to call try_parse instead.
Cli Cli::parse(int argc, const char* const* argv) {
    // Skips the program name, but with an argc of 0 there is none, and the range must then start
    // at argv itself to be empty rather than reversed.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = try_parse(args);
    if (outcome.cli) return std::move(*outcome.cli);
    // Both texts are written without asking which one is filled, since an empty one prints
    // nothing. Requested help thus goes to standard output and errors to standard error.
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(outcome.exit_code);
}

}  // namespace orvane::cli
