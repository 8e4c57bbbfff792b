/*
 * Turns the rollout files below the Codex sessions folder into summaries and decides which threads
 * are live. A detection pass gathers recent paths, summarises each, merges the rollouts of one
 * thread, adds the threads that running sub-agents belong to, applies the age windows and the
 * open-file check, and builds sessions from the rest. Summaries go through cache_, which remembers
 * how far a file was read and a hash of those bytes, so a file that grew is read on from there.
 * Passes also share thread_index_, rebuilt by a periodic full walk. With full_lines the same
 * source reads whole conversations.
 */
#include "codex/provider.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "codex/rollout_reader.hpp"
#include "support/environment.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::codex {

namespace fs = std::filesystem;
namespace cache = support::cache;
namespace source = session::source;
namespace liveness = session::agent_liveness;
using std::chrono::system_clock;

namespace {

// Live windows, in seconds since the rollout's last modification.
constexpr std::uint64_t IDLE_WINDOW_SECS = 1800;
// Four hours, for a thread whose turn is still open; an idle one gets the 30 minutes above. It
// also bounds which files become candidates at all.
constexpr std::uint64_t ACTIVE_WINDOW_SECS = 14400;
// A full day, for threads that a running sub-agent names as its parent or session.
constexpr std::uint64_t RELATED_WINDOW_SECS = 86400;
// Wider than the candidate window, so that a rollout ten hours old is not a candidate but can
// still be found by its thread id.
constexpr std::uint64_t INDEX_WINDOW_SECS = 86400;
constexpr std::chrono::seconds FULL_SCAN_INTERVAL{60};
// The root is depth 0 and folders at depth 5 are not opened. Day folders (year/month/day) sit at
// depth 3, well within the limit.
constexpr int WALK_DEPTH = 5;
// A function call is tested for an approval request from at most this many of its bytes; a
// longer one is read back only when it is still the thread's latest record.
constexpr std::size_t FUNCTION_CALL_CAPTURE_BYTES = 65536;
// Bounds the retries on a file that is being written to, so a busy rollout cannot hold up a pass
// for good.
constexpr int READ_TRIES = 3;

struct Stat {
    struct stat st {};
};

std::optional<Stat> stat_of(const fs::path& path) {
    Stat s;
    if (::stat(path.c_str(), &s.st) != 0) return std::nullopt;
    return s;
}

// Whole seconds since the file last changed: 0 for a time in the future, and as old as can be
// for a time the time type cannot hold (no time, so never recent).
std::uint64_t age_secs(const struct stat& st, system_clock::time_point now) {
    const auto modified = support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!modified) return std::numeric_limits<std::uint64_t>::max();
    const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    if (*modified > now_ns) return 0;
    return static_cast<std::uint64_t>(support::time::seconds_between(*modified, now_ns));
}

// Both payload types count as calls, so either one can carry the text an approval request is
// recognised from.
bool is_function_call(const RolloutEventHeader& header) {
    return header.record_type == "response_item" &&
           (header.payload_type == "function_call" || header.payload_type == "custom_tool_call");
}

// The result borrows from the string, which has to outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Reads exactly `length` bytes at `start` or fails. It uses pread, so the position of the shared
// descriptor does not move under the line reader. The buffer is allocated with simdjson's padding
// and then cut to the length, which leaves the spare room behind the text.
cache::Result<std::string> read_at(const cache::File& file, std::uint64_t start, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length) + simdjson::SIMDJSON_PADDING, '\0');
    std::uint64_t have = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from what it has; an
    // interrupted call is simply repeated. End of file before `length` means the file shrank since
    // the line was measured.
    while (have < length) {
        ssize_t got;
        do {
            got = ::pread(file.fd(), bytes.data() + have, static_cast<std::size_t>(length - have),
                          static_cast<off_t>(start + have));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return tl::make_unexpected(cache::Error::from_errno(errno));
        if (got == 0) return tl::make_unexpected(cache::Error::unexpected_eof("rollout line shorter than read"));
        have += static_cast<std::uint64_t>(got);
    }
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

// The last component of the working folder, or "Codex" when there is none or it is not valid
// UTF-8.
std::string session_name_of(const std::string& cwd) {
    const std::string_view name = support::text::file_name(cwd);
    if (name.empty() || !support::text::is_valid_utf8(name)) return "Codex";
    return std::string(name);
}

// What a folder of rollouts that cannot be listed takes from the answer.
constexpr std::string_view UNLISTED_LIVE_THREADS = "the Codex threads it holds are missing from this answer";

// A rollout that is there but cannot be read is said, once until it is read again. One that
// changed under every read, or shrank while it was read, is being written: the next pass reads it.
void say_unread_rollout(const fs::path& path, const cache::Error& error) {
    if (error.kind == cache::ErrorKind::UnexpectedEof) return;
    // The opener's refusal of what is not a regular file is the one other failure of a read.
    if (error.kind == cache::ErrorKind::InvalidInput && error.message != "not a regular file") return;
    support::partial_answer::say_unopened(path, error, "a live session it holds is missing from this answer");
}

// An event time that does not parse gives the smallest value, so such a rollout loses a merge to
// one with a usable time.
std::int64_t last_event_ms(const CodexRolloutSummary& summary) {
    auto time = support::time::parse_rfc3339(summary.last_event_at);
    if (!time) return std::numeric_limits<std::int64_t>::min();
    return support::time::to_unix_millis(*time);
}

}  // namespace

// Gives nothing only when CODEX_HOME yields no value and the home folder is unknown too.
std::optional<fs::path> codex_home() {
    if (auto dir = support::environment::value("CODEX_HOME")) return fs::path(*dir);
    auto home = support::home_dir();
    if (!home) return std::nullopt;
    return *home / ".codex";
}

// `bytes` counts from the start of the file, not from the last report. It is capped at the size
// measured beforehand, so a file that grows while it is read cannot run past its share: with
// done_before 100 and file_size 50, 70 bytes read are reported as 150.
void ProgressSink::consumed(std::uint64_t bytes) const {
    if (!report) return;
    const std::uint64_t in_file = std::min(bytes, file_size);
    const std::uint64_t done =
        done_before > std::numeric_limits<std::uint64_t>::max() - in_file ? std::numeric_limits<std::uint64_t>::max()
                                                                           : done_before + in_file;
    report(done, total);
}

// ---- the source ------------------------------------------------------------------------------

CodexSessionSource::CodexSessionSource(fs::path sessions_dir, std::unique_ptr<liveness::OpenFileProbe> open_file_probe,
                                       bool full_lines, bool include_tools)
    : sessions_dir_(std::move(sessions_dir)),
      open_file_probe_(std::move(open_file_probe)),
      full_lines_(full_lines),
      include_tools_(include_tools),
      parser_(std::make_unique<support::json::Parser>()) {}

// The live form: heads of lines rather than whole ones, no tool records, and a probe for open
// files. A source built without a probe skips the process check.
tl::expected<CodexSessionSource, source::SessionDetectorError> CodexSessionSource::create() {
    auto home = codex_home();
    if (!home) return tl::make_unexpected(source::SessionDetectorError::home_directory_not_found());
    return CodexSessionSource(*home / "sessions", std::make_unique<liveness::SystemCodexOpenFileProbe>(), false,
                              false);
}

// Accepts a summary only when the file has the same version before and after the read, so the
// result belongs to one state of the file. A read error is returned at once; only a change of
// version leads to another try.
cache::Result<CodexRolloutSummary> CodexSessionSource::summary_for_with_progress(const fs::path& path,
                                                                                 const ProgressSink* progress) {
    for (int attempt = 0; attempt < READ_TRIES; ++attempt) {
        auto before = cache::FileVersion::read(path);
        if (!before) return tl::make_unexpected(std::move(before.error()));
        auto summary = summary_for_once(path, *before, progress);
        if (!summary) return tl::make_unexpected(std::move(summary.error()));
        auto after = cache::FileVersion::read(path);
        if (!after) return tl::make_unexpected(std::move(after.error()));
        if (*after == *before) return summary;
        // summary_for_once has just stored an entry for a file that moved under it. Without the
        // erase the next try could resume from that entry instead of starting from the first byte.
        cache_.erase(path);
    }
    return tl::make_unexpected(
        cache::Error::invalid_input(fmt::format("Codex rollout changed while reading: {}", path.string())));
}

// Answers from the cache, reads on from a cached entry, or reads from the first byte, in that
// order of preference. The work is done on a separate `state` that enters the cache only at the
// end, so a failed read leaves the old entry as it was.
cache::Result<CodexRolloutSummary> CodexSessionSource::summary_for_once(const fs::path& path,
                                                                        const cache::FileVersion& version,
                                                                        const ProgressSink* progress) {
    const auto found = cache_.find(path);
    // 1. Exact hit.
    if (found != cache_.end() && found->second.version == version && version.trusted()) {
        // Nothing is read on a hit, yet the whole length is reported so that progress still moves
        // past this file.
        if (progress) progress->consumed(version.len);
        return found->second.summary;
    }

    // 2. Resume from the entry when the file only grew and still begins with the same bytes.
    CacheEntry state;
    state.hash = FNV_OFFSET_BASIS;
    bool resume = false;
    if (found != cache_.end()) {
        const CacheEntry& entry = found->second;
        // Resuming needs the same inode, a longer file and a version that is trusted(). If 900 of
        // 1000 bytes formed complete lines and the file now has 1200, reading goes on at 900. A
        // file that changed without growing is read again from the start.
        resume = version.inode == entry.version.inode && version.len >= entry.offset &&
                 version.len > entry.version.len && version.trusted();
        if (resume) {
            auto signature = file_signature(path, entry.offset);
            resume = signature && *signature == entry.signature;
        }
        // Past 4096 bytes a matching signature does not settle it: the whole prefix is hashed
        // again and compared with the hash kept from the earlier read.
        if (resume && entry.offset > 4096) {
            auto file = cache::open_regular(path);
            // Cleared first, so that a failed open or hash leads to a full read and not to an
            // unverified resume.
            resume = false;
            if (file) {
                auto hash = hash_prefix(*file, entry.offset);
                resume = hash && *hash == entry.hash;
            }
        }
        if (resume) {
            state.summary = entry.summary;
            state.offset = entry.offset;
            state.hash = entry.hash;
        }
    }

    // 3. Read on from the offset.
    auto file = cache::open_regular(path);
    if (!file) return tl::make_unexpected(std::move(file.error()));
    // Both readers extend `state` in place and leave its offset just after the last complete line.
    auto read = full_lines_ ? read_whole_lines(*file, state, progress) : read_live_lines(*file, state);
    if (!read) return tl::make_unexpected(std::move(read.error()));

    // 6. Remember what the summary reflects.
    auto signature = file_signature(path, state.offset);
    state.signature = signature ? *signature : std::pair<std::uint64_t, std::uint64_t>{0, 0};
    // The version is the one taken before the read. Lines appended later then show as a difference
    // on the next call and are read on from the offset.
    state.version = version;
    CodexRolloutSummary result = state.summary;
    cache_[path] = std::move(state);
    return result;
}

// Captures each line in full, for conversations. Offset and hash move only after a line is known
// to be complete, so an unfinished last line stays unread and a later resume starts at its first
// byte.
cache::Result<void> CodexSessionSource::read_whole_lines(const cache::File& file, CacheEntry& state,
                                                         const ProgressSink* progress) {
    RolloutLineReader reader(file, state.offset, state.hash, &window_);
    RolloutLine line;
    for (;;) {
        auto more = reader.next_head();
        if (!more) return tl::make_unexpected(std::move(more.error()));
        if (!*more) break;
        auto complete = reader.finish_line(Capture::Whole, 0, line);
        if (!complete) return tl::make_unexpected(std::move(complete.error()));
        if (!*complete) break;
        state.offset = reader.offset();
        state.hash = reader.hash();
        if (progress) progress->consumed(state.offset);

        auto record = parser_->parse_padded(*line.whole);
        // Offset and hash have already passed this line, so a line that does not parse is skipped
        // for good and does not stop the lines after it.
        if (!record) continue;
        auto header = decode_conversation_header(*record);
        if (!header) continue;
        // Taken from every decoded record with a timestamp, also from those whose content is not
        // applied below.
        if (header->timestamp) state.summary.last_event_at = std::string(*header->timestamp);
        track_pending_action(state.summary, header->record_type, header->payload_type, header->timestamp, *line.whole);
        const std::string_view type = header->record_type.value_or("");
        // Response items other than messages are applied only when tools are wanted; the three
        // other types do not depend on that choice.
        const bool relevant = type == "event_msg" || type == "session_meta" || type == "turn_context" ||
                              (type == "response_item" && (include_tools_ || header->payload_type == "message"));
        if (relevant) apply_rollout_event_with_tools(state.summary, *record, include_tools_, false);
    }
    return {};
}

// Decides from the head of each line how much of it to keep: relevant records whole, function
// calls up to the capture limit, and just the head of the others. That spares the pass from
// holding and parsing long lines which only contribute a timestamp.
cache::Result<void> CodexSessionSource::read_live_lines(const cache::File& file, CacheEntry& state) {
    RolloutLineReader reader(file, state.offset, state.hash, &window_);
    RolloutLine line;
    // A function call too long to be captured whole, while it is the latest record that counts:
    // read back at the end, so a long approval request is not taken for an ordinary call.
    struct LongCall {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        RolloutEventHeader header;
    };
    std::optional<LongCall> long_call;

    for (;;) {
        auto more = reader.next_head();
        if (!more) return tl::make_unexpected(std::move(more.error()));
        if (!*more) break;
        // Classification looks at min(line, 4096) bytes, however the reads fell.
        const auto header = scan_monitor_header(reader.head());
        const bool relevant = header && monitor_record_is_relevant(*header);
        Capture capture = Capture::Head;
        if (relevant) {
            capture = Capture::Whole;
        } else if (header && is_function_call(*header)) {
            capture = Capture::Upto;
        }
        auto complete = reader.finish_line(capture, FUNCTION_CALL_CAPTURE_BYTES, line);
        if (!complete) return tl::make_unexpected(std::move(complete.error()));
        if (!*complete) break;
        // Moved before the record is looked at, so a line without a usable header also counts as
        // read and is covered by the hash.
        state.offset = reader.offset();
        state.hash = reader.hash();
        if (!header) continue;

        // A token_usage_record does not count as a later record, so it leaves a waiting long call
        // in place. Any other record with a readable header replaces it.
        if (header->record_type != "token_usage_record") long_call.reset();
        std::optional<std::string_view> bytes;
        // Left empty when only the head was kept or the call overflowed the limit, so that a cut
        // text is not passed off as the complete record.
        if (capture != Capture::Head && !line.overflowed) bytes = line.whole;
        track_pending_action(state.summary, view(header->record_type), view(header->payload_type),
                             view(header->timestamp), bytes);
        // Only the position, length and header are kept; the text is fetched after the loop, and
        // only if no later record has cleared this.
        if (is_function_call(*header) && line.overflowed) long_call = LongCall{line.start, line.length, *header};

        if (!relevant) {
            if (header->timestamp) state.summary.last_event_at = *header->timestamp;
            continue;
        }
        auto record = parser_->parse_padded(*line.whole);
        if (!record) continue;
        apply_rollout_event_with_tools(state.summary, *record, false, true);
    }

    // The second track_pending_action for this record, now with its full text. It must run after
    // the loop, when the call is known to be the latest record. If the text cannot be read back,
    // the whole read fails and nothing is cached.
    if (long_call) {
        auto bytes = read_at(file, long_call->start, long_call->length);
        if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
        const auto& h = long_call->header;
        track_pending_action(state.summary, view(h.record_type), view(h.payload_type), view(h.timestamp), *bytes);
    }
    return {};
}

// ---- detection -------------------------------------------------------------------------------

std::vector<fs::path> CodexSessionSource::candidate_day_dirs_at(system_clock::time_point now_local) const {
    std::vector<fs::path> dirs;
    for (const auto moment : {now_local, now_local - std::chrono::seconds(86400)}) {
        const std::time_t t = system_clock::to_time_t(moment);
        std::tm local{};
        if (::localtime_r(&t, &local) == nullptr) continue;
        dirs.push_back(sessions_dir_ / fmt::format("{:04}", local.tm_year + 1900) /
                       fmt::format("{:02}", local.tm_mon + 1) / fmt::format("{:02}", local.tm_mday));
    }
    return dirs;
}

// Joins three sources: paths already cached, the two day folders, and at intervals a walk of the
// whole tree. The set removes paths found more than once and hands them on in sorted order.
// `now_local` picks the day folders, while ages are measured against `now_system`.
std::vector<fs::path> CodexSessionSource::rollout_paths_at(system_clock::time_point now_local,
                                                           system_clock::time_point now_system) {
    std::set<fs::path> candidates;
    const auto recent = [&](const fs::path& path) {
        auto s = stat_of(path);
        if (!s) return std::optional<Stat>{};
        if (age_secs(s->st, now_system) > ACTIVE_WINDOW_SECS) return std::optional<Stat>{};
        return s;
    };
    // A live rollout in an older day folder is discovered by the full walk; its cache entry keeps
    // it among the candidates between walks.
    for (const auto& [path, entry] : cache_) {
        if (recent(path)) candidates.insert(path);
    }
    for (const auto& dir : candidate_day_dirs_at(now_local)) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            // A day without a rollout has no folder.
            support::partial_answer::say_unreadable(dir, std::error_code(errno, std::system_category()), UNLISTED_LIVE_THREADS);
            continue;
        }
        while (const dirent* e = support::partial_answer::next_entry(d, dir, UNLISTED_LIVE_THREADS)) {
            if (!is_rollout_file_name(e->d_name)) continue;
            fs::path path = dir / e->d_name;
            auto s = recent(path);
            if (s && S_ISREG(s->st.st_mode)) candidates.insert(std::move(path));
        }
        ::closedir(d);
    }
    // Walking the whole tree costs more than listing two folders, so it happens on the first pass
    // and then at most once every 60 seconds.
    if (!last_full_scan_ || (*last_full_scan_ <= now_system && now_system - *last_full_scan_ >= FULL_SCAN_INTERVAL)) {
        // Built aside and swapped in after the walk, which drops the files that have left the
        // day-long window.
        ThreadIndex index;
        for (auto& path : collect_rollout_paths(sessions_dir_)) {
            const std::uint64_t age = rollout_age_secs(path, now_system);
            if (age > INDEX_WINDOW_SECS) continue;
            // Indexing comes before the candidate insert, because the insert moves the path away.
            if (auto id = thread_id_from_rollout_filename(path)) index_rollout_path(index, *id, path);
            if (age <= ACTIVE_WINDOW_SECS) candidates.insert(std::move(path));
        }
        thread_index_ = std::move(index);
        last_full_scan_ = now_system;
    }
    return {candidates.begin(), candidates.end()};
}

// Returns one flag per kept entry, in the same order, all true at first. Only unrelated root
// threads from the two terminal originators are checked. Without a probe, without a usable key or
// after a failed scan the flag stays true, so missing evidence does not hide a thread.
std::vector<bool> CodexSessionSource::process_alive_flags(const std::vector<KeptEntry>& kept,
                                                          system_clock::time_point now_system) {
    std::vector<bool> alive(kept.size(), true);
    std::vector<std::pair<std::size_t, std::string>> checked;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& summary = kept[i].entry.summary;
        if (kept[i].related || summary.agent_kind != source::AgentKind::Root) continue;
        if (summary.originator != "codex-tui" && summary.originator != "codex_exec") continue;
        if (auto key = liveness::codex_rollout_key(kept[i].entry.path.string())) checked.emplace_back(i, std::move(*key));
    }
    if (checked.empty() || !open_file_probe_) return alive;
    auto open_keys = open_file_probe_->scan();
    if (!open_keys) return alive;
    std::vector<liveness::OpenFileCandidate> candidates;
    candidates.reserve(checked.size());
    for (const auto& [index, key] : checked) {
        candidates.push_back({key, rollout_modified_ms(kept[index].entry.path)});
    }
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_system.time_since_epoch()).count();
    const auto flags = liveness::open_file_alive_flags(candidates, now_ms, *open_keys);
    // Flags follow `checked`, not `kept`: if entries 1 and 4 were checked, flags[1] belongs to
    // alive[4].
    for (std::size_t i = 0; i < checked.size(); ++i) alive[checked[i].first] = flags[i];
    return alive;
}

// One pass over the sessions folder. The order matters: related threads are worked out from merged
// entries, the windows need to know which threads are related, and the process check runs only on
// what the windows let through. A rollout that cannot be read is skipped and does not fail the
// pass.
tl::expected<source::Detection, source::SessionDetectorError> CodexSessionSource::detect_at_with_clock(
    system_clock::time_point now_local, system_clock::time_point now_system) {
    // 1-2. Candidates and their summaries.
    std::vector<LiveRolloutEntry> entries;
    for (auto& path : rollout_paths_at(now_local, now_system)) {
        auto summary = summary_for_with_progress(path, nullptr);
        if (!summary) {
            say_unread_rollout(path, summary.error());
            continue;
        }
        support::partial_answer::readable(path);
        // Lists a rollout found since the last full walk, under the thread id its content gives.
        // Like the age below, it needs the path before that is moved into the entry.
        if (!summary->thread_id.empty()) index_rollout_path(thread_index_, summary->thread_id, path);
        const std::uint64_t age = rollout_age_secs(path, now_system);
        entries.push_back({std::move(path), std::move(*summary), age});
    }

    // 3. One entry per thread.
    entries = merge_live_rollout_summaries(std::move(entries));
    std::set<fs::path> merged_paths;
    for (const auto& entry : entries) merged_paths.insert(entry.path);

    // 4. The threads running sub-agents belong to, with their rollouts of the last day.
    std::set<std::string> related;
    for (const auto& entry : entries) {
        const auto& s = entry.summary;
        // Only a sub-agent with an open turn and activity in the last four hours pulls in its
        // relatives; an idle one does not.
        if (entry.age_secs > ACTIVE_WINDOW_SECS || s.agent_kind != source::AgentKind::Subagent || s.turn_idle) continue;
        if (s.parent_thread_id) related.insert(*s.parent_thread_id);
        if (s.session_id) related.insert(*s.session_id);
    }
    std::set<fs::path> kept_paths = merged_paths;
    for (const auto& id : related) {
        const auto listed = thread_index_.find(id);
        if (listed == thread_index_.end()) continue;
        const std::vector<fs::path> paths = listed->second;
        for (const auto& path : paths) {
            // Rollouts that survived the first merge are already in `entries` and need no second
            // read.
            if (kept_paths.contains(path)) continue;
            auto s = stat_of(path);
            if (!s || age_secs(s->st, now_system) > RELATED_WINDOW_SECS) continue;
            auto summary = summary_for_with_progress(path, nullptr);
            if (!summary) {
                say_unread_rollout(path, summary.error());
                continue;
            }
            support::partial_answer::readable(path);
            entries.push_back({path, std::move(*summary), rollout_age_secs(path, now_system)});
            kept_paths.insert(path);
        }
    }

    // 5-6. Merge again; forget the rollouts no longer in play.
    entries = merge_live_rollout_summaries(std::move(entries));
    // Tested against kept_paths and not against the final sessions: a thread hidden below by its
    // window or by a missing process keeps its cached summary.
    std::erase_if(cache_, [&](const auto& item) { return !kept_paths.contains(item.first); });

    // 7. The live windows.
    std::vector<KeptEntry> kept;
    for (auto& entry : entries) {
        const auto& s = entry.summary;
        if (s.thread_id.empty() || s.agent_kind == source::AgentKind::Internal) continue;
        // A related thread gets the day-long window even when idle, so a parent quiet for five
        // hours is still listed while its sub-agent runs.
        if (related.contains(s.thread_id)) {
            if (entry.age_secs <= RELATED_WINDOW_SECS) kept.push_back({std::move(entry), true});
            continue;
        }
        // At an age of 2400 seconds an idle thread is dropped (over 1800), while one with an open
        // turn stays (under 14400).
        const std::uint64_t window = s.turn_idle ? IDLE_WINDOW_SECS : ACTIVE_WINDOW_SECS;
        if (entry.age_secs <= window) kept.push_back({std::move(entry), false});
    }

    // 8. Terminal threads only while a Codex process holds their rollout.
    const auto alive = process_alive_flags(kept, now_system);

    // 9. The sessions.
    source::Detection detection;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!alive[i]) continue;
        auto& s = kept[i].entry.summary;
        auto session = source::DetectedSession::read_only(source::SessionProvider::Codex, s.surface, fs::path(s.cwd),
                                                          s.thread_id, session_name_of(s.cwd));
        session.started_at_ms = s.started_at_ms;
        session.official_name = s.agent_nickname;
        session.parent_thread_id = s.parent_thread_id;
        session.root_session_id = s.session_id;
        session.agent_path = s.agent_path;
        session.agent_nickname = s.agent_nickname;
        session.agent_role = s.agent_role;
        session.internal_kind = s.internal_kind;
        session.agent_kind = s.agent_kind;
        // Has to come after the copies above, since it moves the summary they are taken from.
        session.codex_summary = std::move(s);
        detection.sessions.push_back(std::move(session));
    }
    return detection;
}

// ---- free functions --------------------------------------------------------------------------

std::uint64_t rollout_age_secs(const fs::path& path, system_clock::time_point now) {
    auto s = stat_of(path);
    if (!s) return std::numeric_limits<std::uint64_t>::max();
    return age_secs(s->st, now);
}

// Gives 0 for a missing file, a time before 1970 or one the time type cannot hold.
std::int64_t rollout_modified_ms(const fs::path& path) {
    auto s = stat_of(path);
    if (!s || s->st.st_mtim.tv_sec < 0) return 0;
    const auto modified = support::time::from_unix_time(s->st.st_mtim.tv_sec, s->st.st_mtim.tv_nsec);
    return modified ? support::time::to_unix_millis(*modified) : 0;
}

// Takes the last 36 bytes of the name without its extension and accepts them only as a UUID:
// dashes at 8, 13, 18 and 23, hex digits elsewhere. Upper-case digits are lowered, so one thread
// gets one key however its file name is written.
std::optional<std::string> thread_id_from_rollout_filename(const fs::path& path) {
    const std::string stem = path.stem().string();
    if (!support::text::is_valid_utf8(stem) || stem.size() < 36) return std::nullopt;
    const std::string_view uuid = std::string_view(stem).substr(stem.size() - 36);
    if ((static_cast<unsigned char>(uuid.front()) & 0xC0) == 0x80) return std::nullopt;  // inside a character
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (c != '-') return std::nullopt;
            id.push_back('-');
            continue;
        }
        if (c >= '0' && c <= '9') {
            id.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            id.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            id.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            return std::nullopt;
        }
    }
    return id;
}

// The shortest name accepted is "rollout-.jsonl"; the thread id is not checked here.
bool is_rollout_file_name(std::string_view name) {
    return name.size() > 7 && support::text::is_valid_utf8(name) && name.starts_with("rollout-") &&
           name.ends_with(".jsonl");
}

// Walks the tree with its own stack, so the result has no useful order. stat follows symbolic
// links, which means linked folders are entered too, and the depth limit is what ends a loop of
// links. Entries are picked by name, so callers must still check that they are regular files.
std::vector<fs::path> collect_rollout_paths(const fs::path& root) {
    std::vector<fs::path> found;
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    while (!stack.empty()) {
        // Taken out by value before the pop, because pushing subfolders below may reallocate the
        // stack.
        auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        if (depth >= WALK_DEPTH) continue;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            support::partial_answer::say_unreadable(dir, std::error_code(errno, std::system_category()), UNLISTED_LIVE_THREADS);
            continue;
        }
        while (const dirent* e = support::partial_answer::next_entry(d, dir, UNLISTED_LIVE_THREADS)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            fs::path path = dir / e->d_name;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                stack.emplace_back(std::move(path), depth + 1);
            } else if (is_rollout_file_name(name)) {
                found.push_back(std::move(path));
            }
        }
        ::closedir(d);
    }
    return found;
}

// Keeps each thread's list sorted and free of repeats, so adding the same path on every pass
// changes nothing.
void index_rollout_path(ThreadIndex& index, const std::string& thread_id, const fs::path& path) {
    auto& paths = index[thread_id];
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    paths.push_back(path);
    std::sort(paths.begin(), paths.end());
}

// Leaves one entry per thread id. The rollout with the later last event supplies the fields; on a
// tie the more recently modified file wins, then the greater path, so the result does not depend
// on input order. The earliest start time and the messages of all the rollouts are kept. Entries
// without an id come first, then threads in the order they were first seen.
std::vector<LiveRolloutEntry> merge_live_rollout_summaries(std::vector<LiveRolloutEntry> entries) {
    std::vector<LiveRolloutEntry> result;
    std::vector<std::string> order;
    std::unordered_map<std::string, LiveRolloutEntry> held;
    for (auto& entry : entries) {
        if (entry.summary.thread_id.empty()) {
            // Without an id there is nothing to match on, so these pass through unmerged.
            result.push_back(std::move(entry));
            continue;
        }
        auto found = held.find(entry.summary.thread_id);
        if (found == held.end()) {
            order.push_back(entry.summary.thread_id);
            held.emplace(entry.summary.thread_id, std::move(entry));
            continue;
        }
        LiveRolloutEntry& current = found->second;
        const std::int64_t held_ms = last_event_ms(current.summary);
        const std::int64_t new_ms = last_event_ms(entry.summary);
        bool newcomer_wins = new_ms > held_ms;
        if (new_ms == held_ms) {
            newcomer_wins = entry.age_secs < current.age_secs ||
                            (entry.age_secs == current.age_secs && entry.path.compare(current.path) > 0);
        }
        // Start time and messages are collected before the winner is put in place, since that
        // assignment would discard the held ones. Starts of 500 and 300 give 300, whichever entry
        // wins.
        std::optional<std::int64_t> started = current.summary.started_at_ms;
        if (entry.summary.started_at_ms && (!started || *entry.summary.started_at_ms < *started)) {
            started = entry.summary.started_at_ms;
        }
        std::vector<CodexMessage> messages = std::move(current.summary.messages);
        messages.insert(messages.end(), std::make_move_iterator(entry.summary.messages.begin()),
                        std::make_move_iterator(entry.summary.messages.end()));
        if (newcomer_wins) current = std::move(entry);
        current.summary.started_at_ms = started;
        sort_and_dedup_messages(messages);
        current.summary.messages = std::move(messages);
    }
    for (const auto& id : order) {
        auto found = held.find(id);
        if (found == held.end()) continue;
        result.push_back(std::move(found->second));
        held.erase(found);
    }
    return result;
}

}  // namespace orvane::codex
