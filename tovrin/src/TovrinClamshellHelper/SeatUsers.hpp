#pragma once
// Who is at the machine, as logind says: the users of the active session of
// each seat. The helper keeps slots for them that no other account's
// connections can fill. logind is the system's own record of who sits at a
// seat; nothing a peer says or does changes it.
//
// logind is asked on a thread of its own, so the accept loop never waits on
// it, and its last good answer stands until a newer one replaces it (for at
// most answerLifetime): a late or failed answer neither stalls accepting nor
// hands the kept slots to others.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tovrin {

class SeatUsers {
public:
    // `timeout`: how long one call to logind may take.
    explicit SeatUsers(std::chrono::milliseconds timeout);
    // Waits for a question in flight to end (at most a few time-outs).
    ~SeatUsers();
    SeatUsers(const SeatUsers&) = delete;
    SeatUsers& operator=(const SeatUsers&) = delete;

    using Decision = std::function<void(bool atSeat)>;

    // Calls `then` exactly once with whether `user` holds the active
    // session of a seat. Asks logind anew when the last question ended
    // refreshInterval ago or more. A user the last good answer names is
    // decided at once, on the caller's thread, while that answer is usable.
    // Anyone else waits, on the asking thread, for the question in flight or,
    // with none, for the next one (asked once refreshInterval has passed), so
    // a person who just came to the seat is not refused on an old answer;
    // with more waiting than the bounds allow the answer is false at once:
    // nobody gets the kept slots on a guess. Never waits on logind, and runs
    // `then` without any lock of this object.
    void decide(uid_t user, Decision then);

    // Asked anew at most once in this, counted from the end of the previous
    // question, and only when a decision is wanted, so a flood of refused
    // connections costs logind next to nothing.
    static constexpr std::chrono::milliseconds refreshInterval{1000};
    // How long a good answer stays usable while logind gives no newer one.
    // A stale answer can only misplace the few kept slots: polkit still
    // decides every connection on the sessions as they are now, and a person
    // who left the seat is refused by it. Five minutes rides out a logind
    // restart or a machine too busy for logind to answer in time, and stops
    // a long-gone answer from standing for ever.
    static constexpr std::chrono::minutes answerLifetime{5};
    // Decisions waiting for an answer, in all and for one user. Each holds
    // only a descriptor, never a thread.
    static constexpr std::size_t waitingLimit = 64;
    static constexpr std::size_t waitingPerUser = 4;

private:
    struct Waiting {
        uid_t user;
        Decision then;
    };

    // The asking thread: one question each time one is wanted, never sooner
    // than refreshInterval after the last one ended.
    void askWhenWanted();
    // Whether the last good answer may still be used at `now`. Called with
    // lock_ held.
    bool usable(std::chrono::steady_clock::time_point now) const;
    // None when logind does not answer, or fails any call of the question.
    std::optional<std::set<uid_t>> ask() const;

    std::chrono::milliseconds timeout_;
    std::mutex lock_;
    std::condition_variable wanted_;
    // The last good answer (one that answered for every seat) and when it
    // came.
    std::set<uid_t> users_;
    std::optional<std::chrono::steady_clock::time_point> answeredAt_;
    // When the last question ended, answered or not.
    std::optional<std::chrono::steady_clock::time_point> finishedAt_;
    // A question is wanted or in flight: whoever waits now gets its answer.
    bool asking_ = false;
    bool stopping_ = false;
    bool toldUnavailable_ = false;
    std::vector<Waiting> waiting_;
    // Started when the first decision is wanted.
    std::thread asker_;
};

}  // namespace tovrin
