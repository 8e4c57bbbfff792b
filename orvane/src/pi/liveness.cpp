/*
 * Decides which transcripts belong to a running Pi process. scan_processes narrows the process
 * table by name and owner, classifies what is left and files the start times by working folder;
 * pi_alive_flags then matches them to transcripts, first within a folder and then across folders.
 * A start time is removed once claimed, so one process cannot keep two transcripts alive. No map
 * means the scan could not tell, while an empty map means it found no Pi.
 */
#include "pi/liveness.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "support/text.hpp"

namespace orvane::pi {

namespace {

namespace text = support::text;
namespace process = support::process;

// Used in two ways: a transcript written less than 10 s ago is alive without a process, and a
// process started up to 10 s after the last write may still claim it.
constexpr std::int64_t RECENT_MS = 10'000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // The sign of b tells the side of the overflow: INT64_MAX - (-1) stays at INT64_MAX, and
    // INT64_MIN - 1 at INT64_MIN.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

// The latest start at or before the transcript's last write plus 10 s is taken from the list
// (sorted ascending) and keeps the transcript alive.
bool claim(std::vector<std::int64_t>& starts, std::int64_t modified_ms) {
    const std::int64_t bound = saturating_add(modified_ms, RECENT_MS);
    // upper_bound finds the first start past the bound, so the one before it is the latest that
    // fits. With starts 1000, 50000 and 70000 and a last write at 45000, the bound is 55000 and
    // 50000 is taken. Erasing keeps the list sorted for the next claim.
    const auto end = std::upper_bound(starts.begin(), starts.end(), bound);
    if (end == starts.begin()) return false;
    starts.erase(end - 1);
    return true;
}

bool names_pi(std::string_view arg) {
    std::string_view last = text::file_name(arg);
    // An argument with no file name part is compared whole.
    if (last.empty()) last = arg;
    return last == "pi";
}

}  // namespace

bool is_pi_candidate_name(std::string_view name) { return name == "pi" || name == "bun" || name == "node"; }

PiProcessClass classify_pi_process(const PiProcessFacts& facts) {
    using Kind = PiProcessClass::Kind;
    const PiProcessClass pi{Kind::Pi, facts.start_ms, facts.cwd};
    if (facts.name == "pi") return pi;
    if (facts.name != "bun" && facts.name != "node") return {};
    // Unknown makes the whole scan inconclusive, so it is kept for the user's own processes.
    if (facts.args.empty()) return facts.current_user ? PiProcessClass{Kind::Unknown, {}, {}} : PiProcessClass{};
    // The second argument covers a script run by its interpreter, as in "node /opt/bin/pi"; later
    // arguments are not looked at.
    if (names_pi(facts.args[0]) || (facts.args.size() >= 2 && names_pi(facts.args[1]))) return pi;
    return {};
}

std::string normalize_cwd(std::string_view cwd) {
    std::string_view trimmed = cwd;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // "/work//" becomes "/work", while "/" would trim to nothing and is returned as given. Process
    // and transcript folders both pass through here, so their keys compare equal.
    return std::string(trimmed.empty() ? cwd : trimmed);
}

std::optional<PiProcessMap> scan_processes(process::ProcessTable& table, const PiNameTest& candidate,
                                           const PiClassifier& classify) {
    table.refresh_all();
    // An empty table cannot be right, as this process itself is running, so it counts as no
    // answer.
    if (table.empty()) return std::nullopt;
    const std::uint32_t me = ::getuid();
    std::vector<process::Pid> examined;
    for (auto& p : table.processes()) {
        const auto& name = p.name();
        if (!name || !text::is_valid_utf8(*name) || !candidate(*name)) continue;
        const auto owner = p.uid();
        // A process of unknown owner stays in.
        if (owner && *owner != me) continue;
        examined.push_back(p.pid());
    }
    // No candidate at all is a firm answer, hence an empty map and not nullopt.
    if (examined.empty()) return PiProcessMap{};
    // Only pids are carried over this second refresh; each process is looked up afresh below,
    // since it may have ended.
    table.refresh(examined);

    PiProcessMap map;
    for (const auto pid : examined) {
        auto* p = table.find(pid);
        if (p == nullptr || !p->name()) continue;  // ended in between
        PiProcessFacts facts;
        facts.name = text::lossy_utf8(*p->name());
        for (const auto& arg : p->argv()) facts.args.push_back(text::lossy_utf8(arg));
        if (const auto& cwd = p->cwd()) facts.cwd = text::lossy_utf8(*cwd);
        // A start of 0 counts as unknown, and seconds too large to turn into milliseconds are
        // capped at INT64_MAX.
        if (const auto secs = p->start_secs(); secs && *secs != 0) {
            facts.start_ms = *secs > static_cast<std::uint64_t>(INT64_MAX / 1000) ? INT64_MAX
                                                                               : static_cast<std::int64_t>(*secs) * 1000;
        }
        const auto owner = p->uid();
        facts.current_user = !owner || *owner == me;
        const auto verdict = classify(facts);
        switch (verdict.kind) {
            case PiProcessClass::Kind::NotPi:
                break;
            case PiProcessClass::Kind::Unknown:
                // One unclear process voids the scan, because leaving it out could mark its live
                // transcript as ended.
                return std::nullopt;
            case PiProcessClass::Kind::Pi:
                // The same holds for a Pi process whose folder is unknown: it cannot be filed
                // under any key.
                if (!verdict.cwd) return std::nullopt;
                map[normalize_cwd(*verdict.cwd)].push_back(verdict.start_ms);
                break;
        }
    }
    return map;
}

std::optional<PiProcessMap> SystemPiProcessProbe::scan() {
    return scan_processes(table_, is_pi_candidate_name, classify_pi_process);
}

void sort_newest_first(std::vector<std::size_t>& indices, std::span<const PiLivenessInput> transcripts) {
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
        return transcripts[a].modified_ms > transcripts[b].modified_ms;
    });
}

std::vector<bool> pi_alive_flags(std::span<const PiLivenessInput> transcripts,
                                 const std::optional<PiProcessMap>& processes, std::int64_t now_ms) {
    if (!processes) return std::vector<bool>(transcripts.size(), true);
    std::vector<bool> flags(transcripts.size(), false);
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
        // At now = 100000 a write at 95000 counts as recent and one at 90000 does not. A time in
        // the future gives a negative difference and counts too.
        if (saturating_sub(now_ms, transcripts[i].modified_ms) < RECENT_MS) flags[i] = true;
        if (transcripts[i].cwd) {
            groups[normalize_cwd(*transcripts[i].cwd)].push_back(i);
        } else {
            flags[i] = true;  // cannot be matched
        }
    }

    // Unknown start times sort first, so they are the last chosen.
    std::map<std::string, std::vector<std::int64_t>> starts;
    for (const auto& [cwd, list] : *processes) {
        auto& out = starts[cwd];
        // INT64_MIN lies within every bound, so any transcript may claim a process of unknown
        // start.
        for (const auto& start : list) out.push_back(start.value_or(INT64_MIN));
        std::sort(out.begin(), out.end());
    }

    for (auto& [cwd, group] : groups) {
        const auto found = starts.find(cwd);
        if (found == starts.end()) continue;
        sort_newest_first(group, transcripts);
        // The newest transcript chooses first. One already flagged as recent still claims its
        // process, which would otherwise be left to keep an older transcript alive.
        for (const std::size_t i : group) {
            if (found->second.empty()) break;
            if (claim(found->second, transcripts[i].modified_ms)) flags[i] = true;
        }
    }

    // Processes no transcript of their own folder claimed may serve any folder.
    std::vector<std::int64_t> rest;
    for (const auto& [cwd, list] : starts) rest.insert(rest.end(), list.begin(), list.end());
    // Each list is sorted, but joined end to end they are not, and claim needs ascending order.
    std::sort(rest.begin(), rest.end());
    std::vector<std::size_t> unmatched;
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
        if (!flags[i] && transcripts[i].cwd) unmatched.push_back(i);
    }
    sort_newest_first(unmatched, transcripts);
    // Again the newest go first, and every claim uses up one leftover process: with two left over,
    // at most two more transcripts become alive.
    for (const std::size_t i : unmatched) {
        if (rest.empty()) break;
        if (claim(rest, transcripts[i].modified_ms)) flags[i] = true;
    }
    return flags;
}

}  // namespace orvane::pi
