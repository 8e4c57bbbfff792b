#pragma once
// Tells when the machine has woken from sleep. On Linux that is logind's
// PrepareForSleep(false) on the system bus; the base class announces nothing
// on its own, so tests (and a machine without logind) use it as it is.

#include <QDBusConnection>
#include <QObject>
#include <QFileSystemWatcher>

#include <cstdint>
#include <string>

namespace tovrin {

class WakeNotifier : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void woke();
};

class LogindWakeNotifier final : public WakeNotifier {
    Q_OBJECT

public:
    // `bus` is the system bus.
    explicit LogindWakeNotifier(QDBusConnection bus, QObject* parent = nullptr);
    ~LogindWakeNotifier() override;

private slots:
    void prepareForSleep(bool starting);

private:
    QDBusConnection bus_;
};

// The simulated world: "wakes" in world.json counts the wakes; every rise of
// the number is one wake. The file is read when inotify says it changed, so an
// idle application does no work for it.
class SimulatedWakeNotifier final : public WakeNotifier {
    Q_OBJECT

public:
    explicit SimulatedWakeNotifier(std::string worldFolder, QObject* parent = nullptr);
    // Reads the counter now (a change of the world calls it).
    void poll();

private:
    std::int64_t read() const;
    void watch();

    std::string worldFolder_;
    std::int64_t seen_ = 0;
    QFileSystemWatcher watcher_;
};

}  // namespace tovrin
