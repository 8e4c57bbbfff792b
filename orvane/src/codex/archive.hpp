#pragma once
// The Codex archive: everything learned from Codex's rollout files, kept across runs in one cache
// file beside Codex's "sessions" folder. A rollout is read once; later runs read only the bytes
// appended since, after checking that the bytes already read are untouched.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "session/source.hpp"

namespace orvane::codex::archive {

inline constexpr std::uint32_t CACHE_VERSION = 6;
inline constexpr std::string_view CACHE_FILE_NAME = "orvane-archive-cache.json";
inline constexpr std::size_t MAX_DEPTH = 5;
inline constexpr std::size_t MESSAGE_CHARS = 16384;
inline constexpr std::size_t DISPLAY_CHARS = 400;
inline constexpr std::size_t MAX_MESSAGES = 20000;
inline constexpr std::uint64_t MAX_SNAPSHOT_MESSAGE_BYTES = 2097152;
inline constexpr std::uint64_t MAX_CACHE_MESSAGE_BYTES = 67108864;
inline constexpr std::size_t ANCHOR_BYTES = 256;
inline constexpr int READ_ATTEMPTS = 3;

struct CodexTokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;
    std::uint64_t total_tokens = 0;

    // Codex's own token-usage object; a missing key or one that is no non-negative integer counts 0.
    static CodexTokenUsage from_value(simdjson::dom::element value);
    bool all_zero() const { return *this == CodexTokenUsage{}; }
    bool operator==(const CodexTokenUsage&) const = default;
};

struct CodexTokenDay {
    std::string date;
    std::string timestamp;
    std::string model;
    CodexTokenUsage usage;
    bool operator==(const CodexTokenDay&) const = default;
};

struct ArchivedMessage {
    std::string timestamp;
    std::string role;
    std::string text;
    bool operator==(const ArchivedMessage&) const = default;
};

struct ArchivedTokenEvent {
    std::string timestamp;
    std::string model;
    CodexTokenUsage usage;
    bool cumulative = false;
    std::string stream_id;
    bool operator==(const ArchivedTokenEvent&) const = default;
};

struct CodexRolloutSnapshot {
    std::string thread_id;
    std::string cwd;
    session::source::SessionSurface surface = session::source::SessionSurface::Unknown;
    session::source::AgentKind agent_kind = session::source::AgentKind::Root;
    std::optional<std::string> parent_thread_id;
    std::string display;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::vector<CodexTokenDay> token_days;
    std::string path;
    std::vector<std::string> paths;
    bool messages_complete = false;
    std::vector<ArchivedMessage> messages;
    std::vector<ArchivedTokenEvent> token_events;
    bool operator==(const CodexRolloutSnapshot&) const = default;
};

// What stored lists are read back from: the cache file they were found in (read by position, so
// a file changed under the process shows as a list that no longer reads) or a document in memory.
class ListSource {
public:
    explicit ListSource(int fd) : fd_(fd) {}  // takes the descriptor
    explicit ListSource(std::string text) : text_(std::move(text)) {}
    ~ListSource();
    ListSource(const ListSource&) = delete;
    ListSource& operator=(const ListSource&) = delete;
    // Exactly `length` bytes at `offset`, or none.
    std::optional<std::string> read(std::uint64_t offset, std::size_t length) const;

private:
    int fd_ = -1;
    std::string text_;
};

// A list of a file's snapshot (its messages or its token events) as it stands in the cache file,
// decoded only when a search, a merge or a continued read asks for it: the lists are most of the
// file, and a load that lists threads never needs them. Found in exactly the writer's form on load,
// so writing it back is a copy of the same bytes; read back and checked again when asked for.
class StoredArray {
public:
    StoredArray() = default;
    StoredArray(std::shared_ptr<const ListSource> source, std::uint64_t offset, std::size_t length,
                std::size_t count, std::uint64_t text_bytes)
        : source_(std::move(source)), offset_(offset), length_(length), count_(count), text_bytes_(text_bytes) {}

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // Of messages: the texts' lengths added up, as the message budget counts them.
    std::uint64_t text_bytes() const { return text_bytes_; }
    std::size_t length() const { return length_; }
    // The JSON array as written, "[" to "]"; none when it no longer reads as found.
    std::optional<std::string> raw() const;
    std::optional<std::vector<ArchivedMessage>> messages() const;
    std::optional<std::vector<ArchivedTokenEvent>> token_events() const;
    void clear() { *this = StoredArray(); }
    // The same bytes of the same source.
    bool operator==(const StoredArray& other) const {
        return source_ == other.source_ && offset_ == other.offset_ && length_ == other.length_ &&
               count_ == other.count_;
    }

private:
    // The list read back by `scan` (a scanner of its items' form), or none when it no longer reads as found.
    template <class T, class Scan>
    std::optional<std::vector<T>> items(Scan scan) const;

    std::shared_ptr<const ListSource> source_;
    std::uint64_t offset_ = 0;
    std::size_t length_ = 0;
    std::size_t count_ = 0;
    std::uint64_t text_bytes_ = 0;
};

struct FileFingerprint {
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    std::uint64_t changed_ns = 0;
    std::uint64_t identity = 0;
    bool operator==(const FileFingerprint&) const = default;
};

struct CachedRollout {
    FileFingerprint fingerprint;
    CodexRolloutSnapshot snapshot;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> pending;
    std::string current_model;
    std::uint64_t indexed_message_bytes = 0;
    std::string anchor;
    std::uint64_t prefix_hash = 0;
    // When not empty, the snapshot's messages or token events (then left empty) as read from the
    // cache file.
    StoredArray stored_messages;
    StoredArray stored_token_events;
    bool operator==(const CachedRollout&) const = default;
};

struct ArchiveCache {
    std::uint32_t version = CACHE_VERSION;
    // Keyed by the rollout's path as text (invalid UTF-8 replaced).
    std::map<std::string, CachedRollout> files;
    bool operator==(const ArchiveCache&) const = default;
};

// ---- the cache file ------------------------------------------------------------------------

inline constexpr std::size_t CACHE_FILE_LIMIT = 256 * 1024 * 1024;

// Always a cache: a missing, damaged, foreign-owned, other-version or larger than
// CACHE_FILE_LIMIT file gives an empty one.
// Entries are repaired (stream ids filled in, carried-over bytes re-read). Messages written in the
// writer's own form, and token events, stay stored (CachedRollout::stored_messages,
// stored_token_events) until asked for.
ArchiveCache read_cache_file(const std::filesystem::path& cache_path);
// The document as a compact JSON text; none when a text is not valid UTF-8.
std::optional<std::string> encode_cache(const ArchiveCache& cache);
// Parses a document strictly; none for anything that is not a version 6 cache. Every list is
// decoded.
std::optional<ArchiveCache> decode_cache(std::string_view text);
// The entry's snapshot with its stored lists decoded; a list that no longer reads is left empty
// (messages then count as incomplete).
CodexRolloutSnapshot full_snapshot(const CachedRollout& entry);
// Decodes the entry's stored lists into its snapshot; false when one no longer reads (the entry
// is then to be read again from its rollout).
bool decode_stored(CachedRollout& entry);
// Replaces the file through a fresh temporary file and a rename, or leaves it as it was.
void write_cache_file(const std::filesystem::path& cache_path, const ArchiveCache& cache);

// ---- refresh -------------------------------------------------------------------------------

// Reads a file's stamp; tests replace it to model file systems with whole-second times.
using StampReader = std::optional<FileFingerprint> (*)(const std::filesystem::path&);
std::optional<FileFingerprint> read_fingerprint(const std::filesystem::path& path);

bool refresh_cache(ArchiveCache& cache, const std::filesystem::path& rollout_root,
                   StampReader stamp = &read_fingerprint);
bool trim_message_cache(ArchiveCache& cache);
void rebuild_token_days(CodexRolloutSnapshot& snapshot);
void hydrate_stream_ids(CodexRolloutSnapshot& snapshot);

struct AgentClass {
    session::source::AgentKind kind = session::source::AgentKind::Root;
    session::source::SessionSurface surface = session::source::SessionSurface::Unknown;
    std::optional<std::string> parent_thread_id;
};
AgentClass classify_agent(std::optional<simdjson::dom::element> source, session::source::SessionSurface surface);
session::source::SessionSurface classify_surface(simdjson::dom::element payload);
// (role, text) of a rollout line that carries a message.
std::optional<std::pair<std::string, std::string>> message_text(simdjson::dom::element line);
std::string truncate(std::string_view text, std::size_t chars);

// ---- merge, listing and search -------------------------------------------------------------

std::vector<CodexRolloutSnapshot> load_snapshots_with(const std::filesystem::path& rollout_root,
                                                      const std::filesystem::path& cache_path, bool listing_only);
std::vector<CodexRolloutSnapshot> load_default_listing(const std::filesystem::path& home);
std::vector<CodexRolloutSnapshot> load_default_snapshots(const std::filesystem::path& home);
std::vector<CodexRolloutSnapshot> merge_all(const ArchiveCache& cache);
void merge_snapshot(CodexRolloutSnapshot& existing, CodexRolloutSnapshot incoming);
// merge_all with every snapshot passed through listing_snapshot, in the same order, without
// copying the messages of threads held in one file.
std::vector<CodexRolloutSnapshot> merge_listing(const ArchiveCache& cache);
CodexRolloutSnapshot listing_snapshot(const CodexRolloutSnapshot& snapshot);
std::optional<std::vector<std::filesystem::path>> cached_thread_paths(const std::filesystem::path& rollout_root,
                                                                      std::string_view thread_id);
std::vector<std::string> codex_session_ids(const std::filesystem::path& home, std::string_view prefix);
std::optional<std::string> search_rollout(const CodexRolloutSnapshot& snapshot, std::string_view phrase,
                                          bool case_sensitive, bool whole_word);

}  // namespace orvane::codex::archive
