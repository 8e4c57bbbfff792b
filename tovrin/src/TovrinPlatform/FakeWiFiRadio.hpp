#pragma once
// An in-memory radio for tests: scripted answers, and a record of what was
// asked of it.

#include "TovrinPlatform/WiFiRadioPlatform.hpp"

#include <functional>
#include <map>

namespace tovrin {

class FakeWiFiRadio final : public WiFiRadioPlatform {
public:
    // Answers.
    WiFiRadioResult<WiFiRadioReading> scanAnswer = WiFiRadioReading{"wlan0", {}, std::nullopt};
    // The targeted scan answers these access points of the asked name; or this refusal.
    std::vector<WiFiAccessPoint> around;
    std::optional<WiFiRadioRefusal> targetedScanRefusal;
    // What `current` answers; `currentHook`, when set, answers instead.
    std::optional<std::string> network;
    std::function<std::optional<std::string>(const std::string& device)> currentHook;
    // What an association answers; on success the interface moves to the
    // target unless `moveOnAssociate` is false.
    std::optional<WiFiRadioRefusal> associationRefusal;
    bool moveOnAssociate = true;
    std::optional<int> joinEndedWith;
    // (domain, ssid) → (status, password); missing entries answer -25300.
    std::map<std::pair<SavedPasswordDomain, std::string>, std::pair<int, std::optional<std::string>>> saved;
    // Runs at the start of each call of that name, so a test can change the
    // world between the steps of a join.
    std::function<void()> beforeTargetedScan;
    std::function<void()> beforeAssociate;

    // Record.
    int scans = 0;
    int targetedScans = 0;
    int currentReads = 0;
    struct Association {
        std::string device;
        WiFiAccessPoint accessPoint;
        std::optional<std::string> password;
    };
    std::vector<Association> associations;
    std::vector<std::pair<SavedPasswordDomain, std::string>> savedLookups;

    QCoro::Task<WiFiRadioResult<WiFiRadioReading>> scan() override;
    QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> scanFor(std::string device, std::string ssid) override;
    QCoro::Task<std::optional<std::string>> current(std::string device) override;
    QCoro::Task<WiFiRadioResult<void>> associate(std::string device, WiFiAccessPoint accessPoint,
                                                std::optional<std::string> password) override;
    std::optional<int> endedJoin() override { return joinEndedWith; }
    QCoro::Task<std::pair<int, std::optional<std::string>>> savedPassword(SavedPasswordDomain domain,
                                                                          std::string ssid) override;
};

}  // namespace tovrin
