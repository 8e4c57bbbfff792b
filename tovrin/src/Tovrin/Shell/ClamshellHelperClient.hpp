#pragma once
// One call to the privileged helper: the request goes out, and whatever
// happens first (the helper's reply, a failed connection, or the time-out)
// becomes the one result. Never fails, never waits much past the time-out.

#include "TovrinPlatform/HelperTransport.hpp"

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace tovrin {

enum class HelperCallResult {
    // The helper replied true: the switch was made.
    succeeded,
    // The helper cannot be reached, is not who it must be, or the connection
    // ended before a reply.
    connectionFailed,
    // The helper replied false: the switch tool failed or could not start.
    failed,
    // Nothing of the above within the time-out.
    timedOut,
};

class ClamshellHelperClient {
public:
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(10);

    // Tests pass a shorter time-out.
    explicit ClamshellHelperClient(std::shared_ptr<HelperTransport> transport,
                                   std::chrono::milliseconds timeout = defaultTimeout);

    // true asks the helper to switch system sleep off. Starts and ends on the
    // calling thread; the connection is closed before the result is returned,
    // so a late reply is dropped.
    QCoro::Task<HelperCallResult> setDisableSleep(bool disable);

private:
    std::shared_ptr<HelperTransport> transport_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tovrin
