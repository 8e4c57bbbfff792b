#include "cli/list.hpp"

#include <utility>

#include "cli/print.hpp"
#include "cli/session_json.hpp"
#include "claude/enrichment_caches.hpp"
#include "claude/status.hpp"
#include "support/safe_open.hpp"

namespace orvane::cli {
namespace list {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

bool keeps(const session::enrichment::Session& session, const std::optional<std::string>& project,
           const std::optional<std::string>& status) {
    if (project && session.projectPath.find(*project) == std::string::npos) return false;
    if (status && !equal_ignoring_ascii_case(claude::status::json_name(session.status), *status)) return false;
    return true;
}

support::json::Value document(std::vector<session::enrichment::Session> sessions,
                              const session::source::DetectionDiagnostics& diagnostics,
                              const std::optional<std::string>& project, const std::optional<std::string>& status,
                              bool compact) {
    std::vector<support::json::Value> objects;
    objects.reserve(sessions.size());
    for (auto& session : sessions) {
        if (!keeps(session, project, status)) continue;
        objects.push_back(compact ? session_json::compact_session(session)
                                  : session_json::full_session(std::move(session)));
    }
    return session_json::list_document(std::move(objects), diagnostics);
}

}  // namespace list

tl::expected<void, std::string> cmd_list(const std::optional<std::string>& project,
                                         const std::optional<std::string>& status, bool compact, bool pretty) {
    // Run every few seconds by the tray: titles come from the store file where the transcript
    // did not change, and from the new lines only where it grew.
    claude::enrichment::count_for_one_pass();
    // One pass from the detection to the printed document: what every session's record looks up
    // (folders, settings, the projects' listing) is looked up once.
    const support::safe_open::FolderPass folders;
    claude::enrichment::load_title_store();
    auto pass = session::enrichment::detect_and_enrich_sessions({.compact = compact, .open_target = false});
    if (!pass) return tl::make_unexpected(std::move(pass.error()));
    claude::enrichment::save_title_store();
    auto& [sessions, diagnostics] = *pass;
    return print_json(list::document(std::move(sessions), diagnostics, project, status, compact), pretty);
}

}  // namespace orvane::cli
