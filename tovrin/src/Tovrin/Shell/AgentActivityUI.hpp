#pragma once
// What the agent card shows: the agents at work, the grace period after the
// last one stopped, waiting for agents, or the watcher unavailable.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace tovrin {

using WallClock = std::chrono::system_clock;

struct RunningTask {
    // The session key: provider, colon, session id.
    std::string id;
    // The provider's display name.
    std::string name;
    // When this session was first seen in the current run of sightings.
    WallClock::time_point startedAt;

    friend bool operator==(const RunningTask&, const RunningTask&) = default;
};

struct AgentActivityUI {
    // Never empty; earliest first.
    struct Running {
        std::vector<RunningTask> tasks;
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Grace {
        WallClock::time_point endsAt;
        // The whole grace length in seconds.
        double total = 0;
        friend bool operator==(const Grace&, const Grace&) = default;
    };
    struct Standby {
        friend bool operator==(const Standby&, const Standby&) = default;
    };
    struct Unavailable {
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };

    std::variant<Running, Grace, Standby, Unavailable> value = Standby{};

    static AgentActivityUI running(std::vector<RunningTask> tasks) { return {Running{std::move(tasks)}}; }
    static AgentActivityUI grace(WallClock::time_point endsAt, double total) { return {Grace{endsAt, total}}; }
    static AgentActivityUI standby() { return {Standby{}}; }
    static AgentActivityUI unavailable() { return {Unavailable{}}; }

    bool isRunning() const { return std::holds_alternative<Running>(value); }
    bool isGrace() const { return std::holds_alternative<Grace>(value); }

    friend bool operator==(const AgentActivityUI&, const AgentActivityUI&) = default;
};

}  // namespace tovrin
