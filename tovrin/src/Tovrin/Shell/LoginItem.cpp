/*
 * Registers or unregisters the login item only when the service's current status differs from the
 * wish, and turns a failed change into a log line and false.
 */
#include "Tovrin/Shell/LoginItem.hpp"

namespace tovrin::LoginItem {

bool setEnabled(bool enabled, LoginItemService& service, SystemLog& log)
{
    const bool current = service.isEnabled();
    if (enabled == current) {
        return true;
    }
    auto changed = enabled ? service.registerService() : service.unregisterService();
    if (!changed) {
        log.write("Tovrin LoginItem error: " + changed.error());
        return false;
    }
    return true;
}

}  // namespace tovrin::LoginItem
