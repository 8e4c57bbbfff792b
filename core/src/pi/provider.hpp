#pragma once
// Live Pi sessions, from Pi's transcripts below ~/.pi/agent/sessions. The source lives for the
// whole process so that transcript summaries are reused while a file is unchanged.

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::pi {

class PiSessionSource final : public session::source::SessionSource {
public:
    // Fails only with HomeDirectoryNotFound.
    static tl::expected<PiSessionSource, session::source::SessionDetectorError> create();

    // One pass: the Pi sessions live now, each carrying its transcript summary.
    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect() override;
    std::string_view backend_name() const override { return "pi"; }

    const std::filesystem::path& sessions_dir() const { return sessions_dir_; }

private:
    explicit PiSessionSource(std::filesystem::path sessions_dir) : sessions_dir_(std::move(sessions_dir)) {}

    std::filesystem::path sessions_dir_;
};

}  // namespace orvane::pi
