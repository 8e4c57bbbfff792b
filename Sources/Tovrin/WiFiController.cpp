/*
 * Keeps the Wi-Fi preferences, the scenes and the published state of network switching, and stores
 * the first two as documents in the user defaults. User actions edit a copy of platform_ or
 * preferences_ and hand it to setPlatform() or setPreferences(), which store it, emit changed(),
 * call the hooks and refresh where needed. refresh() evaluates the scenes and then emits
 * refreshRequested() for whoever does the network work. Results come back through the setters of
 * the published fields, and a loss of location clears what was learned from scanning. The settings
 * window is made on first use and owned here.
 */
#include "Tovrin/WiFiController.hpp"

#include "Tovrin/PanelModel.hpp"
#include "Tovrin/Strings.hpp"
#include "Tovrin/WiFiSettingsView.hpp"
#include "TovrinCore/RecordCoding.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace tovrin {

namespace {

const std::string separator = " · ";

// Texts of the Wi-Fi engine: "wifi." + the English text.
std::string wifiText(std::string_view english)
{
    return Strings::text("wifi." + std::string(english));
}

std::string joined(const std::vector<std::string>& parts, std::string_view with)
{
    std::string text;
    for (const auto& part : parts) {
        // The test is on the text so far, so empty parts at the front leave no separator: "", "a",
        // "b" with ", " gives "a, b", while "a", "", "b" gives "a, , b".
        if (!text.empty()) {
            text += with;
        }
        text += part;
    }
    return text;
}

template <typename T>
std::optional<T> decodeData(const UserDefaults::Data& data)
{
    // The view borrows the bytes of data without copying them; why a document failed to decode is
    // not passed on.
    auto decoded =
        coding::decodeDocument<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

// The stored form; none when encoding fails.
template <typename T>
std::optional<std::string> encoded(const T& record)
{
    auto text = coding::encodeDocument(record);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Where no location service is given: access reads as denied and no
// position ever arrives.
class UnavailableLocationManager final : public LocationManager {
public:
    // The answer is given before this call returns, so a caller has to be ready for it at once.
    void readServicesEnabled(std::function<void(bool)> done) override { done(false); }
    LocationAuthorizationStatus authorizationStatus() const override { return LocationAuthorizationStatus::denied; }
    void requestAuthorization() override {}
    void requestLocation() override {}
    std::optional<LocationReading> location() const override { return std::nullopt; }
    void openSettings() override {}
    LocationFixSource fixSource() const override { return LocationFixSource::absent; }
};

}  // namespace

// ---- scan interval ------------------------------------------------------------

std::string label(WiFiScanInterval interval)
{
    // The enum's value is its length in seconds. 20 gives "20 seconds" and 60 gives "1 minute";
    // the division drops a remainder, so intervals above a minute read correctly only as whole
    // minutes.
    const int seconds = static_cast<int>(interval);
    const int count = seconds < 60 ? seconds : seconds / 60;
    const std::string unit = seconds < 60 ? "second" : "minute";
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::optional<WiFiScanInterval> wifiScanIntervalFromSeconds(std::int64_t seconds)
{
    // Searching the list instead of casting keeps a stored number that matches no interval from
    // becoming an enum value without a name.
    for (auto interval : allWiFiScanIntervals) {
        if (static_cast<std::int64_t>(interval) == seconds) {
            return interval;
        }
    }
    return std::nullopt;
}

// ---- creation -----------------------------------------------------------------

WiFiController::WiFiController(Services services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    auto& defaults = *services_.defaults;
    if (auto starred = defaults.stringListValue(personalStarredKey)) {
        personalStarred_ = std::set<std::string>(starred->begin(), starred->end());
    }
    activityLog_ = std::make_unique<WiFiActivityLog>(services_.defaults, services_.systemLog, services_.clock);
    // The fallback has to be in place before WiFiLocation is built from it on the next lines.
    if (!services_.locationManager) {
        services_.locationManager = std::make_shared<UnavailableLocationManager>();
    }
    location_ = std::make_unique<WiFiLocation>(services_.locationManager, services_.clock);
    transition_ = std::make_unique<WorkspaceTransition>(0.42);

    // An absent number is looked up as 0; whatever matches no listed interval becomes twenty
    // seconds.
    disconnectedScanInterval_ =
        wifiScanIntervalFromSeconds(defaults.integerValue(scanIntervalKey).value_or(0))
            .value_or(WiFiScanInterval::twentySeconds);

    // The settings of an earlier version, probed in this order.
    static constexpr std::array<std::string_view, 5> legacyKeys{"agentGraceMinutes", "wifi.preferences.v1", "awakeMode",
                                                                "tailscale.mode.v1", "mobile.provider"};
    const bool legacy =
        std::any_of(legacyKeys.begin(), legacyKeys.end(), [&](std::string_view key) { return defaults.contains(key); });
    // Read before the default document is stored below, which would make the key present and hide
    // a first launch.
    const bool platformStored = defaults.contains(platformKey);
    firstPlatformLaunch_ = !legacy && !platformStored;

    const auto platformData = defaults.dataValue(platformKey);
    // The else branch covers two cases, nothing stored and something that does not decode;
    // platformStored tells them apart.
    if (auto stored = platformData ? decodeData<PlatformPreferences>(*platformData) : std::nullopt) {
        platform_ = std::move(*stored);
    } else {
        platform_ = PlatformPreferences(legacy);
        // What does not decode stays stored; it is copied aside before the
        // first change replaces it.
        platformUnreadable_ = platformStored;
        // Writing the defaults now means the next start finds the key and no longer counts as a
        // first launch.
        if (!platformStored) {
            storeDocument(platformKey, encoded(platform_), platformUnreadable_);
        }
    }
    const auto preferencesData = defaults.dataValue(preferencesKey);
    if (auto stored = preferencesData ? decodeData<WiFiPreferences>(*preferencesData) : std::nullopt) {
        preferences_ = std::move(*stored);
    } else {
        // Unlike the platform document, default preferences are not written here; the first
        // setPreferences() stores them.
        preferences_ = WiFiPreferences(wifiText("Default"));
        preferencesUnreadable_ = defaults.contains(preferencesKey);
    }

    QPointer<WiFiController> self(this);
    location_->onChange = [self] {
        if (self) {
            self->locationChanged();
        }
    };
}

WiFiController::~WiFiController()
{
    // Detached first: the QPointer in the callback turns null only in QObject's destructor, when
    // the members of this class are already gone, so it would not stop a late call.
    location_->onChange = nullptr;
    // The window has no parent widget to delete it, and its page holds a pointer to this
    // controller. Deleting null, when it was never opened, does nothing.
    delete window_.data();
}

void WiFiController::storeDocument(std::string_view key, const std::optional<std::string>& text, bool& unreadable)
{
    // A failed encoding leaves both the stored value and the unreadable flag as they were, so the
    // old document can still be set aside by a later change.
    if (!text) {
        return;
    }
    auto& defaults = *services_.defaults;
    if (unreadable) {
        // Cleared at once, so only the first replacement makes a copy; a second would put the new
        // document over the one kept aside.
        unreadable = false;
        // The raw object is copied, as the old value may not be of the expected type.
        if (auto old = defaults.object(key)) {
            const std::string aside = std::string(key) + std::string(unreadableSuffix);
            defaults.setObject(aside, std::move(*old));
            if (services_.systemLog) {
                services_.systemLog->write("Tovrin: the stored " + std::string(key) + " could not be read; kept under " +
                                           aside);
            }
        }
    }
    defaults.setData(key, UserDefaults::Data(text->begin(), text->end()));
}

// ---- lifecycle ----------------------------------------------------------------

void WiFiController::start()
{
    refresh();
}

void WiFiController::stop()
{
    // Only refresh() looks at this flag: the setters go on storing and announcing, but no scenes
    // are evaluated and no refresh is requested.
    stopped_ = true;
}

void WiFiController::refresh()
{
    if (stopped_) {
        return;
    }
    // Comes before the signal, so receivers see the scene state of this round. It can itself lead
    // to a nested refresh() when it drops a manual network, and then refreshRequested() is emitted
    // twice.
    evaluateScenes();
    emit refreshRequested();
}

// ---- observers ----------------------------------------------------------------

void WiFiController::setPlatform(PlatformPreferences platform)
{
    // An equal value is taken over without being stored or announced, so callers may hand back an
    // unchanged copy at little cost.
    if (platform == platform_) {
        platform_ = std::move(platform);
        return;
    }
    // The new value is in place before any signal or hook runs; the old one is kept to find out
    // which parts changed.
    const PlatformPreferences previous = std::exchange(platform_, std::move(platform));
    storeDocument(platformKey, encoded(platform_), platformUnreadable_);
    emit changed();
    if (platform_.plugins != previous.plugins && onPluginsChanged) {
        onPluginsChanged();
    }
    // Scenes and manual network share one if/else, so a change to both refreshes once. A change to
    // the plugins alone does not refresh.
    if (platform_.scenes != previous.scenes) {
        if (onModeChanged) {
            onModeChanged();
        }
        // One request serves all scenes, so the loop ends at the first enabled one that has a rule
        // set or tests location or networks.
        for (const auto& scene : platform_.scenes) {
            if (scene.enabled && (scene.ruleSet || scene.condition.predicate.needsLocation() ||
                                  scene.condition.predicate.needsNetworks())) {
                location_->request();
                break;
            }
        }
        refresh();
    } else if (platform_.manualNetwork != previous.manualNetwork) {
        refresh();
    }
}

void WiFiController::setPreferences(WiFiPreferences preferences)
{
    const WiFiPreferences previous = std::exchange(preferences_, std::move(preferences));
    // Unlike setPlatform(), this stores and emits even for equal preferences; only the steps below
    // depend on a difference.
    storeDocument(preferencesKey, encoded(preferences_), preferencesUnreadable_);
    emit changed();
    if (preferences_.mode != previous.mode) {
        // Switching off forgets the scan results, so turning it on again starts without old
        // sightings.
        if (preferences_.mode == WiFiMode::off) {
            lastSSID_.reset();
            lastVisible_.clear();
            ready_.clear();
            lastScanTime_.reset();
        }
        if (onModeChanged) {
            onModeChanged();
        }
        if (preferences_.mode != WiFiMode::off) {
            location_->request();
        }
    }
    // A verification belongs to the mode, rule set and pause it was begun under; a change to one
    // of them drops it.
    if (preferences_.mode != previous.mode || preferences_.selectedID != previous.selectedID ||
        preferences_.pausedUntil != previous.pausedUntil) {
        verification_.reset();
    }
    // Independent of the mode check above: a change to both mode and sets calls the hook twice.
    if (preferences_.sets != previous.sets && onModeChanged) {
        onModeChanged();
    }
    if (!(preferences_ == previous)) {
        applyChange();
    }
}

void WiFiController::applyChange()
{
    // This is the user's own mode, not the one from effectivePreferences(), so a scene's policy
    // has no say here.
    const bool off = preferences_.mode == WiFiMode::off;
    if (off || paused()) {
        setPasswordNeededForSwitch(std::nullopt);
    }
    if (off) {
        setDecision(WiFiDecision::inactive());
    }
    // Off wins over a running pause, so the decision is set by at most one of the two branches.
    if (!off && preferences_.pausedUntil && *preferences_.pausedUntil > services_.clock()) {
        setDecision(WiFiDecision::paused());
    }
    refresh();
}

void WiFiController::setDecision(WiFiDecision decision)
{
    const WiFiDecision previous = std::exchange(decision_, std::move(decision));
    // Emitted even when the decision is the same; the comparison after it only keeps repeats out
    // of the activity log.
    emit changed();
    if (decision_ == previous) {
        return;
    }
    // The entry reads rule, network, agents, for example "Work · Office · " and the agent names.
    // Without a rule that part is left out, and without agents a waiting text takes their place.
    if (decision_.kind == WiFiDecision::Kind::wait) {
        std::vector<std::string> parts;
        if (auto name = ruleName()) {
            parts.push_back(*name);
        }
        parts.push_back(decision_.network);
        std::string agents = joined(agentNames(), ", ");
        parts.push_back(agents.empty() ? wifiText("Waiting for Agent status") : agents);
        activityLog_->record("Waiting to switch", joined(parts, separator));
    } else if (decision_.kind == WiFiDecision::Kind::connected) {
        std::vector<std::string> parts;
        if (auto name = ruleName()) {
            parts.push_back(*name);
        }
        parts.push_back(decision_.network);
        activityLog_->record("Rule matched", joined(parts, separator));
    }
}

void WiFiController::setDisconnectedScanInterval(WiFiScanInterval interval)
{
    const WiFiScanInterval previous = std::exchange(disconnectedScanInterval_, interval);
    emit changed();
    if (interval == previous) {
        return;
    }
    // Stored as plain seconds, the form the constructor turns back with
    // wifiScanIntervalFromSeconds().
    services_.defaults->setInteger(scanIntervalKey, static_cast<std::int64_t>(interval));
    // The scan timer belongs to the cycle, which is not part of this build.
}

void WiFiController::setPasswordNeededForSwitch(std::optional<std::string> ssid)
{
    const auto previous = std::exchange(passwordNeededForSwitch_, std::move(ssid));
    emit changed();
    // Asking again for the same network adds no entry, and neither does clearing the request.
    if (passwordNeededForSwitch_ && passwordNeededForSwitch_ != previous) {
        activityLog_->record("Wi-Fi password required", *passwordNeededForSwitch_);
    }
}

// The published fields without observers.
void WiFiController::setCurrent(std::optional<std::string> ssid)
{
    current_ = std::move(ssid);
    emit changed();
}

void WiFiController::setNearby(std::vector<std::string> ssids)
{
    nearby_ = std::move(ssids);
    emit changed();
}

void WiFiController::setPersonalNetworks(std::set<std::string> ssids)
{
    personalNetworks_ = std::move(ssids);
    emit changed();
}

void WiFiController::setMissingPasswords(std::set<std::string> ssids)
{
    missingPasswords_ = std::move(ssids);
    emit changed();
}

void WiFiController::setPasswordTarget(std::optional<PasswordTarget> target)
{
    passwordTarget_ = std::move(target);
    emit changed();
}

void WiFiController::setLastJoinFailure(std::optional<JoinFailure> failure)
{
    lastJoinFailure_ = std::move(failure);
    emit changed();
}

void WiFiController::setScanState(ScanState state)
{
    scanState_ = state;
    emit changed();
}

void WiFiController::setVerificationMessage(std::optional<std::string> message)
{
    verificationMessage_ = std::move(message);
    emit changed();
}

void WiFiController::setBusy(bool busy)
{
    busy_ = busy;
    emit changed();
}

void WiFiController::locationChanged()
{
    // With usable location the earlier results stay and only a refresh follows.
    if (locationUsable()) {
        refresh();
        return;
    }
    // Without location nothing learned by scanning can be trusted.
    setPasswordNeededForSwitch(std::nullopt);
    // Each setter emits changed() by itself, so listeners see the fields being cleared one after
    // another and must cope with a half-cleared state.
    setCurrent(std::nullopt);
    setNearby({});
    setPersonalNetworks({});
    setDecision(WiFiDecision::inactive());
    setScanState(ScanState::idle);
    verification_.reset();
    setVerificationMessage(std::nullopt);
    ready_.clear();
    lastVisible_.clear();
    lastScanTime_.reset();
    lastSSID_.reset();
    // Still needed without location, as scenes may rest on other tests, such as time or power.
    refresh();
}

bool WiFiController::locationUsable() const
{
    // Both have to hold: access that is allowed but not authorized for always does not count.
    return location_->access() == WiFiLocationAccess::allowed &&
           location_->authorizationStatus() == LocationAuthorizationStatus::authorizedAlways;
}

// ---- derived views ------------------------------------------------------------

WiFiPreferences WiFiController::effectivePreferences() const
{
    // Returns a separate value with the scenes' policy worked in; preferences_ itself stays as the
    // user set it.
    return sceneState_.wifiPolicy(preferences_, platform_.scenes);
}

std::optional<PlatformScene> WiFiController::currentScene() const
{
    if (!sceneState_.wifiScene()) {
        return std::nullopt;
    }
    // The id comes from the last evaluation, so a scene removed since then is not found and gives
    // none.
    for (const auto& scene : platform_.scenes) {
        if (scene.id == *sceneState_.wifiScene()) {
            return scene;
        }
    }
    return std::nullopt;
}

std::optional<SceneNetworkChoice> WiFiController::manualChoice() const
{
    // A stored choice the scene state no longer retains is ignored at once, before
    // evaluateScenes() removes it.
    if (platform_.manualNetwork && sceneState_.retains(*platform_.manualNetwork, platform_.scenes)) {
        return platform_.manualNetwork;
    }
    return std::nullopt;
}

bool WiFiController::paused() const
{
    // The end itself is no longer paused, and a time in the past counts as not paused, so an
    // expired value need not be cleared.
    return preferences_.pausedUntil && *preferences_.pausedUntil > services_.clock();
}

std::optional<std::string> WiFiController::radioMessage() const
{
    switch (scanState_) {
    case ScanState::failed:
        return wifiText("Could not read Wi-Fi networks.");
    case ScanState::poweredOff:
        return wifiText("Wi-Fi is off.");
    default:
        return std::nullopt;
    }
}

const WiFiRule* WiFiController::decisionRule() const
{
    // The pointer returned below points into preferences_.sets and is good only until preferences_
    // is next replaced; use it right away and do not keep it.
    if (!decision_.hasTarget()) {
        return nullptr;
    }
    // The effective preferences are a copy: find the rule in the stored set
    // that the copy selects.
    const WiFiPreferences effective = effectivePreferences();
    const WiFiRuleSet* selected = effective.selected();
    if (!selected) {
        return nullptr;
    }
    for (const auto& set : preferences_.sets) {
        if (set.id != selected->id) {
            continue;
        }
        for (const auto& rule : set.rules) {
            if (rule.id == decision_.rule) {
                return &rule;
            }
        }
        // The selected set was found but lacks the rule; the other sets are not searched.
        return nullptr;
    }
    return nullptr;
}

std::optional<std::string> WiFiController::ruleName() const
{
    if (const WiFiRule* rule = decisionRule()) {
        return rule->name;
    }
    return std::nullopt;
}

std::optional<std::string> WiFiController::detail() const
{
    // The order of these checks is their priority: a manual choice hides an undecided scene, which
    // hides off, pause, missing location and radio trouble; the decision comes last.
    if (auto choice = manualChoice()) {
        return wifiText("Manual until scene ends") + separator + choice->network;
    }
    const auto scene = currentScene();
    if (scene && sceneState_.unknown().contains(scene->id)) {
        return wifiText("Waiting for scene conditions");
    }
    if (effectivePreferences().mode == WiFiMode::off) {
        return std::nullopt;
    }
    if (paused()) {
        return wifiText("Automatic switching paused");
    }
    if (!locationUsable()) {
        return std::nullopt;
    }
    if (auto message = radioMessage()) {
        return message;
    }
    switch (decision_.kind) {
    case WiFiDecision::Kind::connected: {
        if (passwordNeededForSwitch_) {
            return std::nullopt;
        }
        const WiFiRule* rule = decisionRule();
        // With networks "A", "B" and a connection to "B", the text names "A" as the unavailable
        // one; connected to "A" there is nothing to say.
        if (rule && !rule->networks.empty() && rule->networks.front() != decision_.network) {
            return wifiText("Preferred network unavailable") + separator + rule->networks.front();
        }
        return std::nullopt;
    }
    case WiFiDecision::Kind::wait: {
        std::string agents = joined(agentNames(), ", ");
        if (agents.empty()) {
            agents = wifiText("Waiting for Agent status");
        }
        return agents + separator + wifiText("Pending") + " → " + decision_.network;
    }
    case WiFiDecision::Kind::join:
        return wifiText("Connecting") + " → " + decision_.network;
    // Off and paused have returned above, so a decision of this kind is left from before and a new
    // one is awaited.
    case WiFiDecision::Kind::inactive:
    case WiFiDecision::Kind::paused:
        return wifiText("Checking…");
    case WiFiDecision::Kind::noCandidate:
        return current_ ? wifiText("No match. Keeping this connection.") : wifiText("No matching network");
    }
    return std::nullopt;
}

bool WiFiController::requiresAgentObservation() const
{
    // The user's mode is checked first; after it, one enabled scene or rule that depends on agents
    // is enough.
    if (preferences_.mode == WiFiMode::waitForAgent) {
        return true;
    }
    for (const auto& scene : platform_.scenes) {
        if (!scene.enabled) {
            continue;
        }
        // A scene's Wi-Fi mode counts only together with a rule set, its condition in either case.
        if ((scene.ruleSet && scene.wifiMode == WiFiMode::waitForAgent) || scene.condition.predicate.requiresAgent()) {
            return true;
        }
    }
    // Goes through every set, not just the selected one, because a scene can bring in another set.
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
    // Without a hook the agent's state is unknown, which is not the same as working.
    context.agentIdle = agentState ? agentState() : std::nullopt;
    // Screens exist only under a QGuiApplication; in a plain core application the displays stay
    // empty.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        for (const QScreen* screen : QGuiApplication::screens()) {
            context.displays.insert(screen->name().toStdString());
        }
    }
    // Paths come from enabled scenes and rules only, and the set merges those named more than
    // once.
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
    // Processes are inspected only when a condition names a path and an inspector was given.
    if (!paths.empty() && services_.processes) {
        context.processStates = PlatformObservations::processes(paths, *services_.processes);
    }
    return context;
}

void WiFiController::evaluateScenes()
{
    // The state is tested too: after the last scene is removed, one more evaluation has to run to
    // clear what it left behind.
    if (platform_.scenes.empty() && sceneState_ == SceneResolution() && !platform_.manualNetwork) {
        return;
    }
    // The former resolution goes in as well, so the new one can build on it.
    SceneResolution resolved(platform_.scenes, systemContext(), sceneState_);
    if (!(resolved == sceneState_)) {
        sceneState_ = std::move(resolved);
        emit changed();
    }
    // Names follow the order of platform_.scenes, so renaming or reordering waking scenes also
    // counts as a change.
    std::vector<std::string> names;
    for (const auto& scene : platform_.scenes) {
        if (sceneState_.wakeSources().contains(scene.id)) {
            names.push_back(scene.name);
        }
    }
    if (names != wakeNames_) {
        wakeNames_ = names;
        // Called with an empty list when the last waking scene ends, which lets the receiver
        // release its hold.
        if (onSceneWake) {
            onSceneWake(names);
        }
    }
    // setPlatform() leads back here through refresh(); the second pass finds no manual network, so
    // the recursion ends there.
    if (platform_.manualNetwork && !sceneState_.retains(*platform_.manualNetwork, platform_.scenes)) {
        PlatformPreferences next = platform_;
        next.manualNetwork.reset();
        setPlatform(std::move(next));
    }
}

// ---- user actions -------------------------------------------------------------

void WiFiController::selectMode(WiFiMode mode, bool forCurrentScene)
{
    // Without a current scene this falls through and changes the user's own mode instead.
    if (forCurrentScene) {
        if (auto scene = currentScene()) {
            PlatformPreferences next = platform_;
            for (auto& candidate : next.scenes) {
                if (candidate.id == scene->id) {
                    candidate.wifiMode = mode;
                    break;
                }
            }
            setPlatform(std::move(next));
            // The pause lives in the preferences, not in the scene, so it is lifted by a second
            // store; otherwise the chosen mode would take no effect until the pause ran out.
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
    // Picking a mode ends a pause, even when the mode stays the same.
    next.pausedUntil.reset();
    setPreferences(std::move(next));
}

void WiFiController::selectRuleSet(std::optional<Uuid> id, bool forCurrentScene)
{
    if (!id) {
        return;
    }
    // An id without a set is refused here, so no selection can point at nothing.
    const bool exists = std::any_of(preferences_.sets.begin(), preferences_.sets.end(),
                                    [&](const WiFiRuleSet& set) { return set.id == *id; });
    if (!exists) {
        return;
    }
    // As in selectMode(), without a current scene the choice goes to the user's own preferences. A
    // pause is left running.
    if (forCurrentScene) {
        if (auto scene = currentScene()) {
            PlatformPreferences next = platform_;
            for (auto& candidate : next.scenes) {
                if (candidate.id == scene->id) {
                    candidate.ruleSet = id;
                    break;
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

bool WiFiController::saveScene(const PlatformScene& scene)
{
    PlatformPreferences next = platform_;
    auto found = std::find_if(next.scenes.begin(), next.scenes.end(),
                              [&](const PlatformScene& candidate) { return candidate.id == scene.id; });
    // A scene with a known id is replaced in its place, a new one goes to the end. Saving an
    // unchanged scene ends early in setPlatform().
    if (found != next.scenes.end()) {
        *found = scene;
    } else {
        next.scenes.push_back(scene);
    }
    setPlatform(std::move(next));
    return true;
}

void WiFiController::chooseNetwork(const std::string& ssid)
{
    const auto scene = currentScene();
    // A choice needs a current scene whose conditions are known and a network already verified;
    // otherwise the call does nothing.
    if (!scene || sceneState_.unknown().contains(scene->id) || !preferences_.verified().contains(ssid)) {
        return;
    }
    // The current network counts as seen even when the nearby list lacks it.
    const bool seen = std::find(nearby_.begin(), nearby_.end(), ssid) != nearby_.end() || current_ == ssid;
    if (!seen) {
        return;
    }
    ++choiceRevision_;
    // Held as pending and tied to the scene; platform_.manualNetwork is not touched here.
    pendingChoice_ = SceneNetworkChoice{scene->id, ssid};
    refresh();
}

void WiFiController::resumeAutomaticNetwork()
{
    ++choiceRevision_;
    // A choice still pending is dropped along with the stored one, so it cannot bring the manual
    // network back.
    pendingChoice_.reset();
    PlatformPreferences next = platform_;
    next.manualNetwork.reset();
    setPlatform(std::move(next));
    // Looked up after setPlatform(), whose refresh may have changed the current scene.
    const auto scene = currentScene();
    activityLog_->record("Automatic switching resumed", scene ? scene->name : std::string());
    // When no manual network was stored, setPlatform() returns early, and this is the only
    // refresh.
    refresh();
}

Uuid WiFiController::addRuleSet()
{
    WiFiRuleSet set(wifiText("New set"));
    // Read before the set is moved away. The new set is added but not selected; the caller gets
    // its id for that.
    const Uuid id = set.id;
    WiFiPreferences next = preferences_;
    next.sets.push_back(std::move(set));
    setPreferences(std::move(next));
    return id;
}

void WiFiController::togglePause()
{
    WiFiPreferences next = preferences_;
    if (paused()) {
        next.pausedUntil.reset();
    } else {
        // The end is worked out in seconds of the reference clock, counted from now, and stored as
        // a point in time, so a pause survives a restart.
        next.pausedUntil = ReferenceClock::fromSeconds(ReferenceClock::seconds(services_.clock()) + pauseSeconds);
    }
    setPreferences(std::move(next));
}

void WiFiController::passwordChanged(const std::string& ssid, bool saved)
{
    ++passwordRevision_;
    if (saved) {
        // Edited as a copy and handed to the setter, so listeners hear of one finished change.
        auto missing = missingPasswords_;
        missing.erase(ssid);
        setMissingPasswords(std::move(missing));
        // A request for another network stays open.
        if (passwordNeededForSwitch_ == ssid) {
            setPasswordNeededForSwitch(std::nullopt);
        }
    } else {
        auto missing = missingPasswords_;
        missing.insert(ssid);
        setMissingPasswords(std::move(missing));
    }
    // The network's earlier failure is dropped whether the password was saved or not, so it does
    // not outlast the password it came from.
    failedUntil_.erase(ssid);
    if (lastJoinFailure_ && lastJoinFailure_->ssid == ssid) {
        setLastJoinFailure(std::nullopt);
    }
    setVerificationMessage(std::nullopt);
    refresh();
}

void WiFiController::verify(const std::string& ssid, bool allowSwitch)
{
    // Replaces a verification already under way; there is one at a time.
    verification_ = Verification{ssid, allowSwitch};
    setVerificationMessage(std::nullopt);
    location_->request();
    refresh();
}

std::optional<std::string> WiFiController::verifyingNetwork() const
{
    if (verification_) {
        return verification_->ssid;
    }
    return std::nullopt;
}

// ---- the workspace window -----------------------------------------------------

void WiFiController::showSettings(PanelModel* model, QWidget* popover)
{
    if (!window_) {
        // Closing only hides it: the page and its state stay for the next
        // opening.
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("workspace.window"));
        window->setWindowTitle(QStringLiteral("Tovrin"));
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        // Keeps Qt from ending the application when this is the last window closed.
        window->setAttribute(Qt::WA_QuitOnClose, false);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new WiFiSettingsView(this, model, services_.defaults, window));
        window->resize(1020, 620);
        if (const QScreen* screen = popover != nullptr ? popover->screen() : QGuiApplication::primaryScreen()) {
            // On a free area of 1920 by 1080 at the origin, the 1020 by 620 window lands at 450,
            // 230.
            QRect placed(QPoint(), window->size());
            placed.moveCenter(screen->availableGeometry().center());
            window->move(placed.topLeft());
        }
        // The filter is how the controller learns that the window is closing; see eventFilter().
        window->installEventFilter(this);
        window_ = window;
    }
    inspecting_ = true;
    if (popover != nullptr && popover->isVisible()) {
        if (const QScreen* screen = popover->screen()) {
            const QRect visible = screen->availableGeometry();
            // Only a window wholly off the popover's screen is moved; one that overlaps it stays
            // where the user put it.
            if (!visible.intersects(window_->frameGeometry())) {
                QRect moved = window_->frameGeometry();
                moved.moveCenter(visible.center());
                window_->move(moved.topLeft());
            }
        }
    }
    transition_->open(window_, popover);
    // Access is read again on each opening, as it may have changed in the system settings
    // meanwhile.
    location_->refreshAccess();
    refresh();
}

bool WiFiController::prepareForCard()
{
    // While the transition has its overlay the card must wait; nothing is closed and the caller
    // gets false.
    if (transition_->overlay) {
        return false;
    }
    // Qt closes windows without an animation of its own.
    if (window_ && (window_->isVisible() || window_->isMinimized())) {
        // close() sends the Close event that eventFilter() watches, so windowWillClose() runs from
        // here too.
        window_->close();
    }
    return true;
}

void WiFiController::windowWillClose()
{
    inspecting_ = false;
    // A verification does not outlive the window.
    verification_.reset();
}

bool WiFiController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.data() && event->type() == QEvent::Close) {
        windowWillClose();
    }
    // The event is passed on, not consumed, so the window still closes as usual.
    return QObject::eventFilter(watched, event);
}

}  // namespace tovrin
