/*
 * Decides which scenes apply to the observed facts and what follows for keeping awake and for
 * Wi-Fi, and converts scenes and hand-made network choices to and from JSON. Each resolution is
 * built from the scene list, the context and the previous resolution, which the caller must hand
 * back so that a scene of unknown state can keep what it had. networkSelection then combines the
 * result with the preferences: a retained manual choice comes first, then the pause for an unknown
 * Wi-Fi scene, and last the ordinary policy.
 */
#include "TovrinModel/PlatformScene.hpp"

#include <algorithm>

#include "TovrinModel/PlatformPreferences.hpp"

namespace tovrin {

using coding::Json;

PlatformScene::PlatformScene(std::string name, std::optional<Uuid> ruleSet)
    : id(Uuid::random()), name(std::move(name)), condition(defaultCondition()), ruleSet(ruleSet) {}

PlatformScene::PlatformScene(Uuid id, std::string name, bool enabled, PlatformCondition condition,
                             std::optional<Uuid> ruleSet, WiFiMode wifiMode, bool keepAwake)
    : id(id), name(std::move(name)), enabled(enabled), condition(std::move(condition)), ruleSet(ruleSet),
      wifiMode(wifiMode), keepAwake(keepAwake) {}

SceneResolution::SceneResolution(const std::vector<PlatformScene>& scenes, const PlatformContext& context,
                                 const SceneResolution& previous) {
    for (const auto& scene : scenes) {
        if (!scene.enabled) continue;
        const std::optional<bool> result = scene.condition.predicate.matches(context);
        // The condition has three outcomes. An empty result differs from an engaged false, so
        // unknown passes this test and is handled below.
        if (result == std::optional<bool>(false)) continue;
        if (!result) {
            // Recorded before the check of the previous state, so retains also sees unknown scenes
            // that were not active.
            unknown_.insert(scene.id);
            // A scene whose state cannot be told keeps applying if it did.
            if (previous.active_.count(scene.id) == 0) continue;
        }
        active_.insert(scene.id);
        // An unknown scene holds the machine awake only if it did so last time: switching
        // keepAwake on while the state is unknown takes effect once the condition is true, while
        // switching it off takes effect at once.
        if (scene.keepAwake && (result.has_value() || previous.wakeSources_.count(scene.id) > 0)) wakeSources_.insert(scene.id);
        // The first active scene with a rule set wins; later ones stay active and may still keep
        // the machine awake. A scene kept active while unknown can take this place too, and
        // networkSelection then pauses instead of passing to the next scene.
        if (!wifiScene_ && scene.ruleSet) wifiScene_ = scene.id;
    }
}

WiFiPreferences SceneResolution::wifiPolicy(const WiFiPreferences& preferences,
                                            const std::vector<PlatformScene>& scenes) const {
    if (!wifiScene_) return preferences;
    const auto it = std::find_if(scenes.begin(), scenes.end(), [&](const PlatformScene& s) { return s.id == *wifiScene_; });
    // The scene may have left the list since the resolution was computed; the user's own
    // preferences then apply.
    if (it == scenes.end()) return preferences;
    WiFiPreferences effective = preferences;
    // Only the mode and the selected rule set are replaced, on a copy; the other preferences stay
    // the user's.
    effective.mode = it->wifiMode;
    effective.selectedID = it->ruleSet;
    return effective;
}

NetworkSelection SceneResolution::networkSelection(const WiFiPreferences& preferences,
                                                   const PlatformPreferences& platform, const PlatformContext& context,
                                                   const std::set<std::string>& missingPasswords) const {
    // A stored choice that no longer holds is ignored, not erased, and the automation decides
    // again.
    if (platform.manualNetwork && retains(*platform.manualNetwork, platform.scenes)) {
        return {WiFiDecision::paused(), std::nullopt};
    }
    // A Wi-Fi scene that is active only because it was before does not steer.
    if (wifiScene_ && unknown_.count(*wifiScene_) > 0) return {WiFiDecision::paused(), std::nullopt};
    return WiFiPolicy::decision(wifiPolicy(preferences, platform.scenes), context, missingPasswords);
}

// Takes enabled and ruleSet from the list given now, but the state from this resolution. The
// choice's scene need not be the one driving Wi-Fi. If its condition goes from true to unknown the
// choice holds; once it is false, or the scene is deleted, the choice lapses.
bool SceneResolution::retains(const SceneNetworkChoice& choice, const std::vector<PlatformScene>& scenes) const {
    const bool sceneQualifies = std::any_of(scenes.begin(), scenes.end(), [&](const PlatformScene& s) {
        return s.id == choice.scene && s.enabled && s.ruleSet.has_value();
    });
    return sceneQualifies && (active_.count(choice.scene) > 0 || unknown_.count(choice.scene) > 0);
}

coding::Json toJson(const PlatformScene& scene) {
    Json o = Json::object();
    o["id"] = coding::encodeUuid(scene.id);
    o["name"] = scene.name;
    o["enabled"] = scene.enabled;
    o["condition"] = toJson(scene.condition);
    if (scene.ruleSet) o["ruleSet"] = coding::encodeUuid(*scene.ruleSet);
    o["wifiMode"] = toJson(scene.wifiMode);
    o["keepAwake"] = scene.keepAwake;
    return o;
}

coding::Json toJson(const SceneNetworkChoice& choice) {
    Json o = Json::object();
    o["scene"] = coding::encodeUuid(choice.scene);
    o["network"] = choice.network;
    return o;
}

namespace coding {

template <>
PlatformScene fromJson<PlatformScene>(const Json& value) {
    requireObject(value, "a scene object");
    const Uuid id = decodeUuid(requireKey(value, "id"));
    std::string name = decodeString(requireKey(value, "name"));
    const bool enabled = decodeBool(requireKey(value, "enabled"));
    PlatformCondition condition = fromJson<PlatformCondition>(requireKey(value, "condition"));
    std::optional<Uuid> ruleSet;
    if (const Json* r = optionalKey(value, "ruleSet")) ruleSet = decodeUuid(*r);
    const WiFiMode mode = fromJson<WiFiMode>(requireKey(value, "wifiMode"));
    const bool keepAwake = decodeBool(requireKey(value, "keepAwake"));
    return PlatformScene(id, std::move(name), enabled, std::move(condition), ruleSet, mode, keepAwake);
}

template <>
SceneNetworkChoice fromJson<SceneNetworkChoice>(const Json& value) {
    requireObject(value, "a scene network choice object");
    const Uuid scene = decodeUuid(requireKey(value, "scene"));
    // The id is not matched against any scene here; retains answers false for one that no listed
    // scene has.
    return SceneNetworkChoice{scene, decodeString(requireKey(value, "network"))};
}

}  // namespace coding

}  // namespace tovrin
