#pragma once
// The platform's location facility as the Wi-Fi engine needs it: the
// system-wide services switch, the application's authorisation (numbered as
// LocationAuthorizationStatus), asking the user, one location on request, the
// last location, and the place where access is changed.
//
// Three implementations: over GeoClue with the application's own answer
// (Linux), over the simulated world's "location", and an in-memory fake.
// All live on the main thread; answers that take time arrive later through
// the signals or callbacks, never within the call that asked.

#include "TovrinCore/ReferenceDate.hpp"
#include "TovrinCore/SystemLog.hpp"
#include "TovrinCore/UserDefaults.hpp"
#include "TovrinCore/WiFiLocationAccess.hpp"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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

// Linux: the permission is the user's answer under "location.authorization"
// ("allowed" is authorised, "denied" denied, anything else undetermined). The
// services switch reads as on: Linux reads network names without location,
// so the desktop's location switch must not stop Wi-Fi automation. Positions
// come from GeoClue (org.freedesktop.GeoClue2) on the bus given, as a client
// with the desktop id "tovrin" at street-level accuracy that stops after its
// first update; GeoClue absent or its switch off means no position arrives,
// which fixSource() tells and the log notes once.
class GeoClueLocationManager final : public LocationManager {
    Q_OBJECT

public:
    // Starts a program detached; true when it started.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;

    static constexpr const char* authorizationKey = "location.authorization";
    static constexpr const char* desktopId = "tovrin";
    // GeoClue's street level (about 100 m).
    static constexpr unsigned streetAccuracyLevel = 6;
    // A request that has produced nothing by then is given up.
    static constexpr int requestTimeoutMilliseconds = 60'000;

    GeoClueLocationManager(QDBusConnection bus, std::shared_ptr<UserDefaults> defaults,
                           std::shared_ptr<LocationQuestion> question, std::shared_ptr<SystemLog> systemLog,
                           Launcher launcher = {}, QObject* parent = nullptr);
    ~GeoClueLocationManager() override;

    void readServicesEnabled(std::function<void(bool)> done) override;
    LocationAuthorizationStatus authorizationStatus() const override;
    void requestAuthorization() override;
    void requestLocation() override;
    std::optional<LocationReading> location() const override { return location_; }
    // Reopens the question (an answer given can be changed); with the
    // desktop's location switch off, also starts the desktop's location
    // settings where GNOME's control centre is installed.
    void openSettings() override;
    LocationFixSource fixSource() const override { return fixSource_; }

private slots:
    void onLocationUpdated(const QDBusObjectPath& previous, const QDBusObjectPath& current);

private:
    void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> handler);
    void probe(std::function<void()> then);
    void setFixSource(LocationFixSource source);
    void askQuestion();
    void startClient(const QString& path);
    void readLocation(const QString& path);
    void finishRequest(bool delivered);

    QDBusConnection bus_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<LocationQuestion> question_;
    std::shared_ptr<SystemLog> systemLog_;
    Launcher launcher_;
    LocationFixSource fixSource_ = LocationFixSource::unknown;
    std::optional<LocationReading> location_;
    bool requesting_ = false;
    QString clientPath_;  // the client of the running request
    QTimer requestTimeout_;
    bool absenceLogged_ = false;
};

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
