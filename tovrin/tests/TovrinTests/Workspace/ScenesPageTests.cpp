// The scenes page, its editor sheet and the network picker on the offscreen
// platform, over a Wi-Fi controller with settings in memory: controls are
// found by object name and pressed, and what they change is read back from
// the controller and from the stored record.

#include "PageTesting.hpp"
#include "WidgetTesting.hpp"

#include "ShellTestSupport.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Workspace/ScenesPage.hpp"
#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/SceneNetworkPicker.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace tovrin;

namespace {

using tovrin::testing::qs;

using tovrin::testing::find;
using tovrin::testing::processEvents;

// Conditions whose value the test sets: always true, never true, and one
// that reads the agents' idleness (unknown until the hook answers).
PlatformCondition always() { return PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {})); }
// An empty weekday set matches no day, so this is known to be false. That differs from a condition
// nobody can answer: the two give a scene different status words, and the status tests rely on it.
PlatformCondition never() { return PlatformCondition(PlatformPredicate::weekdays({})); }
PlatformCondition whenAgentsIdle() { return PlatformCondition(PlatformPredicate::agentIdle(true)); }

// Keep-awake is on by default because a scene with neither a rule set nor keep-awake cannot be
// saved, so tests that only care about names or conditions still get a savable scene. Pass false
// to test a rule set on its own.
PlatformScene makeScene(std::string name, PlatformCondition condition, std::optional<Uuid> ruleSet = std::nullopt,
                        bool keepAwake = true, bool enabled = true)
{
    PlatformScene scene(std::move(name), ruleSet);
    scene.condition = std::move(condition);
    scene.keepAwake = keepAwake;
    scene.enabled = enabled;
    return scene;
}

// Keeps list order, so comparing the result checks the order of the scenes as well as which ones
// are there.
std::vector<std::string> names(const std::vector<PlatformScene>& scenes)
{
    std::vector<std::string> found;
    for (const auto& scene : scenes) {
        found.push_back(scene.name);
    }
    return found;
}

// The page in a window of its own, over a controller without a radio (a
// refresh only evaluates the scenes).
struct ScenesWorld {
    // Shared with the controller's services, so the tests can read the stored record behind the
    // controller's back. It and the location manager stand before the controller because members
    // are initialised in declaration order and the controller's initialiser uses both.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    WiFiController wifi{WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), location}};
    // Empty means the agents' state cannot be told, which is how each world starts. Setting it is
    // not enough once the scenes are evaluated: the controller asks the hook again when it
    // refreshes or gets new scenes.
    std::optional<bool> agentsIdle;
    int editRules = 0;
    // Counts the controller's refresh requests. Compare it with a value taken just before the step
    // under test, since the setup may have raised it already.
    int refreshes = 0;
    QWidget window;
    // Null until open() runs. The lookups below go through it, so they may be used only after that
    // call; setScenes() works before it too.
    ScenesPage* page = nullptr;

    ScenesWorld()
    {
        // The hook reads the member through this world's address, so a test can change the answer
        // later, but the world must stay where it was built.
        wifi.agentState = [this] { return agentsIdle; };
        QObject::connect(&wifi, &WiFiController::refreshRequested, [this] { ++refreshes; });
        window.resize(760, 560);
    }
    ~ScenesWorld()
    {
        // Dialogs first, while the page they report to still exists.
        delete page;
        // Runs whatever the deletion left in the event queue while the controller and the window
        // still exist; members are destroyed only after this body ends.
        processEvents();
    }

    // Call it once for each world: a widget takes a single layout, and the page pointer would be
    // overwritten. Scenes set beforehand are there when the page is built, and later ones reach it
    // through the controller.
    ScenesPage& open()
    {
        page = new ScenesPage(wifi, [this] { ++editRules; }, &window);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(page);
        // A child widget reports itself visible only when its window is shown, so the isVisible()
        // checks would fail without this.
        window.show();
        processEvents();
        return *page;
    }
    // Replaces the list alone and writes back the other platform preferences as they were. Events
    // run before it returns, so an open page has drawn its new rows by then.
    void setScenes(std::vector<PlatformScene> scenes)
    {
        PlatformPreferences platform = wifi.platform();
        platform.scenes = std::move(scenes);
        wifi.setPlatform(std::move(platform));
        processEvents();
    }
    // The scenes as stored under "platform.preferences.v1".
    std::vector<PlatformScene> storedScenes() const
    {
        // A record that cannot be had gives an empty list, the same answer as a stored list
        // without scenes. A test that expects an empty result should therefore check the
        // controller as well.
        auto decoded = tovrin::testing::storedRecord<PlatformPreferences>(*defaults, WiFiController::platformKey);
        return decoded ? decoded->scenes : std::vector<PlatformScene>();
    }
    // The index is the position among the rows as drawn now, from zero. Past the end the result is
    // null, which is how a test sees that there are no rows.
    QWidget* row(int index) { return page->findChild<QWidget*>(QStringLiteral("scenes.row.%1").arg(index)); }
    // Looks the control up anew at each call, because a change to the list redraws the rows and a
    // pointer kept from before may belong to an old one. A missing row is reported as a failure
    // and gives null.
    template <typename T = QAbstractButton>
    T* control(int index, const char* name)
    {
        QWidget* widget = row(index);
        EXPECT_NE(widget, nullptr) << "row " << index;
        return widget ? find<T>(*widget, QString::fromUtf8(name)) : nullptr;
    }
    // A null button fails the test but returns only from this helper, so the calling test goes on
    // with its next line.
    void click(QAbstractButton* button)
    {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        processEvents();
    }
    // The reference lasts as long as the sheet is open. After Save or Cancel the page's editor()
    // is null, so fetch it again for the next sheet.
    SceneEditor& editor()
    {
        EXPECT_NE(page->editor(), nullptr);
        return *page->editor();
    }
};

// ---- status -----------------------------------------------------------------------

TEST(ScenesPage, EachRowShowsItsNameAndStatus)
{
    ScenesWorld p;
    // One scene for each status: known true, unknown, known false, and turned off. The last has a
    // condition that holds, so its "Off" can come only from the enabled flag.
    p.setScenes({makeScene("Desk", always()), makeScene("Agents", whenAgentsIdle()),
                 makeScene("Weekend", never()), makeScene("Paused", always(), std::nullopt, true, false)});
    p.open();
    // The two waiting texts are different states. "Waiting for scene conditions" means the answer
    // is unknown, here because no agent state is set yet; "Waiting for conditions" means the
    // answer is known to be no.
    const std::vector<std::pair<QString, QString>> expected{{"Desk", "Scene active"},
                                                            {"Agents", "Waiting for scene conditions"},
                                                            {"Weekend", "Waiting for conditions"},
                                                            {"Paused", "Off"}};
    for (int i = 0; i < 4; ++i) {
        auto* name = p.control<QLabel>(i, "scenes.row.name");
        auto* status = p.control<QLabel>(i, "scenes.row.status");
        ASSERT_TRUE(name && status);
        EXPECT_EQ(std::make_pair(name->text(), status->text()), expected[static_cast<std::size_t>(i)]) << i;
    }

    // The rows follow the controller's evaluation.
    p.agentsIdle = true;
    // Changing the member tells the controller nothing. The refresh makes it ask the hook again,
    // and row 1 goes from unknown to active.
    p.wifi.refresh();
    processEvents();
    EXPECT_EQ(p.control<QLabel>(1, "scenes.row.status")->text(), "Scene active");
}

TEST(ScenesPage, OffWinsOverWhatTheStateStillSays)
{
    // The state was resolved while the scenes were on.
    const PlatformScene active = makeScene("Desk", always());
    const PlatformScene unknown = makeScene("Agents", whenAgentsIdle());
    const PlatformScene waiting = makeScene("Weekend", never());
    // Resolved directly, without a controller or a page. The default context says nothing about
    // the agents, so the second scene comes out unknown; the two asserts below make sure of that
    // before the cases build on it.
    const SceneResolution state({active, unknown, waiting}, PlatformContext(), SceneResolution());
    ASSERT_TRUE(state.active().contains(active.id));
    ASSERT_TRUE(state.unknown().contains(unknown.id));

    struct Case {
        PlatformScene scene;
        bool enabled;
        std::string word;
    };
    // Each of the three states is tried with the scene on and off. Off must give the same word
    // whatever the state holds.
    const std::vector<Case> cases{
        {active, true, "Scene active"},
        {active, false, "Off"},
        {unknown, true, "Waiting for scene conditions"},
        {unknown, false, "Off"},
        {waiting, true, "Waiting for conditions"},
        {waiting, false, "Off"},
    };
    // Taken by value because the flag is changed on the copy. The copy keeps its id, so the state
    // still lists the first scene as active while its enabled flag is false, which is the very
    // conflict under test.
    for (auto c : cases) {
        c.scene.enabled = c.enabled;
        EXPECT_EQ(sceneStatusWord(c.scene, state), c.word) << c.scene.name << " enabled " << c.enabled;
    }
}

TEST(ScenesPage, NamesAreShownAsTheyAreNeverAsMarkup)
{
    ScenesWorld p;
    // The rule set makes this a scene that drives Wi-Fi, so its name appears in the active scene
    // panel too and both places can be checked.
    PlatformScene scene = makeScene("<b>Lab</b> & Co", always(), Uuid::random());
    p.setScenes({scene});
    p.open();
    auto* name = p.control<QLabel>(0, "scenes.row.name");
    ASSERT_NE(name, nullptr);
    // The format is the check that counts: text() returns the raw string even when a label renders
    // it as rich text, and a label left at its default format would take the tags for markup.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->text(), "<b>Lab</b> & Co");
    auto* active = find<QLabel>(*p.page, "scenes.activeScene.name");
    EXPECT_EQ(active->textFormat(), Qt::PlainText);
    EXPECT_EQ(active->text(), "<b>Lab</b> & Co");
}

// ---- order --------------------------------------------------------------------------

TEST(ScenesPage, MovesExchangeNeighboursAndAreStored)
{
    ScenesWorld p;
    p.setScenes({makeScene("A", always()), makeScene("B", always()), makeScene("C", always())});
    p.open();

    // Row 1 is B, which changes places with A above it: A, B, C becomes B, A, C. The stored record
    // is compared as well, since a move that changed only the controller would be lost at the next
    // start.
    p.click(p.control(1, "scenes.row.up"));
    EXPECT_EQ(names(p.wifi.platform().scenes), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(names(p.storedScenes()), (std::vector<std::string>{"B", "A", "C"}));

    // Row 1 now holds A, so the button is looked up again. Moving it down exchanges it with C: B,
    // A, C becomes B, C, A.
    p.click(p.control(1, "scenes.row.down"));
    EXPECT_EQ(names(p.wifi.platform().scenes), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(names(p.storedScenes()), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(p.control<QLabel>(2, "scenes.row.name")->text(), "A") << "the rows are drawn in the new order";
}

TEST(ScenesPage, TheEndButtonsAreDisabled)
{
    ScenesWorld p;
    // A single scene is first and last at once, so neither move has a neighbour to exchange with.
    p.setScenes({makeScene("Only", always())});
    p.open();
    EXPECT_FALSE(p.control(0, "scenes.row.up")->isEnabled());
    EXPECT_FALSE(p.control(0, "scenes.row.down")->isEnabled());

    // The page is already open here, so this also checks that the buttons are set again when the
    // list grows.
    p.setScenes({makeScene("A", always()), makeScene("B", always()), makeScene("C", always())});
    // Each pair is up, then down. Only the middle row of three may move both ways.
    const std::vector<std::pair<bool, bool>> expected{{false, true}, {true, true}, {true, false}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::make_pair(p.control(i, "scenes.row.up")->isEnabled(),
                                 p.control(i, "scenes.row.down")->isEnabled()),
                  expected[static_cast<std::size_t>(i)])
            << "row " << i;
    }
}

// A row drawn before the list changed acts on its scene as the list is now,
// or not at all; it never exchanges outside the list.
TEST(ScenesPage, AStaleRowDoesNothingWhereItsMoveNoLongerFits)
{
    // Made once and shared by the cases so that the ids stay the same in the drawn rows and in the
    // changed list; a row can find its scene again only by that.
    const PlatformScene a = makeScene("A", always());
    const PlatformScene b = makeScene("B", always());
    struct Case {
        const char* what;
        int row;  // of the rows drawn for [A, B]
        const char* button;
        std::vector<PlatformScene> changedTo;
    };
    // In the first case B was drawn at row 1 but now stands at 0, so there is nothing above it. In
    // the last, row 0's switch belongs to A, which is gone; it must not turn off B, which has
    // taken that position.
    const std::vector<Case> cases{
        {"B's up after A was removed", 1, "scenes.row.up", {b}},
        {"A's down after A was removed", 0, "scenes.row.down", {b}},
        {"A's down after A went last", 0, "scenes.row.down", {b, a}},
        {"B's up after B went first", 1, "scenes.row.up", {b, a}},
        {"A's switch after A was removed", 0, "scenes.row.switch", {b}},
    };
    for (const auto& c : cases) {
        ScenesWorld p;
        p.setScenes({a, b});
        p.open();
        QAbstractButton* stale = p.control(c.row, c.button);
        ASSERT_NE(stale, nullptr);
        // A disabled button would ignore the click and the case would pass without testing
        // anything.
        ASSERT_TRUE(stale->isEnabled()) << c.what;
        {
            // The page has not heard of the change yet.
            QSignalBlocker quiet(&p.wifi);
            // With the controller's signals blocked the page keeps its old rows, so the button
            // fetched above stays alive and still belongs to the earlier list. The block ends with
            // this scope, before the click.
            PlatformPreferences platform = p.wifi.platform();
            platform.scenes = c.changedTo;
            p.wifi.setPlatform(platform);
        }
        QTest::mouseClick(stale, Qt::LeftButton);
        processEvents();
        // Compares whole scenes, so a wrong exchange and a wrongly flipped enabled flag both show
        // up.
        EXPECT_EQ(p.wifi.platform().scenes, c.changedTo) << c.what;
    }
}

TEST(ScenesPage, TheSwitchTurnsTheSceneOffAndOn)
{
    ScenesWorld p;
    p.setScenes({makeScene("A", always()), makeScene("B", always())});
    p.open();
    auto* toggle = p.control<Switch>(1, "scenes.row.switch");
    ASSERT_TRUE(toggle->isOn());
    p.click(toggle);
    EXPECT_FALSE(p.wifi.platform().scenes[1].enabled);
    // The neighbour must be untouched: the switch works on its own scene, not on the whole list.
    EXPECT_TRUE(p.wifi.platform().scenes[0].enabled);
    EXPECT_FALSE(p.storedScenes()[1].enabled);
    EXPECT_EQ(p.control<QLabel>(1, "scenes.row.status")->text(), "Off");
    // Fetched again instead of reusing the first pointer, as the change has redrawn the rows.
    p.click(p.control(1, "scenes.row.switch"));
    EXPECT_TRUE(p.wifi.platform().scenes[1].enabled);
}

// ---- the editor sheet --------------------------------------------------------------

TEST(ScenesPage, CreatingThenCancellingAddsNothing)
{
    // The sheet has two ways out without saving, the Cancel button and Escape. Each gets a fresh
    // world and must leave nothing behind.
    for (const bool escape : {false, true}) {
        ScenesWorld p;
        p.open();
        EXPECT_EQ(p.row(0), nullptr) << "no scenes: only the create button";
        p.click(find<QAbstractButton>(*p.page, "scenes.create"));
        ASSERT_TRUE(p.page->draft().has_value());
        EXPECT_EQ(p.page->draft()->name, "New scene");
        // A new scene starts with the daily rule set, the one selected in the Wi-Fi preferences,
        // or with none if none is selected.
        EXPECT_EQ(p.page->draft()->ruleSet, p.wifi.preferences().selectedID);
        SceneEditor& editor = p.editor();
        EXPECT_TRUE(editor.isVisible());
        // Window modal blocks the page's own window but not the application's other windows.
        EXPECT_EQ(editor.windowModality(), Qt::WindowModal);
        EXPECT_GE(editor.width(), SceneEditor::minimumWidth);
        EXPECT_GE(editor.height(), SceneEditor::minimumHeight);
        if (escape) {
            QTest::keyClick(&editor, Qt::Key_Escape);
        } else {
            QTest::mouseClick(find<QPushButton>(editor, "sceneEditor.cancel"), Qt::LeftButton);
        }
        processEvents();
        // The draft and the sheet go together: both must be gone, or the page would still count as
        // editing.
        EXPECT_FALSE(p.page->draft().has_value());
        EXPECT_EQ(p.page->editor(), nullptr);
        EXPECT_TRUE(p.wifi.platform().scenes.empty());
    }
}

TEST(ScenesPage, ANewSceneIsAppendedAndAnEditedOneKeepsItsPlace)
{
    ScenesWorld p;
    // No rule set selected: the new scene comes without one.
    WiFiPreferences preferences = p.wifi.preferences();
    // This also makes Save start out disabled for the new scene further down, which is what lets
    // the test watch keep-awake enable it.
    preferences.selectedID.reset();
    p.wifi.setPreferences(preferences);
    p.setScenes({makeScene("A", always()), makeScene("B", always()), makeScene("C", always())});
    p.open();

    p.click(p.control(1, "scenes.row.open"));
    ASSERT_EQ(p.page->draft()->name, "B");
    SceneEditor& editor = p.editor();
    auto* name = find<QLineEdit>(editor, "sceneEditor.name");
    // Selected first so that the typing replaces the old name; otherwise the new letters would be
    // added to "B".
    name->selectAll();
    QTest::keyClicks(name, "Bureau");
    EXPECT_EQ(p.wifi.platform().scenes[1].name, "B") << "nothing is stored before Save";
    // Return in the name field does what the Save button does when the scene may be saved. The
    // scene goes back to position 1, not to the end.
    QTest::keyClick(name, Qt::Key_Return);
    processEvents();
    EXPECT_EQ(names(p.storedScenes()), (std::vector<std::string>{"A", "Bureau", "C"}));
    EXPECT_FALSE(p.page->draft().has_value());

    p.click(find<QAbstractButton>(*p.page, "scenes.create"));
    // A second sheet, so a second reference: the one from the edit above ended with its save.
    SceneEditor& created = p.editor();
    EXPECT_FALSE(p.page->draft()->ruleSet.has_value());
    auto* save = find<QPushButton>(created, "sceneEditor.save");
    EXPECT_FALSE(save->isEnabled()) << "no rule set and not keeping awake";
    // The rule asks for a rule set or keep-awake, and the default name already satisfies the other
    // half, so this one switch is enough to enable Save.
    QTest::mouseClick(find<Switch>(created, "sceneEditor.keepAwake"), Qt::LeftButton);
    EXPECT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    processEvents();
    EXPECT_EQ(names(p.storedScenes()), (std::vector<std::string>{"A", "Bureau", "C", "New scene"}));
    EXPECT_TRUE(p.wifi.platform().scenes[3].keepAwake);
    EXPECT_EQ(p.page->editor(), nullptr);
}

TEST(ScenesPage, ConditionsEditedInTheSheetAreSavedWithTheScene)
{
    ScenesWorld p;
    p.setScenes({makeScene("A", always())});
    p.open();
    const PlatformCondition before = p.storedScenes()[0].condition;
    p.click(p.control(0, "scenes.row.open"));
    SceneEditor& editor = p.editor();
    auto* conditions = editor.findChild<WiFiConditionEditor*>("sceneEditor.condition");
    ASSERT_NE(conditions, nullptr);
    // The scene starts with an empty group that needs all of its conditions, which always holds.
    // That is the case the hint is for.
    EXPECT_TRUE(find<QWidget>(editor, "sceneEditor.alwaysActiveHint")->isVisible());
    auto* menu = conditions->findChild<QMenu*>("addConditionMenu");
    ASSERT_NE(menu, nullptr);
    // The actions are found by object name and triggered directly, so the menu never has to be
    // opened. Each adds one condition to the group, taking it from none to two.
    for (const char* entry : {"Power", "Agent activity"}) {
        auto* action = menu->findChild<QAction*>(entry);
        ASSERT_NE(action, nullptr) << entry;
        action->trigger();
        processEvents();
    }
    EXPECT_FALSE(find<QWidget>(editor, "sceneEditor.alwaysActiveHint")->isVisible());
    EXPECT_EQ(p.storedScenes()[0].condition, before) << "nothing is stored before Save";
    // The sheet's working copy, kept before the save because the sheet closes then. It is compared
    // with the record afterwards.
    const PlatformCondition edited = editor.scene().condition;
    // std::get throws if the predicate is no longer a group, so this also checks that adding
    // conditions kept the group at the top.
    ASSERT_EQ(std::get<PlatformPredicate::Group>(edited.predicate.value()).conditions.size(), 2u);
    QTest::mouseClick(find<QPushButton>(editor, "sceneEditor.save"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(p.storedScenes()[0].condition, edited);
}

TEST(ScenesPage, TheSaveRule)
{
    // An id the controller has no rule set for, as if the rule set had been removed after the
    // scene was made.
    const Uuid removed = Uuid::random();
    struct Case {
        std::string name;
        std::optional<Uuid> ruleSet;
        bool keepAwake;
        bool savable;
    };
    // A scene may be saved when its name is more than white space and it has a rule set or keeps
    // awake. The third name is all white space, with an ideographic space at its end, so it fails
    // although keep-awake is on. In the last case a removed rule set still counts as one.
    const std::vector<Case> cases{
        {"Desk", std::nullopt, true, true},
        {"Desk", std::nullopt, false, false},
        {" \t\n\u3000", std::nullopt, true, false},
        {"", removed, true, false},
        {"  Desk  ", std::nullopt, true, true},
        {"Desk", removed, false, true},
    };
    for (const auto& c : cases) {
        PlatformScene scene = makeScene(c.name, always(), c.ruleSet, c.keepAwake);
        EXPECT_EQ(SceneEditor::canSave(scene), c.savable) << "'" << c.name << "'";

        // The sheet's button follows the rule, and Return does only what it may.
        ScenesWorld p;
        p.open();
        std::vector<PlatformScene> saved;
        // Built here without the page, so the callback shows exactly what would be saved. It is
        // declared after the list it writes to and after the world whose window is its parent, and
        // so is destroyed before both.
        SceneEditor editor(scene, p.wifi, [&saved](const PlatformScene& s) { saved.push_back(s); }, &p.window);
        editor.open();
        processEvents();
        EXPECT_EQ(find<QPushButton>(editor, "sceneEditor.save")->isEnabled(), c.savable) << "'" << c.name << "'";
        QTest::keyClick(find<QLineEdit>(editor, "sceneEditor.name"), Qt::Key_Return);
        // The count is asserted because the next check reads the first element. One Return must
        // save once, or not at all when the rule says no.
        ASSERT_EQ(saved.size(), c.savable ? 1u : 0u) << "'" << c.name << "'";
        if (c.savable) {
            // White space is ignored only when judging the name: "  Desk  " is saved with its
            // spaces.
            EXPECT_EQ(saved[0].name, c.name) << "saved as typed";
        }
    }
}

TEST(ScenesPage, ARemovedRuleSetIsShownSelectedAndKept)
{
    ScenesWorld p;
    p.open();
    const Uuid removed = Uuid::random();
    PlatformScene scene = makeScene("Office", always(), removed, false);
    // Set so that the test can see the mode survive too, although its rule set is gone.
    scene.wifiMode = WiFiMode::force;
    std::vector<PlatformScene> saved;
    SceneEditor editor(scene, p.wifi, [&saved](const PlatformScene& s) { saved.push_back(s); }, &p.window);
    editor.open();
    processEvents();
    auto* ruleSet = find<QComboBox>(editor, "sceneEditor.ruleSet");
    // Three entries: the daily settings, an extra one for the missing id, and the single rule set
    // the controller has. Without the extra one the box could not show what the scene refers to.
    ASSERT_EQ(ruleSet->count(), 3);
    EXPECT_EQ(ruleSet->itemText(0), "Use daily settings");
    EXPECT_EQ(ruleSet->itemText(1), "Rule set removed");
    EXPECT_EQ(ruleSet->itemText(2), qs(p.wifi.preferences().sets[0].name));
    EXPECT_EQ(ruleSet->currentIndex(), 1);
    EXPECT_TRUE(find<QWidget>(editor, "sceneEditor.switchModeRow")->isVisible());
    // Position 2 in the picker is the force mode.
    EXPECT_EQ(find<ModePicker>(editor, "sceneEditor.switchMode")->selected(), 2);
    QTest::mouseClick(find<QPushButton>(editor, "sceneEditor.save"), Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], scene) << "unchanged, the removed id included";
}

TEST(ScenesPage, HidingAndShowingTheModePickerKeepsTheMode)
{
    ScenesWorld p;
    p.open();
    const Uuid set = p.wifi.preferences().sets[0].id;
    // The callback does nothing because this test never saves; it reads the sheet's working copy
    // through scene().
    SceneEditor editor(makeScene("Office", always(), set, false), p.wifi, [](const PlatformScene&) {}, &p.window);
    editor.open();
    processEvents();
    auto* row = find<QWidget>(editor, "sceneEditor.switchModeRow");
    auto* ruleSet = find<QComboBox>(editor, "sceneEditor.ruleSet");
    QTest::mouseClick(find<QAbstractButton>(editor, "sceneEditor.switchMode.force"), Qt::LeftButton);
    EXPECT_EQ(editor.scene().wifiMode, WiFiMode::force);

    // Setting the index from code does not send activated(), which Qt keeps for a choice made by
    // the user. The sheet is told by hand, after the index has changed.
    const auto choose = [ruleSet](int index) {
        ruleSet->setCurrentIndex(index);
        emit ruleSet->activated(index);
    };
    choose(0);  // "Use daily settings"
    EXPECT_FALSE(editor.scene().ruleSet.has_value());
    EXPECT_FALSE(row->isVisible());
    // Only the row is hidden. The mode stays in the scene, so choosing a rule set again brings
    // back the earlier choice.
    EXPECT_EQ(editor.scene().wifiMode, WiFiMode::force);
    // The rule set exists this time, so there is no entry for a removed one and it stands at index
    // 1.
    choose(1);
    EXPECT_EQ(editor.scene().ruleSet, set);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(find<ModePicker>(editor, "sceneEditor.switchMode")->selected(), 2) << "Force switch still selected";
}

TEST(ScenesPage, TheAlwaysActiveHintShowsOnlyForAnEmptyAllGroup)
{
    struct Case {
        const char* what;
        PlatformCondition condition;
        bool hint;
    };
    // Only a group of kind all with nothing in it earns the hint. Empty groups of the other kinds,
    // a single condition and a filled group do not.
    const std::vector<Case> cases{
        {"empty all", always(), true},
        {"empty any", PlatformCondition(PlatformPredicate::group(PlatformMatch::any, {})), false},
        {"empty none", PlatformCondition(PlatformPredicate::group(PlatformMatch::none, {})), false},
        {"a leaf", PlatformCondition(PlatformPredicate::pluggedIn(true)), false},
        {"all of two", PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {whenAgentsIdle(), never()})),
         false},
    };
    ScenesWorld p;
    p.open();
    for (const auto& c : cases) {
        // Keep-awake is on by default here, so each of these scenes can be saved without a rule
        // set.
        PlatformScene scene = makeScene("S", c.condition);
        std::vector<PlatformScene> saved;
        SceneEditor editor(scene, p.wifi, [&saved](const PlatformScene& s) { saved.push_back(s); }, &p.window);
        editor.open();
        processEvents();
        EXPECT_EQ(find<QWidget>(editor, "sceneEditor.alwaysActiveHint")->isVisible(), c.hint) << c.what;
        EXPECT_NE(editor.findChild<WiFiConditionEditor*>("sceneEditor.condition"), nullptr) << c.what;
        QTest::mouseClick(find<QPushButton>(editor, "sceneEditor.save"), Qt::LeftButton);
        ASSERT_EQ(saved.size(), 1u);
        // Opening and saving without an edit must not rewrite the condition, not even a single
        // leaf that is in no group.
        EXPECT_EQ(saved[0].condition, c.condition) << "the condition passes through: " << c.what;
    }
}

// ---- deleting ---------------------------------------------------------------------

TEST(ScenesPage, ConfirmingADeleteRemovesEverySceneWithThatId)
{
    ScenesWorld p;
    const PlatformScene a = makeScene("A", always());
    // A copy keeps the id, which is how two entries come to share one.
    PlatformScene twin = a;
    twin.name = "A again";
    const PlatformScene b = makeScene("B", always());
    p.setScenes({a, b, twin});
    p.open();
    // The list is A, B, A again. Deleting through row 0 removes positions 0 and 2, because the
    // match is by id and not by row, and leaves B alone.
    p.click(p.control(0, "scenes.row.delete"));
    // The click only asks. The scene is held in deleting() while the alert is open, and the list
    // changes when the answer comes.
    ASSERT_TRUE(p.page->deleting().has_value());
    EXPECT_EQ(p.page->deleting()->id, a.id);
    QMessageBox* alert = p.page->deleteAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), "Delete scene?");
    auto* remove = find<QPushButton>(*alert, "scenes.deleteAlert.delete");
    EXPECT_EQ(alert->buttonRole(remove), QMessageBox::DestructiveRole);
    EXPECT_EQ(alert->buttonRole(find<QPushButton>(*alert, "scenes.deleteAlert.cancel")), QMessageBox::RejectRole);
    QTest::mouseClick(remove, Qt::LeftButton);
    processEvents();
    EXPECT_EQ(p.wifi.platform().scenes, std::vector<PlatformScene>{b});
    EXPECT_EQ(p.storedScenes(), std::vector<PlatformScene>{b});
    EXPECT_FALSE(p.page->deleting().has_value());
    EXPECT_EQ(p.page->deleteAlert(), nullptr);
}

// Cancel, and each key a person may press without choosing: Return and
// Enter answer with the default button, which is Cancel.
TEST(ScenesPage, CancellingADeleteKeepsTheListAndClearsDeleting)
{
    // The unknown key stands for a mouse click on Cancel; the other three are really pressed.
    for (const auto key : {Qt::Key_unknown, Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        ScenesWorld p;
        const std::vector<PlatformScene> scenes{makeScene("A", always()), makeScene("B", always())};
        p.setScenes(scenes);
        p.open();
        p.click(p.control(1, "scenes.row.delete"));
        QMessageBox* alert = p.page->deleteAlert();
        ASSERT_NE(alert, nullptr);
        auto* cancel = find<QPushButton>(*alert, "scenes.deleteAlert.cancel");
        EXPECT_EQ(alert->defaultButton(), cancel);
        EXPECT_EQ(alert->escapeButton(), cancel);
        if (key == Qt::Key_unknown) {
            QTest::mouseClick(cancel, Qt::LeftButton);
        } else {
            // Sent to the alert and not to a button, so the default and escape buttons decide what
            // the key means.
            QTest::keyClick(alert, key);
        }
        processEvents();
        EXPECT_EQ(p.wifi.platform().scenes, scenes);
        EXPECT_FALSE(p.page->deleting().has_value());
    }
}

// ---- the overview and the network picker ------------------------------------------

// A scene that drives Wi-Fi (it has a rule set and always holds), with two
// verified networks.
struct DrivingScene : ScenesWorld {
    // The random id only fills the place until the constructor puts in a rule set the controller
    // really has.
    PlatformScene scene = makeScene("Office", always(), Uuid::random(), false);

    DrivingScene()
    {
        WiFiPreferences preferences = wifi.preferences();
        // Rebuilt from the present preferences, keeping the mode, the rule sets and the selection,
        // and changing the verified networks to these three.
        wifi.setPreferences(WiFiPreferences(preferences.mode, std::nullopt, preferences.sets, preferences.selectedID,
                                            {"Home", "Lab", "Office"}, {}));
        scene.ruleSet = wifi.preferences().sets[0].id;
        // Runs before the page exists, so a test can still change the world before it calls
        // open().
        setScenes({scene});
    }
    QToolButton* menu() { return find<QToolButton>(*page, "scenes.networkPicker.menu"); }
};

TEST(ScenesPage, TheCandidatesAreVerifiedNetworksInReachSorted)
{
    struct Case {
        const char* what;
        std::set<std::string> verified;
        std::vector<std::string> nearby;
        std::optional<std::string> current;
        std::vector<std::string> offered;
    };
    // In the first case Cafe is left out because it is not verified and Lab because it is not in
    // reach. Home was not in the scan but is the current network, so it stays: Attic, Home,
    // Office.
    const std::vector<Case> cases{
        {"nearby or current, sorted", {"Office", "Home", "Lab", "Attic"}, {"Office", "Cafe", "Attic"}, "Home",
         {"Attic", "Home", "Office"}},
        {"the current one though the scan missed it", {"Home"}, {}, "Home", {"Home"}},
        {"each once", {"Home"}, {"Home", "Home"}, "Home", {"Home"}},
        {"none verified", {}, {"Cafe"}, "Cafe", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SceneNetworkPicker::candidates(c.verified, c.nearby, c.current), c.offered) << c.what;
    }

    DrivingScene p;
    p.open();
    ASSERT_TRUE(p.menu()->isVisible());
    EXPECT_FALSE(p.menu()->isEnabled()) << "nothing in reach";
    // No events are run between these calls and the checks, so the picker has to follow the
    // controller's signals at once.
    p.wifi.setNearby({"Office", "Cafe", "Lab"});
    p.wifi.setCurrent("Home");
    auto* picker = find<SceneNetworkPicker>(*p.page, "scenes.networkPicker");
    // Home comes from the current network, Lab and Office from the scan; Cafe is in reach but not
    // verified.
    EXPECT_EQ(picker->offered(), (std::vector<std::string>{"Home", "Lab", "Office"}));
    EXPECT_TRUE(p.menu()->isEnabled());
    p.wifi.setBusy(true);
    EXPECT_FALSE(p.menu()->isEnabled()) << "busy joining";
    p.wifi.setBusy(false);
    EXPECT_TRUE(p.menu()->isEnabled());
}

TEST(ScenesPage, NoMenuWithoutADrivingSceneOrWhileItsStateIsUnknown)
{
    {
        ScenesWorld p;
        p.open();
        // The widgets are there from the start and only hidden; find() has to succeed before the
        // check means anything.
        EXPECT_FALSE(find<QWidget>(*p.page, "scenes.networkPicker.menu")->isVisible());
        EXPECT_FALSE(find<QWidget>(*p.page, "scenes.activeScene")->isVisible());
    }
    DrivingScene p;
    p.open();
    EXPECT_TRUE(p.menu()->isVisible());
    EXPECT_TRUE(find<QWidget>(*p.page, "scenes.activeScene")->isVisible());
    EXPECT_EQ(find<QLabel>(*p.page, "scenes.activeScene.name")->text(), "Office");

    // The scene held; now its condition cannot be told, so it still applies
    // but its state is unknown.
    PlatformScene unknown = p.scene;
    // A copy, so the id is the same and the controller can treat it as the scene that held a
    // moment ago.
    unknown.condition = whenAgentsIdle();
    // The scene must first be known to hold. Only then does taking the answer away leave a scene
    // that still applies in an unknown state.
    p.agentsIdle = true;
    p.setScenes({unknown});
    ASSERT_TRUE(p.wifi.currentScene().has_value());
    EXPECT_TRUE(p.menu()->isVisible());
    p.agentsIdle.reset();
    p.wifi.refresh();
    processEvents();
    // Makes sure that the menu is hidden for this reason and not because the scene stopped
    // applying altogether.
    ASSERT_TRUE(p.wifi.sceneState().unknown().contains(unknown.id));
    EXPECT_FALSE(p.menu()->isVisible());
}

TEST(ScenesPage, ChoosingANetworkAsksTheControllerAndNamesAreLiteral)
{
    DrivingScene p;
    p.open();
    WiFiPreferences preferences = p.wifi.preferences();
    // The verified networks change while the page is open, and the menu checked below must already
    // be built from the new ones.
    p.wifi.setPreferences(WiFiPreferences(preferences.mode, std::nullopt, preferences.sets, preferences.selectedID,
                                          {"Tom & Jerry", "Home"}, {}));
    p.wifi.setNearby({"Tom & Jerry", "Home"});
    QMenu* menu = find<QMenu>(*p.page, "scenes.networkPicker.networks");
    ASSERT_EQ(menu->actions().size(), 2);
    // The names are sorted, so Home is first and this one second. In an action's text a single
    // ampersand would underline the next letter, and a doubled one shows as one.
    EXPECT_EQ(menu->actions()[1]->text(), "Tom && Jerry") << "an ampersand is no shortcut mark";
    const int before = p.refreshes;
    menu->actions()[1]->trigger();
    // There is no radio to join with, so a new refresh request is what shows that the pick reached
    // the controller.
    EXPECT_GT(p.refreshes, before) << "chooseNetwork took the pick and ran the engine";
}

TEST(ScenesPage, TheManualChoiceShowsWithResume)
{
    DrivingScene p;
    p.open();
    EXPECT_FALSE(find<QWidget>(*p.page, "scenes.networkPicker.manual")->isVisible());
    PlatformPreferences platform = p.wifi.platform();
    // A manual choice is tied to a scene by its id, so it must carry the id of the scene in force.
    // The angle brackets check that the label does not take the name for markup.
    platform.manualNetwork = SceneNetworkChoice{p.scene.id, "Lab <1>"};
    p.wifi.setPlatform(platform);
    processEvents();
    ASSERT_TRUE(p.wifi.manualChoice().has_value());
    EXPECT_TRUE(find<QWidget>(*p.page, "scenes.networkPicker.manual")->isVisible());
    auto* network = find<QLabel>(*p.page, "scenes.networkPicker.manualNetwork");
    EXPECT_EQ(network->text(), "Lab <1>");
    EXPECT_EQ(network->textFormat(), Qt::PlainText);

    p.click(find<QAbstractButton>(*p.page, "scenes.networkPicker.resume"));
    // Resuming clears the stored choice itself, not just the notice on the page.
    EXPECT_FALSE(p.wifi.platform().manualNetwork.has_value());
    ASSERT_FALSE(p.wifi.activityLog().entries().empty());
    // The newest entry is at the front of the log. Its detail is the scene that takes over again.
    EXPECT_EQ(p.wifi.activityLog().entries().front().event, "Automatic switching resumed");
    EXPECT_EQ(p.wifi.activityLog().entries().front().detail, "Office");
    EXPECT_FALSE(find<QWidget>(*p.page, "scenes.networkPicker.manual")->isVisible());
}

TEST(ScenesPage, TheConnectionStatusFollowsTheDecisionAndTheNetwork)
{
    DrivingScene p;
    p.open();
    auto* status = p.page->findChild<ConnectionStatus*>("connectionStatus");
    ASSERT_NE(status, nullptr);
    auto* headline = find<QLabel>(*status, "connectionStatus.headline");
    // Worked out anew from the controller at each call. The test compares the label with this
    // function and not with fixed words, so it catches a label that was not updated, not a change
    // of wording.
    const auto expected = [&p] {
        return QString::fromStdString(ConnectionStatus::headline(ConnectionStatus::Facts::read(p.wifi, p.wifi.location())));
    };
    p.wifi.setCurrent("Home");
    // The label is read without running events first, so it must have changed by the time the
    // setter returns.
    p.wifi.setDecision(WiFiDecision::join(Uuid::random(), "Office"));
    const QString joining = headline->text();
    EXPECT_EQ(joining, expected());
    p.wifi.setCurrent(std::nullopt);
    p.wifi.setDecision(WiFiDecision::noCandidate());
    EXPECT_EQ(headline->text(), expected());
}

// ---- in the workspace window and the application ---------------------------------

TEST(ScenesPage, EditRuleSetOpensTheRuleSetInForceOnTheRulesPage)
{
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    CardModel model(defaults);
    WiFiController wifi(WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(),
                                                 std::make_shared<FakeLocationManager>()});
    // Added beside the rule set the controller starts with and not selected, so the scene's rule
    // set and the daily one differ and the last check can tell them apart.
    const Uuid work = wifi.addRuleSet();
    PlatformPreferences platform = wifi.platform();
    platform.scenes = {makeScene("Office", always(), work, false)};
    wifi.setPlatform(platform);
    // Set before the workspace is shown, so the window opens on the scenes page.
    model.setWorkspacePage(WorkspacePage::scenes);
    Workspace workspace(wifi);
    workspace.show(&model, nullptr);
    processEvents();
    auto* view = find<WorkspaceWindow>(*workspace.window(), "WorkspaceWindow");
    ASSERT_NE(view->page()->objectName(), QString()) << "the scenes page is built";
    EXPECT_EQ(view->page()->objectName(), "scenes");
    QTest::mouseClick(find<QAbstractButton>(*view->page(), "scenes.editRules"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(model.workspacePage(), WorkspacePage::rules);
    EXPECT_EQ(view->settingsSet, work) << "the scene's rule set, not the daily one";
}

// The whole road: a scene made on the page holds the machine awake and the
// card says so; switched off on the page, the assertion is released.
TEST(ScenesPage, AKeepAwakeSceneMadeOnThePageHoldsTheMachine)
{
    shelltesting::Shell shell;
    // The launched application supplies the controller here, so a change made on the page goes on
    // to the card model and to the shell's assertions.
    auto& app = shell.launch();
    QWidget window;
    auto* page = new ScenesPage(app.wifi(), [] {}, &window);
    (new QVBoxLayout(&window))->addWidget(page);
    window.show();
    processEvents();

    QTest::mouseClick(find<QAbstractButton>(*page, "scenes.create"), Qt::LeftButton);
    processEvents();
    ASSERT_NE(page->editor(), nullptr);
    auto* name = find<QLineEdit>(*page->editor(), "sceneEditor.name");
    name->selectAll();
    QTest::keyClicks(name, "Build");
    // Set before Return. Return saves at once, so a switch turned afterwards would come too late.
    QTest::mouseClick(find<Switch>(*page->editor(), "sceneEditor.keepAwake"), Qt::LeftButton);
    QTest::keyClick(name, Qt::Key_Return);
    processEvents();
    shell.settle();

    EXPECT_EQ(app.model().sceneWakeSources(), std::vector<std::string>{"Build"});
    // Keeping awake holds the system only; the display assertion is a separate one and must stay
    // released.
    EXPECT_TRUE(shell.holdsSystem());
    EXPECT_FALSE(shell.holdsDisplay()) << "the display may sleep";
    EXPECT_EQ(PanelHeader::statusText(app.model()), "Build \u00b7 Keeping system awake");

    // The new scene is the only one, so it is row 0. Turning it off must empty the list of sources
    // and release the assertion, although its condition still holds.
    QTest::mouseClick(find<QWidget>(*page, "scenes.row.0")->findChild<Switch*>("scenes.row.switch"), Qt::LeftButton);
    processEvents();
    shell.settle();
    EXPECT_TRUE(app.model().sceneWakeSources().empty());
    EXPECT_FALSE(shell.holdsSystem());
    // Deleted by hand so that the page goes while its window and the application's controller
    // still exist. Qt takes it out of the window's children, so the window does not delete it
    // again.
    delete page;
}

TEST(ScenesPage, TheCardShowsSceneNamesAsText)
{
    CardModel model(std::make_shared<InMemoryUserDefaults>());
    // Given to the model directly, without a controller, as only the drawing of the name is
    // tested.
    model.setSceneWakeSources({"<i>Lab</i>"});
    PanelHeader header(model, nullptr);
    auto* status = find<QLabel>(header, "panel.header.status");
    // As on the scenes page, the format has to be checked as well: the text alone would look the
    // same in a label that renders the tags.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(status->text(), "<i>Lab</i> \u00b7 Keeping system awake");
}

}  // namespace
