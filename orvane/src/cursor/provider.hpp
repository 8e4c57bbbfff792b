#pragma once
// Live Cursor agent sessions, from the agent's transcripts below ~/.cursor. The source lives for
// the whole process so that transcripts are read incrementally from pass to pass; the composer
// database adds names, workspace folders and roles.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "cursor/composer.hpp"
#include "cursor/history.hpp"
#include "cursor/summary.hpp"
#include "cursor/transcripts.hpp"
#include "session/agent_liveness.hpp"
#include "session/source.hpp"
#include "support/cache.hpp"

namespace orvane::cursor {

inline constexpr std::int64_t SCAN_WINDOW_SECS = 86'400;
inline constexpr std::int64_t LIVE_WINDOW_SECS = 14'400;
inline constexpr std::int64_t ENDED_WINDOW_SECS = 1'800;
inline constexpr std::int64_t PROTECTION_WINDOW_SECS = 14'400;
inline constexpr int READ_ATTEMPTS = 3;

struct CacheEntry {
    CursorTranscriptSummary summary;
    support::cache::FileVersion version;
    std::uint64_t offset = 0;
    support::cache::PrefixSnapshot prefix;
    std::uint64_t revalidate_at = 0;
};

// One transcript read in a pass.
struct Candidate {
    std::filesystem::path path;
    CursorTranscriptSummary summary;
    std::int64_t age_secs = 0;
};

// Parents and roots named by unfinished sub-agent transcripts at most 14,400 s old: they stay
// listed however old their own transcript is.
std::unordered_set<std::string> protected_session_ids(const std::vector<Candidate>& candidates);

// Overlays a composer's name, workspace, role and generating flag onto a summary copy.
void apply_overlay(CursorTranscriptSummary& summary, const ComposerOverlay& overlay);

class CursorSessionSource {
public:
    // Fails only with HomeDirectoryNotFound.
    static tl::expected<CursorSessionSource, session::source::SessionDetectorError> create();
    // A source over a chosen home, database and probe (none: every kept session is alive).
    CursorSessionSource(const std::filesystem::path& home, std::optional<std::filesystem::path> composer_db,
                        std::unique_ptr<session::agent_liveness::OpenFileProbe> probe);

    // One pass: the Cursor sessions live at `now`, each carrying its transcript summary. Never fails.
    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect_at(
        std::chrono::system_clock::time_point now);

    SharedOverlays composer_overlays();

    const std::unordered_map<std::string, CacheEntry>& cache() const { return cache_; }
    // Bytes of transcript read by passes so far.
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    std::vector<bool> process_alive_flags(const std::vector<const Candidate*>& kept, const std::vector<bool>& is_protected,
                                          std::chrono::system_clock::time_point now);

    ComposerCache composer_;
    std::unordered_map<std::string, CacheEntry> cache_;
    std::filesystem::path projects_dir_;
    std::optional<std::filesystem::path> composer_db_;
    std::unique_ptr<session::agent_liveness::OpenFileProbe> probe_;
    std::filesystem::path chats_dir_;
    std::uint64_t bytes_read_ = 0;
};

}  // namespace orvane::cursor
