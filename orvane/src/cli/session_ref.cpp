/*
 * Turns the text given for a session into one session id and its provider. The text is split into
 * an optional provider key and an id part; the agents' stores are then asked for ids that begin
 * with that part, and the answers go into one candidate list. Candidates of other providers are
 * removed when one was named, and resolve_session_reference_matches makes the decision. It returns
 * the single match, passes on a full-length id that was not found, or gives an error text.
 */
#include "cli/session_ref.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "claude/files.hpp"
#include "codex/archive.hpp"
#include "cursor/history.hpp"
#include "opencode/connection.hpp"
#include "opencode/provider.hpp"
#include "pi/tree.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::cli::session_ref {
namespace {

namespace fs = std::filesystem;
using session::source::SessionIdentity;
using session::source::SessionProvider;

// A session listed twice (one transcript name in two project folders) is counted once by the
// last step, which sorts and removes repeats.
void add_candidate(std::vector<SessionIdentity>& candidates, std::string id, SessionProvider provider) {
    candidates.push_back(SessionIdentity{std::move(id), provider});
}

}  // namespace

std::vector<std::string> claude_session_ids(const fs::path& home, std::string_view prefix) {
    // A folder that cannot be listed, or only in part, is said: a session it holds could be the
    // one the reference names.
    constexpr std::string_view UNMATCHED = "the Claude Code sessions it holds are not matched to the session reference";
    std::vector<std::string> ids;
    const fs::path projects = claude::files::claude_dir_under(home) / "projects";
    support::partial_answer::each_listed(projects, UNMATCHED, [&](const fs::directory_entry& project) {
        // Taking an error code keeps is_directory from throwing; an entry that cannot be examined
        // is skipped like one that is no folder.
        std::error_code ec;
        if (!project.is_directory(ec)) return;  // follows links
        support::partial_answer::each_listed(project.path(), UNMATCHED, [&](const fs::directory_entry& entry) {
            // The file name alone decides: "<stem>.jsonl", nothing else is opened.
            const std::string file = entry.path().filename().native();
            // A view into `file`, which is a copy because filename() returns a temporary.
            const std::string_view name = file;
            // 6 is the length of ".jsonl": "ab12.jsonl" leaves the stem "ab12".
            if (name.size() <= 6 || !name.ends_with(".jsonl")) return;
            const std::string_view stem = name.substr(0, name.size() - 6);
            // ".jsonl" alone has no stem and no extension.
            if (stem.empty() || stem.starts_with("agent-") || !stem.starts_with(prefix)) return;
            if (!support::text::is_valid_utf8(stem)) return;
            ids.emplace_back(stem);
        });
    });
    return ids;
}

tl::expected<ResolvedReference, std::string> resolve_session_reference_matches(
    std::string_view reference, std::string_view id_text, std::optional<SessionProvider> provider,
    std::vector<SessionIdentity> candidates) {
    if (candidates.size() >= 2) {
        // unique removes neighbours alone, so equal candidates must be brought together first. A
        // session listed twice then counts as one match and not as an ambiguous prefix.
        std::stable_sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    if (candidates.empty()) {
        // The length is that of the id part without a provider key. A 36-character UUID is passed
        // on with the provider as given, possibly none, while an 8-character prefix ends in the
        // error below.
        if (id_text.size() >= FULL_ID_BYTES) return ResolvedReference{std::string(id_text), provider};
        return tl::make_unexpected(
            fmt::format("No session found matching prefix '{}' across Claude Code, Codex, and Cursor", reference));
    }
    // The provider comes from the candidate, so a bare prefix gains its provider here.
    if (candidates.size() == 1) return ResolvedReference{std::move(candidates.front().session_id), candidates.front().provider};
    return tl::make_unexpected(fmt::format(
        "Ambiguous session ID prefix '{}' matches {} sessions across Claude Code, Codex, and Cursor", reference,
        candidates.size()));
}

tl::expected<ResolvedReference, std::string> resolve_session_reference_lightweight_under(const fs::path& home,
                                                                                         std::string_view reference) {
    std::optional<SessionProvider> provider;
    std::string_view id_text = reference;
    // "codex:ab12" is split into the provider codex and the id "ab12". With nothing after the
    // colon, or a word before it that is no provider key, the whole reference remains the id text.
    if (const auto colon = reference.find(':'); colon != std::string_view::npos && colon + 1 < reference.size()) {
        if (const auto named = session::source::provider_from_key(reference.substr(0, colon))) {
            provider = named;
            id_text = reference.substr(colon + 1);
        }
    }
    // Applies when the reference names OpenCode: a full id is accepted without the live query and
    // without checking that the session exists. A bare id still goes through the candidate search.
    if (provider == SessionProvider::Opencode && opencode::is_full_session_reference(id_text))
        return ResolvedReference{std::string(id_text), provider};

    std::vector<SessionIdentity> candidates;
    // These four stores are asked even when the reference names a provider; the filter further
    // down removes what does not belong.
    for (auto& id : claude_session_ids(home, id_text)) add_candidate(candidates, std::move(id), SessionProvider::ClaudeCode);
    for (auto& id : codex::archive::codex_session_ids(home, id_text)) add_candidate(candidates, std::move(id), SessionProvider::Codex);
    for (auto& id : cursor::list_session_ids(home, id_text)) add_candidate(candidates, std::move(id), SessionProvider::Cursor);
    for (auto& id : pi::pi_session_ids(home, id_text)) add_candidate(candidates, std::move(id), SessionProvider::Pi);
    // Only OpenCode needs a live query: skipped when the reference names another agent.
    if (!provider || provider == SessionProvider::Opencode) {
        for (auto& detected : opencode::detect_once()) {
            // A detected session may have no id yet, and then cannot be matched. The test also
            // guards the dereference and the move below.
            if (!detected.session_id || !detected.session_id->starts_with(id_text)) continue;
            add_candidate(candidates, std::move(*detected.session_id), detected.provider);
        }
    }
    // Must run before the decision. Otherwise "codex:ab" could be called ambiguous, or resolve to
    // another agent's session, because of an id there that also begins with "ab".
    if (provider)
        std::erase_if(candidates, [&](const SessionIdentity& c) { return c.provider != *provider; });
    return resolve_session_reference_matches(reference, id_text, provider, std::move(candidates));
}

tl::expected<ResolvedReference, std::string> resolve_session_reference_lightweight(std::string_view reference) {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    return resolve_session_reference_lightweight_under(*home, reference);
}

}  // namespace orvane::cli::session_ref
