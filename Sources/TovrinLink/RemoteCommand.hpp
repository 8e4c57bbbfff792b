#pragma once
// The paired phone's commands. Texts arrive as the phone sent them: nothing
// here checks them.

#include "TovrinCore/Uuid.hpp"

#include <string>
#include <variant>

namespace tovrin {

struct RemoteCommand {
    // An awake-mode raw value.
    struct Wake {
        std::string mode;
    };
    // A keep-duration raw value.
    struct Duration {
        std::string duration;
    };
    // A Wi-Fi-mode raw value.
    struct WiFi {
        std::string mode;
    };
    struct RuleSet {
        Uuid id;
    };
    // A Tailscale-mode raw value.
    struct Tailscale {
        std::string mode;
    };
    struct Read {};

    std::variant<Wake, Duration, WiFi, RuleSet, Tailscale, Read> value;
};

}  // namespace tovrin
