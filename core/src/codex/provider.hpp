#pragma once
// Live Codex sessions, from the rollout files below ~/.codex. The source lives for the whole
// process so that what it learnt of each rollout is reused from pass to pass.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::codex {

class CodexSessionSource {
public:
    // Fails only with HomeDirectoryNotFound.
    static tl::expected<CodexSessionSource, session::source::SessionDetectorError> create();

    // One pass: the Codex sessions live now, each carrying its rollout summary. `local_now`
    // decides the dated rollout folders, `system_now` the ages of the files.
    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect_at_with_clock(
        std::chrono::system_clock::time_point local_now, std::chrono::system_clock::time_point system_now);

    const std::filesystem::path& codex_dir() const { return codex_dir_; }

private:
    explicit CodexSessionSource(std::filesystem::path codex_dir) : codex_dir_(std::move(codex_dir)) {}

    std::filesystem::path codex_dir_;
};

// The thread's name from Codex's session index; none when the index or the id is missing.
std::optional<std::string> get_cached_codex_thread_title(std::string_view thread_id);

}  // namespace orvane::codex
