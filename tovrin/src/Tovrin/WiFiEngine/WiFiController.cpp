/*
 * Runs the automatic Wi-Fi switching: it loads and saves the preferences and scenes, holds the
 * state that views read, and decides when a scan pass is due. Events such as timer ticks,
 * application launches and edits lead to refresh(), which evaluates the scenes and keeps at most
 * one pass running. Setters replace their field, emit changed() and, where the new value has
 * consequences, also store it, log it or ask for a pass. start() connects the observers and sets
 * the scan timer, and stop() releases them. When location stops being usable, everything learned
 * by scanning is cleared before the next pass.
 */
#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include "Tovrin/WiFiEngine/EngineTexts.hpp"
#include "TovrinModel/RecordCoding.hpp"

#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <array>

namespace tovrin {

using namespace engineTexts;

namespace {

template <typename T>
std::optional<T> decodeData(const UserDefaults::Data& data)
{
    // The view only borrows the stored bytes, so `data` has to outlive the decoding.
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
    // Answers before it returns, so a caller must be ready for `done` to run inside its own call.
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
    // The enum's value is its length in seconds. From 60 on it is divided down to whole minutes:
    // 20 gives "20 seconds", 60 gives "1 minute" and 120 gives "2 minutes".
    const int seconds = static_cast<int>(interval);
    const int count = seconds < 60 ? seconds : seconds / 60;
    const std::string unit = seconds < 60 ? "second" : "minute";
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::optional<WiFiScanInterval> wifiScanIntervalFromSeconds(std::int64_t seconds)
{
    // A stored number is compared with the listed intervals instead of being cast, so a value that
    // is not one of them can never become an enum value.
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
    // Dereferenced without a test: the caller must supply the user defaults. The system log, by
    // contrast, may be null in storeDocument(), and the radio and the applications are tested
    // where they are used.
    auto& defaults = *services_.defaults;
    if (auto starred = defaults.stringListValue(personalStarredKey)) {
        personalStarred_ = std::set<std::string>(starred->begin(), starred->end());
    }
    activityLog_ = std::make_unique<WiFiActivityLog>(services_.defaults, services_.systemLog, services_.clock);
    if (!services_.locationManager) {
        services_.locationManager = std::make_shared<UnavailableLocationManager>();
    }
    location_ = std::make_unique<WiFiLocation>(services_.locationManager, services_.clock);

    // A stored number that matches no listed interval falls back to twenty seconds.
    disconnectedScanInterval_ =
        wifiScanIntervalFromSeconds(defaults.integerValue(scanIntervalKey).value_or(0))
            .value_or(WiFiScanInterval::twentySeconds);

    // The settings of an earlier version, probed in this order.
    static constexpr std::array<std::string_view, 5> legacyKeys{"agentGraceMinutes", "wifi.preferences.v1", "awakeMode",
                                                                "tailscale.mode.v1", "mobile.provider"};
    const bool legacy =
        std::any_of(legacyKeys.begin(), legacyKeys.end(), [&](std::string_view key) { return defaults.contains(key); });
    // Read before the defaults are written below. Afterwards the key would exist and a first
    // launch could no longer be told from a later one.
    const bool platformStored = defaults.contains(platformKey);
    firstPlatformLaunch_ = !legacy && !platformStored;

    const auto platformData = defaults.dataValue(platformKey);
    if (auto stored = platformData ? decodeData<PlatformPreferences>(*platformData) : std::nullopt) {
        platform_ = std::move(*stored);
    } else {
        // Reached when nothing is stored or when the stored value cannot be read. The new
        // preferences are told whether settings of an earlier version were found.
        platform_ = PlatformPreferences(legacy);
        // What does not decode stays stored; it is copied aside before the
        // first change replaces it.
        platformUnreadable_ = platformStored;
        // Only an absent value is filled in at once, so the next launch finds the key. An
        // unreadable one is left in place until a change is made.
        if (!platformStored) {
            storeDocument(platformKey, encoded(platform_), platformUnreadable_);
        }
    }
    const auto preferencesData = defaults.dataValue(preferencesKey);
    if (auto stored = preferencesData ? decodeData<WiFiPreferences>(*preferencesData) : std::nullopt) {
        preferences_ = std::move(*stored);
    } else {
        // Unlike the platform preferences, these defaults stay in memory until setPreferences()
        // stores them.
        preferences_ = WiFiPreferences(Strings::wifi("Default"));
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
    // The guard inside the callback does not help here: a QPointer to a plain QObject is cleared
    // in QObject's own destructor, which runs after this class's members are destroyed. A late
    // callback would otherwise reach dead fields.
    location_->onChange = nullptr;
}

void WiFiController::storeDocument(std::string_view key, const std::optional<std::string>& text, bool& unreadable)
{
    // Failed encoding leaves the stored value as it was and keeps `unreadable` set, so the copy
    // aside is still made by the next write that succeeds.
    if (!text) {
        return;
    }
    auto& defaults = *services_.defaults;
    // The copy has to come before the write at the end, which replaces the only original. Clearing
    // the flag makes this happen once; later writes would copy a value that is readable again.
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
    // The cast gives null under a plain QCoreApplication, which has no activation state to follow;
    // the rest of the start goes on without it.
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
                                            // A pid of 0 stands for an unknown process: it becomes
                                            // none, so the set of ended processes stays untouched
                                            // while the refresh still happens.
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
    // Chooses the interval from the state known now, while the refresh() at the end gives the
    // first pass without waiting a whole interval for a tick.
    scheduleScanTimer();
    followPause();
    // The wake comes from the application delegate, which shares one
    // observer of the system's sleep with the Tailscale keeper.
    refresh();
}

void WiFiController::stop()
{
    // Raised first, so that a refresh() arriving during the teardown returns at once. start() does
    // not lower it again.
    stopped_ = true;
    timer_.reset();
    pauseTimer_.reset();
    // A running pass sees `stopped_` at its next check; a join in progress
    // is told through its cancellation test.
    for (const auto& connection : observations_) {
        disconnect(connection);
    }
    observations_.clear();
}

std::unique_ptr<EngineTimer> repeatingQtTimer(std::chrono::milliseconds interval, std::function<void()> fire)
{
    // Owns the QTimer, so releasing the returned object stops the ticks and drops the connection
    // with it. It needs an event loop on the thread that creates it.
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
    // The chosen interval counts only when a completed scan found no current network and location
    // is usable. In any other state the timer stays at 20 seconds, whatever was chosen.
    if (locationUsable() && scanState_ == ScanState::complete && !current_) {
        interval = std::chrono::seconds(static_cast<int>(disconnectedScanInterval_));
    }
    // A timer that already has the right interval keeps running. Replacing it would restart its
    // countdown, and frequent calls could put off the tick again and again.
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
    // `test` is a pointer to a member function, so one search serves both the location and the
    // networks question. Disabled scenes never count as a need.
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
    // Asked for ahead of the scene evaluation, and only if an enabled scene depends on the
    // position.
    if (sceneNeeds(&PlatformPredicate::needsLocation)) {
        location_->refreshFix();
    }
    evaluateScenes();
    // A wait for the agents ends with the mode that waits: until the pass
    // decides anew, nothing is pending.
    if (decision_.kind == WiFiDecision::Kind::wait && effectivePreferences().mode != WiFiMode::waitForAgent) {
        setDecision(WiFiDecision::inactive());
    }
    // With no reason left to scan, a decision or a password request from an earlier pass must not
    // stay on show.
    if (!needsScan()) {
        setDecision(WiFiDecision::inactive());
        setPasswordNeededForSwitch(std::nullopt);
        return;
    }
    if (!services_.radio) {
        return;
    }
    // Passes never overlap. Any number of requests during a running pass collapse into this one
    // flag: three calls leave it set just as one does.
    if (jobRunning_) {
        rerun_ = true;
        return;
    }
    // Set before the pass is started: it may finish inside the call, and raising the flag
    // afterwards would leave it up with nothing running, turning every later refresh() away.
    jobRunning_ = true;
    // The task starts at once and may even end before it is stored.
    job_.emplace(runJob());
}

bool WiFiController::needsScan() const
{
    // Each of these is enough alone. An open workspace window, a verification or a pending choice
    // therefore keeps scanning going even while the mode is off.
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
            // The system reuses process ids, so a launch has to take its id out of the ended ones;
            // otherwise the new process would count as finished.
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
    // An equal value causes no write, no signal and no pass, so callers may hand back an unchanged
    // copy freely.
    if (platform == platform_) {
        platform_ = std::move(platform);
        return;
    }
    // The new value is in place and stored before anyone is told, so the signal's receivers and
    // the callbacks below read the new state; `previous` serves only to find what changed.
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
            // One request covers all scenes, so the first enabled scene that has a rule set or
            // depends on location or networks ends the search.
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
    // Stored and announced even when nothing differs; the comparisons below decide which
    // consequences follow.
    storeDocument(preferencesKey, encoded(preferences_), preferencesUnreadable_);
    emit changed();
    if (preferences_.mode != previous.mode) {
        // Forgets what earlier passes saw, so that switching on again later starts from a clean
        // slate.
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
    // A verification was asked for under the old mode, rule set and pause, so a change to any of
    // them withdraws it.
    if (preferences_.mode != previous.mode || preferences_.selectedID != previous.selectedID ||
        preferences_.pausedUntil != previous.pausedUntil) {
        dropVerification();
    }
    if (preferences_.pausedUntil != previous.pausedUntil) {
        followPause();
    }
    // A change of both the mode and the sets calls the handler twice, so it has to tolerate
    // repeated calls.
    if (preferences_.sets != previous.sets && onModeChanged) {
        onModeChanged();
    }
    // Last, so that the pass it starts finds the location request, the verification and the pause
    // timer already settled.
    if (!(preferences_ == previous)) {
        applyChange();
    }
}

void WiFiController::applyChange()
{
    // The mode in force: while a scene drives the Wi-Fi it is the scene's, and
    // the person's own "off" must not reset a decision the scene keeps (the
    // next pass would only log the same match again).
    const bool off = effectivePreferences().mode == WiFiMode::off;
    if (off || paused()) {
        setPasswordNeededForSwitch(std::nullopt);
    }
    if (off) {
        setDecision(WiFiDecision::inactive());
    }
    // Shows the pause at once instead of waiting for a pass. The end itself no longer counts: with
    // an end at 600, a clock of 599 is paused and one of 600 is not.
    if (!off && preferences_.pausedUntil && *preferences_.pausedUntil > services_.clock()) {
        setDecision(WiFiDecision::paused());
    }
    refresh();
}

void WiFiController::setDecision(WiFiDecision decision)
{
    const WiFiDecision previous = std::exchange(decision_, std::move(decision));
    emit changed();
    // Passes may reach the same decision over and over; only a different one is logged, so the log
    // gets one entry per change and not one per scan.
    if (decision_ == previous) {
        return;
    }
    if (decision_.kind == WiFiDecision::Kind::wait) {
        std::vector<std::string> parts;
        if (auto name = ruleName()) {
            parts.push_back(*name);
        }
        // The detail reads rule, network, agents: a rule "Office", a network "Net" and agents "a"
        // and "b" give "Office · Net · a, b". Without a rule name it begins with the network.
        parts.push_back(decision_.network);
        std::string agents = joined(agentNames(), ", ");
        parts.push_back(agents.empty() ? Strings::wifi("Waiting for Agent status") : agents);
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
    // Without a timer the choice is only stored; scheduleScanTimer() picks it up when it next
    // runs.
    if (timer_) {
        scheduleScanTimer();
    }
}

void WiFiController::setPasswordNeededForSwitch(std::optional<std::string> ssid)
{
    const auto previous = std::exchange(passwordNeededForSwitch_, std::move(ssid));
    emit changed();
    // Setting "A" twice logs once, and clearing logs nothing. After a clearing, "A" counts as new
    // and is logged again.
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
    setVerificationText(std::move(message), false);
}

void WiFiController::setVerificationText(std::optional<std::string> message, bool waiting)
{
    verificationMessage_ = std::move(message);
    // Never true without a text. The mark tells dropVerification() which texts it may remove.
    verificationWaits_ = waiting && verificationMessage_.has_value();
    emit changed();
}

void WiFiController::dropVerification()
{
    // Also while its join runs, when it is no longer pending.
    ++verificationRevision_;
    verification_.reset();
    // Only a text that was set as waiting goes with the verification; any other stays readable.
    if (verificationWaits_) {
        setVerificationText(std::nullopt, false);
    }
}

void WiFiController::followPause()
{
    pauseTimer_.reset();
    if (stopped_ || !paused()) {
        return;
    }
    // At most a day at a time: a stored pause may end at any date, and a
    // timer that fires before the end only sets another.
    const std::chrono::duration<double> left = *preferences_.pausedUntil - services_.clock();
    // Rounded up so that the timer does not fire short of the end: 0.2504 seconds left becomes 251
    // ms. Three days become 86,400,000 ms, after which the remainder is measured again, and an end
    // already reached still gives 1 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::clamp(left.count(), 0.001, 86400.0)));
    QPointer<WiFiController> self(this);
    pauseTimer_ = services_.timers(wait, [self] {
        // Not at once: the timer is not to be released while it fires.
        if (self) {
            // The controller is the context object, so Qt drops the queued call if the controller
            // is destroyed before the event loop gets to it.
            QTimer::singleShot(0, self.data(), [self] {
                if (self) {
                    self->pauseMayHaveEnded();
                }
            });
        }
    });
}

void WiFiController::pauseMayHaveEnded()
{
    // Also the normal path for a pause longer than a day: each daily tick comes through here and
    // sets the next one.
    if (paused()) {
        // A timer may fire a little early.
        followPause();
        return;
    }
    // The timer repeats, so it has to be released once the pause is over.
    pauseTimer_.reset();
    // stop() may have run between the tick and this queued call.
    if (stopped_) {
        return;
    }
    // The views read the pause afresh; the decision of the pause goes with
    // it, until the next pass decides.
    if (decision_.kind == WiFiDecision::Kind::paused) {
        setDecision(WiFiDecision::inactive());
    } else {
        emit changed();
    }
    refresh();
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
    dropVerification();
    // dropVerification() removes only a waiting text; this clears the others too.
    setVerificationMessage(std::nullopt);
    ready_.clear();
    lastVisible_.clear();
    lastScanTime_.reset();
    lastSSID_.reset();
    // Still needed without location, since scenes are evaluated in refresh() before any scan is
    // considered.
    refresh();
}

bool WiFiController::locationUsable() const
{
    // Both must hold; an authorization other than authorizedAlways is not enough to scan.
    return location_->access() == WiFiLocationAccess::allowed &&
           location_->authorizationStatus() == LocationAuthorizationStatus::authorizedAlways;
}

// ---- user actions -------------------------------------------------------------

void WiFiController::selectMode(WiFiMode mode, bool forCurrentScene)
{
    if (forCurrentScene) {
        // The mode goes into the scene and the person's own mode stays as it is. With no current
        // scene the request falls through to the person's preferences below.
        if (auto scene = currentScene()) {
            PlatformPreferences next = platform_;
            for (auto& candidate : next.scenes) {
                if (candidate.id == scene->id) {
                    candidate.wifiMode = mode;
                    break;
                }
            }
            setPlatform(std::move(next));
            // The pause is kept in the preferences and not in the scene, so it has to be ended
            // separately for the chosen mode to take effect.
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
    // An id that belongs to no set is ignored, so neither a scene nor the selection is pointed at
    // a missing set from here. Unlike selectMode(), this leaves a pause running.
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
    // An existing scene is replaced in its place, so the order of the list is kept; a new one goes
    // to the end.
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
    // A choice is silently ignored without a current scene, while that scene's state is unknown,
    // or for a network that is not verified.
    if (!scene || sceneState_.unknown().contains(scene->id) || !preferences_.verified().contains(ssid)) {
        return;
    }
    const bool seen = std::find(nearby_.begin(), nearby_.end(), ssid) != nearby_.end() || current_ == ssid;
    if (!seen) {
        return;
    }
    ++choiceRevision_;
    // The pending choice makes needsScan() true, so the refresh that follows reaches a pass even
    // when the mode is off.
    pendingChoice_ = SceneNetworkChoice{scene->id, ssid};
    refresh();
}

void WiFiController::resumeAutomaticNetwork()
{
    // Written before the change, which may start the engine at once: the log
    // reads in the order things happened.
    const auto scene = currentScene();
    activityLog_->record("Automatic switching resumed", scene ? scene->name : std::string());
    ++choiceRevision_;
    pendingChoice_.reset();
    PlatformPreferences next = platform_;
    next.manualNetwork.reset();
    setPlatform(std::move(next));
    // If only a pending choice was dropped, setPlatform() sees no change and asks for nothing, so
    // the pass is requested here. If it did start one that is still running, this call merely sets
    // `rerun_`.
    refresh();
}

Uuid WiFiController::addRuleSet()
{
    WiFiRuleSet set(Strings::wifi("New set"));
    // Taken before the set is moved into the list. The new set is not selected; the caller gets
    // its id to do so.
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
        // Edited as a copy and handed to the setter, so that the change is announced.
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
    // Applies to a removed password as well: failures recorded with the former password say
    // nothing about the new state.
    failedUntil_.erase(ssid);
    if (lastJoinFailure_ && lastJoinFailure_->ssid == ssid) {
        setLastJoinFailure(std::nullopt);
    }
    setVerificationMessage(std::nullopt);
    refresh();
}

void WiFiController::verify(const std::string& ssid, bool allowSwitch)
{
    // Replaces a verification still pending, so only the latest request counts. While it is set,
    // needsScan() holds even with the mode off.
    verification_ = Verification{ssid, allowSwitch};
    ++verificationRevision_;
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
    // No pass is requested: the next refresh() finds the flag lowered and turns the decision
    // inactive if nothing else needs a scan.
    inspecting_ = false;
    dropVerification();
}

}  // namespace tovrin
