#pragma once
// Report of a hidden child Claude Code session, listed in the detection diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::claude::hidden_sessions {

enum class HiddenReason : std::uint8_t {
    ChildSessionMarker,
};

std::string_view json_name(HiddenReason reason);

template <class BasicJson>
void to_json(BasicJson& j, const HiddenReason& reason) {
    j = std::string(json_name(reason));
}

struct HiddenClaudeSession {
    // Working folder as text; bytes that are not UTF-8 already replaced by U+FFFD.
    std::optional<std::string> cwd;
    // CLAUDE_PID from the process's environment.
    std::optional<std::uint32_t> parent_claude_pid;
    std::uint32_t pid = 0;
    HiddenReason reason = HiddenReason::ChildSessionMarker;

    bool operator==(const HiddenClaudeSession&) const = default;
};

// All four keys are always present, absent values as null. Keys are inserted in byte order
// so an ordered document prints them the same way as a sorted one.
template <class BasicJson>
void to_json(BasicJson& j, const HiddenClaudeSession& s) {
    j = BasicJson::object();
    j["cwd"] = s.cwd ? BasicJson(*s.cwd) : BasicJson(nullptr);
    j["parentClaudePid"] = s.parent_claude_pid ? BasicJson(*s.parent_claude_pid) : BasicJson(nullptr);
    j["pid"] = s.pid;
    j["reason"] = s.reason;
}

}  // namespace orvane::claude::hidden_sessions

// ---- the scan for hidden child sessions and teammate processes -----------------------------

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "claude/teammates.hpp"

namespace orvane::claude::hidden_sessions {

// What one process showed when its facts were read.
struct ProcessFacts {
    std::optional<std::filesystem::path> executable;
    // argv[0] as text (invalid UTF-8 replaced); absent for an empty command line.
    std::optional<std::string> first_argument;
    std::optional<std::filesystem::path> working_folder;
    std::optional<teammates::TeammateArgs> teammate;
    // CLAUDE_PID of the environment.
    std::optional<std::uint32_t> parent_claude_pid;
    // The owner is known and is the watcher's own real user.
    bool same_user = false;
    // CLAUDE_CODE_CHILD_SESSION of the environment is set, not empty and not "0".
    bool child_session = false;

    // The facts with the two environment markers read from raw "NAME=value" entries; later
    // entries win.
    ProcessFacts with_env(std::span<const std::string> environment) const;

    bool operator==(const ProcessFacts&) const = default;
};

using StartTimes = std::map<std::uint32_t, std::uint64_t>;
using StartTimeReader = std::function<StartTimes(std::span<const std::uint32_t>)>;
using FactsReader = std::function<std::map<std::uint32_t, ProcessFacts>(std::span<const std::uint32_t>)>;

// A process picked as a possible agent-team teammate.
struct TeammateCandidate {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    ProcessFacts facts;
};

// Pids with a key file ("<pid>.key", "<pid>.<anything>.key") but no record ("<pid>.json") among
// the names of the registry folder; ascending, each once.
std::vector<std::uint32_t> pids_without_registry_entry(std::span<const std::string> file_names);

// Facts of the given pids from /proc; pids without a readable process are absent. Of the
// environment only the two marker variables are ever read.
std::map<std::uint32_t, ProcessFacts> read_process_facts(std::span<const std::uint32_t> pids);

// The executable lies (lexically) below a folder where Claude Code is installed.
bool runs_claude_code_binary(const ProcessFacts& facts, const std::filesystem::path& home);

class HiddenSessionScanner {
public:
    HiddenSessionScanner(StartTimeReader start_times, FactsReader facts);

    // Child sessions of the watcher's user that have a key file but no record in the registry
    // folder, ascending by pid. Refreshes the facts cache.
    std::vector<HiddenClaudeSession> scan(const std::filesystem::path& registry_dir,
                                          const std::filesystem::path& home);

    // Processes of the last scan's cache that carry agent-team flags and run an installed Claude
    // Code binary, ascending by pid. Changes nothing.
    std::vector<TeammateCandidate> teammates(const std::filesystem::path& home) const;

    // pid -> (start time, facts; none when the reader did not know the pid).
    using FactsCache = std::map<std::uint32_t, std::pair<std::uint64_t, std::optional<ProcessFacts>>>;
    const FactsCache& facts_cache() const { return cache_; }

private:
    FactsCache cache_;
    StartTimeReader start_times_;
    FactsReader facts_;
};

}  // namespace orvane::claude::hidden_sessions
