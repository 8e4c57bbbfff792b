#pragma once
// The facilities of a real run, chosen once from TOVRIN_PLATFORM: "sim" for
// the simulated world (power assertions, sleep switch and helper in its
// folder), anything else for Linux.

#include "Tovrin/AppDelegate.hpp"

#include <string>

namespace tovrin {

struct RunFacilities {
    AppFacilities facilities;
    bool simulated = false;
    // What this run cannot do, one line each, said at start-up.
    std::vector<std::string> missing;
};

RunFacilities makeRunFacilities(const std::string& programPath);

}  // namespace tovrin
