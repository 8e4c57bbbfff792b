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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
// read again when GeoClue answers or comes back, as is a position whose
// request ran out of time meanwhile. Each call to GeoClue goes through
// LateService's one call per purpose: never given up, its late answer used
// by the request that runs when it comes (or a client given back).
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
    // GeoClue unanswered this long is late (its answer is still awaited).
    static constexpr std::chrono::milliseconds answerInTime{5000};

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
    void send(const QDBusMessage& message, const QString& purpose, std::function<void(const QDBusMessage&)> handler);
    void probe();
    void probed(const QDBusMessage& reply);
    void tellReaders();
    void setFixSource(LocationFixSource source);
    void askQuestion();
    void beginRequest(bool lookFirst);
    void askForClient();
    void startClient(const QString& path);
    void deleteClient(const QString& path);
    void readLocation(const QString& path);
    // `unanswered`: it ended for want of an answer (ran out of time while
    // GeoClue was late, or GeoClue went without answering): asked again when
    // GeoClue answers.
    void finishRequest(bool delivered, bool unanswered = false);

    QDBusConnection bus_;
    LateService geoClue_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<LocationQuestion> question_;
    std::shared_ptr<SystemLog> systemLog_;
    Launcher launcher_;
    LocationFixSource fixSource_ = LocationFixSource::unknown;
    std::optional<LocationReading> location_;
    bool requesting_ = false;
    // The running request waits on the look at the switch.
    bool requestAwaitsProbe_ = false;
    // The running request waits for an earlier client's Start to be answered.
    bool requestAwaitsStart_ = false;
    bool startAwaited_ = false;
    // The look's answer is being handled.
    bool switchAnswering_ = false;
    // The look's answer ended GeoClue's lateness: the answersAgain that
    // follows has the switch read already.
    bool switchEndedLateness_ = false;
    // Callers of readServicesEnabled waiting on the look, told at its answer
    // or once it is late.
    std::vector<std::function<void(bool)>> servicesReaders_;
    QTimer lookInTime_;
    // The last request ended unanswered: asked again when GeoClue answers
    // (or with the late answer it was waiting for).
    bool missedWhileLate_ = false;
    QString clientPath_;  // the client of the running request
    QTimer requestTimeout_;
    bool absenceLogged_ = false;
};

}  // namespace tovrin
