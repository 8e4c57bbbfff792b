#pragma once
// A system log that keeps every line in memory, so tests can read back the
// exact texts that were logged.

#include "TovrinModel/SystemLog.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tovrin {

class CapturingSystemLog final : public SystemLog {
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tovrin
