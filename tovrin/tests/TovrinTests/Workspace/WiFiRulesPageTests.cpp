// The rules page and the rule editor in the workspace window, on the
// offscreen platform over a real Wi-Fi controller (settings in memory): the
// page's pure rules as tables, then its controls found by object name and
// pressed, and what they change read back from the controller and from the
// stored document.

#include "PageTesting.hpp"
#include "X11Child.hpp"
#include "WidgetTesting.hpp"

#include "Common/Clicking.hpp"
#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiRuleEditor.hpp"
#include "Tovrin/Workspace/WiFiRulesPage.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace tovrin;

namespace {

using tovrin::testing::find;
using tovrin::testing::processEvents;

// Shown by its own flag and its parents' up to the window.
bool shown(const QWidget* widget) { return widget != nullptr && widget->isVisible(); }

// Gives one rule per name, in the order passed. Tests that compare ids keep the returned set and
// hand a copy to makePreferences, so set.id and rules[i].id still match what the window shows.
WiFiRuleSet makeSet(std::string name, const std::vector<std::string>& rules)
{
    WiFiRuleSet set(std::move(name));
    for (const auto& rule : rules) {
        set.rules.emplace_back(rule);
    }
    return set;
}

// Here `selected` is an index into `sets`, not an id, and std::nullopt stores no set in force. An
// index past the end throws from at() instead of choosing some other set.
WiFiPreferences makePreferences(std::vector<WiFiRuleSet> sets, std::optional<std::size_t> selected,
                                std::set<std::string> starred = {})
{
    // The id has to be read before `sets` is moved into the result on the next line; after the
    // move there would be no set to look it up in.
    const auto id = selected ? std::optional<Uuid>(sets.at(*selected).id) : std::nullopt;
    // The same starred names fill both of the last two arguments.
    return WiFiPreferences(WiFiMode::force, std::nullopt, std::move(sets), id, starred, starred);
}

// Keeps the order of the rules, so comparing with a list of names checks the order as well as
// which rules are there.
std::vector<std::string> ruleNames(const WiFiRuleSet& set)
{
    std::vector<std::string> names;
    for (const auto& rule : set.rules) {
        names.push_back(rule.name);
    }
    return names;
}

// The workspace window over stored preferences, opened on the rules page.
struct RulesWindow {
    // The store outlives everything built on it: members are destroyed in reverse order, so it
    // goes last. A test can also pass its own store and open a second window over the same data.
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<CardModel> model;
    std::unique_ptr<WiFiController> wifi;
    std::unique_ptr<Workspace> workspace;
    // Not owned here: the view is found as a child of the workspace's window and must not be used
    // once the workspace is reset.
    WorkspaceWindow* view = nullptr;

    // Without preferences nothing is written, and the window opens on whatever the store already
    // holds; the restart test depends on that. With preferences, the document is put into the
    // store before the controller is built over it.
    explicit RulesWindow(const std::optional<WiFiPreferences>& preferences,
                         std::shared_ptr<UserDefaults> store = std::make_shared<InMemoryUserDefaults>())
        : defaults(std::move(store))
    {
        if (preferences) {
            const std::string text = *coding::encodeDocument(*preferences);
            defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
        }
        model = std::make_unique<CardModel>(defaults);
        wifi = std::make_unique<WiFiController>(WiFiController::Services{
            defaults, nullptr, std::make_shared<CapturingSystemLog>(), std::make_shared<FakeLocationManager>()});
        // The page is chosen on the model before the workspace is shown with it, so the window
        // opens directly on the rules page.
        model->setWorkspacePage(WorkspacePage::rules);
        workspace = std::make_unique<Workspace>(*wifi);
    workspace->show(model.get(), nullptr);
        // What showing the window has queued runs first; the view is looked up only then.
        processEvents();
        view = workspace->window()->findChild<WorkspaceWindow*>();
    }
    // The workspace works on a reference to the controller and a pointer to the model, so it is
    // torn down first. Events left over from closing are then handled while both still exist.
    ~RulesWindow()
    {
        workspace.reset();
        processEvents();
    }
    // Looked up again on each call. The check is an EXPECT because gtest's ASSERT macros return
    // without a value and so cannot stand in a function that returns a reference.
    WiFiRulesPage& page()
    {
        auto* page = qobject_cast<WiFiRulesPage*>(view->page());
        EXPECT_NE(page, nullptr) << "the rules page is shown";
        return *page;
    }
    // Null when no rule is selected. Ask for it again after a change of rule instead of keeping
    // the pointer, since the old editor is freed by the event loop.
    WiFiRuleEditor* editor() { return page().editor(); }
    const WiFiRuleSet& set(std::size_t index) const { return wifi->preferences().sets.at(index); }
    // The preferences as stored.
    WiFiPreferences stored() const
    {
        // Read from the store, not from the controller's memory, so a change that was shown but
        // not saved fails the test. When no record comes back, a fresh value is returned and
        // callers need no check.
        auto decoded = tovrin::testing::storedRecord<WiFiPreferences>(*defaults, WiFiController::preferencesKey);
        return decoded ? *decoded : WiFiPreferences("");
    }
    // The raw document, compared before and after an action that must change nothing. That catches
    // a change in a field the test does not name, though not a second write of identical data.
    std::optional<UserDefaults::Data> storedData() const { return defaults->dataValue(WiFiController::preferencesKey); }
    // Searches below the whole view by object name on each call. The default type suits calls that
    // only click a button or ask whether it is enabled or shown.
    template <typename T = QAbstractButton>
    T* control(const char* name)
    {
        return find<T>(*view, QString::fromLatin1(name));
    }
    RuleList* list() { return control<RuleList>("rules.list"); }
    // Joins the number and the name of each row, as in "01 Hotel". The number has its own role and
    // is not part of the item's text, so both the order and the renumbering are checked.
    std::vector<QString> rows()
    {
        std::vector<QString> found;
        for (int i = 0; i < list()->count(); ++i) {
            found.push_back(list()->item(i)->data(RuleList::numberRole).toString() + " " + list()->item(i)->text());
        }
        return found;
    }
    // Rows are numbered from 1. The result is null for a number beyond the last row, and
    // networkRows() uses that to know where to stop.
    QWidget* networkRow(int number)
    {
        return view->findChild<QWidget*>(QStringLiteral("rule.network.%1").arg(number));
    }
    std::vector<std::string> networkRows()
    {
        std::vector<std::string> found;
        // Stops at the first number that has no row, so a gap in the numbering would cut off the
        // rest and fail the comparison.
        for (int number = 1; QWidget* row = networkRow(number); ++number) {
            found.push_back(find<QLabel>(*row, "number")->text().toStdString() + " " +
                            find<QLabel>(*row, "name")->text().toStdString());
        }
        return found;
    }
    // The row must exist. A row without a status label and one with an empty label both give an
    // empty string, so tests compare with QString() for "no status".
    QString status(int number)
    {
        auto* label = networkRow(number)->findChild<QLabel*>("status");
        return label == nullptr ? QString() : label->text();
    }
};

}  // namespace

// ---- the pure rules -------------------------------------------------------------------

TEST(RulesEditing, ADropPutsTheDraggedRowsInTheirOrderBeforeTheRowAtTheDropPosition)
{
    const std::vector<std::string> list{"A", "B", "C", "D"};
    struct Case {
        std::set<std::size_t> from;
        // Counted in the list as it stands before the dragged rows are lifted out: 0 is before the
        // first row, 4 is after the last of four.
        std::size_t to;
        std::vector<std::string> expected;
    };
    // To work a case out, lift the dragged rows and lower the position by one for each of them
    // that stood above it. For {0, 2} dropped at 2, B and D remain and row 0 was above, so A and C
    // go in at 1: B, A, C, D. For {1} at 2 the position becomes 1, which is where B was, so
    // nothing changes.
    const std::vector<Case> cases{
        {{0}, 4, {"B", "C", "D", "A"}},       // after the last row
        {{0}, 2, {"B", "A", "C", "D"}},       // before C
        {{3}, 0, {"D", "A", "B", "C"}},       // to the top
        {{1, 3}, 0, {"B", "D", "A", "C"}},    // two rows keep their order
        {{0, 2}, 2, {"B", "A", "C", "D"}},    // dropped on a dragged row
        {{1}, 1, {"A", "B", "C", "D"}},       // onto itself
        {{1}, 2, {"A", "B", "C", "D"}},       // just below itself
        {{2}, 99, {"A", "B", "D", "C"}},      // past the end
        {{7}, 0, {"A", "B", "C", "D"}},       // a row that is not there
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rulesEditing::moving(list, c.from, c.to), c.expected) << "to " << c.to;
    }
}

// The entry is found by a predicate at the moment of the click, not by an index remembered from
// drawing. No value means that there is no move to make, which differs from returning the same
// list.
TEST(RuleEditing, AnExchangeFindsTheEntryWhenClickedAndChecksBothPositions)
{
    const std::vector<std::string> list{"A", "B", "C"};
    struct Case {
        std::string entry;
        int offset;
        std::optional<std::vector<std::string>> expected;
    };
    // B is at index 1, so -1 exchanges it with index 0 and gives B, A, C. With +2 the partner
    // would be index 3 in a list of three, so there is no result. An offset of 0 is refused too,
    // although both positions exist.
    const std::vector<Case> cases{
        {"A", +1, std::vector<std::string>{"B", "A", "C"}},
        {"B", -1, std::vector<std::string>{"B", "A", "C"}},
        {"C", -1, std::vector<std::string>{"A", "C", "B"}},
        {"A", -1, std::nullopt},  // the first cannot move up
        {"C", +1, std::nullopt},  // the last cannot move down
        {"X", +1, std::nullopt},  // gone since the row was drawn
        {"B", +2, std::nullopt},  // a neighbour that is no longer there
        {"B", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ruleEditing::exchanged(list, [&](const std::string& e) { return e == c.entry; }, c.offset),
                  c.expected)
            << c.entry << " " << c.offset;
    }
}

// The last remaining set cannot be deleted. Otherwise the set in force stays, and only when it is
// the one deleted does the first set left take its place.
TEST(RulesEditing, DeletingASetKeepsOrMovesTheSetInForce)
{
    const auto x = makeSet("X", {"x1"});
    const auto y = makeSet("Y", {"y1"});
    const auto z = makeSet("Z", {"z1"});
    struct Case {
        const char* what;
        WiFiPreferences preferences;
        std::optional<Uuid> shown;
        // No value means that the deletion must be refused, so `inForce` is not looked at in that
        // case.
        std::optional<std::vector<std::string>> names;
        std::optional<Uuid> inForce;
    };
    // Deleting Y from X, Y, Z while Y is in force leaves X and Z, and X, the first, takes over.
    // Deleting X makes it Y. Deleting Z while X is in force leaves X. With nothing shown no set is
    // removed, but the first set is still put in force.
    const std::vector<Case> cases{
        {"one set", makePreferences({x}, 0), x.id, std::nullopt, std::nullopt},
        {"the set in force among three", makePreferences({x, y, z}, 1), y.id, std::vector<std::string>{"X", "Z"}, x.id},
        {"the first, in force", makePreferences({x, y, z}, 0), x.id, std::vector<std::string>{"Y", "Z"}, y.id},
        {"another set", makePreferences({x, y, z}, 0), z.id, std::vector<std::string>{"X", "Y"}, x.id},
        {"none shown, none in force", makePreferences({x, y}, std::nullopt), std::nullopt,
         std::vector<std::string>{"X", "Y"}, x.id},
    };
    for (const auto& c : cases) {
        auto next = rulesEditing::deletingSet(c.preferences, c.shown);
        // Both sides must agree on whether there is a result before either is dereferenced below;
        // the refused case then has nothing more to compare.
        ASSERT_EQ(next.has_value(), c.names.has_value()) << c.what;
        if (!next) {
            continue;
        }
        std::vector<std::string> names;
        for (const auto& set : next->sets) {
            names.push_back(set.name);
        }
        EXPECT_EQ(names, *c.names) << c.what;
        EXPECT_EQ(next->selectedID, c.inForce) << c.what;
        // Stars belong to the preferences and not to a set, so deleting a set must leave them
        // alone.
        EXPECT_EQ(next->starred(), c.preferences.starred()) << c.what;
    }
}

// The order is by character value, so capitals come before small letters: B (0x42), C (0x43), a
// (0x61). An alphabetical sort would put a first.
TEST(RuleEditing, StarredCandidatesAreTheOnesNotInTheRuleByCodePoint)
{
    EXPECT_EQ(ruleEditing::starredCandidates({"B", "a", "C"}, {}), (std::vector<std::string>{"B", "C", "a"}));
    EXPECT_EQ(ruleEditing::starredCandidates({"B", "a", "C", "\xC3\x89t\xC3\xA9", "z"}, {"C"}),
              (std::vector<std::string>{"B", "a", "z", "\xC3\x89t\xC3\xA9"}))
        << "É after z: code points, not a collation";
    EXPECT_TRUE(ruleEditing::starredCandidates({"B"}, {"B"}).empty());
    // Every occurrence of the name goes, not just the first: both A entries are removed, and B and
    // C keep their order.
    EXPECT_EQ(ruleEditing::removing({"A", "B", "A", "C"}, "A"), (std::vector<std::string>{"B", "C"}));
}

// The first status that applies wins. In the first case Home is the current network, is waited for
// by this rule and is missing from a complete scan, and still counts as connected.
TEST(RuleEditing, ConnectedBeatsPendingBeatsNotNearbyWhichNeedsACompleteScan)
{
    using S = ruleEditing::NetworkStatus;
    using Scan = WiFiController::ScanState;
    // Two ids, so that the same network waited for by `rule` and by `other` can be told apart.
    const Uuid rule = Uuid::random();
    const Uuid other = Uuid::random();
    struct Case {
        const char* what;
        // In order: the current network if there is one, the controller's decision, the state of
        // the scan, and the networks it saw.
        ruleEditing::StatusFacts facts;
        S expected;
    };
    // Each case asks about Home in `rule`. Pending needs a decision to wait that names both this
    // rule and this network. The near misses list Home as seen, so that "not nearby" cannot take
    // over and the answer must be none. In the last four cases nothing was seen, but the scan is
    // not complete, so absence proves nothing.
    const std::vector<Case> cases{
        {"current, also waited for and not seen", {"Home", WiFiDecision::wait(rule, "Home"), Scan::complete, {}},
         S::connected},
        {"waited for by this rule, not seen", {std::nullopt, WiFiDecision::wait(rule, "Home"), Scan::complete, {}},
         S::pending},
        {"waited for by another rule", {std::nullopt, WiFiDecision::wait(other, "Home"), Scan::complete, {"Home"}},
         S::none},
        {"another network waited for", {std::nullopt, WiFiDecision::wait(rule, "Cafe"), Scan::complete, {"Home"}},
         S::none},
        {"joining is not waiting", {std::nullopt, WiFiDecision::join(rule, "Home"), Scan::complete, {"Home"}},
         S::none},
        {"absent from a complete scan", {"Cafe", WiFiDecision::noCandidate(), Scan::complete, {"Cafe"}}, S::notNearby},
        {"seen in a complete scan", {std::nullopt, WiFiDecision::noCandidate(), Scan::complete, {"Home"}}, S::none},
        {"idle", {std::nullopt, WiFiDecision::noCandidate(), Scan::idle, {}}, S::none},
        {"scanning", {std::nullopt, WiFiDecision::noCandidate(), Scan::scanning, {}}, S::none},
        {"powered off", {std::nullopt, WiFiDecision::noCandidate(), Scan::poweredOff, {}}, S::none},
        {"failed", {std::nullopt, WiFiDecision::noCandidate(), Scan::failed, {}}, S::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ruleEditing::networkStatus("Home", rule, c.facts), c.expected) << c.what;
    }
}

// ---- the page -------------------------------------------------------------------------

TEST(RulesPage, OnFirstShowingItEditsTheSetInForceWithItsFirstRule)
{
    // Kept as locals because their ids are compared below; the window works on copies with the
    // same ids.
    auto daily = makeSet("Daily", {"Home", "Office"});
    auto travel = makeSet("Travel", {"Hotel"});
    // The second set is in force, so a page that simply opened the first set would fail here.
    RulesWindow w(makePreferences({daily, travel}, 1));
    EXPECT_EQ(w.view->settingsSet, travel.id);
    EXPECT_EQ(w.view->selectedRule, travel.rules[0].id);
    EXPECT_EQ(w.control<QComboBox>("rules.set")->currentText(), "Travel");
    EXPECT_EQ(w.control<QLineEdit>("rules.setName")->text(), "Travel");
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 Hotel"}));
    ASSERT_NE(w.editor(), nullptr);
    EXPECT_EQ(w.editor()->ruleId(), travel.rules[0].id);
    EXPECT_EQ(find<QLineEdit>(*w.editor(), "rule.name")->text(), "Hotel");
    EXPECT_EQ(w.list()->item(0)->data(Qt::AccessibleTextRole).toString(), "Hotel") << "the number is not read out";
    // The column's width depends on the layout, so only its allowed range is checked, both ends
    // included.
    const int column = find<QWidget>(*w.view, "rules.column")->width();
    EXPECT_GE(column, WiFiRulesPage::columnMinimum);
    EXPECT_LE(column, WiFiRulesPage::columnMaximum);
}

// The rule is kept in two places: the button is disabled, and the action behind it refuses as well
// when it is called directly.
TEST(RulesPage, WithOneSetTheTrashIsDisabledAndDeleteChangesNothing)
{
    RulesWindow w(makePreferences({makeSet("Only", {"Home"})}, 0));
    EXPECT_FALSE(w.control("rules.deleteSet")->isEnabled());
    EXPECT_EQ(w.control("rules.deleteSet")->toolTip(), "Delete rule set");
    const auto before = w.storedData();
    // The disabled button cannot open the confirmation, so the flag is set by hand to the state a
    // confirmation would leave. The deletion must clear it even though it is refused.
    w.view->confirmDeleteSet = w.view->settingsSet;
    w.page().deleteShownSet();
    EXPECT_EQ(w.storedData(), before);
    EXPECT_EQ(w.wifi->preferences().sets.size(), 1u);
    EXPECT_FALSE(w.view->confirmDeleteSet);
}

// After a deletion the page goes to the set in force and selects its first rule, whichever set was
// shown before.
TEST(RulesPage, DeletingShowsTheSetInForceAndMovesItOnlyWhenItWasDeleted)
{
    auto x = makeSet("X", {"x1", "x2"});
    auto y = makeSet("Y", {"y1"});
    auto z = makeSet("Z", {"z1"});
    struct Case {
        const char* what;
        std::size_t inForce;
        std::size_t shown;
        Uuid expectedInForce;
        Uuid expectedRule;
    };
    // First, Y is both in force and shown: deleting it puts X in force and the page shows x1. Then
    // Y is in force and Z is shown: Y stays in force and the page returns to it with y1.
    for (const auto& c : std::vector<Case>{{"the set in force", 1, 1, x.id, x.rules[0].id},
                                           {"another set", 1, 2, y.id, y.rules[0].id}}) {
        RulesWindow w(makePreferences({x, y, z}, c.inForce));
        // The page opens on the set in force, so the set to delete has to be chosen first. In the
        // second case the two differ.
        w.page().chooseSet(w.set(c.shown).id);
        processEvents();
        // Through the confirmation, as the user does it.
        w.control("rules.deleteSet")->click();
        processEvents();
        QMessageBox* alert = w.page().deleteAlert();
        // The alert is dereferenced right after this, so the test stops here if the click opened
        // none.
        ASSERT_NE(alert, nullptr) << c.what;
        EXPECT_TRUE(w.view->confirmDeleteSet);
        EXPECT_EQ(alert->text(), "Delete rule set?");
        auto* remove = find<QAbstractButton>(*alert, "rules.deleteAlert.delete");
        EXPECT_EQ(alert->buttonRole(remove), QMessageBox::DestructiveRole);
        EXPECT_NE(find<QAbstractButton>(*alert, "rules.deleteAlert.cancel"), nullptr);
        remove->click();
        processEvents();
        EXPECT_FALSE(w.view->confirmDeleteSet) << c.what;
        EXPECT_EQ(w.wifi->preferences().sets.size(), 2u) << c.what;
        // Read from the stored document, while the next line reads the page; both must end on the
        // same set.
        EXPECT_EQ(w.stored().selectedID, c.expectedInForce) << c.what;
        EXPECT_EQ(w.view->settingsSet, c.expectedInForce) << c.what;
        EXPECT_EQ(w.view->selectedRule, c.expectedRule) << c.what;
        EXPECT_EQ(w.control<QComboBox>("rules.set")->count(), 2) << c.what;
    }
}

TEST(RulesPage, CancelInTheConfirmationKeepsEverything)
{
    RulesWindow w(makePreferences({makeSet("X", {}), makeSet("Y", {})}, 0));
    // Taken before the confirmation is even opened, so opening it must not write anything either.
    const auto before = w.storedData();
    w.control("rules.deleteSet")->click();
    processEvents();
    ASSERT_NE(w.page().deleteAlert(), nullptr);
    find<QAbstractButton>(*w.page().deleteAlert(), "rules.deleteAlert.cancel")->click();
    processEvents();
    EXPECT_FALSE(w.view->confirmDeleteSet);
    EXPECT_EQ(w.storedData(), before);
}

// Return and Escape answer the confirmation with Cancel, wherever the
// keyboard was when it opened: a key deletes nothing.
TEST(RulesPage, ReturnOrEscapeInTheConfirmationKeepsEverything)
{
    // Qt reports the main Return key and the keypad's Enter as different keys, so both are tried.
    // Each key gets a new window, because the first answer closes the confirmation.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        RulesWindow w(makePreferences({makeSet("X", {"x1"}), makeSet("Y", {})}, 0));
        const auto before = w.storedData();
        w.control("rules.deleteSet")->click();
        processEvents();
        QMessageBox* alert = w.page().deleteAlert();
        ASSERT_NE(alert, nullptr);
        auto* cancel = find<QPushButton>(*alert, "rules.deleteAlert.cancel");
        // Return and Enter press a message box's default button, and Escape presses its escape
        // button. Both have to be Cancel for the key presses below to be harmless.
        EXPECT_EQ(alert->defaultButton(), cancel);
        EXPECT_EQ(alert->escapeButton(), cancel);
        QTest::keyClick(alert, key);
        processEvents();
        EXPECT_FALSE(w.view->confirmDeleteSet) << key;
        EXPECT_EQ(w.storedData(), before) << key;
    }
}

TEST(RulesPage, ChoosingASetShowsItWithItsFirstRuleAndLeavesTheSetInForce)
{
    auto daily = makeSet("Daily", {"Home"});
    auto travel = makeSet("Travel", {"Hotel", "Train"});
    RulesWindow w(makePreferences({daily, travel}, 0));
    auto* picker = w.control<QComboBox>("rules.set");
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(1), "Travel");
    picker->setCurrentIndex(1);
    // QComboBox emits activated() when a user picks an entry, not when code sets the index, so the
    // test sends it itself.
    emit picker->activated(1);
    processEvents();
    EXPECT_EQ(w.view->settingsSet, travel.id);
    EXPECT_EQ(w.view->selectedRule, travel.rules[0].id);
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 Hotel", "02 Train"}));
    // Showing a set for editing and putting it in force are separate: the page now shows Travel
    // while Daily stays in force, in memory and in the stored document.
    EXPECT_EQ(w.wifi->preferences().selectedID, daily.id);
    EXPECT_EQ(w.stored().selectedID, daily.id);
}

TEST(RulesPage, AddRuleSetShowsTheNewEmptySetAndTheHint)
{
    auto daily = makeSet("Daily", {"Home"});
    RulesWindow w(makePreferences({daily}, 0));
    w.control("rules.addSet")->click();
    processEvents();
    ASSERT_EQ(w.wifi->preferences().sets.size(), 2u);
    // A new set is appended, so beside the one existing set it has index 1.
    EXPECT_EQ(w.view->settingsSet, w.set(1).id);
    EXPECT_EQ(w.control<QComboBox>("rules.set")->currentText(), "New set");
    EXPECT_EQ(w.list()->count(), 0);
    EXPECT_EQ(w.view->selectedRule, std::nullopt);
    EXPECT_TRUE(shown(w.control<QLabel>("rules.hint")));
    EXPECT_EQ(w.control<QLabel>("rules.hint")->text(), "Add a rule to choose conditions and networks.");
    EXPECT_EQ(w.editor(), nullptr);
    // Adding a set moves the page to it but does not put it in force.
    EXPECT_EQ(w.stored().selectedID, daily.id);
    EXPECT_TRUE(w.control("rules.deleteSet")->isEnabled()) << "two sets now";
    EXPECT_TRUE(shown(w.control("rules.addRule")));
    EXPECT_FALSE(shown(w.control("rules.removeRule"))) << "nothing selected";
    // Without a selected rule the group of move buttons does not exist at all, whereas the remove
    // button does exist and is only hidden.
    EXPECT_EQ(w.view->findChild<QWidget*>("rules.move"), nullptr);
}

TEST(RulesPage, AddRuleAppendsANumberedSelectedRuleAndRemoveRenumbers)
{
    auto daily = makeSet("Daily", {"Home", "Office", "Cafe"});
    RulesWindow w(makePreferences({daily}, 0));
    w.control("rules.addRule")->click();
    processEvents();
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 Home", "02 Office", "03 Cafe", "04 New rule"}));
    // The id is made while the rule is added, so it is read from the controller; the page, the
    // list and the editor must then all agree on it.
    const Uuid added = w.set(0).rules.back().id;
    EXPECT_EQ(w.view->selectedRule, added);
    EXPECT_EQ(w.list()->currentRow(), 3);
    ASSERT_NE(w.editor(), nullptr);
    EXPECT_EQ(w.editor()->ruleId(), added);
    EXPECT_EQ(ruleNames(w.stored().sets[0]), (std::vector<std::string>{"Home", "Office", "Cafe", "New rule"}));
    // A new rule starts switched on and without networks.
    EXPECT_TRUE(w.stored().sets[0].rules.back().enabled);
    EXPECT_TRUE(w.stored().sets[0].rules.back().networks.empty());

    // Removing the second: the rows below renumber, the first is selected.
    w.list()->setCurrentRow(1);
    processEvents();
    EXPECT_EQ(w.view->selectedRule, daily.rules[1].id);
    w.control("rules.removeRule")->click();
    processEvents();
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 Home", "02 Cafe", "03 New rule"}));
    EXPECT_EQ(w.view->selectedRule, daily.rules[0].id);
    EXPECT_EQ(w.editor()->ruleId(), daily.rules[0].id);
}

TEST(RulesPage, RemovingTheOnlyRuleLeavesNoSelectionAndTheHint)
{
    RulesWindow w(makePreferences({makeSet("Daily", {"Home"})}, 0));
    w.control("rules.removeRule")->click();
    processEvents();
    EXPECT_EQ(w.list()->count(), 0);
    // With no rule left the selection is cleared; it must not keep the id of the removed rule.
    EXPECT_EQ(w.view->selectedRule, std::nullopt);
    EXPECT_TRUE(shown(w.control<QLabel>("rules.hint")));
    EXPECT_FALSE(shown(w.control("rules.removeRule")));
    EXPECT_TRUE(w.stored().sets[0].rules.empty());
}

TEST(RulesPage, MoveButtonsStopAtTheEndsAndKeepTheRuleSelected)
{
    struct Case {
        std::size_t rules;
        std::size_t selected;
        bool up;
        bool down;
    };
    // With three rules the first can only go down, the last only up, and the middle one both ways.
    // A single rule is first and last at once, so both buttons are disabled.
    for (const auto& c : std::vector<Case>{{3, 0, false, true}, {3, 1, true, true}, {3, 2, true, false},
                                           {1, 0, false, false}}) {
        std::vector<std::string> names{"A", "B", "C"};
        // Cuts the names down to the number of rules in the case: 3 keeps A, B, C and 1 leaves
        // just A.
        names.resize(c.rules);
        RulesWindow w(makePreferences({makeSet("Daily", names)}, 0));
        w.list()->setCurrentRow(static_cast<int>(c.selected));
        processEvents();
        auto* move = find<QWidget>(*w.view, "rules.move");
        ASSERT_NE(move, nullptr);
        EXPECT_EQ(find<QAbstractButton>(*move, "move.up")->isEnabled(), c.up) << c.rules << "/" << c.selected;
        EXPECT_EQ(find<QAbstractButton>(*move, "move.down")->isEnabled(), c.down) << c.rules << "/" << c.selected;
        EXPECT_EQ(find<QAbstractButton>(*move, "move.up")->toolTip(), "Move up");
    }

    RulesWindow w(makePreferences({makeSet("Daily", {"A", "B", "C"})}, 0));
    // The id is noted before the move, because index 0 belongs to B afterwards. A is already
    // selected here, as the page opens with the first rule.
    const Uuid a = w.set(0).rules[0].id;
    find<QAbstractButton>(*find<QWidget>(*w.view, "rules.move"), "move.down")->click();
    processEvents();
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 B", "02 A", "03 C"}));
    EXPECT_EQ(w.view->selectedRule, a);
    EXPECT_EQ(w.list()->currentRow(), 1);
    EXPECT_EQ(ruleNames(w.stored().sets[0]), (std::vector<std::string>{"B", "A", "C"}));
}

// A move button drawn for a list that has changed since: the rule is looked up
// when clicked, and a neighbour no longer there means nothing happens.
TEST(RulesPage, AStaleMoveClickChangesNothing)
{
    RulesWindow w(makePreferences({makeSet("Daily", {"A", "B", "C"})}, 0));
    w.list()->setCurrentRow(1);
    processEvents();
    // Taken while B stands between A and C, so "Move down" is enabled. The QPointer turns null if
    // the button is deleted, which lets the test check that it is still there to be clicked.
    QPointer<QAbstractButton> down = find<QAbstractButton>(*find<QWidget>(*w.view, "rules.move"), "move.down");
    // Elsewhere (the phone, another window) the last rule goes.
    WiFiPreferences changed = w.wifi->preferences();
    // Without C, B is the last rule, and the step down that the old button offers has no neighbour
    // to exchange with.
    changed.sets[0].rules.pop_back();
    w.wifi->setPreferences(changed);
    // Taken after the outside change, which is expected to be stored, so that only the effect of
    // the stale click is measured. No events may be processed before the click, since the event
    // loop frees the old button.
    const auto before = w.storedData();
    ASSERT_TRUE(down) << "the old button lives until the event loop frees it";
    down->click();
    processEvents();
    EXPECT_EQ(w.storedData(), before);
    EXPECT_EQ(ruleNames(w.set(0)), (std::vector<std::string>{"A", "B"}));

    const Uuid gone = Uuid::random();
    // The same two refusals without a button: a rule id that is not in the set, and the last rule
    // asked to move down.
    w.page().moveRule(gone, -1);
    w.page().moveRule(w.set(0).rules[1].id, +1);
    EXPECT_EQ(w.storedData(), before);
}

TEST(RulesPage, ADropOnTheListMovesTheDraggedRuleAndIsStored)
{
    RulesWindow w(makePreferences({makeSet("Daily", {"A", "B", "C"})}, 0));
    RuleList* list = w.list();
    list->scrollToTop();
    // The model makes the same data that a real drag of row 0 would carry. The caller owns it, and
    // it must outlive the events below, which hold only a pointer to it.
    std::unique_ptr<QMimeData> data(list->model()->mimeData({list->model()->index(0, 0)}));
    ASSERT_NE(data, nullptr);
    // Dropped on the lower half of the last row: after it.
    const QRect last = list->visualItemRect(list->item(2));
    // Two pixels above the bottom edge of C lies in its lower half, so the drop position is 3,
    // after the last row. Lifting A then gives B, C, A.
    const QPointF at(last.center().x(), last.bottom() - 2);
    // As a drag arrives: entered, moved over the list, dropped.
    QDragEnterEvent enter(at.toPoint(), Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    // The viewport is the widget under the pointer, and the list gets drag events through it.
    // Without an accepted enter event a real drag would not go on to a drop.
    QCoreApplication::sendEvent(list->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDragMoveEvent over(at.toPoint(), Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &over);
    QDropEvent drop(at, Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The list has already reordered the rules itself. After a drag that ends as a move, Qt's item
    // views remove the dragged rows from the source, which would take out a row a second time.
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction) << "the dragging side must remove nothing";
    processEvents();
    EXPECT_EQ(ruleNames(w.stored().sets[0]), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 B", "02 C", "03 A"}));

    // On the upper half of the first row: before it.
    std::unique_ptr<QMimeData> again(list->model()->mimeData({list->model()->index(2, 0)}));
    const QRect first = list->visualItemRect(list->item(0));
    // Two pixels below the top edge of B is in its upper half, so the position is 0. A, now in row
    // 2, returns to the top.
    const QPoint high(first.center().x(), first.top() + 2);
    QDragEnterEvent enterTop(high, Qt::MoveAction, again.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &enterTop);
    QDropEvent top(QPointF(high), Qt::MoveAction, again.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &top);
    processEvents();
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 A", "02 B", "03 C"}));
}

// The stored name and the picker are checked right after each key, with no event processing in
// between, so the update has to happen within the keystroke itself.
TEST(RulesPage, TypingInSetNameStoresEveryKeystrokeAndRenamesThePickerEntry)
{
    RulesWindow w(makePreferences({makeSet("Home", {}), makeSet("Work", {})}, 0));
    auto* name = w.control<QLineEdit>("rules.setName");
    name->setFocus();
    // Puts the cursor at the end without selecting anything, so the key appends to "Home" instead
    // of replacing it.
    name->end(false);
    QTest::keyClick(name, Qt::Key_S);
    EXPECT_EQ(w.stored().sets[0].name, "Homes");
    EXPECT_EQ(w.control<QComboBox>("rules.set")->itemText(0), "Homes");
    // The two presses take "Homes" back to "Home" and then to "Hom", so the name is stored while
    // shrinking as well as while growing.
    QTest::keyClick(name, Qt::Key_Backspace);
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_EQ(w.stored().sets[0].name, "Hom");
    EXPECT_EQ(name->text(), "Hom");
    EXPECT_TRUE(name->hasFocus()) << "storing never takes the field away";
    EXPECT_EQ(w.stored().sets[1].name, "Work");
}

TEST(RulesPage, ADisabledRuleIsDimmedAndSwitchingItOnRestoresItAtOnce)
{
    auto set = makeSet("Daily", {"Home", "Office"});
    // Switched off before the window opens, so the first check is on how the row is drawn from
    // stored data, not on a reaction to the switch.
    set.rules[1].enabled = false;
    RulesWindow w(makePreferences({set}, 0));
    EXPECT_EQ(w.list()->item(0)->data(RuleList::opacityRole).toDouble(), 1.0);
    EXPECT_EQ(w.list()->item(1)->data(RuleList::opacityRole).toDouble(), 0.65);
    w.list()->setCurrentRow(1);
    processEvents();
    auto* enabled = find<Switch>(*w.editor(), "rule.enabled");
    EXPECT_FALSE(enabled->isOn());
    // No events are processed between the click and the checks: the store and the row's opacity
    // must both change before click() returns.
    enabled->click();
    EXPECT_TRUE(w.stored().sets[0].rules[1].enabled);
    EXPECT_EQ(w.list()->item(1)->data(RuleList::opacityRole).toDouble(), 1.0);
    enabled->click();
    EXPECT_EQ(w.list()->item(1)->data(RuleList::opacityRole).toDouble(), 0.65);

    // The name, a keystroke at a time, in the list at once.
    auto* name = find<QLineEdit>(*w.editor(), "rule.name");
    name->setFocus();
    name->end(false);
    // Sends a space and a 2 as two separate keys, each stored on its own. Neither may rebuild the
    // editor, or the field would lose the focus checked below.
    QTest::keyClicks(name, " 2");
    EXPECT_EQ(w.stored().sets[0].rules[1].name, "Office 2");
    EXPECT_EQ(w.rows(), (std::vector<QString>{"01 Home", "02 Office 2"}));
    EXPECT_TRUE(name->hasFocus());
}

TEST(RulesPage, TheCardChoosingAnotherSetTakesThePageToItWithItsFirstRule)
{
    auto daily = makeSet("Daily", {"Home"});
    auto travel = makeSet("Travel", {"Hotel", "Train"});
    RulesWindow w(makePreferences({daily, travel}, 0));
    w.page().selectRule(daily.rules[0].id);
    // The change comes through the controller and not from the page, which has to notice that the
    // set in force is now another one.
    w.wifi->selectRuleSet(travel.id, false);
    processEvents();
    EXPECT_EQ(w.view->settingsSet, travel.id);
    EXPECT_EQ(w.view->selectedRule, travel.rules[0].id);
    EXPECT_EQ(w.control<QComboBox>("rules.set")->currentText(), "Travel");
    EXPECT_EQ(w.editor()->ruleId(), travel.rules[0].id);

    // A change that keeps the set in force leaves the page where it is.
    w.page().chooseSet(daily.id);
    // Travel is in force while the page shows Daily. The page follows a change of the set in
    // force, not the mere difference between the two, so switching the mode must not pull it back
    // to Travel.
    w.wifi->selectMode(WiFiMode::off, false);
    processEvents();
    EXPECT_EQ(w.view->settingsSet, daily.id);
}

TEST(RulesPage, ASetDeletedElsewhereLeavesPickerDividerAddAndHintAndDropsItsWrites)
{
    auto daily = makeSet("Daily", {"Home"});
    auto travel = makeSet("Travel", {"Hotel"});
    RulesWindow w(makePreferences({daily, travel}, 0));
    w.page().chooseSet(travel.id);
    processEvents();
    // Watches the editor of Travel's rule without owning it, so the test can tell whether it
    // outlives the change below.
    QPointer<WiFiRuleEditor> editor = w.editor();
    ASSERT_TRUE(editor);

    WiFiPreferences changed = w.wifi->preferences();
    // Travel, the last set, is removed while the page shows it; Daily is in force and remains.
    changed.sets.pop_back();
    w.wifi->setPreferences(changed);
    const auto before = w.storedData();
    // Checked before any events are processed, so the page must already have reacted within
    // setPreferences. The picker has no entry for the missing set and selects none, instead of
    // falling back to Daily.
    EXPECT_EQ(w.control<QComboBox>("rules.set")->currentIndex(), -1);
    EXPECT_EQ(w.control<QComboBox>("rules.set")->count(), 1);
    EXPECT_FALSE(shown(w.control<QWidget>("rules.edited")));
    EXPECT_TRUE(shown(w.control("rules.addSet")));
    EXPECT_TRUE(shown(w.control<QLabel>("rules.hint")));
    EXPECT_EQ(w.view->settingsSet, travel.id) << "until editSet runs again";

    // The old editor and the page's own actions write nothing now.
    ASSERT_TRUE(editor) << "freed by the event loop, not under its caller";
    // The editor still holds the id of a rule whose set is gone. Each of these calls has to find
    // its target again and give up, not write to whichever set is left.
    editor->rename("Moved");
    editor->addNetwork("Cafe");
    w.page().renameSet("Gone");
    w.page().addRule();
    w.page().removeSelectedRule();
    EXPECT_EQ(w.storedData(), before);
    EXPECT_EQ(w.wifi->preferences().sets.size(), 1u);
    // Compares the whole set, so a rename or a rule that landed in Daily by mistake would show.
    EXPECT_EQ(w.wifi->preferences().sets[0], daily);
}

// ---- the rule editor ----------------------------------------------------------------------

TEST(RuleEditor, TheMenuOffersTheStarredNetworksNotInTheRuleByCodePoint)
{
    auto set = makeSet("Daily", {"Home"});
    RulesWindow w(makePreferences({set}, 0, {"B", "a", "C"}));
    auto* add = find<QPushButton>(*w.editor(), "rule.addNetwork");
    EXPECT_EQ(add->text(), "Add from starred Wi-Fi…");
    EXPECT_TRUE(add->isEnabled());
    QStringList titles;
    for (auto* action : w.editor()->addMenu()->actions()) {
        titles.push_back(action->text());
    }
    EXPECT_EQ(titles, (QStringList{"B", "C", "a"}));
    EXPECT_FALSE(shown(find<QWidget>(*w.editor(), "rule.openStarred")));

    // The menu holds B, C, a, so index 1 adds C. It must then offer B, a at once, since index 0 is
    // triggered next without events in between. The rule keeps the order of adding: C, then B.
    w.editor()->addMenu()->actions().at(1)->trigger();
    w.editor()->addMenu()->actions().at(0)->trigger();
    processEvents();
    EXPECT_EQ(w.stored().sets[0].rules[0].networks, (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(w.networkRows(), (std::vector<std::string>{"1 C", "2 B"}));
    // Only a is left in the menu, so this adds the last starred network.
    w.editor()->addMenu()->actions().at(0)->trigger();
    processEvents();
    EXPECT_FALSE(find<QPushButton>(*w.editor(), "rule.addNetwork")->isEnabled()) << "all starred ones are in the rule";
    // The link is for having nothing starred at all. Here all starred networks are used up, so the
    // button is disabled but the link stays hidden.
    EXPECT_FALSE(shown(find<QWidget>(*w.editor(), "rule.openStarred")));

    // Removing one renumbers the rows below it.
    find<QAbstractButton>(*w.networkRow(1), "remove")->click();
    processEvents();
    EXPECT_EQ(w.networkRows(), (std::vector<std::string>{"1 B", "2 a"}));
    EXPECT_EQ(w.stored().sets[0].rules[0].networks, (std::vector<std::string>{"B", "a"}));
}

TEST(RuleEditor, WithNothingStarredTheMenuIsDisabledAndTheLinkOpensTheStarredTab)
{
    RulesWindow w(makePreferences({makeSet("Daily", {"Home"})}, 0));
    EXPECT_FALSE(find<QPushButton>(*w.editor(), "rule.addNetwork")->isEnabled());
    auto* link = find<QPushButton>(*w.editor(), "rule.openStarred");
    ASSERT_TRUE(shown(link));
    EXPECT_EQ(link->text(), "Verify and star a network in Starred Wi-Fi.");
    link->click();
    processEvents();
    // The link has to set both the tab and the page on the model; either alone would not lead to
    // the starred networks.
    EXPECT_EQ(w.model->wifiTab(), WiFiWorkspaceTab::starred);
    EXPECT_EQ(w.model->workspacePage(), WorkspacePage::wifi);
}

TEST(RuleEditor, NetworkMovesStopAtTheEndsAndAStaleClickChangesNothing)
{
    auto set = makeSet("Daily", {"Home"});
    set.rules[0].networks = {"A", "B", "C"};
    RulesWindow w(makePreferences({set}, 0, {"A", "B", "C"}));
    // Only the two ends are disabled: the first row cannot go up and the last cannot go down.
    EXPECT_FALSE(find<QAbstractButton>(*w.networkRow(1), "move.up")->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>(*w.networkRow(1), "move.down")->isEnabled());
    EXPECT_FALSE(find<QAbstractButton>(*w.networkRow(3), "move.down")->isEnabled());
    // C is in row 3 and changes places with B, which gives A, C, B.
    find<QAbstractButton>(*w.networkRow(3), "move.up")->click();
    processEvents();
    EXPECT_EQ(w.networkRows(), (std::vector<std::string>{"1 A", "2 C", "3 B"}));

    // B's "Move down" was drawn with B third of three... of four: take a row
    // that can move down, then let the list shrink under it.
    QPointer<QAbstractButton> down = find<QAbstractButton>(*w.networkRow(2), "move.down");
    WiFiPreferences changed = w.wifi->preferences();
    // Without B, C is the last network, so the "Move down" button drawn for row 2 has nothing
    // below it to exchange with.
    changed.sets[0].rules[0].networks = {"A", "C"};
    w.wifi->setPreferences(changed);
    const auto before = w.storedData();
    ASSERT_TRUE(down);
    down->click();
    processEvents();
    EXPECT_EQ(w.storedData(), before);
    EXPECT_EQ(w.set(0).rules[0].networks, (std::vector<std::string>{"A", "C"}));
    // Asks for a move of B by name after B has left the rule; an unknown name must write nothing.
    w.editor()->moveNetwork("B", -1);
    EXPECT_EQ(w.storedData(), before);
}

TEST(RuleEditor, RowsShowConnectedPendingAndNotNearbyOnlyInTheRuleWaitedFor)
{
    auto set = makeSet("Daily", {"Home", "Office"});
    set.rules[0].networks = {"Home", "Cafe", "Lab"};
    // Cafe is in both rules, so its status in one editor can be compared with its status in the
    // other.
    set.rules[1].networks = {"Cafe"};
    RulesWindow w(makePreferences({set}, 0, {"Home", "Cafe", "Lab"}));
    EXPECT_EQ(w.status(1), QString());
    EXPECT_EQ(w.status(3), QString()) << "no complete scan yet";

    w.wifi->setCurrent("Home");
    // The decision names the first rule as the one waiting, which is why only its editor may show
    // Cafe as pending.
    w.wifi->setDecision(WiFiDecision::wait(set.rules[0].id, "Cafe"));
    w.wifi->setNearby({"Home", "Cafe"});
    // Lab is missing from the networks seen, but that counts only now that the scan is complete.
    w.wifi->setScanState(WiFiController::ScanState::complete);
    processEvents();
    EXPECT_EQ(w.status(1), "Connected");
    EXPECT_EQ(w.status(2), "Pending");
    EXPECT_EQ(w.status(3), "Not nearby");

    // A new scan has begun, so Lab may still turn up and "Not nearby" has to go.
    w.wifi->setScanState(WiFiController::ScanState::scanning);
    processEvents();
    EXPECT_EQ(w.status(3), QString());

    // The other rule's editor shows no "Pending" for the same network.
    w.list()->setCurrentRow(1);
    processEvents();
    EXPECT_EQ(w.editor()->ruleId(), set.rules[1].id);
    EXPECT_EQ(w.status(1), QString());
}

TEST(RuleEditor, TheMissingPasswordIconAsksForThePasswordSheetOfItsNetwork)
{
    auto set = makeSet("Daily", {"Home"});
    set.rules[0].networks = {"Home", "Cafe"};
    RulesWindow w(makePreferences({set}, 0, {"Home", "Cafe"}));
    // Nothing is known to be missing yet, so the row has no icon; after the next line only Cafe's
    // row may get one.
    EXPECT_EQ(w.networkRow(1)->findChild<MissingPasswordButton*>(), nullptr);
    w.wifi->setMissingPasswords({"Cafe"});
    processEvents();
    EXPECT_EQ(w.networkRow(1)->findChild<MissingPasswordButton*>(), nullptr);
    auto* icon = w.networkRow(2)->findChild<MissingPasswordButton*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->shownText().isEmpty()) << "icon only";
    icon->click();
    processEvents();
    // The click only names the network whose password is wanted. The controller holds that target,
    // identified by the network's name.
    ASSERT_TRUE(w.wifi->passwordTarget().has_value());
    EXPECT_EQ(w.wifi->passwordTarget()->id, "Cafe");
}

TEST(RuleEditor, ANetworkNoLongerStarredIsShownAndCanBeRemoved)
{
    // A hand-edited document: the rule names a network that is not starred.
    auto set = makeSet("Daily", {"Home"});
    // The name contains markup. A QLabel left to detect the format could draw it in bold and hide
    // the tags, so the row must use plain text and show the name exactly as stored.
    set.rules[0].networks = {"Old <b>net</b>", "Home"};
    RulesWindow w(makePreferences({set}, 0, {"Home"}));
    EXPECT_EQ(w.networkRows(), (std::vector<std::string>{"1 Old <b>net</b>", "2 Home"}));
    EXPECT_EQ(find<QLabel>(*w.networkRow(1), "name")->textFormat(), Qt::PlainText);
    find<QAbstractButton>(*w.networkRow(1), "remove")->click();
    processEvents();
    EXPECT_EQ(w.stored().sets[0].rules[0].networks, (std::vector<std::string>{"Home"}));
}

TEST(RuleEditor, ConditionsEditedInTheEmbeddedEditorAreStoredWithTheRule)
{
    auto set = makeSet("Daily", {"Home"});
    RulesWindow w(makePreferences({set}, 0));
    WiFiConditionEditor* conditions = w.editor()->conditionEditor();
    ASSERT_NE(conditions, nullptr);
    auto* match = find<QComboBox>(*conditions, "conditionMatch");
    ASSERT_NE(match, nullptr);
    // The entry is found by the enum value in its item data, not by position, so reordering the
    // entries does not break the test.
    const int any = match->findData(static_cast<int>(PlatformMatch::any));
    ASSERT_GE(any, 0);
    match->setCurrentIndex(any);
    // As with the set picker, activated() is sent by hand because setting the index from code does
    // not emit it.
    emit match->activated(any);
    processEvents();
    const PlatformCondition stored = w.stored().sets[0].rules[0].condition;
    EXPECT_EQ(stored.predicate, PlatformPredicate::group(PlatformMatch::any, {}));
    // The edit replaces the predicate inside the existing condition, so the condition keeps its
    // id.
    EXPECT_EQ(stored.id, set.rules[0].condition.id);
    EXPECT_EQ(w.stored().sets[0].rules[0].name, "Home") << "only the condition changed";
}

// What a user leaves is what the next start shows: the defaults file is
// written through on every edit.
TEST(RulesPage, EditsSurviveARestartOverTheDefaultsFile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto file = std::filesystem::path(folder.path().toStdString()) / "defaults.json";
    // Declared outside the block, because the id must survive the first window to be compared in
    // the second.
    Uuid kept;
    {
        // No preferences are given, so the window starts from the controller's own first set, and
        // the one added next has index 1. The closing brace destroys the window and its store
        // before the file is opened again.
        RulesWindow w(std::nullopt, std::make_shared<JsonFileUserDefaults>(file));
        w.control("rules.addSet")->click();
        processEvents();
        w.control("rules.addRule")->click();
        w.control("rules.addRule")->click();
        processEvents();
        kept = w.set(1).id;
        auto* name = w.control<QLineEdit>("rules.setName");
        // With all the text selected, the first typed letter replaces the default name and the
        // rest follow it.
        name->selectAll();
        QTest::keyClicks(name, "Office");
        // Adding leaves the second new rule selected, so the first is chosen here. It is then
        // switched off and moved down, which is why rules[1] is the disabled one after the
        // restart.
        w.list()->setCurrentRow(0);
        processEvents();
        find<Switch>(*w.editor(), "rule.enabled")->click();
        find<QAbstractButton>(*find<QWidget>(*w.view, "rules.move"), "move.down")->click();
        processEvents();
    }
    // A new store object over the same path: all it can know of the earlier window is what reached
    // the file.
    RulesWindow again(std::nullopt, std::make_shared<JsonFileUserDefaults>(file));
    ASSERT_EQ(again.wifi->preferences().sets.size(), 2u);
    const auto& office = again.set(1);
    EXPECT_EQ(office.id, kept);
    EXPECT_EQ(office.name, "Office");
    ASSERT_EQ(office.rules.size(), 2u);
    EXPECT_TRUE(office.rules[0].enabled);
    EXPECT_FALSE(office.rules[1].enabled) << "the switched-off rule moved down";
    // Adding the set did not put it in force, so the new window opens on the other one and the set
    // has to be chosen again.
    again.page().chooseSet(kept);
    processEvents();
    EXPECT_EQ(again.list()->item(1)->data(RuleList::opacityRole).toDouble(), 0.65);
}

// ---- with a real mouse on a real X display --------------------------------------------

TEST(RulesPage, TheMouseTestsRunOnAPrivateX11Display)
{
    // Already on an X display there is no need to start another, so this test skips itself there.
    if (tovrin::testing::onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    // An empty text means that the need is met; otherwise the text names what is missing.
    TOVRIN_NEED(QStandardPaths::findExecutable("xdotool").isEmpty() ? "xdotool, which is not installed (scripts/setup --tests)"
                                                                     : "");
    // The pattern selects the suite below, whose test skips itself anywhere but on X11.
    tovrin::testing::runOnPrivateX11Display("RulesPageX11.*");
}

namespace {

// The X server's own pointer, moved and pressed by xdotool as a person would.
bool pointer(const QStringList& steps)
{
    // All steps go into one xdotool process, which carries them out in order, so a press, its
    // moves and its release cannot be torn apart.
    QProcess xdotool;
    xdotool.start("xdotool", steps);
    // The wait polls the process while this program goes on running, because its own windows have
    // to react to the pointer meanwhile. The result is true only if xdotool started, ended
    // normally and returned 0.
    return xdotool.waitForStarted() &&
           tovrin::testing::eventually([&] { return xdotool.state() == QProcess::NotRunning; }) &&
           xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// Gives the arguments for one move to a point on the screen; callers append clicks or pauses to
// make a longer command.
QStringList at(const QPoint& global) { return {"mousemove", QString::number(global.x()), QString::number(global.y())}; }

// Clicks `widget` at the point `local()` gives, on the screen, once it holds there and
// again should it move or the click go nowhere, until `done` holds (Common/Clicking.hpp).
bool clickUntil(QWidget& widget, const std::function<QPoint()>& local, const std::function<bool()>& done)
{
    return tovrin::testing::clickWhereItHolds(
        [&]() -> std::optional<QPoint> {
            // The place is worked out anew on each call, so a widget that moved is followed. No
            // value means that it is hidden and there is nowhere to click yet.
            return widget.isVisible() ? std::optional(widget.mapToGlobal(local())) : std::nullopt;
        },
        [](QPoint global) { pointer(at(global) + QStringList{"click", "1"}); }, done);
}

// A press on the row, a few steps down or up the list, a release on the
// lower or upper half of the target row; paced as a hand moves, so the
// drag's messages between the windows have their turn.
bool drag(RuleList& list, int from, int to)
{
    QWidget* viewport = list.viewport();
    const QRect source = list.visualItemRect(list.item(from));
    const QRect target = list.visualItemRect(list.item(to));
    const QPoint start = viewport->mapToGlobal(source.center());
    // Dragging down aims 3 pixels inside the bottom edge of the target, so the row lands after it;
    // dragging up aims 3 pixels inside the top edge, so it lands before it.
    const QPoint end = viewport->mapToGlobal(
        QPoint(target.center().x(), to > from ? target.bottom() - 3 : target.top() + 3));
    QStringList steps = at(start) + QStringList{"mousedown", "1", "sleep", "0.2"};
    // Six even stages, the last one at `end`: for a way of 60 pixels down they are at 10, 20 and
    // so on to 60. Moving in stages with the button held gives the list a series of move events
    // instead of one jump.
    for (int step = 1; step <= 6; ++step) {
        steps += at(start + (end - start) * step / 6) + QStringList{"sleep", "0.15"};
    }
    // The pointer rests on the target before the release, so the list has handled the last
    // position when the drop comes.
    steps += at(end) + QStringList{"sleep", "0.3", "mouseup", "1"};
    return pointer(steps);
}

}  // namespace

// Whatever moves the rules, the selection stays on the same rule, by id: its
// row in the list, the rule in the editor, the move buttons for it.
TEST(RulesPageX11, TheSelectionFollowsTheRuleWhateverMovesIt)
{
    if (!tovrin::testing::onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    enum class Act { up, down, dragIt, dragAnother };
    struct Case {
        const char* what;
        int selected;  // row clicked first
        Act act;
        std::vector<std::string> order;
    };
    // In the last case C is dragged above A while B is selected, so B slides from row 1 to row 2
    // without being touched. A selection kept by row number would end up on A.
    const std::vector<Case> cases{
        {"Move up", 1, Act::up, {"B", "A", "C"}},
        {"Move down", 1, Act::down, {"A", "C", "B"}},
        {"a drag of it", 0, Act::dragIt, {"B", "C", "A"}},
        {"a drag of another row", 1, Act::dragAnother, {"C", "A", "B"}},
    };
    for (const auto& c : cases) {
        RulesWindow w(makePreferences({makeSet("Daily", {"A", "B", "C"})}, 0));
        QWidget* window = w.workspace->window();
        window->raise();
        window->activateWindow();
        // The clicks go to a point on the screen, not to a widget, so the window must really be
        // there before the first one.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tovrin::testing::generousMilliseconds)) << c.what;
        RuleList* list = w.list();
        const Uuid chosen = w.set(0).rules[static_cast<std::size_t>(c.selected)].id;
        ASSERT_TRUE(clickUntil(
            *list->viewport(), [&] { return list->visualItemRect(list->item(c.selected)).center(); },
            [&] { return w.view->selectedRule == chosen; }))
            << c.what;

        // Done once the rules moved at all; which way is checked after.
        const std::vector<std::string> before = ruleNames(w.set(0));
        // Any change of order ends the retries. Waiting for the expected order here would repeat a
        // move that went wrong and could hide the mistake.
        const auto moved = [&] { return ruleNames(w.set(0)) != before; };
        switch (c.act) {
        case Act::up:
        case Act::down: {
            auto* move = find<QWidget>(*w.view, "rules.move");
            ASSERT_NE(move, nullptr) << c.what;
            auto* button = find<QAbstractButton>(*move, c.act == Act::up ? "move.up" : "move.down");
            ASSERT_TRUE(clickUntil(*button, [&] { return button->rect().center(); }, moved)) << c.what;
            break;
        }
        case Act::dragIt:
        case Act::dragAnother: {
            // The drag starts on the row it moves, once the row holds its place on the screen.
            const int from = c.act == Act::dragIt ? c.selected : 2;
            // The selected row 0 is dragged to the end, or row 2 is dragged to the top past the
            // selected row 1.
            const int to = c.act == Act::dragIt ? 2 : 0;
            ASSERT_TRUE(tovrin::testing::clickWhereItHolds(
                [&]() -> std::optional<QPoint> {
                    return list->viewport()->mapToGlobal(list->visualItemRect(list->item(from)).center());
                },
                [&](QPoint) { drag(*list, from, to); }, moved))
                << c.what;
            break;
        }
        }
        // A drop may still be on its way through the event loop, so the order is waited for before
        // the stored document is compared.
        EXPECT_TRUE(tovrin::testing::eventually([&] { return ruleNames(w.set(0)) == c.order; })) << c.what;
        EXPECT_EQ(ruleNames(w.stored().sets[0]), c.order) << c.what;
        // Settled: the release that ends a drag has been handled too.
        tovrin::testing::eventually([&] { return QApplication::mouseButtons() == Qt::NoButton; });
        processEvents();

        // The rules start as A, B, C in rows 0 to 2, so 'A' plus the clicked row is the name of
        // the chosen rule, and its position in the expected order is its new row. For "Move down",
        // row 1 is B, and in A, C, B that gives 2.
        const auto place = std::find(c.order.begin(), c.order.end(),
                                     std::string(1, static_cast<char>('A' + c.selected))) - c.order.begin();
        EXPECT_EQ(w.view->selectedRule, chosen) << c.what;
        EXPECT_EQ(list->currentRow(), place) << c.what;
        // Exactly one row may be selected; the row a drag left behind must not stay selected too.
        // The test stops here otherwise, since the next line reads the first item.
        ASSERT_EQ(list->selectedItems().size(), 1) << c.what;
        EXPECT_EQ(list->selectedItems().front()->text().toStdString(), std::string(1, static_cast<char>('A' + c.selected)))
            << c.what;
        ASSERT_NE(w.editor(), nullptr) << c.what;
        EXPECT_EQ(w.editor()->ruleId(), chosen) << c.what;

        // The move buttons act on it: one more step keeps it selected.
        auto* move = find<QWidget>(*w.view, "rules.move");
        ASSERT_NE(move, nullptr) << c.what;
        auto* up = find<QAbstractButton>(*move, "move.up");
        // After "Move up" the rule is in row 0 and the button is disabled, so that case ends here.
        // In the others it is in row 2 and goes to row 1, and `place - 1` cannot fall below zero.
        if (up->isEnabled()) {
            up->click();
            processEvents();
            EXPECT_EQ(w.set(0).rules[static_cast<std::size_t>(place - 1)].id, chosen) << c.what;
            EXPECT_EQ(w.view->selectedRule, chosen) << c.what;
        }
    }
}
