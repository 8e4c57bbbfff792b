#pragma once
// The networks around the machine that are not starred yet, split into those
// the user can act on directly and the rest, each with the one step that
// brings it closer to a star.

#include <optional>
#include <string>
#include <vector>

#include "TovrinModel/WiFiPreferences.hpp"

namespace tovrin {

struct WiFiLibraryNetworks {
    struct Entry {
        enum class Action {
            verify,            // the current network, not yet verified: verify without switching
            star,              // a verified, unstarred network
            connectAndVerify,  // in range, neither verified nor current: switch, then verify
        };

        std::string id;  // the SSID
        Action action;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Verified networks waiting for their star, and the current network while
    // it can be verified now.
    std::vector<Entry> ready;
    std::vector<Entry> otherNearby;

    // `nearby`: the last scan (order and duplicates do not matter); `busy`:
    // a network join is under way. Each list starts with the current network
    // when it holds it; the others follow in the file manager's name order.
    WiFiLibraryNetworks(const std::vector<std::string>& nearby, const std::optional<std::string>& current,
                        const WiFiPreferences& preferences, bool busy);
};

}  // namespace tovrin
