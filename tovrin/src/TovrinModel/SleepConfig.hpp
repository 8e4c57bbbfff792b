#pragma once
// What is to be kept awake: the two power assertions and the system sleep
// switch that keeps the machine awake with its lid closed.

namespace tovrin {

struct SleepConfig {
    bool preventSystemSleep = false;
    bool preventDisplaySleep = false;
    bool disableClamshell = false;

    static const SleepConfig inactive;

    friend bool operator==(const SleepConfig&, const SleepConfig&) = default;
};

inline constexpr SleepConfig SleepConfig::inactive{false, false, false};

SleepConfig desiredSleepConfig(bool isActive, bool allowDisplaySleep, bool preventClamshell);

}  // namespace tovrin
