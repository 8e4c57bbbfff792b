#pragma once
// Who is at the machine, as logind says: the users of the active session of
// each seat. The helper keeps slots for them that no other account's
// connections can fill. logind is the system's own record of who sits at a
// seat; nothing a peer says or does changes it.

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include <sys/types.h>

namespace tovrin {

class SeatUsers {
public:
    // `timeout`: how long one question to logind may take.
    explicit SeatUsers(std::chrono::milliseconds timeout);

    // Whether `user` holds the active session of a seat. The answer is
    // asked anew at most once in `refreshInterval` (`retryInterval` after
    // logind failed to answer), so a flood of refused connections costs
    // logind, and the caller's waits on it, next to nothing. False, said
    // once on standard error, while logind does not answer.
    bool atASeat(uid_t user);

    static constexpr std::chrono::milliseconds refreshInterval{1000};
    static constexpr std::chrono::milliseconds retryInterval{30000};

private:
    // None when logind does not answer.
    std::optional<std::set<uid_t>> ask() const;

    std::chrono::milliseconds timeout_;
    std::mutex lock_;
    std::set<uid_t> users_;
    std::chrono::steady_clock::time_point asked_{};
    bool everAsked_ = false;
    bool answered_ = false;
    bool toldUnavailable_ = false;
};

}  // namespace tovrin
