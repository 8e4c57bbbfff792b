#include "TovrinPlatform/GeoClueLocationManager.hpp"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include <utility>

namespace tovrin {

namespace {

const QString geoClueService = QStringLiteral("org.freedesktop.GeoClue2");
const QString managerPath = QStringLiteral("/org/freedesktop/GeoClue2/Manager");
const QString managerInterface = QStringLiteral("org.freedesktop.GeoClue2.Manager");
const QString clientInterface = QStringLiteral("org.freedesktop.GeoClue2.Client");
const QString locationInterface = QStringLiteral("org.freedesktop.GeoClue2.Location");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int busTimeoutMilliseconds = 5000;

QDBusMessage propertyCall(const QString& path, const QString& method, const QVariantList& arguments)
{
    auto message = QDBusMessage::createMethodCall(geoClueService, path, propertiesInterface, method);
    message.setArguments(arguments);
    return message;
}

QDBusMessage clientCall(const QString& path, const QString& method)
{
    return QDBusMessage::createMethodCall(geoClueService, path, clientInterface, method);
}

// GeoClue's (seconds, microseconds) time stamp.
std::optional<ReferenceDate> timestampOf(const QVariant& value)
{
    if (!value.canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto argument = value.value<QDBusArgument>();
    quint64 seconds = 0;
    quint64 microseconds = 0;
    argument.beginStructure();
    argument >> seconds >> microseconds;
    argument.endStructure();
    const double unix = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
    return ReferenceClock::fromSeconds(unix - ReferenceClock::unixOffset);
}

}  // namespace

GeoClueLocationManager::GeoClueLocationManager(QDBusConnection bus, std::shared_ptr<UserDefaults> defaults,
                                               std::shared_ptr<LocationQuestion> question,
                                               std::shared_ptr<SystemLog> systemLog, Launcher launcher,
                                               QObject* parent)
    : LocationManager(parent),
      bus_(std::move(bus)),
      geoClue_(bus_, geoClueService),
      defaults_(std::move(defaults)),
      question_(std::move(question)),
      systemLog_(std::move(systemLog)),
      launcher_(std::move(launcher))
{
    if (!launcher_) {
        launcher_ = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }
    // Back from being late or absent: what it offers is read again, and a
    // position asked for while it was late is asked for again.
    connect(&geoClue_, &LateService::answersAgain, this, [this] {
        probe([this] {
            if (std::exchange(missedWhileLate_, false)) {
                requestLocation();
            }
        });
    });
    requestTimeout_.setSingleShot(true);
    requestTimeout_.setInterval(requestTimeoutMilliseconds);
    connect(&requestTimeout_, &QTimer::timeout, this, [this] { finishRequest(false); });
}

GeoClueLocationManager::~GeoClueLocationManager()
{
    if (!clientPath_.isEmpty()) {
        bus_.call(clientCall(clientPath_, "Stop"), QDBus::NoBlock);
    }
}

void GeoClueLocationManager::call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> handler)
{
    if (!bus_.isConnected()) {
        // Without a system bus a call never finishes: answered as a call
        // that failed, later, as a reply would come, so the state settles.
        const QDBusMessage failure = message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no system bus"));
        QMetaObject::invokeMethod(
            this, [handler = std::move(handler), failure] { handler(failure); }, Qt::QueuedConnection);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, busTimeoutMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, handler = std::move(handler)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                geoClue_.note(finished->reply());
                handler(finished->reply());
            });
}

void GeoClueLocationManager::setFixSource(LocationFixSource source)
{
    if (source == LocationFixSource::absent && !absenceLogged_) {
        absenceLogged_ = true;
        systemLog_->write("Location: GeoClue is not available; place conditions stay unknown");
    }
    if (source == fixSource_) {
        return;
    }
    fixSource_ = source;
    emit fixSourceChanged();
}

// The desktop's location switch, as GeoClue's manager tells it.
void GeoClueLocationManager::probe(std::function<void()> then)
{
    call(propertyCall(managerPath, "Get", {managerInterface, QStringLiteral("AvailableAccuracyLevel")}),
         [this, then = std::move(then)](const QDBusMessage& reply) {
             if (isLateReply(reply)) {
                 // Late is not absent: the state stays until GeoClue answers.
             } else if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                 setFixSource(LocationFixSource::absent);
             } else {
                 const auto level = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
                 setFixSource(level == 0 ? LocationFixSource::switchedOff : LocationFixSource::available);
             }
             then();
         });
}

void GeoClueLocationManager::readServicesEnabled(std::function<void(bool)> done)
{
    // The switch itself always reads as on; the look at GeoClue only keeps
    // fixSource() current for whoever shows the state.
    probe([done = std::move(done)] { done(true); });
}

LocationAuthorizationStatus GeoClueLocationManager::authorizationStatus() const
{
    const auto answer = defaults_->stringValue(authorizationKey);
    if (answer == "allowed") {
        return LocationAuthorizationStatus::authorizedAlways;
    }
    if (answer == "denied") {
        return LocationAuthorizationStatus::denied;
    }
    return LocationAuthorizationStatus::notDetermined;
}

void GeoClueLocationManager::askQuestion()
{
    if (question_ == nullptr) {
        return;
    }
    std::optional<bool> current;
    switch (authorizationStatus()) {
    case LocationAuthorizationStatus::authorizedAlways: current = true; break;
    case LocationAuthorizationStatus::denied: current = false; break;
    default: break;
    }
    question_->ask(current, [self = QPointer(this)](bool allowed) {
        if (self == nullptr) {
            return;
        }
        const auto before = self->authorizationStatus();
        self->defaults_->setString(authorizationKey, allowed ? "allowed" : "denied");
        if (self->authorizationStatus() != before) {
            emit self->authorizationChanged();
        }
    });
}

void GeoClueLocationManager::requestAuthorization()
{
    askQuestion();
}

void GeoClueLocationManager::openSettings()
{
    askQuestion();
    if (fixSource_ == LocationFixSource::switchedOff) {
        const QString controlCentre = QStandardPaths::findExecutable("gnome-control-center");
        if (!controlCentre.isEmpty()) {
            launcher_(controlCentre, {QStringLiteral("location")});
        }
    }
}

void GeoClueLocationManager::requestLocation()
{
    if (requesting_) {
        return;
    }
    if (authorizationStatus() != LocationAuthorizationStatus::authorizedAlways) {
        // The user has not allowed it: GeoClue is not even asked.
        QTimer::singleShot(0, this, &LocationManager::locationFailed);
        return;
    }
    requesting_ = true;
    requestTimeout_.start();
    probe([this] {
        if (!requesting_) {
            return;
        }
        if (fixSource_ != LocationFixSource::available) {
            finishRequest(false);
            return;
        }
        call(QDBusMessage::createMethodCall(geoClueService, managerPath, managerInterface, "GetClient"),
             [this](const QDBusMessage& reply) {
                 if (!requesting_) {
                     return;
                 }
                 if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                     finishRequest(false);
                     return;
                 }
                 startClient(reply.arguments().constFirst().value<QDBusObjectPath>().path());
             });
    });
}

void GeoClueLocationManager::startClient(const QString& path)
{
    clientPath_ = path;
    bus_.call(propertyCall(path, "Set", {clientInterface, QStringLiteral("DesktopId"),
                                         QVariant::fromValue(QDBusVariant(QString::fromLatin1(desktopId)))}),
              QDBus::NoBlock);
    bus_.call(propertyCall(path, "Set", {clientInterface, QStringLiteral("RequestedAccuracyLevel"),
                                         QVariant::fromValue(QDBusVariant(streetAccuracyLevel))}),
              QDBus::NoBlock);
    // Qt matches the slot by type name, and knows "QDBusObjectPath" only once
    // its meta type exists: registered here, not left to an earlier reply.
    qRegisterMetaType<QDBusObjectPath>();
    bus_.connect(geoClueService, path, clientInterface, "LocationUpdated", this,
                 SLOT(onLocationUpdated(QDBusObjectPath, QDBusObjectPath)));
    // Messages to one peer keep their order, so the properties are set first.
    call(clientCall(path, "Start"), [this, path](const QDBusMessage& reply) {
        // Refused (GeoClue's own agent said no) or failed: no position this time.
        if (reply.type() != QDBusMessage::ReplyMessage && requesting_ && clientPath_ == path) {
            finishRequest(false);
        }
    });
}

void GeoClueLocationManager::onLocationUpdated(const QDBusObjectPath&, const QDBusObjectPath& current)
{
    if (!requesting_ || clientPath_.isEmpty()) {
        return;
    }
    readLocation(current.path());
}

void GeoClueLocationManager::readLocation(const QString& path)
{
    call(propertyCall(path, "GetAll", {locationInterface}), [this](const QDBusMessage& reply) {
        if (!requesting_) {
            return;
        }
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            finishRequest(false);
            return;
        }
        const auto properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
        LocationReading reading;
        reading.latitude = properties.value("Latitude").toDouble();
        reading.longitude = properties.value("Longitude").toDouble();
        reading.horizontalAccuracy = properties.value("Accuracy", -1.0).toDouble();
        reading.timestamp = timestampOf(properties.value("Timestamp")).value_or(ReferenceClock::now());
        location_ = reading;
        finishRequest(true);
    });
}

void GeoClueLocationManager::finishRequest(bool delivered)
{
    requesting_ = false;
    missedWhileLate_ = !delivered && geoClue_.isLate();
    requestTimeout_.stop();
    if (!clientPath_.isEmpty()) {
        bus_.disconnect(geoClueService, clientPath_, clientInterface, "LocationUpdated", this,
                        SLOT(onLocationUpdated(QDBusObjectPath, QDBusObjectPath)));
        bus_.call(clientCall(clientPath_, "Stop"), QDBus::NoBlock);
        auto remove = QDBusMessage::createMethodCall(geoClueService, managerPath, managerInterface, "DeleteClient");
        remove << QVariant::fromValue(QDBusObjectPath(clientPath_));
        bus_.call(remove, QDBus::NoBlock);
        clientPath_.clear();
    }
    if (delivered) {
        emit locationUpdated();
    } else {
        emit locationFailed();
    }
}

}  // namespace tovrin
