#pragma once
// Session references typed by a person or a script: a full key ("codex:<id>"), a bare id or a
// unique prefix of one. Resolved by asking every agent for the ids it holds that begin with the
// text, from file names, caches and at most one OpenCode query, never a detection pass.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::cli::session_ref {

struct ResolvedReference {
    std::string session_id;
    // Absent only when a full-length id that no agent lists is passed on unchecked.
    std::optional<session::source::SessionProvider> provider;

    bool operator==(const ResolvedReference&) const = default;
};

// Ids this long or longer are passed on even when no agent lists them.
inline constexpr std::size_t FULL_ID_BYTES = 32;

// Below the user's home folder; "Failed to get home directory" without one.
tl::expected<ResolvedReference, std::string> resolve_session_reference_lightweight(std::string_view reference);

// Below a given home folder: every file the agents keep is looked for only there.
tl::expected<ResolvedReference, std::string> resolve_session_reference_lightweight_under(
    const std::filesystem::path& home, std::string_view reference);

// The last step: orders the candidates by session key, counts each once, and decides between
// none, one and several.
tl::expected<ResolvedReference, std::string> resolve_session_reference_matches(
    std::string_view reference, std::string_view id_text, std::optional<session::source::SessionProvider> provider,
    std::vector<session::source::SessionIdentity> candidates);

// Claude Code session ids of the transcripts "<projects>/<project>/<id>.jsonl" that begin with
// the prefix, from file names alone; sub-agent transcripts ("agent-…") are left out. A folder
// that is there but cannot be listed, or only in part, is said.
std::vector<std::string> claude_session_ids(const std::filesystem::path& home, std::string_view prefix);

}  // namespace orvane::cli::session_ref
