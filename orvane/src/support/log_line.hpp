#pragma once
// One log line: "<time> <LEVEL> <target>: <message>", line breaks in the message escaped.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace orvane::support {

// The one scale of the watcher's log, most severe first.
enum class LogLevel : std::uint8_t { Error, Warning, Info, Debug };

}  // namespace orvane::support

namespace orvane::support::log_line {

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(LogLevel level);

std::string format_line(support::time::Timestamp time, LogLevel level, std::string_view target,
                        std::string_view message);

// Writes the line and a line feed to standard error in one write call.
void write(LogLevel level, std::string_view target, std::string_view message);

}  // namespace orvane::support::log_line
