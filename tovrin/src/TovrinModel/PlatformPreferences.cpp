/*
 * Applies user edits to the record of switched-on plugins and pinned cards, and converts that
 * record to and from JSON. Through the editing methods a card is either wake or a switched-on
 * plugin, and none is pinned twice; enable and pin check this together, while move and
 * setCardOrder only rearrange what is there. The enumerator texts from rawValue serve both
 * directions of the conversion, and scenes and the network choice are delegated to their own
 * converters.
 */
#include "TovrinModel/PlatformPreferences.hpp"

#include <algorithm>

namespace tovrin {

using coding::DecodingError;
using coding::Json;

// These texts are the stored form: changing one makes records already written with it fail to
// decode.
std::string_view rawValue(PlatformFeature feature) {
    switch (feature) {
    case PlatformFeature::wake: return "wake";
    case PlatformFeature::wifi: return "wifi";
    case PlatformFeature::tailscale: return "tailscale";
    case PlatformFeature::devices: return "devices";
    }
    return "wake";
}

// Searches through rawValue, so both directions share one spelling; the match is exact, and "Wifi"
// yields nothing. A new feature must also join allPlatformFeatures, or its text could be written
// but not read back.
std::optional<PlatformFeature> platformFeatureFromRawValue(std::string_view text) {
    for (auto f : allPlatformFeatures) {
        if (rawValue(f) == text) return f;
    }
    return std::nullopt;
}

PlatformPreferences::PlatformPreferences(bool upgrading) {
    if (upgrading) {
        plugins = {PlatformFeature::wifi, PlatformFeature::tailscale, PlatformFeature::devices};
        cards = {PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::tailscale};
    }
}

PlatformPreferences::PlatformPreferences(std::set<PlatformFeature> plugins, std::vector<PlatformFeature> cards,
                                         std::vector<PlatformScene> scenes,
                                         std::optional<SceneNetworkChoice> manualNetwork)
    : plugins(std::move(plugins)), cards(std::move(cards)), scenes(std::move(scenes)),
      manualNetwork(std::move(manualNetwork)) {}

void PlatformPreferences::enable(PlatformFeature feature, bool on) {
    if (feature == PlatformFeature::wake) return;
    if (on) {
        plugins.insert(feature);
        return;
    }
    plugins.erase(feature);
    // The card goes with its plugin. Switching the plugin on again does not pin it again.
    std::erase(cards, feature);
}

void PlatformPreferences::pin(PlatformFeature feature, bool on) {
    if (!on) {
        std::erase(cards, feature);
        return;
    }
    // Wake is exempt because enable never puts it among the plugins.
    if (feature != PlatformFeature::wake && plugins.count(feature) == 0) return;
    if (std::find(cards.begin(), cards.end(), feature) != cards.end()) return;
    cards.push_back(feature);
}

void PlatformPreferences::move(PlatformFeature feature, int offset) {
    const auto it = std::find(cards.begin(), cards.end(), feature);
    if (it == cards.end()) return;
    // Signed arithmetic lets a step before the first card come out as -1 and be refused instead of
    // wrapping to a huge index.
    const long long i = it - cards.begin();
    const long long j = i + offset;
    if (j < 0 || j >= static_cast<long long>(cards.size())) return;
    // A swap, not a shift: moving wake by 2 in wake, wifi, tailscale gives tailscale, wifi, wake.
    std::swap(cards[static_cast<std::size_t>(i)], cards[static_cast<std::size_t>(j)]);
}

void PlatformPreferences::setCardOrder(const std::vector<PlatformFeature>& order) {
    if (order.size() != cards.size()) return;
    // With equal sizes and no duplicate cards, equal sets prove a permutation: for cards wake,
    // wifi the order wifi, wifi passes the size test but fails here.
    if (std::set(order.begin(), order.end()) != std::set(cards.begin(), cards.end())) return;
    cards = order;
}

coding::Json toJson(PlatformFeature feature) { return std::string(rawValue(feature)); }

coding::Json toJson(const PlatformPreferences& preferences) {
    Json plugins = Json::array();
    // The set iterates in enumerator order, so the output does not depend on the order of
    // switching on.
    for (auto f : preferences.plugins) plugins.push_back(toJson(f));
    Json cards = Json::array();
    for (auto f : preferences.cards) cards.push_back(toJson(f));
    Json scenes = Json::array();
    for (const auto& s : preferences.scenes) scenes.push_back(toJson(s));
    Json o = Json::object();
    o["plugins"] = std::move(plugins);
    o["cards"] = std::move(cards);
    o["scenes"] = std::move(scenes);
    if (preferences.manualNetwork) o["manualNetwork"] = toJson(*preferences.manualNetwork);
    return o;
}

namespace coding {

template <>
PlatformFeature fromJson<PlatformFeature>(const Json& value) {
    const std::string text = decodeString(value);
    const auto feature = platformFeatureFromRawValue(text);
    if (!feature) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize PlatformFeature from invalid String value " + text);
    }
    return *feature;
}

template <>
PlatformPreferences fromJson<PlatformPreferences>(const Json& value) {
    // Checked first so that a non-object is reported as a type mismatch, not as a missing key.
    requireObject(value, "a platform preferences object");
    std::set<PlatformFeature> plugins;
    for (const auto& f : requireArray(requireKey(value, "plugins"), "an array")) plugins.insert(fromJson<PlatformFeature>(f));
    std::vector<PlatformFeature> cards;
    for (const auto& f : requireArray(requireKey(value, "cards"), "an array")) cards.push_back(fromJson<PlatformFeature>(f));
    std::vector<PlatformScene> scenes;
    for (const auto& s : requireArray(requireKey(value, "scenes"), "an array")) scenes.push_back(fromJson<PlatformScene>(s));
    std::optional<SceneNetworkChoice> manual;
    if (const Json* m = optionalKey(value, "manualNetwork")) manual = fromJson<SceneNetworkChoice>(*m);
    return PlatformPreferences(std::move(plugins), std::move(cards), std::move(scenes), std::move(manual));
}

}  // namespace coding

}  // namespace tovrin
