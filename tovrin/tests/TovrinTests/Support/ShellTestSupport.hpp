#pragma once
// The application delegate over fakes: a clamshell whose switch can be held
// until the test lets it go or made to fail, a scripted agent watcher,
// recording status item and alerts, in-memory settings and assertions.

#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "TailscaleTestSupport.hpp"
#include "Tovrin/App/AppDelegate.hpp"
#include "TovrinModel/ClamshellError.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <QCoreApplication>
#include <QCoroTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tovrin::shelltesting {

using namespace std::chrono_literals;

class FakeClamshell final : public ClamshellPort {
public:
    // What the system reports.
    std::optional<bool> disabled = false;
    // While set, a switch waits for the test to clear it.
    bool hold = false;
    // Switching sleep off fails; with failEnable switching it on fails too.
    bool failDisable = false;
    bool failEnable = false;
    // Whether an earlier switch may or may not have taken effect.
    bool unconfirmed = false;
    HelperStatus helperStatus = HelperStatus::enabled;
    // Every switch asked for, in order, and how many are under way.
    std::vector<bool> calls;
    int inFlight = 0;
    std::vector<bool> registrations;

    std::optional<bool> systemSleepDisabled() override { return disabled; }
    bool hasUnconfirmedWrite() const override { return unconfirmed; }
    QCoro::Task<void> setDisabled(bool wanted) override
    {
        calls.push_back(wanted);
        ++inFlight;
        while (hold) {
            co_await QCoro::sleepFor(5ms);
        }
        --inFlight;
        if ((wanted && failDisable) || (!wanted && failEnable)) {
            throw ClamshellError::commandFailed(1);
        }
        disabled = wanted;
    }
    HelperStatus currentHelperStatus() override { return helperStatus; }
    void registerAtLaunchIfNeeded(bool preventClamshell) override { registrations.push_back(preventClamshell); }
};

class ScriptedWatcher final : public AgentActivityWatching {
public:
    bool started = false;
    int starts = 0;
    int stops = 0;
    std::vector<RunningTask> tasks;
    bool available = true;
    std::optional<WallClock::time_point> graceEnd;
    double grace = 0;
    std::optional<bool> idle = true;
    std::int64_t graceMinutes = -1;
    std::function<void()> onChange;

    void start() override
    {
        started = true;
        ++starts;
    }
    void stop() override
    {
        started = false;
        ++stops;
    }
    const std::vector<RunningTask>& runningTasks() const override { return tasks; }
    bool isAvailable() const override { return available; }
    std::optional<WallClock::time_point> graceEndsAt() const override { return graceEnd; }
    double graceTotal() const override { return grace; }
    std::optional<bool> idleForWiFi() const override { return idle; }
    void setGraceMinutes(std::int64_t minutes) override { graceMinutes = minutes; }
    void setOnChange(std::function<void()> change) override { onChange = std::move(change); }

    // A result as the real watcher delivers it: queued, then onChange.
    void report(std::vector<RunningTask> now)
    {
        tasks = std::move(now);
        idle = tasks.empty();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [this] { if (onChange) onChange(); }, Qt::QueuedConnection);
    }
};

class RecordingTrayIcon final : public TrayIcon {
public:
    bool active = false;
    int cards = 0;
    bool visibleWindow = false;
    std::optional<std::string> passwordNeeded;
    void setActive(bool value) override { active = value; }
    void setPasswordNeeded(std::optional<std::string> network) override { passwordNeeded = std::move(network); }
    void showCard() override { ++cards; }
    bool hasVisibleWindow() const override { return visibleWindow; }
};

class RecordingAlerts final : public AlertPresenter {
public:
    std::vector<std::pair<std::string, std::string>> shown;
    void inform(const std::string& message, const std::string& informative) override
    {
        shown.emplace_back(message, informative);
    }
};

struct Shell {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::shared_ptr<FakePowerAssertionBackend> power = std::make_shared<FakePowerAssertionBackend>();
    std::shared_ptr<FakeClamshell> clamshell = std::make_shared<FakeClamshell>();
    std::shared_ptr<ScriptedWatcher> watcher = std::make_shared<ScriptedWatcher>();
    std::shared_ptr<RecordingTrayIcon> status = std::make_shared<RecordingTrayIcon>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<FakeLoginItemService> login = std::make_shared<FakeLoginItemService>();
    std::shared_ptr<tailscaletesting::ScriptedTailscaleClient> tailscale =
        std::make_shared<tailscaletesting::ScriptedTailscaleClient>();
    // Location and the Wi-Fi radio, where a test gives them (none: no radio,
    // location unavailable).
    std::shared_ptr<LocationManager> location;
    std::shared_ptr<WiFiRadio> radio;
    int terminations = 0;
    int helperSettingsOpened = 0;
    std::unique_ptr<AppDelegate> app;

    Shell() { testing::ensureCoreApplication(); }

    // Builds the delegate over the fakes (settings as stored now).
    AppDelegate& make()
    {
        AppFacilities facilities;
        facilities.defaults = defaults;
        facilities.log = log;
        facilities.powerBackend = power;
        facilities.clamshell = clamshell;
        facilities.watcher = watcher;
        facilities.trayIcon = status;
        facilities.alerts = alerts;
        facilities.loginItem = login;
        facilities.tailscaleClient = tailscale;
        facilities.location = location;
        facilities.wifiRadio = radio;
        facilities.openHelperSettings = [this] { ++helperSettingsOpened; };
        facilities.terminate = [this] { ++terminations; };
        facilities.timerInterval = 20ms;
        app = std::make_unique<AppDelegate>(std::move(facilities));
        return *app;
    }

    // Launches and waits for the launch operations to finish.
    AppDelegate& launch()
    {
        if (!app) {
            make();
        }
        app->applicationDidFinishLaunching();
        settle();
        return *app;
    }

    // Waits until no operation runs or waits.
    void settle()
    {
        testing::eventually([this] { return app->chainIdle(); });
    }

    bool holdsSystem() const
    {
        return std::any_of(power->held.begin(), power->held.end(), [](const auto& held) {
            return held.type == PowerAssertionType::preventUserIdleSystemSleep;
        });
    }
    bool holdsDisplay() const
    {
        return std::any_of(power->held.begin(), power->held.end(), [](const auto& held) {
            return held.type == PowerAssertionType::preventUserIdleDisplaySleep;
        });
    }
};

}  // namespace tovrin::shelltesting
