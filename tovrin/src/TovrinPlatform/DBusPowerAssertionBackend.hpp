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
// Calls are synchronous with a short time-out, so the caller knows at once
// whether the machine is held. An unreachable service fails the creation:
// nothing claims the machine is held while nothing holds it.

#include "TovrinPlatform/PowerAssertionBackend.hpp"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

class DBusPowerAssertionBackend final : public PowerAssertionBackend {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{2000};

    // `systemBus` is where logind answers (the system bus; a private bus in
    // tests), `sessionBus` where the screen saver and the portal do.
    DBusPowerAssertionBackend(QDBusConnection systemBus, QDBusConnection sessionBus,
                              std::chrono::milliseconds timeout = defaultTimeout);
    ~DBusPowerAssertionBackend() override;

    std::optional<ID> create(PowerAssertionType type, const std::string& name) override;
    void release(ID id) override;

    // The services that are not there now, one line each (said at start-up).
    std::vector<std::string> missingServices() const;

private:
    struct Held {
        std::optional<QDBusUnixFileDescriptor> logind;
        std::optional<uint> screenSaverCookie;
        std::optional<QString> portalRequest;
    };

    std::optional<QDBusUnixFileDescriptor> inhibitLogind(const std::string& name);
    std::optional<uint> inhibitScreenSaver(const std::string& name);
    std::optional<QString> inhibitPortal(uint flags, const std::string& name);
    void releaseHeld(Held& held);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    int timeoutMs_;
    std::map<ID, Held> held_;
    ID next_ = 1;
};

}  // namespace tovrin
