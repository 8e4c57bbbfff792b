#include "TovrinPlatform/BusServices.hpp"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>

namespace tovrin {

bool busOffers(const QDBusConnection& bus, const QString& service)
{
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return false;
    }
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(service);
    if (registered.isValid() && registered.value()) {
        return true;
    }
    // A service the bus starts on demand counts too.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

}  // namespace tovrin
