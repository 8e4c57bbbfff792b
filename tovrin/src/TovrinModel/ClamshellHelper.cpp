/*
 * Builds the sleep switch's argument list and maps the helper's registration status to a way of
 * making the change.
 */
#include "TovrinModel/ClamshellHelper.hpp"

namespace tovrin {

std::vector<std::string> ClamshellHelper::authorizedSleepChangeCommand(bool disabled, bool restartHelper,
                                                                       std::string_view sleepSwitch)
{
    // The word states what becomes of sleep, so disabled gives "off". With a restart the list is
    // the switch, "off", "--restart-helper".
    std::vector<std::string> arguments{std::string(sleepSwitch), std::string(disabled ? switchOff : switchOn)};
    if (restartHelper) {
        arguments.emplace_back(restartHelperFlag);
    }
    return arguments;
}

std::string_view caseName(HelperStatus status)
{
    switch (status) {
    case HelperStatus::notRegistered:
        return "notRegistered";
    case HelperStatus::enabled:
        return "enabled";
    case HelperStatus::requiresApproval:
        return "requiresApproval";
    case HelperStatus::notFound:
        return "notFound";
    }
    return "notFound";
}

// Only notRegistered asks for registration; a helper awaiting approval is already registered, so
// the prompt is used without registering again.
HelperDecision clamshellDecision(HelperStatus status)
{
    switch (status) {
    case HelperStatus::notRegistered:
        return {ClamshellBackend::administratorPrompt, true};
    case HelperStatus::enabled:
        return {ClamshellBackend::helper, false};
    case HelperStatus::requiresApproval:
    case HelperStatus::notFound:
        return {ClamshellBackend::administratorPrompt, false};
    }
    return {ClamshellBackend::administratorPrompt, false};
}

// Uses the same condition as shouldRegister in clamshellDecision; keep the two in step.
bool shouldRegisterHelperAtLaunch(bool preventClamshell, HelperStatus status)
{
    return preventClamshell && status == HelperStatus::notRegistered;
}

}  // namespace tovrin
