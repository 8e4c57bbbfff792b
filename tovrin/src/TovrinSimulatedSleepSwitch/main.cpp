// tovrin_simulated_sleep_switch: the sleep switch of the simulated world,
// for tests and for trying the application without privileges. Same words
// as tovrin_sleep_switch; it writes the state into the simulated world's
// folder instead of touching the system: the folder the application finds
// with the same environment ($TOVRIN_SIM_DIR, or the default world of the
// state folder; run without an environment, as the helper runs its switch,
// that of the user's home folder). Never installed.

#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/SimulatedWorldFolder.hpp"
#include "TovrinPlatform/WorldFileReplacement.hpp"
#include "TovrinSleepSwitch/SwitchCommand.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"

#include <cstdio>
#include <string>

namespace {

namespace install = tovrin::HelperInstallation;

// Replaces the simulated state file in one step.
int writeState(const std::string& folder, bool disable)
{
    const std::string path = folder + "/" + std::string(install::simulatedSleepStateName);
    auto replaced = tovrin::replaceWorldFile(path, disable ? "1\n" : "0\n");
    if (!replaced) {
        std::fprintf(stderr, "tovrin_simulated_sleep_switch: %s\n", replaced.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    orvane::support::take_inherited_signals({});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    auto command = tovrin::parseSwitchCommand(argc, argv);
    if (!command) {
        return tovrin::switchUsage("tovrin_simulated_sleep_switch");
    }
    const auto world = tovrin::knownSimulatedWorldFolder();
    if (!world) {
        std::fprintf(stderr, "tovrin_simulated_sleep_switch: no simulated world: TOVRIN_SIM_DIR is not set\n");
        return 1;
    }
    if (int status = writeState(*world, command->disable); status != 0) {
        return status;
    }
    if (command->restartHelper) {
        std::printf("no helper service to restart in the simulated world\n");
    }
    return 0;
}
