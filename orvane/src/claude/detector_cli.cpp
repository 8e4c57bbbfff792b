/*
 * Lists running Claude Code sessions by asking the `claude_command` program for its agents as
 * JSON, then adds teammate sessions taken from the hidden-session scanner. A pass starts in
 * detect(): agents_in_registry supplies the rows, from the cache or a new run, dead processes are
 * filtered out, and session_for turns each remaining row into a session or rejects it. The
 * registry folder serves two ends: its file names, times and sizes decide whether cached rows
 * still hold, and its records add details the rows lack. The source keeps the cached rows, the
 * known transcript folders and the transcript header cache between passes, so the methods that use
 * them change its state. Teammates come last because they are checked against the sessions already
 * found.
 */
#include "claude/detector_cli.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "claude/files.hpp"
#include "claude/detector.hpp"
#include "claude/pid_check.hpp"
#include "support/semver.hpp"
#include "support/child.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace orvane::claude::detector_cli {

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace text = support::text;
using session::source::CliActivity;
using session::source::DetectedSession;
using session::source::SessionDetectorError;

// Keys removed from a record before it is stored or compared, so that a change in these alone does
// not count as a different record. A key added here no longer forces a new run of the command when
// its value changes.
constexpr std::array<std::string_view, 6> VOLATILE_KEYS{"status",   "statusUpdatedAt", "updatedAt",
                                                        "name",     "nameSource",      "nameSince"};

// The size test must come first: for a name of 3 bytes and the suffix ".json" the subtraction 3 -
// 5 would wrap round.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names of the folder's entries that are UTF-8 and end in ".json"; none when it cannot be listed.
std::optional<std::vector<std::string>> record_names(const fs::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        // The view points into the directory entry, which the next readdir may overwrite, so
        // accepted names are copied into the vector.
        if (text::is_valid_utf8(name) && ends_with(name, ".json")) {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string session_name_of(const fs::path& cwd) {
    return text::lossy_utf8(text::file_name(cwd.native()));
}

std::optional<CliActivity> activity_of(const std::optional<std::string>& status) {
    if (!status) {
        return std::nullopt;
    }
    return session::source::enum_from_name<CliActivity>(*status);
}

// Matches exactly. A row without a kind has already been given "interactive" by decode_row, so
// Unknown stands for a kind that was stated but is neither of these two.
session::source::SessionKind kind_of(std::string_view kind) {
    if (kind == "interactive") {
        return session::source::SessionKind::Interactive;
    }
    if (kind == "background") {
        return session::source::SessionKind::Background;
    }
    return session::source::SessionKind::Unknown;
}

// A non-negative integer of a record, as it is (possibly above the 32-bit range).
std::optional<std::uint64_t> record_pid(const json::Value& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto pid = record.find("pid");
    if (pid == record.end()) {
        return std::nullopt;
    }
    if (pid->is_number_unsigned()) {
        return pid->get<std::uint64_t>();
    }
    // A signed value is accepted too, provided it is not negative. The result stays 64 bits wide
    // so that 4294967301 is not cut down to 5 and matched with the row of process 5.
    if (pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(pid->get<std::int64_t>());
    }
    return std::nullopt;
}

// A record that is no object, a missing key and a value that is not text all give none, so callers
// that compare the result with a word treat the three alike.
std::optional<std::string> string_member(const json::Value& record, const char* key) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Keeps the order and any repeats of the rows.
std::vector<std::uint32_t> pids_of(const std::vector<CliAgent>& agents) {
    std::vector<std::uint32_t> pids;
    pids.reserve(agents.size());
    for (const auto& agent : agents) {
        pids.push_back(agent.pid);
    }
    return pids;
}

// Reads the fields by position, in the order of KEYS in parse_cli_agents: 0 pid, 1 cwd, 2 kind, 3
// startedAt, 4 sessionId, 5 name, 6 status. The two must change together. The first field that
// fails ends the decoding, and its error fails the whole listing.
tl::expected<CliAgent, std::string> decode_row(const std::array<json::Field, 7>& f) {
    CliAgent agent;
    auto pid = json::required<std::uint32_t>(f[0]);
    if (!pid) {
        return tl::make_unexpected(pid.error());
    }
    agent.pid = *pid;
    auto cwd = json::required<std::string_view>(f[1]);
    if (!cwd) {
        return tl::make_unexpected(cwd.error());
    }
    agent.cwd = fs::path(std::string(*cwd));
    // Only a missing kind takes the default; one that is present but cannot be read as text is an
    // error.
    if (f[2].value) {
        auto kind = json::get<std::string_view>(*f[2].value, f[2].key);
        if (!kind) {
            return tl::make_unexpected(kind.error());
        }
        agent.kind = std::string(*kind);
    } else {
        agent.kind = default_kind();
    }
    auto started = json::required<std::int64_t>(f[3]);
    if (!started) {
        return tl::make_unexpected(started.error());
    }
    agent.startedAt = *started;
    auto session_id = json::required<std::string_view>(f[4]);
    if (!session_id) {
        return tl::make_unexpected(session_id.error());
    }
    agent.sessionId = std::string(*session_id);
    // Name and status may be absent, in which case the agent's member stays unset. Each pair joins
    // a field position to the member it fills.
    for (const auto& [index, target] : {std::pair{5, &agent.name}, std::pair{6, &agent.status}}) {
        auto value = json::optional<std::string_view>(f[static_cast<std::size_t>(index)]);
        if (!value) {
            return tl::make_unexpected(value.error());
        }
        if (*value) {
            *target = std::string(**value);
        }
    }
    return agent;
}

}  // namespace

// ---- the registry folder -------------------------------------------------------------------

std::optional<json::Value> read_record(const fs::path& path) {
    // Only regular files, never blocking: a named pipe left in the folder must not hang a pass.
    const auto bytes = support::cache::read_regular_file(path);
    // A file that cannot be read and one that does not parse give the same answer, none; callers
    // treat both as having no record.
    if (!bytes) {
        return std::nullopt;
    }
    auto value = json::parse_value(*bytes, json::Duplicates::LastWins);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

// Works on its own copy, so a caller that passes an lvalue keeps its full record. Values that are
// not objects come back unchanged. Both sides of the comparison in agents_in_registry must have
// gone through here, or the removed keys would make them differ.
json::Value without_status_fields(json::Value record) {
    if (record.is_object()) {
        for (const auto key : VOLATILE_KEYS) {
            record.erase(std::string(key));
        }
    }
    return record;
}

// Describes the folder without opening a record: name, modification time and size of each ".json"
// entry. None means the folder could not be opened or listed, while an empty signature means it
// holds no such entries; only the first keeps agents_in_registry from caching.
std::optional<RegistrySignature> registry_signature(const fs::path& registry_dir) {
    const int dir = ::open(registry_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return std::nullopt;
    }
    const support::cache::File dir_handle(dir);
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // a duplicate and `dir` stays open for the fstatat calls in the loop.
    const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return std::nullopt;
    }
    DIR* listing = ::fdopendir(dup);
    if (listing == nullptr) {
        ::close(dup);
        return std::nullopt;
    }
    RegistrySignature signature;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (!text::is_valid_utf8(name) || !ends_with(name, ".json")) {
            continue;
        }
        struct stat st{};
        // Looks the name up relative to the open folder and describes a symbolic link itself, not
        // its target. An entry removed since it was listed is left out, which later shows as a
        // changed signature.
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        signature.push_back({std::string(name),
                             teammates::FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                             static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(listing);
    // readdir promises no order. The cache check compares two signatures index by index, so both
    // have to be sorted by name.
    std::sort(signature.begin(), signature.end(),
              [](const SignatureEntry& a, const SignatureEntry& b) { return a.name < b.name; });
    return signature;
}

// Maps each file name to its record without the volatile keys. An unreadable record is left out,
// so when that file changes later the cache check finds no counterpart and asks the command again.
RecordMap registry_records(const fs::path& registry_dir) {
    RecordMap records;
    const auto names = record_names(registry_dir);
    if (!names) {
        return records;
    }
    for (const auto& name : *names) {
        if (auto record = read_record(registry_dir / name)) {
            records.insert_or_assign(name, without_status_fields(std::move(*record)));
        }
    }
    return records;
}

// ---- the agents listing --------------------------------------------------------------------

std::string default_kind() { return "interactive"; }

// Recognises the one sort of row that may come without a pid. It searches the row again because
// "state" is not among the fields parse_cli_agents collects. A failed search or a value that is
// not text counts as no match.
bool is_known_blocked_background(simdjson::dom::object row) {
    const auto fields = json::find_fields(row, std::array<std::string_view, 2>{"kind", "state"},
                                          json::Duplicates::LastWins);
    if (!fields) {
        return false;
    }
    const auto is = [](const json::Field& field, std::string_view expected) {
        if (!field.value || !field.value->is_string()) {
            return false;
        }
        return field.value->get_string().value_unsafe() == expected;
    };
    return is((*fields)[0], "background") && is((*fields)[1], "blocked");
}

// All or nothing: one bad row fails the listing, so a caller never takes a partial list for a
// complete one. The exception is a blocked background row without a pid, which is skipped.
tl::expected<std::vector<CliAgent>, SessionDetectorError> parse_cli_agents(std::string_view output) {
    json::Parser parser;
    auto root = parser.parse(output);
    if (!root) {
        return tl::make_unexpected(
            SessionDetectorError::parse(root.error() + json::at_position(output, json::problem_offset(output))));
    }
    if (!root->is_array()) {
        return tl::make_unexpected(SessionDetectorError::parse(fmt::format(
            "invalid type: {}, expected a sequence{}", json::describe(*root), json::at_position(output, json::locate(output, std::span<const json::PathStep>())))));
    }
    // The order matters: decode_row and the pid check below pick fields by their index here.
    static constexpr std::array<std::string_view, 7> KEYS{"pid",       "cwd",  "kind",  "startedAt",
                                                          "sessionId", "name", "status"};
    std::vector<CliAgent> agents;
    const simdjson::dom::array rows = root->get_array().value_unsafe();
    std::size_t index = 0;
    for (const simdjson::dom::element element : rows) {
        // Counted before any row is skipped, so error messages give the position in the output: if
        // row 0 is skipped and the third element is bad, the message says row 2.
        const std::size_t i = index++;
        if (!element.is_object()) {
            return tl::make_unexpected(SessionDetectorError::parse(fmt::format("agent row {} is not an object", i)));
        }
        const simdjson::dom::object row = element.get_object().value_unsafe();
        // A repeated key counts with its last occurrence.
        const auto fields = json::find_fields(row, KEYS, json::Duplicates::LastWins);
        if (!fields) {
            return tl::make_unexpected(SessionDetectorError::parse(fmt::format("agent row {}: {}", i, fields.error())));
        }
        const auto& pid = (*fields)[0];
        // Tested before decode_row, which requires a pid and would turn a row that may be skipped
        // into an error.
        if (!pid.value || pid.value->is_null()) {
            if (is_known_blocked_background(row)) {
                continue;
            }
            return tl::make_unexpected(SessionDetectorError::parse(fmt::format("agent row {} is missing pid", i)));
        }
        auto agent = decode_row(*fields);
        if (!agent) {
            return tl::make_unexpected(SessionDetectorError::parse(fmt::format("agent row {}: {}", i, agent.error())));
        }
        agents.push_back(std::move(*agent));
    }
    return agents;
}

// ---- the detection pass --------------------------------------------------------------------

StartTimes process_start_times(std::span<const std::uint32_t> pids) {
    // Start times are in seconds. A process whose start cannot be read has no entry, which
    // session_for takes as unknown and not as a mismatch.
    StartTimes out;
    if (pids.empty()) {
        return out;
    }
    for (auto& process : support::process::read_processes(pids)) {
        if (const auto start = process.start_secs()) {
            out.emplace(process.pid(), *start);
        }
    }
    return out;
}

std::vector<CliAgent> filter_live_agents(std::vector<CliAgent> agents,
                                         const std::function<bool(std::uint32_t)>& is_alive) {
    std::erase_if(agents, [&](const CliAgent& agent) { return !is_alive(agent.pid); });
    return agents;
}

// Builds the path from the name alone and does not check that the folder exists. A working folder
// "/Users/ann/my_app.web" gives "projects/-Users-ann-my-app-web" below Claude Code's folder.
fs::path fallback_path_under(const fs::path& home, const fs::path& cwd) {
    return files::claude_dir_under(home) / "projects" / detector::encode_path_for_matching(cwd);
}

// The scanner and this source get the same start time function, so both measure a process's start
// in the same way. The readers are members that can be replaced by other callables.
CliSessionSource::CliSessionSource()
    : start_time_reader(process_start_times),
      is_alive(pid_check::pid_is_alive),
      hidden_scanner(process_start_times, hidden_sessions::read_process_facts) {}

std::optional<fs::path> CliSessionSource::registry_dir() {
    const auto dir = files::claude_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "sessions";
}

// Only standard output is captured; error output is discarded, so a failure is reported by its
// step or wait status and not by the program's own words.
tl::expected<std::vector<CliAgent>, SessionDetectorError> CliSessionSource::run_agents_command() const {
    support::child::Command command;
    command.program = claude_command;
    command.args = {"agents", "--json"};
    command.stdin_mode = support::child::Stdio::Inherit;
    command.stdout_mode = support::child::Stdio::Pipe;
    command.stderr_mode = support::child::Stdio::Null;
    support::child::RunLimits limits;
    limits.timeout = AGENTS_COMMAND_TIMEOUT;
    auto run = support::child::run(command, limits);
    if (!run) {
        return tl::make_unexpected(SessionDetectorError::cli_failed(
            fmt::format("{}: {}", run.error().step_name(), os_error_text(run.error().code))));
    }
    // Checked before the status, so a run that exceeded the limit is reported as a timeout
    // whatever status it ended with.
    if (run->timed_out) {
        return tl::make_unexpected(SessionDetectorError::timeout(AGENTS_COMMAND_TIMEOUT.count()));
    }
    if (run->status != 0) {
        return tl::make_unexpected(SessionDetectorError::cli_failed(
            fmt::format("exit code ExitStatus(unix_wait_status({}))", run->status)));
    }
    return parse_cli_agents(run->out);
}

// Returns the cached rows, patched where needed, while the registry shows no change that matters,
// and otherwise runs the command and caches its answer. Without a signature there is no way to
// notice changes, so the command runs on each call and nothing is cached.
tl::expected<std::vector<CliAgent>, SessionDetectorError> CliSessionSource::agents_in_registry(
    const std::optional<fs::path>& registry_dir) {
    std::optional<RegistrySignature> signature;
    if (registry_dir) {
        // Taken before the command runs. A record that changes during the run then differs from
        // the stored signature and is noticed on the next pass; a signature taken afterwards would
        // hide that change.
        signature = registry_signature(*registry_dir);
    }
    // The cache is taken out of the member and put back only on success. still_valid may patch
    // some rows before it finds a reason to refuse, and a half-patched cache must not survive. The
    // reset is needed because a moved-from optional still holds a value.
    std::optional<AgentsCache> cache = std::move(agents_cache);
    agents_cache.reset();

    // Runs the cheap tests first: age, then number of records, then names, and only then reads the
    // records that changed. It dereferences `signature`, so the caller must have checked that it
    // is set.
    const auto still_valid = [&](AgentsCache& c) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                          c.fetched_at);
        // The age is cut to whole seconds, so 119.9 seconds still passes and 120 does not.
        if (age.count() > 119) {
            return false;
        }
        // A different count means a record appeared or went, and with it perhaps a session; only
        // the command can give the new rows.
        if (signature->size() != c.signature.size()) {
            return false;
        }
        // Catches a swap that leaves the count alone: 1.json and 2.json against 1.json and 3.json
        // differ at index 1. Doing this for the whole list first avoids reading records for a
        // cache that is refused anyway.
        for (std::size_t i = 0; i < signature->size(); ++i) {
            if ((*signature)[i].name != c.signature[i].name) {
                return false;
            }
        }
        for (std::size_t i = 0; i < signature->size(); ++i) {
            const auto& now = (*signature)[i];
            const auto& then = c.signature[i];
            if (now.modified == then.modified && now.size == then.size) {
                continue;
            }
            // Only a record that switched between busy and idle or got a new name is patched in.
            auto record = read_record(*registry_dir / now.name);
            if (!record) {
                return false;
            }
            const auto status = string_member(*record, "status");
            // Any other status, or none, cannot be patched in and calls for a new run.
            if (status != "busy" && status != "idle") {
                return false;
            }
            const auto name = string_member(*record, "name");
            const auto pid = record_pid(*record);
            if (!pid) {
                return false;
            }
            const auto cached = c.records.find(now.name);
            // With the volatile keys removed, the record must equal the one stored at the last
            // run. A different session id in the same file, for example, fails here, since the
            // cached row would describe the earlier session.
            if (cached == c.records.end() || !json::equal(cached->second, without_status_fields(*record))) {
                return false;
            }
            // The row is found by the pid written in the record, not by the file name.
            const auto row = std::find_if(c.agents.begin(), c.agents.end(),
                                          [&](const CliAgent& agent) { return agent.pid == *pid; });
            if (row == c.agents.end()) {
                return false;
            }
            row->status = status;
            // A record without a name clears the cached one.
            row->name = name;
        }
        // Storing the new signature spares the patched records another read on the next pass.
        // `fetched_at` stays as it was, so patches cannot prolong the life of the rows beyond the
        // age limit.
        c.signature = *signature;
        // A pid can be handed to a new process while the registry file stays the same; its
        // different start time makes the maps unequal. With no rows there is nothing to compare,
        // and no process is read.
        if (!c.agents.empty() && start_time_reader(pids_of(c.agents)) != c.start_times) {
            return false;
        }
        return true;
    };

    // The order of the tests matters, as still_valid relies on the signature and the cache being
    // present.
    if (signature && cache && still_valid(*cache)) {
        // Copied, because the cache itself goes back into the member on the next line.
        auto rows = cache->agents;
        agents_cache = std::move(cache);
        return rows;
    }
    cache.reset();

    RecordMap records;
    if (registry_dir) {
        records = registry_records(*registry_dir);
    }
    auto rows = run_agents_command();
    // The member was emptied above, so after a failure the next call runs the command again and
    // does not fall back on old rows.
    if (!rows) {
        return tl::make_unexpected(rows.error());
    }
    if (signature) {
        AgentsCache fresh;
        fresh.signature = std::move(*signature);
        fresh.agents = *rows;
        fresh.fetched_at = std::chrono::steady_clock::now();
        fresh.records = std::move(records);
        if (!rows->empty()) {
            fresh.start_times = start_time_reader(pids_of(*rows));
        }
        agents_cache = std::move(fresh);
    }
    return rows;
}

// Tries the remembered folder, then the one named after the working folder, then each project
// folder, and at last returns the second of these even though no transcript was found there. The
// cheap guesses come first because the search lists the whole projects folder.
fs::path CliSessionSource::transcript_dir_for(const std::string& session_id, const fs::path& cwd) {
    const fs::path base = support::home_dir().value_or(fs::path("/"));
    const fs::path projects = files::claude_dir_under(base) / "projects";
    // The id comes from another program's output: one that could leave the projects folder is
    // never joined to a path.
    if (!files::is_safe_session_id(session_id)) {
        return fallback_path_under(base, cwd);
    }
    const std::string file_name = session_id + ".jsonl";
    std::error_code ec;
    // A remembered folder is checked on each use, since the transcript may have been moved or
    // deleted; a stale entry is dropped and the search starts afresh.
    if (const auto known = transcript_dirs.find(session_id); known != transcript_dirs.end()) {
        if (fs::is_regular_file(known->second / file_name, ec)) {
            return known->second;
        }
        transcript_dirs.erase(known);
    }
    const fs::path encoded = projects / detector::encode_path_for_matching(cwd);
    if (fs::is_regular_file(encoded / file_name, ec)) {
        transcript_dirs.insert_or_assign(session_id, encoded);
        return encoded;
    }
    // The transcript is looked for in every project folder; one the listing could not show is
    // said.
    constexpr std::string_view UNFOUND =
        "a session whose transcript lies in a folder not named after its working folder is shown without its messages";
    // `ec` may still hold an error from the file checks above. The constructor clears it on
    // success, so the test below speaks only of the listing.
    fs::directory_iterator it(projects, ec);
    if (ec) {
        support::partial_answer::say_unreadable(projects, ec, UNFOUND);
        return fallback_path_under(base, cwd);
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path candidate = it->path();
        // A separate error code, so that one entry that cannot be examined does not pass for a
        // failure of the listing, which is judged from `ec` after the loop.
        std::error_code entry_ec;
        if (fs::is_directory(candidate, entry_ec) && fs::is_regular_file(candidate / file_name, entry_ec)) {
            transcript_dirs.insert_or_assign(session_id, candidate);
            return candidate;
        }
    }
    // A read that fails part-way ends the listing as its end would, the error kept.
    if (ec) {
        support::partial_answer::say_cut_short(projects, ec, UNFOUND);
    } else {
        support::partial_answer::readable(projects);
    }
    // The guess is not stored in `transcript_dirs`, so a transcript that appears later is still
    // found by a later call.
    return fallback_path_under(base, cwd);
}

// Builds a session from a row and completes it with the registry record of the same pid. None
// means the row is to be left out: its pid belongs to another process now, or the session was
// started through one of the two SDK entry points. A missing record is no reason to reject a row.
std::optional<DetectedSession> CliSessionSource::session_for(const CliAgent& row,
                                                             const std::optional<fs::path>& home,
                                                             const StartTimes& start_times) {
    std::optional<json::Value> record;
    if (home) {
        record = read_record(files::claude_dir_under(*home) / "sessions" / fmt::format("{}.json", row.pid));
    }
    std::optional<std::string> entrypoint;
    std::optional<support::SemVer> version;
    pid_check::RecordedStart recorded;
    bool derived_name = false;
    if (record) {
        entrypoint = string_member(*record, "entrypoint");
        if (const auto text = string_member(*record, "version")) {
            version = support::parse_semver(*text);
        }
        recorded = pid_check::RecordedStart::from_record(*record);
        derived_name = string_member(*record, "nameSource") == "derived";
    }
    // The record's own start is preferred; the row's fills in when the record is missing or has
    // none, so there is a start to compare with the process.
    if (!recorded.started_at_ms) {
        recorded.started_at_ms = row.startedAt;
    }
    // Only a start time that was read and does not fit rejects the row. When the process's start
    // is unknown the row is kept.
    if (const auto start = start_times.find(row.pid); start != start_times.end() && !recorded.owned_by(start->second)) {
        return std::nullopt;
    }
    if (entrypoint == "sdk-ts" || entrypoint == "sdk-py") {
        return std::nullopt;
    }

    DetectedSession session;
    session.provider = session::source::SessionProvider::ClaudeCode;
    session.surface = session::source::SessionSurface::ClaudeCode;
    session.kind = kind_of(row.kind);
    session.agent_kind = session::source::AgentKind::Root;
    session.session_id = row.sessionId;
    session.session_name = session_name_of(row.cwd);
    session.cwd = row.cwd;
    session.transcript_dir = transcript_dir_for(row.sessionId, row.cwd);
    session.pid = row.pid;
    session.started_at_ms = row.startedAt;
    if (const auto start = start_times.find(row.pid); start != start_times.end()) {
        session.pid_start_secs = start->second;
    }
    session.cli_activity = activity_of(row.status);
    // Strictly later than 2.1.211: version 2.1.212 gives true, while 2.1.211 itself and a missing
    // or unreadable version give false.
    session.cli_status_trusted = version && *version > support::SemVer{2, 1, 211};
    session.can_open = true;
    session.can_stop = true;
    session.can_rename = true;
    session.entrypoint = entrypoint;
    // A name the record marks as derived is not passed on as official, and `official_name` stays
    // unset.
    if (!derived_name) {
        session.official_name = row.name;
    }
    return session;
}

// A failed listing ends the pass with its error, before any scan for hidden sessions or teammates.
tl::expected<session::source::Detection, SessionDetectorError> CliSessionSource::detect() {
    const auto registry = registry_dir();
    auto listed = agents_in_registry(registry);
    if (!listed) {
        return tl::make_unexpected(listed.error());
    }
    // Applied to cached rows as well, since a process can end without its record changing. The
    // cache has its own copy of the rows and is not shortened by this.
    const auto live = filter_live_agents(std::move(*listed), is_alive);
    const auto home = support::home_dir();
    StartTimes start_times;
    if (!live.empty()) {
        start_times = start_time_reader(pids_of(live));
    }

    session::source::Detection detection;
    for (const auto& row : live) {
        if (auto session = session_for(row, home, start_times)) {
            detection.sessions.push_back(std::move(*session));
        }
    }
    const auto registry_again = registry_dir();
    // Without a home or registry folder the sessions found so far are still returned, with no
    // hidden count and no teammates.
    if (!home || !registry_again) {
        return detection;
    }
    detection.diagnostics.hidden_claude_sessions = hidden_scanner.scan(*registry_again, *home);
    // Collected in a vector of its own: the call views `detection.sessions` through a span, which
    // appending to that vector could invalidate.
    auto teammates = teammate_sessions(*home, detection.sessions);
    for (auto& session : teammates) {
        detection.sessions.push_back(std::move(session));
    }
    return detection;
}

// Works in two steps: first each teammate process claims at most one transcript, then only the
// claims that no other process shares and no known session covers become sessions.
std::vector<DetectedSession> CliSessionSource::teammate_sessions(const fs::path& home,
                                                                 std::span<const DetectedSession> sessions) {
    std::set<std::string> known;
    for (const auto& session : sessions) {
        if (session.session_id) {
            known.insert(*session.session_id);
        }
    }
    const fs::path projects = files::claude_dir_under(home) / "projects";
    std::set<fs::path> seen;
    std::vector<Claim> claims;
    for (const auto& candidate : hidden_scanner.teammates(home)) {
        if (!candidate.facts.teammate) {
            continue;
        }
        const auto& args = *candidate.facts.teammate;
        const auto linked = teammates::link_for(home, args, candidate.facts.working_folder);
        if (!linked) {
            continue;
        }
        // Folders are tried in the order given and the first with a matching transcript wins; the
        // break keeps a process from making a second claim.
        for (const auto& folder : linked->candidate_folders) {
            const fs::path project = fallback_path_under(home, folder);
            auto found = teammates::find_transcript(project, projects, args, candidate.start_time, header_cache, seen);
            if (found) {
                claims.push_back({linked->link, folder, project, std::move(found->session_id),
                                  std::move(found->transcript), candidate.start_time, candidate.pid});
                break;
            }
        }
    }
    // `seen` is passed to each search, so this has to wait until all candidates are done; earlier,
    // the paths of later ones would be missing from it.
    header_cache.retain(seen);

    // Counted in full before any session is built. If two processes claim the same id its count is
    // 2 and both are dropped, because the claims do not tell which one owns it; deciding while
    // collecting would let the first through.
    std::map<std::string, std::size_t> claimed;
    for (const auto& claim : claims) {
        ++claimed[claim.session_id];
    }
    std::vector<DetectedSession> out;
    for (auto& claim : claims) {
        if (claimed[claim.session_id] != 1 || known.contains(claim.session_id)) {
            continue;
        }
        DetectedSession session;
        session.provider = session::source::SessionProvider::ClaudeCode;
        session.surface = session::source::SessionSurface::ClaudeCode;
        session.kind = session::source::SessionKind::Interactive;
        session.agent_kind = session::source::AgentKind::Root;
        session.session_id = claim.session_id;
        session.session_name = session_name_of(claim.working_folder);
        session.cwd = claim.working_folder;
        session.transcript_dir = claim.project_folder;
        session.pid = claim.pid;
        // Whole seconds to milliseconds; absent rather than wrapped for an impossible start.
        if (claim.start_time <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) {
            session.started_at_ms = static_cast<std::int64_t>(claim.start_time) * 1000;
        }
        session.pid_start_secs = claim.start_time;
        // The name is copied before the link is moved from on the next line; the other order would
        // read a moved-from string.
        session.agent_nickname = claim.link.agent_name;
        session.teammate = std::move(claim.link);
        session.teammate_transcript = std::move(claim.transcript);
        out.push_back(std::move(session));
    }
    return out;
}

}  // namespace orvane::claude::detector_cli
