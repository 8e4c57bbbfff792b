/*
 * Finds live Cursor sessions by reading agent transcripts and then narrowing them down. A pass of
 * detect_at collects the transcripts, reads the recent ones through a cache that lets a grown file
 * be parsed from where the last read stopped, and lays the composer's data over the summaries. Age
 * windows, protection by running subagents and a probe of open files then decide which sessions
 * are reported. The order matters: overlays can reopen a turn, and both protection and the windows
 * depend on that.
 */
#include "cursor/provider.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "support/home.hpp"
#include "support/text.hpp"

namespace orvane::cursor {

namespace fs = std::filesystem;
namespace source = session::source;
namespace cache = support::cache;
namespace liveness = session::agent_liveness;

namespace {

// A file that cannot be examined, or whose time lies in the future, has age 0, so it passes the
// age windows as if just written. Part seconds are cut off: 59.9 seconds gives 59.
std::int64_t age_secs(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
}

// Gives the file length from which read_transcript passes a limit of 0 to the prefix check. Up to
// the threshold that is the offset itself, so growth of one byte is enough. Above it the step is
// an eighth of the offset or the minimum growth, whichever is larger: 8000 units give 9000 if the
// minimum is at most 1000. The sum stops at the largest value instead of wrapping.
std::uint64_t revalidate_after(std::uint64_t offset) {
    if (offset <= cache::SAMPLING_THRESHOLD) return offset;
    const auto step = std::max(offset / 8, cache::MIN_GROWTH_BEFORE_FULL_CHECK);
    return offset > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                     : offset + step;
}

// The names of the entries exactly two levels below the chats folder.
std::unordered_set<std::string> chat_store_names(const fs::path& chats_dir) {
    std::unordered_set<std::string> names;
    std::error_code ec;
    fs::directory_iterator workspaces(chats_dir, ec);
    if (ec) return names;
    for (const auto& workspace : workspaces) {
        std::error_code wec;
        fs::directory_iterator chats(workspace.path(), wec);
        // A workspace entry that cannot be opened as a folder is passed over, so it does not cost
        // the names found in the others.
        if (wec) continue;
        for (const auto& chat : chats) names.insert(chat.path().filename().string());
    }
    return names;
}

// Times before 1970 become 0, so the result is never negative.
std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

// A subagent with an open turn keeps its parent and root in the report even when their own
// transcripts have gone quiet. An age equal to the window still counts. Only those two ids are
// added, so in a deeper chain the ancestors between them need a recent subagent of their own.
std::unordered_set<std::string> protected_session_ids(const std::vector<Candidate>& candidates) {
    std::unordered_set<std::string> ids;
    for (const auto& c : candidates) {
        if (!c.summary.is_subagent || c.age_secs > PROTECTION_WINDOW_SECS || c.summary.turn_ended) continue;
        if (c.summary.parent_session_id) ids.insert(*c.summary.parent_session_id);
        if (c.summary.root_session_id) ids.insert(*c.summary.root_session_id);
    }
    return ids;
}

// Fields the overlay lacks keep the transcript's value. `generating` works one way: true reopens
// an ended turn, while false does not end an open one.
void apply_overlay(CursorTranscriptSummary& summary, const ComposerOverlay& overlay) {
    if (overlay.name) {
        summary.title = overlay.name;
        summary.nickname = overlay.name;
    }
    if (overlay.workspace_path) summary.project_path = *overlay.workspace_path;
    if (overlay.subagent_type) summary.agent_role = overlay.subagent_type;
    if (overlay.generating) summary.turn_ended = false;
}

tl::expected<CursorSessionSource, source::SessionDetectorError> CursorSessionSource::create() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(source::SessionDetectorError::home_directory_not_found());
    return CursorSessionSource(*home, default_vscdb_path(*home),
                               std::make_unique<liveness::SystemCursorOpenFileProbe>());
}

CursorSessionSource::CursorSessionSource(const fs::path& home, std::optional<fs::path> composer_db,
                                         std::unique_ptr<liveness::OpenFileProbe> probe)
    : projects_dir_(home / ".cursor" / "projects"),
      composer_db_(std::move(composer_db)),
      probe_(std::move(probe)),
      chats_dir_(home / ".cursor" / "chats") {}

SharedOverlays CursorSessionSource::composer_overlays() { return composer_.refresh(composer_db_, DETECTION_RULES); }

// Gives the cached summary for an unchanged file, continues from the cached offset when the file
// grew and its old part still matches, and otherwise parses from the start. None means that a step
// failed or that the file changed during each attempt.
std::optional<CursorTranscriptSummary> CursorSessionSource::read_transcript(const TranscriptRef& ref) {
    const auto key = ref.path.string();
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        const auto before = cache::FileVersion::read(ref.path);
        if (!before) return std::nullopt;
        const auto found = cache_.find(key);
        if (found != cache_.end() && found->second.version == *before && before->trusted()) {
            return found->second.summary;
        }

        std::optional<TranscriptRead> read;
        bool incremental = false;
        bool sampled = false;
        // Continuing needs bytes beyond the cached offset. A file cut from 500 bytes to 300, or
        // one with nothing new, is parsed whole instead.
        if (found != cache_.end() && found->second.offset < before->len) {
            const auto& entry = found->second;
            const auto limit = before->len < entry.revalidate_at ? entry.revalidate_at : 0;
            const auto now = std::chrono::steady_clock::now();
            const auto check = cache::validate_cached_prefix(ref.path, entry.prefix, limit, now, now);
            if (check.matched()) {
                auto continued = parse_transcript_range(ref.path, ref, true, entry.offset, entry.summary);
                if (!continued) return std::nullopt;
                read = std::move(*continued);
                incremental = true;
                sampled = check.kind == cache::PrefixValidation::Kind::SampledMatch;
            }
        }
        if (!read) {
            auto whole = parse_transcript_range(ref.path, ref, true, 0, std::nullopt);
            if (!whole) return std::nullopt;
            read = std::move(*whole);
        }
        // Filled in before the entry is stored, so later cache hits carry the path too.
        if (read->summary.project_path.empty())
            read->summary.project_path = decode_cursor_project_key(ref.project_key).string();

        const auto after = cache::FileVersion::read(ref.path);
        // The file changed while it was being parsed, so the result may not match either version.
        // Erasing the entry makes the next attempt parse from the start.
        if (!after || *after != *before) {
            cache_.erase(key);
            continue;
        }

        CacheEntry entry;
        if (incremental) {
            const auto& old = cache_.at(key);
            // Only the newly parsed bytes count: going from offset 1000 to 1500 adds 500.
            bytes_read_ += read->offset - old.offset;
            auto extended = cache::extend_prefix_snapshot(ref.path, old.offset, read->offset, old.prefix.whole);
            if (!extended) return std::nullopt;
            entry.prefix = *extended;
            // A sampled match keeps the old mark; otherwise steady small growth would push it
            // ahead each time. With a mark of 9000, a sampled match at 8500 leaves it at 9000.
            entry.revalidate_at = sampled ? old.revalidate_at : revalidate_after(read->offset);
        } else {
            bytes_read_ += read->offset;
            auto hashed = cache::hash_file_prefix_with_bytes(ref.path, read->offset);
            if (!hashed) return std::nullopt;
            entry.prefix = hashed->snapshot;
            entry.revalidate_at = revalidate_after(read->offset);
        }
        entry.summary = read->summary;
        entry.version = *before;
        entry.offset = read->offset;
        cache_.insert_or_assign(key, std::move(entry));
        return std::move(read->summary);
    }
    return std::nullopt;
}

// Flags line up with `kept` and start as true; only a tested session can lose its flag. Protected
// sessions, subagents and sessions without a chat store are not tested. Without a probe, or when
// its scan fails, all count as alive.
std::vector<bool> CursorSessionSource::process_alive_flags(const std::vector<const Candidate*>& kept,
                                                           const std::vector<bool>& is_protected,
                                                           std::chrono::system_clock::time_point now) {
    std::vector<bool> alive(kept.size(), true);
    if (!probe_) return alive;
    const auto stores = chat_store_names(chats_dir_);
    std::vector<std::size_t> tested;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (is_protected[i] || kept[i]->summary.is_subagent) continue;
        if (stores.contains(kept[i]->summary.session_id)) tested.push_back(i);
    }
    if (tested.empty()) return alive;
    const auto open = probe_->scan();
    if (!open) return alive;
    std::vector<liveness::OpenFileCandidate> candidates;
    for (const auto i : tested) candidates.push_back({kept[i]->summary.session_id, file_modified_ms(kept[i]->path)});
    const auto flags = liveness::open_file_alive_flags(candidates, unix_millis(now), *open);
    // `flags` follows the order of `tested`, so its positions must be mapped back: with `tested`
    // holding 1 and 3, the second flag belongs to alive[3].
    for (std::size_t j = 0; j < tested.size(); ++j) alive[tested[j]] = flags[j];
    return alive;
}

tl::expected<source::Detection, source::SessionDetectorError> CursorSessionSource::detect_at(
    std::chrono::system_clock::time_point now) {
    const auto refs = collect_transcript_refs(projects_dir_);
    std::unordered_set<std::string> seen;
    std::vector<Candidate> candidates;
    for (const auto& ref : refs) {
        seen.insert(ref.path.string());
        const auto age = age_secs(ref.path, now);
        if (age > SCAN_WINDOW_SECS) {
            cache_.erase(ref.path.string());
            continue;
        }
        auto summary = read_transcript(ref);
        // A transcript that could not be read is left out of this pass, and the sweep below then
        // drops its cache entry.
        if (!summary) continue;
        candidates.push_back({ref.path, std::move(*summary), age});
    }

    const auto overlays = composer_overlays();
    for (auto& c : candidates) {
        // Must come before protection and the windows, since an overlay may clear `turn_ended`.
        if (const auto it = overlays->find(c.summary.session_id); it != overlays->end()) apply_overlay(c.summary, it->second);
    }
    const auto protected_ids = protected_session_ids(candidates);

    std::unordered_set<std::string> became;
    for (const auto& c : candidates) became.insert(c.path.string());
    std::erase_if(cache_, [&](const auto& item) { return !seen.contains(item.first) || !became.contains(item.first); });

    // These point into `candidates`, which must not grow or be reordered from here on.
    std::vector<const Candidate*> kept;
    std::vector<bool> is_protected;
    for (const auto& c : candidates) {
        if (c.summary.session_id.empty()) continue;
        // Protection is tested before the age window, so a quiet parent stays as long as its
        // transcript was within the scan window.
        if (protected_ids.contains(c.summary.session_id)) {
            kept.push_back(&c);
            is_protected.push_back(true);
            continue;
        }
        const auto window = c.summary.turn_ended ? ENDED_WINDOW_SECS : LIVE_WINDOW_SECS;
        if (c.age_secs <= window) {
            kept.push_back(&c);
            is_protected.push_back(false);
        }
    }
    const auto alive = process_alive_flags(kept, is_protected, now);

    source::Detection detection;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!alive[i]) continue;
        const auto& summary = kept[i]->summary;
        const fs::path path = summary.project_path.empty() ? fs::path("Cursor") : fs::path(summary.project_path);
        std::string name = "Cursor";
        const auto last = support::text::file_name(summary.project_path);
        // The label stays "Cursor" when the project path yields no last part or one that is not
        // valid UTF-8.
        if (!last.empty() && support::text::is_valid_utf8(last)) name = std::string(last);
        auto session = source::DetectedSession::read_only(source::SessionProvider::Cursor,
                                                          source::SessionSurface::Cursor, path, summary.session_id,
                                                          std::move(name));
        session.started_at_ms = summary.started_at_ms;
        session.official_name = summary.nickname;
        session.agent_nickname = summary.nickname;
        session.parent_thread_id = summary.parent_session_id;
        session.root_session_id = summary.root_session_id;
        session.agent_role = summary.agent_role;
        session.agent_kind = summary.is_subagent ? source::AgentKind::Subagent : source::AgentKind::Root;
        session.cursor_summary = summary;
        detection.sessions.push_back(std::move(session));
    }
    return detection;
}

}  // namespace orvane::cursor
