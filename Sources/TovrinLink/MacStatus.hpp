#pragma once
// The status record sent to the paired phone with every reply.

#include "TovrinCore/ReferenceDate.hpp"
#include "TovrinCore/Uuid.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovrin {

// One rule set offered to the phone.
struct RemoteRuleSet {
    Uuid id;
    std::string name;

    RemoteRuleSet(Uuid id, std::string name) : id(id), name(std::move(name)) {}
    friend bool operator==(const RemoteRuleSet&, const RemoteRuleSet&) = default;
};

struct MacStatus {
    std::string awake = "off";
    bool holding = false;
    std::string duration = "hour1";
    std::vector<std::string> agents;
    std::optional<bool> agentIdle;
    std::string wifi = "off";
    std::optional<std::string> ssid;
    std::optional<Uuid> set;
    std::vector<RemoteRuleSet> sets;
    std::string tailscale = "monitor";
    std::string vpn;
    ReferenceDate sampled = ReferenceClock::now();

    friend bool operator==(const MacStatus&, const MacStatus&) = default;
};

}  // namespace tovrin
