#include "TovrinCore/SecretStore.hpp"

namespace tovrin {

std::string KeychainError::description() const {
    std::string text = "The operation couldn't be completed. (OSStatus error " + std::to_string(status) + ".)";
    if (!message.empty()) text += " " + message;
    return text;
}

}  // namespace tovrin
