/*
 * Picks the radio and the power source by environment: the simulated pair only when
 * TOVRIN_PLATFORM is exactly "sim", while a value such as "SIM" gives the system's own.
 */
#include "TovrinPlatform/WiFiRadioFacilities.hpp"

#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/NetworkManagerRadio.hpp"
#include "TovrinPlatform/SimulatedWiFiRadio.hpp"

#include <QDBusConnection>

#include <cstdlib>
#include <string>

namespace tovrin {

WiFiRadioFacilities makeWiFiRadioFacilities(std::shared_ptr<SystemLog> log)
{
    const char* platform = std::getenv("TOVRIN_PLATFORM");
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    if (platform != nullptr && std::string(platform) == "sim") {
        const std::string world = simulatedWorldFolder();
        return {std::make_shared<SimulatedWiFiRadio>(world, std::move(log)),
                std::make_shared<SimulatedPowerSource>(world), true};
    }
    return {std::make_shared<NetworkManagerRadio>(QDBusConnection::systemBus(), std::move(log)),
            std::make_shared<SysfsPowerSource>(), false};
}

}  // namespace tovrin
