// The Wi-Fi card, the connection overview and the starred networks library
// over a real Wi-Fi controller (settings in memory, the fake location
// manager): what each form shows and what its controls change, found by
// object name.

#include "Common/Eventually.hpp"
#include "WidgetTesting.hpp"

#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/QuickSettingPicker.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/WiFi/WiFiPanel.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

// Looks up a widget that has to exist and reports its name if it does not. An ASSERT cannot be
// used in a function that returns a value, so a miss still returns null and the caller decides
// whether to stop. Tests that expect a widget to be absent call findChild directly, because this
// helper would count the absence as a failure.
template <typename T>
T* find(QWidget& root, const QString& name)
{
    auto* found = root.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

// Shown by its own flag and its parents'.
bool shown(QWidget* widget) { return widget != nullptr && !widget->isHidden(); }

// The world of the widget tests: preferences in memory, a location manager that answers when told
// to, and a real controller over both. A test prepares preferences, calls make() and then builds
// its widgets as locals, so that they are gone before the controller they point to.
class WiFiViewsTest : public ::testing::Test {
protected:
    // Stores the preferences first and creates the controller afterwards, so the controller reads
    // them as it would at a normal start. A second call in the same test replaces the controller,
    // so widgets over the old one must have been destroyed by then, as the loops below do.
    void make(WiFiPreferences preferences)
    {
        // The encoding result is dereferenced without a check; these tests pass preferences that
        // can be encoded.
        const std::string text = *coding::encodeDocument(preferences);
        defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
        controller = std::make_unique<WiFiController>(
            WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(), location});
    }
    // Takes the controller to authorised location access. The order matters: the fake's status has
    // to be in place before access is read again, and the read stays open until the fake answers
    // it.
    void allowLocation()
    {
        location->status = LocationAuthorizationStatus::authorizedAlways;
        controller->location().refreshAccess();
        location->answerServiceReads(true);
        // A failed assertion in this helper leaves the helper alone and not the calling test,
        // which would then go on without location access.
        ASSERT_TRUE(controller->location().isAuthorized());
    }
    WiFiPreferences withMode(WiFiMode mode)
    {
        WiFiPreferences preferences("Default");
        preferences.mode = mode;
        return preferences;
    }

    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    // Declared after the services it uses and before the workspace built on it. Members are
    // destroyed in reverse order, so the workspace goes first, then the controller.
    std::unique_ptr<WiFiController> controller;
    std::unique_ptr<Workspace> workspace;
};

TEST_F(WiFiViewsTest, CompactCardWithSwitchingOffKeepsOnlyTheRuleSetControls)
{
    make(withMode(WiFiMode::off));
    // The second argument chooses the compact card, the third is the action that opens the
    // workspace. The full form is given no such action.
    WiFiPanel card(controller.get(), true, [] {});
    card.resize(296, 400);
    EXPECT_EQ(find<QLabel>(card, "wifi.heading")->text(), "Keep Wi-Fi Connected");
    // The picker's positions are used throughout these tests: 0 is Off, 1 is Wait for Agent and 2
    // is Force switch.
    EXPECT_EQ(card.modePicker()->selected(), 0);
    EXPECT_FALSE(shown(card.summary()));
    EXPECT_FALSE(shown(find<QWidget>(card, "wifi.summary.divider")));
    EXPECT_FALSE(shown(card.pauseButton()));
    // Whether the controls fit one row depends on the width of the texts in the current font, so
    // the card is asked which layout it chose and the test expects that one to be shown.
    EXPECT_TRUE(shown(find<QWidget>(card, card.horizontalControls() ? "wifi.policy.horizontal" : "wifi.policy.vertical")));
    EXPECT_EQ(find<QComboBox>(card, "wifi.ruleSet.menu")->currentText(), "Default");
}

// Two forms over one controller, where the scene and the global preferences disagree on both mode
// and rule set. The card has to show the scene's values and the full form the global ones, and a
// change in one must not leak into the other.
TEST_F(WiFiViewsTest, ASceneThatForcesDrivesTheCompactCardButNotTheFullForm)
{
    WiFiPreferences preferences = withMode(WiFiMode::off);
    preferences.sets.push_back(WiFiRuleSet("Work"));
    make(preferences);
    // The scene refers to the second set, "Work", by its id, which is read back from the
    // controller's loaded preferences. The globally selected set stays "Default".
    PlatformScene scene("Evening", controller->preferences().sets[1].id);
    scene.wifiMode = WiFiMode::force;
    controller->saveScene(scene);
    // Saving is expected to make this scene the current one. The rest of the test dereferences
    // currentScene(), so it stops here if that fails.
    ASSERT_TRUE(controller->currentScene());

    WiFiPanel compact(controller.get(), true, [] {});
    WiFiPanel full(controller.get(), false, nullptr);
    EXPECT_EQ(compact.modePicker()->selected(), 2) << "Force switch";
    EXPECT_TRUE(shown(compact.summary()));
    EXPECT_TRUE(shown(compact.pauseButton()));
    EXPECT_EQ(find<QLabel>(compact, "wifi.ruleSet.title")->text(), "Scene rule set");
    EXPECT_EQ(find<QComboBox>(compact, "wifi.ruleSet.menu")->currentText(), "Work");
    EXPECT_EQ(find<QLabel>(compact, "wifi.scene")->text(), "Active scene · Evening");

    // The global mode is still off, so the full form also hides its pause button, although the
    // scene is forcing a switch at this moment.
    EXPECT_EQ(full.modePicker()->selected(), 0) << "Off";
    EXPECT_FALSE(shown(full.pauseButton()));
    auto* picker = find<QuickSettingPicker>(full, "wifi.ruleSet.picker");
    EXPECT_EQ(picker->caption()->text(), "Current rule set");
    EXPECT_EQ(picker->menu()->currentText(), "Default");
    EXPECT_EQ(find<QLabel>(full, "wifi.scene")->text(), "Active scene · Evening · Work");

    // Choices go where the form says: the scene for the card, the global
    // preferences for the full form.
    find<QComboBox>(compact, "wifi.ruleSet.menu")->activated(0);
    // Emitting activated stands for a choice made by the user; setting the current index in code
    // would not emit it. The scene moves from "Work" to the first set.
    EXPECT_EQ(controller->currentScene()->ruleSet, controller->preferences().sets[0].id);
    // The same kind of choice in the full form, the other way round: the global selection moves to
    // the second set.
    picker->menu()->activated(1);
    EXPECT_EQ(controller->preferences().selectedID, controller->preferences().sets[1].id);
    compact.modePicker()->onSelect(1);
    EXPECT_EQ(controller->currentScene()->wifiMode, WiFiMode::waitForAgent);
    // The card's mode choice went to the scene alone. Without this check a form that wrote to both
    // places would pass.
    EXPECT_EQ(controller->preferences().mode, WiFiMode::off);
    full.modePicker()->onSelect(2);
    EXPECT_EQ(controller->preferences().mode, WiFiMode::force);
}

TEST_F(WiFiViewsTest, NoSceneNoSceneLineAndTheCurrentRuleSet)
{
    make(withMode(WiFiMode::force));
    WiFiPanel card(controller.get(), true, [] {});
    // The scene line and the resume button are present in the card and hidden, so find succeeds
    // and shown gives the answer. This differs from parts that are removed altogether, which are
    // looked for with findChild.
    EXPECT_FALSE(shown(find<QLabel>(card, "wifi.scene")));
    EXPECT_FALSE(shown(find<QPushButton>(card, "wifi.resumeAutomatic")));
    EXPECT_EQ(find<QLabel>(card, "wifi.ruleSet.title")->text(), "Current rule set");
}

TEST_F(WiFiViewsTest, ThePauseButtonTogglesWithoutChangingItsWidth)
{
    make(withMode(WiFiMode::force));
    WiFiPanel card(controller.get(), true, [] {});
    PauseButton* pause = card.pauseButton();
    // The two captions differ in length, and a button that resized itself would move its
    // neighbours under the pointer. The width is taken before the first click and compared after
    // both.
    const int width = pause->width();
    EXPECT_EQ(pause->text(), "Pause for 1 hour");
    EXPECT_EQ(pause->toolTip(), "Pause automatic switching for one hour");
    // The click goes to the controller and the new texts come back through its change signal. No
    // events are processed in between, so the button has to follow at once.
    pause->click();
    EXPECT_TRUE(controller->paused());
    // Text, accessible name and tool tip are checked one by one because a screen reader would
    // otherwise go on announcing the pause after the button has become Resume.
    EXPECT_EQ(pause->text(), "Resume");
    EXPECT_EQ(pause->accessibleName(), "Resume");
    EXPECT_EQ(pause->toolTip(), "Resume automatic switching");
    EXPECT_EQ(pause->width(), width);
    pause->click();
    EXPECT_FALSE(controller->paused());
    EXPECT_EQ(pause->text(), "Pause for 1 hour");
    EXPECT_EQ(pause->width(), width);
}

// Tab goes through the Wi-Fi block as a person reads it: the switch modes,
// the rule-set menu to the left, then the pause button, in both layouts of
// the card and in the overview's form.
TEST_F(WiFiViewsTest, TabFollowsTheReadingOrder)
{
    // The expected layout is part of each case, since the card uses one menu in a single row and
    // another, inside the picker, when stacked. For the overview the flag only selects that second
    // menu.
    const struct {
        bool compact;
        int width;
        bool horizontal;
    } cases[] = {{true, 600, true}, {true, 296, false}, {false, 420, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact ? (c.horizontal ? "card, one row" : "card, stacked") : "overview");
        // Too long for one row in a card 296 wide.
        WiFiPreferences preferences = withMode(WiFiMode::force);
        // The first set is the selected one, so its name is the text the rule-set menu has to find
        // room for. At 600 it fits beside the pause button; at 296 it does not.
        preferences.sets[0].name = "Weekdays at the office";
        make(preferences);
        WiFiPanel panel(controller.get(), c.compact, c.compact ? std::function<void()>([] {}) : nullptr);
        panel.resize(c.width, 400);
        panel.show();
        panel.activateWindow();
        // Keyboard focus exists only in an active window. Without this wait, focusWidget() could
        // still be null when the first Tab is sent.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&panel, tovrin::testing::generousMilliseconds));
        QCoreApplication::processEvents();
        if (c.compact) {
            // Checked before the walk, so a font that changes the layout is reported as such and
            // not as a wrong tab order.
            ASSERT_EQ(panel.horizontalControls(), c.horizontal);
        }
        QComboBox* menu = c.horizontal ? find<QComboBox>(panel, "wifi.ruleSet.menu")
                                       : find<QuickSettingPicker>(panel, "wifi.ruleSet.picker")->menu();
        ModePicker* modes = panel.modePicker();
        // Starting from the last mode button makes the next Tab leave the mode picker, whatever
        // the number of modes.
        modes->button(modes->count() - 1)->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> visited;
        for (int i = 0; i < 2; ++i) {
            // The key goes to whichever widget has the focus now, so the second round starts from
            // where the first one arrived.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited.push_back(QApplication::focusWidget());
        }
        // Comparing both stops at once also catches a widget that has slipped in between the menu
        // and the pause button.
        EXPECT_EQ(visited, (std::vector<QWidget*>{menu, panel.pauseButton()}));
    }
}

// A rule-set name longer than its menu ends in "…" (the whole name in the
// tool tip), and the menu takes the room it may have: in the card's Wi-Fi
// block and in the overview's, up to the picker's menu width, or what the
// card's row leaves it.
TEST_F(WiFiViewsTest, ALongRuleSetNameEndsInAnEllipsisAndTheMenuUsesItsRow)
{
    // What the style is asked to draw as the menu's text.
    class DrawnTexts final : public QProxyStyle {
    public:
        // A proxy style takes ownership of the style given to it, so it gets a new one of the same
        // kind. Handing it the application's own style would delete that style together with this
        // object.
        DrawnTexts() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}
        void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                          const QString& text, QPalette::ColorRole role) const override
        {
            // Records the text after any shortening, with the area it has to fit, and then draws
            // as usual. The name in the menu's model stays whole, so asking the menu for its text
            // would not show the ellipsis.
            drawn.emplace_back(text, rect);
            QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, role);
        }
        // Mutable because the style's drawing functions are const.
        mutable std::vector<std::pair<QString, QRect>> drawn;
    };
    const QString name = "Weekdays at the office, home after six o'clock on Fri";
    // Guards the literal itself: the limits checked below make sense for a name far wider than the
    // menus, so shortening it by accident should fail here.
    ASSERT_EQ(name.size(), 53);
    const struct {
        bool compact;
        int width;
    } cases[] = {{true, 296}, {false, 300}, {false, 700}};
    for (const auto& c : cases) {
        SCOPED_TRACE((c.compact ? "card, " : "overview, ") + std::to_string(c.width));
        WiFiPreferences preferences = withMode(WiFiMode::force);
        preferences.sets[0].name = name.toStdString();
        make(preferences);
        WiFiPanel panel(controller.get(), c.compact, c.compact ? std::function<void()>([] {}) : nullptr);
        panel.resize(c.width, 400);
        panel.show();
        QCoreApplication::processEvents();
        auto* picker = find<QuickSettingPicker>(panel, "wifi.ruleSet.picker");
        // At 296 the long name has to push the card into its stacked layout, whose picker is the
        // one examined. The overview shows its picker at both widths.
        ASSERT_TRUE(picker->isVisible()) << "the long name does not fit the card's single row";
        QComboBox* menu = picker->menu();
        EXPECT_EQ(menu->toolTip(), name);

        // The style is a local, and setStyle does not take ownership. It has to be taken off the
        // menu again below, before it is destroyed, or the menu would be left with a dangling
        // style.
        DrawnTexts style;
        menu->setStyle(&style);
        // grab paints the menu at once into a pixmap, which is discarded; the texts recorded by
        // the style are what is wanted.
        menu->grab();
        menu->setStyle(nullptr);
        // Exactly one text is expected, so that the entry read next is certainly the menu's own.
        ASSERT_EQ(style.drawn.size(), 1u);
        const auto& [text, area] = style.drawn[0];
        ASSERT_TRUE(text.endsWith(QChar(0x2026))) << text.toStdString();
        // Without its last character, the ellipsis, the drawn text has to be the beginning of the
        // name; a cut in the middle or at the front would fail. The next check asks for more than
        // ten characters, so that an ellipsis with hardly any name does not pass.
        EXPECT_TRUE(name.startsWith(text.chopped(1))) << text.toStdString();
        EXPECT_GT(text.size(), 10) << text.toStdString();
        // The shortened text must fit the area it is drawn in; otherwise the ellipsis itself would
        // be clipped.
        EXPECT_LE(menu->fontMetrics().horizontalAdvance(text), area.width()) << text.toStdString();

        // The menu at the row's trailing end, as wide as a menu may be there:
        // the picker's maximum, or all the row leaves after the caption.
        const QWidget* caption = find<QWidget>(*picker, "picker.caption");
        // QRect::right() is the last pixel inside the rectangle, hence the minus one: a picker 280
        // wide has its trailing edge at 279.
        EXPECT_EQ(menu->geometry().right(), picker->width() - 1);
        // The space behind the caption. With a picker 280 wide and a caption ending at pixel 99,
        // the room is 280 - 100 = 180, and the menu has to be at least 164 wide or as wide as the
        // picker's maximum, whichever is smaller. The 16 leaves space for the gap between caption
        // and menu.
        const int room = picker->width() - (caption->geometry().right() + 1);
        EXPECT_GE(menu->width(), std::min(QuickSettingPicker::maximumMenuWidth, room - 16)) << "room left unused";
    }
}

// One card is taken through the states in turn, and its labels are looked up once and reused. They
// therefore have to be updated in place, unlike the password button, which is created and removed.
TEST_F(WiFiViewsTest, SummaryShowsTheConnectionAndThePasswordButtonBeforeTheDetail)
{
    make(withMode(WiFiMode::force));
    WiFiPanel card(controller.get(), true, [] {});
    auto* title = find<QLabel>(card, "wifi.summary.title");
    auto* detail = find<QLabel>(card, "wifi.summary.detail");
    // Location still being read: a dash, no dot, "Checking…".
    EXPECT_EQ(title->text(), "\u2014");
    EXPECT_FALSE(shown(find<QWidget>(card, "wifi.summary.dot")));
    EXPECT_EQ(detail->text(), "Checking…");

    // Changing the fake's status alone tells the card nothing. Access has to be read again and the
    // read answered before the detail changes.
    location->status = LocationAuthorizationStatus::denied;
    controller->location().refreshAccess();
    location->answerServiceReads(true);
    EXPECT_EQ(detail->text(), "Location access required");

    // The denied location still has a detail to give. The password button takes its place, so the
    // two are not shown at once; the markup in the name must survive as text.
    controller->setPasswordNeededForSwitch(std::string("Home <b>"));
    auto* button = find<MissingPasswordButton>(card, "missingPassword");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->shownText(), "Password required for Home <b>");
    EXPECT_EQ(button->accessibleName(), "Password required for Home <b>");
    EXPECT_EQ(button->toolTip(), "Set up Wi-Fi password…");
    EXPECT_FALSE(shown(detail));

    allowLocation();
    controller->setPasswordNeededForSwitch(std::nullopt);
    controller->setCurrent(std::string("<i>Office</i>"));
    // The target and the current network agree and carry the same markup, so the title is checked
    // for both its characters and its plain-text format.
    controller->setDecision(WiFiDecision::connected(Uuid::random(), "<i>Office</i>"));
    EXPECT_EQ(title->text(), "<i>Office</i>");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shown(find<QWidget>(card, "wifi.summary.dot")));
    EXPECT_FALSE(shown(detail)) << "authorised, no detail from the engine";
    // The button is gone as soon as the need is withdrawn, without any event processing, so it is
    // searched for with findChild and expected to be absent.
    EXPECT_EQ(card.findChild<MissingPasswordButton*>("missingPassword"), nullptr);

    controller->setCurrent(std::nullopt);
    // No current network means a missing connection only once a scan is complete. Before that the
    // title had to be the dash, as at the start of this test.
    controller->setScanState(WiFiController::ScanState::complete);
    EXPECT_EQ(title->text(), "No Wi-Fi connection");
}

TEST_F(WiFiViewsTest, ThePasswordButtonOpensTheStarredTabBeforeAskingForTheSheet)
{
    make(withMode(WiFiMode::force));
    // The preferences are a copy, so the changes take effect with setPlatform. The feature is
    // enabled and pinned so that the card carries the Wi-Fi block with the button in it.
    auto platform = controller->platform();
    platform.enable(PlatformFeature::wifi, true);
    platform.pin(PlatformFeature::wifi, true);
    controller->setPlatform(platform);
    CardModel model(defaults);
    std::vector<std::string> seen;
    // The callback records the state at the moment the workspace is asked to open: the tab, the
    // page and the password target. Checking after the click could not tell in which order these
    // were set.
    CardView view(model, controller.get(), [&] {
        seen.push_back(std::string(model.wifiTab() == WiFiWorkspaceTab::starred ? "starred" : "overview") + "|" +
                       (model.workspacePage() == WorkspacePage::wifi ? "wifi" : "other") + "|" +
                       (controller->passwordTarget() ? controller->passwordTarget()->id : "none"));
    });
    // Shown: opening the workspace then redraws the card while the button's
    // action runs.
    view.show();
    controller->setPasswordNeededForSwitch(std::string("Home"));
    auto* button = find<MissingPasswordButton>(view, "missingPassword");
    ASSERT_NE(button, nullptr);
    button->click();
    // By the time the workspace opens, tab and page are right and the sheet has not been
    // requested. The single entry also shows that it was opened once. The target follows
    // afterwards, so the sheet is asked for over the page it belongs to.
    EXPECT_EQ(seen, std::vector<std::string>{"starred|wifi|none"});
    ASSERT_TRUE(controller->passwordTarget());
    EXPECT_EQ(controller->passwordTarget()->id, "Home");
}

TEST_F(WiFiViewsTest, ResumeAutomaticSwitchingAppearsForAManualChoice)
{
    WiFiPreferences preferences = withMode(WiFiMode::force);
    // The network is verified up front so that the scene's manual choice names one the preferences
    // already know.
    preferences.verify("Home", std::string("Home"));
    make(preferences);
    allowLocation();
    const PlatformScene scene("Evening", controller->preferences().sets[0].id);
    controller->saveScene(scene);
    // The choice as a pass of the engine stores it.
    PlatformPreferences platform = controller->platform();
    // The choice carries the scene's id, which ties it to that scene; the stored network alone
    // would not say for how long it holds.
    platform.manualNetwork = SceneNetworkChoice{scene.id, "Home"};
    controller->setPlatform(platform);
    // Makes sure the controller accepts the stored choice, so that a missing button below is the
    // card's doing.
    ASSERT_TRUE(controller->manualChoice());
    WiFiPanel card(controller.get(), true, [] {});
    auto* resume = find<QPushButton>(card, "wifi.resumeAutomatic");
    EXPECT_TRUE(shown(resume));
    resume->click();
    // The choice is dropped in the controller first and the button follows from that, so the card
    // does not hide it on its own account.
    EXPECT_FALSE(controller->manualChoice());
    EXPECT_FALSE(shown(resume));
}

// ---- connection overview --------------------------------------------------------

TEST_F(WiFiViewsTest, OverviewListsTheRulesOfTheSetInForceAndOpensThem)
{
    // Three rules with different contents: two networks in order of preference, one network, and
    // none with the rule disabled. Between them they fill every part of a row at least once.
    WiFiPreferences preferences = withMode(WiFiMode::force);
    WiFiRule office("Office");
    office.networks = {"Office 5G", "Office"};
    WiFiRule home("Home");
    home.networks = {"Home"};
    WiFiRule off("Travel");
    off.enabled = false;
    preferences.sets[0].name = "Weekdays";
    preferences.sets[0].rules = {office, home, off};
    make(preferences);
    // Each click appends what the overview passes on, so both the value and the number of calls
    // can be checked.
    std::vector<std::optional<Uuid>> edits;
    ConnectionOverview overview(controller.get(), [&](std::optional<Uuid> rule) { edits.push_back(rule); });

    EXPECT_EQ(find<QLabel>(overview, "overview.rules.set")->text(), "Weekdays");
    std::vector<std::vector<QString>> rows;
    // Rows are named by their position, counted from 1 like the number they show, and not by the
    // rule's id.
    for (int position = 1; position <= 3; ++position) {
        auto* row = find<QAbstractButton>(overview, QStringLiteral("overview.rule.%1").arg(position));
        ASSERT_NE(row, nullptr);
        std::vector<QString> texts;
        for (const char* part : {"overview.rule.number", "overview.rule.name", "overview.rule.networks", "overview.rule.off"}) {
            auto* label = row->findChild<QLabel*>(part);
            // A part that does not apply may be left out of the row, so an absent label counts as
            // empty. Only the disabled rule has an "overview.rule.off" text.
            texts.push_back(label != nullptr ? label->text() : QString());
        }
        rows.push_back(texts);
    }
    // The arrow joins the networks in the rule's order, so "Office 5G" and "Office" read as first
    // and second choice. The third row has an empty network text and is the one marked "Off".
    const std::vector<std::vector<QString>> expected{{"1.", "Office", "Office 5G \u2192 Office", ""},
                                                     {"2.", "Home", "Home", ""},
                                                     {"3.", "Travel", "", "Off"}};
    EXPECT_EQ(rows, expected);
    find<QAbstractButton>(overview, "overview.rule.2")->click();
    // The second row has to pass the id of the second rule. Capturing the wrong loop variable when
    // the rows are built would show up here.
    EXPECT_EQ(edits, std::vector<std::optional<Uuid>>{home.id});
    EXPECT_EQ(overview.findChild<QWidget*>("overview.rules.empty"), nullptr);
}

TEST_F(WiFiViewsTest, OverviewWithoutASetOffersToEditOne)
{
    WiFiPreferences preferences = withMode(WiFiMode::force);
    // The preferences still have their rule set, but none is selected, so there is nothing in
    // force to list.
    preferences.selectedID.reset();
    make(preferences);
    std::vector<std::optional<Uuid>> edits;
    ConnectionOverview overview(controller.get(), [&](std::optional<Uuid> rule) { edits.push_back(rule); });
    EXPECT_EQ(find<QLabel>(overview, "overview.rules.set")->text(), "");
    EXPECT_EQ(find<QLabel>(overview, "overview.rules.empty")->text(), "Add a rule to choose conditions and networks.");
    find<QPushButton>(overview, "overview.rules.edit")->click();
    // One call without a rule, which is different from no call: the vector holds a single empty
    // optional.
    EXPECT_EQ(edits, std::vector<std::optional<Uuid>>{std::nullopt});
}

TEST_F(WiFiViewsTest, OverviewFollowsASceneWithItsOwnRuleSet)
{
    WiFiPreferences preferences = withMode(WiFiMode::force);
    WiFiRuleSet work("Work");
    work.rules = {WiFiRule("Desk")};
    preferences.sets.push_back(work);
    make(preferences);
    ConnectionOverview overview(controller.get(), [](std::optional<Uuid>) {});
    // "Default" is in force and has no rules, so the empty note is there first. That makes the
    // change below visible in an overview that already exists.
    EXPECT_NE(overview.findChild<QWidget*>("overview.rules.empty"), nullptr);
    // No events are processed after saving, so the overview has to rebuild its rows directly when
    // the controller reports the scene. The global selection is not touched.
    controller->saveScene(PlatformScene("Evening", work.id));
    EXPECT_EQ(find<QLabel>(overview, "overview.rules.set")->text(), "Work");
    EXPECT_EQ(find<QLabel>(overview, "overview.rule.name")->text(), "Desk");
}

TEST_F(WiFiViewsTest, StatusRowsFollowTheControllerAndLocation)
{
    make(withMode(WiFiMode::force));
    allowLocation();
    // The status is given the location object beside the controller because access changes are
    // announced there, as the last part of this test uses.
    ConnectionStatus status(controller.get(), &controller->location());
    const Uuid rule = Uuid::random();
    controller->setCurrent(std::string("Office"));
    controller->setDecision(WiFiDecision::connected(rule, "Office"));
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.headline")->text(), "Connected");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.current")->text(), "Office");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.target")->text(), "Office");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.current")->textInteractionFlags(), Qt::TextSelectableByMouse);

    // The failed network is marked personal, which is what gives the failure row its own password
    // button. The password needed for the switch is for another network, so the failure row is not
    // pushed aside.
    controller->setPersonalNetworks({"Cafe"});
    controller->setLastJoinFailure(WiFiController::JoinFailure{"Cafe", "Cafe · <b>rejected</b>"});
    controller->setPasswordNeededForSwitch(std::string("Home"));
    EXPECT_TRUE(shown(find<QWidget>(status, "connectionStatus.failure")));
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.failure.message")->text(), "Cafe · <b>rejected</b>");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.failure.message")->textFormat(), Qt::PlainText);
    auto* password = find<MissingPasswordButton>(status, "missingPassword");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->accessibleName(), "Password required for Home");
    auto* failedPassword = find<QPushButton>(status, "connectionStatus.failure.password");
    EXPECT_TRUE(shown(failedPassword));
    // Two password buttons are visible at once, and each must ask for its own network: "Cafe" for
    // the failure, "Home" for the switch. Clicking both in turn shows that the later one replaces
    // the target.
    failedPassword->click();
    EXPECT_EQ(controller->passwordTarget()->id, "Cafe");
    password->click();
    EXPECT_EQ(controller->passwordTarget()->id, "Home");

    // Another join must not be started while one is running, so retry waits for busy to end and
    // then comes back.
    controller->setBusy(true);
    EXPECT_FALSE(find<QPushButton>(status, "connectionStatus.failure.retry")->isEnabled());
    controller->setBusy(false);
    EXPECT_TRUE(find<QPushButton>(status, "connectionStatus.failure.retry")->isEnabled());

    // Location denied alone: the dash even while connected, no failure row.
    location->status = LocationAuthorizationStatus::denied;
    // The controller keeps its current network, decision and failure through all of this. The rows
    // change because access is now missing, and they show dashes instead of stale names.
    controller->location().refreshAccess();
    location->answerServiceReads(true);
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.headline")->text(), "Location access required");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.note")->text(), "Location access is needed to list nearby Wi-Fi.");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.current")->text(), "\u2014");
    EXPECT_EQ(find<QLabel>(status, "connectionStatus.target")->text(), "\u2014");
    // The failure is still stored in the controller; the row is hidden by the same rule as in
    // showsFailure.
    EXPECT_FALSE(shown(find<QWidget>(status, "connectionStatus.failure")));
}

TEST_F(WiFiViewsTest, TheWorkspaceShowsTheOverviewOnItsWiFiPageAndItsEditOpensTheRules)
{
    WiFiPreferences preferences = withMode(WiFiMode::force);
    WiFiRule rule("Office");
    preferences.sets[0].rules = {rule};
    make(preferences);
    CardModel model(defaults);
    // The page is chosen before the workspace is shown, so the window opens directly on Wi-Fi.
    model.setWorkspacePage(WorkspacePage::wifi);
    workspace = std::make_unique<Workspace>(*controller);
    workspace->show(&model, nullptr);
    QWidget* window = workspace->window();
    ASSERT_NE(window, nullptr);
    auto* view = find<WorkspaceWindow>(*window, "WorkspaceWindow");
    ASSERT_NE(find<ConnectionOverview>(*window, "connectionOverview"), nullptr);
    // Clicking a rule has to do three things together: change the page in the model, choose the
    // rule's set and select the rule. Missing the set would leave the rule selected in a list that
    // does not contain it.
    find<QAbstractButton>(*window, "overview.rule.1")->click();
    EXPECT_EQ(model.workspacePage(), WorkspacePage::rules);
    EXPECT_EQ(view->settingsSet, controller->preferences().sets[0].id);
    EXPECT_EQ(view->selectedRule, rule.id);
    // The window was given the address of the local model, while the workspace is a member that
    // outlives this function. Deleting the window here ends its use of the model before the model
    // goes away.
    delete window;
}

// ---- starred networks library ----------------------------------------------------

// The texts of a row's labels and buttons, by object name; absent ones empty.
std::vector<QString> rowTexts(QWidget* row)
{
    // The result has nine places in a fixed order: name, connected, status, verified, then the
    // buttons verify, star, connect and verify, password, unstar. Tests index into it, so [2] is
    // the status and [6] is "Connect and verify…"; adding a part in the middle would shift them.
    std::vector<QString> texts;
    if (row == nullptr) {
        // A missing row gives an empty list, which differs from the nine texts a test compares
        // with, so the comparison fails without a crash.
        return texts;
    }
    for (const char* part : {"library.row.name", "library.row.connected", "library.row.status", "library.row.verified"}) {
        auto* label = row->findChild<QLabel*>(part);
        texts.push_back(label != nullptr ? label->text() : QString());
    }
    for (const char* part : {"library.row.verify", "library.row.star", "library.row.connectAndVerify",
                             "library.row.password", "library.row.unstar"}) {
        auto* button = row->findChild<QPushButton*>(part);
        texts.push_back(button != nullptr ? button->text() : QString());
    }
    return texts;
}

// Lets pending updates run and really deletes the widgets they replaced. processEvents by itself
// does not reliably deliver deleteLater requests made outside a running event loop, so they are
// sent explicitly. Several rounds are needed because handling one event can post another. Row
// pointers taken before this call may be dangling after it, so tests look rows up again.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The open rule-set menu of either form across the controller's changes: its
// list is filled again only when the rule sets change, the current rule set
// stays marked, and an entry the pointer has moved to stays where it is.
TEST_F(WiFiViewsTest, AnOpenRuleSetMenuKeepsItsCurrentEntryAcrossControllerChanges)
{
    for (const bool compact : {true, false}) {
        WiFiPreferences preferences = withMode(WiFiMode::force);
        preferences.sets.push_back(WiFiRuleSet("Work"));
        preferences.sets.push_back(WiFiRuleSet("Home"));
        // The middle one of three sets is selected, so a list that was refilled and fell back to
        // its first entry would be noticed.
        preferences.selectedID = preferences.sets[1].id;
        make(preferences);
        WiFiPanel panel(controller.get(), compact, compact ? std::function<void()>([] {}) : nullptr);
        panel.resize(420, 400);
        panel.show();
        QCoreApplication::processEvents();
        QComboBox* menu = compact ? find<QComboBox>(panel, "wifi.ruleSet.menu")
                                  : find<QuickSettingPicker>(panel, "wifi.ruleSet.picker")->menu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(menu->isVisible()) << compact;
        menu->showPopup();
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->view()->isVisible(); }, tovrin::testing::generousMilliseconds)) << compact;
        // The marked entry belongs to the open list and follows the pointer, while
        // menu->currentIndex() is the chosen one. The two part ways further down, so both are
        // checked.
        const auto marked = [&] { return menu->view()->currentIndex().row(); };
        ASSERT_EQ(marked(), 1) << compact;
        const QAbstractItemModel* list = menu->model();
        int resets = 0;
        // A refilled list shows up either as a model reset or as removed rows, depending on how it
        // is cleared, so both are counted.
        QObject::connect(list, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
        QObject::connect(list, &QAbstractItemModel::rowsRemoved, [&resets] { ++resets; });

        // Changes that leave the rule sets as they are.
        controller->togglePause();
        // Toggled twice, the pause ends as it began, but the controller has reported a change each
        // time. The mode change below is a third report that has nothing to do with the sets.
        controller->togglePause();
        controller->selectMode(WiFiMode::waitForAgent, false);
        QCoreApplication::processEvents();
        EXPECT_TRUE(menu->view()->isVisible()) << compact;
        EXPECT_EQ(marked(), 1) << compact << " the current rule set is still marked";
        EXPECT_EQ(resets, 0) << compact << " the list was filled again";

        // The pointer on another entry: left there by the next change.
        menu->view()->setCurrentIndex(list->index(2, 0));
        // The chosen set is still entry 1 while the pointer is on entry 2. The form must not pull
        // the mark back to the chosen set on an unrelated change, or the user would pick the wrong
        // entry.
        controller->togglePause();
        QCoreApplication::processEvents();
        EXPECT_EQ(marked(), 2) << compact;

        // The sets change: the new list, the current one marked.
        WiFiPreferences renamed = controller->preferences();
        // Renaming another set than the selected one forces a new list and leaves the selection
        // alone. The mark then returns from entry 2 to entry 1, because the entry the pointer was
        // on has been replaced.
        renamed.sets[2].name = "Holiday";
        controller->setPreferences(renamed);
        QCoreApplication::processEvents();
        EXPECT_EQ(menu->itemText(2), "Holiday") << compact;
        EXPECT_EQ(menu->currentIndex(), 1) << compact;
        EXPECT_EQ(marked(), 1) << compact;

        // Another set chosen elsewhere moves the mark.
        controller->selectRuleSet(controller->preferences().sets[0].id, false);
        // The names have not changed this time, only the selection, and both the menu and the mark
        // have to follow it to entry 0.
        QCoreApplication::processEvents();
        EXPECT_EQ(menu->currentIndex(), 0) << compact;
        EXPECT_EQ(marked(), 0) << compact;
        // Closed before the panel is destroyed at the end of the round, so the next form does not
        // start with a leftover popup.
        menu->hidePopup();
    }
}

// Starts the library tests from one starred network, "Lab", which a rule also uses. It is out of
// range until a test puts it in the nearby list, and the scan counts as complete, so rows have a
// status from the start.
class LibraryTest : public WiFiViewsTest {
protected:
    void SetUp() override
    {
        WiFiPreferences preferences("Default");
        WiFiRule rule("Work");
        rule.networks = {"Lab"};
        preferences.sets[0].rules = {rule};
        preferences.verify("Lab", std::string("Lab"));
        // Verified first and starred second, as in the library itself. Being in the rule above as
        // well lets the tests see whether unstarring reaches the rules.
        preferences.setStar("Lab", true);
        make(preferences);
        allowLocation();
        controller->setScanState(WiFiController::ScanState::complete);
    }
    // Rows in the ready and nearby sections share this name, so a network is found in either;
    // sectionOf tells which one it is. The result is null when the network has no such row, and
    // tests use that to check its absence.
    QWidget* row(WiFiLibrary& library, const std::string& ssid)
    {
        return library.findChild<QWidget*>("library.network:" + QString::fromStdString(ssid));
    }
    QWidget* starredRow(WiFiLibrary& library, const std::string& ssid)
    {
        return library.findChild<QWidget*>("library.starred:" + QString::fromStdString(ssid));
    }
    // The section a row sits in.
    QString sectionOf(QWidget* row)
    {
        // Starts at the parent, since the row's own name also begins with "library." and could be
        // mistaken for a section.
        for (QWidget* up = row != nullptr ? row->parentWidget() : nullptr; up != nullptr; up = up->parentWidget()) {
            // A section's name has exactly one dot, as in "library.ready", while parts such as
            // "library.row.star" have two. "library.list" has one dot as well but holds the
            // sections, so it is passed over.
            if (up->objectName().startsWith("library.") && up->objectName().count('.') == 1 &&
                up->objectName() != "library.list") {
                return up->objectName();
            }
        }
        return {};
    }
};

TEST_F(LibraryTest, TheCurrentNetworkIsVerifiedThenStarredAndLeavesTheReadySection)
{
    controller->setNearby({"Office", "Home", "Cafe"});
    controller->setCurrent(std::string("Home"));
    // "Office" is personal and "Home" is not. That is why the first gets a password button in its
    // row below and the second has none.
    controller->setPersonalNetworks({"Office"});
    WiFiLibrary library(controller.get());
    settle();

    QWidget* home = row(library, "Home");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(sectionOf(home), "library.ready");
    // The current network offers Verify without a switch, because the machine is already on it.
    // "Office" in the next check would need a switch, so its button is "Connect and verify…".
    EXPECT_EQ(rowTexts(home), (std::vector<QString>{"Home", "Connected", "", "", "Verify", "", "", "", ""}));
    EXPECT_EQ(rowTexts(row(library, "Office")),
              (std::vector<QString>{"Office", "", "", "", "", "", "Connect and verify…", "Wi-Fi password…", ""}));
    EXPECT_EQ(sectionOf(row(library, "Office")), "library.nearby");
    // "Lab" was not seen by the complete scan, hence "Not nearby". Being starred and out of range,
    // it still offers its password control.
    EXPECT_EQ(rowTexts(starredRow(library, "Lab")),
              (std::vector<QString>{"Lab", "", "Not nearby", "", "", "", "", "Wi-Fi password…", "Unstar"}));

    home->findChild<QPushButton*>("library.row.verify")->click();
    // The click only starts a verification; the preferences change when the engine has finished,
    // which the test plays next.
    EXPECT_EQ(controller->verifyingNetwork(), "Home");
    // What the engine does once it has seen the machine on Home.
    WiFiPreferences preferences = controller->preferences();
    // Verification is recorded against the network the machine is on, so the current network has
    // to be "Home" for this to succeed. If it did not, the row would keep its Verify button.
    ASSERT_TRUE(preferences.verify("Home", controller->current()));
    controller->setPreferences(preferences);
    controller->setVerificationMessage(std::string("Verified · Home"));
    settle();
    EXPECT_EQ(find<QLabel>(library, "library.message")->text(), "Verified · Home");
    // The row was rebuilt, so it is looked up again. Verify has given way to Star, and the network
    // is still in a plain row until it is starred.
    EXPECT_EQ(rowTexts(row(library, "Home")), (std::vector<QString>{"Home", "Connected", "", "Verified", "", "Star", "", "", ""}));

    row(library, "Home")->findChild<QPushButton*>("library.row.star")->click();
    settle();
    EXPECT_EQ(controller->preferences().starred(), (std::set<std::string>{"Home", "Lab"}));
    // The network has left its plain row for a starred one; it must not be listed twice.
    EXPECT_EQ(row(library, "Home"), nullptr);
    EXPECT_EQ(library.findChild<QWidget*>("library.ready"), nullptr) << "nothing left to verify or star";
    // In a starred row "Connected" is the status, at the third place, and not the separate label
    // used in the plain row. The password control is absent because "Home" is nearby and not
    // personal.
    EXPECT_EQ(rowTexts(starredRow(library, "Home")),
              (std::vector<QString>{"Home", "", "Connected", "", "", "", "", "", "Unstar"}))
        << "visible and open: no password control";
}

TEST_F(LibraryTest, WhileBusyTheCurrentNetworkMovesDownAndTheActionsWait)
{
    controller->setNearby({"Home", "Cafe"});
    controller->setCurrent(std::string("Home"));
    WiFiLibrary library(controller.get());
    // Shown because the progress bar is checked with isVisible, which is false for any widget
    // whose window is not on screen.
    library.show();
    EXPECT_FALSE(find<QProgressBar>(library, "library.busy")->isVisible());
    controller->setBusy(true);
    settle();
    EXPECT_TRUE(find<QProgressBar>(library, "library.busy")->isVisible());
    QWidget* home = row(library, "Home");
    // The facts are those that would put "Home" in the ready section; busy alone moves it down.
    // Its button stays in the row and is disabled, so the action is visible but cannot start a
    // second operation.
    EXPECT_EQ(sectionOf(home), "library.nearby");
    EXPECT_FALSE(home->findChild<QPushButton*>("library.row.verify")->isEnabled());
    EXPECT_FALSE(row(library, "Cafe")->findChild<QPushButton*>("library.row.connectAndVerify")->isEnabled());

    controller->setBusy(false);
    // Busy has ended, so what is disabled from here on is due to the scan. Refresh waits for it,
    // and "Lab" loses its status because an unfinished scan cannot say whether it is nearby.
    controller->setScanState(WiFiController::ScanState::scanning);
    settle();
    EXPECT_FALSE(find<QPushButton>(library, "library.refresh")->isEnabled());
    EXPECT_EQ(find<QLabel>(library, "library.nearby.message")->text(), "Scanning for networks…");
    EXPECT_EQ(rowTexts(starredRow(library, "Lab"))[2], "") << "no complete scan, no status";
    controller->setScanState(WiFiController::ScanState::complete);
    // No settle before this check: the button follows the scan state directly, without waiting for
    // the rows to be rebuilt.
    EXPECT_TRUE(find<QPushButton>(library, "library.refresh")->isEnabled());
}

TEST_F(LibraryTest, RefreshRereadsLocationAccessFirst)
{
    WiFiLibrary library(controller.get());
    // allowLocation has already used the fake, so the test counts from what is pending now and
    // expects exactly one more.
    const std::size_t reads = location->pendingServiceReads.size();
    int refreshes = 0;
    QObject::connect(controller.get(), &WiFiController::refreshRequested, [&refreshes] { ++refreshes; });
    find<QPushButton>(library, "library.refresh")->click();
    // The click must cause both: a new read of location access and a single request to scan. The
    // read is left unanswered here, so the request does not wait for it.
    EXPECT_EQ(location->pendingServiceReads.size(), reads + 1);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(LibraryTest, CancelledConfirmationsChangeNothing)
{
    controller->setNearby({"Cafe"});
    WiFiLibrary library(controller.get());
    library.show();
    row(library, "Cafe")->findChild<QPushButton*>("library.row.connectAndVerify")->click();
    // The network is remembered while its question is open, and nothing is asked of the controller
    // yet.
    EXPECT_EQ(library.pendingVerification(), "Cafe");
    auto* box = find<QMessageBox>(library, "library.confirmVerification");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Switch network to verify?");
    // After cancelling, the question, the remembered network and the verification are checked
    // separately, because a box that closes without clearing the pending name would leave the
    // library waiting.
    find<QPushButton>(*box, "library.confirmVerification.cancel")->click();
    settle();
    EXPECT_FALSE(library.pendingVerification());
    EXPECT_EQ(library.confirmation(), nullptr);
    EXPECT_FALSE(controller->verifyingNetwork()) << "no verification started";
    // Place 6 of the row's texts: the button is back as it was, so the user can ask again.
    EXPECT_EQ(rowTexts(row(library, "Cafe"))[6], "Connect and verify…");

    starredRow(library, "Lab")->findChild<QPushButton*>("library.row.unstar")->click();
    EXPECT_EQ(library.pendingRemoval(), "Lab");
    box = find<QMessageBox>(library, "library.confirmRemoval");
    ASSERT_NE(box, nullptr);
    // Closing the question without a button has to count as a refusal. "Lab" keeps its star, which
    // is checked in the controller and not in the row.
    box->reject();  // Escape, or the window closing it
    settle();
    EXPECT_FALSE(library.pendingRemoval());
    EXPECT_EQ(controller->preferences().starred(), std::set<std::string>{"Lab"});
}

// Unstarring removes the network from every rule: Return, Enter and Escape
// in its question keep the star, as Cancel does.
TEST_F(LibraryTest, ReturnOrEscapeInTheUnstarQuestionKeepsTheStar)
{
    WiFiLibrary library(controller.get());
    library.show();
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        // A copy taken before the question, so it can be compared with the rule afterwards in each
        // round.
        const auto rules = controller->preferences().sets[0].rules[0].networks;
        starredRow(library, "Lab")->findChild<QPushButton*>("library.row.unstar")->click();
        auto* box = find<QMessageBox>(library, "library.confirmRemoval");
        ASSERT_NE(box, nullptr);
        auto* cancel = find<QPushButton>(*box, "library.confirmRemoval.cancel");
        // Return and Enter press the default button and Escape the escape button, so both have to
        // be Cancel. Checking them apart from the key press shows which one is wrong.
        EXPECT_EQ(box->defaultButton(), cancel);
        EXPECT_EQ(box->escapeButton(), cancel);
        // A real key goes to the box, so the test also covers what the box does with it, not just
        // how it is set up.
        QTest::keyClick(box, key);
        settle();
        EXPECT_FALSE(library.pendingRemoval());
        EXPECT_EQ(controller->preferences().starred(), std::set<std::string>{"Lab"});
        EXPECT_EQ(controller->preferences().sets[0].rules[0].networks, rules);
        // The row has to be there again for the next key in the loop, which clicks its Unstar
        // button.
        EXPECT_NE(starredRow(library, "Lab"), nullptr);
    }
}

TEST_F(LibraryTest, ConfirmedSwitchStartsAVerificationAndUnstarLeavesEveryRule)
{
    controller->setNearby({"Cafe"});
    WiFiLibrary library(controller.get());
    library.show();
    row(library, "Cafe")->findChild<QPushButton*>("library.row.connectAndVerify")->click();
    // Accepting is what finally hands the network to the controller. The pending name is cleared
    // as well, so a later redraw does not bring the question back.
    find<QPushButton>(library, "library.confirmVerification.accept")->click();
    settle();
    EXPECT_EQ(controller->verifyingNetwork(), "Cafe");
    EXPECT_FALSE(library.pendingVerification());

    starredRow(library, "Lab")->findChild<QPushButton*>("library.row.unstar")->click();
    auto* box = find<QMessageBox>(library, "library.confirmRemoval");
    EXPECT_EQ(box->text(), "Remove star and remove from all rules?");
    find<QPushButton>(*box, "library.confirmRemoval.accept")->click();
    settle();
    EXPECT_TRUE(controller->preferences().starred().empty());
    // Unstarring took "Lab" out of the rule, while the rule itself stays with an empty list of
    // networks.
    EXPECT_TRUE(controller->preferences().sets[0].rules[0].networks.empty());
    EXPECT_EQ(starredRow(library, "Lab"), nullptr);
    // "Cafe" still has a row in the nearby section, so an empty starred section is not needed. It
    // appears with its note once "Cafe" is gone too, as the checks below show.
    EXPECT_EQ(library.findChild<QWidget*>("library.starred"), nullptr) << "nothing starred, Cafe still to verify";
    controller->setNearby({});
    settle();
    EXPECT_EQ(find<QLabel>(library, "library.starred.empty")->text(), "No starred networks yet");
    EXPECT_EQ(find<QLabel>(library, "library.nearby.message")->text(), "No nearby networks found.");
}

TEST_F(LibraryTest, NamesThatLookLikeKeysOrMarkupAreShownVerbatim)
{
    // One name has the form of a text key, which a lookup could replace by a translation; the
    // other is markup, which a label could render as a bold "x".
    const std::vector<std::string> odd{"wifi.Verified", "<b>x</b>"};
    controller->setNearby(odd);
    WiFiLibrary library(controller.get());
    library.show();
    // The name in its row, its tooltip and its confirmation, as written.
    const auto check = [&](QWidget* row, const std::string& ssid, const char* button) {
        // Stops this one check and returns to the test, which then goes on with the next name.
        ASSERT_NE(row, nullptr) << ssid;
        auto* name = row->findChild<QLabel*>("library.row.name");
        EXPECT_EQ(name->text().toStdString(), ssid);
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        // The tool tip is read as rich text, so the name has to be escaped in it. Parsing it back
        // must give the name as written; an unescaped "<b>x</b>" would come out as "x".
        EXPECT_EQ(QTextDocumentFragment::fromHtml(name->toolTip()).toPlainText().toStdString(), ssid);
        row->findChild<QPushButton*>(button)->click();
        auto* box = library.confirmation();
        ASSERT_NE(box, nullptr);
        // This is the object name Qt itself gives the label with a message box's informative text.
        // The network's name is shown there, apart from the question.
        auto* message = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text().toStdString(), ssid);
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        // Refusing leaves the controller unchanged and closes the question, so the next name can
        // open its own.
        box->reject();
        settle();
    };
    for (const auto& ssid : odd) {
        check(row(library, ssid), ssid, "library.row.connectAndVerify");
    }

    WiFiPreferences preferences = controller->preferences();
    for (const auto& ssid : odd) {
        // Verifying and starring both names moves them to starred rows, so the same check can run
        // on the other kind of row, with the question about removing the star.
        preferences.verify(ssid, ssid);
        preferences.setStar(ssid, true);
    }
    controller->setPreferences(preferences);
    settle();
    for (const auto& ssid : odd) {
        check(starredRow(library, ssid), ssid, "library.row.unstar");
    }

    controller->setVerificationMessage(std::string("Verified · <b>x</b>"));
    // The message contains a network's name, so its label needs the same plain-text treatment as
    // the rows.
    EXPECT_EQ(find<QLabel>(library, "library.message")->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>(library, "library.message")->text(), "Verified · <b>x</b>");
}

TEST_F(LibraryTest, AStarredNetworkWithoutItsPasswordOffersTheMissingPasswordButton)
{
    // Nearby, personal and without a stored password: the last of these decides, as in the
    // PasswordControl table.
    controller->setNearby({"Lab"});
    controller->setPersonalNetworks({"Lab"});
    controller->setMissingPasswords({"Lab"});
    WiFiLibrary library(controller.get());
    auto* button = starredRow(library, "Lab")->findChild<MissingPasswordButton*>("missingPassword");
    ASSERT_NE(button, nullptr);
    // The row already names its network, so the button does without it here, while the card's
    // button has to say which network it means.
    EXPECT_EQ(button->shownText(), "Wi-Fi password required");
    // The button replaces the ordinary password control; two ways to the same sheet in one row
    // would be confusing.
    EXPECT_EQ(starredRow(library, "Lab")->findChild<QPushButton*>("library.row.password"), nullptr);
    button->click();
    ASSERT_TRUE(controller->passwordTarget());
    EXPECT_EQ(controller->passwordTarget()->id, "Lab");

    // Visible and open: no control at all.
    controller->setPersonalNetworks({});
    // "Lab" is still nearby and is now neither personal nor missing a password. Both controls have
    // to disappear, and the row is looked up anew after the rebuild.
    controller->setMissingPasswords({});
    settle();
    EXPECT_EQ(starredRow(library, "Lab")->findChild<QWidget*>("missingPassword"), nullptr);
    EXPECT_EQ(starredRow(library, "Lab")->findChild<QWidget*>("library.row.password"), nullptr);
}

}  // namespace
}  // namespace tovrin
