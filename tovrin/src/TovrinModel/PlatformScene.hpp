#pragma once
// Scenes: situations described by a condition tree, which may hold the machine
// awake and drive the Wi-Fi automation with their own mode and rule set; the
// network chosen by hand for a scene; and the resolution of the ordered scene
// list against the observed facts.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TovrinModel/PlatformCondition.hpp"
#include "TovrinModel/PlatformContext.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinModel/WiFiPolicy.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

namespace tovrin {

struct PlatformPreferences;

struct PlatformScene {
    Uuid id;
    std::string name;
    bool enabled = true;
    PlatformCondition condition;
    // The rule set selected while this scene drives Wi-Fi; a scene without one
    // never drives Wi-Fi.
    std::optional<Uuid> ruleSet;
    WiFiMode wifiMode = WiFiMode::waitForAgent;
    bool keepAwake = false;

    // A new scene: fresh id, enabled, the default condition, mode
    // waitForAgent, not keep-awake.
    explicit PlatformScene(std::string name, std::optional<Uuid> ruleSet = std::nullopt);
    PlatformScene(Uuid id, std::string name, bool enabled, PlatformCondition condition, std::optional<Uuid> ruleSet,
                  WiFiMode wifiMode, bool keepAwake);

    friend bool operator==(const PlatformScene&, const PlatformScene&) = default;
};

struct SceneNetworkChoice {
    Uuid scene;
    std::string network;

    friend bool operator==(const SceneNetworkChoice&, const SceneNetworkChoice&) = default;
};

class SceneResolution {
public:
    // The empty resolution.
    SceneResolution() = default;
    // Resolves the scenes in list order; `previous` is the resolution computed
    // last time (the empty one at the first evaluation).
    SceneResolution(const std::vector<PlatformScene>& scenes, const PlatformContext& context,
                    const SceneResolution& previous);

    // Scenes that apply: condition true, or unknown while it applied before.
    const std::set<Uuid>& active() const { return active_; }
    // Enabled scenes whose condition is unknown now.
    const std::set<Uuid>& unknown() const { return unknown_; }
    // Active scenes that hold the machine awake.
    const std::set<Uuid>& wakeSources() const { return wakeSources_; }
    // The one scene that drives Wi-Fi.
    const std::optional<Uuid>& wifiScene() const { return wifiScene_; }

    // The user's preferences with the Wi-Fi scene's mode and rule set.
    WiFiPreferences wifiPolicy(const WiFiPreferences& preferences, const std::vector<PlatformScene>& scenes) const;

    NetworkSelection networkSelection(const WiFiPreferences& preferences, const PlatformPreferences& platform,
                                      const PlatformContext& context,
                                      const std::set<std::string>& missingPasswords) const;

    // Whether a hand-made choice still holds: its scene is enabled, has a rule
    // set, and is active or of unknown state.
    bool retains(const SceneNetworkChoice& choice, const std::vector<PlatformScene>& scenes) const;

    friend bool operator==(const SceneResolution&, const SceneResolution&) = default;

private:
    std::set<Uuid> active_;
    std::set<Uuid> unknown_;
    std::set<Uuid> wakeSources_;
    std::optional<Uuid> wifiScene_;
};

coding::Json toJson(const PlatformScene& scene);
coding::Json toJson(const SceneNetworkChoice& choice);

namespace coding {
template <>
PlatformScene fromJson<PlatformScene>(const Json& value);
template <>
SceneNetworkChoice fromJson<SceneNetworkChoice>(const Json& value);
}  // namespace coding

}  // namespace tovrin
