#pragma once
// The Tailscale daemon as the application sees it: whether it is installed,
// whether it runs, and starting it. On Linux the daemon is the systemd unit
// tailscaled.service, asked over systemd's D-Bus interface without
// interactive authorisation; in the simulated world it is the
// "tailscaleDaemon" key of world.json ("stopped" or "running").

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tovrin {

class AwaitedCalls;

enum class TailscaleDaemonPresence {
    absent,   // not installed (no such unit)
    running,  // active, activating or reloading
    stopped,  // installed and not running
};

class TailscaleDaemon {
public:
    virtual ~TailscaleDaemon() = default;
    // Never fails: what cannot be asked reads as absent.
    virtual QCoro::Task<TailscaleDaemonPresence> presence() = 0;
    // Starts the daemon; true once it was started (or already ran).
    virtual QCoro::Task<bool> launch() = 0;
};

class SystemdTailscaleDaemon final : public TailscaleDaemon {
public:
    static constexpr std::string_view unit = "tailscaled.service";

    // `bus` is the system bus; `limit` bounds the wait for every call and
    // for a start job to end. A call given up stays in flight, and the next
    // check or start waits on it rather than asking again (AwaitedCalls):
    // a systemd that answers late or never (busy, waiting on polkit) holds
    // one call of each kind however often the keeper asks.
    explicit SystemdTailscaleDaemon(QDBusConnection bus,
                                    std::chrono::milliseconds limit = std::chrono::seconds(8));
    ~SystemdTailscaleDaemon() override;

    QCoro::Task<TailscaleDaemonPresence> presence() override;
    // StartUnit(unit, "replace"); true when its job ends "done". An ordinary
    // user is usually refused by polkit, which is a plain false.
    QCoro::Task<bool> launch() override;

private:
    QDBusMessage managerCall(const QString& method, const QVariantList& arguments) const;

    QDBusConnection bus_;
    std::chrono::milliseconds limit_;
    std::unique_ptr<AwaitedCalls> calls_;
};

class SimulatedTailscaleDaemon final : public TailscaleDaemon {
public:
    static constexpr std::string_view key = "tailscaleDaemon";

    explicit SimulatedTailscaleDaemon(std::string worldFolder);

    // No key (or an unreadable world) is absent; "running" runs; any other
    // value is stopped.
    QCoro::Task<TailscaleDaemonPresence> presence() override;
    // Writes "running" over "stopped"; false when absent.
    QCoro::Task<bool> launch() override;

private:
    std::string worldFolder_;
};

}  // namespace tovrin
