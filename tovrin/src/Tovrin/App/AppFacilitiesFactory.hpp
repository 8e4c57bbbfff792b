#pragma once
// The facilities of a real run, chosen once from TOVRIN_PLATFORM: "sim" for
// the simulated world (power assertions, sleep switch and helper in its
// folder), anything else for Linux.

#include "Tovrin/App/AppDelegate.hpp"
#include "TovrinModel/PlatformPreferences.hpp"

#include <string>
#include <vector>

namespace tovrin {

struct RunFacilities {
    AppFacilities facilities;
    bool simulated = false;
    // What this run cannot do, one line each, said at start-up.
    std::vector<std::string> missing;
    // What became of kept files it could not use (already in the log), one
    // line each, said at start-up.
    std::vector<std::string> notices;
};

RunFacilities makeRunFacilities(const std::string& programPath);

// What the switched-on features of `platform`, and the conditions of its
// enabled scenes, need of this machine and do not find on its buses, one
// line each; nothing in the simulated world, which supplies them all.
std::vector<std::string> missingForFeatures(const PlatformPreferences& platform, bool simulated);

}  // namespace tovrin
