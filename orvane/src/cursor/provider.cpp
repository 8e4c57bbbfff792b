#include "cursor/provider.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::cursor {

namespace fs = std::filesystem;
namespace source = session::source;
namespace cache = support::cache;
namespace liveness = session::agent_liveness;

namespace {

// Whole seconds since the transcript last changed: 0 when its time cannot be read or lies in the
// future, and as old as can be for a time the time type cannot hold (no time, so never recent).
std::int64_t age_secs(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const auto modified = support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!modified) return std::numeric_limits<std::int64_t>::max();
    const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    if (*modified > now_ns) return 0;
    return support::time::seconds_between(*modified, now_ns);
}

std::uint64_t revalidate_after(std::uint64_t offset) {
    if (offset <= cache::SAMPLING_THRESHOLD) return offset;
    const auto step = std::max(offset / 8, cache::MIN_GROWTH_BEFORE_FULL_CHECK);
    return offset > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                     : offset + step;
}

// Calls `each` with every entry of a folder of Cursor's chats. A folder that is there but cannot
// be listed, or whose listing breaks off part-way, is said: the sessions whose chats it holds are
// shown as live without a look at their process.
template <class Each>
void each_chat_entry(const fs::path& folder, Each each) {
    support::partial_answer::each_listed(
        folder, "the Cursor sessions whose chats it holds are shown without a look at whether their process runs",
        each);
}

// The names of the entries exactly two levels below the chats folder.
std::unordered_set<std::string> chat_store_names(const fs::path& chats_dir) {
    std::unordered_set<std::string> names;
    each_chat_entry(chats_dir, [&](const fs::directory_entry& workspace) {
        each_chat_entry(workspace.path(), [&](const fs::directory_entry& chat) { names.insert(chat.path().filename().string()); });
    });
    return names;
}

// What reading one transcript in a pass gave.
struct TranscriptOutcome {
    std::optional<CursorTranscriptSummary> summary;
    // The cache entry to keep; none drops the transcript's entry.
    std::optional<CacheEntry> entry;
    std::uint64_t bytes_read = 0;
    // Why the transcript could not be opened or read, when that is why there is no summary.
    std::error_code unread;
};

// Reads a transcript (steps 2 to 5 of a pass) with the cache entry it had, if any; `first_stamp`
// is the stamp already taken for the first attempt.
TranscriptOutcome read_transcript(const TranscriptRef& ref, std::optional<CacheEntry> entry,
                                  std::optional<cache::FileVersion> first_stamp);

struct ReadJob {
    const TranscriptRef* ref = nullptr;
    std::int64_t age = 0;
    std::optional<CacheEntry> entry;
    std::optional<cache::FileVersion> stamp;
    TranscriptOutcome outcome;
};

// Below this much to read, threads cost more than they save.
constexpr std::uint64_t PARALLEL_READ_BYTES = 4 * 1024 * 1024;
constexpr unsigned MAX_READERS = 8;

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Runs the reads of the given jobs: on the caller's thread when there is little to read or one
// processor to read on, else on up to one thread per usable processor. Each job is independent
// (its own file and cache entry), and the results stay in listing order.
void run_reads(std::vector<ReadJob>& jobs, const std::vector<std::size_t>& to_read, std::uint64_t bytes) {
    auto run = [&](std::size_t i) {
        auto& job = jobs[i];
        job.outcome = read_transcript(*job.ref, std::move(job.entry), job.stamp);
    };
    const unsigned readers =
        std::min<std::size_t>({usable_processors(), MAX_READERS, to_read.size()});
    if (readers <= 1 || bytes < PARALLEL_READ_BYTES) {
        for (const auto i : to_read) run(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(readers);
    auto work = [&](unsigned worker) {
        try {
            for (std::size_t n; (n = next.fetch_add(1)) < to_read.size();) run(to_read[n]);
        } catch (...) {
            failures[worker] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < readers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;  // fewer threads; the rest of the work falls to those running
        }
    }
    work(0);
    for (auto& t : threads) t.join();
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::unordered_set<std::string> protected_session_ids(const std::vector<Candidate>& candidates) {
    std::unordered_set<std::string> ids;
    for (const auto& c : candidates) {
        if (!c.summary.is_subagent || c.age_secs > PROTECTION_WINDOW_SECS || c.summary.turn_ended) continue;
        if (c.summary.parent_session_id) ids.insert(*c.summary.parent_session_id);
        if (c.summary.root_session_id) ids.insert(*c.summary.root_session_id);
    }
    return ids;
}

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

namespace {

TranscriptOutcome read_transcript(const TranscriptRef& ref, std::optional<CacheEntry> entry,
                                  std::optional<cache::FileVersion> first_stamp) {
    TranscriptOutcome outcome;
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        const auto before = attempt == 0 && first_stamp ? cache::Result<cache::FileVersion>(*first_stamp)
                                                         : cache::FileVersion::read(ref.path);
        if (!before) return outcome;
        if (entry && entry->version == *before && before->trusted()) {
            outcome.summary = entry->summary;
            outcome.entry = std::move(entry);
            return outcome;
        }

        // The bytes read are hashed as they pass, continuing the hash of what was read before.
        cache::ContentHash hash;
        std::optional<TranscriptRead> read;
        std::optional<CacheEntry> old;
        bool sampled = false;
        if (entry && entry->offset < before->len) {
            const auto limit = before->len < entry->revalidate_at ? entry->revalidate_at : 0;
            const auto now = std::chrono::steady_clock::now();
            const auto check = cache::validate_cached_prefix(ref.path, entry->prefix, limit, now, now);
            if (check.matched()) {
                // The entry's summary is continued rather than copied; the entry is gone either
                // way once this read ends (replaced, or dropped with the transcript).
                old = std::move(entry);
                entry.reset();
                hash = old->prefix.whole;
                auto continued = read_transcript_range(ref.path, ref, true, old->offset, std::move(old->summary), &hash,
                                                       CursorMessages::Keep::Digest);
                if (!continued) {
                    outcome.unread = continued.error().os_error();
                    return outcome;
                }
                read = std::move(*continued);
                sampled = check.kind == cache::PrefixValidation::Kind::SampledMatch;
            }
        }
        if (!read) {
            hash = cache::ContentHash{};
            auto whole = read_transcript_range(ref.path, ref, true, 0, std::nullopt, &hash, CursorMessages::Keep::Digest);
            if (!whole) {
                outcome.unread = whole.error().os_error();
                return outcome;
            }
            read = std::move(*whole);
        }
        if (read->summary.project_path.empty())
            read->summary.project_path = decode_cursor_project_key(ref.project_key).string();

        const auto after = cache::FileVersion::read(ref.path);
        if (!after || *after != *before) {
            entry.reset();
            continue;
        }

        const std::uint64_t from = old ? old->offset : 0;
        outcome.bytes_read += read->offset - from;
        // Only the head and tail are read again, unless a skipped line kept bytes from the hash.
        auto snapshot = read->hashed ? cache::extend_prefix_snapshot(ref.path, read->offset, read->offset, hash)
                        : old        ? cache::extend_prefix_snapshot(ref.path, from, read->offset, old->prefix.whole)
                                     : cache::hash_file_prefix_with_bytes(ref.path, read->offset).map(
                                           [](const cache::HashedPrefix& h) { return h.snapshot; });
        if (!snapshot) return outcome;
        CacheEntry fresh;
        fresh.prefix = *snapshot;
        fresh.revalidate_at = old && sampled ? old->revalidate_at : revalidate_after(read->offset);
        fresh.summary = read->summary;
        fresh.version = *before;
        fresh.offset = read->offset;
        outcome.entry = std::move(fresh);
        outcome.summary = std::move(read->summary);
        return outcome;
    }
    return outcome;
}

}  // namespace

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
    for (std::size_t j = 0; j < tested.size(); ++j) alive[tested[j]] = flags[j];
    return alive;
}

tl::expected<source::Detection, source::SessionDetectorError> CursorSessionSource::detect_at(
    std::chrono::system_clock::time_point now) {
    // The composer database is read on its own thread while the transcripts are.
    const bool composer_started = composer_.start(composer_db_, DETECTION_RULES);

    const auto refs = collect_transcript_refs(projects_dir_);
    std::unordered_set<std::string> seen;
    std::vector<ReadJob> jobs;
    std::vector<std::size_t> to_read;
    std::uint64_t bytes_to_read = 0;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto& ref = refs[i];
        auto key = ref.path.string();
        seen.insert(key);
        const auto age = age_secs(ref.path, now);
        if (age > SCAN_WINDOW_SECS) {
            cache_.erase(key);
            continue;
        }
        ReadJob job;
        job.ref = &ref;
        job.age = age;
        if (auto node = cache_.extract(key)) job.entry = std::move(node.mapped());
        if (auto stamp = cache::FileVersion::read(ref.path)) job.stamp = *stamp;
        if (job.stamp && job.entry && job.entry->version == *job.stamp && job.stamp->trusted()) {
            // Unchanged: the cached summary, no read.
            job.outcome.summary = job.entry->summary;
            job.outcome.entry = std::move(job.entry);
        } else if (job.stamp) {
            to_read.push_back(jobs.size());
            bytes_to_read += job.stamp->len - std::min(job.stamp->len, job.entry ? job.entry->offset : 0);
        }
        jobs.push_back(std::move(job));
    }
    run_reads(jobs, to_read, bytes_to_read);

    std::vector<Candidate> candidates;
    for (auto& job : jobs) {
        bytes_read_ += job.outcome.bytes_read;
        if (job.outcome.entry) cache_.insert_or_assign(job.ref->path.string(), std::move(*job.outcome.entry));
        if (job.outcome.unread) {
            support::partial_answer::say_unreadable(job.ref->path, job.outcome.unread,
                                                    "a live session it holds is missing from this answer");
        }
        if (job.outcome.summary) {
            support::partial_answer::readable(job.ref->path);
            candidates.push_back({job.ref->path, std::move(*job.outcome.summary), job.age});
        }
    }

    const auto overlays = composer_.finish(composer_db_, DETECTION_RULES, composer_started);
    for (auto& c : candidates) {
        if (const auto it = overlays->find(c.summary.session_id); it != overlays->end()) apply_overlay(c.summary, it->second);
    }
    const auto protected_ids = protected_session_ids(candidates);

    std::unordered_set<std::string> became;
    for (const auto& c : candidates) became.insert(c.path.string());
    std::erase_if(cache_, [&](const auto& item) { return !seen.contains(item.first) || !became.contains(item.first); });

    std::vector<const Candidate*> kept;
    std::vector<bool> is_protected;
    for (const auto& c : candidates) {
        if (c.summary.session_id.empty()) continue;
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
