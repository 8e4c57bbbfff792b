/*
 * Converts awake modes to and from text and decides from a mode whether to stay awake and what to
 * do at launch.
 */
#include "TovrinModel/AwakeMode.hpp"

namespace tovrin {

std::string_view rawValue(AwakeMode mode)
{
    switch (mode) {
    case AwakeMode::off:
        return "off";
    case AwakeMode::agentOnly:
        return "agentOnly";
    case AwakeMode::always:
        return "always";
    }
    return "off";
}

std::optional<AwakeMode> awakeModeFromRawValue(std::string_view text)
{
    // A new mode must also be listed in allAwakeModes, or its text is not recognised.
    for (AwakeMode mode : allAwakeModes) {
        if (rawValue(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

bool shouldStayAwake(AwakeMode mode, bool agentActive, bool inGrace)
{
    switch (mode) {
    case AwakeMode::off:
        return false;
    case AwakeMode::agentOnly:
        return agentActive || inGrace;
    case AwakeMode::always:
        return true;
    }
    return false;
}

LaunchPlan launchPlan(AwakeMode persisted)
{
    // Only always runs against a deadline, so the other modes restart nothing.
    return LaunchPlan{persisted, persisted == AwakeMode::always};
}

}  // namespace tovrin
