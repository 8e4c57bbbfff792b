/*
 * Plays the radio from fields a test fills in, and notes each call before answering it. Nothing
 * here awaits, so a call has finished by the time its task is returned. A successful association
 * changes the network that later reads report.
 */
#include "TovrinPlatform/FakeWiFiRadio.hpp"

#include "TovrinModel/SecretStore.hpp"

namespace tovrin {

QCoro::Task<WiFiRadioResult<WiFiRadioReading>> FakeWiFiRadio::scan()
{
    ++scans;
    // A copy: g++ 12 moves from a member named in co_return.
    WiFiRadioResult<WiFiRadioReading> answer = scanAnswer;
    co_return answer;
}

QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> FakeWiFiRadio::scanFor(std::string, std::string ssid)
{
    ++targetedScans;
    // Runs before the refusal and the access points are read, so what it changes there already
    // shapes this answer.
    if (beforeTargetedScan) {
        beforeTargetedScan();
    }
    if (targetedScanRefusal) {
        co_return tl::unexpected(*targetedScanRefusal);
    }
    std::vector<WiFiAccessPoint> heard;
    for (const auto& accessPoint : around) {
        if (accessPoint.ssid == ssid) {
            heard.push_back(accessPoint);
        }
    }
    co_return heard;
}

QCoro::Task<std::optional<std::string>> FakeWiFiRadio::current(std::string device)
{
    ++currentReads;
    if (currentHook) {
        // The hook's answer stands even when it is empty; the stored network is not consulted.
        co_return currentHook(device);
    }
    std::optional<std::string> answer = network;
    co_return answer;
}

QCoro::Task<WiFiRadioResult<void>> FakeWiFiRadio::associate(std::string device, WiFiAccessPoint accessPoint,
                                                           std::optional<std::string> password)
{
    if (beforeAssociate) {
        beforeAssociate();
    }
    // Recorded ahead of the refusal check, so refused attempts are listed too.
    associations.push_back({device, accessPoint, password});
    if (associationRefusal) {
        co_return tl::unexpected(*associationRefusal);
    }
    // When false, the association still reports success while the network stays as it was.
    if (moveOnAssociate) {
        network = accessPoint.ssid;
    }
    co_return WiFiRadioResult<void>();
}

QCoro::Task<std::pair<int, std::optional<std::string>>> FakeWiFiRadio::savedPassword(SavedPasswordDomain domain,
                                                                                     std::string ssid)
{
    savedLookups.emplace_back(domain, ssid);
    // Looked up with find, since operator[] would add a missing entry with status 0.
    auto found = saved.find({domain, ssid});
    if (found == saved.end()) {
        co_return std::pair<int, std::optional<std::string>>{SecretStoreStatus::itemNotFound, std::nullopt};
    }
    co_return found->second;
}

}  // namespace tovrin
