#pragma once
// Time for the link: the wall clock, and waits that keep counting while the
// computer sleeps (the relay back-off must not stretch by the length of a
// suspend). BootClock is the real one (a timerfd on CLOCK_BOOTTIME, watched on
// the main thread); ManualClock serves tests, which move time themselves.

#include <functional>
#include <memory>
#include <vector>

#include "TovrinModel/ReferenceDate.hpp"

namespace tovrin {

// A pending wait; destroying it cancels it.
class LinkWait {
public:
    virtual ~LinkWait() = default;
};

class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual ReferenceDate now() const = 0;
    // Calls `done` once, on the main thread, `seconds` from now, unless the
    // returned wait is destroyed first.
    virtual std::unique_ptr<LinkWait> wait(double seconds, std::function<void()> done) = 0;
};

class BootClock final : public LinkClock {
public:
    ReferenceDate now() const override;
    std::unique_ptr<LinkWait> wait(double seconds, std::function<void()> done) override;
};

class ManualClock final : public LinkClock {
public:
    explicit ManualClock(ReferenceDate start = ReferenceClock::fromSeconds(800000000)) : now_(start) {}
    ~ManualClock() override;

    ReferenceDate now() const override { return now_; }
    std::unique_ptr<LinkWait> wait(double seconds, std::function<void()> done) override;

    // Moves time on and runs every wait that falls due, in order.
    void advance(double seconds);
    // The lengths of the waits still pending, in the order they were asked for.
    std::vector<double> pendingWaits() const;

private:
    struct Entry;
    class Handle;
    ReferenceDate now_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tovrin
