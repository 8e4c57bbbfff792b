#pragma once
// Power assertions on Linux, over D-Bus:
//  - system: logind's Inhibit("idle", …, "block") on the system bus; the
//    returned descriptor is the assertion and closing it releases. Desktops'
//    own power managers suspend on idle without asking logind, so where the
//    session bus has the desktop portal its Inhibit with flags 4 (suspend)
//    is taken as well; its request object's Close releases it.
//  - display: the ScreenSaver's Inhibit on the session bus (UnInhibit with
//    the cookie releases); where that service is absent, the portal's Inhibit
//    with flags 8 (idle).
// Calls are synchronous, each bounded to about a second, so the caller knows
// at once whether the machine is held. An unreachable service fails the
// creation: nothing claims the machine is held while nothing holds it. A
// service that did not answer in time is late (LateService): later creations
// fail at once for it, without waiting again and without asking again while
// the first call is awaited, until it answers; then what it granted late is
// kept, the portal's part of the assertions held without it is added, and
// the listeners are told, so the wishes that failed are tried again and take
// what came late. What none of them took is given back at once. Releases
// wait for no answer.

#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/PowerAssertionBackend.hpp"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

class DBusPowerAssertionBackend final : public PowerAssertionBackend {
public:
    // `systemBus` is where logind answers (the system bus; a private bus in
    // tests), `sessionBus` where the screen saver and the portal do.
    DBusPowerAssertionBackend(QDBusConnection systemBus, QDBusConnection sessionBus);
    ~DBusPowerAssertionBackend() override;

    std::optional<ID> create(PowerAssertionType type, const std::string& name) override;
    void release(ID id) override;

    // The services that are not there now, one line each (said at start-up).
    std::vector<std::string> missingServices() const;
    // The calls given up whose answers are still awaited, of all three services.
    std::size_t awaited() const;

private:
    struct Held {
        std::optional<QDBusUnixFileDescriptor> logind;
        std::optional<uint> screenSaverCookie;
        std::optional<QString> portalRequest;
        // The portal's Inhibit flags wanted beside logind's descriptor; 0 when
        // the portal is not wanted.
        uint portalFlags = 0;
        std::string name;
    };

    std::optional<QDBusUnixFileDescriptor> inhibitLogind(const std::string& name);
    std::optional<uint> inhibitScreenSaver(const std::string& name);
    std::optional<QString> inhibitPortal(uint flags, const std::string& name);
    void releaseHeld(Held& held);
    void unInhibitScreenSaver(uint cookie);
    void closePortalRequest(const QString& request);
    void answersAgain(const LateService& service);
    void giveBackLateAnswers();

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    std::unique_ptr<LateService> logind_;
    std::unique_ptr<LateService> screenSaver_;
    std::unique_ptr<LateService> portal_;
    std::map<ID, Held> held_;
    // What came late, kept only until the creations that retry have run.
    std::optional<QDBusUnixFileDescriptor> lateLogind_;
    std::optional<uint> lateScreenSaverCookie_;
    std::map<uint, QString> latePortalRequests_;  // by the portal's flags
    ID next_ = 1;
};

}  // namespace tovrin
