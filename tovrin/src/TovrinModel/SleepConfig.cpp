/*
 * Derives the wanted sleep settings from three switches; while isActive is false, each of them
 * comes out false.
 */
#include "TovrinModel/SleepConfig.hpp"

namespace tovrin {

SleepConfig desiredSleepConfig(bool isActive, bool allowDisplaySleep, bool preventClamshell)
{
    return SleepConfig{
        .preventSystemSleep = isActive,
        .preventDisplaySleep = isActive && !allowDisplaySleep,
        .disableClamshell = isActive && preventClamshell,
    };
}

}  // namespace tovrin
