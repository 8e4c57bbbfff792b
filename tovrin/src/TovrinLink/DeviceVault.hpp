#pragma once
// Keeps one pairing credential per account in the user's secret store, so the
// pair key survives restarts. Items live under the service
// "com.tovrin.remote.v1"; their data is the stored value's JSON. The vault
// knows nothing of what it stores: any type with a `toJson` and a static
// `fromJson` will do.
//
// Every store failure other than a missing item becomes LinkError::storage,
// told by `storageText` on every path; a missing item is no failure. Nothing is ever prompted for (the store
// refuses instead), and there is no plain-file fallback: without a secret
// store, saving fails.

#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/SecretStore.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/LinkJson.hpp"

namespace tovrin {

// Why a vault call failed: the store (LinkError::storage), or the stored bytes
// did not read as the asked type, or the value did not write.
struct VaultFailure {
    enum class Kind { storage, reading, writing };
    Kind kind = Kind::storage;
    std::string message;  // never holds the stored data
    // The store's status for a storage failure (success for the others): it
    // tells whether to ask again later.
    int status = SecretStoreStatus::success;

    // A storage failure of a late or absent store (DeviceVault::lateStatus).
    bool storeLate() const;
    // A storage failure of a store that did not answer (or is not there): a
    // write may still be done by it, or never have reached it.
    bool unanswered() const;
};

class DeviceVault {
public:
    static constexpr std::string_view service = "com.tovrin.remote.v1";
    // The item's label, as the keyring's own tools show it; no secret in it.
    static constexpr std::string_view label = "Tovrin paired device";

    // Touches nothing. The store must outlive the vault.
    DeviceVault(SecretStore& store, std::string account) : store_(store), account_(std::move(account)) {}

    const std::string& account() const { return account_; }

    // The one text of a store failure, whichever call met it and whoever
    // shows it: the link's storage text, then the store's own reason.
    static std::string storageText(const SecretStoreError& error);
    // Whether a store's status tells it was late or absent (no answer, no
    // service, a locked keyring) rather than refusing: the same call may well
    // succeed later.
    static bool lateStatus(int status);
    // The failure of every call when there is no store at all.
    static VaultFailure storeAbsent();

    // The stored value, or none when there is no item. A value that does not
    // read leaves the item as it is.
    template <class T>
    tl::expected<std::optional<T>, VaultFailure> load() const;
    // Stores the value, replacing what was there (in place when it exists).
    template <class T>
    tl::expected<void, VaultFailure> save(const T& value) const;
    // Replaces the stored value, and adds none: false when there is no item
    // (deleted meanwhile, which this must not undo).
    template <class T>
    tl::expected<bool, VaultFailure> replace(const T& value) const;
    // Deletes the item; also succeeds when there was none.
    tl::expected<void, VaultFailure> remove() const;

private:
    template <class T>
    static tl::expected<std::string, VaultFailure> encode(const T& value);
    tl::expected<std::optional<std::string>, VaultFailure> loadData() const;
    tl::expected<void, VaultFailure> saveData(const std::string& data) const;
    tl::expected<bool, VaultFailure> replaceData(const std::string& data) const;

    SecretStore& store_;
    std::string account_;
};

template <class T>
tl::expected<std::optional<T>, VaultFailure> DeviceVault::load() const
{
    const auto data = loadData();
    if (!data) return tl::unexpected(data.error());
    if (!*data) return std::optional<T>();
    auto value = linkjson::readDocument(**data, [](linkjson::Element root) { return T::fromJson(root); });
    if (!value) return tl::unexpected(VaultFailure{VaultFailure::Kind::reading, value.error().what(), SecretStoreStatus::success});
    return std::optional<T>(std::move(*value));
}

template <class T>
tl::expected<std::string, VaultFailure> DeviceVault::encode(const T& value)
{
    try {
        return linkjson::dump(toJson(value));
    } catch (const coding::EncodingError& error) {
        return tl::unexpected(VaultFailure{VaultFailure::Kind::writing, error.what(), SecretStoreStatus::success});
    }
}

template <class T>
tl::expected<void, VaultFailure> DeviceVault::save(const T& value) const
{
    const auto data = encode(value);
    if (!data) return tl::unexpected(data.error());
    return saveData(*data);
}

template <class T>
tl::expected<bool, VaultFailure> DeviceVault::replace(const T& value) const
{
    const auto data = encode(value);
    if (!data) return tl::unexpected(data.error());
    return replaceData(*data);
}

}  // namespace tovrin
