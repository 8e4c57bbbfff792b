#include "TovrinModel/SecretStore.hpp"

namespace tovrin {

namespace {

// The network settings' own sentences; the rest are shared with the store.
const char* networkSettingsSentence(int status) {
    switch (status) {
    case SecretStoreStatus::notAvailable: return "NetworkManager is not running or did not answer.";
    case SecretStoreStatus::interactionNotAllowed:
        return "NetworkManager did not permit reading the password it saved for this network.";
    default: return nullptr;
    }
}

// A plain sentence for the statuses people meet; none for the rest.
const char* sentence(int status, SecretSource source) {
    if (source == SecretSource::networkSettings) {
        if (const char* own = networkSettingsSentence(status)) return own;
        if (status != SecretStoreStatus::itemNotFound) return nullptr;
    }
    switch (status) {
    case SecretStoreStatus::itemNotFound: return "No saved password was found.";
    case SecretStoreStatus::interactionNotAllowed:
        return "The keyring is locked or did not permit access. Unlock it and try again.";
    case SecretStoreStatus::notAvailable: return "The secret store is not running or did not answer.";
    case SecretStoreStatus::noDefaultCollection:
        return "The secret store has no keyring to keep passwords in. Set one up (for example in Passwords and Keys) "
               "and try again.";
    case SecretStoreStatus::param: return "The network name or the password is empty.";
    default: return nullptr;
    }
}

constexpr const char* unknownSentence = "The operation couldn't be completed.";

}  // namespace

std::string SecretStoreError::description() const {
    // The numbers are the other platform's; what users read here is a plain
    // sentence and the Secret Service's (or GLib's) own words.
    const char* plain = sentence(status, source);
    std::string text = plain != nullptr ? plain : unknownSentence;
    if (!message.empty()) text += " (" + message + ")";
    return text;
}

std::string SecretStoreError::reason() const {
    if (!message.empty()) return message;
    const char* plain = sentence(status, source);
    return plain != nullptr ? plain : unknownSentence;
}

}  // namespace tovrin
