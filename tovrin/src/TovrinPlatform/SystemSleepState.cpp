/*
 * Answers whether system sleep is off by reading the file system afresh at each question: the
 * links of the sleep targets for systemd, a small state file for the simulated world.
 */
#include "TovrinPlatform/SystemSleepState.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/RegularFile.hpp"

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
        // readlink writes no terminating NUL, so its returned length bounds the text, and the
        // failure value -1 is ruled out before the cast. One unmasked target is enough for false.
        if (length < 0 || std::string_view(link, static_cast<std::size_t>(length)) != "/dev/null") {
            return false;
        }
    }
    return true;
}

SimulatedSleepState::SimulatedSleepState(std::string worldFolder) : worldFolder_(std::move(worldFolder)) {}

std::optional<bool> SimulatedSleepState::systemSleepDisabled()
{
    const auto text = RegularFile::readStart(worldFolder_ + "/" + std::string(install::simulatedSleepStateName), 64);
    if (!text) {
        // No file is the switch never used; one that cannot be read tells nothing.
        if (text.error().missing()) {
            return false;
        }
        return std::nullopt;
    }
    // Only the first line counts, with or without a line end: "1\n" and "1" give true, "10" and an
    // empty file give false.
    return text->substr(0, text->find('\n')) == "1";
}

}  // namespace tovrin
