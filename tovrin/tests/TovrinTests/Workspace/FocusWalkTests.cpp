// The keyboard on the workspace's sheets and lists, as a person uses it: Tab
// round every sheet and editor (each condition kind among them) in both
// appearances, seeing a frame at each stop in reading order; and an action
// pressed from the keyboard that rebuilds a list leaves the focus on the
// control pressed, in its new place, or on its nearest neighbour.

#include "Common/Eventually.hpp"
#include "FocusTesting.hpp"
#include "PageTesting.hpp"
#include "WidgetTesting.hpp"
#include "WorkspaceDesk.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/AgentSettingsModel.hpp"
#include "Tovrin/Workspace/AgentSettingsWindow.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/ScenesPage.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tovrin;
using tovrin::testing::find;
using tovrin::testing::processEvents;

namespace focuswalk {

// A group holding one condition of every kind, a group among them.
PlatformCondition everyKind()
{
    std::vector<PlatformCondition> members;
    for (const auto& entry : conditionEditing::addEntries()) {
        members.emplace_back(Uuid::random(), entry.predicate);
    }
    members.emplace_back(Uuid::random(),
                         PlatformPredicate::group(PlatformMatch::any,
                                                  {PlatformCondition(Uuid::random(), PlatformPredicate::pluggedIn(true))}));
    return PlatformCondition(Uuid::random(), PlatformPredicate::group(PlatformMatch::all, std::move(members)));
}

// The window on top that is not `under`: the sheet just opened.
template <typename T>
T* shownWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(widget); found != nullptr && found->isVisible()) {
            return found;
        }
    }
    return nullptr;
}

// What is wrong with a round of `window`: frames no one sees and steps out
// of reading order.
std::vector<std::string> roundFaults(QWidget& window)
{
    std::vector<std::string> faults;
    const auto stops = tovrin::testing::walkRound(window, &faults);
    EXPECT_GT(stops.size(), 1u);
    for (const auto& step : tovrin::testing::orderFaults(stops)) {
        faults.push_back("out of reading order: " + step);
    }
    return faults;
}

}  // namespace focuswalk


// Every sheet and editor: the scene editor with a condition of every kind,
// after a condition is added, the place picker, the delete alert, the
// password sheet, the rule editor with every kind, and the agent settings.
TEST(TabWalk, EverySheetShowsEachStopInReadingOrder)
{
    captureSystemAppearance();
    for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        const std::string look = appearance == AppAppearance::light ? "light: " : "dark: ";
        tovrin::testing::WorkspaceDesk w;
        choose(appearance, *w.defaults);
        WiFiPreferences preferences = w.wifi.preferences();
        WiFiRule office("Office");
        office.networks = {"Office", "Office 5G"};
        office.condition = focuswalk::everyKind();
        preferences.sets[0].rules = {office};
        w.wifi.setPreferences(preferences);
        PlatformScene scene("Evening");
        scene.condition = focuswalk::everyKind();
        w.wifi.saveScene(scene);
        processEvents();

        QWidget& window = w.open(WorkspacePage::scenes);
        QTest::mouseClick(find<QAbstractButton>(window, "scenes.row.open"), Qt::LeftButton);
        processEvents();
        auto* editor = focuswalk::shownWindow<SceneEditor>();
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(focuswalk::roundFaults(*editor), std::vector<std::string>{}) << look << "the scene editor";

        // A condition added last stands last of the conditions, and Tab finds it there.
        auto* add = editor->findChildren<QToolButton*>("addCondition").front();
        add->menu()->findChild<QAction*>("Time")->trigger();
        processEvents();
        EXPECT_EQ(focuswalk::roundFaults(*editor), std::vector<std::string>{}) << look << "the scene editor, a condition added";

        QTest::mouseClick(editor->findChild<QAbstractButton*>("placeButton"), Qt::LeftButton);
        processEvents();
        auto* picker = focuswalk::shownWindow<WiFiPlacePicker>();
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(focuswalk::roundFaults(*picker), std::vector<std::string>{}) << look << "the place picker";
        picker->reject();
        processEvents();
        editor->reject();
        processEvents();

        QTest::mouseClick(find<QAbstractButton>(window, "scenes.row.delete"), Qt::LeftButton);
        processEvents();
        auto* alert = focuswalk::shownWindow<QMessageBox>();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(focuswalk::roundFaults(*alert), std::vector<std::string>{}) << look << "the delete alert";
        alert->reject();
        processEvents();

        w.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Home"});
        processEvents();
        auto* sheet = focuswalk::shownWindow<WiFiPasswordEditor>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(focuswalk::roundFaults(*sheet), std::vector<std::string>{}) << look << "the password sheet";
        sheet->reject();
        processEvents();

        w.model.setWorkspacePage(WorkspacePage::rules);
        processEvents();
        EXPECT_EQ(focuswalk::roundFaults(window), std::vector<std::string>{}) << look << "the rule editor";
        window.close();
        processEvents();

        AgentSettingsModel agents;
        AgentSettingsWindowController settings(agents);
        settings.show();
        processEvents();
        ASSERT_NE(settings.window(), nullptr);
        EXPECT_EQ(focuswalk::roundFaults(*settings.window()), std::vector<std::string>{}) << look << "the agent settings";
        settings.window()->close();
        processEvents();
    }
    choose(AppAppearance::system, *std::make_shared<InMemoryUserDefaults>());
}

// ---- the focus after an action that rebuilds a list -------------------------------

namespace focuswalk {

// Presses `control` from the keyboard as a person does: the focus brought
// to it with Tab, then Space.
void pressFromKeyboard(QWidget& window, QWidget* control)
{
    ASSERT_NE(control, nullptr);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tovrin::testing::generousMilliseconds));
    QWidget* from = QApplication::focusWidget();
    QTest::keyClick(from != nullptr ? from : &window, Qt::Key_Tab);
    control->setFocus(Qt::TabFocusReason);
    processEvents();
    ASSERT_TRUE(control->hasFocus());
    QTest::keyClick(control, Qt::Key_Space);
    processEvents();
}

// The row (a widget with that property) holding the focus, and the focused
// control's name.
std::pair<QString, QString> focusedIn(const char* property)
{
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) {
        return {"(nothing)", {}};
    }
    for (QWidget* w = focus; w != nullptr; w = w->parentWidget()) {
        if (w->property(property).isValid()) {
            return {w->property(property).toString(), focus->objectName()};
        }
    }
    return {"(outside: " + QString::fromStdString(tovrin::testing::stopName(*focus)) + ")", focus->objectName()};
}

// The rows of a condition list, top to bottom.
std::vector<QWidget*> conditionRows(QWidget& list)
{
    auto rows = list.findChildren<QWidget*>("conditionRow", Qt::FindDirectChildrenOnly);
    rows.removeIf([](QWidget* row) { return row->isHidden(); });
    std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return {rows.begin(), rows.end()};
}

// The row of `list` (its focusKey) holding `control`; empty when none does.
QString rowHolding(QWidget& list, QWidget& control)
{
    for (QWidget* w = &control; w != nullptr && w != &list; w = w->parentWidget()) {
        if (w->parentWidget() == &list && w->objectName() == "conditionRow") {
            return w->property("focusKey").toString();
        }
    }
    return {};
}

// A row's own remove button, not one of a group's members inside it.
QWidget* trashOf(QWidget& row)
{
    for (auto* trash : row.findChildren<QWidget*>("removeCondition")) {
        QWidget* up = trash->parentWidget();
        while (up != nullptr && up->objectName() != "conditionRow") {
            up = up->parentWidget();
        }
        if (up == &row) {
            return trash;
        }
    }
    return nullptr;
}

}  // namespace focuswalk

TEST(FocusAfterAnAction, ScenesKeepTheFocusOnTheControlPressedOrItsNeighbour)
{
    tovrin::testing::WorkspaceDesk w;
    PlatformScene first("First");
    PlatformScene second("Second");
    w.wifi.saveScene(first);
    w.wifi.saveScene(second);
    QWidget& window = w.open(WorkspacePage::scenes);
    const auto row = [&window](int index) {
        return window.findChild<QWidget*>(QStringLiteral("scenes.row.%1").arg(index));
    };
    const QString firstId = QString::fromStdString(first.id.uuidString());
    const QString secondId = QString::fromStdString(second.id.uuidString());

    // Down on the first: it goes last, where down is disabled; the focus
    // goes to its neighbour in the same row.
    focuswalk::pressFromKeyboard(window, row(0)->findChild<QWidget*>("scenes.row.down"));
    ASSERT_EQ(w.wifi.platform().scenes[1].id, first.id);
    EXPECT_EQ(focuswalk::focusedIn("sceneId"), std::make_pair(firstId, QString("scenes.row.delete")));
    EXPECT_TRUE(QApplication::focusWidget() != nullptr && showsFocusFrame(*QApplication::focusWidget()));

    // Up on the second (now the first scene): it stays with the scene.
    focuswalk::pressFromKeyboard(window, row(1)->findChild<QWidget*>("scenes.row.up"));
    ASSERT_EQ(w.wifi.platform().scenes[0].id, first.id);
    EXPECT_EQ(focuswalk::focusedIn("sceneId"), std::make_pair(firstId, QString("scenes.row.down")));

    // The switch keeps the focus on the switch.
    focuswalk::pressFromKeyboard(window, row(1)->findChild<QWidget*>("scenes.row.switch"));
    ASSERT_FALSE(w.wifi.platform().scenes[1].enabled);
    EXPECT_EQ(focuswalk::focusedIn("sceneId"), std::make_pair(secondId, QString("scenes.row.switch")));
    EXPECT_TRUE(QApplication::focusWidget() != nullptr && showsFocusFrame(*QApplication::focusWidget()));
    window.close();
    processEvents();
}

TEST(FocusAfterAnAction, PluginsKeepTheFocusOnTheSwitchAndThePin)
{
    tovrin::testing::WorkspaceDesk w;
    QWidget& window = w.open(WorkspacePage::plugins);
    for (const char* name : {"plugins.switch.tailscale", "plugins.pin.tailscale", "plugins.pin.wake",
                             "plugins.switch.devices", "plugins.switch.tailscale"}) {
        const auto before = w.wifi.platform();
        focuswalk::pressFromKeyboard(window, find<QWidget>(window, name));
        EXPECT_NE(w.wifi.platform(), before) << name << " did nothing";
        ASSERT_NE(QApplication::focusWidget(), nullptr) << name;
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), name);
        EXPECT_TRUE(showsFocusFrame(*QApplication::focusWidget())) << name;
    }
    window.close();
    processEvents();
}

TEST(FocusAfterAnAction, TheRuleEditorsNetworksKeepTheFocusWhenMovedOrRemoved)
{
    tovrin::testing::WorkspaceDesk w;
    WiFiPreferences preferences = w.wifi.preferences();
    WiFiRule office("Office");
    office.networks = {"Alpha", "Beta", "Gamma"};
    preferences.sets[0].rules = {office};
    w.wifi.setPreferences(preferences);
    QWidget& window = w.open(WorkspacePage::rules);
    const auto network = [&window](const char* name) {
        for (auto* row : window.findChildren<QWidget*>()) {
            if (row->property("network").toString() == name) {
                return row;
            }
        }
        return static_cast<QWidget*>(nullptr);
    };
    const auto networks = [&w] { return w.wifi.preferences().sets[0].rules[0].networks; };

    focuswalk::pressFromKeyboard(window, network("Alpha")->findChild<QWidget*>("move.down"));
    ASSERT_EQ(networks(), (std::vector<std::string>{"Beta", "Alpha", "Gamma"}));
    EXPECT_EQ(focuswalk::focusedIn("network"), std::make_pair(QString("Alpha"), QString("move.down")));
    EXPECT_TRUE(QApplication::focusWidget() != nullptr && showsFocusFrame(*QApplication::focusWidget()));

    // Up to the top, where up is disabled: its neighbour in the row.
    focuswalk::pressFromKeyboard(window, network("Alpha")->findChild<QWidget*>("move.up"));
    ASSERT_EQ(networks(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(focuswalk::focusedIn("network"), std::make_pair(QString("Alpha"), QString("move.down")));

    // Removed: the next network's control in its place.
    focuswalk::pressFromKeyboard(window, network("Beta")->findChild<QWidget*>("remove"));
    ASSERT_EQ(networks(), (std::vector<std::string>{"Alpha", "Gamma"}));
    EXPECT_EQ(focuswalk::focusedIn("network").first, "Gamma");
    EXPECT_TRUE(QApplication::focusWidget() != nullptr && showsFocusFrame(*QApplication::focusWidget()));
    window.close();
    processEvents();
}

// The first condition, one in the middle and the last (a group) removed from
// the keyboard: the focus stays in the list, on a row still there; from the
// last, on the row that is last now. A row's controls go with it, and the
// focus must not fall to whatever control was made after them.
TEST(FocusAfterAnAction, ARemovedConditionLeavesTheFocusOnItsNeighbour)
{
    struct Case {
        const char* which;
        std::function<int(int)> index;  // of the row removed, from the number of rows
        bool last;
    };
    const std::vector<Case> cases{
        {"the first", [](int) { return 0; }, false},
        {"one in the middle", [](int rows) { return rows / 2; }, false},
        {"the last, a group", [](int rows) { return rows - 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        tovrin::testing::WorkspaceDesk w;
        PlatformScene scene("Evening");
        scene.condition = focuswalk::everyKind();
        w.wifi.saveScene(scene);
        QWidget& window = w.open(WorkspacePage::scenes);
        QTest::mouseClick(find<QAbstractButton>(window, "scenes.row.open"), Qt::LeftButton);
        processEvents();
        auto* editor = focuswalk::shownWindow<SceneEditor>();
        ASSERT_NE(editor, nullptr);
        QWidget* list = editor->findChild<QWidget*>("conditionList");
        ASSERT_NE(list, nullptr);
        const std::vector<QWidget*> before = focuswalk::conditionRows(*list);
        ASSERT_GE(before.size(), 3u);
        const int removed = c.index(static_cast<int>(before.size()));
        const QString removedKey = before[static_cast<std::size_t>(removed)]->property("focusKey").toString();

        focuswalk::pressFromKeyboard(*editor, focuswalk::trashOf(*before[static_cast<std::size_t>(removed)]));
        const std::vector<QWidget*> after = focuswalk::conditionRows(*list);
        ASSERT_EQ(after.size(), before.size() - 1);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->window(), editor);
        ASSERT_TRUE(list->isAncestorOf(focus)) << tovrin::testing::stopName(*focus);
        const QString focusedKey = focuswalk::rowHolding(*list, *focus);
        EXPECT_NE(focusedKey, removedKey) << tovrin::testing::stopName(*focus);
        EXPECT_FALSE(focusedKey.isEmpty()) << tovrin::testing::stopName(*focus);
        if (c.last) {
            EXPECT_EQ(focusedKey, after.back()->property("focusKey").toString()) << tovrin::testing::stopName(*focus);
        }
        EXPECT_TRUE(showsFocusFrame(*focus));
        editor->reject();
        window.close();
        processEvents();
    }
}

TEST(FocusAfterAnAction, TheRulesMoveButtonsKeepTheFocus)
{
    tovrin::testing::WorkspaceDesk w;
    WiFiPreferences preferences = w.wifi.preferences();
    preferences.sets[0].rules = {WiFiRule("Office"), WiFiRule("Home")};
    const Uuid office = preferences.sets[0].rules[0].id;
    w.wifi.setPreferences(preferences);
    QWidget& window = w.open(WorkspacePage::rules);
    const auto moveButton = [&window](const char* name) {
        QWidget* pair = window.findChild<QWidget*>("rules.move");
        return pair != nullptr ? pair->findChild<QWidget*>(name) : nullptr;
    };
    // The first rule down: it goes last, where down is disabled; up takes the focus.
    focuswalk::pressFromKeyboard(window, moveButton("move.down"));
    ASSERT_EQ(w.wifi.preferences().sets[0].rules[1].id, office);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), moveButton("move.up"))
        << tovrin::testing::stopName(*QApplication::focusWidget());
    EXPECT_TRUE(QApplication::focusWidget() != nullptr && showsFocusFrame(*QApplication::focusWidget()));
    window.close();
    processEvents();
}
