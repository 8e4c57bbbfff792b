/*
 * Drives Wi-Fi through NetworkManager's D-Bus interface, as coroutines that scan, join a network
 * and look up saved passwords. Requests about a device first resolve it from the manager's
 * properties, then read the device and its access points, so later steps work on object paths
 * found moments before. A silent NetworkManager is kept apart from one that refuses: silence ends
 * most requests with an error, while an object that has vanished is usually passed over. A join
 * combines two sources, the reply that names the active connection and the state signals that may
 * arrive before it, which is why both records are cleared at its start.
 */
#include "TovrinPlatform/NetworkManagerRadio.hpp"

#include "TovrinModel/SecretStore.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UnicodeText.hpp"
#include "TovrinPlatform/AwaitedCalls.hpp"
#include "TovrinPlatform/NetworkManagerSecretAgent.hpp"

#include <QCoroDBusPendingCall>
#include <QCoroTimer>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QUuid>

#include <array>
#include <chrono>
#include <utility>

using NMSettingsMap = QMap<QString, QVariantMap>;
using NMManagedObjects = QMap<QDBusObjectPath, NMSettingsMap>;
// The declarations must stand at global scope and come before the types are used in a QVariant, as
// registerTypes and unwrap do.
Q_DECLARE_METATYPE(NMSettingsMap)
Q_DECLARE_METATYPE(NMManagedObjects)

namespace tovrin {

namespace {

const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString managerInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString settingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString settingsInterface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString connectionInterface = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString deviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString wirelessInterface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString accessPointInterface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString activeInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Serves both as the section name inside a profile and as the argument that tells GetSecrets which
// section to return.
const QString securitySetting = QStringLiteral("802-11-wireless-security");

constexpr uint deviceTypeWifi = 2;
// Device states and active-connection states are separate scales in NetworkManager: 100 is an
// activated device, while 4 below is a deactivated connection.
constexpr uint deviceActivated = 100;
constexpr uint activeDeactivated = 4;

// NM80211ApFlags and NM80211ApSecurityFlags.
constexpr uint apPrivacy = 0x1;
constexpr uint keyManagementPsk = 0x100;
constexpr uint keyManagementSae = 0x400;

// NMSettingSecretFlags.
constexpr uint secretAgentOwned = 0x1;
constexpr uint secretNotSaved = 0x2;
constexpr uint secretNotRequired = 0x4;

// Registers the nested containers with QtDBus, without which they can be neither sent as arguments
// nor cast from a reply. The static local makes repeated calls cost nothing.
void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<NMSettingsMap>();
        qDBusRegisterMetaType<NMManagedObjects>();
        qDBusRegisterMetaType<QByteArrayList>();
        return true;
    }();
    (void)registered;
}

// False for an error and also for an invalid message, so callers need this one test before they
// look at the arguments.
bool isReply(const QDBusMessage& message) { return message.type() == QDBusMessage::ReplyMessage; }

// A D-Bus value as it comes out of a variant: nested containers arrive as
// QDBusArgument until they are cast.
template <class T>
T unwrap(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        return qdbus_cast<T>(value.value<QDBusArgument>());
    }
    // A variant inside a variant is peeled one layer at a time by recursion until the plain value
    // or a QDBusArgument is reached.
    if (value.userType() == qMetaTypeId<QDBusVariant>()) {
        return unwrap<T>(value.value<QDBusVariant>().variant());
    }
    // A missing or inconvertible value gives a default T, such as an empty byte array or path, so
    // callers check for emptiness rather than for an error.
    return value.value<T>();
}

// The size is passed explicitly because an SSID is raw bytes and may contain a NUL, which would
// end a C string early.
std::string bytes(const QByteArray& array) { return std::string(array.constData(), static_cast<std::size_t>(array.size())); }

QByteArray array(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// Tells whether a network is joined with a single shared password. Privacy 0x1 with no WPA or RSN
// flags means WEP and gives true; RSN flags 0x100 give true; privacy with RSN flags 0x200 gives
// false, since neither the PSK nor the SAE bit is set. An open network, with all three zero, gives
// false.
bool offersPersonal(uint flags, uint wpaFlags, uint rsnFlags)
{
    const uint both = wpaFlags | rsnFlags;
    const bool wep = (flags & apPrivacy) != 0 && wpaFlags == 0 && rsnFlags == 0;
    return wep || (both & keyManagementPsk) != 0 || (both & keyManagementSae) != 0;
}

// Missing properties become an empty name, strength 0 or no flags. The object path is kept as the
// handle, which associate later uses as the target of the join.
WiFiAccessPoint accessPointFrom(const QString& path, const QVariantMap& properties)
{
    WiFiAccessPoint accessPoint;
    accessPoint.ssid = bytes(unwrap<QByteArray>(properties.value("Ssid")));
    accessPoint.personal = offersPersonal(properties.value("Flags").toUInt(), properties.value("WpaFlags").toUInt(),
                                          properties.value("RsnFlags").toUInt());
    accessPoint.strength = static_cast<int>(properties.value("Strength").toUInt());
    accessPoint.handle = path.toStdString();
    return accessPoint;
}

bool timedOut(const QDBusMessage& reply);

// More than a message for display: wifiDevice, accessPoints, networkOn and freshScan compare an
// error's text with this constant to recognise a silence. A timeout reported in other words would
// be taken for an object that has gone.
constexpr const char* notAnswered = "NetworkManager did not answer";

// A timeout gets the fixed text and number 0; any other error keeps its D-Bus name and message,
// with the number looked up from the name.
WiFiRadioRefusal failure(const QDBusMessage& reply)
{
    if (timedOut(reply)) {
        return {WiFiRadioRefusal::Kind::failed, 0, notAnswered};
    }
    return {WiFiRadioRefusal::Kind::failed, NetworkManagerRadio::errorNumber(reply.errorName()),
            (reply.errorName() + ": " + reply.errorMessage()).toStdString()};
}

WiFiRadioRefusal poweredOff(std::string why) { return {WiFiRadioRefusal::Kind::poweredOff, 0, std::move(why)}; }

// Covers both D-Bus names for a call that ran out of time, so that silence is told apart from a
// refusal.
bool timedOut(const QDBusMessage& reply)
{
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

// The suffix test accepts the denial of more than one NetworkManager error domain, such as the
// manager's and the settings service's; the bus's own denial has a different name.
bool permissionDenied(const QDBusMessage& reply)
{
    return reply.errorName().endsWith(QLatin1String(".PermissionDenied")) ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied");
}

// These errors mean there is no NetworkManager to talk to, either because nobody owns the name or
// because the bus connection is gone.
bool serviceMissing(const QDBusMessage& reply)
{
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

// The wireless-security setting of a volatile profile for this access point.
QVariantMap securityFor(uint flags, uint wpaFlags, uint rsnFlags, const std::string& password)
{
    // The WPA and RSN flags are merged and PSK is tested first, so a mixed network with 0x100 and
    // 0x400 (0x500 together) is joined with wpa-psk. An access point with none of the three kinds
    // yields an empty map, and associate then leaves the section out.
    const uint both = wpaFlags | rsnFlags;
    QVariantMap security;
    if ((both & keyManagementPsk) != 0) {
        security["key-mgmt"] = QStringLiteral("wpa-psk");
        security["psk"] = QString::fromUtf8(array(password));
        // Flags of 0 make NetworkManager itself hold the secret, so it uses the one sent here and
        // need not ask an agent.
        security["psk-flags"] = 0u;
    } else if ((both & keyManagementSae) != 0) {
        security["key-mgmt"] = QStringLiteral("sae");
        security["psk"] = QString::fromUtf8(array(password));
        security["psk-flags"] = 0u;
    } else if ((flags & apPrivacy) != 0) {
        // WEP: a key of 5 or 13 characters, or 10 or 26 hexadecimal digits;
        // anything else is a passphrase.
        const auto size = password.size();
        // The length alone decides: 13 characters give key type 1, 8 characters give type 2.
        const bool key = size == 5 || size == 13 || size == 10 || size == 26;
        security["key-mgmt"] = QStringLiteral("none");
        security["wep-key0"] = QString::fromUtf8(array(password));
        security["wep-key-type"] = key ? 1u : 2u;
        security["wep-key-flags"] = 0u;
    }
    return security;
}

}  // namespace

NetworkManagerRadio::NetworkManagerRadio(QDBusConnection bus, std::shared_ptr<SystemLog> log)
    : bus_(std::move(bus))
    , log_(std::move(log))
    , agent_(std::make_unique<NetworkManagerSecretAgent>(bus_))
    , calls_(std::make_unique<AwaitedCalls>(bus_))
{
    // The settings map that associate sends and the object map that accessPoints reads both depend
    // on this registration.
    registerTypes();
    // Every active connection's state changes, so an activation that fails
    // before its path is known is not missed.
    bus_.connect(service, QString(), activeInterface, QStringLiteral("StateChanged"), this,
                 SLOT(activeConnectionStateChanged(QDBusMessage)));
}

NetworkManagerRadio::~NetworkManagerRadio() = default;

// Turns an error name into its position within its domain's list.
// "org.freedesktop.NetworkManager.Device.NotAllowed" matches the first prefix and gives 6, and
// "org.freedesktop.NetworkManager.UnknownDevice" falls to the last and gives 3. Numbers repeat
// across domains, and 0 stands both for "Failed" and for a name that is not known.
int NetworkManagerRadio::errorNumber(const QString& errorName)
{
    struct Domain {
        const char* prefix;
        std::vector<const char*> names;  // in NetworkManager's numbering, from 0
    };
    // Longer prefixes must come before the shorter ones they begin with: the last entry is a
    // prefix of all the others, and "Settings." is one of "Settings.Connection.". The position of
    // each name is its number, so inserting or sorting names changes the results.
    static const std::vector<Domain> domains = {
        {"org.freedesktop.NetworkManager.Device.",
         {"Failed", "CreationFailed", "InvalidConnection", "IncompatibleConnection", "NotActive", "NotSoftware",
          "NotAllowed", "SpecificObjectNotFound", "VersionIdMismatch", "MissingDependencies", "InvalidArgument"}},
        {"org.freedesktop.NetworkManager.Settings.Connection.",
         {"Failed", "SettingNotFound", "PropertyNotFound", "PropertyNotSecret", "MissingSetting", "InvalidSetting",
          "MissingProperty", "InvalidProperty"}},
        {"org.freedesktop.NetworkManager.Settings.",
         {"Failed", "PermissionDenied", "NotSupported", "InvalidConnection", "ReadOnlyConnection", "UuidExists",
          "InvalidHostname", "InvalidArguments"}},
        {"org.freedesktop.NetworkManager.",
         {"Failed", "PermissionDenied", "UnknownConnection", "UnknownDevice", "ConnectionNotAvailable",
          "ConnectionNotActive", "ConnectionAlreadyActive", "DependencyFailed", "AlreadyAsleepOrAwake",
          "AlreadyEnabledOrDisabled", "UnknownLogLevel", "UnknownLogDomain", "InvalidArguments", "MissingPlugin"}},
    };
    for (const auto& domain : domains) {
        const QLatin1String prefix(domain.prefix);
        if (!errorName.startsWith(prefix)) {
            continue;
        }
        const QString name = errorName.mid(prefix.size());
        for (std::size_t index = 0; index < domain.names.size(); ++index) {
            if (name == QLatin1String(domain.names[index])) {
                return static_cast<int>(index);
            }
        }
        // Once a prefix has matched, the shorter ones are not tried, since the rest of the name
        // belongs to this domain alone.
        return 0;
    }
    return 0;
}

// Common path for method calls on NetworkManager's own objects. It is not a coroutine itself: the
// message is built before the task is returned, so the reference parameters are no longer needed
// after that. The coroutines here take their parameters by value instead, because they go on using
// them after a suspension.
QCoro::Task<QDBusMessage> NetworkManagerRadio::send(const QString& path, const QString& interface,
                                                    const QString& method, const QVariantList& arguments, int timeout)
{
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // A call that needs authorisation is refused instead of waiting while the user is prompted.
    message.setInteractiveAuthorizationAllowed(false);
    return calls_->call(std::move(message), std::chrono::milliseconds(timeout));
}

// For callers that can treat a failed read as "no properties"; the reason is lost here, so code
// that must notice a silence uses answeredProperties.
QCoro::Task<QVariantMap> NetworkManagerRadio::properties(QString path, QString interface)
{
    const WiFiRadioResult<QVariantMap> answer = co_await answeredProperties(std::move(path), std::move(interface));
    co_return answer.value_or(QVariantMap());
}

// Reads all properties of one interface in a single round trip. An error means the call failed,
// and an empty map means it succeeded without content; callers handle the two differently.
QCoro::Task<WiFiRadioResult<QVariantMap>> NetworkManagerRadio::answeredProperties(QString path, QString interface)
{
    QCoro::Task<QDBusMessage> replyCall = send(path, propertiesInterface, QStringLiteral("GetAll"), {interface});
    const QDBusMessage reply = co_await replyCall;
    if (!isReply(reply)) {
        // Noted here because most requests begin with a property read, so a missing service is
        // logged without each caller having to check.
        noteAbsent(reply);
        co_return tl::unexpected(failure(reply));
    }
    if (reply.arguments().isEmpty()) {
        co_return QVariantMap();
    }
    co_return unwrap<QVariantMap>(reply.arguments().constFirst());
}

// Only asks whether NetworkManager answers. The value of the property is ignored, so the result is
// true even while Wi-Fi is switched off.
QCoro::Task<bool> NetworkManagerRadio::available()
{
    QCoro::Task<QDBusMessage> replyCall = send(managerPath, propertiesInterface, QStringLiteral("Get"),
                                             {managerInterface, QStringLiteral("WirelessEnabled")}, 5000);
    const QDBusMessage reply = co_await replyCall;
    co_return isReply(reply);
}

// Finds the Wi-Fi device to work on. With a name, only that interface will do, whatever its state.
// Without one, the first activated managed device wins, else the first managed one: with wlan0
// idle and wlan1 activated the result is wlan1. Finding none is reported as powered off, which
// currentNetwork relies on.
QCoro::Task<WiFiRadioResult<NetworkManagerRadio::Device>> NetworkManagerRadio::wifiDevice(std::optional<QString> name)
{
    const WiFiRadioResult<QVariantMap> answered = co_await answeredProperties(managerPath, managerInterface);
    // Not answered, or gone: asking it anything else would only wait again.
    if (!answered) {
        co_return tl::unexpected(answered.error());
    }
    const QVariantMap& manager = *answered;
    // An empty answer tells nothing about the switch, so it counts as silence instead of being
    // read below as Wi-Fi switched off.
    if (manager.isEmpty()) {
        co_return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::failed, 0, notAnswered});
    }
    // NetworkManager has answered, so a later disappearance is worth a new line in the log.
    reportedAbsent_ = false;
    if (!manager.value("WirelessEnabled").toBool()) {
        co_return tl::unexpected(poweredOff("Wi-Fi is switched off"));
    }
    QCoro::Task<QDBusMessage> replyCall = send(managerPath, managerInterface, QStringLiteral("GetDevices"), {});
    const QDBusMessage reply = co_await replyCall;
    if (!isReply(reply) || reply.arguments().isEmpty()) {
        co_return tl::unexpected(failure(reply));
    }
    std::optional<Device> chosen;
    for (const auto& path : unwrap<QList<QDBusObjectPath>>(reply.arguments().constFirst())) {
        const WiFiRadioResult<QVariantMap> read = co_await answeredProperties(path.path(), deviceInterface);
        // A device that went meanwhile is passed over; a silence is no "no Wi-Fi device".
        if (!read && read.error().message == notAnswered) {
            co_return tl::unexpected(read.error());
        }
        // A failed read becomes an empty map, whose device type reads as 0, so the test below
        // skips the device.
        const QVariantMap device = read.value_or(QVariantMap());
        if (device.value("DeviceType").toUInt() != deviceTypeWifi || !device.value("Managed").toBool()) {
            continue;
        }
        Device candidate{path.path(), device.value("Interface").toString(),
                         device.value("State").toUInt() == deviceActivated};
        if (name) {
            if (candidate.name == *name) {
                co_return candidate;
            }
            continue;
        }
        // Replaces the choice only when an activated device meets one that is not, so among equals
        // the first listed stays.
        if (!chosen || (candidate.activated && !chosen->activated)) {
            chosen = candidate;
        }
    }
    // A device without an interface name is no use either: scan reports the name, and scanFor and
    // associate find the device again by it.
    if (!chosen || chosen->name.isEmpty()) {
        co_return tl::unexpected(poweredOff("no managed Wi-Fi device"));
    }
    co_return *chosen;
}

// Lists the access points the device knows at this moment, without starting a scan; freshScan has
// to run first for a current list.
QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> NetworkManagerRadio::accessPoints(QString devicePath)
{
    std::vector<WiFiAccessPoint> found;
    QCoro::Task<QDBusMessage> listedCall = send(devicePath, wirelessInterface, QStringLiteral("GetAllAccessPoints"), {});
    const QDBusMessage listed = co_await listedCall;
    if (timedOut(listed)) {
        co_return tl::unexpected(failure(listed));
    }
    // A refusal other than a timeout gives an empty list, not an error.
    if (!isReply(listed) || listed.arguments().isEmpty()) {
        co_return found;
    }
    const auto paths = unwrap<QList<QDBusObjectPath>>(listed.arguments().constFirst());
    // One round trip for all of them where NetworkManager offers its object
    // manager; one per access point otherwise.
    QCoro::Task<QDBusMessage> managedCall = send(QStringLiteral("/org/freedesktop"),
                                               QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                               QStringLiteral("GetManagedObjects"), {});
    const QDBusMessage managed = co_await managedCall;
    if (timedOut(managed)) {
        co_return tl::unexpected(failure(managed));
    }
    // Stays empty when the object manager is refused, and the loop then reads each access point by
    // itself.
    NMManagedObjects objects;
    if (isReply(managed) && !managed.arguments().isEmpty()) {
        objects = unwrap<NMManagedObjects>(managed.arguments().constFirst());
    }
    for (const auto& path : paths) {
        auto object = objects.constFind(path);
        if (object != objects.constEnd() && object->contains(accessPointInterface)) {
            found.push_back(accessPointFrom(path.path(), object->value(accessPointInterface)));
            continue;
        }
        const WiFiRadioResult<QVariantMap> properties = co_await answeredProperties(path.path(), accessPointInterface);
        if (!properties && properties.error().message == notAnswered) {
            co_return tl::unexpected(properties.error());
        }
        // An access point that went out of range between the listing and this read has no
        // properties left and is dropped.
        if (properties && !properties->isEmpty()) {
            found.push_back(accessPointFrom(path.path(), *properties));
        }
    }
    co_return found;
}

// Follows three links: the device's state, its active access point, and that access point's SSID.
// The result has two levels: an error means NetworkManager was silent, and a success holding no
// name means the device is on no network.
QCoro::Task<WiFiRadioResult<std::optional<std::string>>> NetworkManagerRadio::networkOn(QString devicePath)
{
    using Network = std::optional<std::string>;
    // Only a silence fails: an object that went meanwhile is on no network.
    const auto silent = [](const WiFiRadioResult<QVariantMap>& read) {
        return !read && read.error().message == notAnswered;
    };
    const WiFiRadioResult<QVariantMap> device = co_await answeredProperties(devicePath, deviceInterface);
    if (silent(device)) {
        co_return tl::unexpected(device.error());
    }
    // During connection set-up an access point may already be active, so anything below the
    // activated state counts as no network yet.
    if (device.value_or(QVariantMap()).value("State").toUInt() != deviceActivated) {
        co_return Network();
    }
    const WiFiRadioResult<QVariantMap> wireless = co_await answeredProperties(devicePath, wirelessInterface);
    if (silent(wireless)) {
        co_return tl::unexpected(wireless.error());
    }
    const auto accessPoint = unwrap<QDBusObjectPath>(wireless.value_or(QVariantMap()).value("ActiveAccessPoint")).path();
    // D-Bus has no null object path, so "/" stands for no access point.
    if (accessPoint.isEmpty() || accessPoint == QLatin1String("/")) {
        co_return Network();
    }
    const WiFiRadioResult<QVariantMap> properties = co_await answeredProperties(accessPoint, accessPointInterface);
    if (silent(properties)) {
        co_return tl::unexpected(properties.error());
    }
    const QByteArray ssid = unwrap<QByteArray>(properties.value_or(QVariantMap()).value("Ssid"));
    if (ssid.isEmpty()) {
        co_return Network();
    }
    co_return Network(bytes(ssid));
}

// Requests a scan and waits for it to finish. RequestScan returns as soon as the scan is accepted,
// so the end is recognised by LastScan moving away from the value read beforehand. That value must
// be read before the request, or a quick scan could finish unnoticed and the wait would run to its
// limit.
QCoro::Task<WiFiRadioResult<void>> NetworkManagerRadio::freshScan(QString devicePath, QVariantMap options)
{
    const WiFiRadioResult<QVariantMap> before = co_await answeredProperties(devicePath, wirelessInterface);
    if (!before && before.error().message == notAnswered) {
        co_return tl::unexpected(before.error());
    }
    // A missing LastScan is read as -1 here and in the loop, so it does not look like a change.
    const qlonglong lastScan = before.value_or(QVariantMap()).value("LastScan", -1).toLongLong();
    QCoro::Task<QDBusMessage> requestedCall = send(devicePath, wirelessInterface, QStringLiteral("RequestScan"), {options});
    const QDBusMessage requested = co_await requestedCall;
    if (!isReply(requested)) {
        // Refused while a scan runs or right after one: the present list is fresh enough.
        if (requested.errorName().endsWith(QLatin1String(".NotAllowed"))) {
            co_return WiFiRadioResult<void>();
        }
        co_return tl::unexpected(failure(requested));
    }
    QElapsedTimer waited;
    waited.start();
    // Running out of time is no failure: the function still succeeds and the caller reads the list
    // as it stands. The limit is checked between rounds, so the last sleep and read may run past
    // it.
    while (waited.elapsed() < scanWaitMilliseconds) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
        const WiFiRadioResult<QVariantMap> now = co_await answeredProperties(devicePath, wirelessInterface);
        if (!now && now.error().message == notAnswered) {
            co_return tl::unexpected(now.error());
        }
        // A device that no longer answers with properties ends the wait as well, since its
        // LastScan cannot change any more.
        if (!now || now->isEmpty() || now->value("LastScan", -1).toLongLong() != lastScan) {
            break;
        }
    }
    co_return WiFiRadioResult<void>();
}

// Chooses a device, refreshes its list, then reads the access points and the current network, in
// that order so that the list reflects the scan. A failure at any step discards the whole reading.
QCoro::Task<WiFiRadioResult<WiFiRadioReading>> NetworkManagerRadio::scan()
{
    const WiFiRadioResult<Device> device = co_await wifiDevice(std::nullopt);
    if (!device) {
        co_return tl::unexpected(device.error());
    }
    const WiFiRadioResult<void> scanned = co_await freshScan(device->path, QVariantMap());
    if (!scanned) {
        co_return tl::unexpected(scanned.error());
    }
    WiFiRadioReading reading;
    reading.device = device->name.toStdString();
    WiFiRadioResult<std::vector<WiFiAccessPoint>> heard = co_await accessPoints(device->path);
    if (!heard) {
        co_return tl::unexpected(heard.error());
    }
    reading.accessPoints = std::move(*heard);
    const WiFiRadioResult<std::optional<std::string>> network = co_await networkOn(device->path);
    if (!network) {
        co_return tl::unexpected(network.error());
    }
    reading.current = *network;
    co_return reading;
}

// Scans for one name on a given interface. An empty result means the network was not heard, while
// an error means the device or the scan failed.
QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> NetworkManagerRadio::scanFor(std::string device,
                                                                                         std::string ssid)
{
    const WiFiRadioResult<Device> found = co_await wifiDevice(QString::fromStdString(device));
    if (!found) {
        co_return tl::unexpected(found.error());
    }
    QVariantMap options;
    // Naming the SSID makes the scan probe for it, which also finds a hidden network. It is sent
    // as bytes, since an SSID need not be valid text.
    options["ssids"] = QVariant::fromValue(QList<QByteArray>{array(ssid)});
    const WiFiRadioResult<void> scanned = co_await freshScan(found->path, options);
    if (!scanned) {
        co_return tl::unexpected(scanned.error());
    }
    WiFiRadioResult<std::vector<WiFiAccessPoint>> listed = co_await accessPoints(found->path);
    if (!listed) {
        co_return tl::unexpected(listed.error());
    }
    std::vector<WiFiAccessPoint> heard;
    // The device's list still holds its other access points, so it is narrowed to exact byte
    // matches; several may share the name.
    for (auto& accessPoint : *listed) {
        if (accessPoint.ssid == ssid) {
            heard.push_back(std::move(accessPoint));
        }
    }
    co_return heard;
}

// Merges "on no network" and "cannot tell" into an empty result; currentNetwork keeps the two
// apart.
QCoro::Task<std::optional<std::string>> NetworkManagerRadio::current(std::string device)
{
    const WiFiRadioResult<std::optional<std::string>> network = co_await currentNetwork(std::move(device));
    co_return network.value_or(std::nullopt);
}

// An empty device name lets wifiDevice choose the interface instead of looking for one with no
// name.
QCoro::Task<WiFiRadioResult<std::optional<std::string>>> NetworkManagerRadio::currentNetwork(std::string device)
{
    const std::optional<QString> name =
        device.empty() ? std::nullopt : std::optional<QString>(QString::fromStdString(device));
    const WiFiRadioResult<Device> found = co_await wifiDevice(name);
    if (!found) {
        // A missing or switched-off interface is on no network; a silent NetworkManager cannot tell.
        if (found.error().kind == WiFiRadioRefusal::Kind::poweredOff) {
            co_return std::optional<std::string>();
        }
        co_return tl::unexpected(found.error());
    }
    co_return co_await networkOn(found->path);
}

// Joins a network through a temporary profile. Success means the activation was accepted or the
// call timed out, not that the connection is up; a later failure shows through endedJoin.
QCoro::Task<WiFiRadioResult<void>> NetworkManagerRadio::associate(std::string device, WiFiAccessPoint accessPoint,
                                                                 std::optional<std::string> password)
{
    // Cleared before anything is sent. An activation can end before its reply arrives, and
    // clearing later would throw away the signal that says so.
    joining_.clear();
    endedJoins_.clear();
    const WiFiRadioResult<Device> found = co_await wifiDevice(QString::fromStdString(device));
    if (!found) {
        co_return tl::unexpected(found.error());
    }
    // An open network is named only: its strongest access point of that name, if heard.
    QString target = QString::fromStdString(accessPoint.handle);
    if (target.isEmpty()) {
        // Starting below 0 lets an access point of strength 0 be chosen. On a tie the first one
        // stays: of 40, 72 and 72 the second is taken.
        int strongest = -1;
        const WiFiRadioResult<std::vector<WiFiAccessPoint>> listed = co_await accessPoints(found->path);
        if (!listed) {
            co_return tl::unexpected(listed.error());
        }
        for (const auto& heard : *listed) {
            if (heard.ssid == accessPoint.ssid && heard.strength > strongest) {
                strongest = heard.strength;
                target = QString::fromStdString(heard.handle);
            }
        }
    }
    QVariantMap wireless;
    // Sent as a byte array so that a name that is not valid UTF-8 reaches NetworkManager
    // unchanged.
    wireless["ssid"] = array(accessPoint.ssid);
    wireless["mode"] = QStringLiteral("infrastructure");
    // A new identifier for each join keeps the profile apart from saved ones and tells the agent
    // which profile is its own.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    NMSettingsMap settings;
    settings["connection"] = QVariantMap{
        // The name NetworkManager shows; a D-Bus string ends at a NUL, so one is shown.
        {"id", QStringLiteral("Tovrin ") + QString::fromStdString(text::withVisibleNul(accessPoint.ssid))},
        {"uuid", uuid},
        {"type", QStringLiteral("802-11-wireless")},
        {"autoconnect", false},
    };
    // The kind of security is read from the access point's flags, so with no target there is
    // nothing to derive it from and the section is left out.
    if (password && !target.isEmpty()) {
        const QVariantMap flags = co_await properties(target, accessPointInterface);
        const QVariantMap security = securityFor(flags.value("Flags").toUInt(), flags.value("WpaFlags").toUInt(),
                                                 flags.value("RsnFlags").toUInt(), *password);
        if (!security.isEmpty()) {
            settings[securitySetting] = security;
            wireless["security"] = securitySetting;
        }
    }
    settings["802-11-wireless"] = wireless;
    // A volatile profile lives in memory only and goes away when its connection ends, so neither a
    // join nor its password leaves a saved network behind.
    QVariantMap options{{"persist", QStringLiteral("volatile")}};

    // The identifier is handed over and the agent registered before the activation, because
    // NetworkManager may ask for secrets as soon as that starts. The reply to the registration is
    // ignored, so the join goes ahead even if it fails.
    agent_->own(uuid);
    QCoro::Task<QDBusMessage> registration = calls_->call(agent_->registration(), std::chrono::seconds(5));
    (void)co_await registration;

    // The path "/" as the specific object leaves the choice of access point to NetworkManager.
    QCoro::Task<QDBusMessage> replyCall = send(
        managerPath, managerInterface, QStringLiteral("AddAndActivateConnection2"),
        {QVariant::fromValue(settings), QVariant::fromValue(QDBusObjectPath(found->path)),
         QVariant::fromValue(QDBusObjectPath(target.isEmpty() ? QStringLiteral("/") : target)), options},
        joinCallMilliseconds);
    const QDBusMessage reply = co_await replyCall;
    if (timedOut(reply)) {
        // The join's deadline passed: whether it worked is for the confirmation to see.
        co_return WiFiRadioResult<void>();
    }
    // The second value of the reply is read below, so a shorter one is treated as a rejection.
    if (!isReply(reply) || reply.arguments().size() < 2) {
        co_return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::rejected, errorNumber(reply.errorName()),
                                                  reply.errorName().toStdString()});
    }
    // The active connection's path is the key under which the signals are stored, so from here
    // endedJoin also finds an end that came in during the call.
    joining_ = unwrap<QDBusObjectPath>(reply.arguments().at(1)).path();
    co_return WiFiRadioResult<void>();
}

// Logs a missing service once instead of on each attempt; wifiDevice clears the flag when
// NetworkManager answers again.
void NetworkManagerRadio::noteAbsent(const QDBusMessage& reply)
{
    if (!serviceMissing(reply) || reportedAbsent_) {
        return;
    }
    reportedAbsent_ = true;
    if (log_) {
        log_->write("Wi-Fi: NetworkManager does not run on the system bus; the Wi-Fi radio is unavailable");
    }
}

// Gives the reason number with which the latest join ended. It is empty while the connection has
// not ended, and also after a timed-out join, whose path was never learned.
std::optional<int> NetworkManagerRadio::endedJoin()
{
    auto ended = endedJoins_.find(joining_);
    if (joining_.isEmpty() || ended == endedJoins_.end()) {
        return std::nullopt;
    }
    return ended->second;
}

// Receives the state changes of active connections of any kind, since the path of our own may not
// be known yet. Ends are stored by object path, and endedJoin picks out the one that matters. The
// first argument is the new state and the second the reason.
void NetworkManagerRadio::activeConnectionStateChanged(const QDBusMessage& signal)
{
    const QVariantList arguments = signal.arguments();
    if (arguments.size() < 2 || arguments.at(0).toUInt() != activeDeactivated) {
        return;
    }
    // Only joins since the last association matter; keep the map small.
    if (endedJoins_.size() < 64) {
        endedJoins_[signal.path()] = static_cast<int>(arguments.at(1).toUInt());
    }
}

// Searches the saved profiles for a password to this SSID in the requested domain. Each profile's
// settings are read first, because they show its name, security and secret flags without the
// secret; GetSecrets is called only for a profile that passes those checks. The first non-empty
// password wins.
QCoro::Task<std::pair<int, std::optional<std::string>>> NetworkManagerRadio::savedPassword(SavedPasswordDomain domain,
                                                                                           std::string ssid)
{
    using Answer = std::pair<int, std::optional<std::string>>;
    QCoro::Task<QDBusMessage> listedCall = send(settingsPath, settingsInterface, QStringLiteral("ListConnections"), {});
    const QDBusMessage listed = co_await listedCall;
    if (!isReply(listed) || listed.arguments().isEmpty()) {
        noteAbsent(listed);
        // A refused listing is reported as access not allowed; a missing service, a timeout or an
        // empty reply all become "not available".
        co_return Answer{serviceMissing(listed) ? SecretStoreStatus::notAvailable
                         : permissionDenied(listed) ? SecretStoreStatus::interactionNotAllowed
                                                    : SecretStoreStatus::notAvailable,
                         std::nullopt};
    }
    // Remembers a refusal without stopping, since another profile for the same network may still
    // give its password.
    bool denied = false;
    for (const auto& path : unwrap<QList<QDBusObjectPath>>(listed.arguments().constFirst())) {
        QCoro::Task<QDBusMessage> gotCall = send(path.path(), connectionInterface, QStringLiteral("GetSettings"), {});
        const QDBusMessage got = co_await gotCall;
        // A profile may be deleted after the listing or be closed to this user; it is skipped and
        // the search goes on.
        if (!isReply(got) || got.arguments().isEmpty()) {
            continue;
        }
        const auto settings = unwrap<NMSettingsMap>(got.arguments().constFirst());
        // Compared as bytes. A profile without a Wi-Fi section gives an empty name here and so
        // does not match a network that has one.
        if (bytes(unwrap<QByteArray>(settings.value("802-11-wireless").value("ssid"))) != ssid) {
            continue;
        }
        const QVariantMap security = settings.value(securitySetting);
        const QString keyManagement = security.value("key-mgmt").toString();
        QString key;
        QString flagsKey;
        if (keyManagement == QLatin1String("wpa-psk") || keyManagement == QLatin1String("sae")) {
            key = QStringLiteral("psk");
            flagsKey = QStringLiteral("psk-flags");
        } else if (keyManagement == QLatin1String("none")) {
            // WEP profiles hold up to four keys, and the index names the one in use: 2 gives
            // "wep-key2", and a missing index reads as 0 and gives "wep-key0".
            key = QStringLiteral("wep-key%1").arg(security.value("wep-tx-keyidx").toUInt());
            flagsKey = QStringLiteral("wep-key-flags");
        } else {
            continue;  // open, enterprise or OWE: no password of its own
        }
        const uint flags = security.value(flagsKey).toUInt();
        // With either bit set no stored password is to be expected, so a profile with flags 0x3 is
        // skipped although it is also agent-owned.
        if ((flags & (secretNotSaved | secretNotRequired)) != 0) {
            continue;
        }
        // Flags of 0 mean NetworkManager keeps the secret for the whole system, and 0x1 means an
        // agent in the user's session keeps it.
        const SavedPasswordDomain kept = (flags & secretAgentOwned) != 0 ? SavedPasswordDomain::user : SavedPasswordDomain::system;
        if (kept != domain) {
            continue;
        }
        QCoro::Task<QDBusMessage> secretsCall = send(path.path(), connectionInterface, QStringLiteral("GetSecrets"),
                                                   {securitySetting});
        const QDBusMessage secrets = co_await secretsCall;
        if (!isReply(secrets) || secrets.arguments().isEmpty()) {
            // Only a denial is remembered; any other failure counts as this profile having no
            // password.
            denied = denied || permissionDenied(secrets);
            continue;
        }
        const auto answer = unwrap<NMSettingsMap>(secrets.arguments().constFirst());
        // The reply is nested like the settings, section first and then key, and a missing level
        // reads as an empty string, which moves on to the next profile.
        const QString password = answer.value(securitySetting).value(key).toString();
        if (!password.isEmpty()) {
            co_return Answer{SecretStoreStatus::success, password.toUtf8().toStdString()};
        }
    }
    // Reached when no profile gave a password. One denial is enough to report that access was
    // refused, because "not found" would hide a password that may exist.
    co_return Answer{denied ? SecretStoreStatus::interactionNotAllowed : SecretStoreStatus::itemNotFound, std::nullopt};
}

}  // namespace tovrin
