#pragma once
// Joins one pass's results: the Claude Code backend's and those of the other agents' providers.

#include <optional>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::session::state {

// With a Claude Code result: its sessions, then Codex, Cursor, Pi and OpenCode, with the Claude
// Code diagnostics. Without one (its error): OpenCode, then Codex, Cursor and Pi, with the first
// provider diagnostics that count Claude processes, else the last provider's; the error survives
// only when no provider found any session.
template <class E>
tl::expected<source::Detection, E> merge_provider_results(tl::expected<source::Detection, E> claude,
                                                          std::optional<source::Detection> codex,
                                                          std::optional<source::Detection> cursor,
                                                          std::optional<source::Detection> pi,
                                                          std::vector<source::DetectedSession> opencode) {
    const auto append = [](std::vector<source::DetectedSession>& to, std::vector<source::DetectedSession>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    if (claude) {
        source::Detection merged = std::move(*claude);
        for (auto* provider : {&codex, &cursor, &pi}) {
            if (*provider) append(merged.sessions, (*provider)->sessions);
        }
        append(merged.sessions, opencode);
        return merged;
    }
    source::Detection merged;
    append(merged.sessions, opencode);
    for (auto* provider : {&codex, &cursor, &pi}) {
        if (!*provider) continue;
        append(merged.sessions, (*provider)->sessions);
        if (merged.diagnostics.claude_processes_found == 0) {
            merged.diagnostics = std::move((*provider)->diagnostics);
        }
    }
    if (merged.sessions.empty()) return tl::make_unexpected(std::move(claude.error()));
    return merged;
}

}  // namespace orvane::session::state
