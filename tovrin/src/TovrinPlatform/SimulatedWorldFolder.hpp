#pragma once
// Where the simulated world lives, as the application and the simulated sleep switch both find
// it. Header only: the switch links no platform library.

#include "support/environment.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tovrin {

// $TOVRIN_SIM_DIR, or tovrin/sim in $XDG_STATE_HOME, or in .local/state of the home folder
// (read as the environment's conventions say: empty is unset, a base directory only when
// absolute); none when no home folder is known either.
inline std::optional<std::string> knownSimulatedWorldFolder()
{
    namespace environment = orvane::support::environment;
    if (auto folder = environment::value("TOVRIN_SIM_DIR")) {
        return folder;
    }
    if (auto state = environment::base_directory("XDG_STATE_HOME")) {
        return (*state / "tovrin" / "sim").string();
    }
    if (auto home = environment::home()) {
        return (*home / ".local/state/tovrin/sim").string();
    }
    return std::nullopt;
}

}  // namespace tovrin
