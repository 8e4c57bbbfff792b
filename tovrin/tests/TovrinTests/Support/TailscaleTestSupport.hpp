#pragma once
// A scripted Tailscale client and a manual clock for the keeper's tests.

#include "Tovrin/Tailscale/TailscaleController.hpp"

#include <QCoroTimer>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovrin::tailscaletesting {

using namespace std::chrono_literals;

class ScriptedTailscaleClient final : public TailscaleClient {
public:
    // What status() answers.
    TailscaleState current = TailscaleState::disconnected;
    // What apply() answers, and the state a successful one leaves.
    bool applies = true;
    std::optional<TailscaleState> afterSuccess;
    // While set, every call waits for the test to clear it.
    bool hold = false;
    // "status", "connect", "disconnect", "launch" in call order.
    std::vector<std::string> calls;
    int cancels = 0;
    int inFlight = 0;

    QCoro::Task<TailscaleState> status() override
    {
        calls.emplace_back("status");
        co_await waitWhileHeld();
        co_return current;
    }

    QCoro::Task<bool> apply(TailscaleAction action) override
    {
        calls.emplace_back(action == TailscaleAction::connect      ? "connect"
                           : action == TailscaleAction::disconnect ? "disconnect"
                                                                   : "launch");
        co_await waitWhileHeld();
        if (applies && afterSuccess) {
            current = *afterSuccess;
        }
        co_return applies;
    }

    void cancel() override { ++cancels; }

    std::size_t count(const std::string& call) const
    {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

private:
    QCoro::Task<void> waitWhileHeld()
    {
        ++inFlight;
        while (hold) {
            co_await QCoro::sleepFor(2ms);
        }
        --inFlight;
    }
};

// Time moves only when the test says so; repeating calls fire as it passes.
class ManualKeeperClock final : public KeeperClock {
public:
    Duration now() override { return time_; }

    std::unique_ptr<QObject> repeat(std::chrono::milliseconds period, std::function<void()> fire) override
    {
        auto entry = std::make_shared<Repeat>(Repeat{period, time_ + period, std::move(fire), true});
        repeats_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    // Moves time on, firing each repeating call at each of its due times.
    void advance(Duration by)
    {
        const Duration end = time_ + by;
        for (;;) {
            std::shared_ptr<Repeat> due;
            for (auto& entry : repeats_) {
                if (entry->alive && entry->next <= end && (!due || entry->next < due->next)) {
                    due = entry;
                }
            }
            if (!due) {
                break;
            }
            time_ = due->next;
            due->next += due->period;
            due->fire();
        }
        time_ = end;
    }

    int liveRepeats() const
    {
        return static_cast<int>(std::count_if(repeats_.begin(), repeats_.end(), [](auto& r) { return r->alive; }));
    }

private:
    struct Repeat {
        Duration period;
        Duration next;
        std::function<void()> fire;
        bool alive;
    };
    class Handle final : public QObject {
    public:
        explicit Handle(std::shared_ptr<Repeat> entry) : entry_(std::move(entry)) {}
        ~Handle() override { entry_->alive = false; }

    private:
        std::shared_ptr<Repeat> entry_;
    };

    Duration time_{std::chrono::hours(1)};
    std::vector<std::shared_ptr<Repeat>> repeats_;
};

}  // namespace tovrin::tailscaletesting
