// The condition editor: its pure rules as tables, and the widget driven by
// objectName over a condition the test owns.

#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/RunningApplications.hpp"

#include "Common/Eventually.hpp"
#include "PlaceTestSupport.hpp"
#include "WidgetTesting.hpp"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace tovrin {
namespace {

using namespace conditionEditing;
using namespace std::chrono_literals;
using testing::eventually;

// The starting value of most tests here: a group that matches all and has no members.
PlatformCondition emptyGroup() { return PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {})); }

// The reference points into the condition passed in, so take a copy if that condition is about to
// change. A condition that is not a group makes std::get throw.
const std::vector<PlatformCondition>& members(const PlatformCondition& condition)
{
    return std::get<PlatformPredicate::Group>(condition.predicate.value()).conditions;
}

// ---- pure rules -----------------------------------------------------------------

TEST(ConditionEditing, AddMenuEntriesInOrder)
{
    const auto entries = addEntries();
    std::vector<std::string> titles;
    for (const auto& entry : entries) {
        titles.emplace_back(entry.title);
    }
    // The order matters beyond the menu: the checks below and the scene test at the end find
    // entries and members by their index in this list.
    EXPECT_EQ(titles, (std::vector<std::string>{"Time", "Weekdays", "Location", "Nearby Wi-Fi", "Power", "Display",
                                                "Application", "User process", "Agent activity", "Condition group"}));
    // Times are minutes after midnight, so 540 to 1080 is 9:00 to 18:00.
    EXPECT_EQ(entries[0].predicate, PlatformPredicate::time(540, 1080));
    // Days are numbered from 1 for Sunday to 7 for Saturday, which makes 2 to 6 Monday to Friday.
    EXPECT_EQ(entries[1].predicate, PlatformPredicate::weekdays({2, 3, 4, 5, 6}));
    EXPECT_EQ(entries[2].predicate, PlatformPredicate::place(std::nullopt));
    EXPECT_EQ(entries[4].predicate, PlatformPredicate::pluggedIn(true));
    EXPECT_EQ(entries[6].predicate, PlatformPredicate::application("", true));
    EXPECT_EQ(entries[7].predicate, PlatformPredicate::process("", true));
    EXPECT_EQ(entries[8].predicate, PlatformPredicate::agentIdle(true));
    EXPECT_EQ(entries[9].predicate, PlatformPredicate::group(PlatformMatch::all, {}));
}

TEST(ConditionEditing, AddingTwiceGivesTwoMembersTheNewLast)
{
    const PlatformCondition group = emptyGroup();
    const auto once = addingMember(group, PlatformPredicate::nearby(""));
    ASSERT_TRUE(once);
    const auto twice = addingMember(*once, PlatformPredicate::nearby(""));
    ASSERT_EQ(members(*twice).size(), 2u);
    // The group and its first member keep their ids, while the new member gets one of its own
    // although its predicate is the same. Ids, not contents, tell members apart.
    EXPECT_EQ(twice->id, group.id);
    EXPECT_EQ(members(*twice)[0].id, members(*once)[0].id);
    EXPECT_NE(members(*twice)[1].id, members(*twice)[0].id);
    // Not a group: nothing happens.
    EXPECT_FALSE(addingMember(PlatformCondition(PlatformPredicate::agentIdle(true)), PlatformPredicate::nearby("")));
}

TEST(ConditionEditing, MatchChangeKeepsMembersAndOrder)
{
    PlatformCondition group = *addingMember(*addingMember(emptyGroup(), PlatformPredicate::nearby("a")),
                                            PlatformPredicate::pluggedIn(false));
    const auto changed = withMatch(group, PlatformMatch::none);
    EXPECT_EQ(changed.id, group.id);
    // Comparing with the old members checks their ids and order as well as their contents.
    EXPECT_EQ(changed.predicate, PlatformPredicate::group(PlatformMatch::none, members(group)));
    // A condition no longer a group becomes an empty one.
    const PlatformCondition test(PlatformPredicate::agentIdle(true));
    // There are no members to carry over from a plain test, so only the chosen match remains.
    EXPECT_EQ(withMatch(test, PlatformMatch::any).predicate, PlatformPredicate::group(PlatformMatch::any, {}));
}

TEST(ConditionEditing, MembersAreFoundById)
{
    const PlatformCondition a(PlatformPredicate::nearby("a"));
    const PlatformCondition b(PlatformPredicate::nearby("b"));
    // The same member stands in the list twice, to fix what each operation does with a duplicate
    // id.
    const PlatformCondition group(PlatformPredicate::group(PlatformMatch::any, {a, b, a}));
    const PlatformCondition stranger(PlatformPredicate::nearby("x"));

    // Lookup goes by id alone: the stale copy holding "old" comes back as the stored member "a".
    EXPECT_EQ(currentMember(group, PlatformCondition(a.id, PlatformPredicate::nearby("old"))), a);
    // An id that is not in the group gives back the condition that was asked about, so a caller
    // still has something to show.
    EXPECT_EQ(currentMember(group, stranger), stranger);
    EXPECT_FALSE(replacingMember(group, stranger));
    const PlatformCondition edited(a.id, PlatformPredicate::nearby("new"));
    // Only the first of the two members with this id is replaced. The second one stays as it was.
    EXPECT_EQ(members(*replacingMember(group, edited)), (std::vector<PlatformCondition>{edited, b, a}));
    // Removal, unlike replacement, takes out every member with the id, so only b is left.
    EXPECT_EQ(members(*removingMember(group, a.id)), std::vector<PlatformCondition>{b});
    // An unknown id still returns the group, with its three members untouched. An empty result is
    // kept for a condition that is not a group, as the next check shows.
    EXPECT_EQ(members(*removingMember(group, stranger.id)).size(), 3u);
    EXPECT_FALSE(removingMember(stranger, a.id));
}

TEST(ConditionEditing, ClockHandle)
{
    struct Case {
        std::int64_t minutes;
        std::optional<QTime> time;
    };
    // Valid minutes run from 0 to 1439, and 465 is 7 × 60 + 45. The two negative cases differ:
    // dividing by 60 turns -5 into hour 0 with minute -5, and -60 into hour -1 with minute 0, so
    // neither part alone can decide validity.
    const Case reads[] = {{0, QTime(0, 0)},     {465, QTime(7, 45)},   {540, QTime(9, 0)}, {1439, QTime(23, 59)},
                          {1440, std::nullopt}, {-5, std::nullopt},    {-60, std::nullopt}};
    for (const auto& c : reads) {
        EXPECT_EQ(clockTime(c.minutes), c.time) << c.minutes;
    }
    // Seconds are dropped, not rounded: 7:45:30 is still minute 465.
    EXPECT_EQ(clockMinutes(QTime(7, 45, 30)), 465);

    const PlatformCondition range(PlatformPredicate::time(540, 1080));
    // The last argument picks the end of the range to change: true for the start, false for the
    // end. The other end keeps its value.
    EXPECT_EQ(withClock(range, QTime(7, 45, 30), true)->predicate, PlatformPredicate::time(465, 1080));
    // A start after the end, or equal to it, is kept as picked.
    EXPECT_EQ(withClock(range, QTime(6, 0), false)->predicate, PlatformPredicate::time(540, 360));
    EXPECT_EQ(withClock(range, QTime(9, 0), false)->predicate, PlatformPredicate::time(540, 540));
    EXPECT_EQ(withClock(range, QTime(9, 0), false)->id, range.id);
    // A condition without a time range has no clock to set, so the result is empty.
    EXPECT_FALSE(withClock(PlatformCondition(PlatformPredicate::nearby("")), QTime(9, 0), true));
}

TEST(ConditionEditing, WeekdayOrderFollowsTheFirstDay)
{
    // Qt counts Monday as 1 up to Sunday as 7, while the stored numbers start with Sunday as 1.
    // Monday therefore becomes 2, Saturday 7, and Sunday wraps round to 1.
    EXPECT_EQ(weekdayNumbers(Qt::Monday), (std::array<int, 7>{2, 3, 4, 5, 6, 7, 1}));
    EXPECT_EQ(weekdayNumbers(Qt::Sunday), (std::array<int, 7>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(weekdayNumbers(Qt::Saturday), (std::array<int, 7>{7, 1, 2, 3, 4, 5, 6}));
    const QLocale english(QLocale::English, QLocale::UnitedKingdom);
    EXPECT_EQ(weekdaySymbol(2, english), "Mon");
    EXPECT_EQ(weekdaySymbol(1, english), "Sun");
    EXPECT_EQ(weekdaySymbol(7, english), "Sat");
}

TEST(ConditionEditing, MenuEntriesOnceInByteOrder)
{
    // Byte order puts capitals before small letters, so "Org.z" comes ahead of "org.a". The
    // repeated "org.b" appears once.
    EXPECT_EQ(menuEntries({"org.b", "Org.z", "org.a", "org.b"}),
              (std::vector<std::string>{"Org.z", "org.a", "org.b"}));
    EXPECT_TRUE(menuEntries({}).empty());
}

TEST(ConditionEditing, RadiusAlwaysInMetres)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // The locale decides only the grouping and decimal signs. The unit stays metres for the United
    // States too, and large values are not turned into kilometres.
    EXPECT_EQ(radiusDescription(250, english), "Radius 250 m");
    EXPECT_EQ(radiusDescription(1500, english), "Radius 1,500 m");
    EXPECT_EQ(radiusDescription(2500000, english), "Radius 2,500,000 m");
    EXPECT_EQ(radiusDescription(87.5, english), "Radius 87.5 m");
    EXPECT_EQ(radiusDescription(1500, german), "Radius 1.500 m");
    EXPECT_EQ(radiusDescription(12.5, german), "Radius 12,5 m");
}

// ---- the widget -------------------------------------------------------------------

class ConditionEditorTest : public ::testing::Test {
protected:
    ConditionEditorServices services()
    {
        ConditionEditorServices result;
        result.location = &world.location;
        // The screens and applications are read from the fixture at each call, so a test can
        // change the sets after the editor is built.
        result.screens = [this] { return screens; };
        result.applications = [this] { return applications; };
        result.placeSearch = search;
        result.timers = waits.factory();
        return result;
    }
    // The editor holds no condition of its own to compare with: it reads the fixture's through the
    // first function and stores through the second. Only stores made this way raise the count, so
    // a test that assigns the condition directly leaves it alone.
    ConditionHandle handle()
    {
        return {[this] { return condition; },
                [this](PlatformCondition value) {
                    condition = std::move(value);
                    ++writes;
                }};
    }
    std::unique_ptr<WiFiConditionEditor> make()
    {
        auto editor = std::make_unique<WiFiConditionEditor>(handle(), services());
        editor->resize(520, 400);
        // The editor has to be shown, since isVisible is false for every child of a hidden window.
        editor->show();
        return editor;
    }
    // Runs the queued shows of new rows and the deletions of removed ones.
    static void settle()
    {
        QCoreApplication::processEvents();
        // With no event loop running, processEvents leaves deleteLater requests waiting. Unless
        // they are sent here, removed rows would still turn up in findChildren.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The member rows of the group editor `editor` (not of nested groups).
    static std::vector<QWidget*> rows(QWidget& editor)
    {
        // Settling first makes the child list match the condition. The rows are then taken as
        // direct children of the list, which keeps out those of nested groups, and a row's index
        // can be used as its member's index. An editor without a list gives no rows.
        settle();
        auto* list = editor.findChild<QWidget*>("conditionList");
        std::vector<QWidget*> result;
        if (list != nullptr) {
            for (auto* row : list->findChildren<QWidget*>("conditionRow", Qt::FindDirectChildrenOnly)) {
                result.push_back(row);
            }
        }
        return result;
    }
    static int dividers(QWidget& editor)
    {
        settle();
        auto* list = editor.findChild<QWidget*>("conditionList");
        return list == nullptr ? 0 : list->findChildren<QWidget*>("conditionDivider", Qt::FindDirectChildrenOnly).size();
    }
    static void add(QWidget& editor, const char* title)
    {
        auto* menu = editor.findChild<QMenu*>("addConditionMenu");
        ASSERT_NE(menu, nullptr);
        // Each action carries its menu title as its object name, so a test adds a condition by the
        // words the user sees.
        auto* action = menu->findChild<QAction*>(title);
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on
        // without the new member.
        ASSERT_NE(action, nullptr) << title;
        action->trigger();
        settle();
    }
    // The editors nested in the rows of `editor`.
    static WiFiConditionEditor* nested(QWidget& editor, std::size_t row)
    {
        const auto all = rows(editor);
        // A missing row throws from at, while a row without an editor gives null. Leaf rows have
        // an editor as well, so this reaches any member's editor, not just a group's.
        return all.at(row)->findChild<WiFiConditionEditor*>("conditionEditor", Qt::FindDirectChildrenOnly);
    }
    static QMenu* openMenu(QWidget& editor, const char* name)
    {
        auto* menu = editor.findChild<QMenu*>(name);
        EXPECT_NE(menu, nullptr) << name;
        if (menu != nullptr) {
            // The entries are filled in when the menu is about to show. Sending that signal alone
            // fills them without opening a popup.
            QMetaObject::invokeMethod(menu, "aboutToShow");
        }
        return menu;
    }

    // The handle and the services refer to these fields. Each test's editor is a local variable,
    // so it is destroyed before them.
    PlatformCondition condition = emptyGroup();
    int writes = 0;
    std::set<std::string> screens;
    std::set<std::string> applications;
    testing::LocationFixture world;
    std::shared_ptr<testing::FakePlaceSearch> search = std::make_shared<testing::FakePlaceSearch>();
    testing::VirtualTimers waits;
};

TEST_F(ConditionEditorTest, GroupsGrowAndShrinkByRow)
{
    auto editor = make();
    // An empty group shows its placeholder, and building the editor writes nothing.
    EXPECT_TRUE(editor->findChild<QLabel*>("noConditions")->isVisible());
    EXPECT_EQ(editor->findChildren<QToolButton*>("removeCondition").size(), 0);  // the root has none
    EXPECT_EQ(writes, 0);

    add(*editor, "Time");
    ASSERT_EQ(rows(*editor).size(), 1u);
    // Dividers stand between rows, so there is one fewer than there are rows.
    EXPECT_EQ(dividers(*editor), 0);
    EXPECT_FALSE(editor->findChild<QLabel*>("noConditions")->isVisible());
    add(*editor, "Time");
    ASSERT_EQ(members(condition).size(), 2u);
    // The two Time conditions have equal predicates, so only the id can show which of them
    // survives the removal.
    const Uuid second = members(condition)[1].id;
    ASSERT_EQ(rows(*editor).size(), 2u);
    EXPECT_EQ(dividers(*editor), 1);

    // Holding the widget's address shows later that the surviving row was kept and moved up, not
    // built again. Rebuilding a row would lose the focus and cursor of its fields.
    QWidget* keptRow = rows(*editor)[1];
    QTest::mouseClick(rows(*editor)[0]->findChild<QToolButton*>("removeCondition"), Qt::LeftButton);
    ASSERT_EQ(members(condition).size(), 1u);
    EXPECT_EQ(members(condition)[0].id, second);
    ASSERT_EQ(rows(*editor).size(), 1u);
    EXPECT_EQ(rows(*editor)[0], keptRow);  // rows are kept by id
    EXPECT_EQ(dividers(*editor), 0);

    // A nested group carries its own remove control and stays when emptied.
    add(*editor, "Condition group");
    // The group was added after the remaining Time condition, so it sits in row 1.
    auto* group = nested(*editor, 1);
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->findChild<QLabel*>("noConditions")->isVisible());
    add(*group, "Power");
    // Adding through the nested editor changes the group inside the root condition, not the root's
    // own list.
    ASSERT_EQ(members(members(condition)[1]).size(), 1u);
    QTest::mouseClick(rows(*group)[0]->findChild<QToolButton*>("removeCondition"), Qt::LeftButton);
    ASSERT_EQ(members(condition).size(), 2u);
    EXPECT_TRUE(members(members(condition)[1]).empty());
    EXPECT_TRUE(nested(*editor, 1)->findChild<QLabel*>("noConditions")->isVisible());
    // Once the group is empty, the only remove button left under its editor is its own. With
    // members inside, this search would also find theirs.
    auto groupRemove = nested(*editor, 1)->findChildren<QToolButton*>("removeCondition");
    ASSERT_EQ(groupRemove.size(), 1);
    QTest::mouseClick(groupRemove[0], Qt::LeftButton);
    ASSERT_EQ(members(condition).size(), 1u);
    EXPECT_EQ(members(condition)[0].id, second);
    QTest::mouseClick(rows(*editor)[0]->findChild<QToolButton*>("removeCondition"), Qt::LeftButton);
    EXPECT_TRUE(members(condition).empty());
    EXPECT_TRUE(editor->findChild<QLabel*>("noConditions")->isVisible());
}

// The line before a row's trash button is a separator like the others, not
// a bar in the text colour (bright in dark, where it reads as a text cursor).
TEST_F(ConditionEditorTest, TheLineBeforeTheTrashIsInTheSeparatorColour)
{
    for (const auto& [appearance, palette] : {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
        SCOPED_TRACE(appearance);
        // The condition carries over from the light pass, so the dark pass starts with one Time
        // row and adds another. The separator checked may belong to either row, as both are drawn
        // with the same palette.
        auto editor = make();
        editor->setPalette(palette);
        add(*editor, "Time");
        auto* separator = editor->findChild<QWidget*>("removeConditionSeparator");
        ASSERT_NE(separator, nullptr);
        const QImage picture = separator->grab().toImage();
        const QColor ground = palette.color(QPalette::Window);
        std::set<QRgb> drawn;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                // Pixels of the background and partly transparent ones are skipped, which leaves
                // just the line itself.
                if (pixel.alpha() == 255 && pixel != ground) {
                    drawn.insert(pixel.rgb());
                }
            }
        }
        // Comparing whole sets demands that something was drawn and that it has a single colour. A
        // blank picture would give an empty set and fail.
        EXPECT_EQ(drawn, std::set<QRgb>{palette.color(QPalette::Mid).rgb()});
    }
}

TEST_F(ConditionEditorTest, MatchChangeKeepsMembers)
{
    auto editor = make();
    add(*editor, "Nearby Wi-Fi");
    add(*editor, "Agent activity");
    // This is a copy, because the condition is replaced further down.
    const auto before = members(condition);
    auto* match = editor->findChild<QComboBox*>("conditionMatch");
    // QComboBox emits activated only for a choice by the user, and the editor writes on that
    // signal. The count therefore stays at 2, one for each condition added.
    match->setCurrentIndex(1);  // shown only: a programmatic change writes nothing
    EXPECT_EQ(writes, 2);
    // Emitting the signal stands in for the user picking the third entry.
    emit match->activated(2);
    EXPECT_EQ(condition.predicate, PlatformPredicate::group(PlatformMatch::none, before));
    // The box was left on index 1, so this text shows that the editor redraws it from the stored
    // condition.
    EXPECT_EQ(match->currentText(), "None");
}

TEST_F(ConditionEditorTest, TextWritesEveryKeystrokeAndARedrawKeepsTheCursor)
{
    auto editor = make();
    add(*editor, "Nearby Wi-Fi");
    auto* field = editor->findChild<QLineEdit*>("nearbyField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), "SSID");
    const int before = writes;
    QTest::keyClicks(field, "Cafe");
    // Each of the four letters is stored at once, with no wait for Return or for the field to lose
    // focus.
    EXPECT_EQ(writes, before + 4);
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::nearby("Cafe"));
    // Typing in the middle exposes a careless redraw: calling setText again would throw the cursor
    // to the end, position 5, where the right answer is 3.
    field->setCursorPosition(2);
    QTest::keyClicks(field, " ");
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::nearby("Ca fe"));
    EXPECT_EQ(field->cursorPosition(), 3);
    // Untrimmed, unchecked.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::nearby(""));
}

TEST_F(ConditionEditorTest, AMenuChoiceReplacesTheTypedText)
{
    screens = {"Studio Display", "Built-in Screen"};
    auto editor = make();
    add(*editor, "Display");
    auto* field = editor->findChild<QLineEdit*>("displayField");
    QTest::keyClicks(field, "typed");
    // The menu lists the screens in byte order, not in the order they were given.
    QMenu* menu = openMenu(*editor, "displayEntries");
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Built-in Screen");
    screens.insert("HDMI-1");  // read again at each opening
    menu = openMenu(*editor, "displayEntries");
    ASSERT_EQ(menu->actions().size(), 3);
    // With "HDMI-1" now between the other two, index 2 is "Studio Display". The choice replaces
    // "typed" as a whole and is not added to it.
    menu->actions()[2]->trigger();
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::display("Studio Display"));
    EXPECT_EQ(field->text(), "Studio Display");
}

TEST_F(ConditionEditorTest, RunningChoiceAndIdentifierAreIndependent)
{
    applications = {"org.gnome.Terminal"};
    auto editor = make();
    add(*editor, "Application");
    auto* field = editor->findChild<QLineEdit*>("applicationField");
    EXPECT_EQ(field->placeholderText(), "Application ID");
    QTest::keyClicks(field, "org.x");
    auto* running = editor->findChild<QComboBox*>("runningChoice");
    // Index 1 means not running. The identifier already typed has to survive this change.
    emit running->activated(1);
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::application("org.x", false));
    QTest::keyClicks(field, "y");
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::application("org.xy", false));
    // The reverse holds too: an identifier taken from the menu leaves the running choice at false.
    openMenu(*editor, "appEntries")->actions().at(0)->trigger();
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::application("org.gnome.Terminal", false));

    add(*editor, "User process");
    // The Application row has controls of its own, so the search starts from the second row.
    auto* path = rows(*editor)[1]->findChild<QLineEdit*>("processField");
    EXPECT_EQ(path->placeholderText(), "Executable path");
    EXPECT_EQ(rows(*editor)[1]->findChild<QToolButton*>("appMenu"), nullptr);
    QTest::keyClicks(path, "/usr/bin/make");
    // A new process condition starts out as running, whatever was chosen in the row above.
    EXPECT_EQ(members(condition)[1].predicate, PlatformPredicate::process("/usr/bin/make", true));
}

TEST_F(ConditionEditorTest, PowerAndAgentPickers)
{
    auto editor = make();
    add(*editor, "Power");
    add(*editor, "Agent activity");
    auto* power = editor->findChild<QComboBox*>("powerChoice");
    EXPECT_EQ(power->currentText(), "AC power");
    // In this box and the agent one, index 0 stands for true and index 1 for false.
    emit power->activated(1);
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::pluggedIn(false));
    auto* agent = editor->findChild<QComboBox*>("agentChoice");
    emit agent->activated(1);
    EXPECT_EQ(members(condition)[1].predicate, PlatformPredicate::agentIdle(false));
    EXPECT_EQ(agent->currentText(), "Working");
}

TEST_F(ConditionEditorTest, MondayFirstWeekdays)
{
    const QLocale before;
    // The United Kingdom locale starts its week on Monday. The default locale is shared by the
    // whole process, so it is put back as soon as the row is built, before any ASSERT in this test
    // could end it early.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    auto editor = make();
    add(*editor, "Weekdays");
    QLocale::setDefault(before);
    std::vector<QToolButton*> buttons;
    // The buttons come back in the order they were created, which is the order on screen. The name
    // prefix leaves out the row's other tool buttons, such as the remove button.
    for (auto* button : rows(*editor)[0]->findChildren<QToolButton*>()) {
        if (button->objectName().startsWith("weekday")) {
            buttons.push_back(button);
        }
    }
    ASSERT_EQ(buttons.size(), 7u);
    // Button names carry the stored day number and not the position, so Monday is "weekday2" even
    // when it comes first.
    EXPECT_EQ(buttons.front()->objectName(), "weekday2");
    EXPECT_EQ(buttons.front()->text(), "Mon");
    EXPECT_EQ(buttons.back()->objectName(), "weekday1");
    EXPECT_TRUE(buttons.front()->isChecked());
    EXPECT_FALSE(buttons.back()->isChecked());
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    // Clicking a checked day takes it out of the set, and clicking an unchecked one adds it.
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::weekdays({3, 4, 5, 6}));
    QTest::mouseClick(buttons.back(), Qt::LeftButton);
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::weekdays({1, 3, 4, 5, 6}));
}

TEST_F(ConditionEditorTest, TimePickersWriteOnlyTheUsersChanges)
{
    auto editor = make();
    add(*editor, "Time");
    auto* start = editor->findChild<QTimeEdit*>("timeStart");
    auto* end = editor->findChild<QTimeEdit*>("timeEnd");
    EXPECT_EQ(start->displayFormat(), "HH:mm");
    EXPECT_EQ(start->time(), QTime(9, 0));
    EXPECT_EQ(end->time(), QTime(18, 0));
    // setTime emits the same change signal as an edit by the user, so the editor stores it. The 30
    // seconds are lost: 7 × 60 + 45 gives 465.
    start->setTime(QTime(7, 45, 30));
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::time(465, 1080));
    // An end before the start is stored as picked. The editor neither swaps the two nor moves the
    // start.
    end->setTime(QTime(6, 0));
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::time(465, 360));

    // The caller's own change is shown without a write back.
    const int before = writes;
    // Both ids are kept, so the refresh updates the existing row and the two time fields found
    // above remain valid.
    condition = PlatformCondition(condition.id, PlatformPredicate::group(PlatformMatch::all,
        {PlatformCondition(members(condition)[0].id, PlatformPredicate::time(600, 700))}));
    editor->refresh();
    EXPECT_EQ(start->time(), QTime(10, 0));
    // Minute 700 is 11 × 60 + 40, shown as 11:40.
    EXPECT_EQ(end->time(), QTime(11, 40));
    // Showing new times changes the fields just as the user would, so a refresh has to keep those
    // changes from being written back.
    EXPECT_EQ(writes, before);
}

TEST_F(ConditionEditorTest, APlaceIsChosenInThePicker)
{
    auto editor = make();
    add(*editor, "Location");
    auto* title = editor->findChild<QLabel*>("placeTitle");
    auto* button = editor->findChild<QAbstractButton*>("placeButton");
    // Without a place the row only invites a choice. The radius and the edit label stay hidden
    // until there is something to describe.
    EXPECT_EQ(title->text(), "Choose location…");
    EXPECT_FALSE(editor->findChild<QLabel*>("placeRadiusText")->isVisible());
    EXPECT_FALSE(editor->findChild<QLabel*>("placeEdit")->isVisible());
    EXPECT_EQ(button->toolTip(), "Choose location…");

    auto* placeEditor = nested(*editor, 0);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(placeEditor->choosingPlace());
    placeEditor->placePicker()->findChild<QPushButton*>("placeCancel")->click();
    EXPECT_FALSE(placeEditor->choosingPlace());
    // Cancelling leaves the condition as it was, with no place, and the same button can open the
    // picker again.
    EXPECT_EQ(members(condition)[0].predicate, PlatformPredicate::place(std::nullopt));
    EXPECT_EQ(title->text(), "Choose location…");

    QTest::mouseClick(button, Qt::LeftButton);
    auto* picker = placeEditor->placePicker();
    ASSERT_NE(picker, nullptr);
    // The radius is typed before the coordinates are applied and has to survive that step.
    picker->findChild<QLineEdit*>("placeRadius")->setText("1500");
    picker->findChild<QLineEdit*>("placeLatitude")->setText("48.8566");
    picker->findChild<QLineEdit*>("placeLongitude")->setText("2.3522");
    // The typed coordinates take effect when applied, and the condition changes only on saving.
    picker->findChild<QPushButton*>("applyCoordinates")->click();
    picker->findChild<QPushButton*>("placeSave")->click();
    EXPECT_FALSE(placeEditor->choosingPlace());
    settle();
    EXPECT_EQ(members(condition)[0].predicate,
              PlatformPredicate::place(PlatformPlace{48.8566, 2.3522, 1500, std::nullopt}));
    // Typed coordinates bring no name, so the place is stored without one and the row shows a
    // general title in its stead.
    EXPECT_EQ(title->text(), "Pinned location");
    // The expected text is built with the default locale, so the check holds whatever grouping
    // sign the machine uses.
    EXPECT_EQ(editor->findChild<QLabel*>("placeRadiusText")->text(),
              radiusDescription(1500, QLocale()));
    EXPECT_TRUE(editor->findChild<QLabel*>("placeEdit")->isVisible());
    EXPECT_EQ(button->toolTip(), "Edit location");
    // The accessible name joins the action and the title, so a screen reader says which place
    // would be edited.
    EXPECT_EQ(button->accessibleName(), "Edit location, Pinned location");
}

TEST_F(ConditionEditorTest, ARootTestShowsOnlyItsControls)
{
    // A root that is a single test has no list to add to and no parent to be removed from, so
    // neither control exists.
    condition = PlatformCondition(PlatformPredicate::nearby("Home"));
    auto editor = make();
    EXPECT_EQ(editor->findChild<QToolButton*>("addCondition"), nullptr);
    EXPECT_EQ(editor->findChild<QToolButton*>("removeCondition"), nullptr);
    EXPECT_EQ(editor->findChild<QLineEdit*>("nearbyField")->text(), "Home");
}

TEST_F(ConditionEditorTest, AWriteToAMemberThatIsGoneIsDropped)
{
    auto editor = make();
    add(*editor, "Nearby Wi-Fi");
    auto* field = editor->findChild<QLineEdit*>("nearbyField");
    // Since refresh is not called, the field is still on screen with the id of a member that no
    // longer exists. The write looks for that id, finds nothing, and must not bring the member
    // back.
    condition = emptyGroup();  // the caller dropped the member; the editor has not redrawn yet
    const int before = writes;
    QTest::keyClicks(field, "x");
    EXPECT_EQ(writes, before);
}

// The editor over the engine, as a new user tries it on a scene: every kind
// of condition, a nested group, removals, a place pinned in each of the four
// ways (the real offline search), and the stored preferences.
TEST(ConditionEditorOverTheEngine, ANewUserBuildsASceneCondition)
{
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    auto applications = std::make_shared<FakeRunningApplications>();
    // Two processes share one identifier and one has none, so four running applications make two
    // menu entries.
    applications->applications = {{100, "org.gnome.Terminal"}, {101, "org.gnome.Terminal"}, {102, ""},
                                  {103, "firefox-esr"}};
    auto location = std::make_shared<FakeLocationManager>();
    WiFiController::Services services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), location};
    services.applications = applications;
    services.displays = [] { return std::set<std::string>{"Built-in Screen"}; };
    WiFiController controller(services);
    // The fake's status has to be set before refreshAccess reads it. Only after that is the
    // location service reported as on.
    location->status = LocationAuthorizationStatus::authorizedAlways;
    controller.location().refreshAccess();
    location->answerServiceReads(true);

    PlatformScene scene("Office");
    // The handle works on the scene by reference. The scene and the controller are declared first,
    // so both outlive the editor.
    WiFiConditionEditor editor(
        {[&] { return scene.condition; }, [&](PlatformCondition value) { scene.condition = std::move(value); }},
        controller);
    editor.resize(560, 700);
    editor.show();
    auto settle = [] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // The outer menu is found before any nested group exists. Its address is needed below to tell
    // the two menus apart.
    auto* menu = editor.findChild<QMenu*>("addConditionMenu");
    // One condition of each kind is added in menu order, so a member's index equals its entry's
    // index, with the group last at 9.
    for (const auto& entry : addEntries()) {
        menu->findChild<QAction*>(entry.title)->trigger();
    }
    settle();
    ASSERT_EQ(members(scene.condition).size(), 10u);

    // Each running application once, in byte order.
    auto* appMenu = editor.findChild<QMenu*>("appEntries");
    QMetaObject::invokeMethod(appMenu, "aboutToShow");
    ASSERT_EQ(appMenu->actions().size(), 2);
    EXPECT_EQ(appMenu->actions()[0]->text(), "firefox-esr");
    // The first entry is "firefox-esr", because f sorts before o, so index 1 is the terminal.
    appMenu->actions()[1]->trigger();
    auto* displays = editor.findChild<QMenu*>("displayEntries");
    QMetaObject::invokeMethod(displays, "aboutToShow");
    ASSERT_EQ(displays->actions().size(), 1);
    displays->actions()[0]->trigger();
    QTest::keyClicks(editor.findChild<QLineEdit*>("nearbyField"), "Office-5G");

    // Into the nested group (the last member), then out of the outer one.
    auto menus = editor.findChildren<QMenu*>("addConditionMenu");
    ASSERT_EQ(menus.size(), 2);
    // Both menus have the same object name, so the inner one is whichever is not the outer one
    // found earlier.
    QMenu* inner = menus[0] == menu ? menus[1] : menus[0];
    inner->findChild<QAction*>("Agent activity")->trigger();
    inner->findChild<QAction*>("Power")->trigger();
    settle();
    ASSERT_EQ(members(members(scene.condition)[9]).size(), 2u);
    // The id is noted because the indexes after 7 shift once this member is removed.
    const Uuid userProcess = members(scene.condition)[7].id;
    for (auto* trash : editor.findChildren<QToolButton*>("removeCondition")) {
        // A remove button sits two levels below its row, so a change to that nesting breaks this
        // lookup. The row's own editor then shows whether it is the process row.
        auto* row = trash->parentWidget()->parentWidget();
        auto* rowEditor = row->findChild<WiFiConditionEditor*>("conditionEditor", Qt::FindDirectChildrenOnly);
        if (rowEditor != nullptr && rowEditor->findChild<QLineEdit*>("processField") != nullptr) {
            QTest::mouseClick(trash, Qt::LeftButton);
            // The click can delete widgets that are still in this list, so the loop must not go
            // on.
            break;
        }
    }
    settle();
    ASSERT_EQ(members(scene.condition).size(), 9u);
    for (const auto& member : members(scene.condition)) {
        EXPECT_NE(member.id, userProcess);
    }

    // The place: searched, clicked, typed, then the current location.
    auto* placeButton = editor.findChild<QAbstractButton*>("placeButton");
    QTest::mouseClick(placeButton, Qt::LeftButton);
    auto* picker = editor.findChild<WiFiPlacePicker*>("placePicker");
    // The picker may be a child of the editor or a window of its own, so visible top-level windows
    // are searched when the first lookup finds nothing.
    if (picker == nullptr) {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<WiFiPlacePicker*>(widget); found != nullptr && found->isVisible()) {
                picker = found;
            }
        }
    }
    ASSERT_NE(picker, nullptr);
    auto* query = picker->findChild<QLineEdit*>("placeQuery");
    query->setText("Paris");
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return !picker->searching(); }, 120s));
    auto rows = picker->findChildren<QPushButton*>("placeResult");
    ASSERT_FALSE(rows.empty());
    // Choosing a result fills in the name along with the position.
    rows[0]->click();
    EXPECT_EQ(picker->findChild<QLineEdit*>("placeName")->text(), "Paris");
    EXPECT_NEAR(picker->draft()->latitude, 48.85, 0.05);

    // A click 20 pixels right of the centre pins a point further east, hence a longitude above the
    // 2.3488 of Paris. The name is cleared, as it no longer describes the point.
    QTest::mouseClick(picker->map(), Qt::LeftButton, {}, picker->map()->rect().center() + QPoint(20, 0));
    EXPECT_EQ(picker->findChild<QLineEdit*>("placeName")->text(), "");
    EXPECT_GT(picker->draft()->longitude, 2.3488);

    // A decimal comma is accepted as well as a point, even with one of each in the two fields.
    picker->findChild<QLineEdit*>("placeLatitude")->setText("48,8584");
    picker->findChild<QLineEdit*>("placeLongitude")->setText("2.2945");
    picker->findChild<QPushButton*>("applyCoordinates")->click();
    EXPECT_EQ(picker->draft()->latitude, 48.8584);

    // The reading has to arrive before the button is clicked, and it carries the present time so
    // that it counts as fresh.
    location->deliver(LocationReading{48.8606, 2.3376, 20, ReferenceClock::now()});
    picker->findChild<QPushButton*>("useCurrentLocation")->click();
    EXPECT_EQ(picker->draft()->latitude, 48.8606);
    // The radius belongs to the draft and not to the way its position was chosen, so 300 is saved
    // along with the current location.
    picker->findChild<QLineEdit*>("placeRadius")->setText("300");
    picker->findChild<QPushButton*>("placeSave")->click();
    settle();
    const PlatformPlace expected{48.8606, 2.3376, 300, "Current location"};
    // Location is the third menu entry and stands before the removed member, so it is still at
    // index 2.
    EXPECT_EQ(members(scene.condition)[2].predicate, PlatformPredicate::place(expected));
    EXPECT_EQ(editor.findChild<QLabel*>("placeTitle")->text(), "Current location");

    ASSERT_TRUE(controller.saveScene(scene));
    const auto stored = defaults->dataValue(WiFiController::platformKey);
    ASSERT_TRUE(stored);
    // The check goes through the stored bytes and not the controller, so it covers what a later
    // start would read.
    const auto document = coding::parseDocument(std::string(stored->begin(), stored->end()));
    const auto& scenes = document.at("scenes");
    // The scene is looked up by name, so the test does not depend on how many scenes are stored or
    // in what order.
    const auto office = std::find_if(scenes.begin(), scenes.end(),
                                     [](const auto& record) { return record.at("name") == "Office"; });
    ASSERT_NE(office, scenes.end());
    // Comparing the dumped text shows that the condition was stored exactly as the encoder writes
    // it, ids included.
    EXPECT_EQ(office->at("condition").dump(), toJson(scene.condition).dump());
    const auto& list = members(scene.condition);
    // Indexes 3, 5 and 6 lie before the removed member and are unchanged, while the group has
    // moved from 9 to 8.
    EXPECT_EQ(list[3].predicate, PlatformPredicate::nearby("Office-5G"));
    EXPECT_EQ(list[5].predicate, PlatformPredicate::display("Built-in Screen"));
    EXPECT_EQ(list[6].predicate, PlatformPredicate::application("org.gnome.Terminal", true));
    EXPECT_EQ(members(list[8]),
              (std::vector<PlatformCondition>{
                  PlatformCondition(members(list[8])[0].id, PlatformPredicate::agentIdle(true)),
                  PlatformCondition(members(list[8])[1].id, PlatformPredicate::pluggedIn(true))}));
}

}  // namespace
}  // namespace tovrin
