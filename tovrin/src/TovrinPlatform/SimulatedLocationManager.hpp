#pragma once
// Location in the simulated world.

#include "TovrinPlatform/LocationManager.hpp"

#include <QFileSystemWatcher>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tovrin {

// The simulated world: "location" in world.json of its folder:
//   {"servicesEnabled": true, "authorization": 0-4, "requestAnswer": 0-4,
//    "fix": {"latitude": …, "longitude": …, "accuracy": …, "ageSeconds": …}}
// Missing members read as services on, undetermined, a request left
// unanswered and no position. A request answered writes its answer back as
// "authorization" (other keys kept). A position requested is the fix, as old
// as "ageSeconds" at that moment. Changes of the file are noticed: a changed
// switch or authorisation is announced.
class SimulatedLocationManager final : public LocationManager {
    Q_OBJECT

public:
    using Clock = std::function<ReferenceDate()>;

    explicit SimulatedLocationManager(std::string worldFolder, Clock clock = &ReferenceClock::now,
                                      QObject* parent = nullptr);

    void readServicesEnabled(std::function<void(bool)> done) override;
    LocationAuthorizationStatus authorizationStatus() const override;
    void requestAuthorization() override;
    void requestLocation() override;
    std::optional<LocationReading> location() const override { return location_; }
    // Nothing to open: access is set in the world file.
    void openSettings() override {}

private:
    void watch();
    void worldChanged();

    std::string worldFolder_;
    Clock clock_;
    QFileSystemWatcher watcher_;
    std::optional<LocationReading> location_;
    // What was last announced: the switch and the authorisation.
    std::pair<bool, LocationAuthorizationStatus> seen_;
};

}  // namespace tovrin
