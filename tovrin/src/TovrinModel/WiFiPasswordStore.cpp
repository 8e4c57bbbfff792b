/*
 * Keeps one secret per network under the service name and the hex form of the SSID. Each call
 * turns the SSID into that account name and passes the work to the shared SecretStore; nothing is
 * cached here. An item that is not found counts as a normal answer, while other failures go back
 * to the caller.
 */
#include "TovrinModel/WiFiPasswordStore.hpp"

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin {

WiFiPasswordStore::WiFiPasswordStore(std::string service, std::shared_ptr<SecretStore> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

std::string WiFiPasswordStore::account(std::string_view ssid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(ssid.size() * 2);
    // The unsigned type matters: a byte from 0x80 up could otherwise be negative and index outside
    // digits. "Ab" becomes "4162". Two canonically equivalent spellings with different bytes get
    // different accounts.
    for (unsigned char byte : ssid) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string WiFiPasswordStore::label(std::string_view ssid) {
    return "Tovrin Wi-Fi \u00B7 " + text::withVisibleNul(ssid);
}

SecretStoreResult<bool> WiFiPasswordStore::contains(std::string_view ssid) const {
    const auto found = keychain_->copyAttributes(service_, account(ssid));
    if (found) return true;
    if (found.error().status == SecretStoreStatus::itemNotFound) return false;
    return tl::unexpected(found.error());
}

SecretStoreResult<std::optional<std::string>> WiFiPasswordStore::read(std::string_view ssid) const {
    auto data = keychain_->copyData(service_, account(ssid));
    if (!data) {
        if (data.error().status == SecretStoreStatus::itemNotFound) return std::optional<std::string>();
        return tl::unexpected(data.error());
    }
    // save refuses an empty password, so an empty item is reported as undecodable rather than as
    // absent.
    if (data->empty() || !text::isValidUtf8(*data)) return secretStoreFailure(SecretStoreStatus::decode);
    return std::optional<std::string>(std::move(*data));
}

SecretStoreResult<void> WiFiPasswordStore::save(std::string_view password, std::string_view ssid) const {
    if (ssid.empty() || password.empty()) return secretStoreFailure(SecretStoreStatus::param);
    const std::string acct = account(ssid);
    // Adding comes first and the duplicate error selects the update, so no separate existence
    // check is needed. The update passes the password alone, without a label.
    auto added = keychain_->add({service_, acct, label(ssid)}, password);
    if (added) return {};
    if (added.error().status != SecretStoreStatus::duplicateItem) return added;
    return keychain_->update(service_, acct, password);
}

SecretStoreResult<void> WiFiPasswordStore::remove(std::string_view ssid) const {
    auto removed = keychain_->remove(service_, account(ssid));
    if (!removed && removed.error().status == SecretStoreStatus::itemNotFound) return {};
    return removed;
}

SecretStoreResult<std::set<std::string>> WiFiPasswordStore::missingPasswords(const std::set<std::string>& networks) const {
    if (networks.empty()) return std::set<std::string>();
    const auto items = keychain_->copyAttributes(service_, std::nullopt);
    if (!items) {
        // Not found for the whole service means that nothing is stored, so every given network is
        // missing.
        if (items.error().status == SecretStoreStatus::itemNotFound) return networks;
        return tl::unexpected(items.error());
    }
    std::set<std::string> stored;
    for (const auto& item : *items) stored.insert(item.account);
    std::set<std::string> missing;
    for (const auto& network : networks) {
        // Names are compared in their hex form, so stored accounts need no decoding back to SSIDs.
        if (stored.count(account(network)) == 0) missing.insert(network);
    }
    return missing;
}

}  // namespace tovrin
