/*
 * Folds the system switch, the authorisation status and whether access was already requested into
 * one state, and maps that state to the user's next step.
 */
#include "TovrinModel/WiFiLocationAccess.hpp"

namespace tovrin {

namespace {

WiFiLocationAccess::Value stateFor(bool servicesEnabled, LocationAuthorizationStatus status, bool requested) {
    // The switch outranks the status: authorizedAlways with services off still gives servicesOff.
    if (!servicesEnabled) return WiFiLocationAccess::servicesOff;
    switch (status) {
    case LocationAuthorizationStatus::notDetermined:
        // Once asked, the state is waiting, for which action() offers the settings instead of a
        // second request.
        return requested ? WiFiLocationAccess::waiting : WiFiLocationAccess::notRequested;
    case LocationAuthorizationStatus::denied: return WiFiLocationAccess::denied;
    case LocationAuthorizationStatus::authorizedAlways: return WiFiLocationAccess::allowed;
    default:
        // Restricted, allowed only while in use, and any later value.
        return WiFiLocationAccess::restricted;
    }
}

}  // namespace

WiFiLocationAccess::WiFiLocationAccess(bool servicesEnabled, LocationAuthorizationStatus status, bool requested)
    : value_(stateFor(servicesEnabled, status, requested)) {}

std::optional<WiFiLocationAccess::Action> WiFiLocationAccess::action() const {
    switch (value_) {
    // stateFor does not produce checking; it comes in through the constructor that takes a Value.
    case checking:
    case allowed: return std::nullopt;
    case notRequested: return Action::request;
    case waiting:
    case denied:
    case restricted:
    case servicesOff: return Action::settings;
    }
    return std::nullopt;
}

}  // namespace tovrin
