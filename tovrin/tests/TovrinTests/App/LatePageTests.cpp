// Each service a workspace page calls, stopped (SIGSTOP: it keeps its name
// and answers nothing, as a busy or swapped-out service does), or alive but
// answering the page's method late or never (its Peer.Ping at once), while
// the page is open and the person uses it: the real facility object talks to
// a dbusmock service on a private bus, in the workspace as the card opens it.
// Meanwhile the main thread still answers: a second start of the real Tovrin,
// asking the one instance this test holds to show itself, hears it answer
// (it waits about 3 seconds for that), the workspace goes to another page and
// back, and the page says nothing against the service; a second use while
// the service has not answered sends it no second call. Once the service goes
// on (or its late answer comes), the page gets what it asked for, without a
// restart, and no error stays; one that never answers holds one reply, and
// gets no more calls as time goes on.
//
// Each case runs in a child process whose system and session buses are the
// private ones, so the facilities are built as the application builds them.

#include "DBusTestSupport.hpp"
#include "NetworkManagerWorld.hpp"
#include "ShellTestSupport.hpp"
#include "WorkspaceDesk.hpp"

#include "Common/ChildRun.hpp"
#include "Common/Eventually.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/PhoneLink/PhoneLinkSettings.hpp"
#include "Tovrin/Shell/Clamshell.hpp"
#include "Tovrin/Shell/SingleInstance.hpp"
#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/GeoClueLocationManager.hpp"
#include "TovrinPlatform/HelperRegistration.hpp"
#include "TovrinPlatform/NetworkManagerRadio.hpp"
#include "TovrinPlatform/PowerSource.hpp"
#include "TovrinPlatform/RunningApplications.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace tovrin {
namespace {

using namespace dbustesting;
using namespace std::chrono_literals;
using testing::eventually;

// ---- the child on private buses ------------------------------------------------------

constexpr const char* privateDesktopVariable = "TOVRIN_TEST_PRIVATE_DESKTOP";

// ---- the probe: a second start -----------------------------------------------------------

// What a second start says when the first answers in time.
const std::string answered = "Tovrin already runs, without a display, so it has no window to show.\n";

// While the person's use runs inside the instance's answer, keeps the
// instance's connections from being deleted under its feet: a use that runs
// the event loop would otherwise delete the one a second start left after
// waiting in vain, before the instance writes its answer to it. They are
// deleted once the answer is written.
class ConnectionsKept final : public QObject {
public:
    ConnectionsKept() { QCoreApplication::instance()->installEventFilter(this); }
    ~ConnectionsKept() override
    {
        QCoreApplication::instance()->removeEventFilter(this);
        for (const auto& connection : kept_) {
            if (connection) {
                connection->deleteLater();
            }
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::DeferredDelete && qobject_cast<QLocalSocket*>(watched) != nullptr) {
            kept_.emplace_back(watched);
            return true;
        }
        return false;
    }

private:
    std::vector<QPointer<QObject>> kept_;
};

// Holds the one instance in a runtime folder of its own, starts the real
// Tovrin as a second start there and runs the event loop until it has ended;
// what it said. `meanwhile` runs on this (the main) thread once the second
// start has asked the instance to show itself, before the instance answers:
// the start is judged while the person uses the page, so a use that holds
// the main thread longer than the start waits (about 3 seconds) leaves it
// without an answer, whatever the thread does after the use.
std::string secondStart(const std::function<void()>& meanwhile)
{
    QTemporaryDir runtime;
    if (!runtime.isValid()) {
        return "(no runtime folder)";
    }
    bool asked = false;
    std::unique_ptr<ConnectionsKept> kept;
    SingleInstance instance(runtime.path() + QStringLiteral("/tovrin"));
    const auto reopen = [&] {
        if (!std::exchange(asked, true)) {
            kept = std::make_unique<ConnectionsKept>();
            meanwhile();
        }
        return false;
    };
    if (instance.claim(reopen) != SingleInstance::Outcome::first) {
        return "(the instance could not be claimed: " + instance.error().toStdString() + ")";
    }
    QProcess second;
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    second.setProcessEnvironment(environment);
    second.start(TOVRIN_APP_BINARY, {});
    if (!second.waitForStarted(10000)) {
        return "(the second start did not start)";
    }
    if (!eventually([&] {
            if (asked) {
                kept.reset();  // the answer is written
            }
            return second.state() == QProcess::NotRunning;
        },
                    120s)) {
        second.kill();
        second.waitForFinished();
        return "(no end)";
    }
    if (!asked) {
        return "(the second start never asked)";
    }
    return second.readAllStandardError().toStdString();
}

// ---- what a page shows -------------------------------------------------------------------

// Whether a visible label or button under `root` reads `text` (a part of its text).
bool shows(const QWidget& root, const QString& text)
{
    for (auto* label : root.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().contains(text)) {
            return true;
        }
    }
    for (auto* button : root.findChildren<QAbstractButton*>()) {
        if (button->isVisible() && button->text().contains(text)) {
            return true;
        }
    }
    return false;
}

QWidget* pageOf(Workspace& workspace)
{
    auto* window = workspace.window() != nullptr ? workspace.window()->findChild<WorkspaceWindow*>() : nullptr;
    return window != nullptr ? window->page() : nullptr;
}

// Never answers: the user has answered already (the settings say "allowed").
class SilentQuestion final : public LocationQuestion {
public:
    void ask(std::optional<bool>, std::function<void(bool)>) override {}
};

// ---- the pages ---------------------------------------------------------------------------

enum class Trouble {
    stopped,  // SIGSTOP, let go on
    slow,     // alive, answers the page's method late (lateSeconds)
    never,    // alive, never answers the page's method
};

// One page of the workspace over the real facility that calls `service`.
class PageWorld {
public:
    virtual ~PageWorld() = default;
    // How the service answers in this case (set before `prepare`).
    void setTrouble(Trouble trouble) { trouble_ = trouble; }
    // Everything made, the service answering; false (and a failure) when not.
    virtual bool prepare(MockedDesktop& desktop) = 0;
    virtual MockService& service() = 0;
    virtual CardModel& model() = 0;
    virtual Workspace& workspace() = 0;
    // The page the case is about.
    virtual WorkspacePage page() const = 0;
    // What the person does that makes the page call the service.
    virtual void use() = 0;
    // What the page says against the service (missing, failed); empty: nothing.
    virtual std::string against() = 0;
    // The page has what it asked the service for.
    virtual bool served() = 0;
    // What the page holds, for a failure's message.
    virtual std::string state() { return {}; }
    // Waits, before the service goes on, for what a long stop brings about.
    virtual void whileStopped() {}
    // The method a late or never answering stand-in holds back, one of the
    // service's objects, and how many calls of it the person's use while the
    // service has not answered sends (0: not counted).
    virtual QString lateMethod() const = 0;
    virtual QString objectPath() const = 0;
    virtual int callsWhileLate() const { return 0; }
    // How late a slow stand-in answers `lateMethod`.
    virtual double lateSeconds() const { return 5; }

protected:
    Trouble trouble_ = Trouble::stopped;
};

// The Wi-Fi page over NetworkManager: opening the workspace scans, and the
// page lists what the scan found.
class WiFiPageWorld final : public PageWorld {
public:
    bool prepare(MockedDesktop& desktop) override
    {
        networkManager_.emplace(desktop.system, true,
                                QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/wifi_world.py"),
                                "org.freedesktop.NetworkManager", QString(), Answering::counting());
        EXPECT_TRUE(networkManager_->started());
        auto system = QDBusConnection::systemBus();
        const auto world = [&](const QString& method, const QVariantList& arguments) {
            auto message = QDBusMessage::createMethodCall("org.freedesktop.NetworkManager", "/org/freedesktop",
                                                          "org.freedesktop.DBus.Mock", method);
            message.setArguments(arguments);
            return system.call(message, QDBus::Block, 10000);
        };
        world("Script", {QString("scanDelay"), QVariant::fromValue(QDBusVariant(0.05))});
        const QString device =
            world("AddWiFi", {"dev_wlan0", "wlan0", 30u}).arguments().value(0).toString();
        world("AddAP", {device, "home", QByteArray("Home"), 0u, 0u, 0u, QVariant::fromValue(uchar(60)), QString()});
        desk_.emplace([](WiFiController::Services& services) {
            auto passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService),
                                                                 std::make_shared<InMemorySecretStore>());
            services.radio = std::make_shared<WiFiRadio>(
                WiFiRadio::Facilities{std::make_shared<NetworkManagerRadio>(QDBusConnection::systemBus(), services.systemLog),
                                      passwords, std::make_shared<FakePowerSource>()});
            services.passwords = passwords;
        });
        testing::allowLocation(*desk_->location, desk_->wifi);
        desk_->wifi.start();
        // The engine scans while someone looks.
        desk_->model.setWifiTab(WiFiWorkspaceTab::starred);
        desk_->open(WorkspacePage::wifi);
        if (!eventually([&] {
                const auto nearby = desk_->wifi.nearby();
                return std::find(nearby.begin(), nearby.end(), "Home") != nearby.end();
            })) {
            ADD_FAILURE() << "no first scan";
            return false;
        }
        desk_->workspace.window()->close();
        testing::processEvents();
        // A network the next scan finds, once NetworkManager answers.
        const QString cafe =
            world("AddAP", {device, "cafe", QByteArray("Cafe"), 0u, 0u, 0u, QVariant::fromValue(uchar(60)), QString()})
                .arguments()
                .value(0)
                .toString();
        return !cafe.isEmpty();
    }
    MockService& service() override { return *networkManager_; }
    QString lateMethod() const override { return "GetAllAccessPoints"; }
    QString objectPath() const override { return "/org/freedesktop"; }
    CardModel& model() override { return desk_->model; }
    Workspace& workspace() override { return desk_->workspace; }
    WorkspacePage page() const override { return WorkspacePage::wifi; }
    // The person opens the workspace again.
    void use() override { desk_->open(WorkspacePage::wifi); }
    std::string against() override
    {
        auto* page = pageOf(desk_->workspace);
        for (const char* text : {"Could not read Wi-Fi networks.", "NetworkManager"}) {
            // Never answered: the scan's own wait ends so, and says so truly.
            if (trouble_ == Trouble::never && std::string_view(text) == "Could not read Wi-Fi networks.") {
                continue;
            }
            if (page != nullptr && shows(*page, text)) {
                return text;
            }
        }
        return {};
    }
    bool served() override
    {
        auto* page = pageOf(desk_->workspace);
        return page != nullptr && shows(*page, "Cafe");
    }

private:
    std::optional<MockService> networkManager_;
    std::optional<testing::WorkspaceDesk> desk_;
};

// The condition editor of a scene over the engine, beside the workspace on
// the Scenes page: its running applications (the user's systemd manager) and
// its place picker (GeoClue).
class ConditionEditorWorld : public PageWorld {
public:
    CardModel& model() override { return desk_->model; }
    Workspace& workspace() override { return desk_->workspace; }
    WorkspacePage page() const override { return WorkspacePage::scenes; }

protected:
    // The workspace on the Scenes page and the editor over its engine.
    void openEditor(const std::function<void(WiFiController::Services&)>& give)
    {
        desk_.emplace(give);
        desk_->wifi.start();
        desk_->open(WorkspacePage::scenes);
        editor_ = std::make_unique<WiFiConditionEditor>(
            ConditionHandle{[this] { return scene_.condition; },
                            [this](PlatformCondition value) { scene_.condition = std::move(value); }},
            desk_->wifi);
        editor_->resize(560, 700);
        editor_->show();
        testing::processEvents();
    }
    void add(const char* kind)
    {
        auto* menu = editor_->findChild<QMenu*>("addConditionMenu");
        ASSERT_NE(menu, nullptr);
        auto* entry = menu->findChild<QAction*>(kind);
        ASSERT_NE(entry, nullptr) << kind;
        entry->trigger();
        testing::processEvents();
    }

    std::optional<testing::WorkspaceDesk> desk_;
    PlatformScene scene_{"Office"};
    // Goes before the engine; its place picker goes with it.
    std::unique_ptr<WiFiConditionEditor> editor_;
};

// The place picker's current location from GeoClue.
class PlacePickerWorld final : public ConditionEditorWorld {
public:
    bool prepare(MockedDesktop& desktop) override
    {
        geoClue_.emplace(desktop.system, true,
                         QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/geoclue_world.py"),
                         "org.freedesktop.GeoClue2", QString(), Answering::counting());
        EXPECT_TRUE(geoClue_->started());
        const std::string fix = gdbusCall(desktop.system.address(), "org.freedesktop.GeoClue2",
                                          "/org/freedesktop/GeoClue2/Manager", "org.freedesktop.GeoClue2.Mock.SetFix",
                                          {"47.37", "8.54", "30.0", QString::number(QDateTime::currentSecsSinceEpoch()), "0"});
        EXPECT_NE(fix, "");
        // The map's towns come from a local database, read once at the
        // first opening: read before, so the wait measured is GeoClue's.
        EXPECT_NE(defaultPlaceSearch()->towns(), nullptr);
        openEditor([this](WiFiController::Services& services) {
            services.defaults->setString(GeoClueLocationManager::authorizationKey, "allowed");
            auto manager = std::make_shared<GeoClueLocationManager>(
                QDBusConnection::systemBus(), services.defaults, std::make_shared<SilentQuestion>(),
                services.systemLog);
            QObject::connect(manager.get(), &LocationManager::locationFailed, manager.get(), [this] { ++failures_; });
            services.locationManager = manager;
        });
        desk_->wifi.location().refreshAccess();
        add("Location");
        // The person opens the place picker.
        auto* button = editor_->findChild<QAbstractButton*>("placeButton");
        EXPECT_NE(button, nullptr);
        if (button != nullptr) {
            QTest::mouseClick(button, Qt::LeftButton);
            testing::processEvents();
        }
        EXPECT_NE(picker(), nullptr);
        // Nothing asked GeoClue for a position yet: the picker will.
        EXPECT_FALSE(desk_->wifi.location().fix());
        return !::testing::Test::HasFailure();
    }
    MockService& service() override { return *geoClue_; }
    // Stopped, GeoClue answers nothing; slow or never, it answers what the
    // position is read by last: the Location's properties, read as the
    // started client reports one (Start's own answer tells only a refusal).
    QString lateMethod() const override { return trouble_ == Trouble::stopped ? "Start" : "GetAll"; }
    QString objectPath() const override { return "/org/freedesktop/GeoClue2/Manager"; }
    // Later than GeoClue counts as late (5 s), within the picker's own wait.
    double lateSeconds() const override { return 8; }
    void whileStopped() override
    {
        if (trouble_ == Trouble::never) {
            // The picker gives up after its own wait, and says so.
            EXPECT_TRUE(eventually(
                [this] {
                    auto* shown = picker();
                    return shown != nullptr && !shown->locating() && shown->notice() == "Location unavailable";
                },
                60s))
                << state();
        }
        // The request waits for GeoClue's answer, however late: it has not
        // run out of time meanwhile (its own limit is a minute).
        EXPECT_EQ(failures_, 0);
    }
    // The person asks for the current location.
    void use() override
    {
        auto* shown = picker();
        ASSERT_NE(shown, nullptr);
        auto* here = shown->findChild<QAbstractButton*>("useCurrentLocation");
        ASSERT_NE(here, nullptr);
        QTest::mouseClick(here, Qt::LeftButton);
        testing::processEvents();
    }
    WiFiPlacePicker* picker() const
    {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<WiFiPlacePicker*>(widget); found != nullptr && found->isVisible()) {
                return found;
            }
        }
        return nullptr;
    }
    std::string against() override
    {
        auto* shown = picker();
        if (shown == nullptr || !shown->notice()) {
            return {};
        }
        // Never answered: the picker's own wait ends so.
        if (trouble_ == Trouble::never && *shown->notice() == "Location unavailable") {
            return {};
        }
        return shown->notice()->toStdString();
    }
    std::string state() override
    {
        auto* shown = picker();
        if (shown == nullptr) {
            return "no picker";
        }
        const auto fix = desk_->wifi.location().fix();
        return std::string("locating ") + (shown->locating() ? "yes" : "no") + ", notice " +
               shown->notice().value_or("none").toStdString() + ", draft " + (shown->draft() ? "yes" : "no") +
               ", fix " + (fix ? std::to_string(fix->latitude) : "none") + ", source " +
               std::to_string(static_cast<int>(desk_->wifi.location().fixSource()));
    }
    bool served() override
    {
        auto* shown = picker();
        return shown != nullptr && shown->draft() && shown->draft()->latitude == 47.37 &&
               shown->draft()->longitude == 8.54;
    }

private:
    std::optional<MockService> geoClue_;
    // Requests for a position that failed.
    int failures_ = 0;
};

// The application menu's running applications. The editor reads them from
// /proc; the user's systemd manager announces launches, to subscribed clients
// only, and the subscription is made as the facility is made: here, as
// Tovrin starts and the person opens the editor while the manager is stopped.
class RunningApplicationsWorld final : public ConditionEditorWorld {
public:
    bool prepare(MockedDesktop& desktop) override
    {
        userManager_.emplace(desktop.session, false, testTemplate("systemd_manager.py"), "org.freedesktop.systemd1",
                             QString(), Answering::counting());
        EXPECT_TRUE(userManager_->started());
        EXPECT_TRUE(proc_.isValid());
        // One application of the desktop's, in its unit's cgroup.
        QDir().mkpath(proc_.filePath("4242"));
        QFile cgroup(proc_.filePath("4242/cgroup"));
        EXPECT_TRUE(cgroup.open(QIODevice::WriteOnly));
        cgroup.write(QStringLiteral("0::/user.slice/user-%1.slice/user@%1.service/app.slice/"
                                    "app-gnome-org.gnome.Calculator-5.scope\n")
                         .arg(::getuid())
                         .toUtf8());
        cgroup.close();
        return !::testing::Test::HasFailure();
    }
    MockService& service() override { return *userManager_; }
    QString lateMethod() const override { return "Subscribe"; }
    QString objectPath() const override { return "/org/freedesktop/systemd1"; }
    void use() override
    {
        openEditor([this](WiFiController::Services& services) {
            services.applications = std::make_shared<SystemdRunningApplications>(QDBusConnection::sessionBus(),
                                                                                 proc_.path().toStdString());
        });
        add("Application");
        // The person opens the menu of running applications.
        menu_ = editor_->findChild<QMenu*>("appEntries");
        ASSERT_NE(menu_, nullptr);
        QMetaObject::invokeMethod(menu_, "aboutToShow");
        testing::processEvents();
    }
    // What runs is read from /proc, the manager stopped or not.
    std::string against() override { return listed() ? std::string() : "the application is not listed"; }
    // Subscribed: the manager got the call and answered it (one it holds
    // back unanswered subscribes nothing Tovrin can count on).
    bool served() override
    {
        return listed() && userManager_->calls(objectPath(), lateMethod()) > 0 &&
               userManager_->pendingReplies(objectPath()) == 0;
    }

private:
    // The menu, opened afresh, lists the running application.
    bool listed()
    {
        if (menu_ == nullptr) {
            return false;
        }
        QMetaObject::invokeMethod(menu_, "aboutToShow");
        const auto actions = menu_->actions();
        return std::any_of(actions.begin(), actions.end(),
                           [](const QAction* action) { return action->text() == "org.gnome.Calculator"; });
    }

    std::optional<MockService> userManager_;
    QTemporaryDir proc_;
    QMenu* menu_ = nullptr;
};

// The Plugins page's phone link: the Generate button names the computer
// with hostnamed's pretty name.
class PluginsPageWorld final : public PageWorld {
public:
    bool prepare(MockedDesktop& desktop) override
    {
        hostnamed_.emplace(desktop.system, true, testTemplate("hostnamed.py"), "org.freedesktop.hostname1", QString(),
                           Answering::counting());
        EXPECT_TRUE(hostnamed_->started());
        desk_.emplace();
        desk_->setPlatform({PlatformFeature::devices}, {PlatformFeature::devices});
        desk_->open(WorkspacePage::plugins);
        // The page names the computer as hostnamed does while it answers.
        EXPECT_TRUE(served());
        return !::testing::Test::HasFailure();
    }
    MockService& service() override { return *hostnamed_; }
    CardModel& model() override { return desk_->model; }
    Workspace& workspace() override { return desk_->workspace; }
    WorkspacePage page() const override { return WorkspacePage::plugins; }
    // What the Generate button asks first: the name to advertise.
    void use() override { named_ = settings_->macName(); }
    // The person clicks again: the name is still being asked for.
    void whileStopped() override { use(); }
    QString lateMethod() const override { return "Get"; }
    QString objectPath() const override { return "/org/freedesktop/hostname1"; }
    int callsWhileLate() const override { return 1; }
    std::string against() override
    {
        // While hostnamed is late the host name stands in.
        if (named_ && *named_ != QSysInfo::machineHostName().toStdString() && *named_ != "Ann's Laptop") {
            return "named " + *named_;
        }
        return {};
    }
    bool served() override
    {
        // Answered what the clicks asked (nothing held back), and a click
        // names the computer as hostnamed does: a late answer is a name
        // still true, used by the clicks after it came.
        auto* page = pageOf(desk_->workspace);
        settings_ = page != nullptr ? page->findChild<PhoneLinkSettings*>() : nullptr;
        return hostnamed_->pendingReplies("/org/freedesktop/hostname1") == 0 && settings_ != nullptr &&
               settings_->macName() == "Ann's Laptop";
    }

private:
    std::optional<MockService> hostnamed_;
    std::optional<testing::WorkspaceDesk> desk_;
    PhoneLinkSettings* settings_ = nullptr;
    std::optional<std::string> named_;
};

// The Sleep page with lid-closed prevention on: the launch's check of the
// helper's registration with systemd, and the helper status the page's
// model is synced with; once systemd answers the helper is registered.
class SleepPageWorld final : public PageWorld {
public:
    bool prepare(MockedDesktop& desktop) override
    {
        system_ = &desktop.system;
        systemd_.emplace(desktop.system, true, testTemplate("systemd_manager.py"), "org.freedesktop.systemd1", QString(),
                         Answering::counting());
        EXPECT_TRUE(systemd_->started());
        ClamshellFacilities facilities;
        facilities.registration = std::make_shared<SystemdHelperRegistration>();
        facilities.transport = std::make_shared<FakeHelperTransport>();
        facilities.sleepState = std::make_shared<FakeSystemSleepState>();
        auto clamshell = std::make_shared<Clamshell>(facilities, shell_.log);
        shell_.defaults->setBool(AppState::preventClamshellKey, true);
        AppFacilities app;
        app.defaults = shell_.defaults;
        app.log = shell_.log;
        app.powerBackend = shell_.power;
        app.clamshell = std::make_shared<ClamshellAdapter>(clamshell);
        app.watcher = shell_.watcher;
        app.trayIcon = shell_.status;
        app.alerts = shell_.alerts;
        app.loginItem = shell_.login;
        app.tailscaleClient = shell_.tailscale;
        app.terminate = [] {};
        shell_.app = std::make_unique<AppDelegate>(std::move(app));
        workspace_ = std::make_unique<Workspace>(shell_.app->wifi());
        shell_.app->model().setWorkspacePage(WorkspacePage::sleep);
        workspace_->show(&shell_.app->model(), nullptr);
        testing::processEvents();
        return true;
    }
    MockService& service() override { return *systemd_; }
    QString lateMethod() const override { return "GetUnitFileState"; }
    QString objectPath() const override { return "/org/freedesktop/systemd1"; }
    int callsWhileLate() const override { return 1; }
    CardModel& model() override { return shell_.app->model(); }
    Workspace& workspace() override { return *workspace_; }
    WorkspacePage page() const override { return WorkspacePage::sleep; }
    // Tovrin starts with the page open: the launch checks the helper and
    // syncs the page's model.
    void use() override { shell_.app->applicationDidFinishLaunching(); }
    std::string against() override
    {
        for (const auto& line : shell_.log->lines()) {
            if (line.find("register failed") != std::string::npos) {
                return line;
            }
        }
        return lidShownOn() ? std::string() : "the lid-closed option shows off";
    }
    bool served() override
    {
        return lidShownOn() &&
               mockRecorded(*system_, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "EnableUnitFiles");
    }

private:
    bool lidShownOn()
    {
        auto* page = pageOf(*workspace_);
        auto* lid = page != nullptr ? page->findChild<Switch*>("sleep.clamshell") : nullptr;
        return lid != nullptr && lid->isOn();
    }

    PrivateBus* system_ = nullptr;
    std::optional<MockService> systemd_;
    shelltesting::Shell shell_;
    // Goes before the delegate whose engine it shows.
    std::unique_ptr<Workspace> workspace_;
};

struct LatePageCase {
    const char* name;
    std::function<std::unique_ptr<PageWorld>(MockedDesktop&)> make;
    Trouble trouble = Trouble::stopped;
};

void PrintTo(const LatePageCase& c, std::ostream* out) { *out << c.name; }

template <class World>
std::unique_ptr<PageWorld> made(MockedDesktop&)
{
    return std::make_unique<World>();
}

const LatePageCase latePageCases[] = {
    {"networkManagerWiFiPage", made<WiFiPageWorld>},
    {"networkManagerWiFiPageSlow", made<WiFiPageWorld>, Trouble::slow},
    {"networkManagerWiFiPageNever", made<WiFiPageWorld>, Trouble::never},
    {"geoCluePlacePicker", made<PlacePickerWorld>},
    {"userManagerConditionEditor", made<RunningApplicationsWorld>},
    {"userManagerConditionEditorSlow", made<RunningApplicationsWorld>, Trouble::slow},
    {"userManagerConditionEditorNever", made<RunningApplicationsWorld>, Trouble::never},
    {"hostnamedPluginsPage", made<PluginsPageWorld>},
    {"hostnamedPluginsPageSlow", made<PluginsPageWorld>, Trouble::slow},
    {"hostnamedPluginsPageNever", made<PluginsPageWorld>, Trouble::never},
    {"systemdSleepPage", made<SleepPageWorld>},
    {"systemdSleepPageSlow", made<SleepPageWorld>, Trouble::slow},
    {"systemdSleepPageNever", made<SleepPageWorld>, Trouble::never},
    {"geoCluePlacePickerSlow", made<PlacePickerWorld>, Trouble::slow},
    {"geoCluePlacePickerNever", made<PlacePickerWorld>, Trouble::never},
};

class LatePage : public ::testing::TestWithParam<LatePageCase> {};

TEST_P(LatePage, TheWorkspaceAnswersWhileTheServiceIsStoppedAndThePageGetsItsAnswerOnceItGoesOn)
{
    if (!testing::isChildRun(privateDesktopVariable)) {
        testing::runInChild(privateDesktopVariable, {}, "the case on private buses");
        return;
    }
    MockedDesktop desktop(false);
    ASSERT_TRUE(desktop.busesConnected());
    // This process's own buses, before anything here connects to one.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", desktop.system.address().toUtf8());
    qputenv("DBUS_SESSION_BUS_ADDRESS", desktop.session.address().toUtf8());
    ASSERT_TRUE(QDBusConnection::systemBus().isConnected());
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());

    const LatePageCase& c = GetParam();
    auto world = c.make(desktop);
    world->setTrouble(c.trouble);
    ASSERT_TRUE(world->prepare(desktop));
    MockService& service = world->service();
    const QString method = world->lateMethod();
    const QString path = world->objectPath();
    const int before = service.calls(path, method);
    ASSERT_GE(before, 0);
    switch (c.trouble) {
    case Trouble::stopped:
        ASSERT_TRUE(service.pause());
        break;
    case Trouble::slow:
        ASSERT_TRUE(service.answer(path, method, world->lateSeconds()));
        break;
    case Trouble::never:
        ASSERT_TRUE(service.answer(path, method, -1));
        break;
    }

    EXPECT_EQ(secondStart([&] { world->use(); }), answered) << "while the service is stopped";
    QWidget* window = world->workspace().window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(eventually([&] { return pageOf(world->workspace()) != nullptr; }));
    const QString name = pageOf(world->workspace())->objectName();
    const WorkspacePage other = world->page() == WorkspacePage::log ? WorkspacePage::settings : WorkspacePage::log;
    world->model().setWorkspacePage(other);
    EXPECT_TRUE(eventually([&] { return pageOf(world->workspace())->objectName() != name; }, 10s));
    world->model().setWorkspacePage(world->page());
    EXPECT_TRUE(eventually([&] { return pageOf(world->workspace())->objectName() == name; }, 10s));
    world->whileStopped();
    EXPECT_EQ(world->against(), "") << "before the service has answered";

    if (c.trouble == Trouble::stopped) {
        ASSERT_TRUE(service.resume());
    }
    // Asked as it stopped or fell late; the calls it holds come in now.
    if (world->callsWhileLate() > 0) {
        EXPECT_EQ(service.calls(path, method) - before, world->callsWhileLate()) << "calls while it had not answered";
    }
    if (c.trouble == Trouble::never) {
        // Once the page's call is held (the use may have set off what asks
        // it only as the test went on), a call sent again as time goes on
        // would show within this while.
        ASSERT_TRUE(eventually([&] { return service.pendingReplies(path) >= 1; })) << "the page never asked";
        const int sent = service.calls(path, method);
        EXPECT_LE(service.pendingReplies(path), 1);
        EXPECT_FALSE(eventually([&] { return service.calls(path, method) > sent; }, 10s));
        EXPECT_LE(service.pendingReplies(path), 1);
        EXPECT_EQ(world->against(), "") << "while it never answers";
        EXPECT_FALSE(world->served());
        EXPECT_EQ(secondStart([&] { world->use(); }), answered) << "while it never answers";
        return;
    }
    EXPECT_TRUE(eventually([&] { return world->served(); }, 60s)) << world->state();
    EXPECT_EQ(world->against(), "") << "once the service answers";
    EXPECT_EQ(secondStart([&] { world->use(); }), answered) << "once the service answers";
}

INSTANTIATE_TEST_SUITE_P(Services, LatePage, ::testing::ValuesIn(latePageCases),
                         [](const ::testing::TestParamInfo<LatePageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrin
