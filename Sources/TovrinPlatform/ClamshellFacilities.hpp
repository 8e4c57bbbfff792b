#pragma once
// The platform pieces behind lid-closed prevention, chosen once at start-up:
// TOVRIN_PLATFORM=sim gives the simulated world; otherwise the Linux ones,
// with the helper's registration read from the simulated world where
// systemd does not run this machine.

#include "TovrinCore/ClamshellHelper.hpp"
#include "TovrinPlatform/AdministratorPrompt.hpp"
#include "TovrinPlatform/HelperRegistration.hpp"
#include "TovrinPlatform/HelperTransport.hpp"
#include "TovrinPlatform/SystemSleepState.hpp"

#include <memory>
#include <string>

namespace tovrin {

struct ClamshellFacilities {
    std::shared_ptr<HelperRegistration> registration;
    std::shared_ptr<HelperTransport> transport;
    std::shared_ptr<AdministratorPrompt> prompt;
    std::shared_ptr<SystemSleepState> sleepState;
    // The sleep switch the administrator prompt runs.
    std::string sleepSwitch;
};

// $TOVRIN_SIM_DIR, or tovrin/sim in $XDG_STATE_HOME (.local/state of the
// home folder when that is unset or not absolute).
std::string simulatedWorldFolder();

ClamshellFacilities makeClamshellFacilities();

}  // namespace tovrin
