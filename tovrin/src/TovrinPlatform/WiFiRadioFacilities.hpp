#pragma once
// The radio and the power source, chosen once at start-up: TOVRIN_PLATFORM=sim
// gives the simulated world; otherwise NetworkManager on the system bus and
// the kernel's power supplies. Without NetworkManager the radio reports
// itself unavailable (one system-log line, every scan fails); it never falls
// back to the simulated world.

#include "TovrinPlatform/PowerSource.hpp"
#include "TovrinPlatform/WiFiRadioPlatform.hpp"

#include <memory>

namespace tovrin {

class SystemLog;

struct WiFiRadioFacilities {
    std::shared_ptr<WiFiRadioPlatform> radio;
    std::shared_ptr<PowerSource> power;
    bool simulated = false;
};

WiFiRadioFacilities makeWiFiRadioFacilities(std::shared_ptr<SystemLog> log);

}  // namespace tovrin
