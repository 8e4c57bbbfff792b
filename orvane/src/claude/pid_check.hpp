#pragma once
// Two facts about the process named by a Claude Code registry record: does it exist, and when
// does the record say it started. Used to tell a live record from one left behind by a process
// whose pid the system has since handed to another program.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::claude::pid_check {

// True when a process with this pid runs, whether or not the watcher may signal it; one that
// has ended but is not collected yet (a zombie) does not (support::process::is_running). Pid 0
// and pids above the signed 32-bit range (which kill would read as process groups) are never
// alive.
bool pid_is_alive(std::uint32_t pid);

struct RecordedStart {
    // From "procStart", seconds since the Unix epoch.
    std::optional<std::uint64_t> proc_start_secs;
    // From "startedAt", milliseconds since the Unix epoch.
    std::optional<std::int64_t> started_at_ms;

    // Reads "procStart" and "startedAt" of a registry record; anything missing or malformed is
    // left absent. Never fails.
    static RecordedStart from_record(const nlohmann::json& record);

    // The start the record vouches for, when it says anything usable.
    std::optional<std::uint64_t> effective_start_secs() const;

    // Whether a live process that started at `process_start_secs` is the record's process.
    // A record without an effective start is accepted.
    bool owned_by(std::uint64_t process_start_secs) const;

    bool operator==(const RecordedStart&) const = default;
};

// "Mon Mar  3 09:05:03 2025" read as UTC (runs of blanks count as one); none when it does not
// parse, the weekday disagrees with the date, or it lies before 1970.
std::optional<std::uint64_t> parse_proc_start_text(std::string_view text);

}  // namespace orvane::claude::pid_check
