#pragma once
// Live Pi sessions: the transcripts below ~/.pi/agent/sessions written in the last four hours
// whose session a running Pi process can be matched to. The source lives for the whole process,
// so a transcript is summarised again only when it changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "pi/liveness.hpp"
#include "pi/transcript.hpp"
#include "pi/conversation.hpp"
#include "support/cache.hpp"
#include "session/source.hpp"
#include "support/time.hpp"

namespace orvane::pi {

// Transcripts older than this are not looked at.
inline constexpr std::int64_t LIVE_WINDOW_SECS = 14'400;
// A session waiting for input drops out this long after its last write.
inline constexpr std::int64_t IDLE_WINDOW_SECS = 1'800;
inline constexpr std::size_t SUMMARY_CACHE_LIMIT = 128;

struct CachedSummary {
    PiTranscriptSummary summary;
    support::cache::FileVersion version;
};

class PiSessionSource final : public session::source::SessionSource {
public:
    // On the user's home folder; fails only when there is none.
    static tl::expected<PiSessionSource, session::source::SessionDetectorError> create();

    // How a transcript's change stamp is read; tests put in stamps of coarse file systems.
    using VersionReader = std::function<support::cache::Result<support::cache::FileVersion>(const std::filesystem::path&)>;

    PiSessionSource(std::filesystem::path sessions_root, std::unique_ptr<PiProcessProbe> probe,
                    VersionReader read_version = support::cache::FileVersion::read);

    // One pass at the current time. Never fails.
    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect() override;
    // One pass at `now`.
    session::source::Detection detect_at(support::time::Timestamp now);
    std::string_view backend_name() const override { return "pi"; }

    const std::filesystem::path& sessions_root() const { return sessions_root_; }
    const std::unordered_map<std::string, CachedSummary>& cache() const { return cache_; }

private:
    // The summary of one transcript, from the cache while its stamp is trusted and unchanged.
    std::optional<PiTranscriptSummary> summary_for(const std::filesystem::path& path, std::int64_t now_ms);
    void store(const std::string& key, const PiTranscriptSummary& summary, const support::cache::FileVersion& version);

    std::filesystem::path sessions_root_;
    std::unordered_map<std::string, CachedSummary> cache_;
    std::unique_ptr<PiProcessProbe> probe_;
    VersionReader read_version_;
};

}  // namespace orvane::pi
