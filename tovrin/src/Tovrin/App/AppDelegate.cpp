/*
 * Connects the card, the tray icon, the agent watcher, the Wi-Fi engine and the phone link to the
 * state that decides whether the computer is held awake. Changes that await the SleepManager are
 * queued with enqueue() and run one after another by runChain(), so two of them do not overlap;
 * lighter ones, such as a new duration, act at once. configuration() derives the wanted
 * SleepConfig from the stored state, the watcher and clamshellDegraded_, and syncModel() carries
 * the outcome to the card and the tray. Scenes hold the computer awake through a power assertion
 * of their own, outside that queue. Callbacks and coroutines keep a QPointer, since the object may
 * be destroyed before they run or resume.
 */
#include "Tovrin/App/AppDelegate.hpp"

#include "Tovrin/Workspace/AgentSettingsWindow.hpp"
#include "Tovrin/Shell/LoginItem.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinModel/Countdown.hpp"
#include "TovrinModel/SleepConfig.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovrin {

namespace {

// Wraps a ready answer in a task, for a callback that has to return one but has nothing to wait
// for.
QCoro::Task<std::optional<std::string>> answerAtOnce(std::optional<std::string> answer)
{
    co_return answer;
}

// The operation that does nothing: queued lambdas return it when the AppDelegate is gone, since
// they must hand runChain() a task in either case.
QCoro::Task<void> nothing()
{
    co_return;
}

// An exception_ptr cannot be looked into directly, so the error is thrown again here and caught by
// type. `error` must not be null: rethrowing a null pointer is undefined.
std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Picks the step with the smallest distance to `value`; without steps, `value` comes back as it
// is. With steps 5 and 10, 7 gives 5 (distance 2 against 3).
std::int64_t nearestGraceStep(std::int64_t value, const std::vector<std::int64_t>& steps)
{
    if (steps.empty()) {
        return value;
    }
    std::int64_t best = steps.front();
    for (auto step : steps) {
        // Strictly less, so on a tie the earlier step stays: 8 between 6 and 10 gives 6 when 6
        // comes first.
        if (std::llabs(step - value) < std::llabs(best - value)) {
            best = step;
        }
    }
    return best;
}

// power_ and scenePower_ are two assertions on one backend, so the mode and the scenes can each
// take and release their hold without ending the other's. The objects made with `this` as parent
// are deleted by Qt along with it.
AppDelegate::AppDelegate(AppFacilities facilities, QObject* parent)
    : QObject(parent),
      facilities_(std::move(facilities)),
      state_(facilities_.defaults),
      power_(std::make_shared<PowerAssertion>(facilities_.powerBackend)),
      scenePower_(std::make_shared<PowerAssertion>(facilities_.powerBackend)),
      clamshell_(facilities_.clamshell),
      timer_(new SessionTimer(facilities_.timerInterval, this)),
      watcher_(facilities_.watcher),
      model_(new CardModel(facilities_.defaults, facilities_.tailscaleClient, facilities_.wake, this)),
      wifi_(new WiFiController({.defaults = facilities_.defaults,
                                .processes = facilities_.processes,
                                .systemLog = facilities_.log,
                                .locationManager = facilities_.location,
                                .radio = facilities_.wifiRadio,
                                .passwords = facilities_.wifiPasswords,
                                .applications = facilities_.applications},
                               this)),
      agentSettings_(new AgentSettingsModel(this))
{
}

AppDelegate::~AppDelegate() = default;

// Created on first use and kept. It shares power_ and clamshell_ with this class, which is why
// snapshot() and noteAttempt() can read from those two what the manager has brought about.
SleepManager& AppDelegate::manager()
{
    if (!manager_) {
        manager_ = std::make_unique<SleepManager>(power_, clamshell_, facilities_.defaults, facilities_.log);
    }
    return *manager_;
}

// ---- launch -------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching()
{
    // The wiring comes first, so that the callbacks are in place before the engine, the plugins
    // and the watcher start and may call them.
    QPointer<AppDelegate> self(this);
    wireUI();
    wireAgentSettings();

    timer_->onTick = [self](double) {
        if (self) {
            self->syncModel();
        }
    };
    // Expiry takes the same road as the user choosing off, so it waits for a change still under
    // way instead of cutting into it.
    timer_->onExpire = [self] {
        if (self) {
            self->enqueue([self] { return self ? self->selectMode(AwakeMode::off) : nothing(); });
        }
    };
    // An assertion that failed while its service was late is taken again once
    // the service answers: the card then tells what is held.
    const auto retried = [self] {
        if (self) {
            self->syncModel();
        }
    };
    power_->onRetried = retried;
    scenePower_->onRetried = retried;

    wifi_->agentState = [self] { return self ? self->watcher_->idleForWiFi() : std::optional<bool>(); };
    wifi_->agentNames = [self] { return self ? self->agentNames() : std::vector<std::string>(); };
    // The new Wi-Fi mode may need the agents observed, or no longer need it, so the watcher is
    // judged again with the awake mode unchanged.
    wifi_->onModeChanged = [self] {
        if (self) {
            self->updateWatcher(self->state_.mode());
        }
    };
    model_->tailscale().onEvent = [self](const std::string& text) {
        if (self) {
            self->wifi_->activityLog().record("Tailscale", text);
        }
    };
    model_->tailscale().applyPreferredMode();
    wifi_->onSceneWake = [self](const std::vector<std::string>&) {
        if (self) {
            self->syncSceneWake();
            self->facilities_.trayIcon->setActive(self->model_->isHoldingAwake());
        }
    };
    wifi_->onPluginsChanged = [self] {
        if (self) {
            self->updatePlugins();
        }
    };
    // The tray icon's badge follows the network waiting for its password.
    connect(wifi_, &WiFiController::changed, this,
            [this] { facilities_.trayIcon->setPasswordNeeded(wifi_->passwordNeededForSwitch()); });

    startMobileControl();
    // The phone may ask at once: have the network's name ready, and follow
    // the location access.
    connect(&wifi_->location(), &WiFiLocation::accessChanged, this, [this] { refreshPhoneNetwork(); });
    updatePlugins();
    if (facilities_.wake) {
        connect(facilities_.wake.get(), &WakeNotifier::woke, wifi_, &WiFiController::woke);
    }
    wifi_->start();
    watcher_->setGraceMinutes(state_.graceMinutes());

    // The last idle state the Wi-Fi engine was told about; unknown counts as
    // a value of its own.
    auto lastIdle = std::make_shared<std::optional<std::optional<bool>>>();
    // Serves two listeners: the Wi-Fi engine, told only when it needs agents and the idle state
    // differs from the last one told, and the awake mode, queued at each change.
    watcher_->setOnChange([self, lastIdle] {
        if (!self) {
            return;
        }
        const auto idle = self->watcher_->idleForWiFi();
        // The outer optional is empty until the engine has been told something, so the first
        // report always passes. After that, idle, idle, unknown refreshes the engine for the first
        // and the third report only.
        if (self->wifi_->requiresAgentObservation() && (!lastIdle->has_value() || **lastIdle != idle)) {
            *lastIdle = idle;
            // The state is recorded before this call, so a change reported during the refresh with
            // the same idle state does not start another one.
            self->wifi_->refresh();
        }
        self->queueAgentChange();
    });

    clamshell_->registerAtLaunchIfNeeded(state_.preventClamshell());
    // Queued ahead of the launch mode below, so recovery has finished, or failed and been logged,
    // before a mode is applied.
    enqueue([self] { return self ? self->recoverFromCrashIfNeeded() : nothing(); });
    syncModel();
    if (wifi_->firstPlatformLaunch()) {
        facilities_.trayIcon->showCard();
    }
    const LaunchPlan plan = launchPlan(state_.mode());
    // Calls applyMode() and not selectMode(): the stored mode is not written again, and a failure
    // counts as automatic, which sets the clamshell request aside instead of switching the mode
    // off.
    enqueue([self, plan] { return self ? self->applyMode(plan.apply, plan.restartCountdown, false) : nothing(); });
}

void AppDelegate::applicationShouldHandleReopen()
{
    if (!facilities_.trayIcon->hasVisibleWindow()) {
        facilities_.trayIcon->showCard();
    }
}

// Mode, clamshell and display sleep go through the chain because they await the manager. The other
// actions finish within the call and run directly.
void AppDelegate::wireUI()
{
    QPointer<AppDelegate> self(this);
    model_->onSelectMode = [self](AwakeMode mode) {
        if (self) {
            self->enqueue([self, mode] { return self ? self->selectMode(mode) : nothing(); });
        }
    };
    model_->onSelectDuration = [self](KeepDuration duration) {
        if (self) {
            self->selectDuration(duration);
        }
    };
    model_->onToggleClamshell = [self] {
        if (self) {
            self->enqueue([self] { return self ? self->toggleClamshell() : nothing(); });
        }
    };
    model_->onToggleDisplaySleep = [self] {
        if (self) {
            self->enqueue([self] { return self ? self->toggleDisplaySleep() : nothing(); });
        }
    };
    model_->onToggleLoginItem = [self] {
        if (self) {
            auto& service = *self->facilities_.loginItem;
            // Toggles what the service reports now, not what the card shows, as the setting may
            // have changed elsewhere since the last sync.
            LoginItem::setEnabled(!service.isEnabled(), service, *self->facilities_.log);
            self->syncModel();
        }
    };
    model_->onObserveAgents = [self](bool observing) {
        if (self) {
            // Remembered as a reason of its own for updateWatcher(): the watcher keeps running
            // while the card shows agent status, even in a mode that does not need it.
            self->showingAgentStatus_ = observing;
            self->updateWatcher(self->state_.mode());
        }
    };
    model_->onOpenAgentSettings = [self] {
        if (self) {
            // Made at the first opening and kept, so later openings show the same window.
            if (!self->agentWindow_) {
                self->agentWindow_ = std::make_unique<AgentSettingsWindowController>(*self->agentSettings_);
            }
            self->agentWindow_->show();
        }
    };
    model_->onEnableHelper = [self] {
        if (self) {
            self->facilities_.openHelperSettings();
        }
    };
    model_->onQuit = [self] {
        if (self) {
            self->requestQuit();
        }
    };
}

// Brings the stored grace time onto one of the steps the settings offer, then follows changes.
// onChanged is set last, so the initial value does not pass through the handler.
void AppDelegate::wireAgentSettings()
{
    const auto snapped = nearestGraceStep(state_.graceMinutes(), agentSettings_->graceSteps());
    // Written back on every launch, changed or not.
    state_.setGraceMinutes(snapped);
    agentSettings_->setGraceMinutes(snapped);
    QPointer<AppDelegate> self(this);
    agentSettings_->onChanged = [self] {
        if (!self) {
            return;
        }
        const auto minutes = self->agentSettings_->graceMinutes();
        // A change has to reach the stored state for the next launch and the running watcher for
        // this one; the card is synced after both.
        self->state_.setGraceMinutes(minutes);
        self->watcher_->setGraceMinutes(minutes);
        self->syncModel();
    };
}

// ---- termination ------------------------------------------------------------

void AppDelegate::requestQuit()
{
    // Quitting happens once. The flag is not cleared again, so a second request cannot queue a
    // second finalStop().
    if (quitting_) {
        return;
    }
    quitting_ = true;
    model_->mobile().stop();
    model_->tailscale().stop();
    wifi_->stop();
    // The manager knows nothing of the scenes' assertion, so it is released here; the mode's own
    // is left to finalStop(), behind the operations already queued.
    scenePower_->setAssertions(false, false);
    timer_->cancel();
    watcher_->stop();
    QPointer<AppDelegate> self(this);
    enqueue([self] { return self ? self->finalStop() : nothing(); });
}

QCoro::Task<void> AppDelegate::finalStop()
{
    QPointer<AppDelegate> self(this);
    // A change that finished after the quit request may have started one.
    timer_->cancel();
    // Terminating waits for this, so that the manager has finished its stop before the process
    // goes.
    co_await manager().stop();
    if (self && self->facilities_.terminate) {
        self->facilities_.terminate();
    }
}

// ---- the chain ----------------------------------------------------------------

void AppDelegate::enqueue(Operation operation)
{
    // Appends the operation and starts the runner if none is active. chainRunning_ is set here and
    // not in runChain(), so a second call before the timer fires only appends and does not start a
    // second runner.
    queue_.push_back(std::move(operation));
    if (chainRunning_) {
        return;
    }
    chainRunning_ = true;
    QPointer<AppDelegate> self(this);
    // A zero timer starts the chain from the event loop, so an operation never begins inside the
    // caller, which may be in the middle of a model or watcher callback.
    QTimer::singleShot(0, this, [self] {
        if (self) {
            // The runner goes on by itself once started.
            (void)self->runChain();
        }
    });
}

// Awaits each operation to its end, suspensions included, before taking the next. Operations
// queued meanwhile are found by the loop's next check.
QCoro::Task<void> AppDelegate::runChain()
{
    QPointer<AppDelegate> self(this);
    while (self && !self->queue_.empty()) {
        // Moved into a local and removed before it runs: the queue may grow during the await, and
        // the closure with its captures has to live until its task is done.
        Operation operation = std::move(self->queue_.front());
        self->queue_.pop_front();
        std::exception_ptr failure;
        try {
            co_await operation();
        } catch (...) {
            failure = std::current_exception();
        }
        // Operations do not fail; should one throw, the chain goes on.
        if (failure && self) {
            self->facilities_.log->write("Tovrin: operation failed: " + describe(failure));
        }
    }
    if (self) {
        // Nothing is awaited between finding the queue empty and this line, so no operation can
        // slip in unseen; the next enqueue() starts a new runner.
        self->chainRunning_ = false;
    }
}

// Computed afresh from the present state at each call. clamshellDegraded_ drops the clamshell
// request without touching the stored preference: with preventClamshell on, the first attempt asks
// for it, and a retry after setting the flag does not.
SleepConfig AppDelegate::configuration() const
{
    const bool awake = shouldStayAwake(state_.mode(), !watcher_->runningTasks().empty(),
                                       watcher_->graceEndsAt().has_value());
    return desiredSleepConfig(awake, state_.allowDisplaySleep(), state_.preventClamshell() && !clamshellDegraded_);
}

// A choice by the user clears both memories of earlier failures, so the full configuration is
// tried again, clamshell included.
QCoro::Task<void> AppDelegate::selectMode(AwakeMode mode)
{
    state_.setMode(mode);
    clamshellDegraded_ = false;
    refusedAutomaticConfig_.reset();
    co_await applyMode(mode, true, true);
}

// Puts a mode into effect. When applying always fails, the origin decides: after a user's choice
// the mode and the clamshell preference are switched off in the stored state and the manager is
// stopped; otherwise the stored settings stay and a second attempt goes without the clamshell
// request.
QCoro::Task<void> AppDelegate::applyMode(AwakeMode mode, bool restartCountdown, bool userInitiated)
{
    QPointer<AppDelegate> self(this);
    // Before the switch, because configuration() reads running tasks and grace from the watcher,
    // which has to be started for agentOnly.
    updateWatcher(mode);
    switch (mode) {
    case AwakeMode::off:
        timer_->cancel();
        co_await manager().stop();
        if (self) {
            self->syncModel();
        }
        co_return;
    case AwakeMode::agentOnly:
        // Only always has a countdown; one left over from it would expire later and switch this
        // mode off.
        timer_->cancel();
        watcher_->setGraceMinutes(state_.graceMinutes());
        co_await applyForAgentActivity(userInitiated);
        if (self) {
            self->syncModel();
        }
        co_return;
    case AwakeMode::always:
        break;
    }

    // The failure is only noted in the handler, because C++ does not allow co_await inside a catch
    // block and both answers to it have to await.
    bool failed = false;
    try {
        co_await manager().apply(configuration());
    } catch (...) {
        failed = true;
    }
    // The object may have been destroyed during the await, so no member may be touched before this
    // check.
    if (!self) {
        co_return;
    }
    if (failed && userInitiated) {
        state_.setMode(AwakeMode::off);
        state_.setPreventClamshell(false);
        timer_->cancel();
        co_await manager().stop();
        if (self) {
            self->syncModel();
        }
        co_return;
    }
    if (failed) {
        // Set before the retry, because configuration() reads it there.
        clamshellDegraded_ = true;
        try {
            co_await manager().apply(configuration());
        } catch (...) {
            // The retry's failure is ignored.
        }
        if (!self) {
            co_return;
        }
    }
    if (restartCountdown) {
        timer_->start(seconds(state_.selectedDuration()));
    }
    syncModel();
}

// Applies what agent activity calls for now: stop when nothing is wanted, otherwise apply, with
// one retry lacking the clamshell request. Each outcome is passed to noteAttempt(), which decides
// whether a later activity change may try the same again.
QCoro::Task<void> AppDelegate::applyForAgentActivity(bool userInitiated)
{
    QPointer<AppDelegate> self(this);
    // Kept in a local: activity may change during the await, and noteAttempt() must be told the
    // configuration that was tried, not the one wanted afterwards.
    const SleepConfig config = configuration();
    if (config == SleepConfig::inactive) {
        co_await manager().stop();
        if (self) {
            self->noteAttempt(userInitiated, config, false);
        }
        co_return;
    }
    bool failed = false;
    try {
        co_await manager().apply(config);
    } catch (...) {
        failed = true;
    }
    if (!self) {
        co_return;
    }
    if (!failed) {
        noteAttempt(userInitiated, config, false);
        co_return;
    }
    // Either branch makes the next configuration() leave out the clamshell request. After a user's
    // action the stored preference itself goes off; after an automatic change it survives and is
    // only set aside.
    if (userInitiated) {
        state_.setPreventClamshell(false);
    } else {
        clamshellDegraded_ = true;
    }
    // Computed again rather than edited, so it also takes in agent activity that changed during
    // the first attempt.
    const SleepConfig retry = configuration();
    bool retryFailed = false;
    try {
        co_await manager().apply(retry);
    } catch (...) {
        // The retry's failure is ignored, but remembered against repeats.
        retryFailed = true;
    }
    if (self) {
        self->noteAttempt(userInitiated, retry, retryFailed);
    }
}

// Remembers an automatic configuration that failed or left a clamshell write unconfirmed, so that
// activity changes do not repeat it. Say the retry without clamshell fails: while agents keep
// working, the same configuration is wanted and skipped; once they and the grace time end,
// inactive is wanted, differs, and is carried out. An action by the user, or an automatic attempt
// without such trouble, forgets it.
void AppDelegate::noteAttempt(bool userInitiated, SleepConfig config, bool failed)
{
    if (!userInitiated && (failed || clamshell_->hasUnconfirmedWrite())) {
        refusedAutomaticConfig_ = config;
    } else {
        refusedAutomaticConfig_.reset();
    }
}

// Applies a changed preference under the mode already chosen, leaving the countdown alone. When
// off there is nothing to apply: the stored preference counts from the next mode on.
QCoro::Task<void> AppDelegate::reapplyCurrentMode()
{
    QPointer<AppDelegate> self(this);
    switch (state_.mode()) {
    case AwakeMode::off:
        co_return;
    case AwakeMode::agentOnly:
        co_await applyForAgentActivity(true);
        co_return;
    case AwakeMode::always:
        break;
    }
    bool failed = false;
    try {
        co_await manager().apply(configuration());
    } catch (...) {
        failed = true;
    }
    if (self && failed) {
        state_.setPreventClamshell(false);
    }
}

QCoro::Task<void> AppDelegate::toggleClamshell()
{
    QPointer<AppDelegate> self(this);
    // Inverts what the card shows, not what is stored. With the preference on but degraded, the
    // card shows off, so a click stores on again and, with the flag cleared below, makes a new
    // attempt.
    state_.setPreventClamshell(!model_->preventClamshell());
    clamshellDegraded_ = false;
    refusedAutomaticConfig_.reset();
    co_await reapplyCurrentMode();
    if (self) {
        self->syncModel();
    }
}

QCoro::Task<void> AppDelegate::toggleDisplaySleep()
{
    QPointer<AppDelegate> self(this);
    state_.setAllowDisplaySleep(!state_.allowDisplaySleep());
    // A different display setting makes a different configuration, so an earlier refusal no longer
    // counts. clamshellDegraded_ stays, as this choice says nothing about the clamshell.
    refusedAutomaticConfig_.reset();
    co_await reapplyCurrentMode();
    if (self) {
        self->syncModel();
    }
}

// Merges bursts: while one operation waits its turn, further changes add none, because it reads
// the watcher only when it runs and so sees the latest state.
void AppDelegate::queueAgentChange()
{
    if (agentChangeQueued_) {
        return;
    }
    agentChangeQueued_ = true;
    QPointer<AppDelegate> self(this);
    enqueue([self] { return self ? self->agentActivityChanged() : nothing(); });
}

QCoro::Task<void> AppDelegate::agentActivityChanged()
{
    QPointer<AppDelegate> self(this);
    // Cleared before the first await, so a change arriving while this one is applied queues
    // another run instead of being lost.
    agentChangeQueued_ = false;
    if (state_.mode() == AwakeMode::agentOnly) {
        const SleepConfig wanted = configuration();
        // Without this check each activity change would repeat an attempt that has just failed.
        if (!refusedAutomaticConfig_ || *refusedAutomaticConfig_ != wanted) {
            co_await applyForAgentActivity(false);
        }
    }
    if (self) {
        self->syncModel();
    }
}

QCoro::Task<void> AppDelegate::recoverFromCrashIfNeeded()
{
    QPointer<AppDelegate> self(this);
    bool recovered = false;
    std::exception_ptr failure;
    try {
        recovered = co_await manager().recoverIfNeeded();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        facilities_.log->write("recover failed: " + describe(failure));
        // A failed recovery is logged and ends here, so the launch mode queued behind it still
        // gets applied.
        co_return;
    }
    if (recovered) {
        // Outside the chain, which goes on at once.
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->facilities_.alerts->inform(Strings::text("notify.recovered.title"),
                                                 Strings::text("notify.recovered.body"));
            }
        });
    }
}

// Outside always the duration is only stored, and applies when that mode is next chosen. No
// manager call is needed, so this stays outside the chain.
void AppDelegate::selectDuration(KeepDuration duration)
{
    state_.setSelectedDuration(duration);
    if (state_.mode() == AwakeMode::always) {
        timer_->start(seconds(duration));
    }
    syncModel();
}

// Runs the watcher as long as one reason remains: the mode, the Wi-Fi rules, the card showing
// agents, or the phone, whose snapshot lists them. Called again whenever one of these changes;
// start() and stop() are called without asking whether the watcher already runs.
void AppDelegate::updateWatcher(AwakeMode mode)
{
    const bool needed = mode == AwakeMode::agentOnly || wifi_->requiresAgentObservation() || showingAgentStatus_ ||
                        wifi_->platform().plugins.contains(PlatformFeature::devices);
    if (needed) {
        watcher_->start();
    } else {
        watcher_->stop();
    }
}

// ---- the model ----------------------------------------------------------------

std::vector<std::string> AppDelegate::agentNames() const
{
    std::vector<std::string> names;
    for (const auto& task : watcher_->runningTasks()) {
        names.push_back(task.name);
    }
    // std::unique removes only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b
    // and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The order sets the precedence: running tasks win over a grace period, and only without either
// does the watcher's availability decide.
AgentActivityUI AppDelegate::currentActivity() const
{
    if (!watcher_->runningTasks().empty()) {
        return AgentActivityUI::running(watcher_->runningTasks());
    }
    if (auto ends = watcher_->graceEndsAt()) {
        return AgentActivityUI::grace(*ends, watcher_->graceTotal());
    }
    return watcher_->isAvailable() ? AgentActivityUI::standby() : AgentActivityUI::unavailable();
}

// Pushes the whole state to the card and tray, and is called after each change rather than passing
// single values. The scenes go first and the tray last, because isHoldingAwake() is asked of the
// model once it is up to date.
void AppDelegate::syncModel()
{
    syncSceneWake();
    model_->setMode(state_.mode());
    model_->setSelectedDuration(state_.selectedDuration());
    model_->setAllowDisplaySleep(state_.allowDisplaySleep());
    // Shown as off while degraded, so the card tells what is requested; toggleClamshell() relies
    // on this.
    model_->setPreventClamshell(state_.preventClamshell() && !clamshellDegraded_);
    model_->setLaunchAtLogin(facilities_.loginItem->isEnabled());
    if (const auto& countdown = timer_->countdown()) {
        model_->setRemainingText(formatRemaining(countdown->remaining(Countdown::Clock::now())));
    } else {
        model_->setRemainingText(std::nullopt);
    }
    // Uses the stored preference without the degraded flag: the hint has to stay while a missing
    // approval is what keeps the request from working.
    model_->setShowHelperApprovalHint(state_.preventClamshell() &&
                                      clamshell_->currentHelperStatus() == HelperStatus::requiresApproval);
    model_->setAgentActivity(currentActivity());
    // Three cases: unknown, busy and idle. Busy lists the names, with a separator only between
    // them, as in "a, b".
    const auto idle = watcher_->idleForWiFi();
    if (!idle) {
        model_->setAgentMonitorText(Strings::text("panel.agent.unavailable"));
    } else if (!*idle) {
        std::string joined;
        for (const auto& name : agentNames()) {
            joined += (joined.empty() ? "" : ", ") + name;
        }
        model_->setAgentMonitorText(joined);
    } else {
        model_->setAgentMonitorText(Strings::text("panel.agent.standby"));
    }
    facilities_.trayIcon->setActive(model_->isHoldingAwake());
    facilities_.trayIcon->setPasswordNeeded(wifi_->passwordNeededForSwitch());
}

// Takes the scenes' assertion while at least one scene is a wake source, and names those scenes on
// the card.
void AppDelegate::syncSceneWake()
{
    std::vector<std::string> names;
    for (const auto& scene : wifi_->platform().scenes) {
        if (wifi_->sceneState().wakeSources().contains(scene.id)) {
            names.push_back(scene.name);
        }
    }
    scenePower_->setAssertions(!names.empty(), false);
    // The request may not have been granted. Without a real hold no scene is named; when a retry
    // succeeds, onRetried leads back here and the names appear.
    if (!scenePower_->hasSystem()) {
        names.clear();
    }
    // Set only on a difference, as this runs at each countdown tick through syncModel().
    if (names != model_->sceneWakeSources()) {
        model_->setSceneWakeSources(std::move(names));
    }
}

// Compares the enabled plugins with those started before and acts only on the differences: with
// tailscale running and only devices enabled, tailscale is stopped and devices restored, while an
// unchanged plugin is left alone.
void AppDelegate::updatePlugins()
{
    const auto enabled = wifi_->platform().plugins;
    auto reconcile = [&](PlatformFeature feature, auto start, auto stop) {
        const bool on = enabled.contains(feature);
        const bool running = runningPlugins_.contains(feature);
        if (on && !running) {
            start();
        } else if (!on && running) {
            stop();
        }
    };
    reconcile(
        PlatformFeature::tailscale, [this] { model_->tailscale().start(); }, [this] { model_->tailscale().stop(); });
    reconcile(
        PlatformFeature::devices, [this] { model_->mobile().restore(); }, [this] { model_->mobile().stop(); });
    runningPlugins_ = enabled;
    // The devices plugin is one of the reasons to watch agents, so the watcher is judged again.
    updateWatcher(state_.mode());
}

// ---- the phone ------------------------------------------------------------------

void AppDelegate::startMobileControl()
{
    QPointer<AppDelegate> self(this);
    auto& host = model_->mobile();
    host.snapshot = [self] { return self ? self->snapshot() : ComputerStatus(ReferenceClock::now()); };
    host.apply = [self](RemoteCommand command, PhoneLinkHost::StillValid stillValid) {
        if (!self) {
            return answerAtOnce(std::string(PhoneLinkHost::notReadyError));
        }
        return self->mobileApply(std::move(command), std::move(stillValid));
    };
}

// Builds the phone's view without waiting, so the network's name comes from the last finished
// read.
ComputerStatus AppDelegate::snapshot()
{
    ComputerStatus status(ReferenceClock::now());
    status.awake = std::string(rawValue(model_->mode()));
    // Either hold counts: the mode's own or the scenes'.
    status.holding = power_->hasSystem() || scenePower_->hasSystem();
    status.duration = std::string(rawValue(model_->selectedDuration()));
    status.agentIdle = watcher_->idleForWiFi();
    status.agents = agentNames();
    const WiFiPreferences effective = wifi_->effectivePreferences();
    status.wifi = std::string(rawValue(effective.mode));
    // The network's name only while location access allows it, checked now.
    status.ssid = wifi_->location().isAuthorized() ? phoneNetwork_ : std::nullopt;
    // Starts a new read for later snapshots; this one has already taken its name.
    refreshPhoneNetwork();
    status.set = effective.selectedID;
    for (const auto& set : wifi_->preferences().sets) {
        status.sets.push_back(RemoteRuleSet{set.id, set.name});
    }
    status.tailscale = std::string(rawValue(model_->tailscale().mode()));
    status.vpn = title(model_->tailscale().state());
    return status;
}

// Sends a phone command through the same chain as the card's actions and waits for its answer. The
// shared PhoneAnswer links the two coroutines, so the reply may have to wait behind operations
// queued earlier.
QCoro::Task<std::optional<std::string>> AppDelegate::mobileApply(RemoteCommand command,
                                                                 PhoneLinkHost::StillValid stillValid)
{
    auto answer = std::make_shared<PhoneAnswer>();
    QPointer<AppDelegate> self(this);
    enqueue([self, command, stillValid, answer] {
        if (!self) {
            answer->give(std::string(PhoneLinkHost::notReadyError));
            return nothing();
        }
        return self->mobileOperation(command, stillValid, answer);
    });
    std::optional<std::string> result = co_await answer->wait();
    // The snapshot that goes with the reply names the network as it is now.
    if (self) {
        co_await self->readPhoneNetwork();
    }
    co_return result;
}

// Skips when a read is already under way. mobileApply() calls readPhoneNetwork() directly instead,
// because its reply needs a read begun after the command.
void AppDelegate::refreshPhoneNetwork()
{
    if (phoneNetworkReadsRunning_ == 0) {
        // Runs on by itself; the answer lands in phoneNetwork_.
        (void)readPhoneNetwork();
    }
}

QCoro::Task<void> AppDelegate::readPhoneNetwork()
{
    QPointer<AppDelegate> self(this);
    // Numbers the reads so that only the latest may store its result. If reads 4 and 5 overlap and
    // 4 ends last, 4 no longer matches and is dropped. Counting before the access check matters
    // too: a read finding access withdrawn also outdates those still running, which then cannot
    // bring the name back.
    const std::uint64_t read = ++phoneNetworkReads_;
    if (!wifi_->location().isAuthorized() || !facilities_.wifiRadio) {
        phoneNetwork_.reset();
        co_return;
    }
    ++phoneNetworkReadsRunning_;
    // A copy of its own keeps the radio alive through the await, even if the AppDelegate goes
    // meanwhile.
    const std::shared_ptr<WiFiRadio> radio = facilities_.wifiRadio;
    std::optional<std::string> network = co_await radio->current(std::string());
    if (!self) {
        co_return;
    }
    --phoneNetworkReadsRunning_;
    if (read == phoneNetworkReads_) {
        phoneNetwork_ = std::move(network);
    }
}

// Runs one phone command in the chain and gives the answer on each way out, as mobileApply() is
// waiting for it.
QCoro::Task<void> AppDelegate::mobileOperation(RemoteCommand command, PhoneLinkHost::StillValid stillValid,
                                               std::shared_ptr<PhoneAnswer> answer)
{
    // Checked when the command's turn comes, not when it arrived.
    if (!stillValid || !stillValid()) {
        answer->give(std::string(revokedError));
        co_return;
    }
    std::optional<std::string> result;
    try {
        result = co_await applyMobile(std::move(command));
    } catch (...) {
        // Answers the phone first, then throws on, so that runChain() logs the error.
        answer->give(std::string(PhoneLinkHost::notReadyError));
        throw;
    }
    answer->give(std::move(result));
}

// Returns nothing on success and an error text otherwise. It already runs inside the chain, so it
// awaits selectMode() directly: queueing that and waiting for it would wait behind itself.
QCoro::Task<std::optional<std::string>> AppDelegate::applyMobile(RemoteCommand command)
{
    switch (command.kind()) {
    case RemoteCommand::Kind::wake: {
        const auto mode = awakeModeFromRawValue(command.text());
        if (!mode) {
            co_return std::string(invalidWakeError);
        }
        // Choosing the current mode again would restart its countdown, so a repeated command
        // changes nothing.
        if (*mode != state_.mode()) {
            co_await selectMode(*mode);
        }
        co_return std::nullopt;
    }
    case RemoteCommand::Kind::duration: {
        const auto chosen = keepDurationFromRawValue(command.text());
        if (!chosen) {
            co_return std::string(invalidDurationError);
        }
        // Likewise, the same duration must not start the running countdown anew.
        if (*chosen != state_.selectedDuration()) {
            selectDuration(*chosen);
        }
        co_return std::nullopt;
    }
    case RemoteCommand::Kind::wifi: {
        const auto mode = wifiModeFromRawValue(command.text());
        if (!mode) {
            co_return std::string(invalidWiFiError);
        }
        wifi_->selectMode(*mode, true);
        co_return std::nullopt;
    }
    case RemoteCommand::Kind::ruleSet: {
        const auto& sets = wifi_->preferences().sets;
        const Uuid id = command.ruleSetID();
        // Looked up among the present sets, because the phone may choose from an older snapshot in
        // which a since deleted set was still listed.
        const bool exists = std::any_of(sets.begin(), sets.end(), [&](const WiFiRuleSet& set) { return set.id == id; });
        if (!exists) {
            co_return std::string(deletedRuleSetError);
        }
        wifi_->selectRuleSet(id, true);
        co_return std::nullopt;
    }
    case RemoteCommand::Kind::tailscale: {
        if (!wifi_->platform().plugins.contains(PlatformFeature::tailscale)) {
            co_return Strings::text("wifi.Plugin disabled");
        }
        const auto mode = tailscaleModeFromRawValue(command.text());
        if (!mode) {
            co_return std::string(invalidTailscaleError);
        }
        model_->tailscale().select(*mode);
        co_return std::nullopt;
    }
    case RemoteCommand::Kind::read:
        break;
    }
    // read: the reply carries the snapshot.
    co_return std::nullopt;
}

}  // namespace tovrin
