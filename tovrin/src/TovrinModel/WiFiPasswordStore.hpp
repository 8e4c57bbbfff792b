#pragma once
// Wi-Fi passwords the user entered, one generic-password item per network in
// the user's secret store, read and written without ever asking the user.
//
// Item: service = the store's service; account = the SSID bytes in lower-case
// hexadecimal (two digits per byte); label = "Tovrin Wi-Fi · " and the SSID
// read as UTF-8 (malformed bytes replaced, a NUL shown as U+2400, since the
// label is only shown and the keyring refuses a NUL in it), set when the item
// is added; data = the password's bytes.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TovrinModel/SecretStore.hpp"

namespace tovrin {

class WiFiPasswordStore {
public:
    // The service every user of the store in the application passes.
    static constexpr std::string_view applicationService = "com.tovrin.app.wifi.password";

    WiFiPasswordStore(std::string service, std::shared_ptr<SecretStore> keychain);

    const std::string& service() const { return service_; }

    // SSIDs are raw bytes; nothing requires them to be valid UTF-8.
    SecretStoreResult<bool> contains(std::string_view ssid) const;
    // Whether a password could be saved now (the store's canKeep).
    SecretStoreResult<void> canSave() const { return keychain_->canKeep(); }
    // None when no password is stored; decode when the stored data is not a
    // non-empty UTF-8 text.
    SecretStoreResult<std::optional<std::string>> read(std::string_view ssid) const;
    // param for an empty SSID or password; updates the data of an existing item.
    SecretStoreResult<void> save(std::string_view password, std::string_view ssid) const;
    // Removing a network never saved succeeds.
    SecretStoreResult<void> remove(std::string_view ssid) const;
    // The given networks without a stored password, in one query.
    SecretStoreResult<std::set<std::string>> missingPasswords(const std::set<std::string>& networks) const;

    static std::string account(std::string_view ssid);
    static std::string label(std::string_view ssid);

private:
    std::string service_;
    std::shared_ptr<SecretStore> keychain_;
};

}  // namespace tovrin
