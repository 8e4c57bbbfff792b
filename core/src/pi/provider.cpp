#include "pi/provider.hpp"

#include "support/home.hpp"

namespace orvane::pi {

namespace source = session::source;

tl::expected<PiSessionSource, source::SessionDetectorError> PiSessionSource::create() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(source::SessionDetectorError::home_directory_not_found());
    return PiSessionSource(*home / ".pi" / "agent" / "sessions");
}

tl::expected<source::Detection, source::SessionDetectorError> PiSessionSource::detect() {
    // Transcripts are not read yet: no Pi session is reported.
    return source::Detection{};
}

}  // namespace orvane::pi
