// The cost cache file (what its strict reader reads writes back into text that reads the same;
// read a piece at a time it gives what its whole text gives, and read for an answer the same
// records, those the answer needs less of held as stand-ins or left out; the pass over a home
// loads it as it is), and a Claude Code transcript as the cost scan reads it, alone and with a sub-agent's
// file of the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>

#include "cost/cache.hpp"
#include "cost/collect.hpp"
#include "cost/scan.hpp"
#include "fuzz_files.hpp"

namespace cost = orvane::cost;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto cache = cost::decode_cost_cache(bytes)) {
        const auto again = cost::decode_cost_cache(cost::encode_cost_cache(*cache));
        if (!again || !(*again == *cache)) std::abort();
    }

    const auto& scratch = orvane::fuzzing::scratch();
    const fs::path cache_path = scratch.write(cost::COST_CACHE_FILE_NAME, bytes);
    // Read a piece at a time, the file gives what the strict reader of its whole text gives.
    const auto whole = cost::decode_cost_cache(bytes);
    const auto file = cost::read_cost_cache(cache_path);
    const bool usable = whole && whole->version == cost::COST_CACHE_VERSION;
    if (!bytes.empty() && file.found != cost::CostCacheFile::Found::Unreadable) {
        if ((file.found == cost::CostCacheFile::Found::Usable) != usable) std::abort();
        if (usable && !(file.cache == *whole)) std::abort();
    }
    // Read for an answer, it reads or fails as a whole read does; its rows are the whole read's
    // records in order, save those the answer holds otherwise (by date, session and project here,
    // every kind of holding), and its times those of the listed paths (every other path of the
    // file).
    std::unordered_set<std::string_view> listed;
    bool every_other = false;
    for (const auto& [path, seconds] : file.cache.file_mtimes) {
        if ((every_other = !every_other)) listed.insert(path);
    }
    using Use = cost::RecordUse;
    const auto use = [](const cost::RecordFields& r) {
        if (r.date >= "2026-12-01" || r.provider != "claudeCode") return Use::Build;
        if (r.sessionId.starts_with("s")) return Use::StandIn;
        return r.project.size() % 2 == 0 ? Use::Tally : Use::Skip;
    };
    const auto answer = cost::read_cost_cache(cache_path, cost::CacheAnswerFilter{&listed, use});
    if (answer.found != file.found) std::abort();
    if (file.found == cost::CostCacheFile::Found::Usable) {
        if (answer.cache.file_mtimes.size() != listed.size()) std::abort();
        for (const auto& [path, seconds] : answer.cache.file_mtimes) {
            const auto whole_time = file.cache.file_mtimes.find(path);
            if (!listed.contains(path) || whole_time == file.cache.file_mtimes.end() || whole_time->second != seconds) {
                std::abort();
            }
        }
        const auto& rows = answer.cache.sessions;
        const auto& stand_ins = rows.stand_ins();
        std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> tallied;
        std::size_t r = 0;
        std::size_t s = 0;
        for (const auto& record : file.cache.sessions) {
            const Use held_as = use({record.sessionId, record.project, record.provider, record.date});
            const bool next_is_stand_in = s < stand_ins.size() && stand_ins[s].before == r;
            if (next_is_stand_in && (held_as == Use::StandIn || held_as == Use::Tally)) {
                const auto& held = stand_ins[s];
                cost::RecordTable::TimeRoom room;
                const auto& pair = rows.stand_in_project(held);
                const auto tally = rows.stand_in_tally(s++);
                if (rows.text(pair.project) != record.project || rows.text(pair.projectName) != record.projectName ||
                    rows.stand_in_time(held, room) != record.timestamp || held.cost != record.cost ||
                    (tally == cost::RecordTable::NO_TALLY) != (held_as == Use::StandIn) ||
                    (tally != cost::RecordTable::NO_TALLY && rows.text(rows.tallies()[tally].date) != record.date)) {
                    std::abort();
                }
                if (held_as == Use::Tally) {
                    auto& [tokens, count] = tallied[record.date];
                    tokens = cost::add_saturating(tokens, record.totalTokens);
                    ++count;
                }
            } else if (held_as == Use::Skip && (next_is_stand_in || r >= rows.size() || !(rows[r] == record))) {
                // Left out: a stand-in comes before any row, or the row there is another record's.
            } else if (r >= rows.size() || !(rows[r++] == record)) {
                std::abort();
            }
        }
        if (r != rows.size() || s != stand_ins.size() || tallied.size() != rows.tallies().size()) std::abort();
        for (const auto& t : rows.tallies()) {
            const auto expected = tallied.find(std::string(rows.text(t.date)));
            if (expected == tallied.end() || expected->second != std::pair(t.tokens, t.count)) std::abort();
        }
    }
    (void)cost::get_cost_data_in(scratch.root() / "empty-home", cache_path);

    const fs::path transcript = scratch.write("s.jsonl", bytes);
    (void)cost::scan_file(transcript);
    (void)cost::scan_files({{transcript, std::nullopt}, {transcript, std::string("s")}});
    return 0;
}
