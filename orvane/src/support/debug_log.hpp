#pragma once
// The watcher's diagnostic log: the last 500 entries in memory, each also written to standard
// error as one line unless the process runs quiet. There is no log file.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_line.hpp"

namespace orvane::support::debug_log {

struct LogEntry {
    std::string time;     // RFC 3339, UTC
    LogLevel level;
    std::string message;
};

inline constexpr std::size_t LOG_CAPACITY = 500;

// Set once by the command runner before any command; never reset.
extern std::atomic<bool> QUIET_MODE;

void debug_log(LogLevel level, std::string_view message);

// A copy of the ring, oldest first. Nothing in the commands reads it back; tests do.
std::vector<LogEntry> entries();

}  // namespace orvane::support::debug_log
