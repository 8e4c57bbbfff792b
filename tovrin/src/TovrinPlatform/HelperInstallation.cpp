// The paths fixed at build time, from the compile definitions that only this
// file gets (CMakeLists.txt, TovrinInstallPaths): changing the install prefix
// recompiles it alone.
#include "TovrinPlatform/HelperInstallation.hpp"

#if !defined(TOVRIN_INSTALLED_APP) || !defined(TOVRIN_INSTALLED_SLEEP_SWITCH) || \
    !defined(TOVRIN_HELPER_SOCKET) || !defined(TOVRIN_SIMULATED_SLEEP_SWITCH)
#error "the installed paths are compile definitions of TovrinInstallPaths"
#endif

namespace tovrin::HelperInstallation {

constinit const std::string_view applicationPath = TOVRIN_INSTALLED_APP;
constinit const std::string_view sleepSwitchPath = TOVRIN_INSTALLED_SLEEP_SWITCH;
constinit const std::string_view simulatedSleepSwitchPath = TOVRIN_SIMULATED_SLEEP_SWITCH;
constinit const std::string_view socketPath = TOVRIN_HELPER_SOCKET;

}  // namespace tovrin::HelperInstallation
