/*
 * Finds the live Pi sessions in one pass over the transcripts below the sessions root. detect_at
 * first narrows the files by modification time, then takes a summary of each through summary_for,
 * which reuses the cache or reads the file again, and only then scans the processes once to decide
 * which sessions are alive. The cache is the state carried between passes: store bounds its size,
 * and each pass that can open the root drops entries for transcripts outside the live window.
 * Sessions leave in the order their transcripts were listed.
 */
#include "pi/provider.hpp"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "pi/tree.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::pi {

namespace {

namespace source = session::source;
namespace cache = support::cache;

constexpr int SUMMARY_TRIES = 3;

// Holds a candidate until the process scan, so one scan can judge all candidates together. The
// project folder is kept because the working folder may still have to be decoded from it.
struct Kept {
    PiTranscriptSummary summary;
    std::int64_t modified_ms = 0;
    std::filesystem::path project_dir;
};

// Says why a transcript in the live window gave no summary, when it is there but cannot be opened:
// a live session it holds is missing from the answer. An absent file is not said.
void say_unread_live(const std::filesystem::path& path) {
    auto file = cache::open_regular(path);
    if (!file) support::partial_answer::say_unopened(path, file.error(), "a live session it holds is missing from this answer");
}

std::string session_name_of(std::string_view cwd) {
    const std::string_view name = support::text::file_name(cwd);
    return name.empty() ? std::string("unknown") : std::string(name);
}

}  // namespace

tl::expected<PiSessionSource, source::SessionDetectorError> PiSessionSource::create() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(source::SessionDetectorError::home_directory_not_found());
    return PiSessionSource(pi_sessions_root(*home), std::make_unique<SystemPiProcessProbe>());
}

// The probe must not be null, since detect_at calls it directly; the source becomes its sole
// owner.
PiSessionSource::PiSessionSource(std::filesystem::path sessions_root, std::unique_ptr<PiProcessProbe> probe,
                                 VersionReader read_version)
    : sessions_root_(std::move(sessions_root)), probe_(std::move(probe)), read_version_(std::move(read_version)) {}

tl::expected<source::Detection, source::SessionDetectorError> PiSessionSource::detect() {
    return detect_at(support::time::now());
}

std::optional<PiTranscriptSummary> PiSessionSource::summary_for(const std::filesystem::path& path,
                                                                std::int64_t now_ms) {
    const std::string key = path.string();
    // The stamp is read before and after the file, and the summary counts only when both agree, so
    // it is never stored under a stamp of other content. A file that changes during all three
    // tries gives no summary for this pass.
    for (int attempt = 0; attempt < SUMMARY_TRIES; ++attempt) {
        const auto before = read_version_(path);
        if (!before) return std::nullopt;
        // An equal stamp alone is not enough: when trusted() is false the file is read again, even
        // though store has kept an entry for it.
        if (const auto hit = cache_.find(key);
            hit != cache_.end() && hit->second.version == *before && before->trusted()) {
            return hit->second.summary;
        }
        auto summary = summarize_pi_transcript(path, now_ms);
        if (!summary) return std::nullopt;
        const auto after = read_version_(path);
        if (!after) return std::nullopt;
        if (*after != *before) continue;  // written while read: read again
        store(key, *summary, *after);
        return summary;
    }
    return std::nullopt;
}

void PiSessionSource::store(const std::string& key, const PiTranscriptSummary& summary,
                            const cache::FileVersion& version) {
    // Replacing comes before the size check, so refreshing a known transcript in a full cache
    // evicts nothing.
    if (auto hit = cache_.find(key); hit != cache_.end()) {
        hit->second = CachedSummary{summary, version};
        return;
    }
    // At 128 entries a new key pushes out the one whose file was modified longest ago, not the one
    // used longest ago.
    if (cache_.size() >= SUMMARY_CACHE_LIMIT) {
        auto oldest = cache_.begin();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->second.version.modified_ns < oldest->second.version.modified_ns) oldest = it;
        }
        cache_.erase(oldest);
    }
    cache_.emplace(key, CachedSummary{summary, version});
}

source::Detection PiSessionSource::detect_at(support::time::Timestamp now) {
    std::error_code ec;
    if (std::filesystem::directory_iterator(sessions_root_, ec); ec) {
        support::partial_answer::say_unreadable(sessions_root_, ec, "the Pi sessions it holds are missing from this answer");
        cache_.clear();
        return {};
    }
    const std::int64_t now_ms = support::time::to_unix_millis(now);

    std::unordered_set<std::string> seen;
    std::vector<Kept> kept;
    for (const auto& entry : pi_transcripts(sessions_root_)) {
        struct stat st{};
        if (::stat(entry.transcript.c_str(), &st) != 0) continue;
        // A time the time type cannot hold is no time: not a live transcript.
        const auto mtime = support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (!mtime || *mtime > now) continue;  // in the future
        const std::int64_t mtime_ns = mtime->time_since_epoch().count();
        const std::int64_t age_secs = support::time::seconds_between(*mtime, now);
        if (age_secs >= LIVE_WINDOW_SECS) continue;
        // Marked before the summary is tried, so a transcript that fails to give one this time
        // keeps its cache entry.
        seen.insert(entry.transcript.string());

        auto summary = summary_for(entry.transcript, now_ms);
        if (!summary) {
            say_unread_live(entry.transcript);
            continue;
        }
        support::partial_answer::readable(entry.transcript);
        // The cached verdict belongs to the moment of reading, and quiet grows without the file
        // changing. A summary cached 30 seconds after the last message says false; two minutes
        // later the same entry must say true.
        summary->waiting_for_input = pi_waiting_for_input(*summary, now_ms);
        if (summary->session_id.empty()) continue;
        // With a last write 45 minutes ago, a waiting session is dropped, while one with an open
        // tool call stays until the four-hour window ends.
        if (age_secs >= IDLE_WINDOW_SECS && summary->waiting_for_input) continue;
        const std::int64_t modified_ms = mtime_ns < 0 ? 0 : mtime_ns / 1'000'000;
        kept.push_back(Kept{std::move(*summary), modified_ms, entry.project_dir});
    }
    // Must run before the early return below, or stale entries would stay whenever no session is
    // kept.
    std::erase_if(cache_, [&](const auto& item) { return !seen.contains(item.first); });
    if (kept.empty()) return {};

    std::vector<PiLivenessInput> liveness;
    liveness.reserve(kept.size());
    // Built in the order of kept, because flags[i] is later read as the answer for kept[i]. A
    // folder merely decoded from a directory name is withheld from the matching.
    for (const auto& k : kept) {
        liveness.push_back(PiLivenessInput{
            k.summary.cwd_from_header ? std::optional<std::string>(k.summary.cwd) : std::nullopt, k.modified_ms});
    }
    const auto flags = pi_alive_flags(liveness, probe_->scan(), now_ms);

    source::Detection detection;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!flags[i]) continue;
        auto& k = kept[i];
        const std::string cwd = k.summary.cwd.empty() ? decode_pi_cwd_dir(k.project_dir) : k.summary.cwd;
        auto session = source::DetectedSession::read_only(source::SessionProvider::Pi, source::SessionSurface::Cli,
                                                          cwd, k.summary.session_id, session_name_of(cwd));
        // Moved last: the working folder and session id above are read from the same summary.
        session.pi_summary = std::move(k.summary);
        detection.sessions.push_back(std::move(session));
    }
    return detection;
}

}  // namespace orvane::pi
