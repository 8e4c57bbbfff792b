// The workspace's sheets and alerts while they are hidden with the window
// for the card and when they come back with it: each acts only on what it
// was opened for, what changed elsewhere meanwhile is not undone by it, and
// its text fields and place are as they were left. The hiding and showing
// need a real X11 display: a run on the offscreen platform starts a private
// Xvfb and runs the SheetsX11 tests again in a child process on it; the
// TrayProgram tests put the real Tovrin under openbox.

#include "Common/Eventually.hpp"
#include "FocusTesting.hpp"
#include "PageTesting.hpp"
#include "WidgetTesting.hpp"
#include "X11Child.hpp"

#include "Common/PrivateDisplay.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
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
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

    // Without a tray the card opens in a window of its own, beside the workspace.
    explicit SheetDesk(bool tray = true)
    {
        // As the program has it: where its windows go and where the keyboard goes between them.
        WindowPlacement::keepWindowsOnScreen();
        TrayDesktop desktop;
        desktop.trayAvailable = [tray] { return tray; };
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
        return QTest::qWaitFor([&] { return window() != nullptr && window()->isVisible(); }, tovrin::testing::generousMilliseconds);
    }
    // The tray icon clicked: the card opens and the workspace hides.
    bool showCard()
    {
        card->showCard();
        return QTest::qWaitFor([&] { return card->popover()->isVisible() && !window()->isVisible(); }, tovrin::testing::generousMilliseconds);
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
        if (!QTest::qWaitFor([&] { return window()->isVisible() && !workspace().transition().overlay; }, tovrin::testing::generousMilliseconds)) {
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
        return QTest::qWaitFor([&] { return shown<T>(name) != nullptr; }, tovrin::testing::generousMilliseconds) ? shown<T>(name) : nullptr;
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

// The text-field sweep runs on a display of its own: on a loaded machine it
// alone takes minutes, and each run must end within ctest's limit.
constexpr const char* textFieldSweep = "SheetsX11.EveryTextFieldOfASheetComesBackWithItsTextCursorAndSelection";

TEST(Sheets, RunOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display(QStringLiteral("SheetsX11.*:-") + textFieldSweep);
}

TEST(Sheets, TheTextFieldsRunOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display(textFieldSweep);
}

// A desktop's window manager activates the sheet and the window under it in
// its own time, after Qt asked.
TEST(Sheets, RunUnderAWindowManagerOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display(QStringLiteral("SheetsX11.*:-") + textFieldSweep,
                                            tovrin::testing::WindowManager::openbox);
}

TEST(Sheets, TheTextFieldsRunUnderAWindowManagerOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display(textFieldSweep, tovrin::testing::WindowManager::openbox);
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
             // The sheet in front keeps its network until it is closed;
             // the other network's comes next.
             ASSERT_TRUE(QTest::qWaitFor([&] { return d.view()->passwordSheet() != nullptr; }, tovrin::testing::generousMilliseconds)) << what;
             EXPECT_EQ(d.view()->passwordSheet()->ssid(), "Office") << what;
             EXPECT_TRUE(d.view()->passwordSheet()->isVisible()) << what;
             d.view()->passwordSheet()->reject();
             ASSERT_TRUE(QTest::qWaitFor(
                 [&] {
                     auto* sheet = d.view()->passwordSheet();
                     return sheet != nullptr && sheet->ssid() == "Home" && sheet->isVisible();
                 },
                 tovrin::testing::generousMilliseconds))
                 << what;
             tovrin::testing::processEvents();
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

// ---- what a person left in a sheet ---------------------------------------------

namespace {

// A scene whose conditions hold every kind of field a condition has: the
// scene editor is long, with text and time fields and drop-downs to leave.
PlatformScene sceneWithEveryField()
{
    return PlatformScene(Uuid::random(), "Desk", true,
                         PlatformCondition(PlatformPredicate::group(
                             PlatformMatch::all,
                             {PlatformCondition(PlatformPredicate::time(8 * 3600, 17 * 3600)),
                              PlatformCondition(PlatformPredicate::nearby("Office")),
                              PlatformCondition(PlatformPredicate::display("DP-1")),
                              PlatformCondition(PlatformPredicate::application("org.example.Editor", true)),
                              PlatformCondition(PlatformPredicate::process("/usr/bin/make", true)),
                              PlatformCondition(PlatformPredicate::pluggedIn(true))})),
                         std::nullopt, WiFiMode::force, false);
}

// The sheets with fields, each opened as a person opens it.
struct SheetCase {
    const char* what;
    std::function<QWidget*(SheetDesk&)> open;
};
std::vector<SheetCase> sheetsWithFields()
{
    return {
        {"the scene editor",
         [](SheetDesk& d) -> QWidget* {
             const PlatformScene scene = sceneWithEveryField();
             withScenes(d.wifi, {scene});
             return d.openSceneEditor(scene);
         }},
        {"the password sheet", [](SheetDesk& d) -> QWidget* { return d.openPasswordSheet("Office"); }},
        {"the place picker, its coordinates open",
         [](SheetDesk& d) -> QWidget* {
             d.wifi.setPreferences(preferencesOf({placedSet(std::nullopt)}, 0));
             QWidget* picker = d.openPlacePicker();
             if (picker != nullptr) {
                 find<QAbstractButton>(*picker, "enterCoordinates")->click();
             }
             return picker;
         }},
    };
}

// The fields a person can type in, in the order the sheet holds them: a
// time field's and an editable drop-down's text too.
std::vector<QLineEdit*> textFields(QWidget& sheet)
{
    std::vector<QLineEdit*> fields;
    for (auto* field : sheet.findChildren<QLineEdit*>()) {
        if (field->isVisibleTo(&sheet) && field->isEnabled() && !field->isReadOnly()) {
            fields.push_back(field);
        }
    }
    return fields;
}

// A field that a spin box or a drop-down holds: its text is its value.
bool heldByAControl(const QLineEdit& field)
{
    return qobject_cast<QAbstractSpinBox*>(field.parentWidget()) != nullptr ||
           qobject_cast<QComboBox*>(field.parentWidget()) != nullptr;
}

// Everything of a sheet a person sets that nothing stores yet, one line a
// control: each field's text, cursor and selection, each drop-down's and
// list's current entry, each box's check, each scroll position, and which
// control has the keyboard.
std::vector<std::string> leftIn(QWidget& sheet)
{
    std::vector<std::string> state;
    QWidget* keyboard = sheet.focusWidget();
    state.push_back("the keyboard at " + (keyboard != nullptr ? tovrin::testing::stopName(*keyboard) : "nothing"));
    for (auto* widget : sheet.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&sheet)) {
            continue;
        }
        const std::string name = tovrin::testing::stopName(*widget) + ": ";
        if (auto* field = qobject_cast<QLineEdit*>(widget)) {
            state.push_back(name + "\"" + field->text().toStdString() + "\", cursor at " +
                            std::to_string(field->cursorPosition()) + ", \"" + field->selectedText().toStdString() +
                            "\" selected from " + std::to_string(field->selectionStart()));
        } else if (auto* menu = qobject_cast<QComboBox*>(widget)) {
            state.push_back(name + "entry " + std::to_string(menu->currentIndex()));
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget); button != nullptr && button->isCheckable()) {
            state.push_back(name + (button->isChecked() ? "checked" : "not checked"));
        } else if (auto* text = qobject_cast<QTextEdit*>(widget)) {
            const QTextCursor cursor = text->textCursor();
            state.push_back(name + "cursor at " + std::to_string(cursor.position()) + " from " +
                            std::to_string(cursor.anchor()));
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
            const QTextCursor cursor = plain->textCursor();
            state.push_back(name + "cursor at " + std::to_string(cursor.position()) + " from " +
                            std::to_string(cursor.anchor()));
        }
        if (auto* list = qobject_cast<QAbstractItemView*>(widget); list != nullptr && list->model() != nullptr) {
            state.push_back(name + "current row " + std::to_string(list->currentIndex().row()));
        }
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
            state.push_back(name + "scrolled to " + std::to_string(area->horizontalScrollBar()->value()) + ", " +
                            std::to_string(area->verticalScrollBar()->value()));
        }
    }
    return state;
}

// The tray icon clicked and "Open workspace" on the card: the window and its
// sheets hide and come back, the keyboard in the sheet in front once the
// window manager has done.
bool hideAndBringBack(SheetDesk& d, QWidget& sheet)
{
    if (!d.showCard() || !d.openFromTheCard() ||
        !QTest::qWaitFor([&] { return sheet.isVisible() && QApplication::activeWindow() == &sheet; }, tovrin::testing::generousMilliseconds)) {
        return false;
    }
    tovrin::testing::processEvents();
    return true;
}

}  // namespace

TEST(SheetsX11, EveryTextFieldOfASheetComesBackWithItsTextCursorAndSelection)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    };
    struct Edit {
        const char* what;
        // Typed before the window hides; the keys pressed after that; typed
        // once it is back; the text expected.
        QString before;
        std::vector<Press> keys;
        QString after;
        QString expected;
    };
    const Press shiftLeft{Qt::Key_Left, Qt::ShiftModifier};
    const Press shiftRight{Qt::Key_Right, Qt::ShiftModifier};
    const std::vector<Edit> edits{
        {"typing goes on", "123", {}, "4", "1234"},
        {"the cursor in the middle", "134", {{Qt::Key_Left}, {Qt::Key_Left}}, "2", "1234"},
        {"a selection made rightwards", "1994", {{Qt::Key_Home}, {Qt::Key_Right}, shiftRight, shiftRight}, "23", "1234"},
        {"a selection made leftwards", "1994", {{Qt::Key_End}, {Qt::Key_Left}, shiftLeft, shiftLeft}, "23", "1234"},
        {"the whole text selected leftwards", "99", {{Qt::Key_End}, {Qt::Key_Home, Qt::ShiftModifier}}, "1234", "1234"},
    };
    // A field whose text is a control's value (a time) is selected in place,
    // its cursor at either end of the selection.
    struct Selection {
        const char* what;
        bool leftwards;
    };
    const std::vector<Selection> selections{{"a selection made rightwards", false}, {"a selection made leftwards", true}};

    for (const auto& c : sheetsWithFields()) {
        SheetDesk d;
        QWidget* sheet = c.open(d);
        ASSERT_NE(sheet, nullptr) << c.what;
        const std::vector<QLineEdit*> fields = textFields(*sheet);
        ASSERT_FALSE(fields.empty()) << c.what;
        for (QLineEdit* field : fields) {
            const std::string where = std::string(c.what) + ", " + tovrin::testing::stopName(*field);
            const auto comesBack = [&](const std::string& what) {
                const int cursor = field->cursorPosition();
                const int from = field->selectionStart();
                const QString selected = field->selectedText();
                ASSERT_TRUE(hideAndBringBack(d, *sheet)) << where << ", " << what << ": the keyboard is not in the sheet";
                EXPECT_EQ(field->cursorPosition(), cursor) << where << ", " << what;
                EXPECT_EQ(field->selectionStart(), from) << where << ", " << what;
                EXPECT_EQ(field->selectedText(), selected) << where << ", " << what;
                // A time field's text gives the keyboard to the time field.
                QWidget* holder = heldByAControl(*field) ? field->parentWidget() : field;
                EXPECT_EQ(sheet->focusWidget(), holder) << where << ", " << what << ": the keyboard is elsewhere";
            };
            if (heldByAControl(*field)) {
                for (const auto& s : selections) {
                    field->setFocus();
                    const int length = static_cast<int>(field->text().size());
                    ASSERT_GE(length, 3) << where;
                    field->setSelection(s.leftwards ? length - 1 : 1, s.leftwards ? 2 - length : length - 2);
                    comesBack(s.what);
                }
                continue;
            }
            for (const auto& e : edits) {
                field->setFocus();
                field->selectAll();
                QTest::keyClicks(field, e.before);
                for (const Press& press : e.keys) {
                    QTest::keyClick(field, press.key, press.modifiers);
                }
                comesBack(e.what);
                // Typed where the keyboard is in the sheet.
                QTest::keyClicks(sheet->focusWidget() != nullptr ? sheet->focusWidget() : field, e.after);
                EXPECT_EQ(field->text(), e.expected) << where << ", " << e.what;
            }
        }
    }
}

// Whatever else a person set in a sheet and has not saved comes back as it
// was left: a scroll position, a drop-down's entry, a check, the keyboard on
// a control that is no text field.
TEST(SheetsX11, WhatAPersonLeftInASheetComesBackAsItWas)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Case {
        const char* what;
        std::function<QWidget*(SheetDesk&)> open;
        // What the person does in the sheet before it hides.
        std::function<void(QWidget&)> leave;
    };
    // The keyboard on that control, as Tab leaves it.
    const auto keyboardAt = [](QWidget& sheet, const char* name) {
        find<QWidget>(sheet, name)->setFocus(Qt::TabFocusReason);
    };
    const auto scrolledDown = [](QWidget& sheet) {
        auto* area = sheet.findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        area->widget()->adjustSize();
        tovrin::testing::processEvents();
        ASSERT_GT(area->verticalScrollBar()->maximum(), 0) << "the sheet is long";
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 2);
    };
    const auto sheets = sheetsWithFields();
    const auto sceneEditor = sheets[0].open;
    const auto passwordSheet = sheets[1].open;
    const auto placePicker = sheets[2].open;
    const auto ruleSetDeleteAlert = [](SheetDesk& d) {
        d.wifi.setPreferences(preferencesOf({setOf("Default", {"Home"}), setOf("Travel", {"Hotel"})}, 1));
        return d.openRuleSetDeleteAlert();
    };
    const std::vector<Case> cases{
        {"the scene editor, scrolled, the keyboard on a drop-down whose entry was chosen", sceneEditor,
         [&](QWidget& sheet) {
             scrolledDown(sheet);
             auto* running = find<QComboBox>(sheet, "runningChoice");
             keyboardAt(sheet, "runningChoice");
             QTest::keyClick(running, Qt::Key_Down);
         }},
        {"the scene editor, keep awake switched and the keyboard on it", sceneEditor,
         [&](QWidget& sheet) {
             auto* awake = find<QAbstractButton>(sheet, "sceneEditor.keepAwake");
             awake->click();
             keyboardAt(sheet, "sceneEditor.keepAwake");
         }},
        {"the scene editor, the keyboard on Cancel", sceneEditor,
         [&](QWidget& sheet) { keyboardAt(sheet, "sceneEditor.cancel"); }},
        {"the password sheet, the keyboard on Cancel", passwordSheet,
         [&](QWidget& sheet) { keyboardAt(sheet, "passwordSheet.cancel"); }},
        {"the place picker, its coordinates open, the keyboard on their switch", placePicker,
         [&](QWidget& sheet) { keyboardAt(sheet, "enterCoordinates"); }},
        {"the rule-set delete alert, the keyboard on Delete", ruleSetDeleteAlert,
         [&](QWidget& sheet) { keyboardAt(sheet, "rules.deleteAlert.delete"); }},
        {"the rule-set delete alert, the keyboard on Cancel", ruleSetDeleteAlert,
         [&](QWidget& sheet) { keyboardAt(sheet, "rules.deleteAlert.cancel"); }},
        {"the scene delete alert, the keyboard on Delete",
         [](SheetDesk& d) {
             const PlatformScene scene("Desk");
             withScenes(d.wifi, {scene});
             return d.openSceneDeleteAlert(scene);
         },
         [&](QWidget& sheet) { keyboardAt(sheet, "scenes.deleteAlert.delete"); }},
    };
    for (const auto& c : cases) {
        SheetDesk d;
        QWidget* sheet = c.open(d);
        ASSERT_NE(sheet, nullptr) << c.what;
        c.leave(*sheet);
        tovrin::testing::processEvents();
        const std::vector<std::string> left = leftIn(*sheet);
        ASSERT_TRUE(hideAndBringBack(d, *sheet)) << c.what << ": the keyboard is not in the sheet";
        tovrin::testing::processEvents();
        EXPECT_EQ(leftIn(*sheet), left) << c.what;
    }
}

// ---- a sheet holds the window's page -------------------------------------------

namespace {

// The world every case of the table below starts from: the card shows the
// Wi-Fi card, asking for the password of "Home", and the device card; the
// scene "Desk" and the rule in force each hold a place; nothing is starred.
const PlatformPlace office{47.37, 8.54, 250, std::string("Office")};

void furnish(SheetDesk& d)
{
    const std::vector<PlatformFeature> features{PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::devices};
    PlatformPreferences platform = d.wifi.platform();
    platform.plugins = {features.begin(), features.end()};
    platform.cards = features;
    platform.scenes = {PlatformScene(Uuid::random(), "Desk", true,
                                     PlatformCondition(PlatformPredicate::group(
                                         PlatformMatch::all, {PlatformCondition(PlatformPredicate::place(office))})),
                                     std::nullopt, WiFiMode::waitForAgent, true)};
    d.wifi.setPlatform(platform);
    d.wifi.setPreferences(preferencesOf({placedSet(office), setOf("Default", {"Home"})}, 0));
    d.wifi.setPasswordNeededForSwitch(std::string("Home"));
    tovrin::testing::processEvents();
}

// The page the sidebar shows as shown.
std::optional<WorkspacePage> shownPage(SheetDesk& d)
{
    for (auto* row : d.view()->sidebarRows()) {
        if (row->shown()) {
            return row->page();
        }
    }
    return std::nullopt;
}

// The tab the Wi-Fi page shows, by what it holds.
std::optional<WiFiWorkspaceTab> shownTab(SheetDesk& d)
{
    auto* page = qobject_cast<WiFiWorkspacePage*>(d.view()->page());
    if (page == nullptr || page->content() == nullptr) {
        return std::nullopt;
    }
    return qobject_cast<WiFiLibrary*>(page->content()) != nullptr ? WiFiWorkspaceTab::starred
                                                                   : WiFiWorkspaceTab::overview;
}

// The workspace's dialogs on screen.
std::vector<QWidget*> sheetsOnScreen(SheetDesk& d)
{
    std::vector<QWidget*> sheets;
    for (auto* child : d.window()->findChildren<QWidget*>()) {
        const Qt::WindowType type = child->windowType();
        if ((type == Qt::Dialog || type == Qt::Sheet || type == Qt::Window) && child->isVisible()) {
            sheets.push_back(child);
        }
    }
    return sheets;
}

// The text of each field of a sheet.
std::vector<std::string> textsIn(QWidget& sheet)
{
    std::vector<std::string> texts;
    for (auto* field : sheet.findChildren<QLineEdit*>()) {
        texts.push_back(tovrin::testing::stopName(*field) + ": \"" + field->text().toStdString() + "\"");
    }
    return texts;
}

// Types `text` over what the field held, as a person does.
void typeIn(QWidget& sheet, const char* field, const QString& text)
{
    auto* edit = find<QLineEdit>(sheet, field);
    if (edit == nullptr) {
        return;
    }
    edit->setFocus(Qt::TabFocusReason);
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// A sheet as a person leaves it.
struct HoldingSheet {
    const char* what;
    // Opens it and leaves something in it: the sheets, the outermost first
    // and the one in front last; none when it does not come.
    std::function<std::vector<QWidget*>(SheetDesk&)> open;
};

// Whoever asks the workspace to open or to show another page or sheet.
struct Request {
    enum class From {
        // The tray icon clicked (the workspace and its sheets hide), then the card.
        trayIcon,
        // The card clicked away, then a second start (which opens the card
        // again), then the card.
        secondStart,
        // The card in its own window, beside the workspace and its sheet.
        cardsWindow,
        // The workspace itself, its sheet on screen.
        window,
    };
    const char* what;
    From from;
    // Asks; false when what asks is not on the page the sheet is over.
    std::function<bool(SheetDesk&)> ask;
    // What shows once the person has closed the sheet: the page and tab
    // asked for (none: as it was), and the password sheet of "Home".
    std::optional<WorkspacePage> page = std::nullopt;
    std::optional<WiFiWorkspaceTab> tab = std::nullopt;
    bool homePassword = false;
};

bool press(QWidget* root, const char* name)
{
    auto* button = root != nullptr ? root->findChild<QAbstractButton*>(name) : nullptr;
    if (button == nullptr || !button->isVisibleTo(root)) {
        return false;
    }
    button->click();
    return true;
}

}  // namespace

TEST(SheetsX11, ASheetHoldsTheWindowUntilThePersonClosesItAndWhatWasAskedMeanwhileFollows)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    const auto desk = [](SheetDesk& d) {
        return std::find_if(d.wifi.platform().scenes.begin(), d.wifi.platform().scenes.end(),
                            [](const PlatformScene& s) { return s.name == "Desk"; });
    };
    const std::vector<HoldingSheet> sheets{
        {"the scene editor of a new scene, a name typed",
         [](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* editor = d.openSceneEditor();
             if (editor == nullptr) {
                 return {};
             }
             typeIn(*editor, "sceneEditor.name", "Desk at home");
             return {editor};
         }},
        {"the scene editor of Desk, renamed",
         [&](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* editor = d.openSceneEditor(*desk(d));
             if (editor == nullptr) {
                 return {};
             }
             typeIn(*editor, "sceneEditor.name", "Desk at home");
             return {editor};
         }},
        {"the scene delete alert",
         [&](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* alert = d.openSceneDeleteAlert(*desk(d));
             return alert != nullptr ? std::vector<QWidget*>{alert} : std::vector<QWidget*>{};
         }},
        {"the place picker from inside the scene editor, a place name typed",
         [&](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* editor = d.openSceneEditor(*desk(d));
             if (editor == nullptr || !press(editor, "placeButton")) {
                 return {};
             }
             QWidget* picker = d.arrives("placePicker");
             if (picker == nullptr) {
                 return {};
             }
             typeIn(*picker, "placeName", "Winterthur");
             return {editor, picker};
         }},
        {"the password sheet of Office, a password typed",
         [](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* sheet = d.openPasswordSheet("Office");
             if (sheet == nullptr) {
                 return {};
             }
             typeIn(*sheet, "passwordSheet.password", "not yet saved");
             return {sheet};
         }},
        {"the rule-set delete alert",
         [](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* alert = d.openRuleSetDeleteAlert();
             return alert != nullptr ? std::vector<QWidget*>{alert} : std::vector<QWidget*>{};
         }},
        {"the place picker of a rule, a place name typed",
         [](SheetDesk& d) -> std::vector<QWidget*> {
             QWidget* picker = d.openPlacePicker();
             if (picker == nullptr) {
                 return {};
             }
             typeIn(*picker, "placeName", "Winterthur");
             return {picker};
         }},
        {"the unstar confirmation of Office",
         [](SheetDesk& d) -> std::vector<QWidget*> {
             WiFiPreferences preferences = d.wifi.preferences();
             preferences.verify("Office", std::string("Office"));
             preferences.setStar("Office", true);
             d.wifi.setPreferences(preferences);
             d.model.setWifiTab(WiFiWorkspaceTab::starred);
             if (!d.open(WorkspacePage::wifi) || !press(d.view()->page(), "library.row.unstar")) {
                 return {};
             }
             QWidget* box = d.arrives("library.confirmRemoval");
             return box != nullptr ? std::vector<QWidget*>{box} : std::vector<QWidget*>{};
         }},
    };

    using From = Request::From;
    const auto onTheCard = [](const char* name) {
        return [name](SheetDesk& d) { return press(d.card->panel(), name); };
    };
    const auto inTheWindow = [](const char* name) {
        return [name](SheetDesk& d) { return press(d.view(), name); };
    };
    const auto password = onTheCard("missingPassword");
    const std::vector<Request> requests{
        {"\"Open workspace\"", From::trayIcon, onTheCard("panel.footer.open")},
        {"\"Password required for Home\"", From::trayIcon, password, WorkspacePage::wifi, WiFiWorkspaceTab::starred, true},
        {"the device card's \"Set up\"", From::trayIcon, onTheCard("deviceCard.open")},
        {"\"Open workspace\"", From::secondStart, onTheCard("panel.footer.open")},
        {"\"Password required for Home\"", From::secondStart, password, WorkspacePage::wifi, WiFiWorkspaceTab::starred,
         true},
        {"\"Open workspace\"", From::cardsWindow, onTheCard("panel.footer.open")},
        {"\"Password required for Home\"", From::cardsWindow, password, WorkspacePage::wifi, WiFiWorkspaceTab::starred,
         true},
        {"the device card's \"Set up\"", From::cardsWindow, onTheCard("deviceCard.open")},
        {"the sidebar's Log", From::window, inTheWindow("workspace.sidebar.log"), WorkspacePage::log},
        {"\"Edit rule set\" of the scenes page", From::window, inTheWindow("scenes.editRules"), WorkspacePage::rules},
        {"the overview's edit", From::window, inTheWindow("overview.rule.1"), WorkspacePage::rules},
        {"the rule editor's way to the starred networks", From::window, inTheWindow("rule.openStarred"),
         WorkspacePage::wifi, WiFiWorkspaceTab::starred},
        {"the Wi-Fi page's other tab", From::window,
         [](SheetDesk& d) {
             const auto tab = shownTab(d);
             return tab && press(d.view()->page(), *tab == WiFiWorkspaceTab::starred ? "wifiPage.tab.overview"
                                                                                      : "wifiPage.tab.starred");
         }},
        {"a request for the password of Home", From::window,
         [](SheetDesk& d) {
             d.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Home"});
             return true;
         },
         std::nullopt, std::nullopt, true},
    };

    std::vector<int> asked(requests.size(), 0);
    for (const auto& sheet : sheets) {
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const Request& request = requests[r];
            const std::string what = std::string(sheet.what) + ", " + request.what + " from " +
                                     (request.from == From::trayIcon      ? "the card under the tray icon"
                                      : request.from == From::secondStart ? "the card of a second start"
                                      : request.from == From::cardsWindow ? "the card's own window"
                                                                          : "the workspace");
            SheetDesk d(request.from != From::cardsWindow);
            furnish(d);
            const std::vector<QWidget*> opened = sheet.open(d);
            ASSERT_FALSE(opened.empty()) << what << ": the sheet did not come";
            const std::vector<PlatformScene> scenes = d.wifi.platform().scenes;
            const WiFiPreferences preferences = d.wifi.preferences();
            const std::vector<QPointer<QWidget>> open(opened.begin(), opened.end());
            QWidget* front = opened.back();
            // As the person leaves it once the window manager is done.
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == front; },
                                        tovrin::testing::generousMilliseconds))
                << what;
            tovrin::testing::processEvents();
            std::vector<std::vector<std::string>> left;
            std::vector<std::vector<std::string>> texts;
            for (QWidget* s : opened) {
                left.push_back(leftIn(*s));
                texts.push_back(textsIn(*s));
            }
            const QPointer<QWidget> page = d.view()->page();
            const auto pageBefore = shownPage(d);
            const auto tabBefore = shownTab(d);

            switch (request.from) {
            case From::trayIcon:
                ASSERT_TRUE(d.showCard()) << what;
                break;
            case From::secondStart:
                ASSERT_TRUE(d.showCard()) << what;
                d.card->popover()->close();
                ASSERT_FALSE(d.card->hasVisibleWindow()) << what;
                // What the running Tovrin does when started again.
                d.card->showCard();
                ASSERT_TRUE(QTest::qWaitFor([&] { return d.card->popover()->isVisible(); },
                                            tovrin::testing::generousMilliseconds))
                    << what;
                break;
            case From::cardsWindow:
                ASSERT_TRUE(d.card->usesWindow()) << what;
                d.card->showCard();
                ASSERT_TRUE(QTest::qWaitFor([&] { return d.card->panel()->window()->isActiveWindow(); },
                                            tovrin::testing::generousMilliseconds))
                    << what;
                break;
            case From::window:
                break;
            }
            if (!request.ask(d)) {
                continue;
            }
            ++asked[r];
            // The workspace is back with the sheet in front, as it was left,
            // over the page it was opened on.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return d.window()->isVisible() && !d.workspace().transition().overlay && open.back() != nullptr &&
                           open.back()->isVisible() && QApplication::activeWindow() == open.back();
                },
                tovrin::testing::generousMilliseconds))
                << what << ": the sheet is not in front";
            tovrin::testing::processEvents();
            if (std::any_of(open.begin(), open.end(), [](const QPointer<QWidget>& s) { return s == nullptr; })) {
                ADD_FAILURE() << what << ": the sheet and what was left in it were thrown away";
                continue;
            }
            for (std::size_t i = 0; i < open.size(); ++i) {
                EXPECT_TRUE(open[i]->isVisible()) << what;
                // A sheet under another keeps its texts; where a selection
                // shows in a window without the keyboard is the window
                // system's to say.
                EXPECT_EQ(i + 1 == open.size() ? leftIn(*open[i]) : textsIn(*open[i]),
                          i + 1 == open.size() ? left[i] : texts[i])
                    << what;
            }
            EXPECT_EQ(d.view()->page(), page.data()) << what << ": the page was built anew";
            EXPECT_EQ(shownPage(d), pageBefore) << what;
            EXPECT_EQ(shownTab(d), tabBefore) << what;
            EXPECT_EQ(sheetsOnScreen(d), opened) << what << ": another sheet came over it";

            // The person closes the sheets, the one in front first: only
            // then is what was asked shown.
            for (auto s = open.rbegin(); s != open.rend(); ++s) {
                QTest::keyClick(s->data(), Qt::Key_Escape);
                ASSERT_TRUE(QTest::qWaitFor([&] { return *s == nullptr || !(*s)->isVisible(); },
                                            tovrin::testing::generousMilliseconds))
                    << what << ": Escape did not close " << ((*s) != nullptr ? (*s)->objectName().toStdString() : "");
                tovrin::testing::processEvents();
                if (s + 1 != open.rend()) {
                    EXPECT_EQ(d.view()->page(), page.data()) << what << ": the sheet under it was thrown away";
                }
            }
            const WorkspacePage then = request.page.value_or(*pageBefore);
            EXPECT_TRUE(QTest::qWaitFor([&] { return shownPage(d) == then; }, tovrin::testing::generousMilliseconds))
                << what << ": the page asked for did not follow";
            if (request.tab) {
                EXPECT_EQ(shownTab(d), request.tab) << what;
            } else if (request.page == std::nullopt && tabBefore) {
                EXPECT_NE(shownTab(d), std::nullopt) << what;
            }
            if (request.homePassword) {
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] {
                        auto* password = d.view()->passwordSheet();
                        return password != nullptr && password->ssid() == "Home" && password->isVisible();
                    },
                    tovrin::testing::generousMilliseconds))
                    << what << ": the password sheet asked for did not follow";
                if (auto* password = d.view()->passwordSheet()) {
                    password->reject();
                }
            } else {
                tovrin::testing::processEvents();
                EXPECT_EQ(sheetsOnScreen(d), std::vector<QWidget*>{}) << what;
            }
            // Nothing of what the person closed was stored.
            tovrin::testing::processEvents();
            EXPECT_EQ(d.wifi.platform().scenes, scenes) << what;
            EXPECT_EQ(d.wifi.preferences(), preferences) << what;
            EXPECT_EQ(d.wifi.passwordTarget(), std::nullopt) << what;
        }
    }
    for (std::size_t r = 0; r < requests.size(); ++r) {
        EXPECT_GT(asked[r], 0) << requests[r].what << ": asked over no sheet";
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible() && popover->isActiveWindow(); }, tovrin::testing::generousMilliseconds)) << c.what;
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
            ASSERT_TRUE(QTest::qWaitFor([&] { return menu->view()->isVisible(); }, tovrin::testing::generousMilliseconds)) << c.what << ", " << name;
            QTest::keyClick(popover->windowHandle(), Qt::Key_Escape);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->view()->isVisible(); }, tovrin::testing::generousMilliseconds)) << c.what << ", " << name;
            EXPECT_FALSE(QTest::qWaitFor([&] { return !popover->isVisible(); }, 1000))
                << c.what << ", " << name << ": Escape closed the card";
            if (!popover->isVisible()) {
                d.card->showCard();
                ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, tovrin::testing::generousMilliseconds)) << c.what;
            }
            // A choice is stored and the card stays.
            const int other = menu->currentIndex() == 0 ? 1 : 0;
            emit menu->activated(other);
            EXPECT_FALSE(QTest::qWaitFor([&] { return !popover->isVisible(); }, 1000))
                << c.what << ", " << name << ": a choice closed the card";
            if (!popover->isVisible()) {
                d.card->showCard();
                ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, tovrin::testing::generousMilliseconds)) << c.what;
            }
        }
    }
}
