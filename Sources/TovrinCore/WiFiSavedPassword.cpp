/*
 * Searches the system keychain first and the user's second, through the `lookup` passed in, and
 * treats an empty password as none saved.
 */
#include "TovrinCore/WiFiSavedPassword.hpp"

namespace tovrin::WiFiSavedPassword {

namespace {

bool usable(const std::optional<std::string>& password) { return password && !password->empty(); }

}  // namespace

KeychainResult<std::string> find(std::string_view ssid, const Lookup& lookup) {
    const auto [systemStatus, systemPassword] = lookup(KeychainDomain::system, ssid);
    if (systemStatus == KeychainStatus::success && usable(systemPassword)) return *systemPassword;
    // A failure such as a locked store ends the search; not found, or success without a usable
    // password, goes on to the user's keychain.
    if (systemStatus != KeychainStatus::success && systemStatus != KeychainStatus::itemNotFound) {
        return keychainFailure(systemStatus);
    }
    const auto [userStatus, userPassword] = lookup(KeychainDomain::user, ssid);
    if (userStatus == KeychainStatus::success) {
        if (usable(userPassword)) return *userPassword;
        return keychainFailure(KeychainStatus::itemNotFound);
    }
    return keychainFailure(userStatus);
}

}  // namespace tovrin::WiFiSavedPassword
