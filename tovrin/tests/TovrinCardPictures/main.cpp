// Saves pictures of the real card in each state, light and dark, so they can
// be looked at; with --workspace, pictures of the workspace window's pages
// and of the agent settings window; with --first-paint it times how long the
// card takes from the click to its first paint instead. Run it under Xvfb.
//
//   tovrin_card_pictures <folder>
//   tovrin_card_pictures --workspace <folder>
//   tovrin_card_pictures --tailscale <folder>
//   tovrin_card_pictures --wifi <folder>
//   tovrin_card_pictures --scenes <folder>
//   tovrin_card_pictures --rules <folder>
//   tovrin_card_pictures --first-paint [count]

#include "Tovrin/Card/AgentCard.hpp"
#include "Tovrin/Workspace/AgentSettingsModel.hpp"
#include "Tovrin/Workspace/AgentSettingsWindow.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Workspace/ScenesPage.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/WiFiRulesPage.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/Tailscale/TailscaleClient.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Common/HeldSecretStore.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tovrin;

namespace {

// One picture of the card: `name` ends up in the file name, and `set` brings a fresh model into
// the state. The time passed to `set` is the moment the run began, so a state can place its start
// times and deadlines relative to it.
struct State {
    const char* name;
    std::function<void(CardModel&, WallClock::time_point)> set;
};

// The card states that pictures() goes through, once for each appearance. The setters touch
// nothing but the model they are given, so the order of the list changes no picture.
std::vector<State> states()
{
    return {
        {"off", [](CardModel& m, WallClock::time_point) { m.setMode(AwakeMode::off); }},
        {"agentOnly-running",
         [](CardModel& m, WallClock::time_point now) {
             using std::chrono::seconds;
             m.setMode(AwakeMode::agentOnly);
             // Start times are counted back from `now`: 75 * 60 is an hour and a quarter, 59 is a
             // second short of a minute and 299 a second short of five, so the durations sit close
             // to where their wording may change. Two entries share a display name and differ in
             // their id.
             m.setAgentActivity(AgentActivityUI::running({
                 {"claude:1", "Claude Code", now - seconds(75 * 60)},
                 {"codex:2", "Codex", now - seconds(59)},
                 {"pi:3", "Pi", now - seconds(299)},
                 {"claude:4", "Claude Code", now - seconds(12)},
             }));
         }},
        {"agentOnly-grace",
         [](CardModel& m, WallClock::time_point now) {
             m.setMode(AwakeMode::agentOnly);
             // An absolute time, 200 seconds after the run began. The dark picture of this state
             // comes after ten settle() calls of 50 ms, its own included, so at least half a
             // second of the 200 has gone by then.
             m.setAgentActivity(AgentActivityUI::grace(now + std::chrono::seconds(200), 300));
         }},
        {"agentOnly-standby",
         [](CardModel& m, WallClock::time_point) {
             m.setMode(AwakeMode::agentOnly);
             m.setAgentActivity(AgentActivityUI::standby());
         }},
        {"agentOnly-unavailable",
         [](CardModel& m, WallClock::time_point) {
             m.setMode(AwakeMode::agentOnly);
             m.setAgentActivity(AgentActivityUI::unavailable());
         }},
        {"always-countdown",
         [](CardModel& m, WallClock::time_point) {
             m.setMode(AwakeMode::always);
             m.setSelectedDuration(KeepDuration::hour1);
             // The text is handed over ready-made and not worked out from `now`, so it reads the
             // same however late in the run the picture is taken.
             m.setRemainingText("59:41");
         }},
        {"always-indefinite",
         [](CardModel& m, WallClock::time_point) {
             m.setMode(AwakeMode::always);
             m.setSelectedDuration(KeepDuration::indefinite);
             m.setRemainingText(std::nullopt);
         }},
    };
}

void settle()
{
    // A nested event loop lets layout, posted events and short timers run before a widget is
    // grabbed. It is a fixed wait of 50 ms, not a check: an effect that takes longer is caught
    // halfway, and work of unknown length needs waitWhile() first.
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
}

// Saves what `widget` shows and prints where.
void save(QWidget* widget, const QString& path)
{
    // grab() renders the widget with its children, not the screen, so other windows lying over it
    // do not show. save() takes the format from the .png suffix and creates no folders, which is
    // why the functions that call this begin with mkpath().
    widget->grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

int pictures(const QString& folder)
{
    QDir().mkpath(folder);
    // Taken once, before both loops, so that the light and dark pictures of a state start from the
    // same times.
    const auto now = WallClock::now();
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        // The look is applied before the views are built, so they come up in it and need no
        // restyling.
        apply(appearance);
        for (const auto& state : states()) {
            // A new model for each state: nothing set for the previous picture can leak into this
            // one. The view is declared after the model it refers to and so is destroyed before
            // it.
            CardModel model(std::make_shared<InMemoryUserDefaults>());
            state.set(model, now);
            CardView view(model, nullptr, [] {});
            view.show();
            settle();
            save(&view, QStringLiteral("%1/card-%2-%3.png")
                            .arg(folder, QString::fromUtf8(rawValue(appearance).data()), state.name));
        }
    }
    return 0;
}

// The Tailscale card and the plugins page's Tailscale section in the
// simulated world, with a fake tool written for each case.
int tailscalePictures(const QString& folder)
{
    struct Case {
        const char* name;
        const char* tool;  // none: not installed
        TailscaleMode mode;
    };
    // The scripts answer by their first argument. "connected" reports a running, online backend
    // for `status`; "keepOn-failing" reports a stopped one and exits with 1 on `up`, so that
    // turning it on fails. A subcommand without a branch prints nothing and exits with 0.
    const std::vector<Case> cases{
        {"connected",
         "#!/bin/sh\ncase \"$1\" in status) echo '{\"BackendState\":\"Running\",\"Self\":{\"Online\":true}}';; esac\n",
         TailscaleMode::monitor},
        {"keepOn-failing",
         "#!/bin/sh\ncase \"$1\" in status) echo '{\"BackendState\":\"Stopped\"}';; up) exit 1;; esac\n",
         TailscaleMode::keepOn},
        {"notInstalled", nullptr, TailscaleMode::monitor},
    };
    QDir().mkpath(folder);
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        apply(appearance);
        const QString look = QString::fromUtf8(rawValue(appearance).data());
        for (const auto& c : cases) {
            // The simulated world of this one case, deleted with its contents at the end of the
            // loop body. It is declared before the model whose client works in it, so the folder
            // outlives the client.
            QTemporaryDir world;
            if (c.tool != nullptr) {
                QFile tool(world.filePath("tailscale"));
                tool.open(QIODevice::WriteOnly);
                tool.write(c.tool);
                // Closing writes out the buffered script and gives up the write handle; Linux
                // refuses to execute a file that is still open for writing. The execute permission
                // set next is what makes it runnable as a tool.
                tool.close();
                tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            }
            auto defaults = std::make_shared<InMemoryUserDefaults>();
            auto log = std::make_shared<CapturingSystemLog>();
            CardModel model(defaults, makeSimulatedTailscaleClient(world.path().toStdString(), log));
            WiFiController wifi(WiFiController::Services{defaults, nullptr, log, std::make_shared<FakeLocationManager>()});
            Workspace workspace(wifi);
            wifi.setPlatform(PlatformPreferences({PlatformFeature::tailscale}, {PlatformFeature::wake, PlatformFeature::tailscale},
                                                 {}, std::nullopt));
            model.tailscale().start();
            model.tailscale().select(c.mode);
            QElapsedTimer clock;
            clock.start();
            // Waits until the first check has given a state and no check is under way. With keepOn
            // that is not enough: the failed `up` comes after the status, so the loop goes on
            // until actionFailed() holds. After five seconds the picture is taken as things stand.
            while (clock.elapsed() < 5000 &&
                   (model.tailscale().state() == TailscaleState::checking || model.tailscale().isChecking() ||
                    (c.mode == TailscaleMode::keepOn && !model.tailscale().actionFailed()))) {
                // processEvents() returns as soon as nothing is pending, so the loop polls; the 20
                // ms limit keeps a flood of events from delaying the next look at the condition.
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            CardView card(model, &wifi, [] {});
            card.show();
            settle();
            save(&card, QStringLiteral("%1/tailscale-card-%2-%3.png").arg(folder, look, c.name));
            // The page is chosen before the window is shown, so it opens on the plugins page.
            model.setWorkspacePage(WorkspacePage::plugins);
            workspace.show(&model, nullptr);
            settle();
            save(workspace.window(), QStringLiteral("%1/tailscale-plugins-%2-%3.png").arg(folder, look, c.name));
            // The client is stopped before this case's folder, with the tool in it, is removed at
            // the end of the loop body.
            model.tailscale().stop();
            // Deleted while the model and the controller it shows are still alive; the next case
            // builds a window of its own.
            delete workspace.window();
        }
    }
    return 0;
}

// The workspace window on each built page, and the agent settings window.
int workspacePictures(const QString& folder)
{
    QDir().mkpath(folder);
    const auto now = WallClock::now();
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        apply(appearance);
        const QString look = QString::fromUtf8(rawValue(appearance).data());
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        // The look is also stored in the defaults, so that code reading the setting from there
        // agrees with what apply() has just set.
        defaults->setString(appearanceModeKey, std::string(rawValue(appearance)));
        CardModel model(defaults);
        auto location = std::make_shared<FakeLocationManager>();
        WiFiController wifi(WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), location});
        Workspace workspace(wifi);
        // The Wi-Fi page's library and the log with something in them.
        location->status = LocationAuthorizationStatus::authorizedAlways;
        // The order matters: the fake's status is set first, refreshAccess() then has the
        // controller ask for it, and after that the fake answers the service reads. WiFiWorld goes
        // through the same steps.
        wifi.location().refreshAccess();
        location->answerServiceReads(true);
        // A copy: the changes below reach the controller when setPreferences() hands it back. The
        // three networks are verified and two of them starred, which leaves "Cafe" as one that is
        // remembered without a star.
        WiFiPreferences remembered = wifi.preferences();
        for (const std::string ssid : {"Cafe", "Lab", "Office"}) {
            remembered.verify(ssid, ssid);
        }
        remembered.setStar("Lab", true);
        remembered.setStar("Office", true);
        wifi.setPreferences(remembered);
        // A network name may contain markup characters. The one with tags shows in the picture
        // whether the page prints names as they are or lets a label read them as rich text.
        wifi.setNearby({"Home", "Office", "Cafe", "Library <b>guest</b>"});
        wifi.setCurrent(std::string("Home"));
        wifi.setPersonalNetworks({"Office", "Library <b>guest</b>"});
        // "Lab" is starred, not among the nearby networks and without a password, while "Office"
        // is starred and nearby, so the library has rows in differing conditions.
        wifi.setMissingPasswords({"Lab"});
        wifi.setScanState(WiFiController::ScanState::complete);
        wifi.setVerificationMessage(std::string("Verified · Cafe"));
        wifi.activityLog().record("Connection attempt", "Work · Home · → Office");
        wifi.activityLog().record("Connection failed", "Office · NetworkManager rejected the connection (9)");
        wifi.activityLog().record("Connection confirmed", "Home");
        PlatformPreferences platform = wifi.platform();
        platform.enable(PlatformFeature::wifi, true);
        platform.enable(PlatformFeature::tailscale, true);
        platform.pin(PlatformFeature::wake, true);
        platform.pin(PlatformFeature::tailscale, true);
        platform.pin(PlatformFeature::wifi, true);
        wifi.setPlatform(platform);
        model.setMode(AwakeMode::agentOnly);
        model.setAgentActivity(AgentActivityUI::running({{"claude:1", "Claude Code", now - std::chrono::seconds(75)},
                                                         {"codex:2", "Codex", now - std::chrono::seconds(600)}}));
        model.setAgentMonitorText("Claude Code, Codex");
        model.setPreventClamshell(true);
        model.setShowHelperApprovalHint(true);
        model.setLaunchAtLogin(true);
        workspace.show(&model, nullptr);
        // The same window is led through the pages by changing the model, so these pictures also
        // depend on the window following the model while it is open.
        for (auto page : allWorkspacePages) {
            model.setWorkspacePage(page);
            settle();
            save(workspace.window(), QStringLiteral("%1/workspace-%2-%3.png").arg(folder, look, key(page)));
        }
        // The Wi-Fi page's other tab, and its unstar confirmation.
        model.setWorkspacePage(WorkspacePage::wifi);
        model.setWifiTab(WiFiWorkspaceTab::starred);
        settle();
        save(workspace.window(), QStringLiteral("%1/workspace-%2-wifi-starred.png").arg(folder, look));
        // "Lab" and "Office" are both starred, so several rows can have a button of this name;
        // findChild() returns the first it comes to, or null, in which case the confirmation is
        // left out.
        if (auto* unstar = workspace.window()->findChild<QPushButton*>("library.row.unstar")) {
            // click() runs its handlers before it returns. The confirmation therefore has to be
            // opened without blocking, or the lines that look for it and save it would not be
            // reached.
            unstar->click();
            settle();
            if (auto* box = workspace.window()->findChild<QMessageBox*>("library.confirmRemoval")) {
                save(box, QStringLiteral("%1/workspace-%2-wifi-unstar.png").arg(folder, look));
                // Dismisses the question without agreeing to it, so the star stays.
                box->reject();
            }
        }
        model.setWifiTab(WiFiWorkspaceTab::overview);
        workspace.window()->hide();
        AgentSettingsModel agents;
        // The two looks also cover two settings: a grace period of five minutes in light and none
        // in dark.
        agents.setGraceMinutes(appearance == AppAppearance::light ? 5 : 0);
        AgentSettingsWindowController controller(agents);
        controller.show();
        settle();
        save(controller.window(), QStringLiteral("%1/agent-settings-%2.png").arg(folder, look));
    }
    return 0;
}

// The Wi-Fi card, the connection overview and the password sheet in the
// states worth looking at.
struct WiFiWorld {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    std::unique_ptr<WiFiController> wifi;
    // Declared after `wifi`, which it is built from, so it is destroyed before it.
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<CardModel> model;
    // A copy of the first set's rules, so that a case can refer to them by id: 0 is "At the
    // office", 1 "Evenings at home" and 2 "Travel", which is switched off.
    std::vector<WiFiRule> rules;

    explicit WiFiWorld(AppAppearance appearance, WiFiMode mode = WiFiMode::force, bool allowed = true)
    {
        defaults->setString(appearanceModeKey, std::string(rawValue(appearance)));
        WiFiPreferences preferences("Weekdays");
        preferences.mode = mode;
        WiFiRule office("At the office");
        office.networks = {"Office 5G", "Office"};
        WiFiRule home("Evenings at home");
        home.networks = {"Home"};
        WiFiRule travel("Travel");
        travel.enabled = false;
        preferences.sets[0].rules = {office, home, travel};
        preferences.sets.push_back(WiFiRuleSet("Weekend"));
        rules = preferences.sets[0].rules;
        const std::string text = *coding::encodeDocument(preferences);
        // The preferences are stored in encoded form before the controller is created below, so it
        // starts from them as it would from saved settings. The ids in `rules` match, since they
        // were copied from the same object.
        defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
        wifi = std::make_unique<WiFiController>(
            WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), location});
        wifi->agentNames = [] { return std::vector<std::string>{"Claude Code", "Codex"}; };
        PlatformPreferences platform = wifi->platform();
        platform.enable(PlatformFeature::wifi, true);
        platform.pin(PlatformFeature::wifi, true);
        platform.pin(PlatformFeature::wake, false);
        wifi->setPlatform(platform);
        model = std::make_unique<CardModel>(defaults);
        // With `allowed` false the location permission is denied, which is what the
        // location-required and location-denied cases are about. It has to be set before
        // refreshAccess().
        location->status = allowed ? LocationAuthorizationStatus::authorizedAlways : LocationAuthorizationStatus::denied;
        wifi->location().refreshAccess();
        location->answerServiceReads(true);
        wifi->setScanState(WiFiController::ScanState::complete);
        workspace = std::make_unique<Workspace>(*wifi);
    }
};

// Runs events while `busy` holds, ten seconds at most.
void waitWhile(const std::function<bool()>& busy)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is looked at before events are run, so a wait for something already finished
    // returns at once. Running out of time is not reported: the caller carries on and pictures
    // whatever is there.
    while (busy() && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The password sheet for "Home" over the workspace's Wi-Fi page, once it has
// checked the store.
WiFiPasswordEditor* openSheet(WiFiWorld& w, std::shared_ptr<WiFiPasswordStore> passwords)
{
    w.model->setWorkspacePage(WorkspacePage::wifi);
    w.workspace->show(w.model.get(), nullptr);
    // The workspace window is the sheet's parent, so the sheet would be deleted with it. Callers
    // delete it themselves, sooner, and Qt then takes it off the parent's list of children.
    auto* sheet = new WiFiPasswordEditor("Home", [](bool) {}, {std::move(passwords), nullptr}, w.workspace->window());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    // open() does not block, so the wait for the store's answer happens here. Callers get a sheet
    // that is past its check and can lock or hold the store without disturbing it.
    waitWhile([sheet] { return sheet->checking(); });
    return sheet;
}

// Types a password and presses Save.
void startSave(WiFiPasswordEditor* sheet)
{
    sheet->findChild<QLineEdit*>("passwordSheet.password")->setText("typed");
    // click() does nothing on a disabled button, so this belongs after openSheet(), when the check
    // is over. The save may still be going on when it returns; working() tells.
    sheet->findChild<QPushButton*>("passwordSheet.save")->click();
}

int wifiPictures(const QString& folder)
{
    QDir().mkpath(folder);
    struct CardCase {
        const char* name;
        WiFiMode mode;
        bool allowed;
        std::function<void(WiFiWorld&)> set;
    };
    // States that both the card and the overview show.
    const auto connected = [](WiFiWorld& w) {
        // The current network and the decision name the same network, the first one of the office
        // rule, so the state is consistent.
        w.wifi->setCurrent(std::string("Office 5G"));
        w.wifi->setDecision(WiFiDecision::connected(w.rules[0].id, "Office 5G"));
    };
    const auto atTheOffice = [](WiFiWorld& w) { w.wifi->setCurrent(std::string("Office")); };
    const std::vector<CardCase> cards{
        {"connected", WiFiMode::force, true, connected},
        {"waiting-for-agents", WiFiMode::waitForAgent, true,
         [](WiFiWorld& w) {
             // Connected to "Cafe" while the second rule wants "Home": the switch is known but
             // held back, which goes with this case's waitForAgent mode.
             w.wifi->setCurrent(std::string("Cafe"));
             w.wifi->setDecision(WiFiDecision::wait(w.rules[1].id, "Home"));
         }},
        {"password-required", WiFiMode::force, true,
         [](WiFiWorld& w) {
             w.wifi->setCurrent(std::string("Cafe"));
             w.wifi->setDecision(WiFiDecision::noCandidate());
             // The network that could be used, "Home", lacks a password, so the decision has no
             // candidate and the network is named separately for the card to ask about.
             w.wifi->setPasswordNeededForSwitch(std::string("Home"));
         }},
        {"location-required", WiFiMode::force, false, atTheOffice},
    };
    const std::vector<CardCase> overviews{
        {"connected", WiFiMode::force, true, connected},
        {"failure", WiFiMode::force, true,
         [](WiFiWorld& w) {
             // The connection is on "Office", the second network of the rule, while the failure
             // recorded below is for the first, "Office 5G". The picture thus shows a working
             // connection and a failed join together.
             w.wifi->setCurrent(std::string("Office"));
             w.wifi->setDecision(WiFiDecision::connected(w.rules[0].id, "Office"));
             w.wifi->setPersonalNetworks({"Office 5G"});
             w.wifi->setLastJoinFailure(
                 WiFiController::JoinFailure{"Office 5G", "Office 5G · NetworkManager rejected the connection (9)"});
         }},
        {"location-denied", WiFiMode::force, false, atTheOffice},
    };
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        apply(appearance);
        const QString look = QString::fromUtf8(rawValue(appearance).data());
        for (const auto& c : cards) {
            // A new world for each picture, completed before `set` runs, so a case states only
            // what differs from the common setup. The card is declared after it and goes first.
            WiFiWorld w(appearance, c.mode, c.allowed);
            c.set(w);
            CardView card(*w.model, w.wifi.get(), [] {});
            card.show();
            settle();
            save(&card, QStringLiteral("%1/wifi-card-%2-%3.png").arg(folder, look, c.name));
        }
        for (const auto& c : overviews) {
            WiFiWorld w(appearance, c.mode, c.allowed);
            c.set(w);
            w.model->setWorkspacePage(WorkspacePage::wifi);
            w.workspace->show(w.model.get(), nullptr);
            settle();
            save(w.workspace->window(), QStringLiteral("%1/wifi-overview-%2-%3.png").arg(folder, look, c.name));
        }
        // The sheet over the workspace: nothing saved, a saved password, an error.
        for (const char* name : {"unsaved", "saved", "error"}) {
            WiFiWorld w(appearance);
            auto keychain = std::make_shared<InMemorySecretStore>();
            auto passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
            // The password has to be in the store before the sheet opens, as the sheet looks for
            // it then. In the other two cases the store stays empty.
            if (std::string(name) == "saved") {
                (void)passwords->save("kept", "Home");
            }
            auto* sheet = openSheet(w, passwords);
            if (std::string(name) == "error") {
                // Locked after openSheet() has waited for the check, so that the check succeeds
                // and it is the save that fails. The wait below lets the error arrive before the
                // picture.
                keychain->setLocked(true);
                startSave(sheet);
                waitWhile([sheet] { return sheet->working(); });
            }
            settle();
            save(sheet, QStringLiteral("%1/wifi-sheet-%2-%3.png").arg(folder, look, name));
            delete sheet;
        }
    }
    return 0;
}

// The scenes page with a scene in every status and a network picked by hand,
// the editor on a scene whose rule set was deleted, the editor on a new
// scene, and the delete alert.
int scenePictures(const QString& folder)
{
    QDir().mkpath(folder);
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        apply(appearance);
        const QString look = QString::fromUtf8(rawValue(appearance).data());
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        defaults->setString(appearanceModeKey, std::string(rawValue(appearance)));
        CardModel model(defaults);
        WiFiController wifi(WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(),
                                                     std::make_shared<FakeLocationManager>()});
        Workspace workspace(wifi);
        // An empty optional, neither true nor false: the state of the agents is unknown, which
        // matters to the "Agents at work" scene, whose condition asks about it.
        wifi.agentState = [] { return std::optional<bool>(); };
        WiFiRuleSet work("Work");
        WiFiPreferences preferences = wifi.preferences();
        preferences.sets.push_back(work);
        // Built from the extended sets, so that "Work" exists when the "Office" scene refers to it
        // by id, and with the network lists filled for the editor and the manual choice.
        wifi.setPreferences(WiFiPreferences(WiFiMode::force, std::nullopt, preferences.sets, preferences.selectedID,
                                            {"Home", "Lab", "Office"}, {"Home", "Lab", "Office"}));
        auto scene = [](std::string name, PlatformPredicate predicate, std::optional<Uuid> ruleSet, bool keepAwake,
                        bool enabled) {
            PlatformScene made(std::move(name), ruleSet);
            made.condition = PlatformCondition(std::move(predicate));
            made.keepAwake = keepAwake;
            made.enabled = enabled;
            return made;
        };
        // Kept in a variable because its id is needed again for the manual choice, and the scene
        // itself for the delete alert.
        const PlatformScene office =
            scene("Office", PlatformPredicate::group(PlatformMatch::all, {}), work.id, true, true);
        PlatformPreferences platform = wifi.platform();
        platform.scenes = {office,
                           scene("Agents at work", PlatformPredicate::agentIdle(false), std::nullopt, true, true),
                           scene("Weekend", PlatformPredicate::weekdays({}), std::nullopt, true, true),
                           scene("Night", PlatformPredicate::group(PlatformMatch::all, {}), std::nullopt, true, false)};
        // The choice made by hand belongs to the "Office" scene. The current network "Lab" and the
        // paused decision set below fit it: automatic switching rests while the choice holds.
        platform.manualNetwork = SceneNetworkChoice{office.id, "Lab"};
        wifi.setPlatform(platform);
        wifi.setNearby({"Office", "Lab", "Cafe"});
        wifi.setCurrent("Lab");
        wifi.setDecision(WiFiDecision::paused());
        model.setSceneWakeSources({"Office"});
        model.setWorkspacePage(WorkspacePage::scenes);
        workspace.show(&model, nullptr);
        settle();
        auto* view = workspace.window()->findChild<WorkspaceWindow*>("WorkspaceWindow");
        // page() is the page now showing. The cast gives the scenes page because the model was set
        // to it before the window was shown; for another kind of page it would give null.
        auto* page = qobject_cast<ScenesPage*>(view->page());
        const auto shot = [&](QWidget* widget, const QString& name) {
            // Settles before saving, so a caller can open something and picture it straight away.
            settle();
            save(widget, QStringLiteral("%1/scenes-%2-%3.png").arg(folder, look, name));
        };
        shot(workspace.window(), "page");

        // A random id matches none of the rule sets, which is the same as referring to a set that
        // has been deleted. The scene goes to the editor alone and is not added to the stored
        // scenes.
        PlatformScene orphan = scene("Old office", PlatformPredicate::pluggedIn(true), Uuid::random(), false, true);
        orphan.wifiMode = WiFiMode::force;
        page->edit(orphan);
        shot(page->editor(), "editor-rule-set-removed");
        // Closes the editor without saving. The settle() after it lets the closing finish before
        // createScene() opens the next one.
        page->editor()->reject();
        settle();
        page->createScene();
        shot(page->editor(), "editor-new");
        page->editor()->reject();
        settle();
        page->askDelete(office);
        shot(page->deleteAlert(), "delete-alert");
        // Taken while the alert is still open, so it shows the window behind it; the picture
        // before is of the alert itself.
        save(workspace.window(), QStringLiteral("%1/scenes-%2-delete-alert-window.png").arg(folder, look));
        page->deleteAlert()->reject();
        settle();
        delete workspace.window();
    }
    return 0;
}

// Disabled controls with a look of their own, light, dark and under a
// desktop's high-contrast palette: the password sheet during a save (Forget
// disabled with the rest), and an alert with its destructive button usable
// and not.
int disabledPictures(const QString& folder)
{
    QDir().mkpath(folder);
    QPalette contrast;
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
        contrast.setColor(role, Qt::white);
    }
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // Without a group, setColor() sets the active, inactive and disabled colours together. The
        // disabled grey therefore has to be set after the black, which would otherwise overwrite
        // it.
        contrast.setColor(role, Qt::black);
        contrast.setColor(QPalette::Disabled, role, QColor(0x6e, 0x6e, 0x6e));
    }
    // "contrast" comes last because its palette replaces the application's and is not put back
    // here; no later look has to follow it.
    for (const QString look : {"light", "dark", "contrast"}) {
        apply(look == "dark" ? AppAppearance::dark : AppAppearance::light);
        if (look == "contrast") {
            // Set after apply(), which sets up the light look that this one starts from, and
            // before the widgets are built.
            QApplication::setPalette(contrast);
        }
        WiFiWorld w(look == "dark" ? AppAppearance::dark : AppAppearance::light);
        auto keychain = std::make_shared<testing::HeldSecretStore>();
        auto passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
        (void)passwords->save("kept", "Home");
        auto* sheet = openSheet(w, passwords);
        settle();
        save(sheet, QStringLiteral("%1/sheet-%2-open.png").arg(folder, look));
        // Held after the sheet's check and the save of "kept", so those complete normally and only
        // the save started next gets stuck.
        keychain->hold();
        startSave(sheet);
        // settle() and not waitWhile(): the save cannot finish while the store is held, and
        // waiting for working() to end would use up the full ten seconds.
        settle();
        save(sheet, QStringLiteral("%1/sheet-%2-saving.png").arg(folder, look));
        // The save is let through and waited for before the sheet is deleted, so it does not
        // finish on a sheet that is gone.
        keychain->release();
        waitWhile([sheet] { return sheet->working(); });
        delete sheet;

        QMessageBox alert;
        alert.setText(QStringLiteral("Delete scene \u201cOffice\u201d?"));
        auto* remove = alert.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
        // Cancel is the default button, so the destructive one is pictured with its own look and
        // not with that of a default button.
        alert.setDefaultButton(alert.addButton(QMessageBox::Cancel));
        // show() returns at once; exec() would wait for an answer, and the two pictures could not
        // be taken.
        alert.show();
        settle();
        save(&alert, QStringLiteral("%1/alert-%2-enabled.png").arg(folder, look));
        remove->setEnabled(false);
        settle();
        save(&alert, QStringLiteral("%1/alert-%2-disabled.png").arg(folder, look));
    }
    return 0;
}

// Any paint inside the card's window: the card covers its own top widget, so
// that one may never be painted itself.
class PaintWatch final : public QObject {
public:
    explicit PaintWatch(QWidget* window) : window_(window) {}
    // Set by the filter and left set; firstPaint() clears it before each opening.
    bool painted = false;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        // Installed on the application, the filter also sees events for objects that are not
        // widgets, so isWidgetType() has to come before the cast. It runs ahead of the receiver,
        // so the flag is set when the first paint is delivered, not when it is done.
        if (event->type() == QEvent::Paint && receiver->isWidgetType() &&
            static_cast<QWidget*>(receiver)->window() == window_) {
            painted = true;
        }
        // False passes the event on; true would swallow it and the card would not be painted.
        return false;
    }

private:
    QWidget* window_;
};

int firstPaint(int count)
{
    CardModel model(std::make_shared<InMemoryUserDefaults>());
    model.setMode(AwakeMode::agentOnly);
    model.setAgentActivity(AgentActivityUI::running({{"claude:1", "Claude Code", WallClock::now()}}));
    // The tray and the cursor are answered here, so the measurement needs no system tray and
    // places the card the same way on each run.
    TrayDesktop desktop;
    desktop.trayAvailable = [] { return true; };
    desktop.cursor = [] { return QPoint(1200, 20); };
    TrayCard controller(model, nullptr, [] {}, desktop);
    PaintWatch watch(controller.popover());
    qApp->installEventFilter(&watch);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        // Cleared before the card is toggled, because a paint may already arrive during that call.
        watch.painted = false;
        QElapsedTimer clock;
        clock.start();
        controller.togglePopover();
        // Runs events in short slices until the paint is seen. If none comes, the loop ends after
        // five seconds, and that time is counted like the others.
        while (!watch.painted && clock.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        // Closes the card again; settling afterwards keeps the work of closing out of the next
        // measurement.
        controller.togglePopover();
        settle();
    }
    // The first opening and the later ones are picked out before `times` is sorted, since sorting
    // loses their order.
    const double first = times.front();
    std::vector<double> later(times.begin() + 1, times.end());
    std::sort(later.begin(), later.end());
    std::sort(times.begin(), times.end());
    std::printf("first open: %.1f ms; median of %d opens: %.1f ms; median of later opens: %.1f ms\n", first, count,
                times[times.size() / 2], later.empty() ? 0.0 : later[later.size() / 2]);
    return 0;
}

// The rules page with a selected rule (its condition, networks with each
// status and a missing password, a switched-off rule dimmed), a new empty
// set with the hint, and the delete confirmation; light and dark.
int rulesPictures(const QString& folder)
{
    QDir().mkpath(folder);
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        apply(appearance);
        const QString look = QString::fromUtf8(rawValue(appearance).data());
        WiFiWorld w(appearance);
        WiFiPreferences preferences = w.wifi->preferences();
        auto& office = preferences.sets[0].rules[0];
        // With the values set below, the three networks differ: "Office 5G" is the current one,
        // "Office" is nearby, and "Cafe Lumen" is not nearby and has no password.
        office.networks = {"Office 5G", "Office", "Cafe Lumen"};
        office.condition = PlatformCondition(PlatformPredicate::group(
            PlatformMatch::all, {PlatformCondition(PlatformPredicate::weekdays({2, 3, 4, 5, 6})),
                                 PlatformCondition(PlatformPredicate::time(8 * 60, 18 * 60)),
                                 PlatformCondition(PlatformPredicate::nearby("Office 5G"))}));
        for (const char* network : {"Office 5G", "Office", "Cafe Lumen", "Home", "Phone hotspot"}) {
            preferences.verify(network, std::string(network));
            preferences.setStar(network, true);
        }
        preferences.sets.insert(preferences.sets.begin() + 1, WiFiRuleSet("Travel"));
        w.wifi->setPreferences(preferences);
        w.wifi->setCurrent(std::string("Office 5G"));
        w.wifi->setNearby({"Office 5G", "Office", "Home"});
        w.wifi->setDecision(WiFiDecision::wait(office.id, "Office"));
        w.wifi->setMissingPasswords({"Cafe Lumen"});
        w.model->setWorkspacePage(WorkspacePage::rules);
        w.workspace->show(w.model.get(), nullptr);
        settle();
        save(w.workspace->window(), QStringLiteral("%1/rules-%2-selected-rule.png").arg(folder, look));

        auto* view = w.workspace->window()->findChild<WorkspaceWindow*>();
        auto* page = view->findChild<WiFiRulesPage*>();
        // Pictured in light alone. In dark the steps below therefore start with the rule that was
        // showing first, not with the switched-off one.
        if (appearance == AppAppearance::light && page != nullptr) {
            // The third rule of the first set is "Travel", which WiFiWorld switches off. The id
            // from the local copy is valid in the page because the controller was given the same
            // preferences.
            page->selectRule(preferences.sets[0].rules[2].id);
            settle();
            save(w.workspace->window(), QStringLiteral("%1/rules-%2-switched-off-rule.png").arg(folder, look));
        }
        if (page != nullptr) {
            page->addRuleSet();
            settle();
            save(w.workspace->window(), QStringLiteral("%1/rules-%2-new-set.png").arg(folder, look));
            // Asked right after the new set was added. reject() below answers no, so nothing is
            // deleted.
            page->askDeleteSet();
            settle();
            if (page->deleteAlert() != nullptr) {
                save(page->deleteAlert(), QStringLiteral("%1/rules-%2-delete-alert.png").arg(folder, look));
                page->deleteAlert()->reject();
                settle();
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // Called before the first apply(), while the application still has the look it started with.
    captureSystemAppearance();
    // QApplication has by now removed the options meant for Qt itself, such as -platform, so the
    // positions checked below hold even when those are given.
    const QStringList arguments = QCoreApplication::arguments();
    // The count may be left out, hence >= and the default of 20; the picture modes need exactly
    // one folder after the option.
    if (arguments.size() >= 2 && arguments[1] == "--first-paint") {
        return firstPaint(arguments.size() >= 3 ? arguments[2].toInt() : 20);
    }
    if (arguments.size() == 3 && arguments[1] == "--workspace") {
        return workspacePictures(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--tailscale") {
        return tailscalePictures(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--wifi") {
        return wifiPictures(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--scenes") {
        return scenePictures(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--disabled") {
        return disabledPictures(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--rules") {
        return rulesPictures(arguments[2]);
    }
    // A single argument is the folder for the card pictures. Other combinations not matched above
    // print the usage and end with status 2, apart from the 0 of a finished run.
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: tovrin_card_pictures <folder> | --workspace|--tailscale|--wifi|--scenes|--rules|--disabled <folder> | --first-paint [count]\n");
        return 2;
    }
    return pictures(arguments[1]);
}
