#pragma once
// Which network to be on: a pure decision from the Wi-Fi preferences in force
// and the observed facts. Only networks both starred and verified are used;
// rules and their networks are tried strictly in the user's order.

#include <optional>
#include <set>
#include <string>

#include "TovrinModel/PlatformContext.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

namespace tovrin {

struct WiFiDecision {
    enum class Kind {
        connected,    // the best usable network is the current one
        wait,         // move to `network` once agents are idle
        join,         // join `network` now
        inactive,     // mode off
        paused,       // by time, a manual choice, or a scene whose state cannot be told
        noCandidate,  // no selected set, or no applicable rule lists a usable network
    };

    Kind kind = Kind::noCandidate;
    // Set for connected, wait and join only.
    Uuid rule;
    std::string network;

    static WiFiDecision connected(Uuid rule, std::string network) { return {Kind::connected, rule, std::move(network)}; }
    static WiFiDecision wait(Uuid rule, std::string network) { return {Kind::wait, rule, std::move(network)}; }
    static WiFiDecision join(Uuid rule, std::string network) { return {Kind::join, rule, std::move(network)}; }
    static WiFiDecision inactive() { return {Kind::inactive, {}, {}}; }
    static WiFiDecision paused() { return {Kind::paused, {}, {}}; }
    static WiFiDecision noCandidate() { return {Kind::noCandidate, {}, {}}; }

    bool hasTarget() const { return kind == Kind::connected || kind == Kind::wait || kind == Kind::join; }

    friend bool operator==(const WiFiDecision& a, const WiFiDecision& b) {
        if (a.kind != b.kind) return false;
        return !a.hasTarget() || (a.rule == b.rule && a.network == b.network);
    }
};

// A decision and the network whose missing password held it back.
struct NetworkSelection {
    WiFiDecision decision;
    std::optional<std::string> passwordNeededFor;

    friend bool operator==(const NetworkSelection&, const NetworkSelection&) = default;
};

namespace WiFiPolicy {

WiFiDecision decision(const WiFiPreferences& preferences, const PlatformContext& context);

// When the decision waits for or joins a network whose password is missing,
// decides once more without all such networks and names the first one.
NetworkSelection decision(const WiFiPreferences& preferences, const PlatformContext& context,
                          const std::set<std::string>& missingPasswords);

// The rule under which the last connected network may be rejoined.
std::optional<WiFiRule> reconnectRule(const std::string& network, const WiFiPreferences& prefs, const WiFiRuleSet& set,
                                      const PlatformContext& context);

}  // namespace WiFiPolicy

}  // namespace tovrin
