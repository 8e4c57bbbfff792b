/*
 * Runs a callback after a delay, either on a kernel timer or on time moved by hand. With both
 * clocks, destroying the returned wait drops its callback. The real wait owns a one-shot timer
 * descriptor watched by a Qt notifier, so its callback needs a running event loop. The manual
 * clock keeps its entries in a list that advance() works through, while a handle only points
 * weakly at its entry.
 */
#include "TovrinLink/LinkClock.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <algorithm>
#include <cmath>

namespace tovrin {

namespace {

class BootWait final : public LinkWait {
public:
    BootWait(double seconds, std::function<void()> done) : done_(std::move(done))
    {
        fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ < 0) return;
        itimerspec spec{};
        const double whole = std::floor(std::max(seconds, 0.0));
        // 1.5 seconds becomes tv_sec 1 and tv_nsec 500000000; a negative delay counts as 0.
        spec.it_value.tv_sec = static_cast<time_t>(whole);
        spec.it_value.tv_nsec = static_cast<long>((std::max(seconds, 0.0) - whole) * 1e9);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // zero disarms
        if (timerfd_settime(fd_, 0, &spec, nullptr) != 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { fire(); });
    }
    ~BootWait() override
    {
        // The notifier goes before the descriptor closes, so that Qt is not left watching a closed
        // or reused number.
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void fire()
    {
        std::uint64_t expirations = 0;
        (void)::read(fd_, &expirations, sizeof expirations);
        notifier_->setEnabled(false);
        // Moving the callback out first keeps its captures alive even if it destroys this wait.
        if (auto done = std::exchange(done_, nullptr)) done();  // may destroy this wait
    }

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> done_;
};

}  // namespace

ReferenceDate BootClock::now() const
{
    return ReferenceClock::now();
}

std::unique_ptr<LinkWait> BootClock::wait(double seconds, std::function<void()> done)
{
    return std::make_unique<BootWait>(seconds, std::move(done));
}

struct ManualClock::Entry {
    ReferenceDate due;
    double seconds = 0;
    std::function<void()> done;
};

class ManualClock::Handle final : public LinkWait {
public:
    explicit Handle(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override
    {
        // Emptying the callback is the cancellation; advance() erases the dead entry later.
        if (const auto entry = entry_.lock()) entry->done = nullptr;
    }

private:
    std::weak_ptr<Entry> entry_;
};

ManualClock::~ManualClock() = default;

std::unique_ptr<LinkWait> ManualClock::wait(double seconds, std::function<void()> done)
{
    auto entry = std::make_shared<Entry>(Entry{now_ + ReferenceClock::duration(seconds), seconds, std::move(done)});
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry);
}

void ManualClock::advance(double seconds)
{
    const ReferenceDate target = now_ + ReferenceClock::duration(seconds);
    for (;;) {
        std::erase_if(entries_, [](const auto& e) { return !e->done; });
        auto next = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
        if (next == entries_.end() || (*next)->due > target) break;
        // The entry leaves the list before its callback runs, because the callback may call wait()
        // and so reallocate the vector. Among equal due times min_element picks the first, the one
        // asked for earliest.
        const auto entry = *next;
        entries_.erase(next);
        // Time stops at each due moment, so a wait that asks for another 3 seconds from its
        // callback fires at 3, 6 and 9 within advance(10), and the next stays pending for 12.
        now_ = std::max(now_, entry->due);
        if (auto done = std::exchange(entry->done, nullptr)) done();
    }
    now_ = target;
}

std::vector<double> ManualClock::pendingWaits() const
{
    std::vector<double> waits;
    for (const auto& entry : entries_) {
        if (entry->done) waits.push_back(entry->seconds);
    }
    return waits;
}

}  // namespace tovrin
