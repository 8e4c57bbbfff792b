#include "TovrinPlatform/GeoClueLocationManager.hpp"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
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
    // Back from being late or absent: what it offers is read again (unless
    // the answer that ended the lateness was that reading), and a position
    // whose request ran out of time meanwhile is asked for again.
    connect(&geoClue_, &LateService::answersAgain, this, [this] {
        const bool read = std::exchange(switchEndedLateness_, false);
        if (std::exchange(missedWhileLate_, false) && !requesting_) {
            beginRequest(!read);
        } else if (!read) {
            probe();
        }
    });
    // A look GeoClue has not answered in time tells its readers the state as
    // it stands (late is not absent); its answer still updates it.
    lookInTime_.setSingleShot(true);
    lookInTime_.setInterval(answerInTime);
    connect(&lookInTime_, &QTimer::timeout, this, &GeoClueLocationManager::tellReaders);
    requestTimeout_.setSingleShot(true);
    requestTimeout_.setInterval(requestTimeoutMilliseconds);
    connect(&requestTimeout_, &QTimer::timeout, this, [this] { finishRequest(false, geoClue_.isLate()); });
}

GeoClueLocationManager::~GeoClueLocationManager()
{
    if (!clientPath_.isEmpty()) {
        bus_.call(clientCall(clientPath_, "Stop"), QDBus::NoBlock);
    }
}

void GeoClueLocationManager::send(const QDBusMessage& message, const QString& purpose,
                                  std::function<void(const QDBusMessage&)> handler)
{
    geoClue_.send(message, std::move(handler), purpose, answerInTime);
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

// The desktop's location switch, as GeoClue's manager tells it. One look is
// awaited at a time: a look asked for meanwhile takes its answer.
void GeoClueLocationManager::probe()
{
    if (switchAnswering_) {
        // Asked while its answer is being handled: that answer is the reading.
        return;
    }
    send(propertyCall(managerPath, "Get", {managerInterface, QStringLiteral("AvailableAccuracyLevel")}),
         QStringLiteral("switch"), [this](const QDBusMessage& reply) {
             // A real answer while GeoClue is late ends the lateness: the
             // answersAgain that follows need not ask for it again.
             switchEndedLateness_ = geoClue_.isLate() && !isLateReply(reply);
             switchAnswering_ = true;
             probed(reply);
             switchAnswering_ = false;
         });
}

void GeoClueLocationManager::probed(const QDBusMessage& reply)
{
    if (isLateReply(reply)) {
        // Gone without answering: the state stays until GeoClue answers.
    } else if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        setFixSource(LocationFixSource::absent);
    } else {
        const auto level = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
        setFixSource(level == 0 ? LocationFixSource::switchedOff : LocationFixSource::available);
    }
    tellReaders();
    if (requesting_ && std::exchange(requestAwaitsProbe_, false)) {
        askForClient();
    }
}

void GeoClueLocationManager::tellReaders()
{
    lookInTime_.stop();
    for (auto& done : std::exchange(servicesReaders_, {})) {
        done(true);
    }
}

void GeoClueLocationManager::readServicesEnabled(std::function<void(bool)> done)
{
    // The switch itself always reads as on; the look at GeoClue only keeps
    // fixSource() current for whoever shows the state. Its readers wait for
    // the answer at most answerInTime, so none piles up while GeoClue does
    // not answer.
    if (switchAnswering_) {
        // Asked by a reader of the answer being handled: that is the reading.
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done(true); }, Qt::QueuedConnection);
        return;
    }
    servicesReaders_.push_back(std::move(done));
    if (!lookInTime_.isActive()) {
        lookInTime_.start();
    }
    probe();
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
    beginRequest(true);
}

void GeoClueLocationManager::beginRequest(bool lookFirst)
{
    requesting_ = true;
    requestTimeout_.start();
    if (!lookFirst) {
        askForClient();
        return;
    }
    requestAwaitsProbe_ = true;
    probe();
}

void GeoClueLocationManager::askForClient()
{
    if (fixSource_ != LocationFixSource::available) {
        finishRequest(false);
        return;
    }
    if (startAwaited_) {
        // An earlier client's Start is still awaited: one at a time, so the
        // next client is asked for once that one is answered.
        requestAwaitsStart_ = true;
        return;
    }
    send(QDBusMessage::createMethodCall(geoClueService, managerPath, managerInterface, "GetClient"),
         QStringLiteral("client"), [this](const QDBusMessage& reply) {
             if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                 if (requesting_ && clientPath_.isEmpty()) {
                     finishRequest(false, isLateReply(reply));
                 }
                 return;
             }
             const QString path = reply.arguments().constFirst().value<QDBusObjectPath>().path();
             if (requesting_ && clientPath_.isEmpty()) {
                 startClient(path);
             } else if (!requesting_ && std::exchange(missedWhileLate_, false)) {
                 // Its request ran out of time waiting for it: asked again
                 // with this client.
                 requesting_ = true;
                 requestTimeout_.start();
                 startClient(path);
             } else if (path != clientPath_) {
                 // Came after its request ended: given back.
                 deleteClient(path);
             }
         });
}

void GeoClueLocationManager::deleteClient(const QString& path)
{
    auto remove = QDBusMessage::createMethodCall(geoClueService, managerPath, managerInterface, "DeleteClient");
    remove << QVariant::fromValue(QDBusObjectPath(path));
    bus_.call(remove, QDBus::NoBlock);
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
    // The position comes as a signal; Start's answer matters for a refusal.
    startAwaited_ = true;
    send(clientCall(path, "Start"), QStringLiteral("start"), [this, path](const QDBusMessage& reply) {
        startAwaited_ = false;
        // Refused (GeoClue's own agent said no) or failed: no position this time.
        if (reply.type() != QDBusMessage::ReplyMessage && !isLateReply(reply) && requesting_ &&
            clientPath_ == path) {
            finishRequest(false);
        }
        if (requesting_ && std::exchange(requestAwaitsStart_, false)) {
            askForClient();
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
    // One reading awaited at a time; a late one is used by the request that
    // runs when it comes, or by the one that ran out of time waiting for it
    // (its time stamp tells its age).
    send(propertyCall(path, "GetAll", {locationInterface}), QStringLiteral("position"), [this](const QDBusMessage& reply) {
        if (!requesting_ && !missedWhileLate_) {
            return;
        }
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            if (requesting_) {
                finishRequest(false, isLateReply(reply));
            }
            return;
        }
        const auto properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
        LocationReading reading;
        reading.latitude = properties.value("Latitude").toDouble();
        reading.longitude = properties.value("Longitude").toDouble();
        reading.horizontalAccuracy = properties.value("Accuracy", -1.0).toDouble();
        reading.timestamp = timestampOf(properties.value("Timestamp")).value_or(ReferenceClock::now());
        location_ = reading;
        if (requesting_) {
            finishRequest(true);
        } else {
            missedWhileLate_ = false;
            emit locationUpdated();
        }
    });
}

void GeoClueLocationManager::finishRequest(bool delivered, bool unanswered)
{
    requesting_ = false;
    requestAwaitsProbe_ = false;
    requestAwaitsStart_ = false;
    missedWhileLate_ = !delivered && unanswered;
    requestTimeout_.stop();
    if (!clientPath_.isEmpty()) {
        bus_.disconnect(geoClueService, clientPath_, clientInterface, "LocationUpdated", this,
                        SLOT(onLocationUpdated(QDBusObjectPath, QDBusObjectPath)));
        bus_.call(clientCall(clientPath_, "Stop"), QDBus::NoBlock);
        deleteClient(clientPath_);
        clientPath_.clear();
    }
    if (delivered) {
        emit locationUpdated();
    } else {
        emit locationFailed();
    }
}

}  // namespace tovrin
