#pragma once
// Where the application writes its plain diagnostic lines. Each call is one
// whole line, written as given.

#include <string_view>

namespace tovrin {

class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(std::string_view line) = 0;
};

}  // namespace tovrin
