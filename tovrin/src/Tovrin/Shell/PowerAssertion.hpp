#pragma once
// Holds at most one system-sleep and one display-sleep assertion for the
// application. Each instance keeps its own identifiers, so two instances
// (the awake mode's and the scenes') never release each other's assertions.
// Releasing the instance does not release what it holds: its owner does that
// explicitly. Main thread only.

#include "TovrinModel/SleepManager.hpp"
#include "TovrinPlatform/PowerAssertionBackend.hpp"

#include <functional>
#include <memory>

namespace tovrin {

class PowerAssertion final : public PowerAssertionControlling {
public:
    static constexpr std::string_view systemName = "Tovrin: keep system awake";
    static constexpr std::string_view displayName = "Tovrin: keep display awake";

    explicit PowerAssertion(std::shared_ptr<PowerAssertionBackend> backend);

    // System first, then display. Repeating the same wishes does nothing; a
    // creation that failed leaves the flag false and is tried again by the
    // next call with the same wish, and when a late or absent service of the
    // backend answers (then `onRetried` is called).
    void setAssertions(bool system, bool display) override;

    std::function<void()> onRetried;

    bool hasSystem() const { return hasSystem_; }
    bool hasDisplay() const { return hasDisplay_; }

private:
    void setOne(bool wish, bool& held, PowerAssertionBackend::ID& id, PowerAssertionType type,
                std::string_view name);

    void retry();

    std::shared_ptr<PowerAssertionBackend> backend_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool wishSystem_ = false;
    bool wishDisplay_ = false;
    PowerAssertionBackend::ID systemID_ = 0;
    PowerAssertionBackend::ID displayID_ = 0;
    bool hasSystem_ = false;
    bool hasDisplay_ = false;
};

}  // namespace tovrin
