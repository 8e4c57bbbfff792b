/*
 * Builds the text shown for a failed keychain operation: a fixed sentence where the status has
 * one, otherwise a general one, with the status number in both.
 */
#include "TovrinCore/SecretStore.hpp"

namespace tovrin {

namespace {

// A plain sentence for the statuses people meet; none for the rest.
const char* sentence(int status) {
    switch (status) {
    case KeychainStatus::itemNotFound: return "No saved password was found.";
    case KeychainStatus::interactionNotAllowed:
        return "The keyring is locked or did not permit access. Unlock it and try again.";
    case KeychainStatus::notAvailable: return "The secret store is not running or did not answer.";
    case KeychainStatus::noDefaultKeychain: return "The secret store has no default keyring.";
    case KeychainStatus::param: return "The network name or the password is empty.";
    default: return nullptr;
    }
}

}  // namespace

std::string KeychainError::description() const {
    const std::string number = "(status " + std::to_string(status) + ")";
    if (const char* known = sentence(status)) return std::string(known) + " " + number;
    std::string text = "The operation couldn't be completed. " + number;
    // Only statuses without a sentence of their own get this far, so `message` is dropped for the
    // known ones. The check keeps an empty message from leaving a trailing space.
    if (!message.empty()) text += " " + message;
    return text;
}

}  // namespace tovrin
