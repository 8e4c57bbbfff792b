/*
 * Subscribes to logind's sleep signal for the lifetime of the notifier and passes on only its
 * second half, the return from sleep, as woke().
 */
#include "TovrinPlatform/WakeNotifier.hpp"

#include <utility>

namespace tovrin {

namespace {

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString signalName = QStringLiteral("PrepareForSleep");

}  // namespace

LogindWakeNotifier::LogindWakeNotifier(QDBusConnection bus, QObject* parent)
    : WakeNotifier(parent), bus_(std::move(bus))
{
    // The slot is found by its text, so renaming prepareForSleep or changing its bool parameter
    // breaks this at run time, not at build time.
    bus_.connect(logindService, logindPath, logindManager, signalName, this, SLOT(prepareForSleep(bool)));
}

LogindWakeNotifier::~LogindWakeNotifier()
{
    // These must match the constructor's arguments to name the same subscription.
    bus_.disconnect(logindService, logindPath, logindManager, signalName, this, SLOT(prepareForSleep(bool)));
}

void LogindWakeNotifier::prepareForSleep(bool starting)
{
    // true before the machine sleeps, false once it is back.
    if (!starting) {
        emit woke();
    }
}

}  // namespace tovrin
