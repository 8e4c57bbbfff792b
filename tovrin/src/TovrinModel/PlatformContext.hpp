#pragma once
// One snapshot of the facts conditions are evaluated against, and the
// calendar that turns its moment into hour, minute and weekday.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "TovrinModel/PlatformCondition.hpp"
#include "TovrinModel/ReferenceDate.hpp"

namespace tovrin {

// The Gregorian calendar in one time zone.
class Calendar {
public:
    struct Components {
        int hour = 0;
        int minute = 0;
        int weekday = 0;  // 1 Sunday ... 7 Saturday; 0 when the calendar could not tell
    };

    // The user's calendar: the process's time zone (TZ, else the system's).
    static Calendar current();
    // An IANA zone name such as "Europe/Paris"; an unknown name behaves as GMT.
    explicit Calendar(std::string timeZoneID) : timeZoneID_(std::move(timeZoneID)) {}

    const std::string& timeZoneID() const { return timeZoneID_; }
    // A component the calendar cannot supply is 0.
    Components components(ReferenceDate date) const;

    friend bool operator==(const Calendar&, const Calendar&) = default;

private:
    std::string timeZoneID_;
};

struct PlatformContext {
    ReferenceDate date = ReferenceClock::now();
    Calendar calendar = Calendar::current();
    // SSIDs of the networks in range.
    std::set<std::string> nearby;
    // Whether `nearby` reflects a real observation; when false, nearby-network
    // predicates are unknown.
    bool networksObserved = true;
    // Bundle identifiers of the running applications; none: unknown.
    std::optional<std::set<std::string>> runningApplications;
    // For executable paths that were looked for: whether a process of that
    // path runs. A path without an entry is unknown.
    std::map<std::string, bool> processStates;
    // Read only by the Wi-Fi policy.
    std::optional<std::string> current;
    std::optional<std::string> lastConnected;
    // The Mac's location fix; `radius` is its horizontal accuracy.
    std::optional<PlatformPlace> location;
    std::optional<bool> onAC;
    std::set<std::string> displays;
    std::optional<bool> agentIdle;
    // SSIDs the Wi-Fi policy must not pick now.
    std::set<std::string> excluded;
};

// Great-circle distance in metres on a sphere of the Earth's mean radius.
double geodesicDistance(double latitude1, double longitude1, double latitude2, double longitude2);

}  // namespace tovrin
