#pragma once
// The command line of orvane: one global flag and fourteen subcommands, parsed into one `Cli` value.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::cli {

namespace watch {
// What `wait` waits for. "stopped" is read as Ended.
enum class Until { Done, NeedsInput, Ended, AnyChange };
}  // namespace watch

namespace cost {
enum class CostSortField { Date, Cost };
enum class CostSortDir { Asc, Desc };
}  // namespace cost

// Hold no argument: the one place where detection and wait-event options of the commands belong.
struct DetectArgs { bool operator==(const DetectArgs&) const = default; };
struct WaitEventArgs { bool operator==(const WaitEventArgs&) const = default; };

namespace commands {
struct UsageBridge {
    bool install = false; bool passthrough = false;
    bool operator==(const UsageBridge&) const = default;
};
struct Hooks { bool install = false; bool uninstall = false; bool operator==(const Hooks&) const = default; };
struct List {
    std::optional<std::string> project, status; bool compact = false; DetectArgs detect;
    bool operator==(const List&) const = default;
};
struct Status {
    std::optional<std::string> project; DetectArgs detect;
    bool operator==(const Status&) const = default;
};
struct View {
    std::string session_id; std::optional<std::size_t> last;
    bool operator==(const View&) const = default;
};
struct History { std::optional<std::size_t> limit; bool operator==(const History&) const = default; };
struct Search {
    std::string query;
    std::optional<std::string> project;
    std::size_t limit = 20;
    bool case_sensitive = false;
    bool whole_word = false;
    bool operator==(const Search&) const = default;
};
struct SelfId { DetectArgs detect; bool operator==(const SelfId&) const = default; };
struct Stop { std::string target; bool operator==(const Stop&) const = default; };
struct Watch {
    std::uint64_t interval = 2;
    std::optional<std::string> project;
    bool compact = false, changes_only = false, json = false;
    DetectArgs detect;
    bool operator==(const Watch&) const = default;
};
struct Wait {
    std::string session_id;
    watch::Until until = watch::Until::Done;
    std::optional<std::uint64_t> timeout;
    std::uint64_t interval = 2;
    DetectArgs detect;
    WaitEventArgs events;
    bool operator==(const Wait&) const = default;
};
struct Tasks { std::string session_id; bool operator==(const Tasks&) const = default; };
struct Api {
    std::string method; std::string params = "{}"; bool public_only = false;
    bool operator==(const Api&) const = default;
};
struct Cost {
    bool daily = false, weekly = false;
    std::optional<std::string> project, since;
    cost::CostSortField sort = cost::CostSortField::Date;
    cost::CostSortDir sort_dir = cost::CostSortDir::Desc;
    std::optional<std::string> session, session_prefix;
    bool operator==(const Cost&) const = default;
};
}  // namespace commands

using Commands = std::variant<commands::UsageBridge, commands::Hooks, commands::List, commands::Status,
                              commands::View, commands::History, commands::Search, commands::SelfId,
                              commands::Stop, commands::Watch, commands::Wait, commands::Tasks,
                              commands::Api, commands::Cost>;

struct Cli {
    Commands command;
    bool pretty = false;

    // Parses the process's arguments. Usage errors, help and version requests print and end the
    // process here (status 2, 0 and 0), so the caller only ever sees a valid value.
    static Cli parse(int argc, const char* const* argv);
    bool operator==(const Cli&) const = default;
};

// What parsing an argument list came to, without ending the process: either a value, or the
// text for standard output / standard error and the exit status.
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_code = 0;
    std::string out;
    std::string err;
    bool operator==(const ParseOutcome&) const = default;
};

// `args` excludes the program's own path. Only the subcommands the arguments name are defined.
ParseOutcome try_parse(const std::vector<std::string>& args);

// The same parse with every subcommand defined, for the tests that hold the two equal.
ParseOutcome try_parse_whole(const std::vector<std::string>& args);

}  // namespace orvane::cli
