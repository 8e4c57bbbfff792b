/*
 * Appending and copying out share one mutex, so a reader gets a snapshot that later writes leave
 * alone.
 */
#include "TovrinPlatform/CapturingSystemLog.hpp"

namespace tovrin {

void CapturingSystemLog::write(std::string_view line)
{
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> CapturingSystemLog::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace tovrin
