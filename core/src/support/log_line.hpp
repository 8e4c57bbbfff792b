#pragma once
// One log line: "<time> <LEVEL> <target>: <message>", line breaks in the message escaped.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace orvane::support::log_line {

// 0 "ERROR", 1 "WARN", 2 "INFO", 3 "DEBUG".
std::string_view level_name(std::uint8_t level);

std::string format_line(support::time::Timestamp time, std::uint8_t level, std::string_view target,
                        std::string_view message);

// Writes the line and a line feed to standard error in one write call.
void write(std::uint8_t level, std::string_view target, std::string_view message);

}  // namespace orvane::support::log_line
