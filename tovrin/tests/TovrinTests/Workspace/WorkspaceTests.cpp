// The workspace window and its pages on the offscreen platform: controls are
// found by object name, pressed, and what they show is read back; the
// records they change are read from the Wi-Fi controller and the stored
// settings.

#include "Common/Eventually.hpp"
#include "FocusTesting.hpp"
#include "PageTesting.hpp"
#include "WidgetTesting.hpp"
#include "WorkspaceDesk.hpp"

#include "Tovrin/Workspace/AgentSettingsModel.hpp"
#include "Tovrin/Workspace/AgentSettingsWindow.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Workspace/PluginsPage.hpp"
#include "Tovrin/Shell/LoginItem.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Workspace/SleepSettings.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Tailscale/TailscalePanel.hpp"
#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/Look/ModePicker.hpp"
#include "Tovrin/WiFi/LocationPermissionIcon.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "TovrinPlatform/LoginItemService.hpp"

#include <QAccessible>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tovrin;

namespace {

using tovrin::testing::qs;

using tovrin::testing::find;
using tovrin::testing::processEvents;

using Desk = tovrin::testing::WorkspaceDesk;

}  // namespace

// ---- window and sidebar ---------------------------------------------------------

TEST(Workspace, TheWindowIsMadeOnceWithSevenSidebarPagesInOrder)
{
    Desk w;
    QWidget& window = w.open();
    // show() gave the window its size before this line, so the checks below measure it as first
    // opened, before anything has resized it.
    EXPECT_EQ(window.windowTitle(), "Tovrin");
    // 1020 × 620 where the screen has room; within it, never below the least.
    const QSize room = window.screen()->availableGeometry().size();
    // The room is applied first and the minimum last, so the minimum wins on a small screen. With
    // a room of 800 × 600 the size becomes 800 × 600 after boundedTo and 900 × 600 after
    // expandedTo; with 1920 × 1080 it stays 1020 × 620.
    EXPECT_EQ(window.size(), QSize(1020, 620).boundedTo(room).expandedTo(QSize(900, 465)));
    auto* view = find<WorkspaceWindow>(window, "WorkspaceWindow");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->minimumSize(), QSize(900, 465));
    EXPECT_EQ(find<QWidget>(window, "workspace.sidebar")->width(), 262);

    std::vector<std::pair<QString, QString>> rows;
    // Object name and text are gathered as pairs in the order the window gives, so one comparison
    // covers the order, the names the other tests look rows up by, and the labels.
    for (auto* row : view->sidebarRows()) {
        rows.emplace_back(row->objectName(), row->text());
    }
    const std::vector<std::pair<QString, QString>> expected{
        {"workspace.sidebar.scenes", "Scenes"},     {"workspace.sidebar.rules", "Rule sets"},
        {"workspace.sidebar.sleep", qs(Strings::text("workspace.sleep"))},
        {"workspace.sidebar.wifi", "Wi-Fi"},        {"workspace.sidebar.plugins", "Plugins"},
        {"workspace.sidebar.settings", "Settings"}, {"workspace.sidebar.log", "Log"}};
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(view->sidebarRows()[0]->shown()) << "a fresh model shows the scenes page";

    // Closing hides; opening again shows the same window on the page chosen.
    QTest::mouseClick(find<SidebarRow>(window, "workspace.sidebar.plugins"), Qt::LeftButton);
    EXPECT_EQ(w.model.workspacePage(), WorkspacePage::plugins);
    window.close();
    EXPECT_FALSE(window.isVisible());
    // The window is shown again with the same model, and its address is compared with the
    // reference taken at the start. That reference stays usable because closing hides the window
    // without deleting it.
    w.workspace.show(&w.model, nullptr);
    EXPECT_EQ(w.workspace.window(), &window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_NE(view->page()->findChild<QWidget*>("plugins.builtIn"), nullptr);
    EXPECT_TRUE(find<SidebarRow>(window, "workspace.sidebar.plugins")->shown());
}

TEST(Workspace, TheCardsLocationButtonShowsAndAsksAsTheSidebarsDoesInEachState)
{
    // How each state is reached: the services switch as read, the
    // authorisation, and whether the card's button was pressed to ask.
    struct Case {
        WiFiLocationAccess::Value state;
        std::optional<bool> servicesOn;  // none: the switch not read yet
        LocationAuthorizationStatus status;
        bool pressCardButton;
        // Expected for both buttons alike; in the table it is false just while the services switch
        // is still unread.
        bool enabled;
        const char* description;
        // How often the location manager must have been asked for authorisation by the end of the
        // row. It is 1 where the card's button is pressed to ask and 0 elsewhere, so showing the
        // two buttons must not raise the question by itself.
        int questions;
    };
    using S = LocationAuthorizationStatus;
    // The switch outranks the authorisation: the last row is authorised always and still reads as
    // services off. The rows for not requested and waiting start from the same switch and status
    // and differ just by the press, so the difference between them is that a question has been
    // put.
    for (const Case& c : std::vector<Case>{
             {WiFiLocationAccess::checking, std::nullopt, S::notDetermined, false, false, "Checking\u2026", 0},
             {WiFiLocationAccess::notRequested, true, S::notDetermined, false, true, "Not requested. Request access", 0},
             {WiFiLocationAccess::waiting, true, S::notDetermined, true, true,
              "Waiting for your decision. Open Location Settings", 1},
             {WiFiLocationAccess::allowed, true, S::authorizedAlways, false, true, "Allowed. Open Location Settings", 0},
             {WiFiLocationAccess::denied, true, S::denied, false, true, "Denied. Open Location Settings", 0},
             {WiFiLocationAccess::restricted, true, S::authorizedWhenInUse, false, true,
              "Restricted by system policy. Open Location Settings", 0},
             {WiFiLocationAccess::servicesOff, false, S::authorizedAlways, false, true,
              "System Location Services are off. Open Location Settings", 0},
         }) {
        SCOPED_TRACE(c.description);
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        auto manager = std::make_shared<FakeLocationManager>();
        // Set before the controller is built on this manager, so that whatever is read during
        // construction is already this row's status.
        manager->status = c.status;
        CardModel model{defaults};
        WiFiController wifi{WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), manager}};
        Workspace workspace{wifi};
        workspace.show(&model, nullptr);
        // The card is built on the same model and controller as the workspace. A press on the
        // card's button therefore has to show on the sidebar's button too, which is what the loop
        // over both checks.
        CardView card(model, &wifi, [] {});
        card.show();
        processEvents();
        auto* sidebarButton = find<LocationPermissionIcon>(*workspace.window(), "panel.header.location");
        auto* cardButton = find<LocationPermissionIcon>(card, "panel.header.location");
        ASSERT_NE(sidebarButton, nullptr);
        ASSERT_NE(cardButton, nullptr);
        // Leaving the read unanswered is what holds the first row in its checking state. The
        // answer has to come before the press below, because the button is disabled until then and
        // a disabled button ignores a click.
        if (c.servicesOn) {
            manager->answerServiceReads(*c.servicesOn);
        }
        processEvents();
        if (c.pressCardButton) {
            QTest::mouseClick(cardButton, Qt::LeftButton);
            processEvents();
        }
        EXPECT_EQ(wifi.location().access(), c.state);
        EXPECT_EQ(manager->authorizationRequests, c.questions);
        // Both buttons carry the same object name in two different windows, so a failure needs the
        // word card or sidebar to tell which of them was wrong.
        for (auto* button : {cardButton, sidebarButton}) {
            const bool inCard = button == cardButton;
            EXPECT_EQ(button->isEnabled(), c.enabled) << (inCard ? "card" : "sidebar");
            EXPECT_EQ(button->accessibleDescription(), QString::fromUtf8(c.description)) << (inCard ? "card" : "sidebar");
        }
        // The tooltips are compared with each other and not with a fixed text: what matters here
        // is that the two places agree.
        EXPECT_EQ(cardButton->toolTip(), sidebarButton->toolTip());
        workspace.window()->close();
    }
}

TEST(Workspace, CtrlQInTheWindowQuits)
{
    Desk w;
    int quits = 0;
    w.model.onQuit = [&quits] { ++quits; };
    QWidget& window = w.open();
    window.activateWindow();
    // Qt matches a window's shortcuts while that window is active, so the test stops here if
    // activation does not come; the key press below would then prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tovrin::testing::generousMilliseconds));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

TEST(Workspace, SevenRowsInOrderWhateverFeaturesAreOn)
{
    const std::vector<std::set<PlatformFeature>> features{
        {},
        {PlatformFeature::wifi},
        {PlatformFeature::wifi, PlatformFeature::tailscale, PlatformFeature::devices}};
    // A desk of its own for each set of features, with the features set before the window opens,
    // so the rows are built with them in place.
    for (const auto& on : features) {
        Desk w;
        w.setPlatform(on, {});
        QWidget& window = w.open();
        auto* view = find<WorkspaceWindow>(window, "WorkspaceWindow");
        std::vector<QString> names;
        for (auto* row : view->sidebarRows()) {
            names.push_back(row->objectName());
        }
        EXPECT_EQ(names, (std::vector<QString>{"workspace.sidebar.scenes", "workspace.sidebar.rules",
                                               "workspace.sidebar.sleep", "workspace.sidebar.wifi",
                                               "workspace.sidebar.plugins", "workspace.sidebar.settings",
                                               "workspace.sidebar.log"}))
            << on.size() << " features on";
    }
}

TEST(Workspace, AtTheMinimumSizeTheSidebarKeepsItsWidth)
{
    Desk w;
    QWidget& window = w.open();
    window.resize(900, 465);
    processEvents();
    EXPECT_EQ(window.size(), QSize(900, 465));
    EXPECT_EQ(find<QWidget>(window, "workspace.sidebar")->width(), 262);
    auto* page = find<QWidget>(window, "workspace.page");
    // 900 less 262 for the sidebar and 1 for the divider leaves 637 for the page.
    EXPECT_EQ(page->width(), 900 - 262 - 1) << "the page gets the rest, beside the divider";
    window.resize(600, 300);
    processEvents();
    // The request for 600 × 300 must be held at the minimum in both directions. The bounds are
    // lower limits, so a platform that leaves the window larger also passes.
    EXPECT_GE(window.width(), 900);
    EXPECT_GE(window.height(), 465);
}

TEST(Workspace, EditRuleSetOnTheScenesPageOpensTheScenesOwnSet)
{
    Desk w;
    WiFiPreferences preferences = w.wifi.preferences();
    preferences.sets.push_back(WiFiRuleSet("Evening set"));
    w.wifi.setPreferences(preferences);
    // The id is read back after storing. Index 1 relies on the desk starting with a single set,
    // behind which the new one was appended.
    const Uuid sceneSet = w.wifi.preferences().sets[1].id;
    w.wifi.saveScene(PlatformScene("Evening", sceneSet));
    ASSERT_TRUE(w.wifi.currentScene());
    // The scene's set must differ from the selected one, or the last check could not tell whether
    // the button opened the scene's set or just the selection.
    ASSERT_NE(w.wifi.preferences().selectedID, sceneSet);
    w.model.setWorkspacePage(WorkspacePage::scenes);
    QWidget& window = w.open();
    auto* view = find<WorkspaceWindow>(window, "WorkspaceWindow");
    find<QPushButton>(window, "scenes.editRules")->click();
    processEvents();
    EXPECT_EQ(w.model.workspacePage(), WorkspacePage::rules);
    EXPECT_EQ(view->settingsSet, sceneSet);
}

TEST(Workspace, TheOverviewsEditWithoutARuleOpensTheSetInForce)
{
    Desk w;
    w.model.setWorkspacePage(WorkspacePage::wifi);
    QWidget& window = w.open();
    auto* view = find<WorkspaceWindow>(window, "WorkspaceWindow");
    find<QPushButton>(window, "overview.rules.edit")->click();
    processEvents();
    EXPECT_EQ(w.model.workspacePage(), WorkspacePage::rules);
    // Compared with the effective preferences and not the stored ones, since the set in force is
    // the one the button has to open. With no rule chosen in the overview, the page must open
    // without a selected rule as well.
    EXPECT_EQ(view->settingsSet, w.wifi.effectivePreferences().selectedID);
    EXPECT_FALSE(view->selectedRule);
}

TEST(WiFiPage, TheTabsFollowThePanelModelAndBuildTheLibraryAnew)
{
    Desk w;
    w.model.setWorkspacePage(WorkspacePage::wifi);
    QWidget& window = w.open();
    auto* overviewTab = find<QAbstractButton>(window, "wifiPage.tab.overview");
    auto* starredTab = find<QAbstractButton>(window, "wifiPage.tab.starred");
    EXPECT_EQ(overviewTab->text(), "Connection overview");
    EXPECT_EQ(starredTab->text(), "Starred Wi-Fi");
    EXPECT_TRUE(overviewTab->isChecked());
    EXPECT_NE(window.findChild<ConnectionOverview*>(), nullptr);

    QTest::mouseClick(starredTab, Qt::LeftButton);
    processEvents();
    EXPECT_EQ(w.model.wifiTab(), WiFiWorkspaceTab::starred);
    EXPECT_FALSE(overviewTab->isChecked());
    // findChild also returns hidden widgets, so null here means the overview has been deleted with
    // the change of tab, not merely covered by the library.
    EXPECT_EQ(window.findChild<ConnectionOverview*>(), nullptr);
    auto* library = window.findChild<WiFiLibrary*>();
    ASSERT_NE(library, nullptr);

    // A confirmation pending: the card's change of tab waits until it is
    // answered (the question holds the window), then away to the overview and back.
    WiFiPreferences preferences = w.wifi.preferences();
    // The network is verified and starred so that the library has one row, and with it the one
    // unstar button that the lookup by name below can find.
    preferences.verify("Home", std::string("Home"));
    preferences.setStar("Home", true);
    w.wifi.setPreferences(preferences);
    processEvents();
    find<QPushButton>(window, "library.row.unstar")->click();
    // Pressing unstar just raises the question. The star itself stays until the answer, and the
    // last check of this test finds it still stored after the question was rejected.
    ASSERT_TRUE(library->pendingRemoval());
    auto* question = window.findChild<QMessageBox*>("library.confirmRemoval");
    ASSERT_NE(question, nullptr);
    w.model.setWifiTab(WiFiWorkspaceTab::overview);  // as the card would
    processEvents();
    EXPECT_TRUE(starredTab->isChecked());
    // The same box by address: a second question put up in its place would fail here, as would one
    // closed by the model's change of tab.
    EXPECT_EQ(window.findChild<QMessageBox*>("library.confirmRemoval"), question);
    question->reject();
    // The postponed change of tab need not be complete when reject returns, so the condition is
    // waited for instead of being checked once.
    EXPECT_TRUE(tovrin::testing::eventually([&] { return overviewTab->isChecked(); }));
    EXPECT_EQ(window.findChild<QMessageBox*>("library.confirmRemoval"), nullptr);
    QTest::mouseClick(starredTab, Qt::LeftButton);
    processEvents();
    // Fetched again, because leaving the tab replaces the page's content and the earlier pointer
    // must not be used after that. The new library has to start with no question left over from
    // the old one.
    library = window.findChild<WiFiLibrary*>();
    ASSERT_NE(library, nullptr);
    EXPECT_FALSE(library->pendingRemoval());
    EXPECT_FALSE(library->pendingVerification());
    EXPECT_EQ(window.findChild<QMessageBox*>("library.confirmRemoval"), nullptr);
    EXPECT_EQ(w.wifi.preferences().starred(), std::set<std::string>{"Home"});
}

TEST(LogPage, ListsTheControllersActivityNewestFirst)
{
    Desk w;
    w.model.setWorkspacePage(WorkspacePage::log);
    QWidget& window = w.open();
    EXPECT_EQ(find<QLabel>(window, "activityEmpty")->text(), "No activity yet.");
    // The entries are recorded while the page is open, so the list has to follow the log as it
    // grows, not just read it when the page is built.
    w.wifi.activityLog().record("Connection attempt", "Office");
    w.wifi.activityLog().record("Connection confirmed", "<b>Office</b>");
    processEvents();
    std::vector<QString> details;
    // findChildren returns the labels in the order of the widget tree. Office was recorded first
    // and is expected second, so the newest entry has to be placed in front. The tags must come
    // back exactly as recorded: an escaped text would read differently and fail the comparison.
    for (auto* label : window.findChildren<QLabel*>("activityDetail")) {
        details.push_back(label->text());
    }
    EXPECT_EQ(details, (std::vector<QString>{"<b>Office</b>", "Office"}));
}

// ---- sleep page -----------------------------------------------------------------

TEST(SleepPage, ASwitchCallsItsActionOnceAndFollowsOnlyTheModel)
{
    struct Case {
        const char* name;
        // Changes the model's value directly, standing for the answer that arrives after the
        // action has been carried out.
        std::function<void(CardModel&, bool)> set;
        // A pointer to the callback member itself, so one loop can install a counter on either
        // callback and run the same steps for both switches.
        std::function<void()> CardModel::*action;
    };
    const std::vector<Case> cases{
        {"sleep.displaySleep", [](CardModel& m, bool on) { m.setAllowDisplaySleep(on); },
         &CardModel::onToggleDisplaySleep},
        {"sleep.clamshell", [](CardModel& m, bool on) { m.setPreventClamshell(on); }, &CardModel::onToggleClamshell},
    };
    for (const auto& c : cases) {
        CardModel model(std::make_shared<InMemoryUserDefaults>());
        int calls = 0;
        model.*(c.action) = [&calls] { ++calls; };
        SleepSettings page(model);
        page.show();
        auto* toggle = find<Switch>(page, c.name);
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->isOn()) << c.name;
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(calls, 1) << c.name;
        // The counter does nothing to the model, so a switch that flipped itself on the press
        // would be caught here.
        EXPECT_FALSE(toggle->isOn()) << c.name << ": the old position until the model changes";
        c.set(model, true);
        EXPECT_TRUE(toggle->isOn()) << c.name;
        // Pressed again while it is on: the action takes no argument, so the same callback serves
        // both directions, and the switch again waits for the model before it moves.
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(calls, 2) << c.name;
        EXPECT_TRUE(toggle->isOn()) << c.name;
    }
}

TEST(SleepPage, TheApprovalRowComesAndGoesWithTheHint)
{
    CardModel model(std::make_shared<InMemoryUserDefaults>());
    int enables = 0;
    model.onEnableHelper = [&enables] { ++enables; };
    // The lid switch starts on, so the check near the end can show that the coming and going of
    // the hint did not change it.
    model.setPreventClamshell(true);
    SleepSettings page(model);
    page.show();
    auto* approve = find<QAbstractButton>(page, "sleep.approveHelper");
    auto* lid = find<Switch>(page, "sleep.clamshell");
    EXPECT_FALSE(approve->isVisible());
    // Taken in the page's coordinates before the hint appears, as the reference for the position
    // once the hint has gone.
    const QPoint lidAt = lid->mapTo(&page, QPoint());
    model.setShowHelperApprovalHint(true);
    EXPECT_TRUE(approve->isVisible());
    QTest::mouseClick(approve, Qt::LeftButton);
    EXPECT_EQ(enables, 1);
    model.setShowHelperApprovalHint(false);
    // Qt carries out a changed layout through posted events, so they are processed before the
    // position is measured. Without that, the lid switch might be read at a place it is about to
    // leave.
    processEvents();
    EXPECT_FALSE(approve->isVisible());
    EXPECT_TRUE(lid->isOn());
    EXPECT_EQ(lid->mapTo(&page, QPoint()), lidAt) << "the lid switch stays where it is";
}

TEST(SleepPage, TheAgentRowShowsTheMonitorTextAndOpensTheSettings)
{
    CardModel model(std::make_shared<InMemoryUserDefaults>());
    int opened = 0;
    model.onOpenAgentSettings = [&opened] { ++opened; };
    // Set before the page is built, so the label has to be filled from the model at construction
    // and not just on a later change.
    model.setAgentMonitorText("Claude Code, Codex");
    SleepSettings page(model);
    page.show();
    EXPECT_EQ(find<QLabel>(page, "sleep.agentMonitor")->text(), "Claude Code, Codex");
    QTest::mouseClick(find<QAbstractButton>(page, "sleep.agentSettings"), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
}

TEST(Workspace, AgentsAreObservedExactlyWhileTheSleepPageShows)
{
    Desk w;
    QWidget& window = w.open();
    // The desk's record gathers the requests to start or stop observing, true or false, in order.
    // Comparing the whole list after a step catches a repeated or missing request as well as a
    // wrong one.
    EXPECT_TRUE(w.observed.empty()) << "the scenes page shows no agent status";
    QTest::mouseClick(find<SidebarRow>(window, "workspace.sidebar.sleep"), Qt::LeftButton);
    EXPECT_EQ(w.observed, std::vector<bool>{true});
    QTest::mouseClick(find<SidebarRow>(window, "workspace.sidebar.sleep"), Qt::LeftButton);
    EXPECT_EQ(w.observed, std::vector<bool>{true}) << "choosing the page shown changes nothing";
    QTest::mouseClick(find<SidebarRow>(window, "workspace.sidebar.plugins"), Qt::LeftButton);
    EXPECT_EQ(w.observed, (std::vector<bool>{true, false}));
    QTest::mouseClick(find<SidebarRow>(window, "workspace.sidebar.sleep"), Qt::LeftButton);
    // Coming back to the sleep page has just added the third entry, true. The list compared below
    // still ends with it, so minimising has added nothing.
    window.showMinimized();
    processEvents();
    EXPECT_EQ(w.observed, (std::vector<bool>{true, false, true})) << "minimising sends nothing";
    window.showNormal();
    processEvents();
    window.close();
    processEvents();
    // Just one false has been added since the window was minimised. Restoring the window therefore
    // sent nothing either, and the stop came from closing it.
    EXPECT_EQ(w.observed, (std::vector<bool>{true, false, true, false}));
    w.workspace.show(&w.model, nullptr);
    processEvents();
    // The sleep page is still the chosen one, so opening the window again has to start the
    // observation anew without a press in the sidebar.
    EXPECT_EQ(w.observed, (std::vector<bool>{true, false, true, false, true}));
}

// ---- feature library ------------------------------------------------------------

TEST(PluginsPagePage, APluginMustBeOnBeforeItsPinWorks)
{
    Desk w;
    // The first argument is the set of plugins that are on, the second the list of pinned cards in
    // their order. Both are empty here, so each pin found enabled below owes nothing to a plugin
    // being on.
    w.setPlatform({}, {});
    PluginsPage page(w.wifi, w.model);
    page.show();
    EXPECT_TRUE(find<QToolButton>(page, "plugins.pin.wake")->isEnabled());
    EXPECT_EQ(page.findChild<QWidget*>("plugins.switch.wake"), nullptr) << "wake has no switch";
    for (const char* name : {"plugins.pin.wifi", "plugins.pin.tailscale", "plugins.pin.devices"}) {
        EXPECT_FALSE(find<QToolButton>(page, name)->isEnabled()) << name;
    }
    EXPECT_EQ(page.findChild<QWidget*>("plugins.cardOrder"), nullptr) << "no cards, no order section";

    QTest::mouseClick(find<Switch>(page, "plugins.switch.wifi"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(w.wifi.platform().plugins, std::set<PlatformFeature>{PlatformFeature::wifi});
    EXPECT_TRUE(w.wifi.platform().cards.empty()) << "switching on pins nothing";
    // The button is looked up after the change and once more after the press, not kept from
    // before, so the test does not depend on whether the page reuses its buttons or makes new
    // ones.
    auto* pin = find<QToolButton>(page, "plugins.pin.wifi");
    EXPECT_TRUE(pin->isEnabled());
    EXPECT_EQ(pin->toolTip(), "Pin card");
    EXPECT_EQ(pin->accessibleName(), "Pin card Wi-Fi");
    QTest::mouseClick(pin, Qt::LeftButton);
    processEvents();
    EXPECT_EQ(w.wifi.platform().cards, std::vector<PlatformFeature>{PlatformFeature::wifi});
    EXPECT_EQ(find<QToolButton>(page, "plugins.pin.wifi")->toolTip(), "Unpin card");
    EXPECT_EQ(page.shownOrder(), std::vector<PlatformFeature>{PlatformFeature::wifi});
    EXPECT_EQ(page.findChild<QWidget*>("plugins.order.wifi.handle"), nullptr) << "one card has no handle";
}

TEST(PluginsPagePage, SwitchingOffAPinnedPluginRemovesItsRowAndSection)
{
    // Wi-Fi is on but not pinned. Switching Tailscale off must leave wake as the single card;
    // Wi-Fi must not slip into the place that became free.
    Desk w;
    w.setPlatform({PlatformFeature::tailscale, PlatformFeature::wifi},
                  {PlatformFeature::wake, PlatformFeature::tailscale});
    PluginsPage page(w.wifi, w.model);
    page.show();
    EXPECT_NE(page.findChild<QWidget*>("plugins.tailscale"), nullptr);
    // Two pinned cards can change places, so their rows have handles. The test before this one
    // shows that a single card has none.
    EXPECT_NE(page.findChild<QWidget*>("plugins.order.tailscale.handle"), nullptr);
    QTest::mouseClick(find<Switch>(page, "plugins.switch.tailscale"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(w.wifi.platform().cards, std::vector<PlatformFeature>{PlatformFeature::wake});
    EXPECT_EQ(page.shownOrder(), std::vector<PlatformFeature>{PlatformFeature::wake});
    EXPECT_EQ(page.findChild<QWidget*>("plugins.tailscale"), nullptr);
    EXPECT_FALSE(find<Switch>(page, "plugins.switch.tailscale")->isOn());
}

TEST(PluginsPagePage, DraggingTheFirstOfThreeBelowTheLastMovesItToTheEnd)
{
    Desk w;
    w.setPlatform({PlatformFeature::wifi, PlatformFeature::tailscale},
                  {PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::tailscale});
    PluginsPage page(w.wifi, w.model);
    page.show();
    auto* list = find<QListWidget>(page, "plugins.order");
    ASSERT_NE(list, nullptr);
    // The list is exactly as high as its rows, so the three of them fit without scrolling.
    EXPECT_EQ(list->height(), 3 * PluginsPage::orderRowHeight);
    EXPECT_EQ(list->dragDropMode(), QAbstractItemView::InternalMove);
    // What an internal drop does to the list: the row moves within its model.
    ASSERT_TRUE(list->model()->moveRow(QModelIndex(), 0, QModelIndex(), 3));
    // The target 3 of the move above counts places before the row is taken out, so it means behind
    // rows 0, 1 and 2. Wake, Wi-Fi, Tailscale thus becomes Wi-Fi, Tailscale, wake. The events are
    // processed before the controller's cards and the page's order are compared with that.
    processEvents();
    const std::vector<PlatformFeature> expected{PlatformFeature::wifi, PlatformFeature::tailscale,
                                                PlatformFeature::wake};
    EXPECT_EQ(w.wifi.platform().cards, expected);
    EXPECT_EQ(page.shownOrder(), expected);
    for (const char* name : {"plugins.order.wake.handle", "plugins.order.wifi.handle", "plugins.order.tailscale.handle"}) {
        EXPECT_NE(page.findChild<QWidget*>(name), nullptr) << name;
    }
}

TEST(PluginsPagePage, AccessibleMovesStopAtTheEndsAndStoreNothing)
{
    Desk w;
    w.setPlatform({PlatformFeature::wifi}, {PlatformFeature::wake, PlatformFeature::wifi});
    PluginsPage page(w.wifi, w.model);
    page.show();
    // The raw stored value is kept for comparison, because the cards in memory could be right even
    // though a refused move had written something.
    const auto stored = w.defaults->dataValue(WiFiController::platformKey);
    // Works a row the way assistive technology does, through its accessible action interface. The
    // row is looked up afresh on every call because a move may replace the widgets. An ASSERT
    // inside ends just this function and not the test, and it needs the function to return void.
    auto act = [&](const char* row, const QString& action) {
        auto* widget = page.findChild<QWidget*>(row);
        ASSERT_NE(widget, nullptr) << row;
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(element, nullptr);
        ASSERT_NE(element->actionInterface(), nullptr);
        // The action has to be offered at the ends of the list too, where carrying it out changes
        // nothing.
        EXPECT_TRUE(element->actionInterface()->actionNames().contains(action));
        element->actionInterface()->doAction(action);
        processEvents();
    };
    // Increase moves a row down and decrease moves it up. Wi-Fi is already last and wake already
    // first, so both moves are refused.
    act("plugins.order.wifi", QAccessibleActionInterface::increaseAction());
    act("plugins.order.wake", QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(w.wifi.platform().cards, (std::vector<PlatformFeature>{PlatformFeature::wake, PlatformFeature::wifi}));
    EXPECT_EQ(w.defaults->dataValue(WiFiController::platformKey), stored) << "a refused move stores nothing";

    // The same action that was refused for the last row works for the first: wake goes from place
    // 0 to place 1, and this time the stored value has to change.
    act("plugins.order.wake", QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(w.wifi.platform().cards, (std::vector<PlatformFeature>{PlatformFeature::wifi, PlatformFeature::wake}));
    EXPECT_NE(w.defaults->dataValue(WiFiController::platformKey), stored);

    // Alt+Up on the selected row moves it up.
    auto* list = find<QListWidget>(page, "plugins.order");
    // Rows count from 0, so this is wake, which the move before put last. Alt+Up brings it back in
    // front of Wi-Fi.
    list->setCurrentRow(1);
    QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier);
    processEvents();
    EXPECT_EQ(w.wifi.platform().cards, (std::vector<PlatformFeature>{PlatformFeature::wake, PlatformFeature::wifi}));
}

TEST(PluginsPagePage, TheTailscaleSectionAndCardShowTheKeepersPanel)
{
    Desk w;
    w.setPlatform({PlatformFeature::tailscale}, {PlatformFeature::tailscale});
    PluginsPage page(w.wifi, w.model);
    // The page and the card show Tailscale at the same time. A widget has one parent, so each
    // place needs a panel of its own, and the lookups below search the two separately.
    CardView card(w.model, &w.wifi, [] {});
    auto* section = find<QWidget>(page, "plugins.tailscale");
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->findChild<TailscalePanel*>(), nullptr);
    EXPECT_EQ(card.findChildren<TailscalePanel*>().size(), 1);
    // The plugin stays on and just its pin is taken away. The card must lose its panel while the
    // plugins page keeps its section, which depends on the plugin and not on the pin.
    w.setPlatform({PlatformFeature::tailscale}, {});
    EXPECT_EQ(card.findChildren<TailscalePanel*>().size(), 0) << "unpinned, the card drops it";
    EXPECT_NE(page.findChild<QWidget*>("plugins.tailscale"), nullptr) << "the plugin is still on";
}

// ---- agent settings -------------------------------------------------------------

TEST(AgentSettings, TheStepperStepsTheModelAndShowsItsLabel)
{
    struct Case {
        std::int64_t from;
        int steps;
        std::int64_t to;
    };
    // A value between two stops goes to the next stop in the direction of the step: 7 lies between
    // 3 and 10, so a step up gives 10 and a step down gives 3. From 5, too, a step down gives 3.
    // At the ends the value stays: 15 up is still 15, and 0 down is still 0.
    const std::vector<Case> cases{{15, 1, 15}, {0, -1, 0}, {7, 1, 10}, {7, -1, 3}, {5, -1, 3}, {3, -1, 0}};
    for (const auto& c : cases) {
        AgentSettingsModel model;
        int changes = 0;
        // Installed before the starting value is set, so the count covers setting it as well as
        // the step. It has to come to 1 in every case, including those at the ends where the value
        // does not change.
        model.onChanged = [&changes] { ++changes; };
        model.setGraceMinutes(c.from);
        AgentSettingsView view(model, [] {});
        auto* stepper = find<GraceStepper>(view, "agentSettings.stepper");
        stepper->stepBy(c.steps);
        EXPECT_EQ(model.graceMinutes(), c.to) << c.from << " by " << c.steps;
        EXPECT_EQ(changes, 1) << c.from << " by " << c.steps;
        EXPECT_EQ(find<QLabel>(view, "agentSettings.graceLabel")->text(), qs(model.graceLabel()));
    }
    // Zero minutes has a text of its own, so it is checked against that string and not against the
    // model's own label.
    AgentSettingsModel off;
    off.setGraceMinutes(0);
    AgentSettingsView view(off, [] {});
    EXPECT_EQ(find<QLabel>(view, "agentSettings.graceLabel")->text(), qs(Strings::text("agentSettings.graceOff")));
    EXPECT_EQ(view.width(), 380);
    std::vector<QString> providers;
    // The object names end in the index, agentSettings.provider.0 to agentSettings.provider.3, so
    // reading them in turn also checks the order.
    for (int i = 0; i < 4; ++i) {
        providers.push_back(find<QLabel>(view, QStringLiteral("agentSettings.provider.%1").arg(i))->text());
    }
    EXPECT_EQ(providers, (std::vector<QString>{"Claude Code", "Codex", "Cursor Agent", "Pi"}));
}

TEST(AgentSettings, OneWindowHoweverOftenOpened)
{
    AgentSettingsModel model;
    AgentSettingsWindowController controller(model);
    controller.show();
    QDialog* first = controller.window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), qs(Strings::text("agentSettings.title")));
    EXPECT_FALSE(first->windowFlags() & Qt::WindowMinimizeButtonHint);
    auto* done = find<QPushButton>(*first, "agentSettings.done");
    // Being the default button of the dialog, it is also pressed by Enter.
    EXPECT_TRUE(done->isDefault());
    controller.show();
    EXPECT_EQ(controller.window(), first);
    QTest::mouseClick(done, Qt::LeftButton);
    EXPECT_FALSE(first->isVisible());
    // Changed while the window is hidden: when it is shown again, the label must have the new
    // value, although the window is the same one as before.
    model.setGraceMinutes(10);
    controller.show();
    EXPECT_EQ(controller.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(find<QLabel>(*first, "agentSettings.graceLabel")->text(), qs(model.graceLabel()));
    // topLevelWidgets lists hidden windows too, so a second window that was made and then merely
    // hidden would be counted here.
    int windows = 0;
    for (auto* widget : QApplication::topLevelWidgets()) {
        windows += widget->objectName() == "agentSettings.window" ? 1 : 0;
    }
    EXPECT_EQ(windows, 1);
}

// ---- settings page --------------------------------------------------------------

TEST(SettingsPage, DarkTurnsTheCardAndTheWindowDarkAtOnceAndIsStored)
{
    captureSystemAppearance();
    Desk w;
    w.model.setWorkspacePage(WorkspacePage::settings);
    QWidget& window = w.open();
    // Built apart from the workspace window and not shown. The palettes checked below must change
    // on both, so the choice has to reach widgets outside the page where it was made.
    CardView card(w.model, &w.wifi, [] {});
    EXPECT_EQ(find<QAbstractButton>(window, "settings.appearance.system")->isChecked(), true)
        << "nothing stored shows Follow system";
    QTest::mouseClick(find<QAbstractButton>(window, "settings.appearance.dark"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(w.defaults->stringValue(appearanceModeKey), "dark");
    EXPECT_TRUE(isDark(window.palette()));
    EXPECT_TRUE(isDark(card.palette()));
    EXPECT_TRUE(find<QAbstractButton>(window, "settings.appearance.dark")->isChecked());
    // What the next start reads.
    EXPECT_EQ(storedAppearance(*w.defaults), AppAppearance::dark);
    QTest::mouseClick(find<QAbstractButton>(window, "settings.appearance.light"), Qt::LeftButton);
    processEvents();
    EXPECT_FALSE(isDark(card.palette()));
    QTest::mouseClick(find<QAbstractButton>(window, "settings.appearance.system"), Qt::LeftButton);
    // Going back to the system's look stores the word system; the key is not simply removed.
    EXPECT_EQ(w.defaults->stringValue(appearanceModeKey), "system");
}

TEST(SettingsPage, TheLoginSwitchWritesAndRemovesTheAutostartFile)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // Kept so the variable can be put back at the end. It belongs to the whole process, and later
    // tests would otherwise look into a directory that is deleted with this one.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // standardPath must be asked after the variable has been changed, or the file would be written
    // to the real configuration directory of whoever runs the test.
    XdgAutostartLoginItem service(XdgAutostartLoginItem::standardPath(), "/usr/local/bin/Tovrin");
    auto log = std::make_shared<CapturingSystemLog>();
    Desk w;
    // As the application wires it: switch, then show what the system says.
    w.model.onToggleLoginItem = [&] {
        // The new state is the opposite of what the service reports, not of what the switch shows.
        // The model is then set from the service again, so a change that failed would leave the
        // switch in its old position.
        LoginItem::setEnabled(!service.isEnabled(), service, *log);
        w.model.setLaunchAtLogin(service.isEnabled());
    };
    w.model.setWorkspacePage(WorkspacePage::settings);
    QWidget& window = w.open();
    const std::filesystem::path file = config.path().toStdString() + "/autostart/tovrin.desktop";
    auto* toggle = find<Switch>(window, "settings.loginItem");
    EXPECT_FALSE(toggle->isOn());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(toggle->isOn());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(toggle->isOn());
    // A variable that was not set is removed again and not set to an empty value, since a program
    // can tell the two apart.
    if (saved.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", saved);
    }
}

TEST(SettingsPage, TheScanIntervalOffersSixChoicesAndStoresTheOnePicked)
{
    Desk w;
    w.model.setWorkspacePage(WorkspacePage::settings);
    QWidget& window = w.open();
    auto* interval = find<QComboBox>(window, "settings.scanInterval");
    // An ASSERT, because the index 5 used below must exist.
    ASSERT_EQ(interval->count(), 6);
    std::vector<QString> choices;
    for (int i = 0; i < interval->count(); ++i) {
        choices.push_back(interval->itemText(i));
    }
    EXPECT_EQ(choices, (std::vector<QString>{"5 seconds", "10 seconds", "20 seconds", "30 seconds", "1 minute",
                                             "2 minutes"}));
    EXPECT_EQ(interval->currentText(), "20 seconds");
    // Qt sends activated when a person picks an entry and not when code changes the index, so the
    // signal is sent directly here to stand for the choice. Index 5 is the last entry, 2 minutes,
    // which is stored as 120 seconds.
    interval->activated(5);
    EXPECT_EQ(w.wifi.disconnectedScanInterval(), WiFiScanInterval::twoMinutes);
    EXPECT_EQ(w.defaults->integerValue(WiFiController::scanIntervalKey), 120);
}

// ---- focus frames and menu buttons ------------------------------------------------

namespace {

// Gives the widget, with its children, as pixels to compare. Pending events are processed first,
// so a change of focus just made has had its effect before the picture is taken.
QImage focusPicture(QWidget& widget)
{
    processEvents();
    return widget.grab().toImage();
}

// The keyboard focus frame on the controls Tovrin draws itself and on the
// style's own: pressed with the mouse they take focus without a frame, and
// reached with Tab they show one. A window with each control after a text
// field of its own, which takes the focus away from it.
struct FocusControls {
    // Location access not yet requested, so its button is enabled.
    std::shared_ptr<FakeLocationManager> locationManager = std::make_shared<FakeLocationManager>();
    // Members are made in the order they are declared and destroyed in the reverse order. The
    // location needs the manager above it, and the window below is destroyed before the location
    // its button points to. Keep this order when adding members.
    WiFiLocation location{locationManager};
    QWidget window;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    // The text field that takes the focus away, with the widget that should receive it; null where
    // the control is not to be pressed.
    std::vector<std::pair<QLineEdit*, QWidget*>> rows;

    FocusControls()
    {
        auto* column = new QVBoxLayout(&window);
        // The control is what goes into the column; the target is what takes the focus. They
        // differ for the two pickers, where the target is one button inside the control.
        const auto add = [&](QWidget* control, QWidget* target) {
            auto* before = new QLineEdit(&window);
            column->addWidget(before);
            column->addWidget(control);
            rows.emplace_back(before, target);
        };
        auto* sidebar = new SidebarRow(WorkspacePage::rules, &window);
        add(sidebar, sidebar);
        auto* appearance = new AppearancePicker(defaults, &window);
        add(appearance, appearance->findChild<QWidget*>("settings.appearance.system"));
        auto* modes = new ModePicker("Modes", {{"off", "Off", "power"}, {"on", "On", "bolt.fill"}}, &window);
        // The first option is selected from the start, and its button is the target. Pressing it
        // selects what is already selected, so pictures taken before and after differ by the focus
        // frame and not by the selection.
        modes->setSelected(0);
        modes->onSelect = [modes](int index) { modes->setSelected(index); };
        add(modes, modes->button(0));
        auto* toggle = new Switch(&window);
        add(toggle, toggle);
        auto* menuButton = new MenuButton(&window);
        menuButton->setText("Add condition");
        menuButton->setMenu(new QMenu(menuButton));
        add(menuButton, nullptr);  // opens a menu when pressed
        auto* push = new QPushButton("Push", &window);
        add(push, push);
        auto* locationButton = new LocationPermissionIcon(&location, &window);
        add(locationButton, locationButton);
        window.resize(360, 580);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, tovrin::testing::generousMilliseconds));
        // Until the read is answered the location button is disabled, and a disabled widget takes
        // the focus neither from a click nor from Tab.
        locationManager->answerServiceReads(true);
        processEvents();
        EXPECT_TRUE(locationButton->isEnabled());
    }
};

}  // namespace

TEST(FocusFrame, NoFrameAfterAMousePressAndOneAfterTab)
{
    FocusControls c;
    for (const auto& [before, control] : c.rows) {
        // The menu button's row: pressing it would open its menu.
        if (control == nullptr) {
            continue;
        }
        const std::string name = control->metaObject()->className();
        // Focus away, as drawn without it.
        QTest::mouseClick(before, Qt::LeftButton);
        ASSERT_TRUE(before->hasFocus()) << name;
        QTest::mouseClick(control, Qt::LeftButton);
        ASSERT_TRUE(control->hasFocus()) << name << " takes focus from a click";
        const QImage clicked = focusPicture(*control);
        EXPECT_FALSE(showsFocusFrame(*control)) << name;
        // The focus is moved away again after the press, so this picture differs from the one
        // before in the focus alone. It also serves as the reference for the two comparisons
        // further down, after Tab and after the last press.
        QTest::mouseClick(before, Qt::LeftButton);
        const QImage unfocused = focusPicture(*control);
        EXPECT_EQ(clicked, unfocused) << name << " draws a frame after a mouse press";

        // Tab along the chain until it arrives.
        for (int step = 0; step < 40 && !control->hasFocus(); ++step) {
            // The key goes to whichever widget has the focus at that moment, since it moves on
            // with each press. The walk starts at the text field just before the control; the
            // limit of 40 presses ends the loop if the control is not reached, and the ASSERT
            // below then reports it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        ASSERT_TRUE(control->hasFocus()) << name << " is reached with Tab";
        EXPECT_TRUE(showsFocusFrame(*control)) << name;
        EXPECT_NE(focusPicture(*control), unfocused) << name << " shows no frame after Tab";

        // A press anywhere ends the keyboard's frame.
        QTest::mouseClick(control, Qt::LeftButton);
        EXPECT_EQ(focusPicture(*control), unfocused) << name << " keeps its frame after a press";
    }
}

// On the selected option's blue the frame stands out as much as elsewhere.
TEST(FocusFrame, TheFrameOnABlueSelectionIsLight)
{
    FocusControls c;
    // Row 2 is the third one added, the mode picker, and its target is the button of the option
    // selected from the start.
    QWidget* selected = c.rows[2].second;
    QTest::mouseClick(c.rows[2].first, Qt::LeftButton);
    const QImage plain = focusPicture(*selected);
    for (int step = 0; step < 40 && !selected->hasFocus(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_TRUE(selected->hasFocus());
    const QImage framed = focusPicture(*selected);
    // Along the middle of the left edge, inside the rounded corners: the
    // frame is the lightest stroke there, well apart from the blue.
    const int y = framed.height() / 2;
    // The picture has device pixels, so the strip of 8 logical pixels is scaled: at a ratio of 2
    // it is 16 pixels wide.
    const int edge = static_cast<int>(8 * framed.devicePixelRatio());
    int lightest = 0;
    for (int x = 0; x < edge; ++x) {
        EXPECT_LT(plain.pixelColor(x, y).lightness(), 160) << "the selection is blue at " << x;
        // Each pixel is compared with the same one in the unfocused picture, and the largest gain
        // is kept, since the frame may cover just part of the strip. On Qt's scale of 0 to 255, a
        // pixel of lightness 120 has to rise above 200 to pass the limit of 80.
        lightest = std::max(lightest, framed.pixelColor(x, y).lightness() - plain.pixelColor(x, y).lightness());
    }
    EXPECT_GT(lightest, 80) << "the frame is light on the blue";
}

// A fresh program whose first self-drawn control has never had the focus
// when the first Tab comes (the card on a first start, its location button
// first in line) still sees that Tab: the frame shows on the first press.
// Which keys were seen is kept for the whole process, so the check runs
// again in a child process of its own.
TEST(FocusFrame, TheFirstTabOfAFreshProgramShows)
{
    // The variable marks the child process. This test skips itself there and its partner below
    // skips itself everywhere else, so the child cannot start a child of its own.
    if (qEnvironmentVariableIsSet("TOVRIN_TEST_FRESH_PROGRAM")) {
        GTEST_SKIP() << "this is the fresh program";
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the present environment, so the child keeps the other settings, such as
    // the choice of Qt platform.
    environment.insert("TOVRIN_TEST_FRESH_PROGRAM", "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=FocusFrameInAFreshProgram.TheFirstTabShowsTheLocationButtonsFrame"});
    ASSERT_TRUE(child.waitForStarted());
    // Three minutes, given in milliseconds.
    ASSERT_TRUE(child.waitForFinished(180000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough: GoogleTest also ends with 0 when the filter matches no test
    // or the test was skipped. The output therefore has to say that one test passed and must not
    // mention a skipped one.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.toStdString();
}

TEST(FocusFrameInAFreshProgram, TheFirstTabShowsTheLocationButtonsFrame)
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_FRESH_PROGRAM")) {
        GTEST_SKIP() << "runs in a fresh program only";
    }
    auto manager = std::make_shared<FakeLocationManager>();
    WiFiLocation location{manager};
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    column->addWidget(before);
    auto* button = new LocationPermissionIcon(&location, &window);
    column->addWidget(button);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tovrin::testing::generousMilliseconds));
    manager->answerServiceReads(true);
    // The field gets the focus from code, with neither a key nor a click, so the Tab sent below is
    // the first key press this process sees.
    before->setFocus(Qt::PopupFocusReason);
    const QImage unfocused = focusPicture(*button);

    // A single press and no loop as in the tests above: the button follows the text field
    // directly, and the frame has to be there the first time.
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());
    EXPECT_TRUE(showsFocusFrame(*button));
    EXPECT_NE(focusPicture(*button), unfocused) << "no frame after the first Tab";
}

// ---- every Tab stop shows where it is -------------------------------------------

namespace {

// Tab all the way round: the stops whose frame a person would not see, and
// the steps against reading order.
std::vector<std::string> stopsShowingNothing(QWidget& window)
{
    // Faults from two sources end up in one list: the walk adds those of the single stops through
    // the pointer, and the order is then judged from the stops it returned. An empty list means
    // that nothing was found.
    std::vector<std::string> faults;
    const auto stops = tovrin::testing::walkRound(window, &faults);
    for (const auto& step : tovrin::testing::orderFaults(stops)) {
        faults.push_back("out of reading order: " + step);
    }
    return faults;
}

}  // namespace

// A keyboard user sees at every Tab stop where the focus is: on the card and
// on every page of the workspace (each with content to reach), in both
// appearances.
TEST(TabWalk, EveryStopOfTheCardAndOfEveryPageShowsTheFocus)
{
    captureSystemAppearance();
    for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        Desk w;
        choose(appearance, *w.defaults);
        // Done before the card and the pages are walked, so there are controls on them for Tab to
        // reach.
        w.showSomethingOnEveryPage();
        const std::string look = appearance == AppAppearance::light ? "light: " : "dark: ";

        CardView card(w.model, &w.wifi, [] {});
        card.show();
        // Compared with an empty list instead of asking whether it is empty, so that a failure
        // prints the faults themselves.
        EXPECT_EQ(stopsShowingNothing(card), std::vector<std::string>{}) << look << "the card";
        card.hide();

        struct Page {
            WorkspacePage page;
            WiFiWorkspaceTab tab;
            const char* name;
            // First puts in force a set without rules, kept for the pages after.
            bool emptySet = false;
        };
        const auto emptySetInForce = [&w] {
            // A copy is changed and then stored whole. The new set is appended first and selected
            // by the id it has in the list, so the selection refers to a set that is there.
            WiFiPreferences withEmpty = w.wifi.preferences();
            withEmpty.sets.push_back(WiFiRuleSet("Evening"));
            withEmpty.selectedID = withEmpty.sets.back().id;
            w.wifi.setPreferences(withEmpty);
            processEvents();
        };
        for (const Page& p : {Page{WorkspacePage::scenes, WiFiWorkspaceTab::overview, "scenes"},
                              Page{WorkspacePage::rules, WiFiWorkspaceTab::overview, "rule sets"},
                              Page{WorkspacePage::rules, WiFiWorkspaceTab::overview, "rule sets, no rules", true},
                              Page{WorkspacePage::sleep, WiFiWorkspaceTab::overview, "sleep"},
                              Page{WorkspacePage::wifi, WiFiWorkspaceTab::overview, "Wi-Fi, overview"},
                              Page{WorkspacePage::wifi, WiFiWorkspaceTab::starred, "Wi-Fi, starred"},
                              Page{WorkspacePage::plugins, WiFiWorkspaceTab::overview, "plugins"},
                              Page{WorkspacePage::settings, WiFiWorkspaceTab::overview, "settings"},
                              Page{WorkspacePage::log, WiFiWorkspaceTab::overview, "log"}}) {
            if (p.emptySet) {
                emptySetInForce();
            }
            // The tab is chosen before the page, so the Wi-Fi page comes up on the right one. For
            // the other pages it is put back to the overview, which keeps one row of the table
            // from depending on the row before.
            w.model.setWifiTab(p.tab);
            w.model.setWorkspacePage(p.page);
            QWidget& window = w.open();
            EXPECT_EQ(stopsShowingNothing(window), std::vector<std::string>{}) << look << p.name;
            window.close();
            processEvents();
        }
    }
    // The look chosen in the loop applies to the whole process and would otherwise stay dark for
    // the tests that follow. The store given here is a throwaway one, since the desks of the loop
    // are gone.
    choose(AppAppearance::system, *std::make_shared<InMemoryUserDefaults>());
}

TEST(MenuButton, TheChevronSitsInsideTheButtonBesideTheWholeText)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    for (const char* text : {"Select network until scene ends", "Add condition"}) {
        auto* button = new MenuButton(&window);
        button->setText(text);
        button->setMenu(new QMenu(button));
        // Aligned left, a button keeps the width it asks for. Stretched to the column, the short
        // one would be as wide as the long one and would have room to spare, whatever width it had
        // worked out for itself.
        column->addWidget(button, 0, Qt::AlignLeft);
    }
    window.show();
    processEvents();
    for (auto* button : window.findChildren<MenuButton*>()) {
        // Measured in the button's own font. A label area at least this wide holds the text
        // without cutting it, and the last check makes sure that the room was not gained by
        // running under the chevron.
        const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
        EXPECT_TRUE(button->rect().contains(button->chevronRect())) << button->text().toStdString();
        EXPECT_GE(button->labelRect().width(), textWidth) << button->text().toStdString();
        EXPECT_FALSE(button->labelRect().intersects(button->chevronRect())) << button->text().toStdString();
    }
}
