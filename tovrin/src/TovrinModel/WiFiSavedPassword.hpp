#pragma once
// The password the system itself saved for a network: first in the system's
// store, then in the user's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TovrinModel/SecretStore.hpp"

namespace tovrin {

enum class SavedPasswordDomain {
    system,
    user,
};

namespace WiFiSavedPassword {

// Answers a status code and, on success, maybe a password.
using Lookup = std::function<std::pair<int, std::optional<std::string>>(SavedPasswordDomain, std::string_view ssid)>;

SecretStoreResult<std::string> find(std::string_view ssid, const Lookup& lookup);

}  // namespace WiFiSavedPassword

}  // namespace tovrin
