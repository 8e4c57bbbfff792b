#include "TovrinPlatform/SystemSleepState.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"

#include <fstream>
#include <string_view>
#include <utility>

#include <climits>
#include <unistd.h>

namespace tovrin {

namespace install = HelperInstallation;

SystemdSleepState::SystemdSleepState(std::string runtimeUnitFolder)
    : runtimeUnitFolder_(std::move(runtimeUnitFolder))
{
}

SystemdSleepState::SystemdSleepState() : SystemdSleepState(std::string(install::systemdRuntimeFolder)) {}

std::optional<bool> SystemdSleepState::systemSleepDisabled()
{
    for (auto target : install::sleepTargets) {
        std::string path = runtimeUnitFolder_ + "/" + std::string(target);
        char link[PATH_MAX];
        ssize_t length = readlink(path.c_str(), link, sizeof link);
        if (length < 0 || std::string_view(link, static_cast<std::size_t>(length)) != "/dev/null") {
            return false;
        }
    }
    return true;
}

SimulatedSleepState::SimulatedSleepState(std::string worldFolder) : worldFolder_(std::move(worldFolder)) {}

std::optional<bool> SimulatedSleepState::systemSleepDisabled()
{
    std::ifstream in(worldFolder_ + "/" + std::string(install::simulatedSleepStateName));
    std::string text;
    std::getline(in, text);
    return text == "1";
}

}  // namespace tovrin
