#include "TovrinPlatform/NetworkManagerSecretAgent.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>

#include <algorithm>
#include <utility>

namespace tovrin {

namespace {

using SettingsMap = QMap<QString, QVariantMap>;

const QString agentInterface = QStringLiteral("org.freedesktop.NetworkManager.SecretAgent");
const QString userCanceled = QStringLiteral("org.freedesktop.NetworkManager.SecretAgent.UserCanceled");
const QString noSecrets = QStringLiteral("org.freedesktop.NetworkManager.SecretAgent.NoSecrets");
const QString failed = QStringLiteral("org.freedesktop.NetworkManager.SecretAgent.Failed");

// The UUID of the profile a request is about (its first argument).
QString uuidOf(const QDBusMessage& message)
{
    if (message.arguments().isEmpty()) {
        return {};
    }
    const QVariant first = message.arguments().constFirst();
    if (first.userType() != qMetaTypeId<QDBusArgument>()) {
        return {};
    }
    SettingsMap settings;
    first.value<QDBusArgument>() >> settings;
    return settings.value(QStringLiteral("connection")).value(QStringLiteral("uuid")).toString();
}

}  // namespace

NetworkManagerSecretAgent::NetworkManagerSecretAgent(QDBusConnection bus)
    : bus_(std::move(bus))
{
    qDBusRegisterMetaType<SettingsMap>();
}

NetworkManagerSecretAgent::~NetworkManagerSecretAgent()
{
    if (exported_) {
        bus_.unregisterObject(QString::fromLatin1(objectPath));
    }
}

QDBusMessage NetworkManagerSecretAgent::registration()
{
    if (!exported_) {
        exported_ = bus_.registerVirtualObject(QString::fromLatin1(objectPath), this);
    }
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager/AgentManager"),
        QStringLiteral("org.freedesktop.NetworkManager.AgentManager"), QStringLiteral("RegisterWithCapabilities"));
    message.setArguments({QString::fromLatin1(identifier), 0u});
    message.setInteractiveAuthorizationAllowed(false);
    return message;
}

void NetworkManagerSecretAgent::own(const QString& uuid)
{
    owned_.push_back(uuid);
    // A volatile profile ends with its join; a few are kept for joins that overlap.
    while (owned_.size() > 16) {
        owned_.pop_front();
    }
}

QString NetworkManagerSecretAgent::introspect(const QString&) const
{
    return QStringLiteral(
        "<interface name=\"org.freedesktop.NetworkManager.SecretAgent\">"
        "<method name=\"GetSecrets\"><arg name=\"connection\" type=\"a{sa{sv}}\" direction=\"in\"/>"
        "<arg name=\"connection_path\" type=\"o\" direction=\"in\"/><arg name=\"setting_name\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"hints\" type=\"as\" direction=\"in\"/><arg name=\"flags\" type=\"u\" direction=\"in\"/>"
        "<arg name=\"secrets\" type=\"a{sa{sv}}\" direction=\"out\"/></method>"
        "<method name=\"CancelGetSecrets\"><arg name=\"connection_path\" type=\"o\" direction=\"in\"/>"
        "<arg name=\"setting_name\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"SaveSecrets\"><arg name=\"connection\" type=\"a{sa{sv}}\" direction=\"in\"/>"
        "<arg name=\"connection_path\" type=\"o\" direction=\"in\"/></method>"
        "<method name=\"DeleteSecrets\"><arg name=\"connection\" type=\"a{sa{sv}}\" direction=\"in\"/>"
        "<arg name=\"connection_path\" type=\"o\" direction=\"in\"/></method>"
        "</interface>");
}

bool NetworkManagerSecretAgent::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.interface() != agentInterface) {
        return false;
    }
    const QString member = message.member();
    const QString uuid = uuidOf(message);
    const bool ours = !uuid.isEmpty() && std::find(owned_.begin(), owned_.end(), uuid) != owned_.end();
    if (member == QLatin1String("GetSecrets")) {
        connection.send(ours ? message.createErrorReply(userCanceled, QStringLiteral("automatic join: no prompt"))
                             : message.createErrorReply(noSecrets, QStringLiteral("not one of Tovrin's profiles")));
        return true;
    }
    if (member == QLatin1String("CancelGetSecrets")) {
        connection.send(message.createReply());
        return true;
    }
    if (member == QLatin1String("SaveSecrets") || member == QLatin1String("DeleteSecrets")) {
        // Tovrin's profiles keep no secrets with an agent; anything else is
        // for the user's own agent.
        connection.send(ours ? message.createReply()
                             : message.createErrorReply(failed, QStringLiteral("not one of Tovrin's profiles")));
        return true;
    }
    return false;
}

}  // namespace tovrin
