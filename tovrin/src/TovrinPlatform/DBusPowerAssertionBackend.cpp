#include "TovrinPlatform/DBusPowerAssertionBackend.hpp"

#include "TovrinPlatform/BusServices.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>

namespace tovrin {

namespace {

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString portalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString application = QStringLiteral("Tovrin");

// The portal's Inhibit flags.
constexpr uint suspendFlag = 4;
constexpr uint idleFlag = 8;

}  // namespace

DBusPowerAssertionBackend::DBusPowerAssertionBackend(QDBusConnection systemBus, QDBusConnection sessionBus)
    : systemBus_(std::move(systemBus)),
      sessionBus_(std::move(sessionBus)),
      logind_(std::make_unique<LateService>(systemBus_, logindService)),
      screenSaver_(std::make_unique<LateService>(sessionBus_, screenSaverService)),
      portal_(std::make_unique<LateService>(sessionBus_, portalService))
{
    for (const auto* service : {logind_.get(), screenSaver_.get(), portal_.get()}) {
        QObject::connect(service, &LateService::answering, service, [this, service] { serviceAnswers(*service); });
    }
}

void DBusPowerAssertionBackend::serviceAnswers(const LateService& service)
{
    if (&service == portal_.get()) {
        // Assertions taken while the portal was late hold logind's part alone.
        for (auto& [id, held] : held_) {
            if (held.portalFlags != 0 && !held.portalRequest) {
                held.portalRequest = inhibitPortal(held.portalFlags, held.name);
            }
        }
    }
    servicesAnswer();
}

DBusPowerAssertionBackend::~DBusPowerAssertionBackend()
{
    // Only the descriptors close by themselves; the rest is released here so
    // nothing outlives the process by accident.
    for (auto& [id, held] : held_) {
        releaseHeld(held);
    }
}

std::optional<QDBusUnixFileDescriptor> DBusPowerAssertionBackend::inhibitLogind(const std::string& name)
{
    if (!systemBus_.isConnected()) {
        return std::nullopt;
    }
    auto call = QDBusMessage::createMethodCall(logindService, logindPath, logindInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << application << QString::fromStdString(name) << QStringLiteral("block");
    // A descriptor that comes too late is dropped with its message, which
    // closes it and so ends that inhibitor.
    const QDBusMessage reply = logind_->call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
    if (!descriptor.isValid()) {
        return std::nullopt;
    }
    return descriptor;
}

std::optional<uint> DBusPowerAssertionBackend::inhibitScreenSaver(const std::string& name)
{
    if (!sessionBus_.isConnected()) {
        return std::nullopt;
    }
    auto call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                               QStringLiteral("Inhibit"));
    call << application << QString::fromStdString(name);
    const QDBusMessage reply = screenSaver_->call(call, [bus = sessionBus_](const QDBusMessage& late) mutable {
        if (late.arguments().size() == 1) {
            auto release = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                          QStringLiteral("UnInhibit"));
            release << late.arguments().front().toUInt();
            bus.call(release, QDBus::NoBlock);
        }
    });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    bool ok = false;
    const uint cookie = reply.arguments().front().toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return cookie;
}

std::optional<QString> DBusPowerAssertionBackend::inhibitPortal(uint flags, const std::string& name)
{
    if (!sessionBus_.isConnected()) {
        return std::nullopt;
    }
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, portalInhibit, QStringLiteral("Inhibit"));
    QVariantMap options;
    options.insert(QStringLiteral("reason"), QString::fromStdString(name));
    call << QString() << QVariant::fromValue(flags) << options;
    const QDBusMessage reply = portal_->call(call, [bus = sessionBus_](const QDBusMessage& late) mutable {
        if (late.arguments().size() == 1) {
            const auto handle = qvariant_cast<QDBusObjectPath>(late.arguments().front());
            bus.call(QDBusMessage::createMethodCall(portalService, handle.path(), portalRequest, QStringLiteral("Close")),
                     QDBus::NoBlock);
        }
    });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    const auto handle = qvariant_cast<QDBusObjectPath>(reply.arguments().front());
    if (handle.path().isEmpty()) {
        return std::nullopt;
    }
    return handle.path();
}

std::optional<PowerAssertionBackend::ID> DBusPowerAssertionBackend::create(PowerAssertionType type,
                                                                           const std::string& name)
{
    Held held;
    if (type == PowerAssertionType::preventUserIdleSystemSleep) {
        held.logind = inhibitLogind(name);
        if (!held.logind) {
            return std::nullopt;
        }
        // Added where the portal answers; its absence does not fail the assertion.
        held.portalFlags = suspendFlag;
        held.name = name;
        held.portalRequest = inhibitPortal(suspendFlag, name);
    } else {
        held.screenSaverCookie = inhibitScreenSaver(name);
        if (!held.screenSaverCookie) {
            held.portalRequest = inhibitPortal(idleFlag, name);
            if (!held.portalRequest) {
                return std::nullopt;
            }
        }
    }
    const ID id = next_++;
    held_.emplace(id, std::move(held));
    return id;
}

void DBusPowerAssertionBackend::releaseHeld(Held& held)
{
    // Dropping our copy of the descriptor closes it, which ends logind's
    // inhibitor. The others are asked without waiting for their answer.
    held.logind.reset();
    held.portalFlags = 0;
    if (held.screenSaverCookie) {
        auto call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                   QStringLiteral("UnInhibit"));
        call << *held.screenSaverCookie;
        sessionBus_.call(call, QDBus::NoBlock);
        held.screenSaverCookie.reset();
    }
    if (held.portalRequest) {
        auto call =
            QDBusMessage::createMethodCall(portalService, *held.portalRequest, portalRequest, QStringLiteral("Close"));
        sessionBus_.call(call, QDBus::NoBlock);
        held.portalRequest.reset();
    }
}

void DBusPowerAssertionBackend::release(ID id)
{
    auto found = held_.find(id);
    if (found == held_.end()) {
        return;
    }
    releaseHeld(found->second);
    held_.erase(found);
}

std::vector<std::string> DBusPowerAssertionBackend::missingServices() const
{
    std::vector<std::string> missing;
    if (!busOffers(systemBus_, logindService)) {
        missing.push_back("logind (org.freedesktop.login1) on the system bus: the system cannot be kept awake");
    }
    if (!busOffers(sessionBus_, screenSaverService) && !busOffers(sessionBus_, portalService)) {
        missing.push_back(
            "a screen saver (org.freedesktop.ScreenSaver) or the desktop portal on the session bus: the display "
            "cannot be kept on");
    }
    return missing;
}

}  // namespace tovrin
