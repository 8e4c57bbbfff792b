/*
 * Keeps secrets in a map keyed by service and account, and imitates a real store's refusals. Every
 * public method takes the mutex first, and the five store operations then ask refusal whether they
 * may go on. An injected failure outranks every other result. The lock is checked at different
 * points, so a locked store can still report that an item is absent to some calls.
 */
#include "TovrinModel/InMemorySecretStore.hpp"

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin {

// Reads failure_ and locked_, so the caller must already hold mutex_; it does not lock, as the
// mutex is not recursive.
std::optional<SecretStoreError> InMemorySecretStore::refusal(bool touchesSecret) const {
    if (failure_) return SecretStoreError{*failure_, "injected failure"};
    if (touchesSecret && locked_) return SecretStoreError{SecretStoreStatus::interactionNotAllowed, "the store is locked"};
    return std::nullopt;
}

SecretStoreResult<void> InMemorySecretStore::add(const Attributes& attributes, std::string_view data) {
    std::lock_guard lock(mutex_);
    if (auto e = refusal(true)) return tl::unexpected(*e);
    // As the Secret Service: its texts are UTF-8 strings, which end at a NUL.
    for (const std::string& text : {attributes.service, attributes.account, attributes.label}) {
        // All three texts are checked before the map is touched; the secret itself may hold any
        // bytes. The loop variable does not hide the namespace text, because a name before :: is
        // looked up only among namespaces and types.
        if (!text::isValidUtf8(text) || text.find('\0') != std::string::npos) {
            return secretStoreFailure(SecretStoreStatus::param);
        }
    }
    Key key{attributes.service, attributes.account};
    // An existing item is never overwritten by add; changing its secret takes update.
    if (items_.count(key) > 0) return secretStoreFailure(SecretStoreStatus::duplicateItem);
    items_.emplace(std::move(key), Item{attributes.label, std::string(data)});
    return {};
}

SecretStoreResult<void> InMemorySecretStore::update(std::string_view service, std::string_view account,
                                                 std::string_view data) {
    std::lock_guard lock(mutex_);
    // The lock is checked before the lookup, so a locked store answers interactionNotAllowed even
    // for an absent item.
    if (auto e = refusal(true)) return tl::unexpected(*e);
    const auto it = items_.find(Key{service, account});
    if (it == items_.end()) return secretStoreFailure(SecretStoreStatus::itemNotFound);
    // Only the secret changes; the label given to add stays.
    it->second.data = std::string(data);
    return {};
}

SecretStoreResult<std::string> InMemorySecretStore::copyData(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Passes false so that the lookup comes first: when locked, an absent item gives itemNotFound
    // and a present one interactionNotAllowed.
    if (auto e = refusal(false)) return tl::unexpected(*e);
    const auto it = items_.find(Key{service, account});
    if (it == items_.end()) return secretStoreFailure(SecretStoreStatus::itemNotFound);
    if (locked_) return secretStoreFailure(SecretStoreStatus::interactionNotAllowed, "the store is locked");
    return it->second.data;
}

SecretStoreResult<std::vector<SecretStore::Attributes>> InMemorySecretStore::copyAttributes(
    std::string_view service, std::optional<std::string_view> account) {
    std::lock_guard lock(mutex_);
    if (auto e = refusal(false)) return tl::unexpected(*e);
    std::vector<Attributes> found;
    for (const auto& [key, item] : items_) {
        // Without an account, every item of the service matches.
        if (key.first != service || (account && key.second != *account)) continue;
        found.push_back({key.first, key.second, item.label});
    }
    // No match is an error, so a successful result holds at least one entry.
    if (found.empty()) return secretStoreFailure(SecretStoreStatus::itemNotFound);
    return found;
}

SecretStoreResult<void> InMemorySecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Same order as copyData: absence is reported before the lock.
    if (auto e = refusal(false)) return tl::unexpected(*e);
    const auto it = items_.find(Key{service, account});
    if (it == items_.end()) return secretStoreFailure(SecretStoreStatus::itemNotFound);
    if (locked_) return secretStoreFailure(SecretStoreStatus::interactionNotAllowed, "the store is locked");
    items_.erase(it);
    return {};
}

void InMemorySecretStore::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void InMemorySecretStore::failEveryCall(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier status; none restores normal answers. setLocked and count are not
    // affected.
    failure_ = status;
}

std::size_t InMemorySecretStore::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace tovrin
