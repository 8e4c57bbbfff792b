/*
 * Builds a Codex source rooted at .codex in the home directory, which it needs to exist as a known
 * path; after that each pass succeeds with an empty detection and each title lookup gives none.
 */
#include "codex/provider.hpp"

#include "support/home.hpp"

namespace orvane::codex {

namespace source = session::source;

tl::expected<CodexSessionSource, source::SessionDetectorError> CodexSessionSource::create() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(source::SessionDetectorError::home_directory_not_found());
    return CodexSessionSource(*home / ".codex");
}

tl::expected<source::Detection, source::SessionDetectorError> CodexSessionSource::detect_at_with_clock(
    std::chrono::system_clock::time_point, std::chrono::system_clock::time_point) {
    // Rollouts are not read yet: no Codex session is reported.
    return source::Detection{};
}

std::optional<std::string> get_cached_codex_thread_title(std::string_view) { return std::nullopt; }

}  // namespace orvane::codex
