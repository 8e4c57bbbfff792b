#pragma once
// Wi-Fi rules, rule sets and the Wi-Fi preferences record
// ("wifi.preferences.v1"): the automation mode, an optional pause, the rule
// sets with the selected one, and the verified and starred networks.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinModel/PlatformCondition.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/Uuid.hpp"

namespace tovrin {

enum class WiFiMode {
    off,
    waitForAgent,
    force,
};

inline constexpr std::array<WiFiMode, 3> allWiFiModes{WiFiMode::off, WiFiMode::waitForAgent, WiFiMode::force};

std::string_view rawValue(WiFiMode mode);
std::optional<WiFiMode> wifiModeFromRawValue(std::string_view text);

// The condition of a new rule or scene: an empty "all" group, which holds.
PlatformCondition defaultCondition();

struct WiFiRule {
    Uuid id;
    std::string name;
    bool enabled = true;
    PlatformCondition condition;
    // Most preferred first.
    std::vector<std::string> networks;

    // A new rule: fresh id, enabled, the default condition, no networks.
    explicit WiFiRule(std::string name);
    WiFiRule(Uuid id, std::string name, bool enabled, PlatformCondition condition, std::vector<std::string> networks);

    friend bool operator==(const WiFiRule&, const WiFiRule&) = default;
};

struct WiFiRuleSet {
    Uuid id;
    std::string name;
    // Highest priority first.
    std::vector<WiFiRule> rules;

    // A new rule set: fresh id, no rules.
    explicit WiFiRuleSet(std::string name);
    WiFiRuleSet(Uuid id, std::string name, std::vector<WiFiRule> rules);

    friend bool operator==(const WiFiRuleSet&, const WiFiRuleSet&) = default;
};

class WiFiPreferences {
public:
    WiFiMode mode = WiFiMode::off;
    std::optional<ReferenceDate> pausedUntil;
    std::vector<WiFiRuleSet> sets;
    std::optional<Uuid> selectedID;

    // The preferences of a first start: mode off, one empty rule set of the
    // given name, selected.
    explicit WiFiPreferences(std::string defaultSet);
    // A record as stored (decoding, tests).
    WiFiPreferences(WiFiMode mode, std::optional<ReferenceDate> pausedUntil, std::vector<WiFiRuleSet> sets,
                    std::optional<Uuid> selectedID, std::set<std::string> verified, std::set<std::string> starred);

    // Networks joined and confirmed working on this machine.
    const std::set<std::string>& verified() const { return verified_; }
    // Networks the user lets the automation use.
    const std::set<std::string>& starred() const { return starred_; }

    // The first rule set whose id is `selectedID`; none when there is none.
    const WiFiRuleSet* selected() const;

    // Marks `network` verified when it is the network the machine is on.
    bool verify(std::string_view network, const std::optional<std::string>& connected);
    // Stars a verified network; unstarring also takes the network out of
    // every rule.
    void setStar(std::string_view network, bool enabled);

    friend bool operator==(const WiFiPreferences&, const WiFiPreferences&) = default;

private:
    std::set<std::string> verified_;
    std::set<std::string> starred_;
};

coding::Json toJson(WiFiMode mode);
coding::Json toJson(const WiFiRule& rule);
coding::Json toJson(const WiFiRuleSet& set);
coding::Json toJson(const WiFiPreferences& preferences);

namespace coding {
template <>
WiFiMode fromJson<WiFiMode>(const Json& value);
template <>
WiFiRule fromJson<WiFiRule>(const Json& value);
template <>
WiFiRuleSet fromJson<WiFiRuleSet>(const Json& value);
template <>
WiFiPreferences fromJson<WiFiPreferences>(const Json& value);
}  // namespace coding

}  // namespace tovrin
