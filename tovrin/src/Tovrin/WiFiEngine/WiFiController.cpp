#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include "Tovrin/Look/Strings.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/Displays.hpp"

#include <QGuiApplication>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <QCoroFuture>

#include <algorithm>
#include <array>
#include <thread>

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
    const int seconds = static_cast<int>(interval);
    const int count = seconds < 60 ? seconds : seconds / 60;
    const std::string unit = seconds < 60 ? "second" : "minute";
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::optional<WiFiScanInterval> wifiScanIntervalFromSeconds(std::int64_t seconds)
{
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
    if (!services_.locationManager) {
        services_.locationManager = std::make_shared<UnavailableLocationManager>();
    }
    location_ = std::make_unique<WiFiLocation>(services_.locationManager, services_.clock);

    disconnectedScanInterval_ =
        wifiScanIntervalFromSeconds(defaults.integerValue(scanIntervalKey).value_or(0))
            .value_or(WiFiScanInterval::twentySeconds);

    // The settings of an earlier version, probed in this order.
    static constexpr std::array<std::string_view, 5> legacyKeys{"agentGraceMinutes", "wifi.preferences.v1", "awakeMode",
                                                                "tailscale.mode.v1", "mobile.provider"};
    const bool legacy =
        std::any_of(legacyKeys.begin(), legacyKeys.end(), [&](std::string_view key) { return defaults.contains(key); });
    const bool platformStored = defaults.contains(platformKey);
    firstPlatformLaunch_ = !legacy && !platformStored;

    const auto platformData = defaults.dataValue(platformKey);
    if (auto stored = platformData ? decodeData<PlatformPreferences>(*platformData) : std::nullopt) {
        platform_ = std::move(*stored);
    } else {
        platform_ = PlatformPreferences(legacy);
        // What does not decode stays stored; it is copied aside before the
        // first change replaces it.
        platformUnreadable_ = platformStored;
        if (!platformStored) {
            storeDocument(platformKey, encoded(platform_), platformUnreadable_);
        }
    }
    const auto preferencesData = defaults.dataValue(preferencesKey);
    if (auto stored = preferencesData ? decodeData<WiFiPreferences>(*preferencesData) : std::nullopt) {
        preferences_ = std::move(*stored);
    } else {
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
    location_->onChange = nullptr;
}

void WiFiController::storeDocument(std::string_view key, const std::optional<std::string>& text, bool& unreadable)
{
    if (!text) {
        return;
    }
    auto& defaults = *services_.defaults;
    if (unreadable) {
        unreadable = false;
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
    QPointer<WiFiController> self(this);
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        observations_.push_back(connect(application, &QGuiApplication::applicationStateChanged, this,
                                        [this](Qt::ApplicationState state) {
                                            if (state == Qt::ApplicationActive) {
                                                checkAccess();
                                            }
                                        }));
    }
    if (services_.applications) {
        observations_.push_back(connect(services_.applications.get(), &RunningApplications::launched, this,
                                        [this](std::int32_t pid) {
                                            applicationActivityChanged(
                                                true, pid != 0 ? std::optional<std::int32_t>(pid) : std::nullopt);
                                        }));
        observations_.push_back(connect(services_.applications.get(), &RunningApplications::terminated, this,
                                        [this](std::int32_t pid) {
                                            applicationActivityChanged(
                                                false, pid != 0 ? std::optional<std::int32_t>(pid) : std::nullopt);
                                        }));
    }
    location_->refreshAccess();
    scheduleScanTimer();
    // The wake comes from the application delegate, which shares one
    // observer of the system's sleep with the Tailscale keeper.
    refresh();
}

void WiFiController::stop()
{
    stopped_ = true;
    timer_.reset();
    // A running pass sees `stopped_` at its next check; a join in progress
    // is told through its cancellation test.
    for (const auto& connection : observations_) {
        disconnect(connection);
    }
    observations_.clear();
}

std::unique_ptr<EngineTimer> repeatingQtTimer(std::chrono::milliseconds interval, std::function<void()> fire)
{
    class QtTimer final : public EngineTimer {
    public:
        QtTimer(std::chrono::milliseconds interval, std::function<void()> fire)
        {
            timer_.setInterval(interval);
            QObject::connect(&timer_, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
            timer_.start();
        }
        std::chrono::milliseconds interval() const override { return timer_.intervalAsDuration(); }

    private:
        QTimer timer_;
    };
    return std::make_unique<QtTimer>(interval, std::move(fire));
}

std::optional<std::chrono::milliseconds> WiFiController::scanTimerInterval() const
{
    if (!timer_) {
        return std::nullopt;
    }
    return timer_->interval();
}

void WiFiController::scheduleScanTimer()
{
    std::chrono::milliseconds interval = std::chrono::seconds(20);
    if (locationUsable() && scanState_ == ScanState::complete && !current_) {
        interval = std::chrono::seconds(static_cast<int>(disconnectedScanInterval_));
    }
    if (timer_ && timer_->interval() == interval) {
        return;
    }
    timer_.reset();
    QPointer<WiFiController> self(this);
    // The timer is the controller's and holds it weakly all the same.
    timer_ = services_.timers(interval, [self] {
        if (self) {
            self->refresh();
        }
    });
}

bool WiFiController::sceneNeeds(bool (PlatformPredicate::*test)() const) const
{
    return std::any_of(platform_.scenes.begin(), platform_.scenes.end(), [test](const PlatformScene& scene) {
        return scene.enabled && (scene.condition.predicate.*test)();
    });
}

void WiFiController::refresh()
{
    if (stopped_) {
        return;
    }
    emit refreshRequested();
    if (sceneNeeds(&PlatformPredicate::needsLocation)) {
        location_->refreshFix();
    }
    evaluateScenes();
    if (!needsScan()) {
        setDecision(WiFiDecision::inactive());
        setPasswordNeededForSwitch(std::nullopt);
        return;
    }
    if (!services_.radio) {
        return;
    }
    if (jobRunning_) {
        rerun_ = true;
        return;
    }
    jobRunning_ = true;
    // The task starts at once and may even end before it is stored.
    job_.emplace(runJob());
}

bool WiFiController::needsScan() const
{
    return inspecting_ || effectivePreferences().mode != WiFiMode::off || verification_.has_value() ||
           pendingChoice_.has_value() || sceneNeeds(&PlatformPredicate::needsNetworks);
}

void WiFiController::checkAccess()
{
    location_->refreshAccess();
}

void WiFiController::woke()
{
    location_->refreshAccess();
    // Readiness starts afresh: what was seen before the sleep proves nothing.
    lastVisible_.clear();
    lastScanTime_.reset();
    refresh();
}

void WiFiController::applicationActivityChanged(bool launched, std::optional<std::int32_t> pid)
{
    if (platform_.scenes.empty() && preferences_.mode == WiFiMode::off) {
        return;
    }
    if (pid) {
        if (launched) {
            terminatedApplications_.erase(*pid);
        } else {
            terminatedApplications_.insert(*pid);
        }
    }
    refresh();
}

// ---- observers ----------------------------------------------------------------

void WiFiController::setPlatform(PlatformPreferences platform)
{
    if (platform == platform_) {
        platform_ = std::move(platform);
        return;
    }
    const PlatformPreferences previous = std::exchange(platform_, std::move(platform));
    storeDocument(platformKey, encoded(platform_), platformUnreadable_);
    emit changed();
    if (platform_.plugins != previous.plugins && onPluginsChanged) {
        onPluginsChanged();
    }
    if (platform_.scenes != previous.scenes) {
        if (onModeChanged) {
            onModeChanged();
        }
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
    storeDocument(preferencesKey, encoded(preferences_), preferencesUnreadable_);
    emit changed();
    if (preferences_.mode != previous.mode) {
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
    if (preferences_.mode != previous.mode || preferences_.selectedID != previous.selectedID ||
        preferences_.pausedUntil != previous.pausedUntil) {
        verification_.reset();
    }
    if (preferences_.sets != previous.sets && onModeChanged) {
        onModeChanged();
    }
    if (!(preferences_ == previous)) {
        applyChange();
    }
}

void WiFiController::applyChange()
{
    const bool off = preferences_.mode == WiFiMode::off;
    if (off || paused()) {
        setPasswordNeededForSwitch(std::nullopt);
    }
    if (off) {
        setDecision(WiFiDecision::inactive());
    }
    if (!off && preferences_.pausedUntil && *preferences_.pausedUntil > services_.clock()) {
        setDecision(WiFiDecision::paused());
    }
    refresh();
}

void WiFiController::setDecision(WiFiDecision decision)
{
    const WiFiDecision previous = std::exchange(decision_, std::move(decision));
    emit changed();
    if (decision_ == previous) {
        return;
    }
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
    services_.defaults->setInteger(scanIntervalKey, static_cast<std::int64_t>(interval));
    if (timer_) {
        scheduleScanTimer();
    }
}

void WiFiController::setPasswordNeededForSwitch(std::optional<std::string> ssid)
{
    const auto previous = std::exchange(passwordNeededForSwitch_, std::move(ssid));
    emit changed();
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
    if (locationUsable()) {
        refresh();
        return;
    }
    // Without location nothing learned by scanning can be trusted.
    setPasswordNeededForSwitch(std::nullopt);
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
    refresh();
}

bool WiFiController::locationUsable() const
{
    return location_->access() == WiFiLocationAccess::allowed &&
           location_->authorizationStatus() == LocationAuthorizationStatus::authorizedAlways;
}

// ---- derived views ------------------------------------------------------------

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

std::optional<SceneNetworkChoice> WiFiController::manualChoice() const
{
    if (platform_.manualNetwork && sceneState_.retains(*platform_.manualNetwork, platform_.scenes)) {
        return platform_.manualNetwork;
    }
    return std::nullopt;
}

bool WiFiController::paused() const
{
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

PlatformContext WiFiController::systemContext()
{
    PlatformContext context;
    context.date = services_.clock();
    context.current = current_;
    context.lastConnected = lastSSID_;
    context.nearby = std::set<std::string>(nearby_.begin(), nearby_.end());
    context.networksObserved = locationUsable() && scanState_ == ScanState::complete;
    context.location = location_->fix();
    context.onAC = services_.radio ? services_.radio->onAC() : std::nullopt;
    context.agentIdle = agentState ? agentState() : std::nullopt;
    context.displays = services_.displays ? services_.displays() : displayNames();
    if (services_.applications) {
        const std::vector<RunningApplication> running = services_.applications->list();
        std::set<std::int32_t> listed;
        for (const auto& application : running) {
            listed.insert(application.pid);
        }
        std::erase_if(terminatedApplications_, [&](std::int32_t pid) { return !listed.contains(pid); });
        std::set<std::string> identifiers;
        for (const auto& application : running) {
            if (!application.identifier.empty() && !terminatedApplications_.contains(application.pid)) {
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
    if (!paths.empty() && services_.processes) {
        context.processStates = PlatformObservations::processes(paths, *services_.processes);
    }
    return context;
}

std::set<std::string> WiFiController::screenNames() const
{
    return services_.displays ? services_.displays() : displayNames();
}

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

PlatformContext WiFiController::context(const WiFiRadio::Snapshot& snapshot)
{
    PlatformContext context = systemContext();
    context.nearby = snapshot.scanned;
    if (snapshot.current) {
        context.nearby.insert(*snapshot.current);
    }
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
    if (platform_.scenes.empty() && sceneState_ == SceneResolution() && !platform_.manualNetwork) {
        return;
    }
    SceneResolution resolved(platform_.scenes, systemContext(), sceneState_);
    if (!(resolved == sceneState_)) {
        for (const auto& scene : platform_.scenes) {
            const bool was = sceneState_.active().contains(scene.id);
            const bool is = resolved.active().contains(scene.id);
            if (was != is) {
                activityLog_->record(is ? "Scene entered" : "Scene exited", scene.name);
            }
        }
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
        activityLog_->record("Manual selection ended", platform_.manualNetwork->network);
        PlatformPreferences next = platform_;
        next.manualNetwork.reset();
        setPlatform(std::move(next));
    }
}

// ---- user actions -------------------------------------------------------------

void WiFiController::selectMode(WiFiMode mode, bool forCurrentScene)
{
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
    if (!scene || sceneState_.unknown().contains(scene->id) || !preferences_.verified().contains(ssid)) {
        return;
    }
    const bool seen = std::find(nearby_.begin(), nearby_.end(), ssid) != nearby_.end() || current_ == ssid;
    if (!seen) {
        return;
    }
    ++choiceRevision_;
    pendingChoice_ = SceneNetworkChoice{scene->id, ssid};
    refresh();
}

void WiFiController::resumeAutomaticNetwork()
{
    ++choiceRevision_;
    pendingChoice_.reset();
    PlatformPreferences next = platform_;
    next.manualNetwork.reset();
    setPlatform(std::move(next));
    const auto scene = currentScene();
    activityLog_->record("Automatic switching resumed", scene ? scene->name : std::string());
    refresh();
}

Uuid WiFiController::addRuleSet()
{
    WiFiRuleSet set(wifiText("New set"));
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
        next.pausedUntil = ReferenceClock::fromSeconds(ReferenceClock::seconds(services_.clock()) + pauseSeconds);
    }
    setPreferences(std::move(next));
}

void WiFiController::passwordChanged(const std::string& ssid, bool saved)
{
    ++passwordRevision_;
    if (saved) {
        auto missing = missingPasswords_;
        missing.erase(ssid);
        setMissingPasswords(std::move(missing));
        if (passwordNeededForSwitch_ == ssid) {
            setPasswordNeededForSwitch(std::nullopt);
        }
    } else {
        auto missing = missingPasswords_;
        missing.insert(ssid);
        setMissingPasswords(std::move(missing));
    }
    failedUntil_.erase(ssid);
    if (lastJoinFailure_ && lastJoinFailure_->ssid == ssid) {
        setLastJoinFailure(std::nullopt);
    }
    setVerificationMessage(std::nullopt);
    refresh();
}

void WiFiController::verify(const std::string& ssid, bool allowSwitch)
{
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

void WiFiController::workspaceOpened()
{
    inspecting_ = true;
    location_->refreshAccess();
    refresh();
}

void WiFiController::workspaceClosed()
{
    inspecting_ = false;
    verification_.reset();
}

}  // namespace tovrin

// ---- the cycle ----------------------------------------------------------------

namespace tovrin {

namespace {

using MissingAnswer = std::optional<std::set<std::string>>;

std::set<std::string> visibleNetworks(const WiFiRadio::Snapshot& snapshot)
{
    std::set<std::string> visible = snapshot.scanned;
    if (snapshot.current) {
        visible.insert(*snapshot.current);
    }
    return visible;
}

// The secret store blocks on the Secret Service: the query runs on a worker
// thread and its answer comes back to the main thread through the future.
// None when the store failed.
QCoro::Task<MissingAnswer> queryMissingPasswords(std::shared_ptr<const WiFiPasswordStore> store,
                                                 std::set<std::string> networks)
{
    auto promise = std::make_shared<QPromise<MissingAnswer>>();
    QFuture<MissingAnswer> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, store = std::move(store), networks = std::move(networks)] {
        auto answer = store->missingPasswords(networks);
        promise->addResult(answer ? MissingAnswer(std::move(*answer)) : MissingAnswer());
        promise->finish();
    });
    co_return co_await future;
}

}  // namespace

QCoro::Task<void> WiFiController::runJob()
{
    QPointer<WiFiController> self(this);
    do {
        rerun_ = false;
        if (needsScan()) {
            co_await cycle();
            if (!self) {
                co_return;
            }
        }
    } while (rerun_ && !stopped_);
    jobRunning_ = false;
}

QCoro::Task<void> WiFiController::cycle()
{
    QPointer<WiFiController> self(this);
    co_await pass();
    if (self && timer_) {
        scheduleScanTimer();
    }
}

QCoro::Task<void> WiFiController::pass()
{
    QPointer<WiFiController> self(this);
    const auto knownPersonal = [this] {
        std::set<std::string> known;
        for (const auto& ssid : preferences_.starred()) {
            if (personalStarred_.contains(ssid)) {
                known.insert(ssid);
            }
        }
        return known;
    };
    if (!locationUsable()) {
        co_await updateMissingPasswords(knownPersonal());
        co_return;
    }
    if (nearby_.empty()) {
        setScanState(ScanState::scanning);
    }
    const std::shared_ptr<WiFiRadio> radio = services_.radio;
    const tl::expected<WiFiRadio::Snapshot, WiFiRadio::ScanError> scanned = co_await radio->scan();
    if (!self) {
        co_return;
    }
    if (!scanned) {
        co_await scanFailed(scanned.error());
        co_return;
    }
    const WiFiRadio::Snapshot& snapshot = *scanned;
    if (stopped_ || !needsScan() || !locationUsable()) {
        co_return;
    }
    const std::set<std::string> visible = visibleNetworks(snapshot);

    // Starred networks keep their personal mark while out of range and lose
    // it once a scan sees them open.
    std::set<std::string> starredPersonal;
    for (const auto& ssid : personalStarred_) {
        if (!snapshot.scanned.contains(ssid)) {
            starredPersonal.insert(ssid);
        }
    }
    starredPersonal.insert(snapshot.personal.begin(), snapshot.personal.end());
    std::erase_if(starredPersonal, [this](const std::string& ssid) { return !preferences_.starred().contains(ssid); });
    if (starredPersonal != personalStarred_) {
        personalStarred_ = starredPersonal;
        services_.defaults->setStringList(personalStarredKey,
                                          std::vector<std::string>(personalStarred_.begin(), personalStarred_.end()));
    }

    std::set<std::string> personal = starredPersonal;
    personal.insert(snapshot.personal.begin(), snapshot.personal.end());
    const bool goOn = co_await updateMissingPasswords(personal);
    if (!self || !goOn || !locationUsable()) {
        co_return;
    }
    std::set<std::string> visiblePersonal;
    for (const auto& ssid : visible) {
        if (personal.contains(ssid)) {
            visiblePersonal.insert(ssid);
        }
    }
    setPersonalNetworks(std::move(visiblePersonal));
    setNearby(std::vector<std::string>(visible.begin(), visible.end()));

    std::set<std::string> ruleNetworks;
    {
        const WiFiPreferences effective = effectivePreferences();
        if (const WiFiRuleSet* set = effective.selected()) {
            for (const auto& rule : set->rules) {
                if (!rule.enabled) {
                    continue;
                }
                for (const auto& ssid : rule.networks) {
                    if (visible.contains(ssid)) {
                        ruleNetworks.insert(ssid);
                    }
                }
            }
        }
    }
    if (visibleRuleNetworks_ != ruleNetworks) {
        visibleRuleNetworks_ = ruleNetworks;
        const std::string names = joined(std::vector<std::string>(ruleNetworks.begin(), ruleNetworks.end()), ", ");
        activityLog_->record("Visible rule networks", names.empty() ? "—" : names);
    }
    setScanState(ScanState::complete);

    const std::optional<std::string> now = co_await radio->current(snapshot.device);
    if (!self) {
        co_return;
    }
    setCurrent(now);
    if (current_ != observedConnection_) {
        observedConnection_ = current_;
        activityLog_->record("Current connection", current_.value_or("—"));
    }
    if (current_) {
        lastSSID_ = current_;
        failedUntil_.erase(*current_);
        if (lastJoinFailure_ && lastJoinFailure_->ssid == *current_) {
            setLastJoinFailure(std::nullopt);
        }
    }

    const ReferenceDate moment = services_.clock();
    if (!lastScanTime_ || moment - *lastScanTime_ >= std::chrono::duration<double>(readinessSpacing)) {
        std::set<std::string> steady;
        for (const auto& ssid : visible) {
            if (lastVisible_.contains(ssid)) {
                steady.insert(ssid);
            }
        }
        ready_ = std::move(steady);
        lastVisible_ = visible;
        lastScanTime_ = moment;
    } else {
        std::erase_if(ready_, [&](const std::string& ssid) { return !visible.contains(ssid); });
    }

    evaluateScenes();

    if (pendingChoice_) {
        const SceneNetworkChoice choice = *std::exchange(pendingChoice_, std::nullopt);
        co_await manualPass(choice, snapshot);
        co_return;
    }
    if (verification_) {
        const bool decided = co_await processVerification(*verification_, snapshot);
        if (!self || decided) {
            co_return;
        }
    }
    const WiFiPreferences effective = effectivePreferences();
    if (effective.mode == WiFiMode::off) {
        setDecision(WiFiDecision::inactive());
        setPasswordNeededForSwitch(std::nullopt);
        co_return;
    }
    if (const WiFiRuleSet* set = effective.selected()) {
        const bool locates = std::any_of(set->rules.begin(), set->rules.end(), [](const WiFiRule& rule) {
            return rule.enabled && rule.condition.predicate.needsLocation();
        });
        if (locates) {
            location_->refreshFix();
        }
    }
    const NetworkSelection selection =
        sceneState_.networkSelection(preferences_, platform_, context(snapshot), missingPasswords_);
    if (selection.passwordNeededFor != passwordNeededForSwitch_) {
        setPasswordNeededForSwitch(selection.passwordNeededFor);
    }
    setDecision(selection.decision);
    if (selection.decision.kind == WiFiDecision::Kind::join) {
        co_await associate(selection.decision.network, snapshot, false, std::nullopt);
        if (!self) {
            co_return;
        }
        // One more pass sees how it went.
        rerun_ = true;
    }
}

QCoro::Task<void> WiFiController::scanFailed(WiFiRadio::ScanError error)
{
    if (stopped_ || !needsScan() || !locationUsable()) {
        co_return;
    }
    setPasswordNeededForSwitch(std::nullopt);
    const auto* failure = std::get_if<WiFiRadio::Failure>(&error);
    setScanState(failure && *failure == WiFiRadio::Failure::poweredOff ? ScanState::poweredOff : ScanState::failed);
    setCurrent(std::nullopt);
    setNearby({});
    setPersonalNetworks({});
    setDecision(WiFiDecision::inactive());
    lastVisible_.clear();
    ready_.clear();
    lastScanTime_.reset();
    evaluateScenes();
    std::set<std::string> known;
    for (const auto& ssid : preferences_.starred()) {
        if (personalStarred_.contains(ssid)) {
            known.insert(ssid);
        }
    }
    co_await updateMissingPasswords(std::move(known));
}

QCoro::Task<void> WiFiController::manualPass(SceneNetworkChoice choice, WiFiRadio::Snapshot snapshot)
{
    QPointer<WiFiController> self(this);
    const auto scene = currentScene();
    if (scene && scene->id == choice.scene && !sceneState_.unknown().contains(scene->id)) {
        const std::int64_t revision = choiceRevision_;
        const bool joined = co_await associate(choice.network, snapshot, false, choice);
        if (!self) {
            co_return;
        }
        evaluateScenes();
        const auto still = currentScene();
        if (joined && revision == choiceRevision_ && still && still->id == choice.scene) {
            PlatformPreferences next = platform_;
            next.manualNetwork = choice;
            setPlatform(std::move(next));
            activityLog_->record("Manual network selected", choice.network);
        }
    }
    rerun_ = true;
}

QCoro::Task<bool> WiFiController::updateMissingPasswords(std::set<std::string> networks)
{
    QPointer<WiFiController> self(this);
    const std::int64_t revision = passwordRevision_;
    MissingAnswer answer;
    if (networks.empty()) {
        answer.emplace();
    } else if (services_.passwords) {
        answer = co_await queryMissingPasswords(services_.passwords, networks);
        if (!self) {
            co_return false;
        }
    }
    if (stopped_ || !needsScan() || passwordRevision_ != revision) {
        co_return false;
    }
    std::set<std::string> missing;
    if (answer) {
        missing = std::move(*answer);
    } else {
        // The store did not answer: keep what was known of these networks.
        for (const auto& ssid : networks) {
            if (missingPasswords_.contains(ssid)) {
                missing.insert(ssid);
            }
        }
    }
    if (missing != missingPasswords_) {
        setMissingPasswords(std::move(missing));
    }
    co_return true;
}

// ---- join attempts and verification -------------------------------------------

QCoro::Task<bool> WiFiController::associate(std::string target, WiFiRadio::Snapshot snapshot, bool verifying,
                                            std::optional<SceneNetworkChoice> manual)
{
    QPointer<WiFiController> self(this);
    JoinCircumstances noted{effectivePreferences(), sceneState_.wifiScene(), choiceRevision_, verifying, false,
                            manual};
    std::optional<std::string> rule;
    if (!verifying) {
        noted.reconnect = !current_ && lastSSID_ == target;
        rule = ruleName();
    }
    setBusy(true);
    std::vector<std::string> parts;
    if (rule) {
        parts.push_back(*rule);
    }
    parts.push_back(current_.value_or("—"));
    parts.push_back("→ " + target);
    activityLog_->record("Connection attempt", joined(parts, separator));

    const std::shared_ptr<WiFiRadio> radio = services_.radio;
    auto permitted = [self, target, snapshot, noted] {
        return self && self->joinPermitted(target, snapshot, noted);
    };
    auto cancelled = [self] { return !self || self->stopped_; };
    const tl::expected<void, WiFiRadio::JoinError> outcome =
        co_await radio->join(target, snapshot, std::move(permitted), std::move(cancelled));
    if (!self) {
        co_return false;
    }
    std::optional<WiFiRadio::JoinError> error;
    bool confirmed = false;
    if (outcome) {
        const std::optional<std::string> now = co_await radio->current(snapshot.device);
        if (!self) {
            co_return false;
        }
        setCurrent(now);
        if (now == target) {
            if (lastJoinFailure_ && lastJoinFailure_->ssid == target) {
                setLastJoinFailure(std::nullopt);
            }
            activityLog_->record("Connection confirmed", target);
            confirmed = true;
        } else {
            error = WiFiRadio::JoinError(WiFiRadio::JoinFailure::unconfirmed());
        }
    } else {
        error = outcome.error();
    }
    if (error) {
        const std::optional<std::string> now = co_await radio->current(snapshot.device);
        if (!self) {
            co_return false;
        }
        setCurrent(now);
        // A cancellation by the caller counts as a cancelled switch.
        const std::optional<WiFiRadio::JoinFailure> failure = asJoinFailure(*error);
        if (!failure || failure->kind == WiFiRadio::JoinFailure::Kind::cancelled) {
            activityLog_->record("Switch cancelled", target);
        } else if (!stopped_) {
            const std::string message = target + separator + failure->message();
            setLastJoinFailure(JoinFailure{target, message});
            activityLog_->record("Connection failed", message);
            if (failure->kind == WiFiRadio::JoinFailure::Kind::credential &&
                failure->code == SecretStoreStatus::itemNotFound) {
                auto missing = missingPasswords_;
                missing.insert(target);
                setMissingPasswords(std::move(missing));
            } else {
                failedUntil_[target] = services_.clock() + std::chrono::duration<double>(joinBackOff);
            }
        }
    }
    setBusy(false);
    co_return confirmed;
}

bool WiFiController::joinPermitted(const std::string& target, const WiFiRadio::Snapshot& snapshot,
                                   const JoinCircumstances& noted)
{
    if (stopped_ || !locationUsable() || choiceRevision_ != noted.choiceRevision) {
        return false;
    }
    const PlatformContext fresh = context(snapshot);
    const SceneResolution resolution(platform_.scenes, fresh, sceneState_);
    if (resolution.wifiScene() != noted.wifiScene) {
        return false;
    }
    if (!(resolution.wifiPolicy(preferences_, platform_.scenes) == noted.effective)) {
        return false;
    }
    if (noted.wifiScene && resolution.unknown().contains(*noted.wifiScene)) {
        return false;
    }
    if (noted.manual) {
        return noted.manual->scene == noted.wifiScene && preferences_.verified().contains(target);
    }
    if (noted.verifying) {
        if (!inspecting_ || verification_) {
            return false;
        }
    } else {
        const NetworkSelection selection =
            resolution.networkSelection(preferences_, platform_, fresh, missingPasswords_);
        if (!(selection.decision.kind == WiFiDecision::Kind::join && selection.decision.network == target)) {
            return false;
        }
    }
    if (noted.effective.mode != WiFiMode::waitForAgent) {
        return true;
    }
    const std::optional<bool> idle = agentState ? agentState() : std::nullopt;
    return idle == true || noted.reconnect;
}

QCoro::Task<bool> WiFiController::processVerification(Verification verification, WiFiRadio::Snapshot snapshot)
{
    QPointer<WiFiController> self(this);
    const std::string& ssid = verification.ssid;
    const std::string unverified = wifiText("Join this network in macOS Wi-Fi settings, then verify again.");
    if (current_ == ssid) {
        verification_.reset();
        WiFiPreferences next = preferences_;
        next.verify(ssid, current_);
        setPreferences(std::move(next));
        setVerificationMessage(wifiText("Verified") + separator + ssid);
        co_return true;
    }
    if (!verification.allowSwitch) {
        verification_.reset();
        setVerificationMessage(unverified);
        co_return true;
    }
    if (!visibleNetworks(snapshot).contains(ssid)) {
        verification_.reset();
        setVerificationMessage(wifiText("Not nearby") + separator + ssid);
        co_return false;
    }
    if (effectivePreferences().mode == WiFiMode::waitForAgent && !(agentState && agentState() == true)) {
        setVerificationMessage(wifiText("Waiting to verify") + separator + ssid);
        co_return false;
    }
    verification_.reset();
    const bool joined = co_await associate(ssid, snapshot, true, std::nullopt);
    if (!self) {
        co_return true;
    }
    if (joined) {
        const std::shared_ptr<WiFiRadio> radio = services_.radio;
        const std::optional<std::string> now = co_await radio->current(snapshot.device);
        if (!self) {
            co_return true;
        }
        WiFiPreferences next = preferences_;
        const bool verified = next.verify(ssid, now);
        setPreferences(std::move(next));
        if (verified) {
            setVerificationMessage(wifiText("Verified") + separator + ssid);
            co_return true;
        }
    }
    if (lastJoinFailure_ && lastJoinFailure_->ssid == ssid) {
        setVerificationMessage(lastJoinFailure_->message);
    } else {
        setVerificationMessage(unverified);
    }
    co_return true;
}

}  // namespace tovrin
