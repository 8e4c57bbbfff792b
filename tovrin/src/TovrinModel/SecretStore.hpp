#pragma once
// The user's secret store, seen as generic-password items keyed by service and
// account (the keychain's model). No call ever asks the user anything: an item
// that would need the user's consent (a locked keyring, for one) makes the
// call fail with `interactionNotAllowed` instead.
//
// Failures carry the keychain's status codes, so callers branch on the same
// numbers whatever store is behind the interface.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovrin {

namespace SecretStoreStatus {
inline constexpr int success = 0;
inline constexpr int param = -50;                    // errSecParam
inline constexpr int internalComponent = -2070;      // errSecInternalComponent
inline constexpr int notAvailable = -25291;          // errSecNotAvailable: no store reachable
inline constexpr int duplicateItem = -25299;         // errSecDuplicateItem
inline constexpr int itemNotFound = -25300;          // errSecItemNotFound
inline constexpr int noDefaultCollection = -25307;     // errSecNoDefaultKeychain
inline constexpr int interactionNotAllowed = -25308; // errSecInteractionNotAllowed
inline constexpr int decode = -26275;                // errSecDecode
}  // namespace SecretStoreStatus

// Who gave the status: the secret store itself, or the system's network
// settings (NetworkManager), which keep the passwords the system saved for
// its networks. The same status reads differently for each: a NetworkManager
// that does not answer is no fault of the secret store.
enum class SecretSource {
    store,
    networkSettings,
};

// An error of the operating-system status domain.
struct SecretStoreError {
    int status = SecretStoreStatus::internalComponent;
    std::string message;
    SecretSource source = SecretSource::store;

    // A plain sentence naming the source for the statuses users meet ("No
    // saved password was found."), "The operation couldn't be completed."
    // for any other, then
    // the store's own message in parentheses when it gave one. The status
    // number is for callers, never shown.
    std::string description() const;
    // The store's own message when it gave one, else the plain sentence:
    // one reason, to stand in parentheses behind another text.
    std::string reason() const;

    friend bool operator==(const SecretStoreError& a, const SecretStoreError& b) { return a.status == b.status; }
};

template <class T>
using SecretStoreResult = tl::expected<T, SecretStoreError>;

inline tl::unexpected<SecretStoreError> secretStoreFailure(int status, std::string message = {}) {
    return tl::unexpected(SecretStoreError{status, std::move(message)});
}

class SecretStore {
public:
    // The attributes of one item; the secret itself travels separately.
    struct Attributes {
        std::string service;
        std::string account;
        std::string label;

        friend bool operator==(const Attributes&, const Attributes&) = default;
    };

    virtual ~SecretStore() = default;

    // Adds an item; duplicateItem when one with the same service and account
    // exists.
    virtual SecretStoreResult<void> add(const Attributes& attributes, std::string_view data) = 0;
    // Replaces the data of the item(s) with this service and account; the
    // label stays. itemNotFound when there is none.
    virtual SecretStoreResult<void> update(std::string_view service, std::string_view account, std::string_view data) = 0;
    // The data of the item with this service and account; itemNotFound when
    // there is none.
    virtual SecretStoreResult<std::string> copyData(std::string_view service, std::string_view account) = 0;
    // The attributes of every item of the service, or of the one account when
    // given; itemNotFound when nothing matches.
    virtual SecretStoreResult<std::vector<Attributes>> copyAttributes(std::string_view service,
                                                                  std::optional<std::string_view> account) = 0;
    // Deletes the item(s); itemNotFound when there is none.
    virtual SecretStoreResult<void> remove(std::string_view service, std::string_view account) = 0;
    // Whether an item could be added now, asked before offering to keep one:
    // the store answers and has an unlocked keyring to keep it in. A store
    // held in memory always can.
    virtual SecretStoreResult<void> canKeep() { return {}; }
};

}  // namespace tovrin
