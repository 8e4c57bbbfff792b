#pragma once
// The one owner of the Wi-Fi automation and of the platform preferences
// (features, pinned cards, scenes, the network picked by hand): it loads them
// at start, stores every change at once, tells the application through its
// hooks, and answers the card, the workspace pages and the phone with a few
// derived views and one status line. It knows no window: the workspace's
// owner tells it when the window opens and closes.
//
// Main thread only. Every trigger (the scan timer, a wake, an application
// launched or quit, a changed setting, the agents' idleness) calls refresh(),
// which evaluates the scenes and runs the scan-decide-join cycle as one
// QCoro task on the main thread; calls while it runs fold into one more pass.
// Every await is followed by a check of what may have changed meanwhile, and
// of whether the controller still exists.

#include <QObject>
#include <QPointer>
#include <QWidget>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinModel/PlatformContext.hpp"
#include "TovrinModel/PlatformObservations.hpp"
#include "TovrinModel/PlatformPreferences.hpp"
#include "TovrinModel/PlatformScene.hpp"
#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinModel/WiFiPolicy.hpp"
#include "TovrinModel/WiFiPreferences.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "TovrinPlatform/RunningApplications.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#endif

namespace tovrin {

class WiFiController;

// How often to scan while no network is joined.
enum class WiFiScanInterval : int {
    fiveSeconds = 5,
    tenSeconds = 10,
    twentySeconds = 20,
    thirtySeconds = 30,
    oneMinute = 60,
    twoMinutes = 120,
};

inline constexpr std::array<WiFiScanInterval, 6> allWiFiScanIntervals{
    WiFiScanInterval::fiveSeconds, WiFiScanInterval::tenSeconds, WiFiScanInterval::twentySeconds,
    WiFiScanInterval::thirtySeconds, WiFiScanInterval::oneMinute, WiFiScanInterval::twoMinutes};

// "5 seconds", "1 minute", "2 minutes": seconds below a minute, else minutes.
std::string label(WiFiScanInterval interval);
std::optional<WiFiScanInterval> wifiScanIntervalFromSeconds(std::int64_t seconds);

// A repeating timer of the engine; it stops when released. QTimer in the
// application, a virtual one in unit tests.
class EngineTimer {
public:
    virtual ~EngineTimer() = default;
    virtual std::chrono::milliseconds interval() const = 0;
};
using EngineTimerFactory =
    std::function<std::unique_ptr<EngineTimer>(std::chrono::milliseconds interval, std::function<void()> fire)>;
// A QTimer on the main thread's event loop.
std::unique_ptr<EngineTimer> repeatingQtTimer(std::chrono::milliseconds interval, std::function<void()> fire);

class WiFiController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view platformKey = "platform.preferences.v1";
    static constexpr std::string_view preferencesKey = "wifi.preferences.v1";
    static constexpr std::string_view personalStarredKey = "wifi.personalStarred.v1";
    static constexpr std::string_view scanIntervalKey = "wifi.disconnectedScanIntervalSeconds";
    // Where a stored document that does not decode is copied before it is
    // first replaced, so scenes or rules of a newer build are never lost.
    static constexpr std::string_view unreadableSuffix = ".unreadable";
    // The pause of togglePause.
    static constexpr double pauseSeconds = 3600;

    enum class ScanState { idle, scanning, complete, poweredOff, failed };

    struct PasswordTarget {
        std::string id;  // the SSID
        friend bool operator==(const PasswordTarget&, const PasswordTarget&) = default;
    };

    struct JoinFailure {
        std::string ssid;
        std::string message;
        friend bool operator==(const JoinFailure&, const JoinFailure&) = default;
    };

    struct Services {
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<ProcessInspector> processes;
        std::shared_ptr<SystemLog> systemLog;
        // None: location is reported unavailable (access denied).
        std::shared_ptr<LocationManager> locationManager;
        std::function<ReferenceDate()> clock = &ReferenceClock::now;
        // None: no cycle runs (refresh only evaluates the scenes).
        std::shared_ptr<WiFiRadio> radio = nullptr;
        // The application's own Wi-Fi passwords; none: every answer unknown.
        std::shared_ptr<const WiFiPasswordStore> passwords = nullptr;
        // None: the running applications are unknown.
        std::shared_ptr<RunningApplications> applications = nullptr;
        // None: the screens of this application.
        std::function<std::set<std::string>()> displays = nullptr;
        EngineTimerFactory timers = &repeatingQtTimer;
    };

    // How long a network that failed to join is left aside.
    static constexpr std::chrono::seconds joinBackOff{60};
    // Two scans at least this far apart make a network ready.
    static constexpr std::chrono::seconds readinessSpacing{3};

    // Reads the settings; stores a first platform record at once when none
    // was stored. Runs no observer.
    explicit WiFiController(Services services, QObject* parent = nullptr);
    ~WiFiController() override;

    // Observes the application, the running applications and the wake, and
    // starts the scan timer.
    void start();
    // Afterwards refresh does nothing; a running pass ends at its next check.
    void stop();
    // The one entry of every trigger: evaluates the scenes and runs a pass of
    // the cycle when a scan is needed (or asks the running one for another).
    // Announces refreshRequested(). Nothing once stopped.
    void refresh();
    // Something needs the radio scanned.
    bool needsScan() const;

    // Triggers.
    void checkAccess();
    void woke();
    // An application was launched or quit; `pid` none when not told.
    void applicationActivityChanged(bool launched, std::optional<std::int32_t> pid);

    // A pass of the cycle runs (for tests).
    bool jobRunning() const { return jobRunning_; }
    // The scan timer's period; none before start and after stop.
    std::optional<std::chrono::milliseconds> scanTimerInterval() const;

    // No earlier settings of any kind were found at start.
    bool firstPlatformLaunch() const { return firstPlatformLaunch_; }

    // ---- published fields; every setter runs its observer, also for an equal value
    const PlatformPreferences& platform() const { return platform_; }
    void setPlatform(PlatformPreferences platform);
    const WiFiPreferences& preferences() const { return preferences_; }
    void setPreferences(WiFiPreferences preferences);
    const WiFiDecision& decision() const { return decision_; }
    void setDecision(WiFiDecision decision);
    WiFiScanInterval disconnectedScanInterval() const { return disconnectedScanInterval_; }
    void setDisconnectedScanInterval(WiFiScanInterval interval);
    const std::optional<std::string>& passwordNeededForSwitch() const { return passwordNeededForSwitch_; }
    void setPasswordNeededForSwitch(std::optional<std::string> ssid);

    const SceneResolution& sceneState() const { return sceneState_; }
    const std::optional<std::string>& current() const { return current_; }
    void setCurrent(std::optional<std::string> ssid);
    const std::vector<std::string>& nearby() const { return nearby_; }
    void setNearby(std::vector<std::string> ssids);
    const std::set<std::string>& personalNetworks() const { return personalNetworks_; }
    void setPersonalNetworks(std::set<std::string> ssids);
    const std::set<std::string>& missingPasswords() const { return missingPasswords_; }
    void setMissingPasswords(std::set<std::string> ssids);
    const std::optional<PasswordTarget>& passwordTarget() const { return passwordTarget_; }
    void setPasswordTarget(std::optional<PasswordTarget> target);
    const std::optional<JoinFailure>& lastJoinFailure() const { return lastJoinFailure_; }
    void setLastJoinFailure(std::optional<JoinFailure> failure);
    ScanState scanState() const { return scanState_; }
    void setScanState(ScanState state);
    const std::optional<std::string>& verificationMessage() const { return verificationMessage_; }
    void setVerificationMessage(std::optional<std::string> message);
    bool busy() const { return busy_; }
    void setBusy(bool busy);

    // Networks left aside after a failed join, until the time given.
    const std::map<std::string, ReferenceDate>& failedUntil() const { return failedUntil_; }
    // Lifts the back-off of every network that failed to join.
    void clearFailedUntil() { failedUntil_.clear(); }
    // The application's own Wi-Fi passwords and the radio (none when absent).
    std::shared_ptr<const WiFiPasswordStore> passwordStore() const { return services_.passwords; }
    std::shared_ptr<WiFiRadio> radio() const { return services_.radio; }

    WiFiActivityLog& activityLog() { return *activityLog_; }
    WiFiLocation& location() { return *location_; }

    // ---- derived views, computed on every read
    // The preferences with the Wi-Fi scene's mode and rule set.
    WiFiPreferences effectivePreferences() const;
    // The scene that drives the Wi-Fi, when it is still in the list.
    std::optional<PlatformScene> currentScene() const;
    // The network picked by hand, while its scene still holds it.
    std::optional<SceneNetworkChoice> manualChoice() const;
    bool paused() const;
    std::optional<std::string> radioMessage() const;
    // The name of the rule behind the decision.
    std::optional<std::string> ruleName() const;
    // The status line under the connection.
    std::optional<std::string> detail() const;
    // The rules, a scene or a condition need to know whether agents work.
    bool requiresAgentObservation() const;
    // The facts of the machine now. Forgets terminated applications the
    // system no longer lists.
    PlatformContext systemContext();
    // The same for one scan, with the networks a decision must leave aside.
    PlatformContext context(const WiFiRadio::Snapshot& snapshot);
    // The names of the screens and the identifiers of the running
    // applications, read now (the condition editor's menus).
    std::set<std::string> screenNames() const;
    std::set<std::string> runningApplicationIds() const;

    // ---- user actions
    // The mode for the scene that drives the Wi-Fi (when asked and there is
    // one), else globally, which also ends a pause.
    void selectMode(WiFiMode mode, bool forCurrentScene);
    // Only ids of existing rule sets are taken.
    void selectRuleSet(std::optional<Uuid> id, bool forCurrentScene);
    // Replaces the scene with the same id, else appends it. Always true.
    bool saveScene(const PlatformScene& scene);
    // The user's pick for the current scene: a verified network nearby or
    // the current one; anything else is ignored.
    void chooseNetwork(const std::string& ssid);
    void resumeAutomaticNetwork();
    // Appends a new, unselected set and returns its id.
    Uuid addRuleSet();
    // Pauses automatic switching for an hour, or ends the pause.
    void togglePause();
    // The password of `ssid` was stored (saved) or removed.
    void passwordChanged(const std::string& ssid, bool saved);
    void verify(const std::string& ssid, bool allowSwitch);

    // ---- the workspace window, as its owner reports it
    // It opened: the cycle keeps scanning while it is open.
    void workspaceOpened();
    // It closed: scanning slows again and a verification ends.
    void workspaceClosed();
    // The workspace window is open, which keeps the cycle scanning.
    bool inspecting() const { return inspecting_; }
    // The network being verified, if any.
    std::optional<std::string> verifyingNetwork() const;
    // Where the engine keeps its settings; the workspace's pages keep theirs there too.
    const std::shared_ptr<UserDefaults>& defaults() const { return services_.defaults; }

    // Hooks of the application.
    std::function<std::optional<bool>()> agentState = [] { return std::optional<bool>(); };
    std::function<std::vector<std::string>()> agentNames = [] { return std::vector<std::string>(); };
    std::function<void()> onModeChanged;
    std::function<void(const std::vector<std::string>&)> onSceneWake;
    std::function<void()> onPluginsChanged;

signals:
    // Any published field was assigned.
    void changed();
    // A pass of the cycle was asked for.
    void refreshRequested();

private:
    struct Verification {
        std::string ssid;
        bool allowSwitch = false;
    };

    // What follows a change of the preferences (the mode, a pause).
    void applyChange();
    // The verification is given up (the window closed, the mode, rule set
    // or pause changed, location lost): its wait, and the text that says so,
    // end with it.
    void dropVerification();
    // Publishes a verification's text; `waiting` for the one that lasts only
    // as long as the verification waits.
    void setVerificationText(std::optional<std::string> message, bool waiting);
    // A pause ends at its time: a timer then says so to the views.
    void followPause();
    void pauseMayHaveEnded();
    void evaluateScenes();
    void scheduleScanTimer();
    bool sceneNeeds(bool (PlatformPredicate::*test)() const) const;

    // The cycle.
    QCoro::Task<void> runJob();
    QCoro::Task<void> cycle();
    QCoro::Task<void> pass();
    QCoro::Task<void> scanFailed(WiFiRadio::ScanError error);
    QCoro::Task<void> manualPass(SceneNetworkChoice choice, WiFiRadio::Snapshot snapshot);
    QCoro::Task<bool> updateMissingPasswords(std::set<std::string> networks);
    QCoro::Task<bool> associate(std::string target, WiFiRadio::Snapshot snapshot, bool verifying,
                                std::optional<SceneNetworkChoice> manual);
    QCoro::Task<bool> processVerification(Verification verification, WiFiRadio::Snapshot snapshot);
    // The last look before the radio acts: is this join still wanted?
    struct JoinCircumstances {
        WiFiPreferences effective;
        std::optional<Uuid> wifiScene;
        std::int64_t choiceRevision = 0;
        bool verifying = false;
        bool reconnect = false;
        std::optional<SceneNetworkChoice> manual;
    };
    bool joinPermitted(const std::string& target, const WiFiRadio::Snapshot& snapshot,
                       const JoinCircumstances& noted);
    void locationChanged();
    bool locationUsable() const;
    const WiFiRule* decisionRule() const;
    void storeDocument(std::string_view key, const std::optional<std::string>& text, bool& unreadable);

    Services services_;
    bool firstPlatformLaunch_ = false;
    PlatformPreferences platform_{false};
    SceneResolution sceneState_;
    std::vector<std::string> wakeNames_;
    std::optional<SceneNetworkChoice> pendingChoice_;
    std::int64_t choiceRevision_ = 0;
    WiFiScanInterval disconnectedScanInterval_ = WiFiScanInterval::twentySeconds;
    WiFiPreferences preferences_{""};
    std::optional<std::string> current_;
    std::vector<std::string> nearby_;
    std::set<std::string> personalNetworks_;
    std::set<std::string> personalStarred_;
    std::int64_t passwordRevision_ = 0;
    std::set<std::string> missingPasswords_;
    std::optional<std::string> passwordNeededForSwitch_;
    std::optional<PasswordTarget> passwordTarget_;
    std::unique_ptr<WiFiActivityLog> activityLog_;
    std::optional<JoinFailure> lastJoinFailure_;
    WiFiDecision decision_ = WiFiDecision::inactive();
    ScanState scanState_ = ScanState::idle;
    std::optional<std::string> verificationMessage_;
    bool busy_ = false;
    std::unique_ptr<WiFiLocation> location_;
    std::set<std::int32_t> terminatedApplications_;
    bool inspecting_ = false;
    bool stopped_ = false;
    std::unique_ptr<EngineTimer> timer_;
    std::optional<QCoro::Task<void>> job_;
    // Set from the start of a pass until its job ends; the task object may
    // outlive it (tasks start at once, and a pass may end before it is stored).
    bool jobRunning_ = false;
    bool rerun_ = false;
    std::vector<QMetaObject::Connection> observations_;
    std::optional<std::string> lastSSID_;
    std::optional<std::string> observedConnection_;
    std::optional<std::set<std::string>> visibleRuleNetworks_;
    std::optional<Verification> verification_;
    // Counts every verification started or given up, so that a join started
    // for one that is gone publishes no outcome.
    std::int64_t verificationRevision_ = 0;
    // The verification message says that it waits.
    bool verificationWaits_ = false;
    std::unique_ptr<EngineTimer> pauseTimer_;
    std::map<std::string, ReferenceDate> failedUntil_;
    std::set<std::string> ready_;
    std::set<std::string> lastVisible_;
    std::optional<ReferenceDate> lastScanTime_;
    // The stored documents did not decode and were not copied aside yet.
    bool platformUnreadable_ = false;
    bool preferencesUnreadable_ = false;
};

}  // namespace tovrin
