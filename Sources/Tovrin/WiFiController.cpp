#include "Tovrin/WiFiController.hpp"

#include "Tovrin/Strings.hpp"
#include "TovrinCore/RecordCoding.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <array>

namespace tovrin {

namespace {

template <typename T>
std::optional<T> decodeStored(const UserDefaults& defaults, std::string_view key)
{
    auto data = defaults.dataValue(key);
    if (!data) {
        return std::nullopt;
    }
    auto decoded = coding::decodeDocument<T>(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

template <typename T>
void storeRecord(UserDefaults& defaults, std::string_view key, const T& record)
{
    if (auto text = coding::encodeDocument(record)) {
        defaults.setData(key, UserDefaults::Data(text->begin(), text->end()));
    }
}

}  // namespace

WiFiController::WiFiController(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<ProcessInspector> processes,
                               std::shared_ptr<SystemLog> log, QObject* parent)
    : QObject(parent),
      defaults_(std::move(defaults)),
      activityLog_(new WiFiActivityLog(defaults_, std::move(log), &ReferenceClock::now, this)),
      processes_(std::move(processes))
{
    // The settings of an earlier version, probed in this order.
    static constexpr std::array<std::string_view, 5> legacyKeys{"agentGraceMinutes", "wifi.preferences.v1", "awakeMode",
                                                                "tailscale.mode.v1", "mobile.provider"};
    bool legacy = false;
    for (auto key : legacyKeys) {
        if (defaults_->contains(key)) {
            legacy = true;
            break;
        }
    }
    const bool platformStored = defaults_->contains(platformKey);
    firstPlatformLaunch_ = !legacy && !platformStored;

    if (auto stored = decodeStored<PlatformPreferences>(*defaults_, platformKey)) {
        platform_ = std::move(*stored);
    } else {
        platform_ = PlatformPreferences(legacy);
        // Undecodable data stays until the next change replaces it.
        if (!platformStored) {
            storePlatform();
        }
    }
    if (auto stored = decodeStored<WiFiPreferences>(*defaults_, preferencesKey)) {
        preferences_ = std::move(*stored);
    } else {
        preferences_ = WiFiPreferences(Strings::text("wifi.Default"));
    }
}

void WiFiController::start()
{
    started_ = true;
    refresh();
}

void WiFiController::stop()
{
    stopped_ = true;
}

void WiFiController::refresh()
{
    if (stopped_) {
        return;
    }
    evaluateScenes();
}

void WiFiController::storePlatform()
{
    storeRecord(*defaults_, platformKey, platform_);
}

void WiFiController::storePreferences()
{
    storeRecord(*defaults_, preferencesKey, preferences_);
}

void WiFiController::setPlatform(PlatformPreferences platform)
{
    if (platform == platform_) {
        return;
    }
    const PlatformPreferences previous = std::move(platform_);
    platform_ = std::move(platform);
    storePlatform();
    emit changed();
    if (platform_.plugins != previous.plugins && onPluginsChanged) {
        onPluginsChanged();
    }
    if (platform_.scenes != previous.scenes) {
        if (onModeChanged) {
            onModeChanged();
        }
        refresh();
    } else if (platform_.manualNetwork != previous.manualNetwork) {
        refresh();
    }
}

void WiFiController::setPreferences(WiFiPreferences preferences)
{
    const WiFiPreferences previous = std::move(preferences_);
    preferences_ = std::move(preferences);
    storePreferences();
    emit changed();
    if (preferences_.mode != previous.mode && onModeChanged) {
        onModeChanged();
    }
    if (preferences_.sets != previous.sets && onModeChanged) {
        onModeChanged();
    }
    if (!(preferences_ == previous)) {
        refresh();
    }
}

WiFiPreferences WiFiController::effectivePreferences() const
{
    return sceneState_.wifiPolicy(preferences_, platform_.scenes);
}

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

bool WiFiController::requiresAgentObservation() const
{
    if (preferences_.mode == WiFiMode::waitForAgent) {
        return true;
    }
    for (const auto& scene : platform_.scenes) {
        if (!scene.enabled) {
            continue;
        }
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

PlatformContext WiFiController::systemContext() const
{
    PlatformContext context;
    context.current = current_;
    context.nearby = std::set<std::string>(nearby_.begin(), nearby_.end());
    // Nothing is scanned yet, so no network is observed; the running
    // applications are unknown (an empty set would make "not running" true).
    context.networksObserved = false;
    context.runningApplications = std::nullopt;
    context.agentIdle = agentState ? agentState() : std::nullopt;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        for (const QScreen* screen : QGuiApplication::screens()) {
            context.displays.insert(screen->name().toStdString());
        }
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
    if (!paths.empty() && processes_) {
        context.processStates = PlatformObservations::processes(paths, *processes_);
    }
    return context;
}

void WiFiController::evaluateScenes()
{
    if (platform_.scenes.empty() && sceneState_ == SceneResolution() && !platform_.manualNetwork) {
        return;
    }
    SceneResolution resolved(platform_.scenes, systemContext(), sceneState_);
    if (!(resolved == sceneState_)) {
        sceneState_ = std::move(resolved);
        emit changed();
    }
    std::vector<std::string> names;
    for (const auto& scene : platform_.scenes) {
        if (sceneState_.wakeSources().contains(scene.id)) {
            names.push_back(scene.name);
        }
    }
    if (names != wakeNames_) {
        wakeNames_ = names;
        if (onSceneWake) {
            onSceneWake(names);
        }
    }
    if (platform_.manualNetwork && !sceneState_.retains(*platform_.manualNetwork, platform_.scenes)) {
        PlatformPreferences next = platform_;
        next.manualNetwork.reset();
        setPlatform(std::move(next));
    }
}

bool WiFiController::paused() const
{
    return preferences_.pausedUntil && *preferences_.pausedUntil > ReferenceClock::now();
}

void WiFiController::selectMode(WiFiMode mode, bool forCurrentScene)
{
    if (forCurrentScene) {
        if (auto scene = currentScene()) {
            PlatformPreferences next = platform_;
            for (auto& candidate : next.scenes) {
                if (candidate.id == scene->id) {
                    candidate.wifiMode = mode;
                }
            }
            setPlatform(std::move(next));
            if (paused()) {
                WiFiPreferences resumed = preferences_;
                resumed.pausedUntil.reset();
                setPreferences(std::move(resumed));
            }
            return;
        }
    }
    WiFiPreferences next = preferences_;
    next.mode = mode;
    next.pausedUntil.reset();
    setPreferences(std::move(next));
}

void WiFiController::selectRuleSet(std::optional<Uuid> id, bool forCurrentScene)
{
    if (!id) {
        return;
    }
    const bool exists = std::any_of(preferences_.sets.begin(), preferences_.sets.end(),
                                    [&](const WiFiRuleSet& set) { return set.id == *id; });
    if (!exists) {
        return;
    }
    if (forCurrentScene) {
        if (auto scene = currentScene()) {
            PlatformPreferences next = platform_;
            for (auto& candidate : next.scenes) {
                if (candidate.id == scene->id) {
                    candidate.ruleSet = id;
                }
            }
            setPlatform(std::move(next));
            return;
        }
    }
    WiFiPreferences next = preferences_;
    next.selectedID = id;
    setPreferences(std::move(next));
}

}  // namespace tovrin
