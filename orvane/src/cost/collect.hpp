#pragma once
// One cost pass: every priced usage record on the machine, totalled into the report. Claude Code
// transcripts are scanned on up to four threads, unchanged ones answered from the cost cache;
// Codex usage comes from the Codex archive and Pi's from its transcripts, anew on every pass.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cost/record_table.hpp"
#include "cost/report.hpp"

namespace orvane::cost {

// For the current user: Claude Code's folder is $CLAUDE_CONFIG_DIR when set and not empty, else
// ~/.claude, and the cache is "cost-cache.json" in it. Fails only without a home folder.
tl::expected<CostData, std::string> get_cost_data();

// The pass over one home folder, reading and writing the cache at `cache_path` only.
tl::expected<CostData, std::string> get_cost_data_in(const std::filesystem::path& home,
                                                     const std::filesystem::path& cache_path);

// The pass without its report: every record it gathered (the cache's, then Codex's, then Pi's),
// held compactly, for a caller that answers from a few of them. Given the uses of an answer, the
// cache's records are held as each use says (RecordUse): most are not built, and those held as
// stand-ins keep the report's order of projects; a pass that must rescan and store the cache
// still reads it whole, and leaves nothing out of what it stores.
tl::expected<RecordTable, std::string> collect_cost_records(const RecordUses* uses = nullptr);
tl::expected<RecordTable, std::string> collect_cost_records_in(const std::filesystem::path& home,
                                                               const std::filesystem::path& cache_path,
                                                               const RecordUses* uses = nullptr);

// ---- steps of the pass, apart for tests ----------------------------------------------------

struct ListedTranscript {
    // The path as text (invalid UTF-8 replaced): the key of the cache.
    std::string key;
    std::filesystem::path path;
    // Modification time of the entry itself (a link's own), whole seconds; 0 when unreadable.
    std::uint64_t mtime = 0;
    // A sub-agent's file: the session it belongs to, its folder's name.
    std::optional<std::string> session;
    // The files of one session (its transcript and its sub-agents' files) share a number; they are
    // scanned together, so a change to one of them rescans them all.
    std::size_t unit = 0;
};

// The transcripts one level below `projects_dir`: "<project folder>/<stem>.jsonl" whose stem holds
// a "-" and does not begin with "agent-"; and the files of sub-agents,
// "<project folder>/<session id>/subagents/agent-<id>.jsonl", regular files reached through no
// link, below a folder whose name is a safe session id. In listing order.
std::vector<ListedTranscript> list_transcripts(const std::filesystem::path& projects_dir);

// The time to record for a transcript listed at `listing_second`: its own, or one second less when
// it was modified in that very second, so an append later in the same second is seen next run. A
// time after the listing's second (a skewed clock, a copied file) is recorded as it is: lowered,
// it would rescan the transcript and rewrite the cache on every run.
std::uint64_t recorded_mtime(std::uint64_t mtime, std::uint64_t listing_second);

// Scans the transcripts on `workers` threads (the calling one among them), the files of one unit
// together, and returns their records in the order of the units. A unit whose scan fails adds
// nothing. The files that could not be read to their end go to `unread`, when given.
std::vector<SessionCostRecord> scan_transcripts(const std::vector<ListedTranscript>& transcripts, unsigned workers,
                                                std::vector<std::filesystem::path>* unread = nullptr);

// The number of scanning threads: the machine's parallelism, at most 4.
unsigned scan_workers();

}  // namespace orvane::cost
