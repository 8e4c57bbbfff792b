/*
 * Turns the secret store's answers into the vault's results, addressing the item by service and
 * account. Each operation handles a missing item itself, as an empty value, a reason to add, a
 * false or a success. Other errors pass through storageFailure(), which keeps the status so that
 * callers can later ask whether trying again makes sense.
 */
#include "TovrinLink/DeviceVault.hpp"

#include <openssl/crypto.h>

namespace tovrin {

namespace {

tl::unexpected<VaultFailure> storageFailure(const SecretStoreError& error)
{
    return tl::unexpected(VaultFailure{VaultFailure::Kind::storage, DeviceVault::storageText(error), error.status});
}

}  // namespace

bool VaultFailure::storeLate() const
{
    return kind == Kind::storage && DeviceVault::lateStatus(status);
}

bool VaultFailure::unanswered() const
{
    // Narrower than storeLate(): a locked keyring is late, yet it did answer, so it does not count
    // here.
    return kind == Kind::storage && status == SecretStoreStatus::notAvailable;
}

bool DeviceVault::lateStatus(int status)
{
    return status == SecretStoreStatus::notAvailable || status == SecretStoreStatus::interactionNotAllowed;
}

std::string DeviceVault::storageText(const SecretStoreError& error)
{
    return std::string(errorDescription(LinkError::storage)) + " (" + error.reason() + ")";
}

VaultFailure DeviceVault::storeAbsent()
{
    // Goes through storageText() with a made-up error, so a missing store reads like any other
    // store failure.
    return VaultFailure{VaultFailure::Kind::storage, storageText(SecretStoreError{SecretStoreStatus::notAvailable, {}}),
                        SecretStoreStatus::notAvailable};
}

tl::expected<std::optional<std::string>, VaultFailure> DeviceVault::loadData() const
{
    auto data = store_.copyData(service, account_);
    if (data) return std::optional<std::string>(std::move(*data));
    // A missing item is a success holding an empty optional, which callers must tell apart from a
    // stored empty string.
    if (data.error().status == SecretStoreStatus::itemNotFound) return std::optional<std::string>();
    return storageFailure(data.error());
}

tl::expected<void, VaultFailure> DeviceVault::saveData(const std::string& data) const
{
    // Update first, so an existing item is replaced in place; add only when missing.
    auto updated = store_.update(service, account_, data);
    // Only a missing item leads to an add; another update error is reported as it is. The result
    // of the add takes the place of the update's, so the check below covers both.
    if (!updated && updated.error().status == SecretStoreStatus::itemNotFound) {
        updated = store_.add({std::string(service), account_, std::string(label)}, data);
    }
    if (!updated) return storageFailure(updated.error());
    return {};
}

tl::expected<bool, VaultFailure> DeviceVault::replaceData(const std::string& data) const
{
    const auto updated = store_.update(service, account_, data);
    if (updated) return true;
    // False is a successful answer here, so callers must check for a failure first and then look
    // at the value.
    if (updated.error().status == SecretStoreStatus::itemNotFound) return false;
    return storageFailure(updated.error());
}

tl::expected<void, VaultFailure> DeviceVault::remove() const
{
    const auto removed = store_.remove(service, account_);
    if (!removed && removed.error().status != SecretStoreStatus::itemNotFound) return storageFailure(removed.error());
    return {};
}

}  // namespace tovrin
