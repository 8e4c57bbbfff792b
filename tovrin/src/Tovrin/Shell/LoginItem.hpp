#pragma once
// Switches the application's login item. The service's status is the only
// truth; nothing of our own is stored.

#include "TovrinModel/SystemLog.hpp"
#include "TovrinPlatform/LoginItemService.hpp"

namespace tovrin::LoginItem {

// True when the registration already matched or the change succeeded; a
// failure is logged as "Tovrin LoginItem error: <description>".
bool setEnabled(bool enabled, LoginItemService& service, SystemLog& log);

}  // namespace tovrin::LoginItem
