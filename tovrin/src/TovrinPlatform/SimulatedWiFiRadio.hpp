#pragma once
// The radio of the simulated world: "wifi" in world.json of its folder.
//
//   "wifi": {
//     "device": "wlan0",              // absent or null: no Wi-Fi interface
//     "power": true,                  // false: the radio is off
//     "networks": [{"ssid": "Home", "security": "wpa2", "strength": -50, "password": "secret"}],
//     "current": "Home",              // the network the interface is on
//     "saved": [{"ssid": "Home", "password": "secret", "domain": "system"}],   // or "user"
//     "joinDelay": 1.0                // seconds an association takes
//   }
//
// Security kinds: "open", "wep", "wpa", "wpa2", "wpa-wpa2", "wpa3",
// "wpa3-transition" (the last six are personal), "wpa-enterprise",
// "wpa2-enterprise", "wpa3-enterprise", "owe". A join with the wrong
// password is rejected with 9 (no secrets), as NetworkManager ends one; a
// successful one writes "current". A damaged file is a scan error and one
// system-log line, and is never rewritten.

#include "TovrinPlatform/SimulatedWorldFile.hpp"
#include "TovrinPlatform/WiFiRadioPlatform.hpp"

#include <memory>

namespace tovrin {

class SystemLog;

class SimulatedWiFiRadio final : public WiFiRadioPlatform {
public:
    SimulatedWiFiRadio(std::string worldFolder, std::shared_ptr<SystemLog> log);

    QCoro::Task<WiFiRadioResult<WiFiRadioReading>> scan() override;
    QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> scanFor(std::string device, std::string ssid) override;
    QCoro::Task<std::optional<std::string>> current(std::string device) override;
    QCoro::Task<WiFiRadioResult<void>> associate(std::string device, WiFiAccessPoint accessPoint,
                                                std::optional<std::string> password) override;
    std::optional<int> endedJoin() override { return std::nullopt; }
    QCoro::Task<std::pair<int, std::optional<std::string>>> savedPassword(SavedPasswordDomain domain,
                                                                          std::string ssid) override;

    // The reason a join with the wrong password ends with.
    static constexpr int noSecrets = 9;

private:
    SimulatedWorldFile world_;
    std::shared_ptr<SystemLog> log_;
};

}  // namespace tovrin
