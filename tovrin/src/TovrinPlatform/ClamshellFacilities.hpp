#pragma once
// The platform pieces behind lid-closed prevention, chosen once at start-up:
// TOVRIN_PLATFORM=sim gives the simulated world; otherwise the Linux ones.
// Where systemd does not run this machine the helper is reported
// unavailable: neither it nor the sleep switch has anything to switch.

#include "TovrinModel/ClamshellHelper.hpp"
#include "TovrinPlatform/AdministratorPrompt.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/HelperRegistration.hpp"
#include "TovrinPlatform/HelperTransport.hpp"
#include "TovrinPlatform/SystemSleepState.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovrin {

struct ClamshellFacilities {
    std::shared_ptr<HelperRegistration> registration;
    std::shared_ptr<HelperTransport> transport;
    std::shared_ptr<AdministratorPrompt> prompt;
    std::shared_ptr<SystemSleepState> sleepState;
    // The sleep switch the administrator prompt runs.
    std::string sleepSwitch;
    // Why system sleep cannot be switched off here; none where it can.
    std::optional<std::string> unavailable;
};

// $TOVRIN_SIM_DIR, or tovrin/sim in $XDG_STATE_HOME (.local/state of the
// home folder when that is unset or not absolute).
std::string simulatedWorldFolder();

// `systemdRuntimeFolder` exists while systemd runs the machine.
ClamshellFacilities makeClamshellFacilities(
    const std::string& systemdRuntimeFolder = std::string(HelperInstallation::systemdRuntimeFolder));

}  // namespace tovrin
