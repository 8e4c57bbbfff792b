#pragma once
// The features of the application, which of them are switched on and pinned
// as cards, the user's scenes and the network chosen by hand for a scene: the
// record "platform.preferences.v1".

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "TovrinModel/PlatformScene.hpp"
#include "TovrinModel/RecordCoding.hpp"

namespace tovrin {

enum class PlatformFeature {
    wake,  // the awake controls: always available, never switched off
    wifi,
    tailscale,
    devices,
};

inline constexpr std::array<PlatformFeature, 4> allPlatformFeatures{PlatformFeature::wake, PlatformFeature::wifi,
                                                                    PlatformFeature::tailscale, PlatformFeature::devices};

std::string_view rawValue(PlatformFeature feature);
std::optional<PlatformFeature> platformFeatureFromRawValue(std::string_view text);

struct PlatformPreferences {
    // Switched-on plugins.
    std::set<PlatformFeature> plugins;
    // Cards pinned to the menu-bar card, first on top.
    std::vector<PlatformFeature> cards;
    // Resolved in this order.
    std::vector<PlatformScene> scenes;
    std::optional<SceneNetworkChoice> manualNetwork;

    // The record of a first start: after an upgrade from an earlier version
    // the plugins are on and the usual cards pinned; a fresh install starts
    // with nothing.
    explicit PlatformPreferences(bool upgrading);
    PlatformPreferences(std::set<PlatformFeature> plugins, std::vector<PlatformFeature> cards,
                        std::vector<PlatformScene> scenes, std::optional<SceneNetworkChoice> manualNetwork);

    // Requests the rules refuse leave the record unchanged.
    void enable(PlatformFeature feature, bool on);
    void pin(PlatformFeature feature, bool on);
    // Exchanges the card with the one `offset` places away, when that exists.
    void move(PlatformFeature feature, int offset);
    // Takes `order` only when it is a permutation of the cards.
    void setCardOrder(const std::vector<PlatformFeature>& order);

    friend bool operator==(const PlatformPreferences&, const PlatformPreferences&) = default;
};

coding::Json toJson(PlatformFeature feature);
coding::Json toJson(const PlatformPreferences& preferences);

namespace coding {
template <>
PlatformFeature fromJson<PlatformFeature>(const Json& value);
template <>
PlatformPreferences fromJson<PlatformPreferences>(const Json& value);
}  // namespace coding

}  // namespace tovrin
