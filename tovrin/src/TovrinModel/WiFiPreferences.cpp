/*
 * Holds the editing rules of the Wi-Fi preferences and their JSON form. Changes to the verified
 * and starred sets go through verify and setStar, which compare names by canonical equivalence; a
 * network has to be verified before it can be starred. toJson and fromJson mirror each other from
 * the preferences down through sets and rules, and array order carries the priority of rules and
 * networks. Decoding builds all parts first and then constructs the record as stored, without
 * applying the editing rules.
 */
#include "TovrinModel/WiFiPreferences.hpp"

#include <algorithm>

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin {

using coding::DecodingError;
using coding::Json;

std::string_view rawValue(WiFiMode mode) {
    switch (mode) {
    case WiFiMode::off: return "off";
    case WiFiMode::waitForAgent: return "waitForAgent";
    case WiFiMode::force: return "force";
    }
    return "off";
}

std::optional<WiFiMode> wifiModeFromRawValue(std::string_view text) {
    // Searching through rawValue keeps the spellings in one place. A new mode must be added both
    // there and to allWiFiModes, or its stored text will not be recognised. The match is exact, so
    // "Off" gives none.
    for (auto m : allWiFiModes) {
        if (rawValue(m) == text) return m;
    }
    return std::nullopt;
}

PlatformCondition defaultCondition() { return PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {})); }

// With no networks listed, a new rule cannot produce a target even though it is enabled and its
// condition holds.
WiFiRule::WiFiRule(std::string name) : id(Uuid::random()), name(std::move(name)), condition(defaultCondition()) {}

WiFiRule::WiFiRule(Uuid id, std::string name, bool enabled, PlatformCondition condition,
                   std::vector<std::string> networks)
    : id(id), name(std::move(name)), enabled(enabled), condition(std::move(condition)), networks(std::move(networks)) {}

WiFiRuleSet::WiFiRuleSet(std::string name) : id(Uuid::random()), name(std::move(name)) {}

WiFiRuleSet::WiFiRuleSet(Uuid id, std::string name, std::vector<WiFiRule> rules)
    : id(id), name(std::move(name)), rules(std::move(rules)) {}

WiFiPreferences::WiFiPreferences(std::string defaultSet) {
    WiFiRuleSet set(std::move(defaultSet));
    // The id is read before the set is moved into the list, so selected() finds this set from the
    // start.
    selectedID = set.id;
    sets.push_back(std::move(set));
}

WiFiPreferences::WiFiPreferences(WiFiMode mode, std::optional<ReferenceDate> pausedUntil,
                                 std::vector<WiFiRuleSet> sets, std::optional<Uuid> selectedID,
                                 std::set<std::string> verified, std::set<std::string> starred)
    : mode(mode), pausedUntil(pausedUntil), sets(std::move(sets)), selectedID(selectedID),
      verified_(std::move(verified)), starred_(std::move(starred)) {}

// The pointer refers into sets, so adding or removing sets can invalidate it. An id that matches
// no set gives null just like no id at all, and WiFiPolicy then reports no candidate.
const WiFiRuleSet* WiFiPreferences::selected() const {
    if (!selectedID) return nullptr;
    const auto it = std::find_if(sets.begin(), sets.end(), [&](const WiFiRuleSet& s) { return s.id == *selectedID; });
    return it == sets.end() ? nullptr : &*it;
}

// The result tells whether the network is the connected one, not whether anything changed: a
// second call for a verified network also returns true. The spelling stored first is kept.
bool WiFiPreferences::verify(std::string_view network, const std::optional<std::string>& connected) {
    if (network.empty() || !connected || !text::canonicallyEqual(*connected, network)) return false;
    if (!text::canonicallyContains(verified_, network)) verified_.insert(std::string(network));
    return true;
}

void WiFiPreferences::setStar(std::string_view network, bool enabled) {
    if (enabled) {
        // A request to star an unverified network is silently ignored, so callers that need to
        // know must look at starred() afterwards.
        if (text::canonicallyContains(verified_, network) && !text::canonicallyContains(starred_, network)) {
            starred_.insert(std::string(network));
        }
        return;
    }
    // Erasing by equivalence removes every spelling of the name, which a plain erase by key would
    // not. The verified set is left alone, so the network can be starred again without a new
    // check, but its places in the rules are gone.
    std::erase_if(starred_, [&](const std::string& s) { return text::canonicallyEqual(s, network); });
    for (auto& set : sets) {
        for (auto& rule : set.rules) {
            std::erase_if(rule.networks, [&](const std::string& s) { return text::canonicallyEqual(s, network); });
        }
    }
}

namespace {

// Keeps the order of its input: the user's preference for a rule's vector, byte order for a set.
Json stringArray(const auto& strings) {
    Json a = Json::array();
    for (const auto& s : strings) a.push_back(s);
    return a;
}

std::vector<std::string> decodeStringList(const Json& value) {
    std::vector<std::string> out;
    for (const auto& s : coding::requireArray(value, "an array")) out.push_back(coding::decodeString(s));
    return out;
}

std::set<std::string> decodeStringSet(const Json& value) {
    const auto list = decodeStringList(value);
    // The set drops byte-identical duplicates; equivalent names with different bytes both stay.
    return {list.begin(), list.end()};
}

}  // namespace

coding::Json toJson(WiFiMode mode) { return std::string(rawValue(mode)); }

coding::Json toJson(const WiFiRule& rule) {
    Json o = Json::object();
    o["id"] = coding::encodeUuid(rule.id);
    o["name"] = rule.name;
    o["enabled"] = rule.enabled;
    o["condition"] = toJson(rule.condition);
    o["networks"] = stringArray(rule.networks);
    return o;
}

coding::Json toJson(const WiFiRuleSet& set) {
    Json rules = Json::array();
    // Array position is the priority of a rule, so the order must survive storing.
    for (const auto& r : set.rules) rules.push_back(toJson(r));
    Json o = Json::object();
    o["id"] = coding::encodeUuid(set.id);
    o["name"] = set.name;
    o["rules"] = std::move(rules);
    return o;
}

coding::Json toJson(const WiFiPreferences& preferences) {
    Json sets = Json::array();
    for (const auto& s : preferences.sets) sets.push_back(toJson(s));
    Json o = Json::object();
    o["mode"] = toJson(preferences.mode);
    // An absent pause or selection leaves its key out instead of writing a null; decoding reads
    // both through optionalKey to match.
    if (preferences.pausedUntil) o["pausedUntil"] = coding::encodeDate(*preferences.pausedUntil);
    o["sets"] = std::move(sets);
    if (preferences.selectedID) o["selectedID"] = coding::encodeUuid(*preferences.selectedID);
    o["verified"] = stringArray(preferences.verified());
    o["starred"] = stringArray(preferences.starred());
    return o;
}

namespace coding {

template <>
WiFiMode fromJson<WiFiMode>(const Json& value) {
    const std::string text = decodeString(value);
    const auto mode = wifiModeFromRawValue(text);
    // An unknown mode is an error rather than a silent off, so one bad mode text makes the whole
    // preferences record fail to decode.
    if (!mode) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize WiFiMode from invalid String value " + text);
    }
    return *mode;
}

template <>
WiFiRule fromJson<WiFiRule>(const Json& value) {
    requireObject(value, "a rule object");
    // All five fields are required, including enabled: the default in the struct does not stand in
    // for a missing key.
    return WiFiRule(decodeUuid(requireKey(value, "id")), decodeString(requireKey(value, "name")),
                    decodeBool(requireKey(value, "enabled")), fromJson<PlatformCondition>(requireKey(value, "condition")),
                    decodeStringList(requireKey(value, "networks")));
}

template <>
WiFiRuleSet fromJson<WiFiRuleSet>(const Json& value) {
    requireObject(value, "a rule set object");
    const Uuid id = decodeUuid(requireKey(value, "id"));
    std::string name = decodeString(requireKey(value, "name"));
    std::vector<WiFiRule> rules;
    // One rule that throws while being decoded abandons the whole set; broken rules are not
    // skipped.
    for (const auto& r : requireArray(requireKey(value, "rules"), "an array")) rules.push_back(fromJson<WiFiRule>(r));
    return WiFiRuleSet(id, std::move(name), std::move(rules));
}

template <>
WiFiPreferences fromJson<WiFiPreferences>(const Json& value) {
    requireObject(value, "a Wi-Fi preferences object");
    const WiFiMode mode = fromJson<WiFiMode>(requireKey(value, "mode"));
    std::optional<ReferenceDate> pausedUntil;
    if (const Json* p = optionalKey(value, "pausedUntil")) pausedUntil = decodeDate(*p);
    std::vector<WiFiRuleSet> sets;
    for (const auto& s : requireArray(requireKey(value, "sets"), "an array")) sets.push_back(fromJson<WiFiRuleSet>(s));
    std::optional<Uuid> selectedID;
    if (const Json* s = optionalKey(value, "selectedID")) selectedID = decodeUuid(*s);
    auto verified = decodeStringSet(requireKey(value, "verified"));
    auto starred = decodeStringSet(requireKey(value, "starred"));
    // Nothing here checks that starred networks are verified or that selectedID names an existing
    // set. Readers have to cope: WiFiPolicy tests both name sets, and selected() returns null for
    // an unknown id.
    return WiFiPreferences(mode, pausedUntil, std::move(sets), selectedID, std::move(verified), std::move(starred));
}

}  // namespace coding

}  // namespace tovrin
