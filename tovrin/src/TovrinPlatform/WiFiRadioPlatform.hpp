#pragma once
// What the Wi-Fi engine asks of the machine's Wi-Fi radio: one scan, the
// network an interface is on, one association, and the passwords the system
// itself saved. Implementations: NetworkManager over the system bus (Linux),
// the simulated world (world.json), and an in-memory fake for tests.
//
// Every call runs on the main thread and never blocks it: the D-Bus calls are
// awaited. SSIDs are raw bytes throughout; nothing requires valid UTF-8.

#include "TovrinModel/WiFiSavedPassword.hpp"

#include <QCoroTask>

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {

// One network a scan heard.
struct WiFiAccessPoint {
    std::string ssid;       // raw bytes; empty for a hidden network
    bool personal = false;  // offers WEP or a personal kind of WPA, WPA2 or WPA3
    int strength = 0;       // higher is stronger; only compared with each other
    std::string handle;     // the implementation's own name for it (NetworkManager's object path)

    friend bool operator==(const WiFiAccessPoint&, const WiFiAccessPoint&) = default;
};

// One scan of the radio.
struct WiFiRadioReading {
    std::string device;                     // the interface that scanned (wlan0)
    std::vector<WiFiAccessPoint> accessPoints;
    std::optional<std::string> current;     // the network the interface is on now
};

// The platform's own error: all a caller shows of it is the code.
struct WiFiPlatformError {
    int code = 0;
    std::string message;  // for the log; never holds a password

    friend bool operator==(const WiFiPlatformError& a, const WiFiPlatformError& b) { return a.code == b.code; }
};

// Why a scan or an association did not happen.
struct WiFiRadioRefusal {
    enum class Kind {
        poweredOff,  // no Wi-Fi interface, or its radio is off
        rejected,    // the platform refused the association; `code` says why (0 when it does not say)
        failed,      // any other platform error (`code`, `message`)
    };
    Kind kind = Kind::failed;
    int code = 0;
    std::string message;
};

template <class T>
using WiFiRadioResult = tl::expected<T, WiFiRadioRefusal>;

class WiFiRadioPlatform {
public:
    virtual ~WiFiRadioPlatform() = default;

    // A fresh scan of every network around, on the first Wi-Fi interface.
    virtual QCoro::Task<WiFiRadioResult<WiFiRadioReading>> scan() = 0;
    // A scan for one network: the access points of that exact name heard on
    // `device`. poweredOff when the interface is missing or off.
    virtual QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> scanFor(std::string device,
                                                                                 std::string ssid) = 0;
    // The network `device` is on now, once connected (none while it is still
    // authenticating, when it is on none, or when the interface is missing).
    // An empty `device` is the interface a scan would use.
    virtual QCoro::Task<std::optional<std::string>> current(std::string device) = 0;
    // The same, but a platform that did not answer is a refusal rather than
    // no network (what a program that prints the answer must tell apart).
    virtual QCoro::Task<WiFiRadioResult<std::optional<std::string>>> currentNetwork(std::string device)
    {
        co_return co_await current(std::move(device));
    }
    // Starts joining: `accessPoint` from `scanFor` for a personal network,
    // or only a name for an open one (`handle` empty). Returns once the
    // platform took the request on (or once it stopped answering); the
    // caller then watches `current`. The password travels nowhere else.
    virtual QCoro::Task<WiFiRadioResult<void>> associate(std::string device, WiFiAccessPoint accessPoint,
                                                        std::optional<std::string> password) = 0;
    // Set when the join last started by `associate` has since ended without
    // success: the platform's reason for it (wrong password: 9).
    virtual std::optional<int> endedJoin() = 0;
    // The password the system saved for a network in one domain, as the
    // keychain would answer: (status, password). -25300 when there is none.
    virtual QCoro::Task<std::pair<int, std::optional<std::string>>> savedPassword(SavedPasswordDomain domain,
                                                                                  std::string ssid) = 0;
};

}  // namespace tovrin
