#pragma once
// The computer's status as the phone sees it, sampled for every reply. The
// application shell fills it; the link only carries it.

#include <optional>
#include <string>
#include <vector>

#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinLink/LinkJson.hpp"

namespace tovrin {

// One Wi-Fi rule set as the phone lists it.
struct RemoteRuleSet {
    Uuid id;
    std::string name;

    friend bool operator==(const RemoteRuleSet&, const RemoteRuleSet&) = default;
};

struct ComputerStatus {
    // The defaults, sampled at `now`.
    explicit ComputerStatus(ReferenceDate now) : sampled(now) {}

    std::string awake = "off";             // an AwakeMode raw value
    bool holding = false;                  // a system-sleep assertion is held
    std::string duration = "hour1";        // a KeepDuration raw value
    std::vector<std::string> agents;       // running agent tasks, each once, sorted
    std::optional<bool> agentIdle;         // absent when the watcher's scan is stale
    std::string wifi = "off";              // a WiFiMode raw value
    std::optional<std::string> ssid;       // the current network, when location access allows
    std::optional<Uuid> set;               // the rule set in force
    std::vector<RemoteRuleSet> sets;       // every rule set, in stored order
    std::string tailscale = "monitor";     // a TailscaleMode raw value
    std::string vpn;                       // the Tailscale state's title
    ReferenceDate sampled;                 // when the snapshot was taken

    friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};

linkjson::Json toJson(const RemoteRuleSet& ruleSet);
linkjson::Json toJson(const ComputerStatus& status);
// Throw linkjson::DecodeError.
RemoteRuleSet remoteRuleSetFromJson(linkjson::Element value);
ComputerStatus macStatusFromJson(linkjson::Element value);

}  // namespace tovrin
