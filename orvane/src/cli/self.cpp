/*
 * Finds the Claude process above the current one and prints the session that belongs to it.
 * cmd_self walks up from its own process id, testing each parent by executable name and arguments,
 * then runs a detection pass and picks the session with the ancestor's pid. The walk gets its
 * facts through a lookup function and so does not depend on the process table directly. It comes
 * first: without such an ancestor no detection pass is run.
 */
#include "cli/self.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "cli/print.hpp"
#include "cli/session_json.hpp"
#include "session/enrichment.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace orvane::cli {
namespace {

constexpr std::string_view NO_CLAUDE =
    "No claude parent process found \xE2\x80\x94 this command must be called from within a Claude Code session";

bool is_claude_file_name(std::string_view name) {
    return name == "claude" || (name.size() >= 7 && name.starts_with("claude-"));
}

bool is_claude_argument(std::string_view arg) {
    return arg == "claude" || (arg.size() >= 7 && (arg.ends_with("/claude") || arg.ends_with("\\claude")));
}

}  // namespace

bool self::is_claude_process(const ProcessFacts& process) {
    if (process.exe) {
        const std::string_view exe = *process.exe;
        const auto slash = exe.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
        if (support::text::is_valid_utf8(name) && is_claude_file_name(name)) return true;
    }
    // Looks at the whole argument list, so a script started as "node /opt/bin/claude" counts
    // although its executable is node.
    for (const auto& arg : process.argv) {
        // Invalid UTF-8 is replaced before the comparison, so such an argument can only differ.
        if (is_claude_argument(support::text::is_valid_utf8(arg) ? arg : support::text::lossy_utf8(arg)))
            return true;
    }
    return false;
}

std::optional<std::uint32_t> self::find_claude_ancestor(std::uint32_t start, const Lookup& lookup) {
    std::uint32_t current = start;
    // `start` itself is not tested, just its ancestors. The bound also ends the walk if parent ids
    // ever form a loop.
    for (int step = 0; step < MAX_STEPS; ++step) {
        const auto facts = lookup(current);
        if (!facts || !facts->parent) return std::nullopt;
        const auto parent = lookup(*facts->parent);
        if (!parent) return std::nullopt;
        if (is_claude_process(*parent)) return *facts->parent;
        current = *facts->parent;
    }
    return std::nullopt;
}

tl::expected<void, std::string> cmd_self(bool pretty) {
    // One snapshot of the table; the facts of a process are read when the walk first asks and
    // kept from then on, so only the ancestors pay for their executable and arguments.
    support::process::ProcessTable table;
    table.refresh_all();
    const auto found = self::find_claude_ancestor(
        static_cast<std::uint32_t>(::getpid()), [&](std::uint32_t pid) -> std::optional<self::ProcessFacts> {
            auto* process = table.find(pid);
            // An unreadable process is reported like a missing one, which ends the walk there even
            // if a Claude process sits higher up.
            if (process == nullptr || !process->readable()) return std::nullopt;
            self::ProcessFacts facts;
            facts.parent = process->parent_pid();
            if (const auto& exe = process->exe()) facts.exe = std::string(support::process::strip_deleted_suffix(*exe));
            facts.argv = process->argv();
            return facts;
        });
    if (!found) return tl::make_unexpected(std::string(NO_CLAUDE));

    auto pass = session::enrichment::detect_and_enrich_sessions();
    if (!pass) return tl::make_unexpected(std::move(pass.error()));
    for (auto& session : pass->first) {
        // The pid alone decides, and the first match wins. Moving the session out of the list is
        // possible because the function returns at once.
        if (session.pid == *found) return print_json(session_json::full_session(std::move(session)), pretty);
    }
    return tl::make_unexpected(fmt::format("Found claude process (PID {}) but no matching session", *found));
}

}  // namespace orvane::cli
