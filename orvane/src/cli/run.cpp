#include "cli/run.hpp"

#include <array>
#include <cstdlib>

#include "claude/executable.hpp"
#include "claude/hooks.hpp"
#include "claude/usage.hpp"
#include "cli/api_schema.hpp"
#include "cli/cost.hpp"
#include "cli/history.hpp"
#include "cli/list.hpp"
#include "cli/search.hpp"
#include "cli/print.hpp"
#include "cli/watch.hpp"
#include "cli/stop.hpp"
#include "cli/self.hpp"
#include "cli/status.hpp"
#include "cli/tasks.hpp"
#include "cli/view.hpp"
#include "support/debug_log.hpp"
#include "support/text.hpp"

namespace orvane::cli {
namespace {

using Result = tl::expected<void, std::string>;

Result fail(std::string text) { return tl::make_unexpected(std::move(text)); }

Result check_api(const commands::Api& api) {
    if (api.method == "schema") {
        if (api.params != "{}") return fail("api schema takes no params");
        return {};
    }
    if (api.public_only) return fail("--public is only valid for api schema");
    return fail("Raw API calls need an engine build; api schema works offline");
}

Result cmd_api(const commands::Api& api) {
    if (auto checked = check_api(api); !checked) return checked;
    return api_schema::print(api.public_only);
}

[[noreturn]] void exit_with_error(const std::string& text) {
    print_error(text);
    std::_Exit(EXIT_FAILURE_STATUS);
}

// What a command can judge from its words alone, judged before any work (finding `claude` on the
// search path runs it): a wrong argument is answered without a pass or a read.
struct WordCheck {
    Result operator()(const commands::Stop& stop) const {
        if (auto pid = stop::check_target(stop.target); !pid) return fail(std::move(pid.error()));
        return {};
    }
    Result operator()(const commands::Search& search) const {
        if (support::text::trim_whitespace(search.query).empty()) return fail("Search query cannot be empty");
        return {};
    }
    Result operator()(const commands::Api& api) const { return check_api(api); }
    Result operator()(const commands::Wait& wait) const {
        if (support::text::trim_whitespace(wait.session_id).empty()) {
            // `wait` answers an unusable reference with its own exit status.
            print_error("session reference is empty");
            std::_Exit(watch::EXIT_NO_SESSION);
        }
        return {};
    }
    template <class Command>
    Result operator()(const Command&) const {
        return {};
    }
};

struct Dispatch {
    bool pretty;
    Result operator()(const commands::UsageBridge& u) const { return claude::usage::run(u.install, u.passthrough); }
    Result operator()(const commands::Hooks& h) const { return claude::hooks::run(h.install, h.uninstall); }
    Result operator()(const commands::List& list) const {
        const auto listed = cmd_list(list.project, list.status, list.compact, pretty);
        if (!listed) return listed;
        // A composer loader may still be inside SQLite: end here, never through static destruction.
        end_process(0);
    }
    Result operator()(const commands::Status& s) const {
        const auto printed = cmd_status(s.project, pretty);
        if (!printed) return printed;
        // A detection pass: a composer loader may still be inside SQLite.
        end_process(0);
    }
    Result operator()(const commands::View& v) const { return cmd_view(v.session_id, v.last, pretty); }
    Result operator()(const commands::History& h) const { return cmd_history(h.limit, pretty); }
    Result operator()(const commands::Search& s) const {
        return cmd_search(s.query, s.project, s.limit, s.case_sensitive, s.whole_word, pretty);
    }
    Result operator()(const commands::SelfId&) const {
        const auto printed = cmd_self(pretty);
        if (!printed) return printed;
        // A detection pass: a composer loader may still be inside SQLite.
        end_process(0);
    }
    Result operator()(const commands::Stop& stop) const { return cmd_stop(stop.target, pretty); }
    Result operator()(const commands::Watch& w) const { watch::run_watch(w); }
    Result operator()(const commands::Wait& w) const {
        const auto status = watch::cmd_wait(w);
        if (!status) return fail(status.error());
        // Its poller may still be in a pass: end here, never through static destruction.
        end_process(*status);
    }
    Result operator()(const commands::Tasks& t) const { return cmd_tasks(t.session_id, pretty); }
    Result operator()(const commands::Api& api) const { return cmd_api(api); }
    Result operator()(const commands::Cost& c) const { return cmd_cost(c, pretty); }
};

}  // namespace

void run(Cli cli) {
    support::debug_log::QUIET_MODE = true;
    if (const auto checked = std::visit(WordCheck{}, cli.command); !checked) exit_with_error(checked.error());
    // Before any work, so this process and every child it starts can find `claude`.
    claude::executable::ensure_claude_on_path();
    const auto result = std::visit(Dispatch{cli.pretty}, cli.command);
    if (!result) exit_with_error(result.error());
    // What the command printed must have reached its file: a full disk or a closed output fails
    // the run, even when found only as the output is closed.
    if (const int status = finish_status(0); status != 0) std::_Exit(status);
}

bool is_cli_invocation(std::string_view word) {
    static constexpr std::array<std::string_view, 33> words = {
        "api", "list", "self", "view", "stop", "wait", "send", "mail", "cost", "help", "task",
        "auth", "watch", "tasks", "spawn", "hooks", "inbox", "adopt", "status", "search", "engine",
        "export", "daemon", "history", "workers", "annotate", "integration", "usage-bridge", "-h",
        "-V", "--help", "--version", ""};
    if (word.empty()) return false;
    for (const auto w : words)
        if (w == word) return true;
    return false;
}

}  // namespace orvane::cli
