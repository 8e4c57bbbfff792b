#pragma once
// Carries out one request: runs the sleep switch tool with "-a",
// "disablesleep" and "1" or "0", waits for it, and reports whether it
// succeeded. Keeps no state between requests.

#include <string>
#include <vector>

namespace tovrin {

class HelperService {
public:
    // `environment` is the whole environment the tool gets ("NAME=value").
    HelperService(std::string sleepTool, std::vector<std::string> environment);

    // True exactly when the tool exited with status 0; false for any other
    // end and when it cannot be started.
    bool setDisableSleep(bool disable) const;

private:
    std::string sleepTool_;
    std::vector<std::string> environment_;
};

}  // namespace tovrin
