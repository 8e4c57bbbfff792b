#pragma once
// Tells when the machine has woken from sleep. On Linux that is logind's
// PrepareForSleep(false) on the system bus; the base class announces nothing
// on its own, so tests (and a machine without logind) use it as it is.

#include <QDBusConnection>
#include <QObject>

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

}  // namespace tovrin
