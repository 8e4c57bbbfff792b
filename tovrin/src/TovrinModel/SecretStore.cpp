#include "TovrinModel/SecretStore.hpp"

namespace tovrin {

namespace {

// A plain sentence for the statuses people meet; none for the rest.
const char* sentence(int status) {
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
    std::string text = sentence(status) != nullptr ? sentence(status) : unknownSentence;
    if (!message.empty()) text += " (" + message + ")";
    return text;
}

std::string SecretStoreError::reason() const {
    if (!message.empty()) return message;
    return sentence(status) != nullptr ? sentence(status) : unknownSentence;
}

}  // namespace tovrin
