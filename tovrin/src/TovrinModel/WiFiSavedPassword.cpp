/*
 * Asks the given lookup for a network's password in the system domain, and in the user domain when
 * the first has no usable one. Failures come back as errors marked with the network settings as
 * their source.
 */
#include "TovrinModel/WiFiSavedPassword.hpp"

namespace tovrin::WiFiSavedPassword {

namespace {

bool usable(const std::optional<std::string>& password) { return password && !password->empty(); }

// Every answer here is the network settings', never the secret store's.
tl::unexpected<SecretStoreError> failure(int status) {
    return tl::unexpected(SecretStoreError{status, {}, SecretSource::networkSettings});
}

}  // namespace

SecretStoreResult<std::string> find(std::string_view ssid, const Lookup& lookup) {
    const auto [systemStatus, systemPassword] = lookup(SavedPasswordDomain::system, ssid);
    if (systemStatus == SecretStoreStatus::success && usable(systemPassword)) return *systemPassword;
    // Only a missing item or an empty password leads on to the user's store.
    if (systemStatus != SecretStoreStatus::success && systemStatus != SecretStoreStatus::itemNotFound) {
        return failure(systemStatus);
    }
    const auto [userStatus, userPassword] = lookup(SavedPasswordDomain::user, ssid);
    if (userStatus == SecretStoreStatus::success) {
        if (usable(userPassword)) return *userPassword;
        // Passing userStatus on here would build an error that carries the success status.
        return failure(SecretStoreStatus::itemNotFound);
    }
    return failure(userStatus);
}

}  // namespace tovrin::WiFiSavedPassword
