#include "cli/tasks.hpp"

#include <fmt/format.h>

#include "claude/tasks.hpp"
#include "cli/print.hpp"
#include "cli/session_json.hpp"
#include "cli/session_ref.hpp"

namespace orvane::cli {

tl::expected<void, std::string> cmd_tasks(const std::string& session_id, bool pretty) {
    auto resolved = session_ref::resolve_session_reference_lightweight(session_id);
    if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
    // A reference passed on without an agent is taken for Claude Code, the only one with tasks.
    if (resolved->provider && *resolved->provider != session::source::SessionProvider::ClaudeCode)
        return tl::make_unexpected(fmt::format("tasks are only available for Claude Code sessions; '{}' belongs to {}",
                                               resolved->session_id, session::source::debug_name(*resolved->provider)));
    // An id that could leave the tasks folder reads as a session without tasks.
    auto records = claude::tasks::read_session_tasks(resolved->session_id);
    if (!records) return tl::make_unexpected(std::move(records.error()));
    return print_json(session_json::tasks_document(std::move(resolved->session_id), resolved->provider,
                                                   std::move(*records)),
                      pretty);
}

}  // namespace orvane::cli
