#pragma once
// The titles each Claude Code transcript records, kept across passes and, for one-shot commands,
// across runs in a small file: a transcript whose change stamp did not move is not read again,
// and one that only grew is read from where the last scan stopped.
//
// Each entry keeps the file's stamp (device, inode, size, modification and status-change times)
// and the hashes of the prefix its committed state covers (complete lines only; an unfinished
// last line counts for the titles given out but is read again next time). The file lives under
// $XDG_CACHE_HOME/orvane/ (else ~/.cache/orvane/), mode 0600, and is replaced atomically, only
// when it changed. A missing, unreadable, foreign or damaged file is an empty store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

#include "claude/parser.hpp"
#include "support/cache.hpp"

namespace orvane::claude::title_store {

// At most this many transcripts are kept; those checked longest ago go first.
inline constexpr std::size_t TITLE_STORE_LIMIT = 512;
inline constexpr std::size_t STORE_FILE_LIMIT = 4 * 1024 * 1024;
inline constexpr std::string_view STORE_FILE_NAME = "titles.json";

// A store file: its name in the folder, how many entries it keeps and how large it may grow.
struct StoreFile {
    std::string_view name;
    std::size_t entries;
    std::size_t bytes;
};
// `list` and `watch`: the live sessions' transcripts.
inline constexpr StoreFile LIST_STORE{STORE_FILE_NAME, TITLE_STORE_LIMIT, STORE_FILE_LIMIT};
// `history`: every transcript it lists, each run keeping only those (a file of its own, so that
// thousands of old transcripts never push the live ones out of the list's store).
inline constexpr StoreFile HISTORY_STORE{"history-titles.json", std::size_t(-1), 64 * 1024 * 1024};

struct Entry {
    std::uint64_t device = 0;
    support::cache::FileVersion version;  // at the last scan
    support::cache::PrefixSnapshot snapshot;  // of [0, committed_end)
    std::uint64_t committed_end = 0;
    parser::TitleScanState committed;
    parser::NativeTitles titles;  // given out for `version`
    // Wall-clock nanoseconds of the last whole-prefix check, and the sampling limit it set.
    std::int64_t checked_at_ns = 0;
    std::uint64_t sample_limit = 0;

    bool operator==(const Entry&) const = default;
};

class Store {
public:
    explicit Store(std::size_t limit = TITLE_STORE_LIMIT) : limit_(limit) {}

    // The titles of the open transcript `file`, keyed by its path; nothing when it cannot be
    // read (its entry is then dropped).
    std::optional<parser::NativeTitles> titles(const support::cache::File& file, const std::string& key);
    void forget(const std::string& key) { entries_.erase(key); }
    // A store holding only the entry of `key` (moved out of this one), so that transcripts can be
    // read side by side, each with a store of its own; merge() puts the entries back.
    Store take(const std::string& key);
    void merge(Store&& other);
    // Whether the entry of `key` answers for the file as it is now, so titles() reads nothing.
    bool current(const support::cache::File& file, const std::string& key) const;
    // Keeps a scan of the whole file made by another reader (parser::scan_native_titles_at from
    // 0, `whole` fed with its committed bytes) as a fresh titles() would; the titles it gives.
    parser::NativeTitles record(const support::cache::File& file, const std::string& key, parser::TitleScan scan,
                                const support::cache::ContentHash& whole);

    // The bytes of the store file; entries whose key is not UTF-8 are left out.
    std::string serialize() const;
    // The entries of store-file bytes; nothing for bytes that are not a store file.
    static std::optional<Store> parse(std::string_view bytes, std::size_t limit = TITLE_STORE_LIMIT);

    std::size_t size() const { return entries_.size(); }
    const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

private:
    parser::NativeTitles keep(const support::cache::File& file, const struct stat& st, const std::string& key,
                              parser::TitleScan scan, const support::cache::ContentHash& whole);
    void evict();

    std::size_t limit_;
    std::unordered_map<std::string, Entry> entries_;
};

// $XDG_CACHE_HOME/orvane when that is an absolute path, else <home>/.cache/orvane.
std::optional<std::filesystem::path> store_folder();

// The store in `folder`; empty when its file is missing, not a regular file of ours with one
// link, too large or damaged. `bytes` receives the file's bytes as read.
Store load(const std::filesystem::path& folder, std::string* bytes = nullptr, const StoreFile& kind = LIST_STORE);
// Writes the store to a new file in `folder` (made 0700 when missing) and renames it over the
// store file; never writes through a link, nor a file too large to load. False on any failure.
bool save(const std::filesystem::path& folder, const Store& store, const StoreFile& kind = LIST_STORE);

}  // namespace orvane::claude::title_store
