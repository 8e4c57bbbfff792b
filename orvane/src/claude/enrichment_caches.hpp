#pragma once
// Process-wide caches of what the detection pass needs from every Claude Code transcript on
// every poll: the message count (kept incrementally as the transcript grows) and the titles the
// transcript records (kept per change stamp). Plus the file-age test of the pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/cache.hpp"
#include "support/incremental.hpp"
#include "claude/parser.hpp"

namespace orvane::claude::enrichment {

using MessageCountMap = std::unordered_map<std::string, support::cache::IncrementalEntry<std::uint32_t>>;

// The message-count cache holds at most this many transcripts after every insertion.
inline constexpr std::size_t MESSAGE_COUNT_CACHE_LIMIT = 512;

// The titles a transcript records, re-read only when its trusted change stamp moved. Both absent
// when nothing can be read.
parser::NativeTitles get_cached_native_titles(const std::filesystem::path& path);
// The same over a duplicate of an already open transcript; `path` is the cache key.
parser::NativeTitles get_cached_native_titles(const support::cache::File& file, const std::filesystem::path& path);
// The same reading `file` itself (by position, never moving its offset) instead of a duplicate.
parser::NativeTitles native_titles_in(const support::cache::File& file, const std::filesystem::path& path);

// One-shot commands keep the titles across runs: load the title store file before the pass,
// save it after (only when it changed). Without the load the titles stay in this process.
void load_title_store();
void save_title_store();

// For a process that makes one pass only: message counts are no longer kept (nor their
// transcripts hashed) for a later pass.
void count_for_one_pass();

// Counts the messages of these transcripts (with their titles in the same read) side by side on
// a few threads, for the pass's own count_messages_* calls to take while a transcript's stamp has
// not moved since. A one-shot pass keeps the counts for this pass only; a process that polls keeps
// them in its message-count cache, and counts only the transcripts the cache does not hold.
void count_ahead(std::span<const std::filesystem::path> transcripts);
// The same over transcripts the caller already opened (a null file is opened by its path), each
// read through its own descriptor; the caller keeps the files.
struct AheadTranscript {
    std::filesystem::path path;
    const support::cache::File* file = nullptr;
};
void count_ahead(std::span<const AheadTranscript> transcripts);
// For a one-shot pass that does not count (the compact list): the titles of the transcripts,
// read side by side into the title store, so the pass then finds them current.
void titles_ahead(std::span<const AheadTranscript> transcripts);
// Whether count_for_one_pass was called.
bool counting_for_one_pass();
// Whether the message-count cache holds the transcript at `path` (a polling process).
bool count_known(const std::filesystem::path& path);

// A polling process, after a pass begun at `since`: drops the counts and titles of the
// transcripts the pass did not ask about, so that what is kept follows the live sessions, not
// every session the process has seen. Does nothing for a one-shot pass.
void forget_unused_transcripts(std::chrono::steady_clock::time_point since);
// The transcripts whose count and whose titles are kept.
struct KeptTranscripts {
    std::size_t counts = 0;
    std::size_t titles = 0;
};
KeptTranscripts kept_transcripts();

// Messages in a transcript; 0 when it cannot be read. Path form of count_messages_cached.
std::uint32_t count_messages_in_jsonl(const std::filesystem::path& path);
std::uint32_t count_messages_cached(const std::filesystem::path& path);
// Reads a duplicate of `file`; `path` is the cache key.
std::uint32_t count_messages_cached(const support::cache::File& file, const std::filesystem::path& path);
// The same reading `file` itself instead of a duplicate.
std::uint32_t count_messages_in(const support::cache::File& file, const std::filesystem::path& path);

// Whether the transcript holds at least one message, as count_messages_in_jsonl would count it;
// reads only up to the first one and keeps nothing.
bool has_messages(const support::cache::File& file);

// One per user line whose content is not system content, and one per assistant line.
std::uint32_t count_messages_in_lines(std::span<const std::string_view> lines);
// Whether one parsed transcript line is a message count_messages_in_lines counts.
bool counts_as_message(simdjson::dom::element root);

// Removes the entries refreshed longest ago until at most MESSAGE_COUNT_CACHE_LIMIT remain.
void evict_oldest_message_count_entries(MessageCountMap& map);

// True when the file's modification time lies less than `bound_secs` seconds in the past; false
// for a missing file, an unreadable time or a time in the future.
bool is_file_recently_modified(const std::filesystem::path& path, std::uint64_t bound_secs);

}  // namespace orvane::claude::enrichment
