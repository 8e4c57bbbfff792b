/*
 * Finds processes that left a key file in the registry folder but no record, and picks the hidden
 * child sessions and possible teammates among them. A scan turns the folder's names into pids,
 * drops cached facts of processes that ended or whose pid was reused, reads facts for the new pids
 * only and then filters. The teammate list is drawn from the cache that scan leaves behind, so it
 * shows nothing before a first scan. The cache holds facts, not verdicts: the tests against the
 * home folder run again on every call.
 */
#include "claude/hidden_sessions.hpp"

namespace orvane::claude::hidden_sessions {

std::string_view json_name(HiddenReason reason) {
    // The switch has no default, so a compiler that checks enum switches can point at a reason
    // added later; the return below it serves values outside the enum.
    switch (reason) {
        case HiddenReason::ChildSessionMarker:
            return "childSessionMarker";
    }
    return "childSessionMarker";
}

}  // namespace orvane::claude::hidden_sessions

// ---- the scan for hidden child sessions and teammate processes -----------------------------

#include <algorithm>
#include <array>
#include <set>

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <unistd.h>

#include "support/partial_answer.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace orvane::claude::hidden_sessions {

namespace {

namespace fs = std::filesystem;
namespace text = support::text;

// Decimal digits with one optional leading "+", up to 4294967295.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
    // Only one sign is taken off: "+12" gives 12, while "++12", "-12" and a lone "+" give nothing.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the value is at most 4294967295 before the next
        // multiplication and 64 bits cannot overflow.
        if (value > 0xFFFF'FFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `path` lies below `folder` component by component, and the rest is one or more ordinary names.
// Purely lexical: links are not resolved.
bool lies_below(const std::vector<text::PathComponent>& path, const fs::path& folder) {
    const auto base = text::path_components(folder.native());
    // Whole components are compared, so "/usr/local2/x" is not below "/usr/local". The size test
    // rejects the folder itself and also keeps std::equal from reading past the end of the shorter
    // path.
    if (path.size() <= base.size() || !std::equal(base.begin(), base.end(), path.begin())) {
        return false;
    }
    // A ".." in the rest could lead out of the folder again, so one such component is enough to
    // refuse the path.
    return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end(),
                       [](const text::PathComponent& c) { return c.kind == text::ComponentKind::Normal; });
}

// What the answer lacks when the registry folder's key files cannot all be seen.
constexpr std::string_view UNSEEN_KEYS = "the hidden Claude Code sessions and the teammates it tells of are not shown";

// The names in the registry folder; a folder that is there but cannot be listed, or breaks off
// part-way, is said.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        support::partial_answer::say_unreadable(dir, std::error_code(errno, std::system_category()), UNSEEN_KEYS);
        return names;
    }
    while (const dirent* e = support::partial_answer::next_entry(listing, dir, UNSEEN_KEYS)) {
        const std::string_view name = e->d_name;
        // A name with invalid UTF-8 is dropped whole, even when it starts with a pid and ends in
        // ".key".
        if (name == "." || name == ".." || !text::is_valid_utf8(name)) {
            continue;
        }
        names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

constexpr std::string_view CLAUDE_PID = "CLAUDE_PID";
constexpr std::string_view CHILD_SESSION = "CLAUDE_CODE_CHILD_SESSION";

}  // namespace

ProcessFacts ProcessFacts::with_env(std::span<const std::string> environment) const {
    ProcessFacts out = *this;
    for (const auto& entry : environment) {
        if (!text::is_valid_utf8(entry)) {
            // A skipped entry leaves an earlier value of the same marker in place.
            continue;
        }
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string_view name = std::string_view(entry).substr(0, eq);
        const std::string_view value = std::string_view(entry).substr(eq + 1);
        if (name == CLAUDE_PID) {
            // A later value that is not a number clears the earlier one: "CLAUDE_PID=7" followed
            // by "CLAUDE_PID=x" ends with no parent.
            out.parent_claude_pid = parse_pid(value);
        } else if (name == CHILD_SESSION) {
            out.child_session = !value.empty() && value != "0";
        }
    }
    return out;
}

std::vector<std::uint32_t> pids_without_registry_entry(std::span<const std::string> file_names) {
    std::set<std::uint32_t> records;
    std::set<std::uint32_t> keys;
    for (const std::string_view name : file_names) {
        // Everything before ".json" must be the pid, so "12.old.json" is no record for 12, whereas
        // a key file may carry more after the pid.
        if (ends_with(name, ".json")) {
            if (const auto pid = parse_pid(name.substr(0, name.size() - 5))) {
                records.insert(*pid);
            }
        } else if (ends_with(name, ".key")) {
            std::string_view stem = name.substr(0, name.size() - 4);
            // "12.abc.key" has the stem "12.abc", cut at the first dot to "12". Without a dot,
            // find returns npos and the stem stays whole.
            stem = stem.substr(0, stem.find('.'));
            if (const auto pid = parse_pid(stem)) {
                keys.insert(*pid);
            }
        }
    }
    std::vector<std::uint32_t> out;
    // std::set_difference needs both ranges sorted by the same order. The sets give that, and they
    // also fold several key files of one pid into one.
    std::set_difference(keys.begin(), keys.end(), records.begin(), records.end(), std::back_inserter(out));
    return out;
}

std::map<std::uint32_t, ProcessFacts> read_process_facts(std::span<const std::uint32_t> pids) {
    static constexpr std::array<std::string_view, 2> MARKERS{CLAUDE_PID, CHILD_SESSION};
    const auto own_uid = static_cast<std::uint32_t>(::getuid());
    std::map<std::uint32_t, ProcessFacts> out;
    for (auto& process : support::process::read_processes(pids)) {
        ProcessFacts facts;
        if (const auto& exe = process.exe()) {
            facts.executable = fs::path(*exe);
        }
        const auto& argv = process.argv();
        if (!argv.empty()) {
            facts.first_argument = text::lossy_utf8(argv.front());
        }
        if (const auto& cwd = process.cwd()) {
            facts.working_folder = fs::path(*cwd);
        }
        facts.teammate = teammates::parse_argv(argv);
        const auto uid = process.uid();
        // An unknown owner counts as a different user, which keeps the process out of both lists.
        facts.same_user = uid && *uid == own_uid;
        const auto environment = process.environment(MARKERS);
        // When the environment cannot be read, child_session stays false: the process is not
        // reported as a hidden session but can still be a teammate, which is read from its
        // arguments.
        out.emplace(process.pid(),
                    environment ? facts.with_env(*environment) : std::move(facts));
    }
    return out;
}

bool runs_claude_code_binary(const ProcessFacts& facts, const fs::path& home) {
    if (!facts.executable || !facts.executable->is_absolute()) {
        return false;
    }
    const auto exe = text::path_components(facts.executable->native());
    // Both fragments are relative on purpose: joining an absolute path with "/" would replace the
    // prefix instead of extending it.
    static constexpr std::string_view CASK = "Caskroom/claude-code";
    static constexpr std::string_view NPM = "lib/node_modules/@anthropic-ai/claude-code";
    if (lies_below(exe, home / ".local/share/claude/versions") || lies_below(exe, fs::path("/usr/local") / CASK) ||
        lies_below(exe, fs::path("/home/linuxbrew/.linuxbrew") / CASK)) {
        return true;
    }
    for (const fs::path& prefix : {fs::path("/home/linuxbrew/.linuxbrew"), fs::path("/usr/local"), fs::path("/usr"),
                                   home / ".npm-global"}) {
        if (lies_below(exe, prefix / NPM)) {
            return true;
        }
    }
    const fs::path nvm = home / ".nvm/versions/node";
    if (lies_below(exe, nvm)) {
        const auto base = text::path_components(nvm.native());
        // The Node version is the first component below the base, such as "v20" in
        // ".nvm/versions/node/v20/lib/...". The index is in range because lies_below has just
        // shown that the path is longer than the base.
        const auto& version = exe[base.size()];
        return lies_below(exe, nvm / std::string(version.text) / NPM);
    }
    return false;
}

HiddenSessionScanner::HiddenSessionScanner(StartTimeReader start_times, FactsReader facts)
    : start_times_(std::move(start_times)), facts_(std::move(facts)) {}

std::vector<HiddenClaudeSession> HiddenSessionScanner::scan(const fs::path& registry_dir, const fs::path& home) {
    const auto candidates = pids_without_registry_entry(list_names(registry_dir));
    if (candidates.empty()) {
        // With no candidates the cache must be emptied here, or teammates() would go on listing
        // processes from an earlier scan.
        cache_.clear();
        return {};
    }
    const StartTimes starts = start_times_(candidates);
    // A pid alone does not identify a process, as the system reuses it. An entry for pid 41 with
    // start time 1000 is dropped when 41 now shows 2000, and its facts are read afresh below.
    std::erase_if(cache_, [&](const auto& entry) {
        const auto now = starts.find(entry.first);
        return now == starts.end() || now->second != entry.second.first;
    });
    std::vector<std::uint32_t> unknown;
    for (const auto pid : candidates) {
        // A pid without a start time is taken as gone and its facts are not asked for.
        if (starts.contains(pid) && !cache_.contains(pid)) {
            unknown.push_back(pid);
        }
    }
    if (!unknown.empty()) {
        auto facts = facts_(unknown);
        for (const auto pid : unknown) {
            std::optional<ProcessFacts> found;
            if (auto it = facts.find(pid); it != facts.end()) {
                found = std::move(it->second);
            }
            // An empty result is stored too, so a process whose facts could not be had is not
            // asked about again as long as its start time stays the same.
            cache_.insert_or_assign(pid, std::pair{starts.at(pid), std::move(found)});
        }
    }
    std::vector<HiddenClaudeSession> out;
    for (const auto pid : candidates) {
        const auto entry = cache_.find(pid);
        if (entry == cache_.end() || !entry->second.second) {
            continue;
        }
        const ProcessFacts& facts = *entry->second.second;
        // A first argument such as "/opt/tools/claude" is enough for a child session even when the
        // binary lies elsewhere; teammates() does not accept it in place of the install folder.
        const bool claude_first_argument =
            facts.first_argument && text::file_name(*facts.first_argument) == "claude";
        if (!facts.same_user || !facts.child_session ||
            !(runs_claude_code_binary(facts, home) || claude_first_argument)) {
            continue;
        }
        HiddenClaudeSession session;
        if (facts.working_folder) {
            session.cwd = text::lossy_utf8(facts.working_folder->native());
        }
        session.parent_claude_pid = facts.parent_claude_pid;
        session.pid = pid;
        out.push_back(std::move(session));
    }
    return out;
}

std::vector<TeammateCandidate> HiddenSessionScanner::teammates(const fs::path& home) const {
    std::vector<TeammateCandidate> out;
    for (const auto& [pid, entry] : cache_) {
        const auto& facts = entry.second;
        // Teammates need no child marker, so one process can appear both here and in the result of
        // scan().
        if (facts && facts->same_user && facts->teammate && runs_claude_code_binary(*facts, home)) {
            out.push_back({pid, entry.first, *facts});
        }
    }
    return out;
}

}  // namespace orvane::claude::hidden_sessions
