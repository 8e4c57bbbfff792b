#pragma once
// The spine of the application: owns every long-lived model and controller,
// wires them at launch, keeps the panel model in step with the settings and
// the live state, and shuts everything down in a fixed order on quit.
//
// Everything that changes what the sleep manager holds runs as an operation
// on one serial chain: each waits for the one queued before it, and two never
// interleave, although other main-thread work runs while one waits. QCoro
// tasks start at once, so the chain stores factories and one runner, started
// by a queued call, makes and awaits them in turn: nothing runs inside
// enqueue. An operation never enqueues and awaits another.
//
// Main thread only. Hooks handed to other objects hold the delegate weakly.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "Tovrin/Shell/AgentActivityWatching.hpp"
#include "Tovrin/Workspace/AgentSettingsModel.hpp"
#include "Tovrin/Shell/ClamshellPort.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/PhoneLink/PhoneAnswer.hpp"
#include "Tovrin/Shell/PowerAssertion.hpp"
#include "Tovrin/Shell/SessionTimer.hpp"
#include "Tovrin/Tray/TrayIcon.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/AppState.hpp"
#include "TovrinModel/PlatformObservations.hpp"
#include "TovrinModel/SleepManager.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinPlatform/LoginItemService.hpp"
#include "TovrinPlatform/PowerAssertionBackend.hpp"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#endif

namespace tovrin {

class AgentSettingsWindowController;

// What the delegate is built over; chosen once at start-up.
struct AppFacilities {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<SystemLog> log;
    std::shared_ptr<PowerAssertionBackend> powerBackend;
    std::shared_ptr<ClamshellPort> clamshell;
    std::shared_ptr<AgentActivityWatching> watcher;
    std::shared_ptr<TrayIcon> trayIcon;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<LoginItemService> loginItem;
    std::shared_ptr<ProcessInspector> processes;
    // None: location reads as unavailable to the Wi-Fi engine.
    std::shared_ptr<LocationManager> location;
    // What the Tailscale keeper drives, and the machine's wake (may be null).
    std::shared_ptr<TailscaleClient> tailscaleClient;
    std::shared_ptr<WakeNotifier> wake;
    // The Wi-Fi engine's radio (none: it never scans), its password store and
    // the running applications (none: unknown).
    std::shared_ptr<WiFiRadio> wifiRadio;
    std::shared_ptr<const WiFiPasswordStore> wifiPasswords;
    std::shared_ptr<RunningApplications> applications;
    // Takes the user to where the privileged helper is enabled.
    std::function<void()> openHelperSettings = [] {};
    // Ends the event loop once everything is released.
    std::function<void()> terminate;
    // The countdown's tick; tests shorten it.
    std::chrono::milliseconds timerInterval = std::chrono::seconds(1);
};

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<QCoro::Task<void>()>;

    static constexpr std::string_view revokedError = "配对已撤销。";
    static constexpr std::string_view invalidWakeError = "无效的唤醒模式。";
    static constexpr std::string_view invalidDurationError = "无效的时长。";
    static constexpr std::string_view invalidWiFiError = "无效的 Wi-Fi 模式。";
    static constexpr std::string_view deletedRuleSetError = "该规则集已被删除。";
    static constexpr std::string_view invalidTailscaleError = "无效的 Tailscale 模式。";

    // Builds the fields; starts nothing.
    explicit AppDelegate(AppFacilities facilities, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence.
    void applicationDidFinishLaunching();
    // Another start of the application asked this one to show itself.
    void applicationShouldHandleReopen();
    // The one way to quit: releases everything, then, after every operation
    // queued before it and the final stop of the sleep manager, terminates.
    // Repeats while quitting are ignored.
    void requestQuit();
    bool isQuitting() const { return quitting_; }

    // Appends an operation to the chain and returns at once.
    void enqueue(Operation operation);

    // Operations of the chain.
    QCoro::Task<void> selectMode(AwakeMode mode);
    QCoro::Task<void> applyMode(AwakeMode mode, bool restartCountdown, bool userInitiated);
    QCoro::Task<void> applyForAgentActivity(bool userInitiated);
    QCoro::Task<void> reapplyCurrentMode();
    QCoro::Task<void> toggleClamshell();
    QCoro::Task<void> toggleDisplaySleep();
    QCoro::Task<void> agentActivityChanged();
    QCoro::Task<void> recoverFromCrashIfNeeded();
    // One phone command; called only from within the chain.
    QCoro::Task<std::optional<std::string>> applyMobile(RemoteCommand command);

    // Not on the chain.
    void selectDuration(KeepDuration duration);
    void updateWatcher(AwakeMode mode);
    void syncModel();
    void syncSceneWake();
    void updatePlugins();
    AgentActivityUI currentActivity() const;
    ComputerStatus snapshot();

    AppState& state() { return state_; }
    CardModel& model() { return *model_; }
    WiFiController& wifi() { return *wifi_; }
    SessionTimer& timer() { return *timer_; }
    PowerAssertion& power() { return *power_; }
    PowerAssertion& scenePower() { return *scenePower_; }
    AgentSettingsModel& agentSettings() { return *agentSettings_; }
    bool clamshellDegraded() const { return clamshellDegraded_; }
    // Operations queued and not yet started.
    std::size_t pendingOperations() const { return queue_.size(); }
    // No operation runs or waits.
    bool chainIdle() const { return !chainRunning_; }

private:
    void wireUI();
    void wireAgentSettings();
    void startMobileControl();
    SleepManager& manager();
    SleepConfig configuration() const;
    std::vector<std::string> agentNames() const;

    QCoro::Task<void> runChain();
    void queueAgentChange();
    // Remembers an automatic attempt that failed or left the switch unconfirmed.
    void noteAttempt(bool userInitiated, SleepConfig config, bool failed);
    QCoro::Task<void> finalStop();
    QCoro::Task<std::optional<std::string>> mobileApply(RemoteCommand command, PhoneLinkHost::StillValid stillValid);
    QCoro::Task<void> mobileOperation(RemoteCommand command, PhoneLinkHost::StillValid stillValid,
                                      std::shared_ptr<PhoneAnswer> answer);
    // Reads the network the phone's status names into `phoneNetwork_`: the
    // radio's, while location access allows it, else none.
    QCoro::Task<void> readPhoneNetwork();
    // Starts a read unless one runs.
    void refreshPhoneNetwork();

    AppFacilities facilities_;
    AppState state_;
    std::shared_ptr<PowerAssertion> power_;
    std::set<PlatformFeature> runningPlugins_;
    std::shared_ptr<PowerAssertion> scenePower_;
    std::shared_ptr<ClamshellPort> clamshell_;
    std::unique_ptr<SleepManager> manager_;
    SessionTimer* timer_;
    std::shared_ptr<AgentActivityWatching> watcher_;
    CardModel* model_;
    WiFiController* wifi_;
    bool showingAgentStatus_ = false;
    AgentSettingsModel* agentSettings_;
    // The agent settings window, made when first asked for.
    std::unique_ptr<AgentSettingsWindowController> agentWindow_;
    std::deque<Operation> queue_;
    bool chainRunning_ = false;
    bool clamshellDegraded_ = false;
    bool quitting_ = false;
    // An agent change waits on the chain; later changes fold into it, since
    // it reads the watcher when it runs.
    bool agentChangeQueued_ = false;
    // The configuration whose automatic application last failed or left the
    // switch unconfirmed: agent changes do not try it again (each attempt may
    // ask for the administrator password). A user action clears it.
    std::optional<SleepConfig> refusedAutomaticConfig_;
    // The network last read for the phone. The snapshot must answer at once
    // while the radio answers later, so a snapshot gives the name last read
    // and starts the next read; a command's reply waits for a fresh one.
    std::optional<std::string> phoneNetwork_;
    // Reads started, and those still running; only the newest one's answer is kept.
    std::uint64_t phoneNetworkReads_ = 0;
    int phoneNetworkReadsRunning_ = 0;
};

// The step nearest to `value`; on a tie the earlier step; an empty list
// gives the value itself.
std::int64_t nearestGraceStep(std::int64_t value, const std::vector<std::int64_t>& steps);

}  // namespace tovrin
