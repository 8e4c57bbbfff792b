#include "TovrinModel/WiFiSavedPassword.hpp"

namespace tovrin::WiFiSavedPassword {

namespace {

bool usable(const std::optional<std::string>& password) { return password && !password->empty(); }

}  // namespace

SecretStoreResult<std::string> find(std::string_view ssid, const Lookup& lookup) {
    const auto [systemStatus, systemPassword] = lookup(SavedPasswordDomain::system, ssid);
    if (systemStatus == SecretStoreStatus::success && usable(systemPassword)) return *systemPassword;
    if (systemStatus != SecretStoreStatus::success && systemStatus != SecretStoreStatus::itemNotFound) {
        return secretStoreFailure(systemStatus);
    }
    const auto [userStatus, userPassword] = lookup(SavedPasswordDomain::user, ssid);
    if (userStatus == SecretStoreStatus::success) {
        if (usable(userPassword)) return *userPassword;
        return secretStoreFailure(SecretStoreStatus::itemNotFound);
    }
    return secretStoreFailure(userStatus);
}

}  // namespace tovrin::WiFiSavedPassword
