#include "support/log_line.hpp"

#include <unistd.h>

namespace orvane::support::log_line {

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warning: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: break;
    }
    return "DEBUG";
}

std::string format_line(support::time::Timestamp time, LogLevel level, std::string_view target,
                        std::string_view message) {
    std::string line = support::time::format_log_time(time);
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
    line.reserve(line.size() + message.size());
    for (const char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line;
}

void write(LogLevel level, std::string_view target, std::string_view message) {
    auto line = format_line(support::time::now(), level, target, message);
    line += '\n';
    // One write call keeps lines from different threads whole; a failed write is ignored.
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace orvane::support::log_line
