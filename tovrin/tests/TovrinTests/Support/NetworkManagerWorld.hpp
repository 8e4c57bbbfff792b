#pragma once
// NetworkManager as the Wi-Fi tests meet it: dbusmock's wifi_world template
// on a private system bus, with quick scans and joins, one Wi-Fi device and
// access points added by the test; and the rule that a test's engine follows.

#include "Common/PrivateSystemBus.hpp"
#include "WiFiPreferencesTesting.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin::testing {

inline const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");

// Starts the bus and NetworkManager's world on it; false (and bus.failure()) when either fails.
inline bool startWiFiWorld(PrivateSystemBus& bus)
{
    return bus.start() &&
           bus.startTemplate(std::string(TOVRIN_SOURCE_DIR) + "/tovrin/tests/TovrinPlatformTests/wifi_world.py", networkManager);
}

// A call to the world's mock interface; a failure of the test when it errs.
inline QDBusMessage worldCall(PrivateSystemBus& bus, const QString& method, const QVariantList& arguments)
{
    auto reply = bus.mock(networkManager, method, arguments);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method.toStdString() << ": "
                                                       << reply.errorMessage().toStdString();
    return reply;
}

inline void scriptWorld(PrivateSystemBus& bus, const char* key, const QVariant& value)
{
    worldCall(bus, "Script", {QString(key), QVariant::fromValue(QDBusVariant(value))});
}

// Scans that take 50 ms, joins 200 ms, and one Wi-Fi device "wlan0"; its object path.
inline QString addQuickWiFiDevice(PrivateSystemBus& bus)
{
    scriptWorld(bus, "scanDelay", 0.05);
    scriptWorld(bus, "joinDelay", 0.2);
    return worldCall(bus, "AddWiFi", {"dev_wlan0", "wlan0", 30u}).arguments().value(0).toString();
}

// An access point of `device` at strength 60, open or WPA2 personal with
// `password`; its object path.
inline QString addAccessPoint(PrivateSystemBus& bus, const QString& device, const QString& name, const std::string& ssid,
                              bool secured, const QString& password = "")
{
    constexpr uint privacy = 0x1;
    constexpr uint psk = 0x100 | 0x08 | 0x80;
    return worldCall(bus, "AddAP",
                     {device, name, QByteArray(ssid.data(), static_cast<qsizetype>(ssid.size())), secured ? privacy : 0u,
                      0u, secured ? psk : 0u, QVariant::fromValue(uchar(60)), password})
        .arguments()
        .value(0)
        .toString();
}

// Stores preferences whose one rule, "Office", holds `networks`, each of them
// verified and starred, with switching forced.
inline void storeOfficeRule(UserDefaults& defaults, const std::vector<std::string>& networks)
{
    storePreferences(defaults, officeRules(WiFiMode::force, networks));
}

// Location allowed always and its services on, as the engine asks before it switches.
inline void allowLocation(FakeLocationManager& location, WiFiController& controller)
{
    location.status = LocationAuthorizationStatus::authorizedAlways;
    controller.location().refreshAccess();
    location.answerServiceReads(true);
}

// How many entries of the controller's activity log read "event|detail" as `line`.
inline int activityCount(WiFiController& controller, const std::string& line)
{
    int found = 0;
    for (const auto& entry : controller.activityLog().entries()) {
        found += (entry.event + "|" + entry.detail) == line ? 1 : 0;
    }
    return found;
}

}  // namespace tovrin::testing
