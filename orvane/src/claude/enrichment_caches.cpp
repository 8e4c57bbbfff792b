#include "claude/enrichment_caches.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claude/title_store.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::claude::enrichment {

namespace {

namespace json = support::json;

// A map behind a mutex that is not trusted any more once a holder left it by an exception
// (its update may be half done): callers then compute without it.
template <class Map>
struct GuardedCache {
    std::mutex mutex;
    bool poisoned = false;
    Map map;
};

template <class Map>
class CacheLock {
public:
    explicit CacheLock(GuardedCache<Map>& cache)
        : cache_(cache), lock_(cache.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~CacheLock() {
        if (std::uncaught_exceptions() > exceptions_) cache_.poisoned = true;
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    bool poisoned() const { return cache_.poisoned; }
    Map& map() { return cache_.map; }

private:
    GuardedCache<Map>& cache_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

std::atomic<bool> one_shot{false};

struct TitleCache {
    title_store::Store store;
    // The transcripts whose titles were asked for since the last forget_unused_transcripts().
    std::unordered_set<std::string> used;
    // The store file's folder and bytes once a one-shot command loaded it.
    std::optional<std::filesystem::path> folder;
    std::string loaded;
    // When the store file was last written during the pass.
    std::optional<std::chrono::steady_clock::time_point> saved_at;
};

// A one-shot pass writes what it learnt to the store file as it goes, at most this often, so a
// run cut short (the application kills a slow one) leaves the transcripts it finished to the next.
constexpr std::chrono::milliseconds STORE_PROGRESS_INTERVAL{100};

// Writes the store file when it changed; with `throttled`, not within the interval of the last
// write. Called with the cache locked.
void write_store(TitleCache& cache, bool throttled) {
    if (!cache.folder) return;
    const auto now = std::chrono::steady_clock::now();
    if (throttled && cache.saved_at && now - *cache.saved_at < STORE_PROGRESS_INTERVAL) return;
    const std::string bytes = cache.store.serialize();
    if (bytes == cache.loaded) return;
    cache.saved_at = now;
    if (title_store::save(*cache.folder, cache.store)) cache.loaded = bytes;
}

// Never destroyed: a thread still polling at exit must not meet a destroyed cache.
GuardedCache<TitleCache>& native_title_cache() {
    static auto* cache = new GuardedCache<TitleCache>();
    return *cache;
}

GuardedCache<MessageCountMap>& message_count_cache() {
    static auto* cache = new GuardedCache<MessageCountMap>();
    return *cache;
}

template <class Map>
void forget(GuardedCache<Map>& cache, const std::string& key) {
    CacheLock lock(cache);
    if (lock.poisoned()) return;
    if constexpr (std::is_same_v<Map, TitleCache>) {
        lock.map().store.forget(key);
    } else {
        lock.map().erase(key);
    }
}

std::optional<support::cache::File> duplicate(const support::cache::File& file) {
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return support::cache::File(fd);
}

parser::NativeTitles cached_titles(const support::cache::File& file, const std::string& key) {
    auto& cache = native_title_cache();
    CacheLock lock(cache);
    if (!lock.poisoned() && !one_shot.load(std::memory_order_relaxed)) lock.map().used.insert(key);
    if (lock.poisoned()) {
        auto copy = duplicate(file);
        if (!copy) return {};
        auto titles = parser::native_titles_from(std::move(*copy));
        return titles ? *titles : parser::NativeTitles{};
    }
    auto titles = lock.map().store.titles(file, key);
    return titles ? std::move(*titles) : parser::NativeTitles{};
}

std::uint32_t add_counts(std::uint32_t a, std::uint32_t b) { return a + b; }

json::Parser& thread_parser();

bool is_blank_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        if (c < 0x80) return false;
        return support::text::trim_whitespace(line.substr(i)).empty();
    }
    return true;
}

constexpr std::size_t COUNT_READ_SIZE = 1024 * 1024;

// The messages of a run of complete lines, counted as count_messages_in_lines counts the lines
// support::cache::LineBatches gives: without line ends, not blank, valid UTF-8. The lines are
// parsed in place (a run is followed by padding).
std::uint32_t count_messages_in_run(std::string_view run) {
    const bool all_valid = simdjson::validate_utf8(run.data(), run.size());
    json::Parser& parser = thread_parser();
    std::uint32_t count = 0;
    support::lines::for_each_line(run, [&](std::string_view raw, bool) {
        std::string_view line = raw;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (is_blank_line(line)) return true;
        if (!all_valid && !simdjson::validate_utf8(raw.data(), raw.size())) return true;
        auto root = parser.parse_padded(line);
        if (root && counts_as_message(*root)) ++count;
        return true;
    });
    return count;
}

// The count, read once with the title scan when the title store has nothing current for the
// transcript (its titles are then kept for the titles step); nothing when the titles are current
// or the store cannot be used.
std::optional<std::uint32_t> count_with_titles(const support::cache::File& file, const std::string& key) {
    auto& cache = native_title_cache();
    {
        CacheLock lock(cache);
        if (lock.poisoned() || lock.map().store.current(file, key)) return std::nullopt;
    }
    // Read without the lock, so that transcripts counted ahead are read side by side.
    std::uint32_t count = 0;
    support::cache::ContentHash whole;
    auto scan = parser::scan_native_titles_at(file, 0, {}, &whole,
                                              [&](std::string_view run) { count += count_messages_in_run(run); });
    CacheLock lock(cache);
    if (lock.poisoned()) return scan ? std::optional(count) : std::nullopt;
    if (!scan) {
        lock.map().store.forget(key);
        return std::nullopt;
    }
    lock.map().store.record(file, key, std::move(*scan), whole);
    write_store(lock.map(), true);
    return count;
}

// Counts made ahead by count_ahead, each with the stamp of the file it read.
struct CountedAhead {
    support::cache::FileVersion version;
    std::uint64_t device = 0;
    std::uint32_t count = 0;
};

GuardedCache<std::unordered_map<std::string, CountedAhead>>& counted_ahead() {
    static auto* cache = new GuardedCache<std::unordered_map<std::string, CountedAhead>>();
    return *cache;
}

std::uint32_t one_shot_count(const support::cache::File& file, const std::string& key) {
    if (auto count = count_with_titles(file, key)) return *count;
    // The titles are current. Nothing would reuse a count entry: count the runs of whole lines
    // in place, without hashing the transcript for one.
    support::lines::LineReader reader(file.fd(), 0, support::lines::MAX_LINE_BYTES, COUNT_READ_SIZE);
    std::uint32_t count = 0;
    std::string_view run;
    while (reader.next_run(run) == support::lines::LineReader::Step::Line && reader.terminated()) {
        count += count_messages_in_run(run);
    }
    return reader.error() ? 0 : count;
}

std::optional<std::uint32_t> take_counted_ahead(const support::cache::File& file, const std::string& key) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return std::nullopt;
    CacheLock lock(counted_ahead());
    if (lock.poisoned()) return std::nullopt;
    const auto node = lock.map().extract(key);
    if (node.empty()) return std::nullopt;
    const CountedAhead& ahead = node.mapped();
    if (ahead.device != static_cast<std::uint64_t>(st.st_dev) ||
        !(ahead.version == support::cache::FileVersion::from_stat(st))) {
        return std::nullopt;
    }
    return ahead.count;
}

// A polling process's first count of a transcript, read once with the title scan when the title
// store has nothing current for it, as one `list` reads it: the count entry (its prefix hashes
// taken from the same read, plus the head and tail) and the titles both come from that read.
// Nothing when the titles are current or the read fails: the count is then built on its own.
std::optional<support::cache::IncrementalEntry<std::uint32_t>> first_entry(
    const support::cache::File& file, const std::string& key, const support::cache::FileVersion& version,
    std::chrono::steady_clock::time_point now) {
    auto& titles = native_title_cache();
    {
        CacheLock lock(titles);
        if (lock.poisoned() || lock.map().store.current(file, key)) return std::nullopt;
    }
    std::uint32_t count = 0;
    support::cache::ContentHash whole;
    auto scan = parser::scan_native_titles_at(file, 0, {}, &whole,
                                              [&](std::string_view run) { count += count_messages_in_run(run); });
    if (!scan) return std::nullopt;
    const std::uint64_t consumed = scan->committed_end;
    {
        CacheLock lock(titles);
        if (!lock.poisoned()) {
            lock.map().store.record(file, key, std::move(*scan), whole);
            lock.map().used.insert(key);
        }
    }
    support::cache::IncrementalEntry<std::uint32_t> entry;
    if (auto snapshot = support::cache::extend_prefix_snapshot(file, consumed, consumed, whole)) {
        entry.snapshot = *snapshot;
    }
    entry.validated_at = now;
    entry.refreshed_at = now;
    entry.version = version;
    entry.consumed = consumed;
    entry.sample_limit = support::cache::sampling_limit(consumed);
    entry.value = count;
    return entry;
}

// Counts a transcript the message-count cache does not hold yet (count_ahead in a polling
// process), reading `file` by position.
void count_first_ahead(const support::cache::File& file, const std::string& key) {
    auto& cache = message_count_cache();
    {
        CacheLock lock(cache);
        if (lock.poisoned() || lock.map().contains(key)) return;
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return;
    auto entry = first_entry(file, key, support::cache::FileVersion::from_stat(st), std::chrono::steady_clock::now());
    if (!entry) return;
    CacheLock lock(cache);
    if (lock.poisoned() || lock.map().contains(key)) return;
    lock.map().emplace(key, std::move(*entry));
    evict_oldest_message_count_entries(lock.map());
}

std::uint32_t cached_count(const support::cache::File& file, const std::string& key,
                           std::chrono::steady_clock::time_point now) {
    if (one_shot.load(std::memory_order_relaxed)) {
        if (auto count = take_counted_ahead(file, key)) return *count;
        return one_shot_count(file, key);
    }
    auto& cache = message_count_cache();
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        forget(cache, key);
        return 0;
    }
    const support::cache::FileVersion version = support::cache::FileVersion::from_stat(st);

    CacheLock lock(cache);
    if (lock.poisoned()) {
        auto count = support::cache::build_from_line_batches<std::uint32_t>(file, count_messages_in_lines, add_counts);
        return count ? *count : 0;
    }
    auto& map = lock.map();
    std::optional<support::cache::IncrementalEntry<std::uint32_t>> old;
    if (auto node = map.extract(key)) old = std::move(node.mapped());
    if (!old) {
        // First seen: one read for the count and the titles.
        if (auto first = first_entry(file, key, version, now)) {
            const std::uint32_t count = first->value;
            map.insert_or_assign(key, std::move(*first));
            evict_oldest_message_count_entries(map);
            return count;
        }
    }
    auto entry = support::cache::refresh_incremental_entry<std::uint32_t>(
        std::move(old), file, version, now, count_messages_in_lines, add_counts,
        support::cache::PrefixCheckOwner::MessageCount);
    if (!entry) return 0;
    const std::uint32_t count = entry->value;
    map.insert_or_assign(key, std::move(*entry));
    evict_oldest_message_count_entries(map);
    return count;
}

json::Parser& thread_parser() {
    thread_local json::Parser parser;
    return parser;
}

}  // namespace

parser::NativeTitles get_cached_native_titles(const std::filesystem::path& path) {
    auto file = support::cache::open_regular(path);
    if (!file) {
        forget(native_title_cache(), path.native());
        return {};
    }
    return cached_titles(*file, path.native());
}

parser::NativeTitles get_cached_native_titles(const support::cache::File& file, const std::filesystem::path& path) {
    auto copy = duplicate(file);
    if (!copy) {
        forget(native_title_cache(), path.native());
        return {};
    }
    return cached_titles(*copy, path.native());
}

parser::NativeTitles native_titles_in(const support::cache::File& file, const std::filesystem::path& path) {
    return cached_titles(file, path.native());
}

void count_for_one_pass() { one_shot.store(true, std::memory_order_relaxed); }

bool counting_for_one_pass() { return one_shot.load(std::memory_order_relaxed); }

void forget_unused_transcripts(std::chrono::steady_clock::time_point since) {
    if (one_shot.load(std::memory_order_relaxed)) return;
    {
        CacheLock lock(message_count_cache());
        if (!lock.poisoned()) {
            std::erase_if(lock.map(), [&](const auto& item) { return item.second.refreshed_at < since; });
        }
    }
    CacheLock lock(native_title_cache());
    if (lock.poisoned()) return;
    auto& cache = lock.map();
    std::vector<std::string> unused;
    for (const auto& [key, entry] : cache.store.entries()) {
        if (!cache.used.contains(key)) unused.push_back(key);
    }
    for (const auto& key : unused) cache.store.forget(key);
    cache.used.clear();
}

KeptTranscripts kept_transcripts() {
    KeptTranscripts kept;
    {
        CacheLock lock(message_count_cache());
        kept.counts = lock.map().size();
    }
    CacheLock lock(native_title_cache());
    kept.titles = lock.map().store.size();
    return kept;
}

bool count_known(const std::filesystem::path& path) {
    CacheLock lock(message_count_cache());
    return !lock.poisoned() && lock.map().contains(path.native());
}

void count_ahead(std::span<const std::filesystem::path> transcripts) {
    std::vector<AheadTranscript> by_path;
    by_path.reserve(transcripts.size());
    for (const auto& path : transcripts) by_path.push_back({path, nullptr});
    count_ahead(by_path);
}

namespace {

// Runs `read` on each transcript's open file (opening by path one the caller did not open), on
// up to eight threads side by side.
template <class Read>
void read_side_by_side(std::span<const AheadTranscript> transcripts, const Read& read) {
    const std::size_t workers =
        std::min<std::size_t>({transcripts.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < transcripts.size();) {
            const auto& path = transcripts[i].path;
            try {
                std::optional<support::cache::File> opened;
                const support::cache::File* file = transcripts[i].file;
                if (file == nullptr) {
                    auto found = support::cache::open_regular(path);
                    if (!found) continue;
                    opened = std::move(*found);
                    file = &*opened;
                }
                read(*file, path);
            } catch (const std::exception&) {
                // Nothing is lost: the pass reads this transcript itself, where a failure is
                // reported as any other.
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than wanted: the ones there are (and this one) do the rest.
    }
    work();
    for (auto& thread : threads) thread.join();
}

}  // namespace

void count_ahead(std::span<const AheadTranscript> transcripts) {
    if (transcripts.size() < 2) return;
    const bool once = one_shot.load(std::memory_order_relaxed);
    read_side_by_side(transcripts, [once](const support::cache::File& file, const std::filesystem::path& path) {
        if (!once) {
            count_first_ahead(file, path.native());
            return;
        }
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) return;
        CountedAhead ahead{support::cache::FileVersion::from_stat(st), static_cast<std::uint64_t>(st.st_dev),
                           one_shot_count(file, path.native())};
        CacheLock lock(counted_ahead());
        if (!lock.poisoned()) lock.map().insert_or_assign(path.native(), ahead);
    });
}

void titles_ahead(std::span<const AheadTranscript> transcripts) {
    if (!one_shot.load(std::memory_order_relaxed) || transcripts.size() < 2) return;
    auto& cache = native_title_cache();
    read_side_by_side(transcripts, [&](const support::cache::File& file, const std::filesystem::path& path) {
        const std::string& key = path.native();
        // The transcript's entry leaves the store while it is read, so the others are read meanwhile.
        title_store::Store part;
        {
            CacheLock lock(cache);
            if (lock.poisoned() || lock.map().store.current(file, key)) return;
            part = lock.map().store.take(key);
        }
        (void)part.titles(file, key);
        CacheLock lock(cache);
        if (lock.poisoned()) return;
        lock.map().store.merge(std::move(part));
        write_store(lock.map(), true);
    });
}

void load_title_store() {
    const auto folder = title_store::store_folder();
    if (!folder) return;
    CacheLock lock(native_title_cache());
    if (lock.poisoned() || lock.map().folder) return;
    std::string bytes;
    lock.map().store = title_store::load(*folder, &bytes);
    lock.map().folder = *folder;
    lock.map().loaded = std::move(bytes);
}

void save_title_store() {
    CacheLock lock(native_title_cache());
    if (lock.poisoned()) return;
    write_store(lock.map(), false);
}

std::uint32_t count_messages_in_jsonl(const std::filesystem::path& path) { return count_messages_cached(path); }

std::uint32_t count_messages_cached(const std::filesystem::path& path) {
    const auto now = std::chrono::steady_clock::now();
    auto file = support::cache::open_regular(path);
    if (!file) {
        forget(message_count_cache(), path.native());
        return 0;
    }
    return cached_count(*file, path.native(), now);
}

std::uint32_t count_messages_cached(const support::cache::File& file, const std::filesystem::path& path) {
    const auto now = std::chrono::steady_clock::now();
    auto copy = duplicate(file);
    if (!copy) {
        forget(message_count_cache(), path.native());
        return 0;
    }
    return cached_count(*copy, path.native(), now);
}

std::uint32_t count_messages_in(const support::cache::File& file, const std::filesystem::path& path) {
    return cached_count(file, path.native(), std::chrono::steady_clock::now());
}

bool counts_as_message(simdjson::dom::element root) {
    if (root.type() != simdjson::dom::element_type::OBJECT) return false;
    auto fields = json::find_fields<2>(root.get_object().value_unsafe(), {"type", "message"},
                                       json::Duplicates::LastWins);
    if (!fields) return false;
    const auto& type = (*fields)[0].value;
    if (!type || type->type() != simdjson::dom::element_type::STRING) return false;
    const std::string_view kind = type->get_string().value_unsafe();
    if (kind == "assistant") return true;
    if (kind != "user") return false;
    const auto& message = (*fields)[1].value;
    if (message && message->type() == simdjson::dom::element_type::OBJECT) {
        auto content = json::find_fields<1>(message->get_object().value_unsafe(), {"content"},
                                            json::Duplicates::LastWins);
        if (content && (*content)[0].value && (*content)[0].value->type() == simdjson::dom::element_type::STRING &&
            parser::is_system_content((*content)[0].value->get_string().value_unsafe())) {
            return false;
        }
    }
    return true;
}

std::uint32_t count_messages_in_lines(std::span<const std::string_view> lines) {
    json::Parser& parser = thread_parser();
    std::uint32_t count = 0;
    for (std::string_view line : lines) {
        auto root = parser.parse(line);
        if (root && counts_as_message(*root)) ++count;
    }
    return count;
}

bool has_messages(const support::cache::File& file) {
    // The lines a count takes: complete, not blank, valid UTF-8. The first message is nearly
    // always on the first lines: small reads.
    support::lines::LineReader reader(file.fd(), 0, support::lines::MAX_LINE_BYTES, 4096);
    std::string_view line;
    while (reader.next(line) == support::lines::LineReader::Step::Line && reader.terminated()) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (support::text::trim_whitespace(line).empty() || !simdjson::validate_utf8(line.data(), line.size())) continue;
        const std::string_view one[] = {line};
        if (count_messages_in_lines(one) > 0) return true;
    }
    return false;
}

void evict_oldest_message_count_entries(MessageCountMap& map) {
    while (map.size() > MESSAGE_COUNT_CACHE_LIMIT) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->second.refreshed_at < oldest->second.refreshed_at) oldest = it;
        }
        map.erase(oldest);
    }
}

bool is_file_recently_modified(const std::filesystem::path& path, std::uint64_t bound_secs) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // A time the time type cannot hold is no time, so never recent.
    const auto modified = support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!modified) return false;
    const auto now = support::time::now();
    if (*modified > now) return false;
    return static_cast<std::uint64_t>(support::time::seconds_between(*modified, now)) < bound_secs;
}

}  // namespace orvane::claude::enrichment
