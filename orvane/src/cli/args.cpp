/*
 * Turns the program's argument list into one typed command value, or into text to print with an
 * exit code. Each run fills a local `Definition`, whose fields the parser's options write to by
 * reference. A table of subcommands decides what gets built, usually only the one that was named.
 * The words then pass through a step that settles equals signs, the parser runs, and its
 * exceptions become help, version or error text. Only after a clean parse is the value of the
 * parsed subcommand copied out. `Cli::parse` alone prints and exits; the `try_parse` functions
 * just return the outcome.
 */
#include "cli/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>

#include "cli/print.hpp"

namespace orvane::cli {
namespace {

// Digits only, an optional leading "+": the parser's own conversion would accept "-1", "010"
// as octal and "0x10".
template <typename T>
std::optional<T> parse_unsigned(const std::string& text) {
    // "+5" gives 5 and "010" gives 10, since from_chars reads base ten. A lone "+" leaves nothing
    // to read and is refused, as is "++5", whose second sign is no digit.
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The digits are known to be good by now, so what can still fail is the size: a number too
    // large for T gives nullopt instead of wrapping round.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

template <typename T>
CLI::Validator unsigned_validator() {
    // The parser takes an empty string from a validator as acceptance and any other text as the
    // error message. The description is empty, so help pages show only the option's own value
    // name.
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (parse_unsigned<T>(value)) return {};
            return "invalid value '" + value + "': expected an unsigned integer";
        },
        "", "UNSIGNED");
}

// Exact words, case included; `extra` are accepted but not listed.
CLI::Validator word_validator(std::vector<std::string> shown, std::vector<std::string> extra = {}) {
    std::string listing;
    for (const auto& w : shown) listing += (listing.empty() ? "" : ", ") + w;
    // The lists are captured by value because the validator lives on in its option after this
    // function has returned. The braces text is the description that help pages show, so words in
    // `extra` appear neither there nor in the error.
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
        // Without a long text the app's own description is used, so one class serves both the top
        // level and the subcommands.
        return long_text_.value_or(app->get_description()) + "\n\n";
    }

private:
    std::optional<std::string> long_text_;
};

// Gives this one subcommand its own formatter in place of the inherited one. The short description
// is read at the time of the call, so it must already be set; it stays the first paragraph of the
// page.
void long_description(CLI::App* sub, const std::string& extra) {
    sub->formatter(std::make_shared<HelpFormatter>(sub->get_description() + "\n\n" + extra));
}

// Every option is bound to the field of its command's value; the subcommand that was parsed
// hands over its value.
struct Definition {
    // Options hold references to the fields below, so the object must stay where it is from
    // building until the command's value has been taken.
    CLI::App app{"Monitor and manage Claude Code sessions", "orvane"};
    bool pretty = false;
    // Stays null when `help` was not built, which is the case whenever a single subcommand is
    // defined; test it before use.
    CLI::App* help = nullptr;
    std::string help_topic;

    commands::UsageBridge usage_bridge;
    commands::Hooks hooks;
    commands::List list;
    commands::Status status;
    commands::View view;
    commands::History history;
    commands::Search search;
    commands::SelfId self;
    commands::Stop stop;
    commands::Watch watch;
    commands::Wait wait;
    commands::Tasks tasks;
    commands::Api api;
    commands::Cost cost;

    struct Sub {
        CLI::App* app;
        // Called after parsing, to read the field as the options have left it.
        std::function<Commands()> value;
    };
    std::vector<Sub> subs;  // in the order of `Commands`
};

// Creates a subcommand without listing it in `subs`. Both places for "--pretty" set the same bool,
// so "orvane --pretty list" and "orvane list --pretty" mean the same.
CLI::App* add_sub(Definition& d, const char* word, const char* description) {
    auto* sub = d.app.add_subcommand(word, description);
    // "--pretty" is global: accepted after the subcommand word too.
    sub->add_flag("--pretty", d.pretty, "Pretty-print JSON output");
    return sub;
}

template <class Command>
CLI::App* add_command(Definition& d, const char* word, const char* description, const Command& value) {
    auto* sub = add_sub(d, word, description);
    // The lambda keeps a reference and copies the command only when called, after the parser has
    // filled it. `value` must therefore be a field of `d`, never a temporary.
    d.subs.push_back({sub, [&value]() -> Commands { return value; }});
    return sub;
}

// An option whose value is text, kept only when given.
CLI::Option* text_option(CLI::App* sub, const char* name, std::optional<std::string>& field, const char* value,
                         const char* help) {
    // The callback runs only when the option is on the command line, so an absent option leaves
    // the field as nullopt.
    return sub->add_option_function<std::string>(name, [&field](const std::string& text) { field = text; }, help)
        ->type_name(value);
}

// A required positional argument: its name in usage lines is `value`.
CLI::Option* required_argument(CLI::App* sub, const char* name, std::string& field, const char* value,
                               const char* help) {
    // When the argument is missing the parser throws a RequiredError with the subcommand already
    // marked as parsed, so `parse_with` shows that subcommand's usage and keeps the parser's
    // message.
    return sub->add_option(name, field, help)->type_name(value)->required();
}

// An unsigned number: the validator refuses what the conversion would misread.
template <typename T, typename Field>
CLI::Option* number_option(CLI::App* sub, const char* name, Field& field, const char* value, const char* help) {
    // The callback dereferences the result without a test. That holds because the parser runs
    // validators before callbacks, and the validator applies the same `parse_unsigned<T>`;
    // dropping the check or giving it another type would break this.
    return sub
        ->add_option_function<std::string>(
            name, [&field](const std::string& text) { field = *parse_unsigned<T>(text); }, help)
        ->type_name(value)
        ->check(unsigned_validator<T>());
}

// A word from a closed list, read into the field through `read`.
template <typename Field, typename Read>
CLI::Option* word_option(CLI::App* sub, const char* name, Field& field, Read read, const char* value,
                         const char* help) {
    // No check is attached here. Callers add a `word_validator`, which runs first, so `read` may
    // treat its last branch as covering the words that remain.
    return sub
        ->add_option_function<std::string>(
            name, [&field, read](const std::string& text) { field = read(text); }, help)
        ->type_name(value);
}

// The top level: its formatter, flags and version; the subcommands are added after it, so they
// take over its option defaults and formatter.
void build_top(Definition& d) {
    auto& app = d.app;
    app.formatter(std::make_shared<HelpFormatter>());
    // A flag takes no value: "--compact=false" is refused rather than read (and "--compact=true"
    // too, by mend_equals_signs).
    app.option_defaults()->disable_flag_override();
    // Asking for the version makes the parser throw CallForVersion carrying this string, which
    // `parse_with` catches and prints.
    app.set_version_flag("-V,--version", std::string("orvane ") + ORVANE_VERSION);
    app.add_flag("--pretty", d.pretty, "Pretty-print JSON output");
    // Exactly one subcommand must be given; otherwise the parser throws, and `parse_with` words
    // the error.
    app.require_subcommand(1);
    // Fourteen commands register through `add_command`; `help` goes through `add_sub` and takes no
    // entry.
    d.subs.reserve(14);
}

void add_usage_bridge(Definition& d, const char* word) {
    auto& c = d.usage_bridge;
    auto* s = add_command(d, word, "Capture Claude Code status-line quotas locally (no API requests)", c);
    auto* install = s->add_flag("--install", c.install,
                                "Back up settings and connect the bridge, preserving the existing status line");
    auto* passthrough =
        s->add_flag("--passthrough", c.passthrough, "Forward the original JSON to an existing status line command");
    // An exclusion works both ways in the parser, so one call refuses the pair in either order.
    install->excludes(passthrough);
}

void add_hooks(Definition& d, const char* word) {
    auto& c = d.hooks;
    auto* s = add_command(d, word, "Report Claude Code permission prompts to orvane through hooks", c);
    // The listing of subcommands still shows only the short description given above.
    long_description(s, "With no flags, reads one hook event from stdin (Claude Code runs this).");
    auto* install = s->add_flag("--install", c.install, "Back up settings and register the orvane hooks");
    auto* uninstall = s->add_flag("--uninstall", c.uninstall, "Back up settings and remove the orvane hooks");
    install->excludes(uninstall);
}

void add_list(Definition& d, const char* word) {
    auto& c = d.list;
    auto* s = add_command(d, word, "List all active Claude Code sessions", c);
    text_option(s, "--project", c.project, "PROJECT", "Filter by project path (substring match)");
    // No word validator is attached, so the status text is passed on as typed.
    text_option(s, "--status", c.status, "STATUS",
                "Filter by session status (e.g. Working, WaitingForInput, NeedsPermission)");
    s->add_flag("--compact", c.compact, "Compact output: only id, status, projectPath, pid, pendingToolName");
}

void add_status(Definition& d, const char* word) {
    auto& c = d.status;
    auto* s = add_command(d, word, "Aggregate status summary of all active sessions", c);
    text_option(s, "--project", c.project, "PROJECT", "Filter by project path (substring match)");
}

void add_view(Definition& d, const char* word) {
    auto& c = d.view;
    auto* s = add_command(d, word, "View conversation for a session", c);
    required_argument(s, "session_id", c.session_id, "SESSION_ID",
                      "Session key (`provider:id`), session ID, or unique prefix");
    // Without a default text the help page shows none; the field keeps its initial value when the
    // option is absent.
    number_option<std::size_t>(s, "-n,--last", c.last, "LAST", "Show only the last N messages");
}

void add_history(Definition& d, const char* word) {
    auto& c = d.history;
    auto* s = add_command(d, word, "List past sessions from history", c);
    number_option<std::size_t>(s, "-n,--limit", c.limit, "LIMIT", "Maximum number of entries to show");
}

void add_search(Definition& d, const char* word) {
    auto& c = d.search;
    auto* s = add_command(d, word, "Search past sessions by query string", c);
    required_argument(s, "query", c.query, "QUERY", "Search query");
    text_option(s, "--project", c.project, "PROJECT", "Filter by project path (substring match)");
    // `default_str` changes only what the help page shows. The limit in force without the option
    // is the field's initial value, and building the text from that field keeps the two equal.
    number_option<std::size_t>(s, "-n,--limit", c.limit, "LIMIT", "Maximum number of results to return")
        ->default_str(std::to_string(c.limit));
    s->add_flag("--case-sensitive", c.case_sensitive, "Match case exactly (default: case-insensitive)");
    s->add_flag("--whole-word", c.whole_word, "Require the query to match at word boundaries");
}

void add_self(Definition& d, const char* word) {
    // Takes nothing beyond "--pretty", so the command's value is handed over as it was
    // initialised.
    add_command(d, word, "Identify this session (find the calling agent's own session by PID ancestry)", d.self);
}

void add_stop(Definition& d, const char* word) {
    auto& c = d.stop;
    auto* s = add_command(d, word, "Stop a session by PID (kills the corresponding Claude process)", c);
    // The target is kept as text and gets no number validator at this point.
    required_argument(s, "target", c.target, "TARGET", "Numeric PID of the session's Claude process");
}

void add_watch(Definition& d, const char* word) {
    auto& c = d.watch;
    auto* s = add_command(d, word, "Watch sessions for status changes (streams NDJSON)", c);
    number_option<std::uint64_t>(s, "-i,--interval", c.interval, "INTERVAL", "Poll interval in seconds")
        ->default_str(std::to_string(c.interval));
    text_option(s, "--project", c.project, "PROJECT", "Filter by project path (substring match)");
    s->add_flag("--compact", c.compact, "Compact output: only id, status, pendingToolName per event");
    s->add_flag("--changes-only", c.changes_only, "Skip initial \"started\" burst, only emit changes and stops");
    s->add_flag("--json", c.json, "Accepted for scripts; output is always NDJSON (see docs/cli-events.md)");
}

void add_wait(Definition& d, const char* word) {
    auto& c = d.wait;
    auto* s = add_command(d, word, "Wait until a live session meets a condition, then print that event", c);
    long_description(
        s,
        "Exit codes: 0 condition met, 2 no (or more than one) live session matches, 3 the session stopped "
        "before `needs-input`, 124 timeout. `done` is met at once when the session is not Working at the start.");
    required_argument(s, "session_id", c.session_id, "SESSION_ID",
                      "Session key (`provider:id`), session ID, or unique prefix of a live session");
    // Both "ended" and the unlisted "stopped" reach the last branch. Any other word, "Done" with a
    // capital included, is refused by the validator below before this runs. A new condition needs
    // a branch here as well as a place in the validator's list, or it would be read as Ended.
    const auto until = [](const std::string& word) {
        return word == "done"          ? watch::Until::Done
               : word == "needs-input" ? watch::Until::NeedsInput
               : word == "any-change"  ? watch::Until::AnyChange
                                       : watch::Until::Ended;  // "ended" or "stopped"
    };
    word_option(s, "--until", c.until, until, "UNTIL",
                "Condition to wait for\n"
                "  done:        The session is not Working. Met at once when it is not Working already\n"
                "  needs-input: The session needs you: NeedsAttention or WaitingForInput\n"
                "  ended:       The session stops (a `stopped` event)\n"
                "  any-change:  Any `status_changed` or `stopped` event after the first poll")
        ->required()
        ->check(word_validator({"done", "needs-input", "ended", "any-change"}, {"stopped"}));
    // Has no `default_str` because the help text itself says what happens when the option is
    // absent.
    number_option<std::uint64_t>(s, "--timeout", c.timeout, "TIMEOUT",
                                 "Give up after this many seconds (exit 124). Default: wait forever");
    number_option<std::uint64_t>(s, "-i,--interval", c.interval, "INTERVAL", "Poll interval in seconds")
        ->default_str(std::to_string(c.interval));
}

void add_tasks(Definition& d, const char* word) {
    auto& c = d.tasks;
    auto* s = add_command(d, word, "Show tasks/todos for a session", c);
    required_argument(s, "session_id", c.session_id, "SESSION_ID",
                      "Session key (`provider:id`), session ID, or unique prefix");
}

void add_api(Definition& d, const char* word) {
    auto& c = d.api;
    auto* s = add_command(d, word, "Export the embedded schema, or send a raw orp/1 request (engine build)", c);
    required_argument(s, "method", c.method, "METHOD", "Method name, e.g. `hello`");
    // Not required, unlike the method. The default on the help page is captured from the bound
    // field, so it follows the field's initial value.
    s->add_option("params", c.params, "Params as one JSON value")->type_name("PARAMS")->capture_default_str();
    s->add_flag("--public", c.public_only, "Omit private methods, topics, fields and types (schema only)");
}

void add_cost(Definition& d, const char* word) {
    auto& c = d.cost;
    auto* s = add_command(d, word, "Query session cost data", c);
    auto* daily = s->add_flag("--daily", c.daily, "Aggregate by day");
    auto* weekly = s->add_flag("--weekly", c.weekly, "Aggregate by ISO week (Monday start)");
    auto* project =
        text_option(s, "--project", c.project, "PROJECT", "Filter to a single project (matches the `project` field)");
    text_option(s, "--since", c.since, "SINCE", "Lower bound on date (YYYY-MM-DD, inclusive)");
    // Anything but "cost" reads as Date, which is sound only because the validator below admits
    // just the two words. The same holds for the sort direction.
    const auto sort = [](const std::string& word) {
        return word == "cost" ? cost::CostSortField::Cost : cost::CostSortField::Date;
    };
    // The default given here is help text only: without the option the field keeps its own initial
    // value, so a change of that value needs a change here too. "--sort-dir" is built the same
    // way.
    word_option(s, "--sort", c.sort, sort, "SORT", "Sort rows by this field (date or cost)")
        ->check(word_validator({"date", "cost"}))
        ->default_str("date");
    const auto sort_dir = [](const std::string& word) {
        return word == "asc" ? cost::CostSortDir::Asc : cost::CostSortDir::Desc;
    };
    word_option(s, "--sort-dir", c.sort_dir, sort_dir, "SORT_DIR",
                "Sort direction (asc = oldest/cheapest first, desc = newest/most expensive first)")
        ->check(word_validator({"asc", "desc"}))
        ->default_str("desc");
    auto* session = text_option(s, "--session", c.session, "SESSION",
                                "Show cost breakdown for a single session by provider-scoped key, full id, or an "
                                "8+ char prefix. Use --session-prefix for shorter prefixes. Incompatible with "
                                "--daily/--weekly/--project");
    auto* prefix = text_option(s, "--session-prefix", c.session_prefix, "SESSION_PREFIX",
                               "Show cost breakdown for a single session by id prefix (any length, must be "
                               "unique). Incompatible with --daily/--weekly/--project");
    // A breakdown of one session cannot be combined with grouping by day or week or with a project
    // filter. "--since", "--sort" and "--sort-dir" are not excluded and still parse beside it.
    for (auto* single : {session, prefix}) {
        single->excludes(daily)->excludes(weekly)->excludes(project);
    }
    session->excludes(prefix);
}

void add_help(Definition& d, const char* word) {
    // Uses `add_sub`, not `add_command`, because `help` has no command value to hand over.
    // `parse_with` recognises it through this pointer and handles it before looking through
    // `subs`.
    d.help = add_sub(d, word, "Print this message or the help of the given subcommand(s)");
    // The topic is optional; an empty one means the page of the top level.
    d.help->add_option("command", d.help_topic, "The subcommand whose help to show")->type_name("COMMAND");
}

// Every subcommand's word and what it adds, in the order of the help page's listing.
struct Subcommand {
    // Handed to `add` as the name to register, so the word looked up on the command line and the
    // word the parser knows are the same text.
    const char* word;
    void (*add)(Definition&, const char* word);
};
// Entries are told apart by address, in `build` and in `sole_subcommand`, so pass pointers into
// this array and not copies of an entry.
constexpr Subcommand subcommands[] = {
    {"usage-bridge", add_usage_bridge},
    {"hooks", add_hooks},
    {"list", add_list},
    {"status", add_status},
    {"view", add_view},
    {"history", add_history},
    {"search", add_search},
    {"self", add_self},
    {"stop", add_stop},
    {"watch", add_watch},
    {"wait", add_wait},
    {"tasks", add_tasks},
    {"api", add_api},
    {"cost", add_cost},
    {"help", add_help},
};

// Gives a pointer into the static table, valid for the whole run, or null for a word that is no
// subcommand. The match is exact, case included.
const Subcommand* subcommand_named(const std::string& word) {
    for (const auto& s : subcommands)
        if (word == s.word) return &s;
    return nullptr;
}

// The top level with every subcommand, or with `only` alone.
void build(Definition& d, const Subcommand* only) {
    // Must come first: subcommands take over the formatter and option defaults at the moment they
    // are added.
    build_top(d);
    for (const auto& s : subcommands)
        if (only == nullptr || only == &s) s.add(d, s.word);
}

// The one subcommand to define for `args` (building all of them is much of a start), or null for
// all of them. Other subcommands can only take part when their word is on the command line (a
// second subcommand, or the topic of `help`), so when the first argument names a command and no
// other subcommand's word follows, leaving them out changes no outcome. `help` lists them all.
const Subcommand* sole_subcommand(const std::vector<std::string>& args) {
    // An empty list, or one that opens with an option as in "--pretty list", builds everything.
    if (args.empty()) return nullptr;
    const Subcommand* named = subcommand_named(args.front());
    if (named == nullptr || named->add == add_help) return nullptr;
    // Any later word counts, even an option's value: "list --project status" builds all
    // subcommands because "status" is one. That costs time but cannot change the result. A repeat
    // of the same word, as in "list list", still needs only the one.
    for (auto arg = args.begin() + 1; arg != args.end(); ++arg) {
        const Subcommand* other = subcommand_named(*arg);
        if (other != nullptr && other != named) return nullptr;
    }
    return named;
}

// The help page of the top level or of one subcommand (the parser's own help() would show the
// page of whichever subcommand was parsed, "help" included).
std::string help_page(const CLI::App& app) {
    // Only subcommands have a parent, so the top page is headed "orvane" and the page of `list` is
    // headed "orvane list".
    const std::string name = app.get_parent() ? "orvane " + app.get_name() : app.get_name();
    return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

std::string usage_error(const CLI::App& app, const std::string& message) {
    std::string usage;
    // `make_usage` belongs to the Formatter class, not to its base, hence the cast; should it
    // fail, the usage part stays empty. Trailing newlines are cut so that one blank line follows
    // the usage.
    if (const auto f = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter()))
        usage = f->make_usage(&app, app.get_parent() ? "orvane " + app.get_name() : app.get_name());
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
}

// `where` is the app whose usage line goes with the message; it points into the `Definition`, so a
// refusal must be used while that object lives.
struct Refusal {
    const CLI::App* where;
    std::string message;
};

// Two things the parser reads otherwise than the grammar: "-n=5" would give "-n" the value "=5",
// though any option takes its value after an equals sign; and "--compact=true" would pass, though
// a flag takes no value. The first is rewritten as "-n" "5"; the second, with any value, refused.
// Words after "--" are left alone.
std::optional<Refusal> mend_equals_signs(Definition& d, std::vector<std::string>& args) {
    // Options are looked up in the top level until a subcommand's word appears, then in that
    // subcommand for the rest of the words. The same name may exist in one and not in the other.
    const CLI::App* current = &d.app;
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (current == &d.app) {
            for (const auto& s : d.subs)
                if (s.app->get_name() == arg) current = s.app;
        }
        const auto eq = arg.find('=');
        // The bound on `eq` asks for at least one character of name, so "--=x" is left to the
        // parser.
        const bool long_form = arg.starts_with("--") && eq != std::string::npos && eq > 2;
        const bool short_form = arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=';
        const CLI::Option* option = nullptr;
        std::string name;
        if (long_form || short_form) {
            // For "-n=5" the name is "-n" and the value starts at index 3, giving "5". For
            // "--limit=5" the equals sign is at index 7, so the name is "--limit" and the value
            // starts at index 8.
            name = arg.substr(0, long_form ? eq : 2);
            option = current->get_option_no_throw(name);
        }
        // Unknown options and plain words go through unchanged, so the parser reports them in its
        // own way.
        if (option == nullptr) {
            out.push_back(arg);
            continue;
        }
        std::string value = arg.substr(long_form ? eq + 1 : 3);
        // A maximum of zero expected values marks a flag. "--compact=true" ends here, as would
        // "--compact=" with nothing after the sign.
        if (option->get_expected_max() == 0) {
            return Refusal{current, "unexpected value '" + value + "' for '" + name + "': a flag takes no value"};
        }
        // The parser splits the long form at the equals sign itself, so only the short form has to
        // become two words.
        if (long_form) {
            out.push_back(arg);
        } else {
            out.push_back(std::move(name));
            out.push_back(std::move(value));
        }
    }
    // The caller's list is replaced only once all words have passed; a refusal leaves it as it
    // was.
    args = std::move(out);
    return std::nullopt;
}

// Every path fills one of three things: `cli` on success, `out` for requested help or version
// text, or `err` with exit code 2.
ParseOutcome parse_with(const std::vector<std::string>& given, const Subcommand* only) {
    Definition d;
    build(d, only);
    ParseOutcome outcome;
    // A bare call gets the full help page, but as an error. `sole_subcommand` gives null for an
    // empty list, so the page names every subcommand.
    if (given.empty()) {
        outcome.err = help_page(d.app);
        outcome.exit_code = 2;
        return outcome;
    }
    std::vector<std::string> args = given;
    if (auto refusal = mend_equals_signs(d, args)) {
        outcome.err = usage_error(*refusal->where, refusal->message);
        outcome.exit_code = 2;
        return outcome;
    }
    // This overload of the parser takes its words from the back of the vector, so they must be
    // given in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // The help and version exceptions derive from ParseError, so their handlers have to stand
    // before the general one, or both requests would be reported as errors.
    try {
        d.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help of the innermost subcommand that was named.
        const CLI::App* target = &d.app;
        // `help` is not in `subs`, so "orvane help --help" shows the top page.
        for (const auto& s : d.subs)
            if (s.app->parsed()) target = s.app;
        outcome.out = help_page(*target);
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        outcome.out = std::string(e.what()) + "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        const CLI::App* where = &d.app;
        for (const auto& s : d.subs)
            if (s.app->parsed()) where = s.app;
        std::string message = e.what();
        // At the top level this error concerns the subcommand. "orvane lst" leaves "lst" among the
        // remaining words, and it is named in the message. Inside a subcommand it is a missing
        // argument, and the parser's text stands.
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

    // Comes before the search through `subs`, where `help` has no entry and would end in the
    // missing-subcommand error.
    if (d.help != nullptr && d.help->parsed()) {
        if (d.help_topic.empty()) {
            outcome.out = help_page(d.app);
            return outcome;
        }
        // Other subcommands' pages exist here because `sole_subcommand` never narrows the build
        // when the first word is `help`.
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
            // The value is copied out of `d` now, so the outcome does not depend on the local
            // definition that ends with this function.
            outcome.cli = Cli{d.subs[i].value(), d.pretty};
            return outcome;
        }
    }
    // A fallback: `require_subcommand(1)` already makes the parser throw when no subcommand is
    // given.
    outcome.err = usage_error(d.app, "a subcommand is required but one was not provided");
    outcome.exit_code = 2;
    return outcome;
}

}  // namespace

ParseOutcome try_parse(const std::vector<std::string>& args) { return parse_with(args, sole_subcommand(args)); }

// Builds every subcommand whatever the words are, at the cost of a slower start; otherwise it
// takes the same path as `try_parse`.
ParseOutcome try_parse_whole(const std::vector<std::string>& args) { return parse_with(args, nullptr); }

// Returns only when a command was parsed; in every other case, requested help included, it ends
// the process.
Cli Cli::parse(int argc, const char* const* argv) {
    // Skips the program's name, and with an `argc` of zero yields an empty list without stepping
    // past the end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = try_parse(args);
    if (outcome.cli) return std::move(*outcome.cli);
    // At most one of the two texts is filled, so both can be written without a test. The exit code
    // is 2 for errors and otherwise the outcome's default, passed through `finish_status`.
    print_raw(outcome.out);
    std::fputs(outcome.err.c_str(), stderr);
    std::fflush(stderr);
    std::exit(finish_status(outcome.exit_code));
}

}  // namespace orvane::cli
