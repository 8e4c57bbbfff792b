/*
 * Keeps the system or the display awake by holding inhibitors from logind, the screen saver and
 * the desktop portal, with one entry in held_ per assertion. A creation asks through the
 * LateService of each bus service, which may give up on a call; an inhibitor that arrives after
 * that is parked in a late member. That service's signal then completes held assertions, lets
 * listeners retry and take what is parked, and gives back the rest, in that order. Releases go
 * straight to the bus without waiting, so a service that does not answer cannot hold them up.
 */
#include "TovrinPlatform/DBusPowerAssertionBackend.hpp"

#include "TovrinPlatform/BusServices.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>

#include <utility>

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
        // The service is also the context object, so the connection ends when the service is
        // destroyed.
        QObject::connect(service, &LateService::answersAgain, service, [this, service] { answersAgain(*service); });
    }
}

void DBusPowerAssertionBackend::answersAgain(const LateService& service)
{
    // Held assertions come before the listeners, so they get first pick of a parked portal handle.
    // With two entries lacking a request, the first takes the parked handle for flags 4 and the
    // second sends a call of its own.
    if (&service == portal_.get()) {
        // Assertions taken while the portal was late hold logind's part alone.
        for (auto& [id, held] : held_) {
            // Nonzero flags without a request mark an assertion that wanted the portal and did not
            // get it. Display assertions leave the flags unset, so none is added to them.
            if (held.portalFlags != 0 && !held.portalRequest) {
                held.portalRequest = inhibitPortal(held.portalFlags, held.name);
            }
        }
    }
    // Must run before the parked answers are given back: a creation made during this call can
    // still take one, and after the give-back it would have to ask anew.
    tellAnswersAgain();
    // A late answer no creation took is not wanted any more.
    giveBackLateAnswers();
}

void DBusPowerAssertionBackend::giveBackLateAnswers()
{
    // Dropping the descriptor is enough for logind; the cookie and the portal handles need a call
    // each.
    lateLogind_.reset();
    if (lateScreenSaverCookie_) {
        unInhibitScreenSaver(*std::exchange(lateScreenSaverCookie_, std::nullopt));
    }
    // The map is emptied as it is read, so no later creation can take a handle that is being
    // closed.
    for (const auto& [flags, request] : std::exchange(latePortalRequests_, {})) {
        closePortalRequest(request);
    }
}

void DBusPowerAssertionBackend::unInhibitScreenSaver(uint cookie)
{
    auto call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                               QStringLiteral("UnInhibit"));
    call << cookie;
    // Sent past the LateService, whose rule of one call per purpose would drop releases: cookies
    // 11 and 12 released in a row must both go out.
    sessionBus_.call(call, QDBus::NoBlock);
}

void DBusPowerAssertionBackend::closePortalRequest(const QString& request)
{
    // Close is called on the request's own object path, the handle Inhibit returned, not on the
    // portal's path.
    sessionBus_.call(QDBusMessage::createMethodCall(portalService, request, portalRequest, QStringLiteral("Close")),
                     QDBus::NoBlock);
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
    // A parked descriptor is used up here without a new call, and emptied so that two assertions
    // never share it.
    if (lateLogind_) {
        return std::exchange(lateLogind_, std::nullopt);
    }
    auto call = QDBusMessage::createMethodCall(logindService, logindPath, logindInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << application << QString::fromStdString(name) << QStringLiteral("block");
    const auto descriptorOf = [](const QDBusMessage& reply) -> std::optional<QDBusUnixFileDescriptor> {
        // A refusal and a call that ran out of time are both error replies, so both end here as no
        // inhibitor.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            return std::nullopt;
        }
        auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
        return descriptor.isValid() ? std::optional(descriptor) : std::nullopt;
    };
    // A descriptor that comes late is kept for the creation that retries;
    // one nobody takes is closed, which ends that inhibitor. It serves
    // whatever reason the retry gives: one purpose for all.
    return descriptorOf(logind_->call(
        call, [this, descriptorOf](const QDBusMessage& late) { lateLogind_ = descriptorOf(late); },
        QStringLiteral("Inhibit idle")));
}

std::optional<uint> DBusPowerAssertionBackend::inhibitScreenSaver(const std::string& name)
{
    if (!sessionBus_.isConnected()) {
        return std::nullopt;
    }
    auto call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                               QStringLiteral("Inhibit"));
    // Taking the parked cookie moves its ownership to the new assertion, which then has to release
    // it.
    if (lateScreenSaverCookie_) {
        return std::exchange(lateScreenSaverCookie_, std::nullopt);
    }
    call << application << QString::fromStdString(name);
    const auto cookieOf = [](const QDBusMessage& reply) -> std::optional<uint> {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            return std::nullopt;
        }
        bool ok = false;
        // The conversion flag decides, not the value, so a cookie of 0 is accepted as a real one.
        const uint cookie = reply.arguments().front().toUInt(&ok);
        return ok ? std::optional(cookie) : std::nullopt;
    };
    return cookieOf(screenSaver_->call(
        call, [this, cookieOf](const QDBusMessage& late) { lateScreenSaverCookie_ = cookieOf(late); },
        QStringLiteral("Inhibit")));
}

std::optional<QString> DBusPowerAssertionBackend::inhibitPortal(uint flags, const std::string& name)
{
    if (!sessionBus_.isConnected()) {
        return std::nullopt;
    }
    // Parked handles are kept by flags, so one asked for with 4 (suspend) never serves an
    // assertion that needs 8 (idle).
    if (auto late = latePortalRequests_.extract(flags)) {
        return late.mapped();
    }
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, portalInhibit, QStringLiteral("Inhibit"));
    QVariantMap options;
    options.insert(QStringLiteral("reason"), QString::fromStdString(name));
    // The flags go in as an unsigned integer, the argument type the portal's method takes.
    call << QString() << QVariant::fromValue(flags) << options;
    const auto requestOf = [](const QDBusMessage& reply) -> std::optional<QString> {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            return std::nullopt;
        }
        const auto handle = qvariant_cast<QDBusObjectPath>(reply.arguments().front());
        // A reply of another type casts to an empty path and so counts as no request.
        return handle.path().isEmpty() ? std::nullopt : std::optional(handle.path());
    };
    // The system's part and the display's are asked for apart.
    return requestOf(portal_->call(
        call,
        [this, flags, requestOf](const QDBusMessage& late) {
            // A late refusal stores nothing, so the map holds only handles that can be closed.
            if (auto request = requestOf(late)) {
                latePortalRequests_[flags] = *request;
            }
        },
        QStringLiteral("Inhibit %1").arg(flags)));
}

// System sleep needs logind, with the portal as an extra; the display needs just one of the screen
// saver and the portal. A failed creation returns before anything is stored, so it uses no id and
// leaves no inhibitor to release.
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
        // Kept with the flags so that the same request can be repeated once the portal answers
        // again.
        held.name = name;
        held.portalRequest = inhibitPortal(suspendFlag, name);
    } else {
        held.screenSaverCookie = inhibitScreenSaver(name);
        if (!held.screenSaverCookie) {
            // Asked only when the screen saver gave no cookie, so a display assertion holds one of
            // the two, never both.
            held.portalRequest = inhibitPortal(idleFlag, name);
            if (!held.portalRequest) {
                return std::nullopt;
            }
        }
    }
    // Releases never turn the counter back, so a stale id does not come to name a newer assertion.
    const ID id = next_++;
    held_.emplace(id, std::move(held));
    return id;
}

void DBusPowerAssertionBackend::releaseHeld(Held& held)
{
    // Dropping our copy of the descriptor closes it, which ends logind's
    // inhibitor. The others are asked without waiting for their answer.
    held.logind.reset();
    // With no flags left, the entry no longer asks for a portal request when that service comes
    // back.
    held.portalFlags = 0;
    if (held.screenSaverCookie) {
        // The cookie is cleared as it is sent, so releasing the same entry twice asks only once.
        unInhibitScreenSaver(*std::exchange(held.screenSaverCookie, std::nullopt));
    }
    if (held.portalRequest) {
        closePortalRequest(*std::exchange(held.portalRequest, std::nullopt));
    }
}

void DBusPowerAssertionBackend::release(ID id)
{
    auto found = held_.find(id);
    // An unknown or already released id is ignored.
    if (found == held_.end()) {
        return;
    }
    // Has to come before the erase, which alone would close the descriptor but leave the cookie or
    // portal request standing.
    releaseHeld(found->second);
    held_.erase(found);
}

std::size_t DBusPowerAssertionBackend::awaited() const
{
    // Each purpose counts once: one for logind, one for the screen saver, and "Inhibit 4" and
    // "Inhibit 8" for the portal, so the sum is at most 4.
    return static_cast<std::size_t>(logind_->awaited() + screenSaver_->awaited() + portal_->awaited());
}

std::vector<std::string> DBusPowerAssertionBackend::missingServices() const
{
    std::vector<std::string> missing;
    if (!busOffers(systemBus_, logindService)) {
        missing.push_back("logind (org.freedesktop.login1) on the system bus: the system cannot be kept awake");
    }
    // Either service can keep the display on, so only the lack of both is reported. A missing
    // portal alone adds no line, since system sleep does not depend on it.
    if (!busOffers(sessionBus_, screenSaverService) && !busOffers(sessionBus_, portalService)) {
        missing.push_back(
            "a screen saver (org.freedesktop.ScreenSaver) or the desktop portal on the session bus: the display "
            "cannot be kept on");
    }
    return missing;
}

}  // namespace tovrin
