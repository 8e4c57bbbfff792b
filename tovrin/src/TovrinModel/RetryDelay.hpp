#pragma once
// The wait before asking a late service again: short at first, doubling with
// each wait, never longer than the last; back to the first once the service
// has answered. Shared by every caller that asks again on its own (the phone
// link's store, the D-Bus services), so none hammers a busy service.

#include <algorithm>

namespace tovrin {

class RetryDelay {
public:
    static constexpr double firstSeconds = 1;
    static constexpr double maxSeconds = 30;

    // The wait to use now; the next one is twice as long.
    double next()
    {
        const double seconds = seconds_;
        seconds_ = std::min(maxSeconds, seconds_ * 2);
        return seconds;
    }
    void reset() { seconds_ = firstSeconds; }

private:
    double seconds_ = firstSeconds;
};

}  // namespace tovrin
