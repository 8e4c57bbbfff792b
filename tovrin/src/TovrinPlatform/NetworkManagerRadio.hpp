#pragma once
// The radio on Linux: NetworkManager over its D-Bus API on the system bus
// (no libnm, no nmcli). Every call is awaited; none asks for interactive
// authorisation, so nothing here ever shows a prompt.
//
// - Interface: the first managed Wi-Fi device, an activated one first.
//   None, or Wi-Fi switched off, is poweredOff; NetworkManager absent is a
//   scan error.
// - Scan: RequestScan, then LastScan is awaited (15 s at most); a refused
//   request ("not allowed": scanned a moment ago) reads the present list.
// - Personal: WEP (privacy without WPA or RSN flags), PSK in the WPA or RSN
//   flags, or SAE.
// - Current network: the SSID of the active access point, only while the
//   device is activated: a join still authenticating is not there yet.
// - Join: AddAndActivateConnection2 with a volatile profile (never on disk,
//   gone once deactivated) whose key management follows the access point's
//   flags; the password travels only inside that message. The join waits
//   12 s at most for it; one not answered by then is left to the
//   confirmation. A refusal carries NetworkManager's error number; an
//   activation that ends afterwards is reported by endedJoin with its reason.
// - A read or scan call not answered within its caller's limit (10 s) fails
//   what asked it as "NetworkManager did not answer", and nothing more is
//   asked of it for that request: a scan, the current network and the
//   device look-up never read a silent NetworkManager as "nothing there".
// - No prompt: before a join, a secret agent of our own is registered that
//   cancels NetworkManager's request for a new password for that profile
//   (NetworkManagerSecretAgent); the join waits 5 s at most for that.
// - Calls: each caller waits a limit of its own (above), and a call it gave
//   up stays in flight with no time-out of its own: the next caller for the
//   same purpose waits on it rather than asking again (AwaitedCalls), so a
//   NetworkManager that answers late or never holds one call per purpose.
//   The purpose is the whole call: a scan for a named network (a hidden
//   one, before a join) is sent beside a plain scan still in flight, and
//   each network's its own.
// - Saved passwords: the saved profiles of that SSID; GetSecrets for
//   "802-11-wireless-security". Secrets NetworkManager keeps are the system
//   domain, those of the user's secret agent the user domain.

#include "TovrinPlatform/WiFiRadioPlatform.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>

#include <map>
#include <memory>

namespace tovrin {

class AwaitedCalls;
class NetworkManagerSecretAgent;
class SystemLog;

class NetworkManagerRadio final : public QObject, public WiFiRadioPlatform {
    Q_OBJECT

public:
    // `log` gets one line when NetworkManager is found missing (and one more
    // each time it went away again after answering).
    explicit NetworkManagerRadio(QDBusConnection bus, std::shared_ptr<SystemLog> log = {});
    ~NetworkManagerRadio() override;

    // Whether NetworkManager runs on this bus now.
    QCoro::Task<bool> available();

    QCoro::Task<WiFiRadioResult<WiFiRadioReading>> scan() override;
    QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> scanFor(std::string device, std::string ssid) override;
    QCoro::Task<std::optional<std::string>> current(std::string device) override;
    QCoro::Task<WiFiRadioResult<std::optional<std::string>>> currentNetwork(std::string device) override;
    QCoro::Task<WiFiRadioResult<void>> associate(std::string device, WiFiAccessPoint accessPoint,
                                                std::optional<std::string> password) override;
    std::optional<int> endedJoin() override;
    QCoro::Task<std::pair<int, std::optional<std::string>>> savedPassword(SavedPasswordDomain domain,
                                                                          std::string ssid) override;

    // NetworkManager's number for one of its D-Bus error names; 0 for any other.
    static int errorNumber(const QString& errorName);

    static constexpr int scanWaitMilliseconds = 15000;
    static constexpr int joinCallMilliseconds = 12000;

private slots:
    void activeConnectionStateChanged(const QDBusMessage& signal);

private:
    struct Device {
        QString path;
        QString name;
        bool activated = false;
    };

    // Sends one call without interactive authorisation, or waits on the one
    // for the same purpose still in flight (AwaitedCalls), `timeout` at most;
    // the caller awaits it in a statement of its own (a braced argument list
    // must not live across the suspension).
    QCoro::Task<QDBusMessage> send(const QString& path, const QString& interface, const QString& method,
                                   const QVariantList& arguments, int timeout = 10000);
    QCoro::Task<QVariantMap> properties(QString path, QString interface);
    // The same, or why they could not be read: NetworkManager's error, or
    // that it did not answer.
    QCoro::Task<WiFiRadioResult<QVariantMap>> answeredProperties(QString path, QString interface);
    // The Wi-Fi device to use (by name when given), or why there is none.
    QCoro::Task<WiFiRadioResult<Device>> wifiDevice(std::optional<QString> name);
    // Asks for a scan and waits until it ends (or 15 s pass).
    QCoro::Task<WiFiRadioResult<void>> freshScan(QString devicePath, QVariantMap options);
    QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> accessPoints(QString devicePath);
    QCoro::Task<WiFiRadioResult<std::optional<std::string>>> networkOn(QString devicePath);

    // Notes whether NetworkManager answered; logs the moment it is found gone.
    void noteAbsent(const QDBusMessage& reply);

    QDBusConnection bus_;
    std::shared_ptr<SystemLog> log_;
    // Keeps a failed handshake of our own joins from prompting on the desktop.
    std::unique_ptr<NetworkManagerSecretAgent> agent_;
    // Every call to NetworkManager: one per purpose in flight, so one that
    // NetworkManager answers late or never is not sent again by the next
    // scan or read while it waits.
    std::unique_ptr<AwaitedCalls> calls_;
    bool reportedAbsent_ = false;
    QString joining_;                    // the active connection of the join last started
    std::map<QString, int> endedJoins_;  // active connections that ended without success, with the reason
};

}  // namespace tovrin
