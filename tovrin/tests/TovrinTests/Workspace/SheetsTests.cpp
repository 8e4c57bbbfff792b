// The workspace's sheets and alerts while they are hidden with the window
// for the card and when they come back with it: each acts only on what it
// was opened for, what changed elsewhere meanwhile is not undone by it, and
// its text fields and place are as they were left. The hiding and showing
// need a real X11 display: a run on the offscreen platform starts a private
// Xvfb and runs the SheetsX11 tests again in a child process on it; the
// TrayProgram tests put the real Tovrin under openbox.

#include "PageTesting.hpp"
#include "WidgetTesting.hpp"
#include "X11Child.hpp"

#include "Common/PrivateDisplay.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "Tovrin/WiFi/WiFiRuleEditor.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/ScenesPage.hpp"
#include "Tovrin/Workspace/WiFiRulesPage.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceTransition.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tovrin;
using tovrin::testing::find;
using tovrin::testing::onX11;

namespace {

// The card in its popup, the workspace it owns and the Wi-Fi controller
// under both; the window comes forward without the morph, so a test waits
// only for it to be there.
struct SheetDesk {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    CardModel model{defaults};
    WiFiController wifi{WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(),
                                                 std::make_shared<FakeLocationManager>()}};
    std::unique_ptr<TrayCard> card;

    SheetDesk()
    {
        TrayDesktop desktop;
        desktop.trayAvailable = [] { return true; };
        desktop.cursor = [] { return QPoint(1200, 10); };
        card = std::make_unique<TrayCard>(model, &wifi, [] {}, desktop);
        card->workspace()->transition().desktop.reduceMotion = [] { return true; };
    }
    Workspace& workspace() { return *card->workspace(); }
    QWidget* window() { return workspace().window(); }
    WorkspaceWindow* view() { return window()->findChild<WorkspaceWindow*>(); }

    // The workspace on a page, in front.
    bool open(WorkspacePage page)
    {
        model.setWorkspacePage(page);
        workspace().show(&model, nullptr);
        return QTest::qWaitFor([&] { return window() != nullptr && window()->isVisible(); }, 5000);
    }
    // The tray icon clicked: the card opens and the workspace hides.
    bool showCard()
    {
        card->showCard();
        return QTest::qWaitFor([&] { return card->popover()->isVisible() && !window()->isVisible(); }, 5000);
    }
    // "Open workspace" on the card; true once the window is back and the
    // sheets hidden with it have had their turn to come back.
    bool openFromTheCard()
    {
        auto* button = card->panel()->findChild<QPushButton*>("panel.footer.open");
        if (button == nullptr) {
            return false;
        }
        button->click();
        if (!QTest::qWaitFor([&] { return window()->isVisible() && !workspace().transition().overlay; }, 10000)) {
            return false;
        }
        tovrin::testing::processEvents();
        return true;
    }
    // A dialog-type window of the workspace on screen, by object name.
    template <class T = QWidget>
    T* shown(const QString& name)
    {
        for (auto* widget : window()->findChildren<T*>(name)) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }
    // The same, once it has come; null when it does not.
    template <class T = QWidget>
    T* arrives(const QString& name)
    {
        return QTest::qWaitFor([&] { return shown<T>(name) != nullptr; }, 5000) ? shown<T>(name) : nullptr;
    }
    template <class Page>
    Page* page()
    {
        return qobject_cast<Page*>(view()->page());
    }

    // ---- the sheets, each opened as a person opens it; null when it does not come

    // The scene editor for `scene`, or for a new scene.
    SceneEditor* openSceneEditor(const std::optional<PlatformScene>& scene = std::nullopt)
    {
        if (!open(WorkspacePage::scenes)) {
            return nullptr;
        }
        if (scene) {
            page<ScenesPage>()->edit(*scene);
        } else {
            page<ScenesPage>()->createScene();
        }
        return arrives<SceneEditor>("sceneEditor");
    }
    QWidget* openSceneDeleteAlert(const PlatformScene& scene)
    {
        if (!open(WorkspacePage::scenes)) {
            return nullptr;
        }
        page<ScenesPage>()->askDelete(scene);
        return arrives("scenes.deleteAlert");
    }
    // The delete alert of the set `set` (the one shown when none is named).
    QWidget* openRuleSetDeleteAlert(const std::optional<Uuid>& set = std::nullopt)
    {
        if (!open(WorkspacePage::rules)) {
            return nullptr;
        }
        if (set) {
            page<WiFiRulesPage>()->chooseSet(*set);
        }
        find<QAbstractButton>(*view()->page(), "rules.deleteSet")->click();
        return arrives("rules.deleteAlert");
    }
    QWidget* openPasswordSheet(const std::string& ssid)
    {
        if (!open(WorkspacePage::wifi)) {
            return nullptr;
        }
        wifi.setPasswordTarget(WiFiController::PasswordTarget{ssid});
        return arrives("passwordSheet");
    }
    // The place picker of the first rule of the set in force, which has a
    // place among its conditions.
    QWidget* openPlacePicker()
    {
        if (!open(WorkspacePage::rules)) {
            return nullptr;
        }
        auto* editor = page<WiFiRulesPage>()->editor();
        auto* button = editor != nullptr ? editor->findChild<QAbstractButton*>("placeButton") : nullptr;
        if (button == nullptr) {
            return nullptr;
        }
        button->click();
        return arrives("placePicker");
    }
};

WiFiRuleSet setOf(std::string name, const std::vector<std::string>& rules)
{
    WiFiRuleSet set(std::move(name));
    for (const auto& rule : rules) {
        set.rules.emplace_back(rule);
    }
    return set;
}

// A set whose one rule, "Office", holds a place among its conditions.
WiFiRuleSet placedSet(std::optional<PlatformPlace> place)
{
    WiFiRuleSet set = setOf("Placed", {});
    set.rules.emplace_back(Uuid::random(), "Office", true,
                           PlatformCondition(PlatformPredicate::group(
                               PlatformMatch::all, {PlatformCondition(PlatformPredicate::place(std::move(place)))})),
                           std::vector<std::string>{});
    return set;
}

WiFiPreferences preferencesOf(std::vector<WiFiRuleSet> sets, std::size_t inForce)
{
    const Uuid id = sets.at(inForce).id;
    return WiFiPreferences(WiFiMode::force, std::nullopt, std::move(sets), id, {}, {});
}

std::vector<std::string> setNames(const WiFiController& wifi)
{
    std::vector<std::string> names;
    for (const auto& set : wifi.preferences().sets) {
        names.push_back(set.name);
    }
    return names;
}

std::vector<std::string> sceneNames(const WiFiController& wifi)
{
    std::vector<std::string> names;
    for (const auto& scene : wifi.platform().scenes) {
        names.push_back(scene.name);
    }
    return names;
}

void withScenes(WiFiController& wifi, std::vector<PlatformScene> scenes)
{
    PlatformPreferences platform = wifi.platform();
    platform.scenes = std::move(scenes);
    wifi.setPlatform(std::move(platform));
}

// Clicks every button of that name on screen: whatever a sheet that came
// back does when confirmed.
void pressEvery(SheetDesk& desk, const QString& name)
{
    for (auto* button : desk.window()->findChildren<QAbstractButton*>(name)) {
        if (button->isVisible()) {
            button->click();
        }
    }
    tovrin::testing::processEvents();
}

}  // namespace

TEST(Sheets, RunOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display("SheetsX11.*");
}

// ---- a sheet acts on what it was opened for -------------------------------------

TEST(SheetsX11, ASheetThatComesBackActsOnlyOnWhatItWasOpenedFor)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Case {
        const char* what;
        // Opens the sheet on the shown workspace; false when it cannot.
        std::function<bool(SheetDesk&)> open;
        // What changes elsewhere (the card, the phone) while it is hidden.
        std::function<void(SheetDesk&)> meanwhile;
        // The sheet's object name, which must not be on screen for its old
        // object, and the button that would act.
        QString sheet;
        QString act;
        // What must hold after the window is back and that button was pressed.
        std::function<void(SheetDesk&, const char*)> check;
    };
    const WiFiRuleSet daily = setOf("Default", {"Home", "Office"});
    const WiFiRuleSet empty = setOf("Empty", {});
    const PlatformScene desk1("Desk", daily.id);
    const PlatformScene sofa("Sofa", daily.id);
    const WiFiRuleSet placed = placedSet(PlatformPlace{52.52, 13.40, 250, std::string("Office")});

    const std::vector<Case> cases{
        {"the rule-set delete alert, when the card chooses another set",
         [&](SheetDesk& d) {
             // "Empty" is the set in force, shown on the page.
             d.wifi.setPreferences(preferencesOf({daily, empty}, 1));
             return d.openRuleSetDeleteAlert(empty.id) != nullptr;
         },
         [&](SheetDesk& d) { d.wifi.selectRuleSet(daily.id, true); },
         "rules.deleteAlert", "rules.deleteAlert.delete",
         [&](SheetDesk& d, const char* what) {
             EXPECT_EQ(setNames(d.wifi), (std::vector<std::string>{"Default", "Empty"})) << what;
             ASSERT_EQ(d.wifi.preferences().sets.size(), 2u) << what;
             EXPECT_EQ(d.wifi.preferences().sets[0].rules.size(), 2u) << what << ": its rules";
         }},
        {"the rule-set delete alert, when its set is deleted elsewhere",
         [&](SheetDesk& d) {
             d.wifi.setPreferences(preferencesOf({daily, empty, setOf("Third", {"x"})}, 0));
             return d.openRuleSetDeleteAlert(empty.id) != nullptr;
         },
         [&](SheetDesk& d) {
             WiFiPreferences next = d.wifi.preferences();
             std::erase_if(next.sets, [&](const WiFiRuleSet& set) { return set.id == empty.id; });
             d.wifi.setPreferences(std::move(next));
         },
         "rules.deleteAlert", "rules.deleteAlert.delete",
         [&](SheetDesk& d, const char* what) {
             EXPECT_EQ(setNames(d.wifi), (std::vector<std::string>{"Default", "Third"})) << what;
         }},
        {"the scene delete alert, when its scene is deleted elsewhere",
         [&](SheetDesk& d) {
             withScenes(d.wifi, {desk1, sofa});
             return d.openSceneDeleteAlert(desk1) != nullptr;
         },
         [&](SheetDesk& d) { withScenes(d.wifi, {sofa}); },
         "scenes.deleteAlert", "scenes.deleteAlert.delete",
         [&](SheetDesk& d, const char* what) {
             EXPECT_EQ(sceneNames(d.wifi), std::vector<std::string>{"Sofa"}) << what;
         }},
        {"the scene editor, when its scene is deleted elsewhere",
         [&](SheetDesk& d) {
             withScenes(d.wifi, {desk1, sofa});
             return d.openSceneEditor(desk1) != nullptr;
         },
         [&](SheetDesk& d) { withScenes(d.wifi, {sofa}); },
         "sceneEditor", "sceneEditor.save",
         [&](SheetDesk& d, const char* what) {
             EXPECT_EQ(sceneNames(d.wifi), std::vector<std::string>{"Sofa"}) << what << ": not stored again";
         }},
        {"the password sheet, when the card asks for another network's password",
         [&](SheetDesk& d) { return d.openPasswordSheet("Office") != nullptr; },
         [&](SheetDesk& d) { d.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Home"}); },
         "passwordSheet", "",
         [&](SheetDesk& d, const char* what) {
             ASSERT_TRUE(QTest::qWaitFor([&] { return d.view()->passwordSheet() != nullptr; }, 5000)) << what;
             EXPECT_EQ(d.view()->passwordSheet()->ssid(), "Home") << what;
             EXPECT_TRUE(d.view()->passwordSheet()->isVisible()) << what;
             EXPECT_EQ(d.window()->findChildren<WiFiPasswordEditor*>().size(), 1) << what << ": one sheet";
         }},
        {"the place picker, when the card chooses another set and its rule goes from the page",
         [&](SheetDesk& d) {
             d.wifi.setPreferences(preferencesOf({placed, daily}, 0));
             return d.openPlacePicker() != nullptr;
         },
         [&](SheetDesk& d) { d.wifi.selectRuleSet(daily.id, true); },
         "placePicker", "placeSave",
         [&](SheetDesk& d, const char* what) {
             EXPECT_EQ(d.wifi.preferences().sets[0], placed) << what << ": the rule as it was";
         }},
    };
    for (const auto& c : cases) {
        SheetDesk d;
        ASSERT_TRUE(c.open(d)) << c.what;
        ASSERT_TRUE(d.showCard()) << c.what;
        EXPECT_EQ(d.shown(c.sheet), nullptr) << c.what << ": hidden with the window";
        c.meanwhile(d);
        tovrin::testing::processEvents();
        ASSERT_TRUE(d.openFromTheCard()) << c.what;
        // The sheet for the old object does not come back; were it there,
        // what it would do is pressed.
        if (!c.act.isEmpty()) {
            EXPECT_EQ(d.shown(c.sheet), nullptr) << c.what << ": came back for what is gone";
            pressEvery(d, c.act);
        }
        c.check(d, c.what);
    }
}

// ---- what changed elsewhere is not undone ---------------------------------------

TEST(SheetEditing, SaveWritesTheEditedFieldsOverTheSceneAsStored)
{
    const Uuid set1 = Uuid::random();
    const Uuid set2 = Uuid::random();
    const PlatformScene stored(Uuid::random(), "Desk", true, PlatformCondition(PlatformPredicate::pluggedIn(true)), set2,
                               WiFiMode::force, false);
    const PlatformScene edited(stored.id, "Desk 2", false,
                               PlatformCondition(PlatformPredicate::group(PlatformMatch::any, {})), set1,
                               WiFiMode::off, true);
    struct Case {
        unsigned fields;
        PlatformScene expected;
    };
    const auto with = [&](auto change) {
        PlatformScene scene = stored;
        change(scene);
        return scene;
    };
    const std::vector<Case> cases{
        {0, stored},
        {SceneEditor::name, with([&](PlatformScene& s) { s.name = edited.name; })},
        {SceneEditor::condition, with([&](PlatformScene& s) { s.condition = edited.condition; })},
        {SceneEditor::ruleSet, with([&](PlatformScene& s) { s.ruleSet = edited.ruleSet; })},
        {SceneEditor::wifiMode, with([&](PlatformScene& s) { s.wifiMode = edited.wifiMode; })},
        {SceneEditor::keepAwake, with([&](PlatformScene& s) { s.keepAwake = edited.keepAwake; })},
        {SceneEditor::name | SceneEditor::condition | SceneEditor::ruleSet | SceneEditor::wifiMode |
             SceneEditor::keepAwake,
         with([&](PlatformScene& s) {
             s = edited;
             s.enabled = stored.enabled;
         })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SceneEditor::merged(stored, edited, c.fields), c.expected) << c.fields;
    }
}

TEST(SheetsX11, AnEditorThatComesBackKeepsWhatChangedElsewhereAndWhatWasTyped)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    const WiFiRuleSet daily = setOf("Default", {"Home"});
    const WiFiRuleSet travel = setOf("Travel", {"Hotel"});
    struct Case {
        const char* what;
        bool typeInTheName;
    };
    for (const auto& c : std::vector<Case>{{"nothing edited", false}, {"the name edited", true}}) {
        SheetDesk d;
        d.wifi.setPreferences(preferencesOf({daily, travel}, 0));
        const PlatformScene scene("Desk", travel.id);
        withScenes(d.wifi, {scene});
        ASSERT_NE(d.openSceneEditor(scene), nullptr) << c.what;
        ASSERT_TRUE(d.showCard()) << c.what;

        // The card chooses the scene's rule set, stored at once.
        PlatformPreferences platform = d.wifi.platform();
        platform.scenes[0].ruleSet = daily.id;
        d.wifi.setPlatform(platform);
        ASSERT_TRUE(d.openFromTheCard()) << c.what;

        auto* editor = d.shown<SceneEditor>("sceneEditor");
        ASSERT_NE(editor, nullptr) << c.what;
        EXPECT_EQ(find<QComboBox>(*editor, "sceneEditor.ruleSet")->currentText(), "Default")
            << c.what << ": the sheet shows the set chosen meanwhile";
        if (c.typeInTheName) {
            auto* name = find<QLineEdit>(*editor, "sceneEditor.name");
            name->setFocus();
            name->end(false);
            QTest::keyClicks(name, " 2");
        }
        find<QPushButton>(*editor, "sceneEditor.save")->click();
        tovrin::testing::processEvents();
        ASSERT_EQ(d.wifi.platform().scenes.size(), 1u) << c.what;
        EXPECT_EQ(d.wifi.platform().scenes[0].ruleSet, daily.id) << c.what << ": the card's choice is kept";
        EXPECT_EQ(d.wifi.platform().scenes[0].name, c.typeInTheName ? "Desk 2" : "Desk") << c.what;
    }
}

// ---- text as it was left --------------------------------------------------------

TEST(SheetsX11, EveryTextFieldOfASheetComesBackWithItsTextCursorAndSelection)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Case {
        const char* what;
        // Opens the sheet on the shown workspace and answers the field.
        std::function<QLineEdit*(SheetDesk&)> open;
    };
    // The field of that name in the sheet `open` brings.
    const auto fieldOf = [](std::function<QWidget*(SheetDesk&)> open, const char* name) {
        return [open, name](SheetDesk& d) -> QLineEdit* {
            QWidget* sheet = open(d);
            return sheet != nullptr ? sheet->findChild<QLineEdit*>(name) : nullptr;
        };
    };
    const std::vector<Case> cases{
        {"the scene editor's name", fieldOf([](SheetDesk& d) { return d.openSceneEditor(); }, "sceneEditor.name")},
        {"the password sheet's password",
         fieldOf([](SheetDesk& d) { return d.openPasswordSheet("Office"); }, "passwordSheet.password")},
        {"the place picker's search", fieldOf(
                                          [](SheetDesk& d) {
                                              d.wifi.setPreferences(preferencesOf({placedSet(std::nullopt)}, 0));
                                              return d.openPlacePicker();
                                          },
                                          "placeQuery")},
    };
    struct Edit {
        const char* what;
        // Typed before the window hides; the keys pressed after that; typed
        // once it is back; the text expected.
        QString before;
        std::vector<Qt::Key> keys;
        QString after;
        QString expected;
    };
    const std::vector<Edit> edits{
        {"typing goes on", "Des", {}, "k", "Desk"},
        {"the cursor in the middle", "Dsk", {Qt::Key_Left, Qt::Key_Left}, "e", "Desk"},
    };
    for (const auto& c : cases) {
        for (const auto& e : edits) {
            SheetDesk d;
            QLineEdit* field = c.open(d);
            ASSERT_NE(field, nullptr) << c.what;
            ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible(); }, 5000)) << c.what;
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, e.before);
            for (const Qt::Key key : e.keys) {
                QTest::keyClick(field, key);
            }
            const int cursor = field->cursorPosition();
            const QString selected = field->selectedText();
            ASSERT_TRUE(d.showCard()) << c.what << ", " << e.what;
            ASSERT_TRUE(d.openFromTheCard()) << c.what << ", " << e.what;
            ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible(); }, 5000)) << c.what << ", " << e.what;
            EXPECT_EQ(field->cursorPosition(), cursor) << c.what << ", " << e.what;
            EXPECT_EQ(field->selectedText(), selected) << c.what << ", " << e.what;
            // Typed where the keyboard is in the sheet.
            QTest::keyClicks(field->window()->focusWidget() != nullptr ? field->window()->focusWidget() : field,
                             e.after);
            EXPECT_EQ(field->text(), e.expected) << c.what << ", " << e.what;
        }
    }
}

// ---- the card's drop-downs -------------------------------------------------------

TEST(SheetsX11, AChoiceOrAnEscapeInADropDownOfTheCardLeavesTheCardOpen)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Case {
        const char* what;
        // What is open behind the card: the workspace on a page, a sheet.
        std::function<bool(SheetDesk&)> before;
    };
    const WiFiRuleSet daily = setOf("Default", {"Home"});
    const WiFiRuleSet travel = setOf("Travel", {"Hotel"});
    const PlatformScene scene("Desk", travel.id);
    const std::vector<Case> cases{
        {"nothing", [](SheetDesk&) { return true; }},
        {"the workspace opened on Scenes",
         [](SheetDesk& d) { return d.open(WorkspacePage::scenes); }},
        {"the scene editor hidden with the workspace",
         [&](SheetDesk& d) { return d.openSceneEditor(scene) != nullptr; }},
        {"the rule-set delete alert hidden with the workspace",
         [&](SheetDesk& d) { return d.openRuleSetDeleteAlert() != nullptr; }},
    };
    for (const auto& c : cases) {
        SheetDesk d;
        PlatformPreferences platform = d.wifi.platform();
        platform.plugins = {PlatformFeature::wake, PlatformFeature::wifi};
        platform.cards = {PlatformFeature::wake, PlatformFeature::wifi};
        platform.scenes = {scene};
        d.wifi.setPlatform(platform);
        d.wifi.setPreferences(preferencesOf({daily, travel}, 0));
        d.model.setMode(AwakeMode::always);
        ASSERT_TRUE(c.before(d)) << c.what;
        if (d.window() != nullptr && d.window()->isVisible()) {
            ASSERT_TRUE(d.showCard()) << c.what;
        } else {
            d.card->showCard();
        }
        QWidget* popover = d.card->popover();
        ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible() && popover->isActiveWindow(); }, 5000)) << c.what;
        std::vector<QComboBox*> menus;
        for (auto* menu : d.card->panel()->findChildren<QComboBox*>()) {
            if (menu->isVisible() && menu->count() > 1) {
                menus.push_back(menu);
            }
        }
        ASSERT_GE(menus.size(), 2u) << c.what << ": the duration and the rule set";
        for (QComboBox* menu : menus) {
            const std::string name = menu->objectName().toStdString();
            // Escape in the open list closes the list only.
            menu->showPopup();
            ASSERT_TRUE(QTest::qWaitFor([&] { return menu->view()->isVisible(); }, 5000)) << c.what << ", " << name;
            QTest::keyClick(popover->windowHandle(), Qt::Key_Escape);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->view()->isVisible(); }, 5000)) << c.what << ", " << name;
            EXPECT_FALSE(QTest::qWaitFor([&] { return !popover->isVisible(); }, 1000))
                << c.what << ", " << name << ": Escape closed the card";
            if (!popover->isVisible()) {
                d.card->showCard();
                ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, 5000)) << c.what;
            }
            // A choice is stored and the card stays.
            const int other = menu->currentIndex() == 0 ? 1 : 0;
            emit menu->activated(other);
            EXPECT_FALSE(QTest::qWaitFor([&] { return !popover->isVisible(); }, 1000))
                << c.what << ", " << name << ": a choice closed the card";
            if (!popover->isVisible()) {
                d.card->showCard();
                ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, 5000)) << c.what;
            }
        }
    }
}
