#pragma once
// Live Cursor agent sessions, from the agent's transcripts below ~/.cursor. The source lives for
// the whole process so that transcripts are read incrementally from pass to pass.

#include <chrono>
#include <filesystem>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::cursor {

class CursorSessionSource {
public:
    // Fails only with HomeDirectoryNotFound.
    static tl::expected<CursorSessionSource, session::source::SessionDetectorError> create();

    // One pass: the Cursor sessions live at `now`, each carrying its transcript summary.
    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect_at(std::chrono::system_clock::time_point now);

    const std::filesystem::path& cursor_dir() const { return cursor_dir_; }

private:
    explicit CursorSessionSource(std::filesystem::path cursor_dir) : cursor_dir_(std::move(cursor_dir)) {}

    std::filesystem::path cursor_dir_;
};

}  // namespace orvane::cursor
