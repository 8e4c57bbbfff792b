// tovrin_simulated_sleep_switch: the sleep switch of the simulated world,
// for tests and for trying the application without privileges. Same words
// as tovrin_sleep_switch; it writes the state into the simulated world's
// folder instead of touching the system: $TOVRIN_SIM_DIR, or, run without
// an environment (as the helper runs its switch), the default world in the
// user's home folder. Never installed.

#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/WorldFileReplacement.hpp"
#include "TovrinSleepSwitch/SwitchCommand.hpp"
#include "support/inherited_signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

// tovrin/sim in .local/state of the user's home folder, as the application
// takes it when nothing else is set.
std::string defaultWorld()
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
        return {};
    }
    return std::string(user->pw_dir) + "/.local/state/tovrin/sim";
}

}  // namespace

int main(int argc, char** argv)
{
    orvane::support::take_inherited_signals({});
    orvane::support::hold_closed_standard_descriptors();
    auto command = tovrin::parseSwitchCommand(argc, argv);
    if (!command) {
        return tovrin::switchUsage("tovrin_simulated_sleep_switch");
    }
    std::string world = defaultWorld();
    if (const char* named = std::getenv("TOVRIN_SIM_DIR"); named != nullptr && *named != '\0') {
        world = named;
    }
    if (world.empty()) {
        std::fprintf(stderr, "tovrin_simulated_sleep_switch: no simulated world: TOVRIN_SIM_DIR is not set\n");
        return 1;
    }
    if (int status = writeState(world, command->disable); status != 0) {
        return status;
    }
    if (command->restartHelper) {
        std::printf("no helper service to restart in the simulated world\n");
    }
    return 0;
}
