#pragma once
// Whether a D-Bus service is there to be called: the one check behind the
// start-up lines that name what this machine lacks.

#include <QDBusConnection>
#include <QString>

namespace tovrin {

// True when `service` owns its name on `bus` now, or the bus starts it on
// demand; false when the bus itself is not connected.
bool busOffers(const QDBusConnection& bus, const QString& service);

}  // namespace tovrin
