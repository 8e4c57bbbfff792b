#pragma once
// The listeners told that a service that was late or absent answers again, so
// what failed for it can be tried again: the one way the facilities that call
// other processes say so (LateService's `answersAgain` signal underneath).
// Listeners are called in the order they came; one whose `alive` has gone is
// dropped. Main thread only.

#include <functional>
#include <memory>
#include <vector>

namespace tovrin {

class AnswersAgain {
public:
    void add(std::weak_ptr<void> alive, std::function<void()> listener)
    {
        listeners_.push_back({std::move(alive), std::move(listener)});
    }
    void tell()
    {
        // A listener may add another; the copy keeps the walk valid.
        const auto listeners = listeners_;
        for (const auto& listener : listeners) {
            if (!listener.alive.expired()) {
                listener.call();
            }
        }
        std::erase_if(listeners_, [](const Listener& listener) { return listener.alive.expired(); });
    }

private:
    struct Listener {
        std::weak_ptr<void> alive;
        std::function<void()> call;
    };
    std::vector<Listener> listeners_;
};

}  // namespace tovrin
