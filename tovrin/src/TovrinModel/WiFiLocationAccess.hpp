#pragma once
// Whether the application may see nearby networks and the machine's location,
// condensed into one state, and the one thing the user can do about it.

#include <array>
#include <cstdint>
#include <optional>

namespace tovrin {

// The platform's location authorisation, numbered as the platform numbers it;
// values not listed here may appear.
enum class LocationAuthorizationStatus : std::int32_t {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

class WiFiLocationAccess {
public:
    enum Value {
        checking,      // the location-services switch has not been read yet
        notRequested,  // undecided, not asked yet
        waiting,       // undecided, asked (prompt pending or dismissed)
        allowed,       // authorised at all times
        denied,
        restricted,    // restricted by policy, or allowed only while in use
        servicesOff,   // location services off for the whole system
    };

    enum class Action {
        request,   // ask for location access now
        settings,  // change it in the system settings
    };

    constexpr WiFiLocationAccess(Value value) : value_(value) {}
    WiFiLocationAccess(bool servicesEnabled, LocationAuthorizationStatus status, bool requested);

    constexpr Value value() const { return value_; }

    std::optional<Action> action() const;

    friend constexpr bool operator==(WiFiLocationAccess a, WiFiLocationAccess b) { return a.value_ == b.value_; }

private:
    Value value_;
};

inline constexpr std::array<WiFiLocationAccess::Value, 7> allWiFiLocationAccessStates{
    WiFiLocationAccess::checking, WiFiLocationAccess::notRequested, WiFiLocationAccess::waiting,
    WiFiLocationAccess::allowed,  WiFiLocationAccess::denied,       WiFiLocationAccess::restricted,
    WiFiLocationAccess::servicesOff};

}  // namespace tovrin
