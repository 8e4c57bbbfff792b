/*
 * Picks one matching set of helper, prompt and sleep-state pieces, either all on the simulated
 * world folder or all on the real system. The environment decides first; the systemd folder is
 * looked at only when the simulation is not asked for. Each path fills every pointer, so a machine
 * without systemd still gets a registration, one that carries the reason.
 */
#include "TovrinPlatform/ClamshellFacilities.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/SimulatedWorldFolder.hpp"

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace {

namespace install = HelperInstallation;

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool isFolder(const std::string& path)
{
    // lstat does not follow links, so a symbolic link to a folder does not count as one.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string simulatedWorldFolder()
{
    return knownSimulatedWorldFolder().value_or(".local/state/tovrin/sim");
}

ClamshellFacilities makeClamshellFacilities(const std::string& systemdRuntimeFolder)
{
    ClamshellFacilities facilities;
    if (variable("TOVRIN_PLATFORM") == "sim") {
        const std::string world = simulatedWorldFolder();
        const std::string tool(install::simulatedSleepSwitchPath);
        facilities.registration = std::make_shared<SimulatedHelperRegistration>(world);
        facilities.transport =
            makeLocalSocketHelperTransport(world + "/" + std::string(install::simulatedSocketName), getuid());
        // No password prompt: the command runs as the user, on the world.
        facilities.prompt = std::make_shared<ProcessAdministratorPrompt>(
            std::vector<std::string>{"/usr/bin/env", "TOVRIN_SIM_DIR=" + world});
        facilities.sleepState = std::make_shared<SimulatedSleepState>(world);
        facilities.sleepSwitch = tool;
        return facilities;
    }

    const std::string tool(install::sleepSwitchPath);
    if (isFolder(systemdRuntimeFolder)) {
        facilities.registration = std::make_shared<SystemdHelperRegistration>();
    } else {
        // Set before the registration, which is built from this text.
        facilities.unavailable = "systemd does not run this machine";
        facilities.registration = std::make_shared<UnavailableHelperRegistration>(*facilities.unavailable);
    }
    // Paired with id 0, root's, where the simulated socket above goes with the user's own id.
    facilities.transport = makeLocalSocketHelperTransport(std::string(install::socketPath), 0);
    facilities.prompt = makePkexecPrompt();
    facilities.sleepState = std::make_shared<SystemdSleepState>();
    facilities.sleepSwitch = tool;
    return facilities;
}

}  // namespace tovrin
