#pragma once
// The platform's location facility as the Wi-Fi engine needs it: the
// system-wide services switch, the application's authorisation (numbered as
// LocationAuthorizationStatus), asking the user, one location on request, the
// last location, and the place where access is changed.
//
// Three implementations: over GeoClue with the application's own answer
// (Linux, GeoClueLocationManager.hpp), over the simulated world's "location"
// (SimulatedLocationManager.hpp), and the in-memory fake below.
// All live on the main thread; answers that take time arrive later through
// the signals or callbacks, never within the call that asked.

#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinModel/WiFiLocationAccess.hpp"

#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

// One reading of the machine's position.
struct LocationReading {
    double latitude = 0;            // degrees
    double longitude = 0;           // degrees
    double horizontalAccuracy = -1; // metres; negative marks an invalid reading
    ReferenceDate timestamp;        // when the position was measured

    friend bool operator==(const LocationReading&, const LocationReading&) = default;
};

// Whether positions can arrive at all, apart from the application's own
// permission: on Linux, GeoClue running with the desktop's location switch on.
enum class LocationFixSource {
    unknown,      // not looked at yet
    available,
    switchedOff,  // the desktop's location switch is off
    absent,       // nothing supplies positions (GeoClue not running)
};

class LocationManager : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Reads the system-wide services switch; `done` runs later, on this
    // object's thread, with the answer.
    virtual void readServicesEnabled(std::function<void(bool)> done) = 0;
    virtual LocationAuthorizationStatus authorizationStatus() const = 0;
    // Asks the user for access, without blocking; an answer is announced by
    // authorizationChanged, and a question closed unanswered changes nothing.
    virtual void requestAuthorization() = 0;
    // Asks for one position: locationUpdated or locationFailed follows.
    virtual void requestLocation() = 0;
    // The last position received, if any.
    virtual std::optional<LocationReading> location() const = 0;
    // Shows where the user changes the access.
    virtual void openSettings() = 0;
    virtual LocationFixSource fixSource() const { return LocationFixSource::available; }

signals:
    void authorizationChanged();
    void locationUpdated();
    void locationFailed();
    void fixSourceChanged();
};

// The application's own question for location access (Linux has no
// per-application permission). Shown without blocking; `answered` runs with
// the user's choice, and never when the question is closed unanswered.
// `current` is the answer given before, none when never answered.
class LocationQuestion {
public:
    virtual ~LocationQuestion() = default;
    virtual void ask(std::optional<bool> current, std::function<void(bool allowed)> answered) = 0;
};

// The implementation chosen at start-up: the simulated world with
// TOVRIN_PLATFORM=sim, else GeoClue on the system bus.
std::shared_ptr<LocationManager> makeLocationManager(std::shared_ptr<UserDefaults> defaults,
                                                     std::shared_ptr<LocationQuestion> question,
                                                     std::shared_ptr<SystemLog> systemLog);

// In memory, for tests: every answer is set by the test, and reads of the
// switch wait until the test answers them.
class FakeLocationManager final : public LocationManager {
    Q_OBJECT

public:
    LocationAuthorizationStatus status = LocationAuthorizationStatus::notDetermined;
    std::optional<LocationReading> lastLocation;
    LocationFixSource source = LocationFixSource::available;
    std::vector<std::function<void(bool)>> pendingServiceReads;
    int authorizationRequests = 0;
    int locationRequests = 0;
    int settingsOpened = 0;

    void readServicesEnabled(std::function<void(bool)> done) override { pendingServiceReads.push_back(std::move(done)); }
    LocationAuthorizationStatus authorizationStatus() const override { return status; }
    void requestAuthorization() override { ++authorizationRequests; }
    void requestLocation() override { ++locationRequests; }
    std::optional<LocationReading> location() const override { return lastLocation; }
    void openSettings() override { ++settingsOpened; }
    LocationFixSource fixSource() const override { return source; }

    // Answers the read of the switch made `index`-th (0 the first).
    void answerServicesRead(std::size_t index, bool enabled);
    // Answers every read not answered yet.
    void answerServiceReads(bool enabled);
    void changeAuthorization(LocationAuthorizationStatus newStatus);
    void deliver(std::optional<LocationReading> reading);

private:
    std::vector<bool> answered_;
};

}  // namespace tovrin
