#pragma once
// The three awake modes, stored and sent by their raw values.

#include <array>
#include <optional>
#include <string_view>

namespace tovrin {

enum class AwakeMode {
    off,
    agentOnly,
    always,
};

inline constexpr std::array<AwakeMode, 3> allAwakeModes{AwakeMode::off, AwakeMode::agentOnly, AwakeMode::always};

std::string_view rawValue(AwakeMode mode);
// Exact, case-sensitive match of a raw value; none for anything else.
std::optional<AwakeMode> awakeModeFromRawValue(std::string_view text);

// off: never; agentOnly: while an agent works or the grace period runs;
// always: always.
bool shouldStayAwake(AwakeMode mode, bool agentActive, bool inGrace);

struct LaunchPlan {
    AwakeMode apply;
    // No deadline is stored, so "always" starts a whole new countdown.
    bool restartCountdown;

    friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

LaunchPlan launchPlan(AwakeMode persisted);

}  // namespace tovrin
