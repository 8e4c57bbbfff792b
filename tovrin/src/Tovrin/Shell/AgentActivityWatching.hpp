#pragma once
// What the application reads of the agent watcher and how it drives it.
// Results are delivered on the main thread, never from inside start().

#include "Tovrin/Shell/AgentActivityUI.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tovrin {

class AgentActivityWatching {
public:
    virtual ~AgentActivityWatching() = default;

    // Harmless when already started.
    virtual void start() = 0;
    // Forgets every result; harmless when stopped.
    virtual void stop() = 0;

    // Earliest first.
    virtual const std::vector<RunningTask>& runningTasks() const = 0;
    virtual bool isAvailable() const = 0;
    virtual std::optional<WallClock::time_point> graceEndsAt() const = 0;
    // Seconds; 0 when no grace period runs.
    virtual double graceTotal() const = 0;
    // Whether no agent is at work, as far as a fresh result tells; none when
    // unknown.
    virtual std::optional<bool> idleForWiFi() const = 0;

    // Takes effect at the next grace period.
    virtual void setGraceMinutes(std::int64_t minutes) = 0;
    // Called after every applied result and when a grace period ends.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

// The watcher whose program cannot be found: it never runs anything and
// reports itself unavailable.
class MissingAgentActivityWatcher final : public AgentActivityWatching {
public:
    void start() override {}
    void stop() override {}
    const std::vector<RunningTask>& runningTasks() const override { return none_; }
    bool isAvailable() const override { return false; }
    std::optional<WallClock::time_point> graceEndsAt() const override { return std::nullopt; }
    double graceTotal() const override { return 0; }
    std::optional<bool> idleForWiFi() const override { return std::nullopt; }
    void setGraceMinutes(std::int64_t) override {}
    void setOnChange(std::function<void()>) override {}

private:
    std::vector<RunningTask> none_;
};

}  // namespace tovrin
