// The Wi-Fi engine inside the application: a "Wait for Agent" rule waits
// while a fake orvane reports a working agent and joins once it reports
// none; the agent watcher runs exactly while the engine needs it; a
// keep-awake scene holds the scene assertion on mains power only.

#include "ShellTestSupport.hpp"
#include "WiFiPreferencesTesting.hpp"

#include "Tovrin/Shell/AgentActivityWatcher.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace tovrin {
namespace {

using namespace shelltesting;
using testing::eventually;
using namespace std::chrono_literals;

// The real watcher, noting whether it runs.
class NotingWatcher final : public AgentActivityWatching {
public:
    // Takes a share of the real watcher and passes calls on to it, so the engine reacts to genuine
    // readings of the script while a test can still see from outside whether it was started.
    explicit NotingWatcher(std::shared_ptr<AgentActivityWatcher> inner) : inner_(std::move(inner)) {}
    // The flag is set before the call goes on, so a change reported from within the inner start
    // would already find running true.
    void start() override
    {
        running = true;
        inner_->start();
    }
    void stop() override
    {
        running = false;
        inner_->stop();
    }
    const std::vector<RunningTask>& runningTasks() const override { return inner_->runningTasks(); }
    bool isAvailable() const override { return inner_->isAvailable(); }
    std::optional<WallClock::time_point> graceEndsAt() const override { return inner_->graceEndsAt(); }
    double graceTotal() const override { return inner_->graceTotal(); }
    std::optional<bool> idleForWiFi() const override { return inner_->idleForWiFi(); }
    void setGraceMinutes(std::int64_t minutes) override { inner_->setGraceMinutes(minutes); }
    void setOnChange(std::function<void()> onChange) override { inner_->setOnChange(std::move(onChange)); }

    // Follows the last start() or stop() received here. It says nothing of whether the script is
    // being run at this moment.
    bool running = false;

private:
    std::shared_ptr<AgentActivityWatcher> inner_;
};

// Returns void because ASSERT_TRUE needs that. A file that cannot be opened ends this helper with
// a recorded failure, but the caller carries on.
void write(const QString& path, const std::string& text)
{
    QFile file(path);
    // Truncate matters when a shorter answer replaces a longer one: the empty session list would
    // otherwise be followed by the tail of the working one.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// Adds the Wi-Fi fakes and the script's folder to the plain shell. The fakes are held by shared
// pointer, so a test can change them after the application has taken its share.
struct EngineShell : Shell {
    QTemporaryDir folder;
    std::shared_ptr<FakeWiFiRadio> radio = std::make_shared<FakeWiFiRadio>();
    std::shared_ptr<FakePowerSource> mains = std::make_shared<FakePowerSource>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    std::shared_ptr<NotingWatcher> noting;

    EngineShell()
    {
        // The fake orvane prints whatever the test left in "answer".
        const QString program = folder.path() + "/orvane";
        // The script runs cat afresh each time, so a rewritten answer counts from its next run.
        // The single quotes keep a path with spaces in one piece.
        write(program, "#!/bin/sh\ncat '" + (folder.path() + "/answer").toStdString() + "'\n");
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // An answer must be there before the script first runs, or cat would have nothing to
        // print.
        report(true);
        AgentActivityWatcher::Options options;
        options.executable = program.toStdString();
        options.interval = 100ms;
        noting = std::make_shared<NotingWatcher>(std::make_shared<AgentActivityWatcher>(options));
    }

    // Changes only the file. The engine hears of it after the watcher has run the script again,
    // which is why tests wait with eventually() after calling this.
    void report(bool working)
    {
        write(folder.path() + "/answer",
              working ? R"({"sessions":[{"sessionKey":"codex:1","provider":"codex","status":"Working"}]})"
                      : R"({"sessions":[]})");
    }

    AppDelegate& start(const WiFiPreferences& preferences)
    {
        const std::string text = *coding::encodeDocument(preferences);
        // Both documents go into the defaults before the application is built, so it starts with
        // them in place.
        defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
        // No feature of its own needs the watcher.
        const std::string platform = *coding::encodeDocument(PlatformPreferences(false));
        defaults->setData(WiFiController::platformKey, UserDefaults::Data(platform.begin(), platform.end()));
        AppFacilities facilities;
        facilities.defaults = defaults;
        facilities.log = log;
        facilities.powerBackend = power;
        facilities.clamshell = clamshell;
        facilities.watcher = noting;
        facilities.trayIcon = status;
        facilities.alerts = alerts;
        facilities.loginItem = login;
        facilities.tailscaleClient = tailscale;
        facilities.location = location;
        // Counts quits instead of ending the test process.
        facilities.terminate = [this] { ++terminations; };
        facilities.timerInterval = 20ms;
        // The null stands where the password store goes: the one network in these tests is open.
        // The clock is left out, so the default one is used here.
        facilities.wifiRadio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{radio, nullptr, mains});
        app = std::make_unique<AppDelegate>(std::move(facilities));
        launch();
        // Access is granted in order: the status changes, the engine looks again, and the service
        // read is then answered with true.
        location->status = LocationAuthorizationStatus::authorizedAlways;
        app->wifi().location().refreshAccess();
        location->answerServiceReads(true);
        return *app;
    }

    bool logged(const std::string& prefix) const
    {
        // Calling rfind from position 0 makes this a test of how the line starts, so "Connection
        // confirmed|Office" also matches a line with more detail after it.
        const auto& entries = app->wifi().activityLog().entries();
        return std::any_of(entries.begin(), entries.end(), [&](const WiFiActivityLog::Entry& entry) {
            return (entry.event + "|" + entry.detail).rfind(prefix, 0) == 0;
        });
    }
};

TEST(WiFiEngineShell, AWaitForAgentRuleJoinsOnceTheAgentsAreIdle)
{
    EngineShell shell;
    shell.radio->scanAnswer = WiFiRadioReading{"wlan0", {{"Office", false, 60, ""}}, std::nullopt};
    shell.report(true);
    auto& app = shell.start(testing::officeRules(WiFiMode::waitForAgent, {"Office"}));
    EXPECT_TRUE(app.wifi().requiresAgentObservation());
    EXPECT_TRUE(shell.noting->running);
    // With no plugins active, only the engine's own need can be keeping the watcher running.
    EXPECT_TRUE(app.wifi().platform().plugins.empty());
    ASSERT_TRUE(eventually([&] { return shell.logged("Waiting to switch|Office · Office"); }));
    // Looked at only after the waiting line has appeared, so an empty list means the join was held
    // back, not that no decision had been made yet.
    EXPECT_TRUE(shell.radio->associations.empty());

    // No refresh is asked for: the join has to come from the watcher noticing the new answer by
    // itself.
    shell.report(false);
    ASSERT_TRUE(eventually([&] { return shell.logged("Connection confirmed|Office"); }));
    EXPECT_EQ(app.wifi().current(), "Office");

    // Force switching needs no agents: the watcher stops.
    app.wifi().selectMode(WiFiMode::force, false);
    EXPECT_FALSE(app.wifi().requiresAgentObservation());
    EXPECT_FALSE(shell.noting->running);
    app.requestQuit();
    ASSERT_TRUE(eventually([&] { return shell.terminations == 1; }));
}

TEST(WiFiEngineShell, AKeepAwakeSceneHoldsTheSceneAssertionOnMainsOnly)
{
    EngineShell shell;
    // Switching is off, which shows that scenes are judged whatever the Wi-Fi mode.
    auto& app = shell.start(testing::officeRules(WiFiMode::off, {"Office"}));
    PlatformScene desk("Desk");
    desk.keepAwake = true;
    desk.condition = PlatformCondition(PlatformPredicate::pluggedIn(true));
    app.wifi().saveScene(desk);
    // Checked without waiting, so saveScene() has to take the assertion before it returns.
    EXPECT_TRUE(app.scenePower().hasSystem());
    EXPECT_EQ(app.model().sceneWakeSources(), std::vector<std::string>{"Desk"});
    EXPECT_TRUE(shell.logged("Scene entered|Desk"));

    // Setting the answer announces nothing. The refresh below makes the engine read the power
    // source again.
    shell.mains->answer = false;
    app.wifi().refresh();
    EXPECT_FALSE(app.scenePower().hasSystem());
    EXPECT_TRUE(app.model().sceneWakeSources().empty());
    EXPECT_TRUE(shell.logged("Scene exited|Desk"));
    app.requestQuit();
    ASSERT_TRUE(eventually([&] { return shell.terminations == 1; }));
}

}  // namespace
}  // namespace tovrin
