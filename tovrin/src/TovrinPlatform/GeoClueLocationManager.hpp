#pragma once
// Location on Linux: the application's own permission and GeoClue's positions.

#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace tovrin {

// Linux: the permission is the user's answer under "location.authorization"
// ("allowed" is authorised, "denied" denied, anything else undetermined). The
// services switch reads as on: Linux reads network names without location,
// so the desktop's location switch must not stop Wi-Fi automation. Positions
// come from GeoClue (org.freedesktop.GeoClue2) on the bus given, as a client
// with the desktop id "tovrin" at street-level accuracy that stops after its
// first update; GeoClue absent or its switch off means no position arrives,
// which fixSource() tells and the log notes once. A GeoClue that does not
// answer in time is late, not absent: fixSource() keeps what it was, and is
// read again when GeoClue answers or comes back, as is a position that was
// asked for meanwhile.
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
    LateService geoClue_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<LocationQuestion> question_;
    std::shared_ptr<SystemLog> systemLog_;
    Launcher launcher_;
    LocationFixSource fixSource_ = LocationFixSource::unknown;
    std::optional<LocationReading> location_;
    bool requesting_ = false;
    // The last request failed because GeoClue was late: asked again when it answers.
    bool missedWhileLate_ = false;
    QString clientPath_;  // the client of the running request
    QTimer requestTimeout_;
    bool absenceLogged_ = false;
};

}  // namespace tovrin
