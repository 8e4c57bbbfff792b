// The scenes in force and what they ask of the engine: the preferences
// they make effective, the network picked by hand, the context they are
// judged in.
#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include "TovrinPlatform/Displays.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <set>
#include <string>

namespace tovrin {

// The stored preferences_ are not changed by a scene; the scene's wishes are laid over them in the
// returned value. Being a temporary, it must not be pointed into after use, which is why
// decisionRule() looks its rule up again in preferences_.
WiFiPreferences WiFiController::effectivePreferences() const
{
    return sceneState_.wifiPolicy(preferences_, platform_.scenes);
}

// Gives nothing both when no scene holds the Wi-Fi and when the id in sceneState_ no longer
// matches a stored scene, so a caller never gets a scene that has been removed.
std::optional<PlatformScene> WiFiController::currentScene() const
{
    if (!sceneState_.wifiScene()) {
        return std::nullopt;
    }
    for (const auto& scene : platform_.scenes) {
        if (scene.id == *sceneState_.wifiScene()) {
            return scene;
        }
    }
    return std::nullopt;
}

// A stored choice counts only while sceneState_ retains it. One that has lapsed is already hidden
// here before evaluateScenes() clears it from platform_.
std::optional<SceneNetworkChoice> WiFiController::manualChoice() const
{
    if (platform_.manualNetwork && sceneState_.retains(*platform_.manualNetwork, platform_.scenes)) {
        return platform_.manualNetwork;
    }
    return std::nullopt;
}

// Answers from the settings alone, not from the scenes now in force. Rules in every set count,
// selected or not, as long as the rule is enabled.
bool WiFiController::requiresAgentObservation() const
{
    if (preferences_.mode == WiFiMode::waitForAgent) {
        return true;
    }
    for (const auto& scene : platform_.scenes) {
        if (!scene.enabled) {
            continue;
        }
        // A scene's own mode matters only together with a rule set; its condition counts either
        // way.
        if ((scene.ruleSet && scene.wifiMode == WiFiMode::waitForAgent) || scene.condition.predicate.requiresAgent()) {
            return true;
        }
    }
    for (const auto& set : preferences_.sets) {
        for (const auto& rule : set.rules) {
            if (rule.enabled && rule.condition.predicate.requiresAgent()) {
                return true;
            }
        }
    }
    return false;
}

// Not const, because building the context also prunes terminatedApplications_.
PlatformContext WiFiController::systemContext()
{
    PlatformContext context;
    context.date = services_.clock();
    context.current = current_;
    context.lastConnected = lastSSID_;
    context.nearby = std::set<std::string>(nearby_.begin(), nearby_.end());
    // Tells an empty nearby set that was really observed from one where no complete scan could be
    // had.
    context.networksObserved = locationUsable() && scanState_ == ScanState::complete;
    context.location = location_->fix();
    // Without a radio service the power state is left unknown, not reported as battery.
    context.onAC = services_.radio ? services_.radio->onAC() : std::nullopt;
    context.agentIdle = agentState ? agentState() : std::nullopt;
    context.displays = services_.displays ? services_.displays() : displayNames();
    if (services_.applications) {
        const std::vector<RunningApplication> running = services_.applications->list();
        std::set<std::int32_t> listed;
        for (const auto& application : running) {
            listed.insert(application.pid);
        }
        // Forget ended processes once the system stops listing them. If pid 40 is marked
        // terminated but still listed, it is held back below; after a pass without it the mark
        // goes, and a later process given number 40 counts as running.
        std::erase_if(terminatedApplications_, [&](std::int32_t pid) { return !listed.contains(pid); });
        std::set<std::string> identifiers;
        for (const auto& application : running) {
            if (!application.identifier.empty() && !terminatedApplications_.contains(application.pid)) {
                // With two processes of one identifier, a single unterminated one is enough to
                // keep it in the set.
                identifiers.insert(application.identifier);
            }
        }
        context.runningApplications = std::move(identifiers);
    }
    std::set<std::string> paths;
    for (const auto& scene : platform_.scenes) {
        if (scene.enabled) {
            auto more = scene.condition.predicate.processPaths();
            paths.insert(more.begin(), more.end());
        }
    }
    for (const auto& set : preferences_.sets) {
        for (const auto& rule : set.rules) {
            if (rule.enabled) {
                auto more = rule.condition.predicate.processPaths();
                paths.insert(more.begin(), more.end());
            }
        }
    }
    // Process states are asked for only when an enabled scene or rule names a path; otherwise the
    // field keeps its default.
    if (!paths.empty() && services_.processes) {
        context.processStates = PlatformObservations::processes(paths, *services_.processes);
    }
    return context;
}

std::set<std::string> WiFiController::screenNames() const
{
    return services_.displays ? services_.displays() : displayNames();
}

// Lists applications as the service reports them, without the terminatedApplications_ filter that
// systemContext() applies.
std::set<std::string> WiFiController::runningApplicationIds() const
{
    std::set<std::string> identifiers;
    if (services_.applications) {
        for (const auto& application : services_.applications->list()) {
            if (!application.identifier.empty()) {
                identifiers.insert(application.identifier);
            }
        }
    }
    return identifiers;
}

// Starts from systemContext() but takes the nearby networks from the given snapshot, then adds the
// networks that must not be chosen now.
PlatformContext WiFiController::context(const WiFiRadio::Snapshot& snapshot)
{
    PlatformContext context = systemContext();
    context.nearby = snapshot.scanned;
    if (snapshot.current) {
        // The connected network counts as nearby even when the scan did not list it.
        context.nearby.insert(*snapshot.current);
    }
    // A failure expires at its time, not after it: with an end of 100, the network is excluded at
    // 99 and free again at 100.
    std::erase_if(failedUntil_, [&](const auto& entry) { return entry.second <= context.date; });
    for (const auto& [ssid, until] : failedUntil_) {
        context.excluded.insert(ssid);
    }
    // While connected, only a network seen steadily is worth leaving for.
    if (current_) {
        for (const auto& ssid : context.nearby) {
            if (!ready_.contains(ssid)) {
                context.excluded.insert(ssid);
            }
        }
    }
    return context;
}

void WiFiController::evaluateScenes()
{
    // All three must be empty to skip the work: after the last scene is deleted, sceneState_ still
    // holds the old result and has to be resolved once more.
    if (platform_.scenes.empty() && sceneState_ == SceneResolution() && !platform_.manualNetwork) {
        return;
    }
    SceneResolution resolved(platform_.scenes, systemContext(), sceneState_);
    if (!(resolved == sceneState_)) {
        // Runs before sceneState_ is replaced, since it compares the old active set with the new
        // one.
        for (const auto& scene : platform_.scenes) {
            const bool was = sceneState_.active().contains(scene.id);
            const bool is = resolved.active().contains(scene.id);
            if (was != is) {
                activityLog_->record(is ? "Scene entered" : "Scene exited", scene.name);
            }
        }
        sceneState_ = std::move(resolved);
        // Emitted after the assignment, so slots that ask the controller see the new scenes.
        emit changed();
    }
    std::vector<std::string> names;
    for (const auto& scene : platform_.scenes) {
        if (sceneState_.wakeSources().contains(scene.id)) {
            names.push_back(scene.name);
        }
    }
    // The callback hears of a changed list only, and wakeNames_ is updated first. Names are
    // compared in the order of platform_.scenes, so a rename or a reordering also counts as a
    // change.
    if (names != wakeNames_) {
        wakeNames_ = names;
        if (onSceneWake) {
            onSceneWake(names);
        }
    }
    // Judged against the state just resolved. The log entry comes first because it reads the name
    // that the new preferences drop.
    if (platform_.manualNetwork && !sceneState_.retains(*platform_.manualNetwork, platform_.scenes)) {
        activityLog_->record("Manual selection ended", platform_.manualNetwork->network);
        PlatformPreferences next = platform_;
        next.manualNetwork.reset();
        setPlatform(std::move(next));
    }
}

}  // namespace tovrin
