#include "cursor/provider.hpp"

#include "support/home.hpp"

namespace orvane::cursor {

namespace source = session::source;

tl::expected<CursorSessionSource, source::SessionDetectorError> CursorSessionSource::create() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(source::SessionDetectorError::home_directory_not_found());
    return CursorSessionSource(*home / ".cursor");
}

tl::expected<source::Detection, source::SessionDetectorError> CursorSessionSource::detect_at(
    std::chrono::system_clock::time_point) {
    // Transcripts are not read yet: no Cursor session is reported.
    return source::Detection{};
}

}  // namespace orvane::cursor
