#pragma once
// Serves the helper's one request on one connection: runs the sleep switch
// with "off" or "on", waits for it, and replies whether it succeeded. A new service serves each connection; none keeps
// state.

#include "TovrinModel/ClamshellHelper.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tovrin {

class HelperService final : public ClamshellHelperProtocol {
public:
    struct Tool {
        std::string path;
        // The whole environment the tool gets ("NAME=value").
        std::vector<std::string> environment;
    };

    explicit HelperService(const Tool& tool);

    // Replies true exactly when the tool exited with status 0; false for
    // any other end and when it cannot be started.
    void setDisableSleep(bool disable, std::function<void(bool)> reply) override;

private:
    const Tool& tool_;
};

}  // namespace tovrin
