#pragma once
// The cost cache: the records of every Claude Code transcript already scanned, with the
// modification second each transcript had when it was listed, so a run parses only new and
// changed transcripts. Codex and Pi records never enter it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cost/record.hpp"
#include "cost/record_table.hpp"
#include "support/cache.hpp"

namespace orvane::cost {

inline constexpr std::uint32_t COST_CACHE_VERSION = 6;
inline constexpr std::string_view COST_CACHE_FILE_NAME = "cost-cache.json";

// Transcript path text → modification time in whole seconds since the Unix epoch. The paths are
// kept in large blocks the table owns rather than one allocation each: a cache of years holds
// tens of thousands of them.
class FileTimes {
    using Map = std::unordered_map<std::string_view, std::uint64_t>;

public:
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;
    using value_type = Map::value_type;

    FileTimes() = default;
    FileTimes(const FileTimes& other) { *this = other; }
    FileTimes& operator=(const FileTimes& other);
    FileTimes(FileTimes&&) noexcept = default;
    FileTimes& operator=(FileTimes&&) noexcept = default;

    std::uint64_t& operator[](std::string_view path);
    std::pair<iterator, bool> try_emplace(std::string_view path, std::uint64_t seconds);
    iterator find(std::string_view path) { return map_.find(path); }
    const_iterator find(std::string_view path) const { return map_.find(path); }
    // The path's stored text stays in the blocks until the table goes.
    void erase(std::string_view path) { map_.erase(path); }
    // Throws std::out_of_range when the path has no time.
    std::uint64_t at(std::string_view path) const { return map_.at(path); }
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    void reserve(std::size_t count) { map_.reserve(count); }

    bool operator==(const FileTimes& other) const { return map_ == other.map_; }

private:
    // A copy of `path` in the blocks, where it stays as long as the table.
    std::string_view store(std::string_view path);

    Map map_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

struct CostCache {
    std::uint32_t version = COST_CACHE_VERSION;
    FileTimes file_mtimes;
    RecordTable sessions;

    bool operator==(const CostCache&) const = default;
};

// The cache file as a pass found it, which decides what storing may do at its path. The file
// keeps the records of transcripts Claude Code has removed since, often their only copy, so it
// is never replaced by a cache that lacks them unless it is kept aside first.
struct CostCacheFile {
    enum class Found : std::uint8_t {
        // No file, or an empty one: a store writes the cache.
        Missing,
        // Read, decoded and of this version: `cache` holds it, and a store replaces it with more.
        Usable,
        // Read, but damaged or of another version: a store first moves it to
        // "cost-cache.json.unreadable" (or the next free name), where it stays as it was.
        Unusable,
        // There but not read (no permission, not a regular file, a failure of the system, no
        // memory for it): a store leaves it alone.
        Unreadable,
    };
    CostCache cache;
    Found found = Found::Missing;
    // The file that was read, so that only it is moved aside.
    support::cache::FileKey file;
    // Why it was Unusable or Unreadable.
    std::string problem;
};

// Reads the file a piece at a time, whatever its size (within support::stored_file::READ_LIMIT):
// what is held is the records and times it gives, never its text.
CostCacheFile read_cost_cache(const std::filesystem::path& path);
// What an answer needs of the cache: the times of the transcripts listed now (`paths`), and of
// each record what `use` says (RecordUse) when the record is written in the cache's own form;
// every other record is made whole. Each record left out or held as a stand-in is checked as
// strictly as ever (one that does not read still makes the file Unusable). A cache read this way
// is for answering only; it is never stored.
struct CacheAnswerFilter {
    const std::unordered_set<std::string_view>* paths = nullptr;
    RecordUses use;
};
CostCacheFile read_cost_cache(const std::filesystem::path& path, const CacheAnswerFilter& filter);
// The cache the file holds; the empty cache when the file is missing, unreadable, damaged in any
// way or of another version.
CostCache load_cost_cache(const std::filesystem::path& path);

// The file's compact JSON text: "version", "file_mtimes", "sessions".
std::string encode_cost_cache(const CostCache& cache);
// Reads that text strictly; an error for anything that is not a whole, well-formed cache (of any
// version).
tl::expected<CostCache, std::string> decode_cost_cache(std::string_view text);

// What storing did: whether the cache was written, and what became of an Unusable file.
struct CostCacheStored {
    bool written = false;
    // Where an Unusable file was kept.
    std::optional<std::filesystem::path> kept_as;
    // Why an Unusable file could not be kept aside (it is left as it was).
    std::string not_kept;
    explicit operator bool() const { return written; }
};

// Writes `loaded.cache` at `path`, where `loaded` was read, unless that would lose what the file
// there holds: an Unreadable file is left alone, an Unusable one is kept aside first (and left
// alone when it cannot be). The new file (0600 when there was none; a file replaced keeps its
// permission bits) is written piece by piece and renamed into place (support::replace_file): a
// reader never sees half a file, a symbolic link at the path is replaced, never written through,
// and a run killed meanwhile leaves nothing beside it. A failure leaves what was there and is only
// logged.
CostCacheStored store_cost_cache(const std::filesystem::path& path, const CostCacheFile& loaded);

// Says on standard error (support::partial_answer) that an answer was made without what the
// cache file at `path` holds, when `loaded` was Unreadable or Unusable: the file, why, that the
// costs of transcripts removed since are missing, and where the file is now. `stored` is what
// storing did, when the pass stored.
void say_what_the_answer_lacks(const std::filesystem::path& path, const CostCacheFile& loaded,
                               const CostCacheStored* stored);

}  // namespace orvane::cost
