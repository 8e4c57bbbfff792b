/*
 * Keeps the titles found in transcript files, so that an unchanged file is answered without
 * reading it and a grown one is scanned only from where the last scan stopped. An entry ties a
 * file's device and version to a hash snapshot of its committed lines, the scan state at their end
 * and the titles. Store::titles tries the cheapest proof first and falls back to reading the whole
 * file, after which keep files the result and evicts down to the limit. serialize and parse turn
 * the store into JSON and back, while load and save move that text between memory and a folder
 * owned by the current user. Failures cost only cached work: the entry is dropped, or load gives
 * an empty store.
 */
#include "claude/title_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "support/cache.hpp"
#include "support/environment.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/replace_file.hpp"
#include "support/safe_open.hpp"
#include "support/text.hpp"

namespace orvane::claude::title_store {
namespace {

namespace fs = std::filesystem;
namespace cache = support::cache;
using cache::File;
using steady = std::chrono::steady_clock;

constexpr std::string_view FORMAT = "orvane-titles-1";

// Check times are written to the store file, so they use the wall clock; a steady-clock reading
// would mean nothing to another process.
std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The steady-clock time of a wall-clock check; a check in the future proves nothing.
steady::time_point steady_of(std::int64_t checked_at_ns, std::int64_t wall_now, steady::time_point now) {
    // An unusable time counts as a check made an hour ago, which makes it old instead of fresh.
    // Otherwise the age is carried over: a check 3 seconds back on the wall clock becomes now
    // minus 3 seconds.
    if (checked_at_ns > wall_now || checked_at_ns <= 0) return now - std::chrono::hours(1);
    return now - std::chrono::nanoseconds(wall_now - checked_at_ns);
}

// The whole hash comes from the caller, who got it while scanning; only the two ends are read
// here. When `ok` comes back false the snapshot is incomplete and must not be stored.
cache::PrefixSnapshot snapshot_of(const File& file, const cache::ContentHash& whole, std::uint64_t len, bool* ok) {
    cache::PrefixSnapshot snapshot;
    snapshot.whole = whole;
    snapshot.len = len;
    auto head = cache::hash_range(file, 0, std::min<std::uint64_t>(len, cache::HEAD_TAIL_SIZE));
    if (!head) {
        *ok = false;
        return snapshot;
    }
    snapshot.head = head->hash;
    if (len > cache::HEAD_TAIL_SIZE) {
        auto tail = cache::hash_range(file, len - cache::HEAD_TAIL_SIZE, len);
        if (!tail) {
            *ok = false;
            return snapshot;
        }
        snapshot.tail = tail->hash;
    } else {
        // The head already covers every byte of a text this short, so a second read would give the
        // same hash.
        snapshot.tail = snapshot.head;
    }
    *ok = true;
    return snapshot;
}

// ---- the file's text --------------------------------------------------------------------------

std::string hex_of(const cache::ContentHash& hash) {
    std::string out;
    // Eight lanes of 16 digits each, zero-padded so that hash_of can cut the text at fixed places.
    out.reserve(128);
    for (const std::uint64_t lane : hash.lanes) out += fmt::format("{:016x}", lane);
    return out;
}

std::optional<cache::ContentHash> hash_of(std::string_view text) {
    // The exact length keeps each 16-character slice below in range. Upper-case digits are refused
    // because hex_of writes lower case only.
    if (text.size() != 128) return std::nullopt;
    cache::ContentHash hash;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t lane = 0;
        for (const char c : text.substr(i * 16, 16)) {
            // Each digit shifts the earlier ones up by four bits: a lane ending in "ff" goes from
            // 15 to 15 * 16 + 15 = 255.
            lane <<= 4;
            if (c >= '0' && c <= '9') {
                lane |= static_cast<std::uint64_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                lane |= static_cast<std::uint64_t>(c - 'a' + 10);
            } else {
                return std::nullopt;
            }
        }
        hash.lanes[i] = lane;
    }
    return hash;
}

// Times are unsigned 128-bit: written as decimal text.
std::string text_of(unsigned __int128 n) {
    std::string out;
    do {
        // Digits come out lowest first, so each goes in front: 305 yields 5, then "05", then
        // "305". The do-while makes zero come out as "0" and not as an empty text, which wide_of
        // would refuse.
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return out;
}

std::optional<unsigned __int128> wide_of(std::string_view text) {
    // The largest unsigned 128-bit number has 39 decimal digits, so a longer text cannot be one
    // that text_of wrote.
    if (text.empty() || text.size() > 39) return std::nullopt;
    unsigned __int128 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned __int128 next = n * 10 + static_cast<unsigned>(c - '0');
        // A 39-digit text can still be too large. The multiplication then wraps around, and
        // dividing by ten no longer gives back the number it started from.
        if (next / 10 != n) return std::nullopt;
        n = next;
    }
    return n;
}

std::string json_text(std::string_view text) { return support::json::write(support::json::Value(std::string(text))); }

void put_title(std::string& out, std::string_view key, const std::optional<std::string>& title) {
    // A missing title writes no field at all, which parse reads back as none; an empty title stays
    // distinct from it. The leading comma relies on another field standing before it.
    if (title) out += fmt::format(",\"{}\":{}", key, json_text(*title));
}

}  // namespace

// ---- the store ----------------------------------------------------------------------------------

std::optional<parser::NativeTitles> Store::titles(const File& file, const std::string& key) {
    // The state is taken before the file is read. If the file grows during the scan, the entry
    // carries the earlier version, and the next call notices the difference.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        entries_.erase(key);
        return std::nullopt;
    }
    const auto version = cache::FileVersion::from_stat(st);
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto now = steady::now();
    const std::int64_t wall_now = wall_now_ns();

    if (const auto it = entries_.find(key); it != entries_.end()) {
        Entry& entry = it->second;
        // Nothing is read on this path. Equal versions alone are not enough: the version must also
        // count as trusted.
        if (entry.device == device && entry.version == version && version.trusted()) return entry.titles;

        // Only growth of the same file can reuse the earlier scan. A file that shrank, was
        // replaced under another inode, or changed at the same length is read whole below, and
        // inode 0 is not accepted as an identity.
        const bool appended = entry.device == device && version.len > entry.version.len &&
                              version.inode == entry.version.inode && version.inode != 0 && version.trusted() &&
                              entry.version.trusted() && version.len >= entry.committed_end;
        if (appended) {
            // Growth alone does not prove that the old bytes are unchanged, so the part already
            // scanned is checked against its snapshot before its state is reused.
            const auto check =
                cache::validate_cached_prefix(file, entry.snapshot, entry.sample_limit,
                                              steady_of(entry.checked_at_ns, wall_now, now), now,
                                              cache::PrefixCheckOwner::Titles);
            if (check.matched()) {
                // The scan resumes from the committed state, not from the old file size. With 900
                // of 1000 bytes committed and the file now at 1500, it starts at 900 and reads the
                // last 100 old bytes again.
                auto scan = parser::scan_native_titles_at(file, entry.committed_end, entry.committed, nullptr);
                if (scan) {
                    auto extended =
                        cache::extend_prefix_snapshot(file, entry.committed_end, scan->committed_end, check.snapshot.whole);
                    if (extended) {
                        entry.snapshot = *extended;
                        // Only a full match renews the check time and the sampling limit. After
                        // any other match the age keeps counting from the last full check, so
                        // repeated appends cannot make an old check look recent.
                        if (check.kind == cache::PrefixValidation::Kind::FullMatch) {
                            entry.checked_at_ns = wall_now;
                            entry.sample_limit = cache::sampling_limit(scan->committed_end);
                        }
                        entry.version = version;
                        entry.committed_end = scan->committed_end;
                        entry.committed = std::move(scan->committed);
                        entry.titles = std::move(scan->titles);
                        return entry.titles;
                    }
                }
            }
        }
    }

    // Read whole, hashing the committed lines on the way.
    cache::ContentHash whole;
    // Every reuse that failed on the way ends here, starting at byte 0 with an empty state. The
    // old entry stays until keep replaces it or the scan fails.
    auto scan = parser::scan_native_titles_at(file, 0, {}, &whole);
    if (!scan) {
        entries_.erase(key);
        return std::nullopt;
    }
    return keep(file, st, key, std::move(*scan), whole);
}

// Tells whether titles would answer from the entry without reading the file. It applies the same
// test but changes nothing, so a failing fstat leaves the entry in place.
bool Store::current(const File& file, const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return false;
    const auto version = cache::FileVersion::from_stat(st);
    return it->second.device == static_cast<std::uint64_t>(st.st_dev) && it->second.version == version &&
           version.trusted();
}

// Takes in a scan the caller has already made. `whole` must be the hash of the bytes up to the
// scan's committed end, because keep pairs the two in one snapshot. The titles are returned even
// when the entry cannot be kept.
parser::NativeTitles Store::record(const File& file, const std::string& key, parser::TitleScan scan,
                                   const cache::ContentHash& whole) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        entries_.erase(key);
        return std::move(scan.titles);
    }
    return keep(file, st, key, std::move(scan), whole);
}

parser::NativeTitles Store::keep(const File& file, const struct stat& st, const std::string& key,
                                 parser::TitleScan scan, const cache::ContentHash& whole) {
    bool hashed = false;
    Entry entry;
    entry.snapshot = snapshot_of(file, whole, scan.committed_end, &hashed);
    entry.device = static_cast<std::uint64_t>(st.st_dev);
    entry.version = cache::FileVersion::from_stat(st);
    entry.committed_end = scan.committed_end;
    entry.committed = std::move(scan.committed);
    // Copied, not moved, because the same titles are returned at the end.
    entry.titles = scan.titles;
    entry.checked_at_ns = wall_now_ns();
    entry.sample_limit = cache::sampling_limit(entry.committed_end);
    // Without both end hashes a later append could not be checked, so nothing is stored. The
    // previous entry goes too, since it describes an earlier state of the file.
    if (hashed) {
        entries_.insert_or_assign(key, std::move(entry));
        evict();
    } else {
        entries_.erase(key);
    }
    return std::move(scan.titles);
}

// Moves one entry out into a store with the same limit; an unknown key gives an empty store. merge
// can put the entry back later.
Store Store::take(const std::string& key) {
    Store one(limit_);
    if (auto node = entries_.extract(key)) one.entries_.insert(std::move(node));
    return one;
}

void Store::merge(Store&& other) {
    // On a key present in both stores the incoming entry wins, whatever the check times are.
    for (auto& item : other.entries_) entries_.insert_or_assign(item.first, std::move(item.second));
    other.entries_.clear();
    evict();
}

void Store::evict() {
    while (entries_.size() > limit_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // The entry checked longest ago goes first, and the smaller key decides a tie, so the
            // choice does not depend on the map's iteration order. With limit 2 and check times
            // a=3, b=3, c=5, a is removed.
            if (it->second.checked_at_ns < oldest->second.checked_at_ns ||
                (it->second.checked_at_ns == oldest->second.checked_at_ns && it->first < oldest->first)) {
                oldest = it;
            }
        }
        entries_.erase(oldest);
    }
}

std::string Store::serialize() const {
    // In key order, so that an unchanged store gives the same bytes.
    std::vector<const std::pair<const std::string, Entry>*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& item : entries_) {
        // JSON text must be UTF-8, so an entry under any other path is left out of the file but
        // stays in memory.
        if (support::text::is_valid_utf8(item.first)) sorted.push_back(&item);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string out = fmt::format("{{\"format\":\"{}\",\"entries\":[", FORMAT);
    bool first = true;
    for (const auto* item : sorted) {
        const Entry& e = item->second;
        if (!first) out += ',';
        first = false;
        out += fmt::format(
            "{{\"path\":{},\"device\":{},\"inode\":{},\"size\":{},\"modified\":\"{}\",\"changed\":\"{}\","
            "\"end\":{},\"whole\":\"{}\",\"head\":\"{}\",\"tail\":\"{}\",\"checkedAt\":{},\"sampleLimit\":{},"
            "\"stopped\":{}",
            json_text(item->first), e.device, e.version.inode, e.version.len, text_of(e.version.modified_ns),
            text_of(e.version.changed_ns), e.committed_end, hex_of(e.snapshot.whole), hex_of(e.snapshot.head),
            hex_of(e.snapshot.tail), e.checked_at_ns, e.sample_limit, e.committed.stopped ? "true" : "false");
        put_title(out, "committedCustom", e.committed.titles.custom_title);
        put_title(out, "committedAi", e.committed.titles.ai_title);
        put_title(out, "custom", e.titles.custom_title);
        put_title(out, "ai", e.titles.ai_title);
        out += '}';
    }
    out += "]}\n";
    return out;
}

// All or nothing: one malformed entry rejects the whole text, so a caller never gets a partly read
// store.
std::optional<Store> Store::parse(std::string_view bytes, std::size_t limit) {
    namespace json = support::json;
    json::Parser parser;
    auto root = parser.parse(bytes);
    if (!root || !root->is_object()) return std::nullopt;
    const auto object = root->get_object().value_unsafe();
    std::string_view format;
    if (object["format"].get(format) != simdjson::SUCCESS || format != FORMAT) return std::nullopt;
    simdjson::dom::array entries;
    if (object["entries"].get(entries) != simdjson::SUCCESS) return std::nullopt;

    Store store(limit);
    for (simdjson::dom::element item : entries) {
        simdjson::dom::object e;
        if (item.get(e) != simdjson::SUCCESS) return std::nullopt;
        // These views point into the parser's memory, so whatever the store keeps is copied into
        // strings or converted before the parser goes away.
        std::string_view path, modified, changed, whole, head, tail;
        // This `limit` is the entry's sampling limit and hides the parameter of the same name,
        // which the store has already taken.
        std::uint64_t device = 0, inode = 0, size = 0, end = 0, limit = 0;
        std::int64_t checked = 0;
        bool stopped = false;
        // simdjson's success code is zero, so the chain stops at the first field that is missing
        // or of the wrong type.
        if (e["path"].get(path) || e["device"].get(device) || e["inode"].get(inode) || e["size"].get(size) ||
            e["modified"].get(modified) || e["changed"].get(changed) || e["end"].get(end) ||
            e["whole"].get(whole) || e["head"].get(head) || e["tail"].get(tail) || e["checkedAt"].get(checked) ||
            e["sampleLimit"].get(limit) || e["stopped"].get(stopped)) {
            return std::nullopt;
        }
        Entry entry;
        const auto m = wide_of(modified);
        const auto c = wide_of(changed);
        const auto w = hash_of(whole);
        const auto h = hash_of(head);
        const auto t = hash_of(tail);
        // The committed part lies within the file, so an end past the recorded size cannot come
        // from a real scan.
        if (!m || !c || !w || !h || !t || end > size) return std::nullopt;
        entry.device = device;
        entry.version.inode = inode;
        entry.version.len = size;
        entry.version.modified_ns = *m;
        entry.version.changed_ns = *c;
        entry.snapshot = {*w, *h, *t, end};
        entry.committed_end = end;
        entry.checked_at_ns = checked;
        entry.sample_limit = limit;
        entry.committed.stopped = stopped;
        // A missing title is valid and leaves the field unset; a title of the wrong type fails the
        // entry and with it the whole text.
        const auto title = [&](const char* key, std::optional<std::string>& out) {
            std::string_view text;
            const auto error = e[key].get(text);
            if (error == simdjson::NO_SUCH_FIELD) return true;
            if (error) return false;
            out = std::string(text);
            return true;
        };
        if (!title("committedCustom", entry.committed.titles.custom_title) ||
            !title("committedAi", entry.committed.titles.ai_title) || !title("custom", entry.titles.custom_title) ||
            !title("ai", entry.titles.ai_title)) {
            return std::nullopt;
        }
        store.entries_.insert_or_assign(std::string(path), std::move(entry));
    }
    // The text may have been written under a larger limit than the one given here.
    store.evict();
    return store;
}

// ---- the store file -----------------------------------------------------------------------------

std::optional<fs::path> store_folder() {
    // Without a usable XDG_CACHE_HOME the folder falls back to .cache in the home folder; with no
    // home either there is none.
    if (auto cache = support::environment::base_directory("XDG_CACHE_HOME")) return *cache / "orvane";
    const auto home = support::home_dir();
    if (!home) return std::nullopt;
    return *home / ".cache" / "orvane";
}

namespace {

// The folder itself, opened without following a link in its last name and required to be ours.
File open_folder(const fs::path& folder, bool create) {
    // Links in the parent path are followed; only the last name, opened below relative to this
    // handle, must not be one.
    File parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) {
        if (!create || errno != ENOENT) return File();
        // ~/.cache itself may be missing on a fresh account.
        std::error_code error;
        fs::create_directories(folder.parent_path(), error);
        if (error) return File();
        parent = File(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.is_open()) return File();
    }
    const std::string name = folder.filename().native();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    File dir(::openat(parent.fd(), name.c_str(), flags));
    if (!dir.is_open() && create && errno == ENOENT) {
        // Another process may create the folder between the two calls, so EEXIST is fine. The
        // reopening uses the same flags and still refuses a link, and the owner check below covers
        // both ways.
        if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return File();
        dir = File(::openat(parent.fd(), name.c_str(), flags));
    }
    if (!dir.is_open()) return File();
    struct stat st {};
    // The owner is read from the open handle, so the folder checked is the very one that is
    // returned.
    if (::fstat(dir.fd(), &st) != 0 || st.st_uid != ::geteuid()) return File();
    return dir;
}

// What an older version named its temporary: ".<name>.<pid>.<8 hex digits>".
bool is_old_temporary(std::string_view entry, std::string_view name) {
    // The shortest entry that goes on has the leading dot, the name, a dot and one more character,
    // which keeps the index and both substr calls in range.
    if (entry.size() < name.size() + 3 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[1 + name.size()] != '.') {
        return false;
    }
    const std::string_view rest = entry.substr(2 + name.size());
    const auto dot = rest.find('.');
    // For the name "a.json", the entry ".a.json.4321.0a1b2c3d" leaves "4321.0a1b2c3d": the dot is
    // at 4 and 13 - 4 - 1 = 8 digits follow. A further dot fails the digit check.
    if (dot == 0 || dot == std::string_view::npos || rest.size() - dot - 1 != 8) return false;
    const auto digits = [](std::string_view text, bool hex) {
        return std::all_of(text.begin(), text.end(), [hex](char c) {
            return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
        });
    };
    return digits(rest.substr(0, dot), false) && digits(rest.substr(dot + 1), true);
}

}  // namespace

// Any failure gives an empty store with the kind's entry limit, which callers can use like a new
// one. `bytes` is written only on success, so it keeps its earlier value otherwise.
Store load(const fs::path& folder, std::string* bytes, const StoreFile& kind) {
    const Store empty(kind.entries);
    const File dir = open_folder(folder, false);
    if (!dir.is_open()) return empty;
    auto file = support::safe_open::safe_file(dir, kind.name, false);
    if (!file) return empty;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || st.st_uid != ::geteuid()) return empty;
    auto read = support::safe_open::bounded_read(*file, kind.bytes);
    if (!read) return empty;
    auto store = Store::parse(*read, kind.entries);
    if (!store) return empty;
    // Moved out only after parsing, which reads from this same buffer.
    if (bytes) *bytes = std::move(*read);
    return std::move(*store);
}

bool save(const fs::path& folder, const Store& store, const StoreFile& kind) {
    const std::string text = store.serialize();
    // load reads with the same bound, so a larger text is refused before the existing file is
    // touched.
    if (text.size() > kind.bytes) return false;
    const File dir = open_folder(folder, true);
    if (!dir.is_open()) return false;
    support::replace_file::Options options;
    // The rename replaces whatever sits at the name, a link included, never what it points to.
    options.links = support::replace_file::Links::Replace;
    options.old_temporary = [name = kind.name](std::string_view entry) { return is_old_temporary(entry, name); };
    auto replacement = support::replace_file::Replacement::begin_at(dir.fd(), kind.name, options);
    // The steps run in order and stop at the first failure, so a text that was not fully written
    // is never committed.
    if (!replacement || !replacement->write(text) || !replacement->commit()) return false;
    return true;
}

}  // namespace orvane::claude::title_store
