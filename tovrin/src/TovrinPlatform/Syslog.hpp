#pragma once
// The system log on Linux: each line goes to syslog as one message.

#include "TovrinModel/SystemLog.hpp"

namespace tovrin {

class Syslog final : public SystemLog {
public:
    void write(std::string_view line) override;
};

}  // namespace tovrin
