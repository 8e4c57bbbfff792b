#pragma once
// Engine timers that fire only when the test says: the Wi-Fi engine's cycle
// and the place picker's 0.5-second location polls run on these.

#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace tovrin::testing {

class VirtualTimers {
public:
    class Timer final : public EngineTimer {
    public:
        Timer(VirtualTimers& owner, std::chrono::milliseconds every, std::function<void()> fire)
            : owner_(owner), every_(every), fire_(std::move(fire))
        {
            owner_.live.insert(this);
        }
        ~Timer() override { owner_.live.erase(this); }
        std::chrono::milliseconds interval() const override { return every_; }
        void fire() { fire_(); }

    private:
        VirtualTimers& owner_;
        std::chrono::milliseconds every_;
        std::function<void()> fire_;
    };

    EngineTimerFactory factory()
    {
        return [this](std::chrono::milliseconds every, std::function<void()> fire) {
            intervals.push_back(every);
            return std::make_unique<Timer>(*this, every, std::move(fire));
        };
    }
    // Fires each live timer once; one that an earlier firing destroyed is skipped.
    void fireAll()
    {
        const std::set<Timer*> now = live;
        for (auto* timer : now) {
            if (live.contains(timer)) {
                timer->fire();
            }
        }
    }
    // How many timers were made.
    std::size_t made() const { return intervals.size(); }

    std::set<Timer*> live;
    // The interval of every timer made, in order.
    std::vector<std::chrono::milliseconds> intervals;
};

}  // namespace tovrin::testing
