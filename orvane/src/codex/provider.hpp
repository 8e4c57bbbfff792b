#pragma once
// Live Codex sessions, from the rollout files below Codex's folder. Codex keeps no registry of
// running threads, so a thread is live while its newest rollout was written recently (30 minutes
// when idle, 4 hours while a turn runs), the thread of a running sub-agent stays for a day, and a
// thread started from the terminal only while a Codex process holds its rollout open.
//
// The source lives for the whole process behind its owner's lock: per rollout it keeps the
// summary it built and the exact file prefix that summary reflects, and reads only what was
// appended after proving cheaply that the prefix is unchanged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "codex/rollout_summary.hpp"
#include "codex/titles.hpp"
#include "codex/conversation.hpp"
#include "session/agent_liveness.hpp"
#include "support/cache.hpp"
#include "session/source.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"

namespace orvane::codex {

// Codex's folder: $CODEX_HOME when set and not empty (Codex itself follows it), else .codex in
// the home folder. None without a home folder.
std::optional<std::filesystem::path> codex_home();

// What one rollout's summary was built from.
struct CacheEntry {
    // The file's stamp taken before the read that produced this entry.
    support::cache::FileVersion version;
    // file_signature at `offset`; (0, 0) when it could not be computed.
    std::pair<std::uint64_t, std::uint64_t> signature{0, 0};
    // The summary of bytes [0, offset).
    CodexRolloutSummary summary;
    // Bytes consumed: always the end of a complete line.
    std::uint64_t offset = 0;
    // FNV-1a over bytes [0, offset).
    std::uint64_t hash = 0;
};

// Reports (bytes done, bytes total) of a read that is one file of several.
struct ProgressSink {
    std::function<void(std::uint64_t done, std::uint64_t total)> report;
    std::uint64_t done_before = 0;
    std::uint64_t file_size = 0;
    std::uint64_t total = 0;

    // Reports done_before + min(consumed, file_size), saturating.
    void consumed(std::uint64_t bytes) const;
};

// A rollout as one detection pass sees it.
struct LiveRolloutEntry {
    std::filesystem::path path;
    CodexRolloutSummary summary;
    // Whole seconds since its last modification.
    std::uint64_t age_secs = 0;
};

using ThreadIndex = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;

class CodexSessionSource {
public:
    // The detection source: rollouts under Codex's folder, the system's open-file probe. Fails
    // only with HomeDirectoryNotFound.
    static tl::expected<CodexSessionSource, session::source::SessionDetectorError> create();

    // A source over any sessions folder; `full_lines` reads every line whole and applies every
    // record in full (for conversations), `include_tools` then keeps tool calls and results.
    CodexSessionSource(std::filesystem::path sessions_dir,
                       std::unique_ptr<session::agent_liveness::OpenFileProbe> open_file_probe, bool full_lines,
                       bool include_tools);

    // One pass: the Codex threads live now, each carrying its rollout summary. `now_local` picks
    // today's and yesterday's day folders (in the local time zone), `now_system` ages the files.
    // Never fails.
    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect_at_with_clock(
        std::chrono::system_clock::time_point now_local, std::chrono::system_clock::time_point now_system);

    // The summary of a rollout, read again while the file changes under the read (three tries).
    support::cache::Result<CodexRolloutSummary> summary_for_with_progress(const std::filesystem::path& path,
                                                                          const ProgressSink* progress);
    // One read against the stamp `version` the caller took just before: the cached summary when
    // the file is unchanged, else the cached summary continued with the appended lines, else a
    // fresh read.
    support::cache::Result<CodexRolloutSummary> summary_for_once(const std::filesystem::path& path,
                                                                 const support::cache::FileVersion& version,
                                                                 const ProgressSink* progress);

    // The day folders of a moment and of one day before it, in the local time zone.
    std::vector<std::filesystem::path> candidate_day_dirs_at(std::chrono::system_clock::time_point now_local) const;
    // The rollouts worth reading in this pass, sorted; runs a full walk at most once a minute.
    std::vector<std::filesystem::path> rollout_paths_at(std::chrono::system_clock::time_point now_local,
                                                        std::chrono::system_clock::time_point now_system);

    const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
    const std::map<std::filesystem::path, CacheEntry>& cache() const { return cache_; }
    const ThreadIndex& thread_index() const { return thread_index_; }
    std::optional<std::chrono::system_clock::time_point> last_full_scan() const { return last_full_scan_; }

private:
    struct KeptEntry {
        LiveRolloutEntry entry;
        bool related = false;
    };

    support::cache::Result<void> read_whole_lines(const support::cache::File& file, CacheEntry& state,
                                                  const ProgressSink* progress);
    support::cache::Result<void> read_live_lines(const support::cache::File& file, CacheEntry& state);
    std::vector<bool> process_alive_flags(const std::vector<KeptEntry>& kept,
                                          std::chrono::system_clock::time_point now_system);

    std::filesystem::path sessions_dir_;
    std::optional<std::chrono::system_clock::time_point> last_full_scan_;
    std::map<std::filesystem::path, CacheEntry> cache_;
    ThreadIndex thread_index_;
    std::unique_ptr<session::agent_liveness::OpenFileProbe> open_file_probe_;
    bool full_lines_ = false;
    bool include_tools_ = false;
    // Read memory of the rollout reads, kept from file to file.
    support::lines::ReadBuffer window_;
    std::unique_ptr<support::json::Parser> parser_;
};

// Whole seconds since the file was modified; 0 for a time in the future; the largest value when
// the metadata cannot be read.
std::uint64_t rollout_age_secs(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
// Modification time in milliseconds since the epoch; 0 when unreadable or before the epoch.
std::int64_t rollout_modified_ms(const std::filesystem::path& path);
// The thread id a rollout's name ends with (a hyphenated UUID), lower-cased.
std::optional<std::string> thread_id_from_rollout_filename(const std::filesystem::path& path);
// "rollout-….jsonl", valid UTF-8.
bool is_rollout_file_name(std::string_view name);
// Rollout files in the folders of depth 0 to 4 below `root`, in walk order.
std::vector<std::filesystem::path> collect_rollout_paths(const std::filesystem::path& root);
// Adds a path to a thread's sorted, duplicate-free list.
void index_rollout_path(ThreadIndex& index, const std::string& thread_id, const std::filesystem::path& path);
// One entry per thread id: the one with the latest last event, carrying the earliest start and
// the messages of all. Entries without a thread id pass through first.
std::vector<LiveRolloutEntry> merge_live_rollout_summaries(std::vector<LiveRolloutEntry> entries);

}  // namespace orvane::codex
