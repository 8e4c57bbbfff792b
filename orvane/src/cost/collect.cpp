#include "cost/collect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "claude/files.hpp"
#include "codex/archive.hpp"
#include "cost/cache.hpp"
#include "cost/codex_records.hpp"
#include "cost/scan.hpp"
#include "pi/cost_records.hpp"
#include "support/debug_log.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::cost {
namespace fs = std::filesystem;

namespace {

bool is_transcript_name(const std::string& name) {
    const auto dot = name.rfind('.');
    // A name that is only ".jsonl" has no extension.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view stem(name.data(), dot);
    if (std::string_view(name).substr(dot + 1) != "jsonl") return false;
    if (!support::text::is_valid_utf8(stem)) return false;
    return !stem.starts_with("agent-") && stem.find('-') != std::string_view::npos;
}

// A folder itself, not a link to one.
constexpr std::string_view UNLISTED_COSTS = "the costs its transcripts added since they were last read are missing from this answer";

bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "agent-<id>.jsonl" regular files (no links) of a sub-agents folder, in listing order.
std::vector<fs::path> subagent_files(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!is_real_folder(folder)) return out;
    std::error_code ec;
    fs::directory_iterator files(folder, ec);
    if (ec) {
        support::partial_answer::say_unreadable(folder, ec, UNLISTED_COSTS);
        return out;
    }
    for (const fs::directory_iterator end; files != end; files.increment(ec)) {
        const std::string name = files->path().filename().string();
        if (!name.starts_with("agent-") || !name.ends_with(".jsonl") || !support::text::is_valid_utf8(name)) continue;
        struct stat st {};
        if (::lstat(files->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(files->path());
    }
    // A read that fails part-way ends the listing as its end would, the error kept.
    if (ec) support::partial_answer::say_cut_short(folder, ec, UNLISTED_COSTS);
    return out;
}

std::uint64_t own_mtime(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::uint64_t now_second() {
    const auto now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Cache step: fresh records replace every cached record of their sessions, and each listed
// transcript gets the time it was listed with. A transcript the scan could not read holds no
// records in the cache: it gets no time, and loses the one it had, so the next run reads it again
// (and says it again while it still cannot be read).
void update_cache(CostCache& cache, std::vector<SessionCostRecord> fresh, const std::vector<ListedTranscript>& rescanned,
                  const std::vector<ListedTranscript>& listed, const std::vector<fs::path>& unread,
                  std::uint64_t listing_second) {
    std::unordered_set<std::string_view> sessions;
    for (const auto& r : fresh) sessions.insert(r.sessionId);
    cache.sessions.keep_if(
        [&](const RecordTable::Row& r) { return !sessions.contains(cache.sessions.text(r.sessionId)); });
    for (const auto& r : fresh) cache.sessions.push_back(r);
    const std::unordered_set<fs::path::string_type> not_read = [&] {
        std::unordered_set<fs::path::string_type> paths;
        for (const auto& path : unread) paths.insert(path.native());
        return paths;
    }();
    for (const auto& t : rescanned) {
        if (not_read.contains(t.path.native())) {
            cache.file_mtimes.erase(t.key);
        } else {
            cache.file_mtimes[t.key] = recorded_mtime(t.mtime, listing_second);
        }
    }
    for (const auto& t : listed) {
        if (!not_read.contains(t.path.native())) cache.file_mtimes.try_emplace(t.key, recorded_mtime(t.mtime, listing_second));
    }
}

}  // namespace

// What a folder of transcripts that cannot be looked into takes from the answer: what its
// transcripts added since a run last read them (the cache keeps what was read then).
std::vector<ListedTranscript> list_transcripts(const fs::path& projects_dir) {
    std::vector<ListedTranscript> out;
    std::size_t units = 0;
    std::error_code ec;
    fs::directory_iterator projects(projects_dir, ec);
    if (ec) {
        support::partial_answer::say_unreadable(projects_dir, ec, UNLISTED_COSTS);
        return out;
    }
    for (const fs::directory_iterator end; projects != end; projects.increment(ec)) {
        std::error_code kind;
        if (!projects->is_directory(kind)) continue;  // follows links
        // Each session's files, its transcript and its sub-agents', make one unit.
        std::unordered_map<std::string, std::size_t> unit_of;
        const auto unit = [&](const std::string& session) {
            return unit_of.try_emplace(session, units).second ? units++ : unit_of[session];
        };
        std::error_code list_error;
        fs::directory_iterator files(projects->path(), list_error);
        if (list_error) {
            support::partial_answer::say_unreadable(projects->path(), list_error, UNLISTED_COSTS);
            continue;
        }
        for (; files != end; files.increment(list_error)) {
            const auto& path = files->path();
            const std::string name = path.filename().string();
            if (is_transcript_name(name)) {
                const std::string stem = name.substr(0, name.size() - std::string_view(".jsonl").size());
                out.push_back({support::text::lossy_utf8(path.string()), path, own_mtime(path), std::nullopt, unit(stem)});
            } else if (is_real_folder(path) && claude::files::is_safe_session_id(name) &&
                       support::text::is_valid_utf8(name)) {
                for (auto& file : subagent_files(path / "subagents")) {
                    out.push_back({support::text::lossy_utf8(file.string()), file, own_mtime(file), name, unit(name)});
                }
            }
        }
        // A read that fails part-way ends a listing as its end would, the error kept.
        if (list_error) support::partial_answer::say_cut_short(projects->path(), list_error, UNLISTED_COSTS);
    }
    if (ec) support::partial_answer::say_cut_short(projects_dir, ec, UNLISTED_COSTS);
    return out;
}

std::uint64_t recorded_mtime(std::uint64_t mtime, std::uint64_t listing_second) {
    return mtime == listing_second && mtime > 0 ? mtime - 1 : mtime;
}

unsigned scan_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : std::min(n, 4u);
}

std::vector<SessionCostRecord> scan_transcripts(const std::vector<ListedTranscript>& transcripts, unsigned workers,
                                                std::vector<fs::path>* unread) {
    // The units in order of first appearance, each with its session's own transcript first.
    std::vector<std::vector<TranscriptFile>> units;
    std::unordered_map<std::size_t, std::size_t> index;
    for (const auto& t : transcripts) {
        const auto [it, added] = index.try_emplace(t.unit, units.size());
        if (added) units.emplace_back();
        auto& files = units[it->second];
        TranscriptFile file{t.path, t.session};
        if (t.session) {
            files.push_back(std::move(file));
        } else {
            const auto first_subagent = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.session.has_value(); });
            files.insert(first_subagent, std::move(file));
        }
    }
    // Each worker takes the next unit and fills that unit's own slot, so no lock is needed and the
    // records come out in listing order, the same on every run.
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<SessionCostRecord>> slots(units.size());
    std::vector<std::vector<fs::path>> unread_slots(units.size());
    const auto work = [&] {
        while (true) {
            const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= units.size()) return;
            try {
                slots[at] = scan_files(units[at], &unread_slots[at]);
            } catch (const std::exception& e) {
                // The unit adds nothing, and none of its files was read; the others are still scanned.
                support::debug_log::debug_log(support::LogLevel::Warning,
                                              "cost scan of " + units[at].front().path.string() + " failed: " + e.what());
                unread_slots[at].clear();
                for (const auto& file : units[at]) unread_slots[at].push_back(file.path);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(workers, 1u); ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error& e) {
            // Fewer threads only make the pass slower.
            support::debug_log::debug_log(support::LogLevel::Warning, std::string("cost scan thread: ") + e.what());
            break;
        }
    }
    work();
    for (auto& t : threads) t.join();
    std::vector<SessionCostRecord> results;
    for (auto& slot : slots) {
        results.insert(results.end(), std::make_move_iterator(slot.begin()), std::make_move_iterator(slot.end()));
    }
    if (unread) {
        for (auto& slot : unread_slots) unread->insert(unread->end(), slot.begin(), slot.end());
    }
    return results;
}

namespace {

// The listed transcripts to scan again: a new or changed file rescans its whole unit, as the fresh
// records replace all of the session's.
std::vector<ListedTranscript> rescan_list(const CostCache& cache, const std::vector<ListedTranscript>& listed) {
    std::unordered_set<std::size_t> changed;
    for (const auto& t : listed) {
        const auto recorded = cache.file_mtimes.find(t.key);
        if (recorded == cache.file_mtimes.end() || t.mtime > recorded->second) changed.insert(t.unit);
    }
    std::vector<ListedTranscript> rescan;
    for (const auto& t : listed) {
        if (changed.contains(t.unit)) rescan.push_back(t);
    }
    return rescan;
}

}  // namespace

tl::expected<RecordTable, std::string> collect_cost_records_in(const fs::path& home, const fs::path& cache_path,
                                                               const RecordUses* uses) {
    CostCacheFile loaded;
    std::uint64_t listing_second = 0;
    std::vector<ListedTranscript> listed;
    if (uses == nullptr) {
        loaded = read_cost_cache(cache_path);
        listing_second = now_second();
        listed = list_transcripts(claude::files::claude_dir_under(home) / "projects");
    } else {
        // The times of the transcripts there now are all the change test asks of the cache.
        listing_second = now_second();
        listed = list_transcripts(claude::files::claude_dir_under(home) / "projects");
        std::unordered_set<std::string_view> paths;
        for (const auto& t : listed) paths.insert(t.key);
        loaded = read_cost_cache(cache_path, CacheAnswerFilter{&paths, *uses});
    }
    std::vector<ListedTranscript> rescan = rescan_list(loaded.cache, listed);
    if (!rescan.empty() && uses != nullptr) {
        // The cache is to be stored: it is read whole, every record and time it holds kept.
        loaded = read_cost_cache(cache_path);
        rescan = rescan_list(loaded.cache, listed);
    }
    CostCache& cache = loaded.cache;
    if (!rescan.empty()) {
        std::vector<fs::path> unread;
        auto fresh = scan_transcripts(rescan, scan_workers(), &unread);
        update_cache(cache, std::move(fresh), rescan, listed, unread, listing_second);
        const auto stored = store_cost_cache(cache_path, loaded);
        say_what_the_answer_lacks(cache_path, loaded, &stored);
    } else {
        say_what_the_answer_lacks(cache_path, loaded, nullptr);
    }

    RecordTable records = std::move(cache.sessions);
    for (const auto& r : codex_cost_records(codex::archive::load_default_listing(home))) records.push_back(r);
    for (const auto& r : pi::pi_cost_records(home)) records.push_back(r);
    return records;
}

tl::expected<CostData, std::string> get_cost_data_in(const fs::path& home, const fs::path& cache_path) {
    auto records = collect_cost_records_in(home, cache_path);
    if (!records) return tl::make_unexpected(std::move(records.error()));
    return aggregate(records->records());
}

namespace {

// Says that a cost cache kept in ~/.claude is not the one read, unless it is the same file.
void say_cache_left_behind(const fs::path& home, const fs::path& used) {
    const fs::path behind = home / ".claude" / COST_CACHE_FILE_NAME;
    struct stat left {};
    if (::lstat(behind.c_str(), &left) != 0) return;
    struct stat current {};
    if (::stat(used.c_str(), &current) == 0 && ::stat(behind.c_str(), &left) == 0 && current.st_dev == left.st_dev &&
        current.st_ino == left.st_ino)
        return;
    support::partial_answer::say(behind, "is not read while CLAUDE_CONFIG_DIR names " + used.parent_path().string(),
                                 "the costs it keeps of Claude Code transcripts, those removed since among them, are "
                                 "missing from this answer; it is left as it is");
}

}  // namespace

tl::expected<RecordTable, std::string> collect_cost_records(const RecordUses* uses) {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    // The cache lives in Claude Code's folder, wherever CLAUDE_CONFIG_DIR puts it. One kept in
    // ~/.claude before holds records that exist nowhere else: it is left as it is, and said.
    const fs::path cache_path = claude::files::claude_dir_under(*home) / COST_CACHE_FILE_NAME;
    if (cache_path != *home / ".claude" / COST_CACHE_FILE_NAME) say_cache_left_behind(*home, cache_path);
    return collect_cost_records_in(*home, cache_path, uses);
}

tl::expected<CostData, std::string> get_cost_data() {
    auto records = collect_cost_records();
    if (!records) return tl::make_unexpected(std::move(records.error()));
    return aggregate(records->records());
}

}  // namespace orvane::cost
