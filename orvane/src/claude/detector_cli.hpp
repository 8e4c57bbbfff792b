#pragma once
// The Claude Code backend that trusts Claude Code's own bookkeeping: the registry folder in which
// every running agent keeps "<pid>.json", and the agents listing of `claude agents --json`,
// cached against the registry. Adds the hidden child sessions and agent-team teammates.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>
#include <tl/expected.hpp>

#include "claude/hidden_sessions.hpp"
#include "session/source.hpp"
#include "claude/teammates.hpp"
#include "support/json.hpp"

namespace orvane::claude::detector_cli {

// ---- the registry folder -------------------------------------------------------------------

// One record file as the signature sees it.
struct SignatureEntry {
    // The whole name, ".json" included.
    std::string name;
    // Absent when the file system reports no modification time.
    std::optional<teammates::FileTime> modified;
    std::uint64_t size = 0;

    bool operator==(const SignatureEntry&) const = default;
};

// Record files sorted by name: a cheap test of whether anything in the folder changed.
using RegistrySignature = std::vector<SignatureEntry>;

// File name (with ".json") to the record without its volatile keys.
using RecordMap = std::map<std::string, support::json::Value>;

// One JSON value of any kind; absent when the file is missing, unreadable, not a regular file,
// not UTF-8 or not exactly one JSON value.
std::optional<support::json::Value> read_record(const std::filesystem::path& path);

// Removes the keys that change while an agent works ("status", "statusUpdatedAt", "updatedAt",
// "name", "nameSource", "nameSince") from an object; other values come back unchanged.
support::json::Value without_status_fields(support::json::Value record);

// Absent when the folder cannot be listed. Links are listed with their own time and size.
std::optional<RegistrySignature> registry_signature(const std::filesystem::path& registry_dir);

// Every readable record of the folder (links followed); empty when it cannot be listed.
RecordMap registry_records(const std::filesystem::path& registry_dir);

// ---- the agents listing --------------------------------------------------------------------

// One row of `claude agents --json`.
struct CliAgent {
    std::uint32_t pid = 0;
    std::filesystem::path cwd;
    std::string kind;
    // Milliseconds since the Unix epoch.
    std::int64_t startedAt = 0;
    std::string sessionId;
    std::optional<std::string> name;
    std::optional<std::string> status;

    bool operator==(const CliAgent&) const = default;
};

// The kind of a row that names none: "interactive".
std::string default_kind();

// A background agent in state "blocked" lists no pid; such a row is skipped, not refused.
bool is_known_blocked_background(simdjson::dom::object row);

// The listing's rows in order. Any bad row fails the whole listing with a Parse error.
tl::expected<std::vector<CliAgent>, session::source::SessionDetectorError> parse_cli_agents(std::string_view output);

using hidden_sessions::StartTimeReader;
using hidden_sessions::StartTimes;

// The listing as last fetched, with what is needed to tell whether it still holds.
struct AgentsCache {
    RegistrySignature signature;
    std::vector<CliAgent> agents;
    std::chrono::steady_clock::time_point fetched_at;
    RecordMap records;
    StartTimes start_times;
};

inline constexpr std::chrono::seconds AGENTS_CACHE_TTL{120};
inline constexpr std::chrono::milliseconds AGENTS_COMMAND_TIMEOUT{2000};

// ---- the detection pass --------------------------------------------------------------------

// Start times (whole seconds since the epoch) of the given pids that have a process.
StartTimes process_start_times(std::span<const std::uint32_t> pids);

// The rows whose pid `is_alive` accepts, in order.
std::vector<CliAgent> filter_live_agents(std::vector<CliAgent> agents,
                                         const std::function<bool(std::uint32_t)>& is_alive);

// <Claude Code's folder for home>/projects/<working folder encoded as Claude Code names project folders>,
// whether or not it exists.
std::filesystem::path fallback_path_under(const std::filesystem::path& home, const std::filesystem::path& cwd);

// One teammate process tied to a transcript, during one pass.
struct Claim {
    teammates::TeammateLink link;
    std::filesystem::path working_folder;
    std::filesystem::path project_folder;
    std::string session_id;
    teammates::TranscriptFile transcript;
    std::uint64_t start_time = 0;
    std::uint32_t pid = 0;
};

class CliSessionSource final : public session::source::SessionSource {
public:
    CliSessionSource();

    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect() override;
    std::string_view backend_name() const override { return "cli"; }

    // "sessions" in Claude Code's folder (files::claude_dir); none without one.
    static std::optional<std::filesystem::path> registry_dir();

    // The agents listing, from the cache while the registry and the agents' processes show no
    // change other than busy/idle and name updates, at most 120 seconds after it was fetched.
    tl::expected<std::vector<CliAgent>, session::source::SessionDetectorError> agents_in_registry(
        const std::optional<std::filesystem::path>& registry_dir);

    // Runs `<claude_command> agents --json` within 2 seconds and parses what it prints.
    tl::expected<std::vector<CliAgent>, session::source::SessionDetectorError> run_agents_command() const;

    // Sessions of agent-team teammates whose transcript belongs to them alone and to no session
    // of `sessions`, ascending by pid. Reads the facts that the pass's hidden-session scan left.
    std::vector<session::source::DetectedSession> teammate_sessions(const std::filesystem::path& home,
                                                           std::span<const session::source::DetectedSession> sessions);

    std::string claude_command = "claude";
    std::optional<AgentsCache> agents_cache;
    // Session id to the project folder in which its transcript was found by search.
    std::map<std::string, std::filesystem::path> transcript_dirs;
    StartTimeReader start_time_reader;
    std::function<bool(std::uint32_t)> is_alive;
    hidden_sessions::HiddenSessionScanner hidden_scanner;
    teammates::HeaderCache header_cache;

private:
    std::optional<session::source::DetectedSession> session_for(const CliAgent& row,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const StartTimes& start_times);
    std::filesystem::path transcript_dir_for(const std::string& session_id, const std::filesystem::path& cwd);
};

}  // namespace orvane::claude::detector_cli
