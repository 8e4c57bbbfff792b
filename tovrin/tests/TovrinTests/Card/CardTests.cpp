// The card under the tray icon, on the offscreen platform: controls are
// found by object name, pressed and keyed, and what they show is read back
// through the widgets and QAccessible.

#include "WidgetTesting.hpp"
#include "DBusTestSupport.hpp"
#include "WiFiPreferencesTesting.hpp"
#include "Pixels.hpp"
#include "X11Child.hpp"

#include "Common/Eventually.hpp"

#include "Tovrin/Card/AgentCard.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/DesktopSettings.hpp"
#include "Tovrin/Look/ModePicker.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/Look/QuickSettingPicker.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Card/WakeControls.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/PlatformObservations.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <QAccessible>
#include <QComboBox>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace tovrin;
using namespace std::chrono_literals;

namespace {

using tovrin::testing::qs;

// A child that is not found is reported by name, but the null pointer still goes back to the
// caller, so a test that chains a call onto the result relies on the widget being there. To check
// that a widget is absent, call `findChild` directly, as the task-row test does: this helper would
// record a failure.
template <typename T>
T* find(QWidget& root, const char* name)
{
    // The search goes down through nested children and needs both the name and the type to match,
    // so a widget that keeps its object name but changes class is no longer found.
    auto* found = root.findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// A model whose requests are written down and not carried out. Pressing a control adds to `modes`
// or `durations` while the model stays as it was, which lets a test tell what a control asks for
// from what it shows. The callbacks hold `this`, so a Card must stay where it was made.
struct Card {
    // Settings kept in memory and new for each Card, so nothing one test stores reaches the next.
    CardModel model{std::make_shared<InMemoryUserDefaults>()};
    std::vector<AwakeMode> modes;
    std::vector<KeepDuration> durations;
    Card()
    {
        model.onSelectMode = [this](AwakeMode mode) { modes.push_back(mode); };
        model.onSelectDuration = [this](KeepDuration duration) { durations.push_back(duration); };
    }
};

// Gives the Wi-Fi controller a process list that is present but empty, which is a different answer
// from `std::nullopt`. Cards built with it do not depend on what runs on the machine.
class NoProcesses final : public ProcessInspector {
public:
    std::optional<Listing> userProcesses() override { return Listing{}; }
    ExecutablePath executablePath(int) override { return {}; }
};

// A few rounds of events: layout requests and queued height changes land.
void processEventsUntilIdle()
{
    // One round is not enough, since handling a layout request may post further events. The number
    // of rounds is fixed so that a layout that keeps posting cannot hang the test;
    // `settlesFittingItsContent` is what detects that.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        // `processEvents` called by hand does not carry out `deleteLater`, so deferred deletions
        // are sent explicitly; otherwise replaced widgets could still be found as children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A fixed moment, 50 × 365 days after the clock's epoch. Ages and deadlines counted from it are
// exact however slowly the test runs, and taking 75 minutes off it stays well after the epoch.
const WallClock::time_point t0 = WallClock::time_point{} + std::chrono::hours(24 * 365 * 50);

}  // namespace

// Each row fills a model and checks the text and the dot twice over: through the header's static
// functions, and through a header widget built from the same model. The first row has the mode off
// and two scenes active, and the scenes decide both the text and the colour.
TEST(PanelHeader, StatusTextAndDotFollowScenesThenTheMode)
{
    const QPalette palette = lightPalette();
    // The reference green is taken from the header itself, for a model that is plainly keeping
    // awake, so the rows check which states share that colour and not its exact value. The model
    // is static because the lambda hands out a reference to it that must outlive the call.
    const QColor green = PanelHeader::statusDotColor([] {
        static CardModel m(std::make_shared<InMemoryUserDefaults>());
        m.setMode(AwakeMode::always);
        return std::cref(m);
    }(), palette);
    const QColor secondary = CardLook::secondary(palette);
    struct Case {
        const char* what;
        std::vector<std::string> scenes;
        AwakeMode mode;
        std::optional<std::string> remaining;
        AgentActivityUI activity;
        QString text;
        QColor dot;
    };
    // The grey dots differ only in strength: 1.0 while waiting for agents, 0.6 when agents cannot
    // be watched, 0.5 when the mode is off.
    auto faded = [&](double opacity) {
        return CardLook::withOpacity(secondary, opacity);
    };
    // The four agent rows expect the same text, so there the dot alone tells the activities apart:
    // running and grace are green, standby and unavailable are grey.
    const std::vector<Case> cases{
        {"scenes win over off", {"Office", "Desk"}, AwakeMode::off, {}, AgentActivityUI::standby(),
         "Office · Desk · Keeping system awake", green},
        {"off", {}, AwakeMode::off, {}, AgentActivityUI::standby(), qs(Strings::text("panel.status.off")), faded(0.5)},
        {"agents running", {}, AwakeMode::agentOnly, {}, AgentActivityUI::running({{"a:1", "Pi", t0}}),
         qs(Strings::text("panel.status.agentMode")), green},
        {"agents grace", {}, AwakeMode::agentOnly, {}, AgentActivityUI::grace(t0, 300),
         qs(Strings::text("panel.status.agentMode")), green},
        {"agents standby", {}, AwakeMode::agentOnly, {}, AgentActivityUI::standby(),
         qs(Strings::text("panel.status.agentMode")), faded(1.0)},
        {"agents unavailable", {}, AwakeMode::agentOnly, {}, AgentActivityUI::unavailable(),
         qs(Strings::text("panel.status.agentMode")), faded(0.6)},
        {"always with countdown", {}, AwakeMode::always, "01:02:03", AgentActivityUI::standby(),
         qs(Strings::format("panel.status.remaining", {std::string("01:02:03")})), green},
        {"always indefinite", {}, AwakeMode::always, {}, AgentActivityUI::standby(),
         qs(Strings::text("panel.status.indefinite")), green},
    };
    // The header is made after the model is filled, so its first drawing is what is tested here,
    // not its reaction to a later change.
    for (const auto& c : cases) {
        CardModel model(std::make_shared<InMemoryUserDefaults>());
        model.setSceneWakeSources(c.scenes);
        model.setMode(c.mode);
        model.setRemainingText(c.remaining);
        model.setAgentActivity(c.activity);
        EXPECT_EQ(PanelHeader::statusText(model), c.text) << c.what;
        // Compared as `rgba()` values, because QColor's own equality also looks at the colour
        // model and at finer component values, and could call two colours different that paint the
        // same.
        EXPECT_EQ(PanelHeader::statusDotColor(model, palette).rgba(), c.dot.rgba()) << c.what;

        PanelHeader header(model, nullptr);
        EXPECT_EQ(find<QLabel>(header, "panel.header.status")->text(), c.text) << c.what;
        // The header keeps the name of its symbol in a dynamic property, so the choice of cup can
        // be read without comparing pixels. The filled cup goes with `isHoldingAwake()`.
        EXPECT_EQ(find<QLabel>(header, "panel.header.symbol")->property("symbol").toString(),
                  model.isHoldingAwake() ? "cup.and.saucer.fill" : "cup.and.saucer")
            << c.what;
    }
    // The countdown text really has a placeholder to fill. Without one, the "always with
    // countdown" row would pass with the time left out of the text.
    EXPECT_NE(qs(Strings::text("panel.status.remaining")).count("%@"), 0);
}

// The widget's own clock follows the same rules as the one in AgentCardRules. 36005 s is 600
// minutes and 5 seconds, so it reads "600:05", and 299.999 is still cut to "4:59".
TEST(AgentCard, ClocksAreCutToWholeSecondsAndNeverWrapIntoHours)
{
    const std::vector<std::pair<double, QString>> cases{
        {75 * 60, "75:00"}, {59, "0:59"}, {299.4, "4:59"}, {299.999, "4:59"}, {0, "0:00"}, {-12, "0:00"},
        {3600 * 10 + 5, "600:05"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(AgentCard::clock(seconds), text) << seconds;
    }
}

// The card keeps the order of the list it is given and does not sort. The ages here are
// deliberately out of order: the second row is the 59-second task although the four-minute one
// after it is older. The title counts all five tasks while three rows are shown.
TEST(AgentCard, RunningListsTheFirstThreeAndCountsAll)
{
    AgentCard card;
    // The clock is fixed at `t0`, so an age of 75 minutes is exactly "75:00" whatever time passes
    // between making the tasks and reading the labels.
    card.setClock([] { return t0; });
    std::vector<RunningTask> tasks;
    const std::vector<std::chrono::seconds> ages{75min, 59s, 4min, 3min, 1s};
    for (std::size_t i = 0; i < ages.size(); ++i) {
        tasks.push_back({"claude:" + std::to_string(i), "Claude Code", t0 - ages[i]});
    }
    card.setActivity(AgentActivityUI::running(tasks));
    EXPECT_EQ(find<QLabel>(card, "agent.title")->text(), qs(Strings::format("panel.agent.running", {std::int64_t{5}})));
    EXPECT_EQ(find<QLabel>(card, "agent.task.0")->text(), "Claude Code  75:00");
    EXPECT_EQ(find<QLabel>(card, "agent.task.1")->text(), "Claude Code  0:59");
    // `findChild` is used directly for these two because the second is expected to be null.
    EXPECT_NE(card.findChild<QLabel*>("agent.task.2"), nullptr);
    EXPECT_EQ(card.findChild<QLabel*>("agent.task.3"), nullptr);
}

TEST(AgentCard, GraceLineAndBarRunDownAndStopAtZero)
{
    AgentCard card;
    // Starting 0.3 s into a grace of 300 s leaves 299.7 s: the label cuts that to 4:59, and the
    // bar stands at 0.999, just short of full.
    auto now = t0 + 300ms;
    // The clock reads `now` by reference, so the test moves time by assigning to it. The card sees
    // the new time when it next looks, which is what `tick()` makes it do.
    card.setClock([&now] { return now; });
    card.setActivity(AgentActivityUI::grace(t0 + 5min, 300));
    const QString title = qs(Strings::text("panel.agent.grace"));
    EXPECT_EQ(find<QLabel>(card, "agent.title")->text(), title + " · 4:59");
    auto* bar = find<GraceBar>(card, "agent.graceBar");
    EXPECT_GT(bar->fraction(), 0.99);
    EXPECT_LT(bar->fraction(), 1.0);

    now = t0 + 6min;
    // One minute past the end both the label and the bar stop at zero instead of running negative.
    // The bar is the same widget as before: a tick updates it in place, so the pointer found
    // earlier stays good.
    card.tick();
    EXPECT_EQ(find<QLabel>(card, "agent.title")->text(), title + " · 0:00");
    EXPECT_EQ(bar->fraction(), 0.0);

    // The two edges of the fraction: a total of zero gives 0 instead of dividing by it, and 300 s
    // left of a total of 60 s, which would be 5.0, is held at 1.0.
    EXPECT_EQ(AgentCard::graceFraction({t0 + 5min, 0}, t0), 0.0);
    EXPECT_EQ(AgentCard::graceFraction({t0 + 5min, 60}, t0), 1.0);
}

TEST(AgentCard, OnlyARunningDotIsGreenAndPulsesUnlessMotionIsReduced)
{
    const QPalette palette = lightPalette();
    // Grace and unavailable look alike while standby stands apart, so a paused watch cannot be
    // mistaken for one that waits.
    EXPECT_EQ(AgentCard::dotColor(AgentActivityUI::grace(t0, 5), palette),
              AgentCard::dotColor(AgentActivityUI::unavailable(), palette));
    EXPECT_NE(AgentCard::dotColor(AgentActivityUI::standby(), palette),
              AgentCard::dotColor(AgentActivityUI::unavailable(), palette));

    // The same steps with motion allowed and reduced: the pulse runs in the first round only.
    // Changing to standby stops it at once, with no events processed in between.
    for (const bool reduce : {false, true}) {
        AgentCard card;
        card.setReduceMotion(reduce);
        card.setActivity(AgentActivityUI::running({{"pi:1", "Pi", t0}}));
        // The card is shown before the pulse is read, so the dot is in the state a user would see
        // it in.
        card.show();
        auto* dot = find<AgentDot>(card, "agent.dot");
        EXPECT_EQ(dot->pulseRunning(), !reduce) << reduce;
        card.setActivity(AgentActivityUI::standby());
        EXPECT_FALSE(dot->pulseRunning());
        card.hide();
    }
}

// Pressing a button or moving with an arrow makes a request through `onSelectMode`, and the
// selected look changes only when the model's mode does. As Card only records requests, the "off"
// button keeps its look here until `setMode` is called near the end.
TEST(ModePicker, PressesAndArrowsCallSelectOnceAndTheSelectionFollowsOnlyTheModel)
{
    Card c;
    WakeControls wake(c.model);
    wake.show();
    wake.activateWindow();
    // Key presses and focus checks need an active window, and activation arrives through the event
    // loop, so nothing is sent before it has come.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wake, tovrin::testing::generousMilliseconds));
    auto* off = find<ModeButton>(wake, "wake.mode.off");
    auto* agents = find<ModeButton>(wake, "wake.mode.agentOnly");
    auto* always = find<ModeButton>(wake, "wake.mode.always");

    QTest::mouseClick(always, Qt::LeftButton);
    // One click makes exactly one request, and the button pressed does not check itself: "off"
    // still has the selected look.
    EXPECT_EQ(c.modes, std::vector<AwakeMode>{AwakeMode::always});
    EXPECT_TRUE(off->selectedLook());
    EXPECT_FALSE(always->isChecked());

    // The already chosen mode is still reported.
    QTest::mouseClick(off, Qt::LeftButton);
    // Choosing the mode that is already selected is passed on too. The picker leaves it to the
    // receiver to decide whether anything has to happen.
    EXPECT_EQ(c.modes.back(), AwakeMode::off);

    c.modes.clear();
    // No focus in the row: arrows reach nothing.
    QTest::keyClick(&wake, Qt::Key_Right);
    EXPECT_TRUE(c.modes.empty());

    off->setFocus();
    // "Off" is the first option, so Left has nowhere to go and does not wrap to the last one; Up
    // and Down do nothing in this horizontal row.
    QTest::keyClick(off, Qt::Key_Left);
    QTest::keyClick(off, Qt::Key_Up);
    QTest::keyClick(off, Qt::Key_Down);
    EXPECT_TRUE(c.modes.empty());
    // Right asks for the neighbour and takes the focus there, while the selection stays on "off"
    // until the model agrees. Focus and selection can therefore sit on different buttons.
    QTest::keyClick(off, Qt::Key_Right);
    EXPECT_EQ(c.modes, std::vector<AwakeMode>{AwakeMode::agentOnly});
    EXPECT_TRUE(agents->hasFocus());
    EXPECT_TRUE(off->selectedLook());

    // The other end of the row: Right on the last option makes no request and leaves the focus
    // where it is.
    always->setFocus();
    c.modes.clear();
    QTest::keyClick(always, Qt::Key_Right);
    EXPECT_TRUE(c.modes.empty());
    EXPECT_TRUE(always->hasFocus());

    // The only step in this test that moves the selection, and it comes from the model.
    c.model.setMode(AwakeMode::agentOnly);
    EXPECT_TRUE(agents->selectedLook());
    EXPECT_FALSE(off->selectedLook());
}

// The frame depends on how the focus arrived, not just on where it is. The steps give focus by
// click, by program, by Tab and by arrow, then click again, and check that only the two keyboard
// ways show the frame.
TEST(ModePicker, TheFocusFrameShowsOnlyWhileTheKeyboardMovesFocus)
{
    Card c;
    // The model stays on "always" throughout, so the buttons clicked and focused first are not the
    // selected one, and a frame on them would appear beside the selection.
    c.model.setMode(AwakeMode::always);
    WakeControls wake(c.model);
    wake.show();
    wake.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wake, tovrin::testing::generousMilliseconds));
    auto* off = find<ModeButton>(wake, "wake.mode.off");
    auto* agents = find<ModeButton>(wake, "wake.mode.agentOnly");
    auto* always = find<ModeButton>(wake, "wake.mode.always");

    // A click leaves focus on the button it pressed: no frame beside the selection.
    QTest::mouseClick(off, Qt::LeftButton);
    ASSERT_TRUE(off->hasFocus());
    EXPECT_FALSE(off->showsFocusFrame());
    // Focus given by the program (the card opening) shows none either.
    agents->setFocus(Qt::PopupFocusReason);
    // `agents` does have the focus here; the reason given with it is what keeps the frame away.
    EXPECT_FALSE(agents->showsFocusFrame());

    // The keyboard moving focus shows it, on the focused button only.
    QTest::keyClick(agents, Qt::Key_Tab);
    // Tab steps from one option to the next inside the row, so the row is not a single tab stop.
    ASSERT_TRUE(always->hasFocus());
    EXPECT_TRUE(always->showsFocusFrame());
    EXPECT_FALSE(off->showsFocusFrame());
    // An arrow counts as the keyboard too: the frame goes with the focus from "always" to
    // "agentOnly".
    QTest::keyClick(always, Qt::Key_Left);
    EXPECT_TRUE(agents->showsFocusFrame());

    // Until the mouse is pressed again.
    QTest::mouseClick(always, Qt::LeftButton);
    EXPECT_FALSE(always->showsFocusFrame());
}

// What a screen reader is told has to agree with what is drawn. The group has a name of its own,
// each button has its label as name, and the checked state marks the selected option even though
// no checkmark is drawn by default.
TEST(ModePicker, AccessibleNamesCheckedStatesAndTheCheckmark)
{
    ModePicker picker("Keep awake", {{"a", "One", "power"}, {"b", "Two", "terminal"}});
    picker.setSelected(1);
    picker.show();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&picker)->text(QAccessible::Name), "Keep awake");
    for (int i = 0; i < 2; ++i) {
        auto* access = QAccessible::queryAccessibleInterface(picker.button(i));
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(access->text(QAccessible::Name), i == 0 ? "One" : "Two");
        // `checked` is a one-bit field, so it is turned into a bool before it is compared with the
        // expected one.
        EXPECT_EQ(access->state().checked != 0, i == 1) << i;
        EXPECT_FALSE(picker.button(i)->showsCheckmark());
    }
    // With colour no longer enough to tell the options apart, the selected one gets a checkmark as
    // a second sign; the other stays without.
    picker.setDifferentiateWithoutColor(true);
    EXPECT_FALSE(picker.button(0)->showsCheckmark());
    EXPECT_TRUE(picker.button(1)->showsCheckmark());

    // An index beyond the two options selects neither: no button is reported as checked, and the
    // checkmark goes although the setting for it is still on.
    picker.setSelected(7);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(QAccessible::queryAccessibleInterface(picker.button(i))->state().checked, 0u) << i;
        EXPECT_FALSE(picker.button(i)->showsCheckmark());
    }
}

// The checkmark follows the desktop's own high-contrast setting, read from a
// settings portal on a private session bus: the portable key first, then
// GNOME's switch and theme; nothing said, no portal, no checkmark.
TEST(ModePicker, TheCheckmarkFollowsTheDesktopsHighContrastSetting)
{
    using namespace tovrin::dbustesting;
    using State = DesktopContrast::State;
    // One value held by the portal: its namespace, its key and the value, in the order that
    // `SettingsPortal::change` takes them.
    struct Setting {
        QString group;
        QString key;
        QVariant value;
    };
    const QString portable = "org.freedesktop.appearance";
    const QString gnomeSwitch = "org.gnome.desktop.a11y.interface";
    const QString gnomeTheme = "org.gnome.desktop.interface";
    struct Case {
        const char* what;
        // Without a portal nothing owns the service's name on the bus, which must lead to
        // `unavailable`, the same state as a portal that holds none of the keys.
        bool portal;
        std::vector<Setting> settings;
        State expected;
        bool old = false;  // a portal from before ReadOne
    };
    // The rows fix the order of the sources. In the second, the portable key says 0 while GNOME's
    // switch is on, and the answer is off: a source that answers ends the search, even when its
    // answer is no. Later sources count only when the earlier ones hold nothing.
    const std::vector<Case> cases{
        {"the portable key asks for high contrast", true, {{portable, "contrast", QVariant::fromValue(1u)}}, State::on},
        {"the portable key decides before GNOME's", true,
         {{portable, "contrast", QVariant::fromValue(0u)}, {gnomeSwitch, "high-contrast", true}}, State::off},
        {"GNOME's switch", true, {{gnomeSwitch, "high-contrast", true}}, State::on},
        {"GNOME's high-contrast theme", true, {{gnomeTheme, "gtk-theme", QString("HighContrastInverse")}}, State::on},
        {"an ordinary theme", true, {{gnomeTheme, "gtk-theme", QString("Adwaita")}}, State::off},
        {"a portal that says nothing of it", true, {}, State::unavailable},
        {"no portal", false, {}, State::unavailable},
        {"a portal from before ReadOne", true, {{portable, "contrast", QVariant::fromValue(1u)}}, State::on, true},
    };
    for (const auto& c : cases) {
        // Every row gets a bus of its own, so neither a portal nor a setting from the row before
        // can answer.
        PrivateBus bus(false);
        ASSERT_TRUE(bus.isConnected());
        std::optional<SettingsPortal> portal;
        if (c.portal) {
            portal.emplace(bus);
            ASSERT_TRUE(portal->started()) << c.what;
        }
        // Uses the portal without checking that there is one. The row with no portal has no
        // settings and expects `unavailable`, so neither the loop below nor the later change runs
        // for it.
        const auto change = [&portal](const Setting& setting) {
            return portal->change(setting.group, setting.key, setting.value);
        };
        for (const auto& setting : c.settings) {
            ASSERT_TRUE(change(setting)) << c.what;
        }
        // The portal is made old after its settings are in place and before anything reads them,
        // so the first read already meets a portal without ReadOne.
        if (c.old) {
            ASSERT_TRUE(portal->beOld()) << c.what;
        }
        // The setting is followed before the picker exists, as in a program that sets up its look
        // before its windows, and it becomes the one `current()` returns. The picker below is not
        // told about it; it finds the setting by itself.
        DesktopContrast::follow(bus.connection());
        ModePicker picker("Keep awake", {{"a", "One", "power"}, {"b", "Two", "terminal"}});
        picker.setSelected(1);
        picker.resize(240, 60);
        picker.show();
        DesktopContrast* contrast = DesktopContrast::current();
        ASSERT_NE(contrast, nullptr);
        // Reading the portal is asynchronous and may take several calls, one source after another.
        // While they run the state is `asking`, so nothing can be said about the result before
        // that has passed.
        ASSERT_TRUE(tovrin::testing::eventually([&] { return contrast->state() != State::asking; })) << c.what;
        EXPECT_EQ(contrast->state(), c.expected) << c.what;
        // Only a clear "on" brings the checkmark: off and unavailable look the same to the user.
        EXPECT_EQ(picker.button(1)->showsCheckmark(), c.expected == State::on) << c.what;
        EXPECT_FALSE(picker.button(0)->showsCheckmark()) << c.what;
        // As drawn: the badge in the selected option's ink (white on its
        // blue), in its top-trailing corner; none on the other.
        const auto badgeDrawn = [&picker](int index) {
            // Checks the drawn pixels and not just the flag. The badge counts as drawn when at
            // least 6 pixels in its corner come within 80 of the ink colour; the tolerance leaves
            // room for smoothed edges. The ink depends on the selection, white on the selected
            // button and the primary text colour on another.
            ModeButton* button = picker.button(index);
            const QColor ink = index == picker.selected() ? QColor(Qt::white) : CardLook::primary(button->palette());
            return tovrin::testing::pixelsNear(tovrin::testing::drawn(*button), tovrin::testing::badgePlace(*button),
                                               ink, 80) >= 6;
        };
        EXPECT_EQ(badgeDrawn(1), c.expected == State::on) << c.what;
        EXPECT_FALSE(badgeDrawn(0)) << c.what;

        // Only the rows that end in "off" go on, as they have a deciding setting that can be
        // switched on. It is the first in the list: for "the portable key decides before GNOME's",
        // `contrast` goes from 0 to 1 and then back to 0, and the checkmark comes and goes with
        // it.
        if (c.portal && c.expected == State::off) {
            // Followed as the desktop changes, on and off again.
            const Setting& first = c.settings.front();
            // The value that means "on" depends on the key: 1 for `contrast`, true for GNOME's
            // switch, and a high-contrast theme name for `gtk-theme`.
            ASSERT_TRUE(change({first.group, first.key,
                                first.key == "contrast" ? QVariant::fromValue(1u)
                                : first.key == "high-contrast" ? QVariant(true)
                                                               : QVariant(QString("HighContrast"))}));
            EXPECT_TRUE(tovrin::testing::eventually([&] { return picker.button(1)->showsCheckmark(); })) << c.what;
            EXPECT_TRUE(badgeDrawn(1)) << c.what;
            // Putting the old value back must take the checkmark away again, so following does not
            // end after the first change.
            ASSERT_TRUE(change(first));
            EXPECT_TRUE(tovrin::testing::eventually([&] { return !picker.button(1)->showsCheckmark(); })) << c.what;
            EXPECT_FALSE(badgeDrawn(1)) << c.what;
        }
        // Removed before the bus it listens on goes out of scope, so that the next row starts
        // without a current setting. The picker is destroyed after it and has to cope with the
        // setting going first.
        delete DesktopContrast::current();
    }
}

// The running dot is still where the desktop asks for less motion, read
// from a settings portal on a private session bus: the portable key first,
// then the desktop's own switch (GNOME's, or KDE's animation speed on KDE);
// nothing said, no portal: the dot pulses. Changes are followed as they come.
TEST(AgentCard, TheRunningDotFollowsTheDesktopsReduceMotionSetting)
{
    using namespace tovrin::dbustesting;
    using State = DesktopMotion::State;
    struct Setting {
        QString group;
        QString key;
        QVariant value;
    };
    const QString portable = "org.freedesktop.appearance";
    const QString gnome = "org.gnome.desktop.interface";
    const QString kde = "org.kde.kdeglobals.KDE";
    // GNOME's key speaks of animations, not of reduced motion, so its sense is reversed: false
    // here means the state is `on`.
    const Setting gnomeOff{gnome, "enable-animations", false};
    const Setting gnomeOn{gnome, "enable-animations", true};
    // KDE gives a speed factor, and zero is the value that means no animation. The rows below show
    // that 0.5, 1.0 and 2.0 all count as motion allowed.
    const Setting kdeOff{kde, "AnimationDurationFactor", 0.0};
    struct Case {
        const char* what;
        bool portal;
        std::vector<Setting> settings;
        // The state of the setting "reduce motion": `on` means that the dot is still.
        State expected;
        // Changed to, then back: the deciding setting the other way.
        std::optional<Setting> flipped;
        // Put into `XDG_CURRENT_DESKTOP` for the row; it decides which desktop's own key is heard
        // first.
        const char* desktop = "GNOME";
        bool old = false;  // a portal from before ReadOne
    };
    // Two pairs of rows look at order. The portable key wins over GNOME's switch in the second
    // row. Further down, the same two values, GNOME's animations on and KDE's factor 0, give `on`
    // under KDE and `off` under GNOME, so the desktop's name alone turns the result. The factor
    // may also come as text, "0", and has to be read as a number.
    const std::vector<Case> cases{
        {"the portable key asks for reduced motion", true, {{portable, "reduced-motion", QVariant::fromValue(1u)}},
         State::on, Setting{portable, "reduced-motion", QVariant::fromValue(0u)}},
        {"the portable key decides before GNOME's", true,
         {{portable, "reduced-motion", QVariant::fromValue(0u)}, gnomeOff}, State::off,
         Setting{portable, "reduced-motion", QVariant::fromValue(1u)}},
        {"GNOME's animations off", true, {gnomeOff}, State::on, gnomeOn},
        {"GNOME's animations on", true, {gnomeOn}, State::off, gnomeOff},
        {"KDE's animations off", true, {kdeOff}, State::on, Setting{kde, "AnimationDurationFactor", 1.0}, "KDE"},
        {"KDE's factor as kdeglobals writes it", true, {{kde, "AnimationDurationFactor", QString("0")}}, State::on,
         Setting{kde, "AnimationDurationFactor", QString("0.5")}, "KDE"},
        {"KDE's slowed animations", true, {{kde, "AnimationDurationFactor", 2.0}}, State::off, kdeOff, "KDE"},
        {"on KDE its own factor decides before GNOME's switch", true, {gnomeOn, kdeOff}, State::on,
         Setting{kde, "AnimationDurationFactor", 1.0}, "KDE"},
        {"on GNOME its own switch decides before KDE's factor", true, {gnomeOn, kdeOff}, State::off, gnomeOff},
        {"a portal that says nothing of it", true, {}, State::unavailable, std::nullopt},
        {"no portal", false, {}, State::unavailable, std::nullopt},
        {"a portal from before ReadOne", true, {gnomeOff}, State::on, gnomeOn, "GNOME", true},
    };
    const QByteArray desktopBefore = qgetenv("XDG_CURRENT_DESKTOP");
    // Remembered separately, because `qgetenv` returns an empty array both for a variable that is
    // unset and for one that is set but empty, and the two must be restored differently.
    const bool hadDesktop = qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP");
    for (const auto& c : cases) {
        PrivateBus bus(false);
        ASSERT_TRUE(bus.isConnected());
        std::optional<SettingsPortal> portal;
        if (c.portal) {
            portal.emplace(bus);
            ASSERT_TRUE(portal->started()) << c.what;
            // The settings are in the portal before anything follows it, so the first state comes
            // from reading and not from an announced change.
            for (const auto& setting : c.settings) {
                ASSERT_TRUE(portal->change(setting.group, setting.key, setting.value)) << c.what;
            }
            if (c.old) {
                ASSERT_TRUE(portal->beOld()) << c.what;
            }
        }
        // Set before `follow`, which is where the desktop's name has to be known.
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        DesktopMotion::follow(bus.connection());
        DesktopMotion* motion = DesktopMotion::current();
        ASSERT_NE(motion, nullptr);
        AgentCard card;
        card.setActivity(AgentActivityUI::running({{"pi:1", "Pi", t0}}));
        card.show();
        auto* dot = find<AgentDot>(card, "agent.dot");
        ASSERT_TRUE(tovrin::testing::eventually([&] { return motion->state() != State::asking; })) << c.what;
        EXPECT_EQ(motion->state(), c.expected) << c.what;
        // The function used by the rest of the program must agree with the followed setting, not
        // just the dot.
        EXPECT_EQ(systemReduceMotion(), c.expected == State::on) << c.what;
        // The dot runs unless the state is `on`, so an unavailable setting leaves it pulsing.
        EXPECT_EQ(dot->pulseRunning(), c.expected != State::on) << c.what;

        // Rows in which no source answers have nothing to flip. In the others the deciding setting
        // is changed, and the comparison is turned round: a row that expects `on` now waits for
        // the dot to pulse.
        if (c.flipped) {
            // Followed as the desktop changes, and back again.
            ASSERT_TRUE(portal->change(c.flipped->group, c.flipped->key, c.flipped->value)) << c.what;
            EXPECT_TRUE(tovrin::testing::eventually([&] { return dot->pulseRunning() == (c.expected == State::on); }))
                << c.what;
            // Finds the row's original value of the flipped setting by namespace and key, as it
            // need not be the first one. In "on KDE its own factor decides before GNOME's switch"
            // the search passes over GNOME's entry and returns the factor 0.0, which is then put
            // back.
            const auto first = std::find_if(c.settings.begin(), c.settings.end(), [&](const Setting& setting) {
                return setting.group == c.flipped->group && setting.key == c.flipped->key;
            });
            ASSERT_NE(first, c.settings.end()) << c.what;
            ASSERT_TRUE(portal->change(first->group, first->key, first->value)) << c.what;
            EXPECT_TRUE(tovrin::testing::eventually([&] { return dot->pulseRunning() == (c.expected != State::on); }))
                << c.what;
        }
        card.hide();
        // The setting goes while its bus is still connected, and the next row, perhaps for another
        // desktop, makes its own.
        delete DesktopMotion::current();
    }
    // Later tests in this process see the variable as they would have without this one.
    if (hadDesktop) {
        qputenv("XDG_CURRENT_DESKTOP", desktopBefore);
    } else {
        qunsetenv("XDG_CURRENT_DESKTOP");
    }
}

// Every desktop setting Tovrin reads is followed while it runs, in a process
// that, like Tovrin at its start, has met none of D-Bus's types before it
// listens: the tests above share their process with earlier cases, whose
// replies teach Qt those types, and so passed while a fresh Tovrin heard no
// change at all.
TEST(DesktopSettings, EveryChangeIsFollowedFromTheStartOfAProcess)
{
    // This half starts the other: away from X11 it runs the DesktopSettingsX11 tests in a new
    // process on a private display. Inside that process the platform is X11, and the skip keeps it
    // from starting yet another.
    if (tovrin::testing::onX11()) {
        GTEST_SKIP() << "the run in a process of its own";
    }
    tovrin::testing::runOnPrivateX11Display("DesktopSettingsX11.*");
}

// Each change is made by another program (gdbus) and broadcast by the
// portal from its own connection, as a desktop does, both ways and back; a
// portal may also start after Tovrin, holding settings it never announces.
TEST(DesktopSettingsX11, EveryChangeIsFollowedWhileTheProgramRuns)
{
    // The matching guard: in the ordinary run, where earlier tests have already used D-Bus, the
    // case is skipped and left to the new process.
    if (!tovrin::testing::onX11()) {
        GTEST_SKIP() << "runs in a process of its own (on X11)";
    }
    using namespace tovrin::dbustesting;
    using State = DesktopSetting::State;
    // Which of the two settings a row is about, and with it which widget shows the result: the
    // agent card's dot for motion, the picker's checkmark for contrast.
    enum class Kind { motion, contrast };
    struct Case {
        const char* what;
        Kind kind;
        QString group;
        QString key;
        QVariant start;
        // What the start value means, spelled out per row because the keys differ in sense:
        // `reduced-motion` 1 is on, while `enable-animations` true is off.
        bool startOn;
        QVariant flipped;
        const char* desktop = "GNOME";
        // The portal starts after the setting is being followed, so its value has to be found by
        // asking again and not from a signal.
        bool portalLater = false;
    };
    const QString portable = "org.freedesktop.appearance";
    const QString gnome = "org.gnome.desktop.interface";
    const QString kde = "org.kde.kdeglobals.KDE";
    // For each kind of source the rows start from one value and flip it. Motion is covered in both
    // directions, as its desktop keys are reversed: `enable-animations` going from true to false
    // turns the setting on. In the last two rows the value held from the beginning is already
    // "on", so a late portal that was not read would show at once.
    const std::vector<Case> cases{
        {"reduced motion switched on", Kind::motion, portable, "reduced-motion", 0u, false, 1u},
        {"reduced motion switched off", Kind::motion, portable, "reduced-motion", 1u, true, 0u},
        {"GNOME's animations switched off", Kind::motion, gnome, "enable-animations", true, false, false},
        {"GNOME's animations switched on", Kind::motion, gnome, "enable-animations", false, true, true},
        {"KDE's animations switched off", Kind::motion, kde, "AnimationDurationFactor", 1.0, false, 0.0, "KDE"},
        {"KDE's animations switched on, as kdeglobals writes it", Kind::motion, kde, "AnimationDurationFactor",
         QString("0"), true, QString("1"), "KDE"},
        {"high contrast switched on", Kind::contrast, portable, "contrast", 0u, false, 1u},
        {"GNOME's high contrast switched on", Kind::contrast, "org.gnome.desktop.a11y.interface", "high-contrast",
         false, false, true},
        {"GNOME's high-contrast theme chosen", Kind::contrast, gnome, "gtk-theme", QString("Adwaita"), false,
         QString("HighContrast")},
        {"a portal that starts after Tovrin, animations off", Kind::motion, gnome, "enable-animations", false, true,
         true, "GNOME", true},
        {"a portal that starts after Tovrin, high contrast", Kind::contrast, portable, "contrast", 1u, true, 0u,
         "GNOME", true},
    };
    const QByteArray desktopBefore = qgetenv("XDG_CURRENT_DESKTOP");
    for (const auto& c : cases) {
        PrivateBus bus(false);
        ASSERT_TRUE(bus.isConnected()) << c.what;
        // The value is handed over when the portal is made, so it is held without having been
        // announced. The program can learn it only by reading.
        const std::vector<SettingsPortal::Held> held{{c.group, c.key, c.start}};
        std::optional<SettingsPortal> portal;
        if (!c.portalLater) {
            portal.emplace(bus, held);
            ASSERT_TRUE(portal->started()) << c.what;
        }
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        // Made after the setting is followed, as the program makes them.
        std::optional<AgentCard> card;
        std::optional<ModePicker> picker;
        DesktopSetting* setting = nullptr;
        // One question for both kinds, whether the widget shows the setting as on, so the steps
        // below need not know which widget it is.
        std::function<bool()> shownOn;
        if (c.kind == Kind::motion) {
            DesktopMotion::follow(bus.connection());
            setting = DesktopMotion::current();
            card.emplace();
            card->setActivity(AgentActivityUI::running({{"pi:1", "Pi", t0}}));
            card->show();
            auto* dot = find<AgentDot>(*card, "agent.dot");
            // Asks both the program-wide function and the dot, so "on" needs the two to agree. The
            // pointer to the dot stays good because the card lives to the end of the row.
            shownOn = [dot] { return systemReduceMotion() && !dot->pulseRunning(); };
        } else {
            DesktopContrast::follow(bus.connection());
            setting = DesktopContrast::current();
            picker.emplace("Keep awake", std::vector<ModePicker::Option>{{"a", "One", "power"}, {"b", "Two", "terminal"}});
            picker->setSelected(1);
            shownOn = [&picker] { return picker->button(1)->showsCheckmark(); };
        }
        ASSERT_NE(setting, nullptr) << c.what;
        // Waiting for `unavailable` first makes sure the setting has asked and found nothing. A
        // portal started any sooner might answer the first question, and the row would not test a
        // late start.
        if (c.portalLater) {
            ASSERT_TRUE(tovrin::testing::eventually([&] { return setting->state() == State::unavailable; })) << c.what;
            portal.emplace(bus, held);
            ASSERT_TRUE(portal->started()) << c.what;
        }
        // `unavailable` is excluded as well as `asking`, since a late portal has to bring the
        // setting out of that state.
        ASSERT_TRUE(tovrin::testing::eventually(
            [&] { return setting->state() != State::asking && setting->state() != State::unavailable; }))
            << c.what << ": what the portal holds is read";
        EXPECT_EQ(shownOn(), c.startOn) << c.what;
        // From here there and back again: the second change shows that the setting is still
        // listening after it has handled the first.
        ASSERT_TRUE(portal->change(c.group, c.key, c.flipped)) << c.what;
        EXPECT_TRUE(tovrin::testing::eventually([&] { return shownOn() == !c.startOn; })) << c.what << ": changed";
        ASSERT_TRUE(portal->change(c.group, c.key, c.start)) << c.what;
        EXPECT_TRUE(tovrin::testing::eventually([&] { return shownOn() == c.startOn; })) << c.what << ": back";
        // The same object that `current()` returned. It is deleted while its bus is open and
        // before the next row follows a new one.
        delete setting;
    }
    qputenv("XDG_CURRENT_DESKTOP", desktopBefore);
}

// A portal alive but answering its settings late or never (its Peer.Ping at
// once, as xdg-desktop-portal does while its backend is slow): each source is
// asked once while its answer is awaited, however often the portal answers
// its probe, and no reply it holds back piles up; a late answer is used when
// it comes, unless a change the portal announced since says otherwise; a
// portal that never answers is asked again once another takes its name.
struct SlowSettingsCase {
    // Also the name of the generated test, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    bool contrast;  // else motion (on GNOME)
    tovrin::dbustesting::SettingsPortal::Held held;
    bool old;  // a portal from before ReadOne: Read answers
    bool never;
    // Announced by the portal while the answer is awaited: it wins.
    std::optional<QVariant> changedTo;
    // What the portal is asked while its answer is awaited.
    int readOneCalls;
    // Counted over the whole wait, not per source. An old portal has one ReadOne call, which shows
    // that the method is absent, and then a Read for the portable key and another for GNOME's
    // switch: 1 and 2.
    int readCalls;
    // The state when nothing is announced meanwhile. Where `changedTo` is set, the test works out
    // the final state from that value instead: "contrastLateChangedMeanwhile" holds 0 and has
    // `off` here, but must end `on` after the change to 1.
    DesktopSetting::State expected;
};

// Found by GoogleTest through the type's namespace, so it must stay beside the struct. Failures
// then show the row's name instead of the raw bytes.
void PrintTo(const SlowSettingsCase& c, std::ostream* out) { *out << c.name; }

// Needs no set-up of its own: bus, portal and setting are made in the test, since how the portal
// behaves depends on the row.
class SlowSettingsPortal : public ::testing::TestWithParam<SlowSettingsCase> {};

TEST_P(SlowSettingsPortal, EachSourceIsAskedOnceAndALateAnswerIsUsed)
{
    using namespace tovrin::dbustesting;
    using State = DesktopSetting::State;
    const SlowSettingsCase& c = GetParam();
    // The method to hold back is the one that gives the answer: an old portal refuses ReadOne
    // straight away, so the delay has to be on Read.
    const QString method = c.old ? "Read" : "ReadOne";
    // Later than the settings' own limit of old (five seconds) and the first
    // probe after it, so a call asked again shows before the answer comes.
    constexpr int lateSeconds = 12;
    PrivateBus bus(false);
    ASSERT_TRUE(bus.isConnected());
    const std::vector<SettingsPortal::Held> held{{c.held.group, c.held.key, c.held.value}};
    std::optional<SettingsPortal> portal;
    // A single portal plays both parts: `late` holds its reply for twelve seconds, `never` for
    // good. In both, other calls are still answered, which is what makes the portal look alive.
    portal.emplace(bus, held, c.never ? Answering::never(method) : Answering::late(method, lateSeconds));
    ASSERT_TRUE(portal->started());
    if (c.old) {
        ASSERT_TRUE(portal->beOld());
    }
    // Made directly instead of through `follow`, so the test owns the setting and leaves the
    // program-wide one alone. For motion the desktop's name is passed in, so the environment need
    // not be changed.
    std::unique_ptr<DesktopSetting> setting;
    if (c.contrast) {
        setting = std::make_unique<DesktopContrast>(bus.connection());
    } else {
        setting = std::make_unique<DesktopMotion>(bus.connection(), "GNOME");
    }
    // The counters and the state as text for failure messages. It asks the portal anew at each
    // use, so a message gives the numbers at the moment of failure.
    const auto says = [&] {
        return std::string(c.name) + ": ReadOne " + std::to_string(portal->calls("ReadOne")) + ", Read " +
               std::to_string(portal->calls("Read")) + ", pending " + std::to_string(portal->pendingReplies()) +
               ", state " + std::to_string(static_cast<int>(setting->state()));
    };
    // The settled picture while an answer is awaited: the expected number of calls, and exactly
    // one reply held back. A key the portal does not hold is refused at once, so in rows with two
    // sources the one pending reply belongs to the second.
    const auto askedAsExpected = [&] {
        return portal->calls("ReadOne") == c.readOneCalls && portal->calls("Read") == c.readCalls &&
               portal->pendingReplies() == 1;
    };

    // First the calls have to arrive, then the picture must hold. The second check turns
    // `eventually` round: it would return true at the first deviation, so expecting false means
    // that nothing changed for the full 8 s. That is longer than the old limit of five seconds and
    // shorter than the twelve after which the answer comes.
    ASSERT_TRUE(tovrin::testing::eventually(askedAsExpected)) << says();
    // Late after a second, probed, answering the probe at once: a call sent
    // again, or another reply held, would show within this while.
    EXPECT_FALSE(tovrin::testing::eventually([&] { return !askedAsExpected() || setting->state() != State::asking; }, 8s)) << says();
    EXPECT_EQ(setting->state(), State::asking) << says();

    // Empty unless the row announces a change; then it holds the state that must win over the late
    // answer.
    std::optional<State> changed;
    if (c.changedTo) {
        ASSERT_TRUE(portal->change(c.held.group, c.held.key, *c.changedTo)) << says();
        // The setting itself is asked what the value means, so the test does not repeat the sense
        // of each key: `contrast` 1 gives true and so `on`, `reduced-motion` 0 gives false and so
        // `off`. A value without a meaning would count as off.
        changed = setting->meaning(c.held.group, c.held.key, *c.changedTo).value_or(false) ? State::on : State::off;
        EXPECT_TRUE(tovrin::testing::eventually([&] { return setting->state() == *changed; })) << says();
    }
    // The rows without an answer end in this branch. The first portal is still waiting with its
    // one reply; it has to be gone before the next can take over its name.
    if (c.never) {
        EXPECT_TRUE(askedAsExpected()) << says();
        // Another portal takes the name, answering at once: it is asked.
        portal.reset();
        // Made with the same held value but without a delay, and with ReadOne available even where
        // the first portal was old, so the setting also has to notice that the newer method is
        // back.
        portal.emplace(bus, held);
        ASSERT_TRUE(portal->started()) << says();
        EXPECT_TRUE(tovrin::testing::eventually([&] { return setting->state() == c.expected; })) << says();
        // There is no late answer to wait for, and the call counts in the row belong to the portal
        // that is gone.
        return;
    }
    // The late answer comes, and is the one the setting takes, unless the
    // portal announced a change since.
    EXPECT_TRUE(tovrin::testing::eventually([&] { return portal->pendingReplies() == 0 && setting->state() != State::asking; }, 60s))
        << says();
    // With a change announced, the late answer carries the older value and must not overwrite it.
    // In "motionLateChangedMeanwhile" the portal answers 1 after announcing 0, and the setting
    // stays off.
    EXPECT_EQ(setting->state(), changed.value_or(c.expected)) << says();
    // Still the same counts after the answer has come: it was used as it stood, without reading
    // again to confirm it.
    EXPECT_EQ(portal->calls("ReadOne"), c.readOneCalls) << says();
    EXPECT_EQ(portal->calls("Read"), c.readCalls) << says();
}

// Between them the rows cover both settings, ReadOne and the older Read, and an answer that is
// late, overtaken or absent. The late rows wait for at least the twelve seconds of delay, so each
// added row lengthens the run noticeably.
INSTANTIATE_TEST_SUITE_P(
    Portals, SlowSettingsPortal,
    ::testing::Values(
        // The portable key, the first source.
        SlowSettingsCase{"contrastLate", true, {"org.freedesktop.appearance", "contrast", 1u}, false, false,
                         std::nullopt, 1, 0, DesktopSetting::State::on},
        // GNOME's switch, after the portable key, which the portal does not hold.
        SlowSettingsCase{"motionLateFromAnOldPortal", false, {"org.gnome.desktop.interface", "enable-animations", false},
                         true, false, std::nullopt, 1, 2, DesktopSetting::State::on},
        SlowSettingsCase{"contrastLateChangedMeanwhile", true, {"org.freedesktop.appearance", "contrast", 0u}, false,
                         false, QVariant(1u), 1, 0, DesktopSetting::State::off},
        SlowSettingsCase{"motionLateChangedMeanwhile", false,
                         {"org.freedesktop.appearance", "reduced-motion", 1u}, false, false, QVariant(0u), 1, 0,
                         DesktopSetting::State::on},
        SlowSettingsCase{"contrastNever", true, {"org.gnome.desktop.a11y.interface", "high-contrast", true}, false,
                         true, std::nullopt, 2, 0, DesktopSetting::State::on},
        SlowSettingsCase{"motionNeverFromAnOldPortal", false,
                         {"org.gnome.desktop.interface", "enable-animations", false}, true, true, std::nullopt, 1, 2,
                         DesktopSetting::State::on}),
    [](const ::testing::TestParamInfo<SlowSettingsCase>& info) { return std::string(info.param.name); });

// The mode decides which part is visible: neither when off, the agent card in agent mode, the
// duration picker in "always". Both widgets exist from the start and are only hidden, which is why
// they can be looked up once here.
TEST(WakeControls, EachModeShowsItsOwnPartAndOnlyOnceTheModelChanges)
{
    Card c;
    WakeControls wake(c.model);
    wake.show();
    auto* agent = find<AgentCard>(wake, "agent.card");
    auto* duration = find<QuickSettingPicker>(wake, "wake.duration");
    EXPECT_FALSE(agent->isVisible());
    EXPECT_FALSE(duration->isVisible());

    // The click is only a request, and Card does not carry it out, so the agent card must stay
    // hidden.
    QTest::mouseClick(find<ModeButton>(wake, "wake.mode.agentOnly"), Qt::LeftButton);
    EXPECT_FALSE(agent->isVisible());
    // The activity is set while the agent card is hidden and before the mode brings it up, so this
    // also checks that a hidden card takes in its new state.
    c.model.setAgentActivity(AgentActivityUI::unavailable());
    c.model.setMode(AwakeMode::agentOnly);
    EXPECT_TRUE(agent->isVisible());
    EXPECT_EQ(find<QLabel>(wake, "agent.title")->text(), qs(Strings::text("panel.agent.unavailable")));

    // Going from one part to the other hides the first as well as showing the second, so the two
    // do not stack.
    c.model.setMode(AwakeMode::always);
    EXPECT_FALSE(agent->isVisible());
    EXPECT_TRUE(duration->isVisible());
}

// The menu follows the same rule as the mode picker: a choice is reported, and the shown entry
// changes with the model. The model is set up before the controls are made, so the first index
// comes from reading it.
TEST(WakeControls, TheDurationMenuListsLengthsThenUnlimitedAndWaitsForTheModel)
{
    Card c;
    c.model.setMode(AwakeMode::always);
    c.model.setSelectedDuration(KeepDuration::hour1);
    WakeControls wake(c.model);
    wake.show();
    auto* menu = find<QComboBox>(wake, "picker.menu");
    QStringList items;
    for (int i = 0; i < menu->count(); ++i) {
        items << menu->itemText(i);
    }
    EXPECT_EQ(items, (QStringList{"15 minutes", "30 minutes", "1 hour", "2 hours", "5 hours",
                                  qs(Strings::text("panel.duration.unlimited"))}));
    // The third entry, "1 hour", as the model was given `hour1`.
    EXPECT_EQ(menu->currentIndex(), 2);
    EXPECT_LE(menu->maximumWidth(), QuickSettingPicker::maximumMenuWidth);

    // `activated` is the signal a combo box sends for a user's choice and not for
    // `setCurrentIndex`. Index 4 is the fifth entry, "5 hours". Sending it by hand leaves the
    // box's index alone, and the menu must still say "1 hour" until the model takes the new
    // length.
    emit menu->activated(4);
    EXPECT_EQ(c.durations, std::vector<KeepDuration>{KeepDuration::hours5});
    EXPECT_EQ(menu->currentIndex(), 2);
    c.model.setSelectedDuration(KeepDuration::hours5);
    EXPECT_EQ(menu->currentIndex(), 4);

    // 5400 s is 90 minutes, so hours and minutes are both named, each with its own plural; 60 s
    // gives the singular.
    EXPECT_EQ(formatDuration(5400), "1 hour, 30 minutes");
    EXPECT_EQ(formatDuration(60), "1 minute");
}

TEST(QuickSettingPicker, AValueMatchingNoEntryShowsNone)
{
    QuickSettingPicker picker("Rules", "timer");
    picker.setChoices({"A", "B"});
    picker.setSelected(1);
    EXPECT_EQ(picker.menu()->currentIndex(), 1);
    // With -1 the combo box shows no entry, so a value that is not in the list is not passed off
    // as one that is. The entry chosen before does not linger.
    picker.setSelected(-1);
    EXPECT_EQ(picker.menu()->currentIndex(), -1);
    // The box takes its accessible name from the picker's title, so a screen reader can say what
    // it is for even when no entry is shown.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(picker.menu())->text(QAccessible::Name), "Rules");
}

TEST(CardView, HeightIsCappedByTheScreenAndScrollsBeyond)
{
    // A screen of 300 gives 320, the least the card is allowed; 1000 is used as it is; and when
    // the height is unknown the limit is 744.
    EXPECT_EQ(CardView::maximumHeight(300), 320);
    EXPECT_EQ(CardView::maximumHeight(std::nullopt), 744);
    EXPECT_EQ(CardView::maximumHeight(1000), 1000);

    Card c;
    c.model.setMode(AwakeMode::agentOnly);
    c.model.setAgentActivity(AgentActivityUI::running({{"a:1", "Pi", t0}, {"a:2", "Pi", t0}, {"a:3", "Pi", t0}}));
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    WiFiController wifi({defaults, std::make_shared<NoProcesses>(), std::make_shared<CapturingSystemLog>(), nullptr});
    auto platform = wifi.platform();
    // Repeated entries each get a row of their own, so three wake blocks with three agents each,
    // plus Wi-Fi, are certain to be taller than 320.
    platform.cards = {PlatformFeature::wake, PlatformFeature::wake, PlatformFeature::wake, PlatformFeature::wifi};
    wifi.setPlatform(platform);
    CardView view(c.model, &wifi, [] {});
    EXPECT_EQ(view.width(), CardView::cardWidth);

    // The height is read straight afterwards without running events, so a new screen height takes
    // effect within the call. 300 is raised to the least height of 320, and the content beyond
    // that scrolls.
    view.setScreenHeight([] { return std::optional<int>(300); });
    EXPECT_EQ(view.height(), 320);
    EXPECT_TRUE(view.scrolls());
    // An unknown height replaces the earlier one, and the limit goes back to 744 instead of
    // staying at 320.
    view.setScreenHeight([] { return std::optional<int>(); });
    EXPECT_LE(view.height(), 744);
}

namespace {

// A tray to dock into, and the pointer near the top left.
TrayDesktop plainTray()
{
    // `embeddedIconArea` and `iconPlaceArrives` are left unset, so these cards are placed by the
    // pointer alone.
    TrayDesktop desktop;
    desktop.trayAvailable = [] { return true; };
    desktop.cursor = [] { return QPoint(100, 10); };
    return desktop;
}

// Counts the layout requests a widget receives while it lives.
struct LayoutRequests final : QObject {
    // Qt drops an event filter by itself when the filter object is destroyed, so counting ends
    // with this object's scope and nothing has to be removed.
    explicit LayoutRequests(QWidget& watched) { watched.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The event is counted and then passed on. Returning true would swallow it, and the layout
        // under observation would stop working.
        count += event->type() == QEvent::LayoutRequest ? 1 : 0;
        return false;
    }
    int count = 0;
};

// The card in its popup is exactly as tall as its content: the header at the
// top margin, the footer at the bottom one, no scroll bar.
::testing::AssertionResult fitsItsContent(TrayCard& controller)
{
    // Measuring before the queued layout work has run would compare an old height with new
    // content.
    processEventsUntilIdle();
    CardView& view = *controller.panel();
    auto* scroll = view.findChild<QScrollArea*>("panel.scroll");
    auto* header = view.findChild<QWidget*>("panel.header");
    // The lower edge of the footer is taken from whichever button reaches further down, as the two
    // need not be equally tall.
    int footerBottom = 0;
    for (const char* name : {"panel.footer.open", "panel.footer.quit"}) {
        auto* button = view.findChild<QWidget*>(name);
        footerBottom = std::max(footerBottom, button->mapTo(&view, QPoint(0, button->height())).y());
    }
    const int headerTop = header->mapTo(&view, QPoint(0, 0)).y();
    // The bar and the card's own idea of scrolling are both asked, so neither can be on without
    // the other being noticed.
    if (scroll->verticalScrollBar()->isVisible() || view.scrolls()) {
        return ::testing::AssertionFailure() << "scrolls: card " << view.height() << " px";
    }
    // 16 is the margin above the header and below the footer. For a card of 400 px the footer must
    // end at 384: ending higher would mean empty space under it, ending lower would mean it is cut
    // off.
    if (headerTop != 16 || footerBottom + 16 != view.height()) {
        return ::testing::AssertionFailure() << "card " << view.height() << " px, header at " << headerTop
                                           << ", footer ends at " << footerBottom;
    }
    // The popup around the card must have taken on the same height. This reads the popover, so the
    // helper is for cards docked to a tray and not for the one in its own window.
    if (controller.popover()->height() != view.height()) {
        return ::testing::AssertionFailure() << "popup " << controller.popover()->height() << " px, card "
                                           << view.height();
    }
    return ::testing::AssertionSuccess();
}

// The card fits its content once the events of the change have run, and then
// rests: fitting the height asks for no new layout, or it would go on for ever.
::testing::AssertionResult settlesFittingItsContent(TrayCard& controller)
{
    // On failure the check is run once more to return its message, which says what did not fit;
    // `eventually` alone gives only a yes or no.
    if (!tovrin::testing::eventually([&] { return bool(fitsItsContent(controller)); }, 10s)) {
        return fitsItsContent(controller);
    }
    QWidget& content = *controller.panel()->findChild<QWidget*>("panel.content");
    int lastCount = 0;
    const bool rests = tovrin::testing::eventually([&] {
        // A new counter for each round, so the test looks for one full round without a request and
        // not for a total. Requests left over from the change itself are allowed to run out first.
        LayoutRequests requests(content);
        processEventsUntilIdle();
        lastCount = requests.count;
        return lastCount == 0;
    }, 10s);
    if (!rests) {
        return ::testing::AssertionFailure() << "still " << lastCount << " layout requests a round";
    }
    // Checked again after the rest, since the rounds in between could still have moved something.
    return fitsItsContent(controller);
}

}  // namespace

// The card's height must follow its content on two paths: a change while the card is open, and one
// made while it is closed and seen at the next opening. Each row shows the card and lets it
// settle, applies its change on one of the paths, and expects it to settle again at another
// height.
TEST(CardView, TheCardIsAsTallAsItsContentAfterChangesWhileHiddenAndWhileShown)
{
    using Cards = std::vector<PlatformFeature>;
    const auto oneAgent = AgentActivityUI::running({{"a:1", "Pi", t0}});
    const auto threeAgents =
        AgentActivityUI::running({{"a:1", "Pi", t0}, {"a:2", "Pi", t0}, {"a:3", "Pi", t0}});
    // `before` and `after` are the pinned cards, `setUp` and `change` the model's state at the
    // same two moments. A row may vary either or both; `nothing` fills the place of the one it
    // leaves alone.
    struct Case {
        const char* name;
        Cards before;
        std::function<void(CardModel&)> setUp;
        bool whileShown;
        Cards after;
        std::function<void(CardModel&)> change;
    };
    const auto nothing = [](CardModel&) {};
    // The inner lambda copies the activity, because it is stored in the row and called after this
    // one has returned.
    const auto agents = [](AgentActivityUI activity) {
        return [activity](CardModel& model) {
            model.setMode(AwakeMode::agentOnly);
            model.setAgentActivity(activity);
        };
    };
    // Sets the activity back as well as the mode, so no running agents stay behind in the model.
    const auto off = [](CardModel& model) {
        model.setMode(AwakeMode::off);
        model.setAgentActivity(AgentActivityUI::standby());
    };
    const Cards all{PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::tailscale};
    // The rows grow and shrink the card on both paths. Shrinking matters as much as growing: a
    // height that only ever rose would leave a gap under the footer.
    for (const Case& c : std::vector<Case>{
             {"wake pinned while closed", {}, nothing, false, {PlatformFeature::wake}, nothing},
             {"one agent started while closed", {PlatformFeature::wake}, nothing, false, {PlatformFeature::wake},
              agents(oneAgent)},
             {"agents stopped while closed", {PlatformFeature::wake}, agents(threeAgents), false,
              {PlatformFeature::wake}, off},
             {"wake, Wi-Fi and Tailscale pinned while closed", {}, nothing, false, all, nothing},
             {"wake, Wi-Fi and Tailscale pinned while open", {}, nothing, true, all, nothing},
             {"agents started while open", all, nothing, true, all, agents(threeAgents)},
             {"agents stopped while open", all, agents(threeAgents), true, all, off},
             {"cards unpinned while open", all, agents(oneAgent), true, {}, nothing},
         }) {
        SCOPED_TRACE(c.name);
        Card card;
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        WiFiController wifi({defaults, std::make_shared<NoProcesses>(), std::make_shared<CapturingSystemLog>(), nullptr});
        auto platform = wifi.platform();
        // All three features are switched on from the start, so in these rows pinning alone adds
        // and removes blocks.
        platform.plugins = {PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::tailscale};
        platform.cards = c.before;
        wifi.setPlatform(platform);
        c.setUp(card.model);
        const TrayDesktop desktop = plainTray();
        // Declared last, so it is destroyed before the model, the Wi-Fi controller and the desktop
        // it works with.
        TrayCard controller(card.model, &wifi, [] {}, desktop);
        controller.showCard();
        ASSERT_TRUE(settlesFittingItsContent(controller)) << "before the change";
        const int before = controller.panel()->height();
        // The card is open at this point, so toggling closes it. The assertion makes sure that the
        // change really happens on the hidden path.
        if (!c.whileShown) {
            controller.togglePopover();
            ASSERT_FALSE(controller.popover()->isVisible());
        }
        platform.cards = c.after;
        wifi.setPlatform(platform);
        c.change(card.model);
        // The events run while the card is still closed, so whatever the hidden card queued is
        // done before it opens, as it would be in a program where time passes in between.
        if (!c.whileShown) {
            processEventsUntilIdle();
            controller.showCard();
        }
        EXPECT_TRUE(settlesFittingItsContent(controller)) << "after the change";
        // Guards the test itself: if the change left the height as it was, a card that did not
        // react at all would pass.
        EXPECT_NE(controller.panel()->height(), before) << "the change must change the content's height";
    }
}

TEST(CardView, ACardThatGrewWhileClosedOpensAsTallAsItsContentWithoutAScrollBar)
{
    // While closed the card grows by the Wi-Fi block and is rebuilt in the
    // other appearance; opened, its content must be laid out at the card's
    // full width. Should a scroll bar show for a moment, the narrower content
    // wraps and stacks taller than the card measured, and the bar stays. How
    // much narrower matters only where a row is about to wrap or stack, so the
    // rule set's name walks the Wi-Fi block's row across that width.
    captureSystemAppearance();
    // From one to 24 letters, so that one of the names puts the row right at the point where it
    // wraps, whatever font the machine has. For other lengths a narrower layout would happen to be
    // just as tall and the check would say nothing.
    for (std::size_t length = 1; length <= 24; ++length) {
        const std::string setName(length, 'D');
        SCOPED_TRACE(setName);
        Card card;
        card.model.setMode(AwakeMode::agentOnly);
        card.model.setAgentActivity(AgentActivityUI::standby());
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        auto preferences = tovrin::testing::officeRules(WiFiMode::waitForAgent, {"Home", "Cafe"});
        preferences.sets[0].name = setName;
        // Stored before the Wi-Fi controller is made on the same settings, so the rules with the
        // long name are there from its start.
        tovrin::testing::storePreferences(*defaults, preferences);
        WiFiController wifi({defaults, std::make_shared<NoProcesses>(), std::make_shared<CapturingSystemLog>(), nullptr});
        auto platform = wifi.platform();
        // Wi-Fi is neither switched on nor pinned yet, so its block is one the hidden card has not
        // laid out when it is added below.
        platform.plugins = {PlatformFeature::wake, PlatformFeature::tailscale};
        platform.cards = {PlatformFeature::wake, PlatformFeature::tailscale};
        wifi.setPlatform(platform);
        const TrayDesktop desktop = plainTray();
        TrayCard controller(card.model, &wifi, [] {}, desktop);
        controller.showCard();
        ASSERT_TRUE(settlesFittingItsContent(controller)) << "before Wi-Fi is pinned";
        controller.togglePopover();

        // The feature has to be switched on as well as pinned, and both changes go in with a
        // single `setPlatform`.
        platform.plugins.insert(PlatformFeature::wifi);
        platform.cards.push_back(PlatformFeature::wifi);
        wifi.setPlatform(platform);
        processEventsUntilIdle();
        // The appearance changes after the new block is in and while the card is closed, so the
        // rebuilt content has not yet been measured on screen when the card opens.
        apply(AppAppearance::dark);
        processEventsUntilIdle();
        controller.showCard();
        EXPECT_TRUE(settlesFittingItsContent(controller)) << "dark";

        // The same once more in the light appearance, this time with the Wi-Fi block already
        // there, so the change of look is the only one.
        controller.togglePopover();
        apply(AppAppearance::light);
        processEventsUntilIdle();
        controller.showCard();
        EXPECT_TRUE(settlesFittingItsContent(controller)) << "light";
        // The appearance belongs to the whole application, so it is put back before the next
        // length and the next test.
        apply(AppAppearance::system);
    }
}

TEST(CardView, EveryPinnedEntryGetsARowEvenARepeatedOneAndNoCardsShowTheHint)
{
    Card c;
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    WiFiController wifi({defaults, std::make_shared<NoProcesses>(), std::make_shared<CapturingSystemLog>(), nullptr});
    auto platform = wifi.platform();
    // The list is shown exactly as it stands, order and repeats included: Wi-Fi first, then wake
    // twice. Three cards make three dividers, and the one under the header makes four.
    platform.cards = {PlatformFeature::wifi, PlatformFeature::wake, PlatformFeature::wake};
    wifi.setPlatform(platform);
    CardView view(c.model, &wifi, [] {});
    EXPECT_EQ(view.shownCards(), platform.cards);
    EXPECT_EQ(view.findChildren<WakeControls*>().size(), 2);
    EXPECT_NE(view.findChild<QWidget*>("panel.card.wifi"), nullptr);
    // One divider under the header and one after each card.
    EXPECT_EQ(view.findChildren<QWidget*>("panel.divider").size(), 4);

    // Without pinned cards the hint takes their place and only the header's divider remains. No
    // events are run before counting, so the old rows must leave the view during `setPlatform`
    // itself and not at a later deletion.
    platform.cards.clear();
    wifi.setPlatform(platform);
    EXPECT_EQ(view.findChildren<WakeControls*>().size(), 0);
    EXPECT_NE(view.findChild<QWidget*>("panel.hint"), nullptr);
    EXPECT_EQ(view.findChildren<QWidget*>("panel.divider").size(), 1);
}

// The card is made first and the model changed while it is hidden. A second card made from the
// model as it then stands serves as the reference, so the test does not have to know the wording
// of the status.
TEST(CardView, AHiddenCardShowsTheModelAsItIsWhenItOpens)
{
    Card c;
    CardView hidden(c.model, nullptr, [] {});
    c.model.setMode(AwakeMode::always);
    c.model.setRemainingText("0:42:00");
    hidden.show();
    CardView fresh(c.model, nullptr, [] {});
    EXPECT_EQ(find<QLabel>(hidden, "panel.header.status")->text(),
              find<QLabel>(fresh, "panel.header.status")->text());
    // The status text is not the only part that has to catch up: the mode row and the duration
    // picker must follow too.
    EXPECT_TRUE(find<ModeButton>(hidden, "wake.mode.always")->selectedLook());
    // `isVisibleTo` asks about visibility relative to the card, so the answer does not depend on
    // the window around it.
    EXPECT_TRUE(find<QWidget>(hidden, "wake.duration")->isVisibleTo(&hidden));
}

// The two buttons report by different ways: Quit through the model's `onQuit`, the workspace
// button through the function given to the view. Separate counters show that a click reaches its
// own action once and not the other.
TEST(CardView, FooterQuitAndOpenWorkspaceCallTheirActions)
{
    Card c;
    int quits = 0;
    int opens = 0;
    c.model.onQuit = [&quits] { ++quits; };
    CardView view(c.model, nullptr, [&opens] { ++opens; });
    view.show();
    auto* quit = find<QToolButton>(view, "panel.footer.quit");
    // The button's name for screen readers and its tooltip are checked against the same text, so
    // the two cannot drift apart.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(quit)->text(QAccessible::Name), qs(Strings::text("panel.quit")));
    EXPECT_EQ(quit->toolTip(), qs(Strings::text("panel.quit")));
    QTest::mouseClick(quit, Qt::LeftButton);
    QTest::mouseClick(find<QAbstractButton>(view, "panel.footer.open"), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(opens, 1);
}

TEST(TrayCard, TheBadgeIsSetOnceForARepeatedNameAndClearedAfter)
{
    Card c;
    const TrayDesktop desktop = plainTray();
    TrayCard controller(c.model, nullptr, [] {}, desktop);
    // Making the controller may already set the image, so the updates are counted from here and
    // not from zero.
    const int start = controller.imageUpdates();
    controller.setPasswordNeeded("Office");
    controller.setPasswordNeeded("Office");
    // The second call with the same name changes nothing and sends nothing.
    EXPECT_EQ(controller.imageUpdates(), start + 1);
    EXPECT_EQ(controller.toolTip(), "Password required for Office");
    controller.setPasswordNeeded(std::nullopt);
    EXPECT_EQ(controller.toolTip(), "Tovrin");
    // One update for the badge and one for taking it away make two so far.
    EXPECT_EQ(controller.imageUpdates(), start + 2);
    // A name's NUL is shown: the tooltip may go over D-Bus, where a NUL ends the text.
    controller.setPasswordNeeded(std::string("Caf\0e", 5));
    // The string is built with its length, 5, as the literal would otherwise end at the NUL and
    // the test would see just "Caf". In the tooltip the NUL becomes U+2400, its visible symbol,
    // and the "e" after it survives.
    EXPECT_EQ(controller.toolTip(), QString::fromUtf8("Password required for Caf\u2400e"));
    controller.setPasswordNeeded(std::nullopt);

    // Setting and clearing the second name add two more, which makes four.
    EXPECT_EQ(controller.imageUpdates(), start + 4);

    // The image is sent only when it changes.
    controller.setActive(true);
    controller.setActive(true);
    controller.setActive(true);
    // Three calls with the same state count as one change: five in all.
    EXPECT_EQ(controller.imageUpdates(), start + 5);
}

// The tray icon sits on the desktop's panel, whose colours are the desktop's:
// drawn alike whatever Tovrin's own appearance, and legible on a light panel
// and on a dark one.
TEST(TrayCard, TheIconStaysLegibleOnLightAndDarkPanelsWhateverTovrinsAppearance)
{
    captureSystemAppearance();
    // Pixels of the icon laid on the panel that stand well apart from it.
    const auto standingOut = [](const QImage& icon, const QColor& panel) {
        // The icon is laid on a plain panel first, because its transparent parts have no contrast
        // of their own. A pixel stands out when its lightness differs from the panel's by at least
        // 96 on Qt's scale of 0 to 255.
        QImage laid(icon.size(), QImage::Format_ARGB32);
        laid.fill(panel);
        // The painter is a temporary and ends with this statement, so the image is no longer being
        // painted on when its pixels are read.
        QPainter(&laid).drawImage(0, 0, icon);
        int count = 0;
        for (int y = 0; y < laid.height(); ++y) {
            for (int x = 0; x < laid.width(); ++x) {
                count += std::abs(laid.pixelColor(x, y).lightness() - panel.lightness()) >= 96 ? 1 : 0;
            }
        }
        return count;
    };
    // The idle icon from the first appearance, which those from the others must equal pixel for
    // pixel.
    std::optional<QImage> first;
    for (const auto appearance : allAppAppearances) {
        apply(appearance);
        Card c;
        const TrayDesktop desktop = plainTray();
        TrayCard controller(c.model, nullptr, [] {}, desktop);
        ASSERT_NE(controller.trayIcon(), nullptr);
        for (const bool active : {false, true}) {
            controller.setActive(active);
            // Taken at 22 pixels, a size at which thin strokes may fade, and not at the size of
            // the source drawing.
            const QImage icon = controller.trayIcon()->icon().pixmap(22).toImage();
            const std::string what = std::string(rawValue(appearance)) + (active ? ", held awake" : "");
            for (const QColor panel : {QColor(0xdd, 0xdd, 0xdd), QColor(0x24, 0x24, 0x26)}) {
                // Each icon must pass on both panels, so one made of a single light or dark tone
                // with nothing around it would fail on one of them. Twenty pixels is a low bar,
                // enough to tell a visible shape from a few stray edges.
                EXPECT_GE(standingOut(icon, panel), 20) << what << " on " << panel.name().toStdString();
            }
            // Only the idle icon is compared between appearances; the one for "held awake" is
            // checked for contrast alone.
            if (!active) {
                if (!first) {
                    first = icon;
                }
                EXPECT_EQ(icon, *first) << what << ": Tovrin's appearance changed the icon";
            }
        }
    }
    // The appearance is shared by the whole process, so it is put back.
    apply(AppAppearance::system);
}

// Walks one card through its life: refused while `prepareForCard` says no, opened, left in place
// when asked to show again, closed by the toggle, and closed by Escape.
TEST(TrayCard, TheCardOpensOnceClosesOnToggleAndEscapeAndWaitsForTheWorkspace)
{
    Card c;
    const TrayDesktop desktop = plainTray();
    TrayCard controller(c.model, nullptr, [] {}, desktop);
    bool ready = false;
    // Asked at the moment of opening. A false answer drops that request; the card does not open by
    // itself later, so the next toggle has to ask again.
    controller.prepareForCard = [&ready] { return ready; };
    controller.togglePopover();
    EXPECT_FALSE(controller.popover()->isVisible());

    ready = true;
    controller.togglePopover();
    ASSERT_TRUE(controller.popover()->isVisible());
    const QPoint where = controller.popover()->pos();
    // Showing a card that is already open must not place it anew, or it would jump when the
    // pointer has moved.
    controller.showCard();
    EXPECT_EQ(controller.popover()->pos(), where);
    EXPECT_TRUE(controller.hasVisibleWindow());

    controller.togglePopover();
    EXPECT_FALSE(controller.popover()->isVisible());

    controller.showCard();
    // Sent to the popup itself, so Escape closes it without a particular control having the focus.
    QTest::keyClick(controller.popover(), Qt::Key_Escape);
    EXPECT_FALSE(controller.popover()->isVisible());
}

// The known place of the icon comes before the pointer. In the first row the pointer is at (1, 1),
// far from the icon, so a card placed by it would end at the left edge instead of in the middle.
TEST(TrayCard, TheCardSitsUnderTheIconWhereverItsPlaceIsKnown)
{
    // Card width 328: centred under the icon, kept on the screen.
    struct Case {
        const char* name;
        std::optional<QRect> embedded;  // what the X server says
        QPoint pointer;
        // Lets the icon's 22 pixels be centred on `middle`: the integer centre of that rectangle
        // falls one pixel to the left, which the tolerance of 2 in the check allows for.
        int expectedCentreX;
        int below;  // the icon's bottom, or the pointer
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const int middle = screen.center().x();
    // An icon at the top with height 22 covers the rows 0 to 21, so 21 is its bottom and the card
    // must start below that. In the second row the pointer's own height, 10, takes that part. Both
    // places are near the middle of the screen, so the card's width does not push it off its
    // centre.
    for (const auto& c : std::vector<Case>{
             {"embedded icon, pointer elsewhere", QRect(middle - 11, 0, 22, 22), QPoint(1, 1), middle, 21},
             {"place unknown: at the pointer", std::nullopt, QPoint(middle + 40, 10), middle + 40, 10},
         }) {
        Card card;
        TrayDesktop desktop;
        desktop.trayAvailable = [] { return true; };
        desktop.cursor = [&c] { return c.pointer; };
        // Returns the empty value in the second row, which is how an unknown place is told.
        desktop.embeddedIconArea = [&c] { return c.embedded; };
        TrayCard controller(card.model, nullptr, [] {}, desktop);
        controller.showCard();
        ASSERT_TRUE(controller.popover()->isVisible()) << c.name;
        const QRect placed = controller.popover()->geometry();
        EXPECT_NEAR(placed.center().x(), c.expectedCentreX, 2) << c.name;
        EXPECT_GT(placed.top(), c.below) << c.name;
        controller.togglePopover();
    }
}

TEST(TrayCard, AFirstCardOpenedBeforeTheIconsPlaceIsKnownMovesUnderItWhenItComes)
{
    // The icon is docked a while after it is made; until then its place is
    // unknown and Qt's own is the screen's corner. On a busy machine the
    // dock can take seconds: the place comes only after a hundred looks.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Close to the right edge on purpose. The icon's centre is about 30 px from the edge, and half
    // the card's width of 328 is 164, so the card cannot be centred under it and has to be moved
    // left to stay on the screen.
    const QRect icon(screen.right() - 40, 0, 22, 22);
    struct Case {
        const char* name;
        int looksBeforeThePlace;
    };
    for (const Case& c : std::vector<Case>{{"docked soon", 3}, {"docked late", 100}}) {
        SCOPED_TRACE(c.name);
        // Counts how often the controller asks for the place, so that "late" is measured in looks
        // and not in seconds and the test does not depend on the machine's speed.
        int looks = 0;
        Card card;
        TrayDesktop desktop;
        desktop.trayAvailable = [] { return true; };
        desktop.cursor = [] { return QPoint(0, 0); };
        // Says that a place is still to come, so an unknown one is worth asking for again.
        desktop.iconPlaceArrives = [] { return true; };
        desktop.embeddedIconArea = [&]() -> std::optional<QRect> {
            // The count goes up before it is compared: with 3, the first three looks find nothing
            // and the fourth finds the icon.
            return ++looks > c.looksBeforeThePlace ? std::optional<QRect>(icon) : std::nullopt;
        };
        TrayCard controller(card.model, nullptr, [] {}, desktop);
        controller.showCard();
        // The card does not wait for the place: it opens where it can and moves afterwards.
        ASSERT_TRUE(controller.popover()->isVisible()) << "the card opens at once";
        ASSERT_TRUE(tovrin::testing::eventually([&] {
            const QRect placed = controller.popover()->geometry();
            return placed.top() > icon.bottom() && placed.left() > screen.center().x();
        })) << "under the icon (kept on the screen), not at the corner";
        const QRect placed = controller.popover()->geometry();
        // The smaller of the two centres is the one that fits. Here that is the right edge less
        // half the card's width, about 164 px in, and not the icon's centre at about 30.
        EXPECT_NEAR(placed.center().x(), std::min(icon.center().x(), screen.right() - placed.width() / 2), 2);

        // The place known, a later card opens there at once.
        controller.togglePopover();
        controller.showCard();
        // Compared exactly and without waiting: the second opening has the place from the start
        // and needs no correction.
        EXPECT_EQ(controller.popover()->geometry(), placed);
    }
}

// Here a place is given from the first look, but it is not the final one. The card must go on
// looking after it has an answer, or it would stay under the corner where the panel first stood.
TEST(TrayCard, ACardOpenedAsTheIconDocksFollowsItWhileTheTrayHostsPanelSettles)
{
    // A tray host that has just come docks the icon while its panel still
    // sits at the screen's corner, and moves the panel a moment later.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect settled(screen.right() - 40, 0, 22, 22);
    int looks = 0;
    Card card;
    TrayDesktop desktop;
    desktop.trayAvailable = [] { return true; };
    desktop.cursor = [] { return QPoint(0, 0); };
    desktop.iconPlaceArrives = [] { return true; };
    desktop.embeddedIconArea = [&]() -> std::optional<QRect> {
        // The first five looks give the corner and the sixth the settled place. The corner is a
        // valid rectangle, so nothing marks it as provisional.
        return ++looks > 5 ? settled : QRect(1, 1, 22, 22);
    };
    TrayCard controller(card.model, nullptr, [] {}, desktop);
    controller.showCard();
    ASSERT_TRUE(controller.popover()->isVisible());
    EXPECT_TRUE(tovrin::testing::eventually([&] {
        const QRect placed = controller.popover()->geometry();
        return placed.top() > settled.bottom() && placed.left() > screen.center().x();
    })) << "under the icon where the panel settled, not at the corner";
}

TEST(TrayCard, TheCardWorksFromTheKeyboard)
{
    Card c;
    // In this mode the duration menu is visible, which is why it is one of the tab stops below.
    c.model.setMode(AwakeMode::always);
    const TrayDesktop desktop = plainTray();
    TrayCard controller(c.model, nullptr, [] {}, desktop);
    controller.showCard();
    // The popup must be active before keys are sent, as the loop sends each to whatever widget has
    // the focus at that moment.
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller.popover()));

    // Tab walks the controls top to bottom and comes round again.
    std::vector<std::string> visited;
    // There are six stops, so eight steps go round once and two further: the seventh is the first
    // mode button again.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    const std::vector<std::string> expected = {"wake.mode.off", "wake.mode.agentOnly", "wake.mode.always",
                                               "picker.menu",   "panel.footer.open",   "panel.footer.quit",
                                               "wake.mode.off", "wake.mode.agentOnly"};
    // Compared as a whole list, so a control that is passed over, visited twice or out of order
    // shows up in one failure message.
    EXPECT_EQ(visited, expected);

    // Arrows move the mode; Escape closes the card.
    auto* always = find<ModeButton>(*controller.popover(), "wake.mode.always");
    always->setFocus();
    QTest::keyClick(always, Qt::Key_Left);
    // The arrow makes one request, and it is for the neighbour on the left.
    EXPECT_EQ(c.modes, std::vector<AwakeMode>{AwakeMode::agentOnly});
    // The key goes to the focused button inside the card, which must let it through for the popup
    // to close.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(controller.popover()->isVisible());
}

// With no tray to sit in, the card becomes an ordinary window that is shown at once. There would
// be no icon left to reopen it from, so closing it ends the program. The close goes to the
// function given as the third argument; the model's `onQuit` is not set here.
TEST(TrayCard, WithoutATrayTheCardIsAWindowWhoseCloseQuits)
{
    Card c;
    int quits = 0;
    TrayDesktop desktop;
    desktop.trayAvailable = [] { return false; };
    TrayCard controller(c.model, nullptr, [&quits] { ++quits; }, desktop);
    // Window and tray icon exclude each other, so callers have to expect a null `trayIcon()` in
    // this mode.
    EXPECT_TRUE(controller.usesWindow());
    EXPECT_EQ(controller.trayIcon(), nullptr);
    auto* window = controller.panel()->window();
    EXPECT_EQ(window->windowTitle(), "Tovrin");
    EXPECT_TRUE(window->isVisible());
    window->close();
    EXPECT_EQ(quits, 1);
}

// The window has to follow the card both ways. The card's height is waited for first and the
// window's after it, because the window takes its size from the card and may lag behind by some
// events.
TEST(TrayCard, WithoutATrayTheCardWindowFollowsTheCardsHeight)
{
    Card c;
    TrayDesktop desktop;
    desktop.trayAvailable = [] { return false; };
    TrayCard controller(c.model, nullptr, [] {}, desktop);
    auto* panel = controller.panel();
    auto* window = panel->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tovrin::testing::generousMilliseconds));
    // Taken once the window is on screen, so it is a settled height that the card can return to.
    const int start = panel->height();

    // Agents at work add rows: the window grows with the card, then shrinks back.
    c.model.setMode(AwakeMode::agentOnly);
    c.model.setAgentActivity(AgentActivityUI::running({{"a:1", "Pi", t0}, {"a:2", "Pi", t0}, {"a:3", "Pi", t0}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->height() > start; }, tovrin::testing::generousMilliseconds));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->height() == panel->height(); }, tovrin::testing::generousMilliseconds));
    // The mode and the activity both go back, so no agent rows can stay in the layout and the card
    // returns to exactly the height it started with.
    c.model.setMode(AwakeMode::off);
    c.model.setAgentActivity(AgentActivityUI::running({}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->height() == start; }, tovrin::testing::generousMilliseconds));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->height() == start; }, tovrin::testing::generousMilliseconds)) << window->height();
}

// The card takes the height its screen offers where it opens: under an icon
// at the top of the screen, over one at its bottom, and in its own window. It
// scrolls only beyond that room, and its footer ("Open workspace", "Quit")
// stays on the screen.
TEST(TrayCard, TheCardTakesTheHeightItsScreenOffers)
{
    // The area without the desktop's own panels; rows and expectations are worked out from it, so
    // the test fits whatever size of screen it runs on.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int middle = area.center().x();
    struct Case {
        const char* what;
        std::optional<QRect> icon;  // none: no tray, the card's own window
        // The height left for the card at that place, before the window's frame is taken off.
        int room;
    };
    // With an area of rows 0 to 799, an icon at the top ends at row 21, and with the gap of 4 the
    // room is 800 - 25 = 775. An icon at the bottom starts at row 778, which leaves 778 - 4 = 774
    // above it. The card's own window has the full 800.
    const std::vector<Case> cases{
        {"under an icon at the top", QRect(middle - 11, area.top(), 22, 22), area.bottom() + 1 - (area.top() + 21 + 4)},
        {"over an icon at the bottom", QRect(middle - 11, area.bottom() - 21, 22, 22),
         area.bottom() - 21 - 4 - area.top()},
        {"in its own window", std::nullopt, area.height()},
    };
    for (const auto& c : cases) {
        Card card;
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        WiFiController wifi({defaults, std::make_shared<NoProcesses>(), std::make_shared<CapturingSystemLog>(), nullptr});
        // Cards pinned until the content needs more than the room less a
        // fixed allowance: a card held below the room would scroll here.
        auto platform = wifi.platform();
        platform.cards = {PlatformFeature::wake, PlatformFeature::wifi};
        // A view outside any window, given far more height than it can use, tells how tall the
        // content would like to be. Wake blocks are added one at a time until that comes within 40
        // px of the room or passes it, so the content suits any screen.
        int natural = 0;
        for (int more = 0; more < 30; ++more) {
            wifi.setPlatform(platform);
            CardView probe(card.model, &wifi, [] {});
            probe.setScreenHeight([] { return std::optional<int>(100000); });
            natural = probe.height();
            if (natural > c.room - 40) {
                break;
            }
            platform.cards.push_back(PlatformFeature::wake);
        }
        // Makes sure the loop ended because the content was tall enough and not because it ran out
        // of its 30 tries.
        ASSERT_GT(natural, c.room - 40) << c.what;

        TrayDesktop desktop;
        // The row's icon decides the kind of card: without one there is no tray, and the
        // controller makes a window.
        desktop.trayAvailable = [&c] { return c.icon.has_value(); };
        desktop.cursor = [&area] { return area.center(); };
        desktop.embeddedIconArea = [&c] { return c.icon; };
        TrayCard controller(card.model, &wifi, [] {}, desktop);
        CardView& view = *controller.panel();
        QWidget* window = view.window();
        // The card in its own window is already shown by the controller; only the popup has to be
        // opened.
        if (c.icon) {
            controller.showCard();
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tovrin::testing::generousMilliseconds)) << c.what;
        processEventsUntilIdle();
        // Its own window's frame takes its share.
        const int room = c.room - (c.icon ? 0 : window->frameGeometry().height() - window->geometry().height());
        // The content needs more than the room less 40, so a card that stops short of that has not
        // used the height it was offered.
        EXPECT_GT(view.height(), room - 40) << c.what << ": the card takes the room its screen offers";
        // 320 is the least height the card takes, and on a very small screen it comes before the
        // room.
        EXPECT_LE(view.height(), std::max(320, room)) << c.what;
        // Whether the content ends just under the room or beyond it depends on the screen. If it
        // scrolls, the card must have used the room to the last pixel first; if not, it must fit
        // its content exactly, which the helper can check for the popup only.
        if (view.scrolls()) {
            EXPECT_EQ(view.height(), std::max(320, room)) << c.what << ": it scrolls only beyond the room";
        } else if (c.icon) {
            EXPECT_TRUE(fitsItsContent(controller)) << c.what;
        }
        const QRect placed = window->geometry();
        // The popup must not hang over any edge, whichever side of the icon it opens on.
        EXPECT_TRUE(area.contains(placed)) << c.what << ": " << placed.x() << "," << placed.y() << " "
                                           << placed.width() << "x" << placed.height();
        // The half of the screen the icon is in tells which side to expect: a card opens towards
        // the side with more room.
        if (c.icon && c.icon->top() > area.center().y()) {
            EXPECT_LE(placed.bottom(), c.icon->top()) << c.what << ": over the icon";
        } else if (c.icon) {
            EXPECT_GT(placed.top(), c.icon->bottom()) << c.what << ": under the icon";
        }
        for (const char* name : {"panel.footer.open", "panel.footer.quit"}) {
            auto* button = view.findChild<QWidget*>(name);
            ASSERT_NE(button, nullptr) << name;
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            // A card that scrolls may have its footer out of view until the user scrolls down, so
            // the place of the buttons is checked only when it does not scroll.
            EXPECT_TRUE(view.scrolls() || area.contains(onScreen)) << c.what << ": " << name;
        }
    }
}

// The match is exact, so "Dark" with a capital is not "dark". Whatever is not recognised, the
// empty string included, counts as following the system, the same as when nothing is stored.
TEST(Appearance, StoredValuesAreMatchedExactly)
{
    const std::vector<std::pair<std::optional<std::string>, AppAppearance>> cases{
        {std::nullopt, AppAppearance::system}, {"light", AppAppearance::light}, {"dark", AppAppearance::dark},
        {"Dark", AppAppearance::system},       {"", AppAppearance::system},     {"system", AppAppearance::system}};
    for (const auto& [stored, expected] : cases) {
        // New settings for each row, so the row with nothing stored really finds the key absent.
        InMemoryUserDefaults defaults;
        if (stored) {
            defaults.setString(appearanceModeKey, *stored);
        }
        EXPECT_EQ(storedAppearance(defaults), expected) << stored.value_or("(absent)");
    }
    EXPECT_EQ(title(AppAppearance::system), "Follow system");
}

// A choice does two things in one call: it stores the value and changes the application's palette.
// No events are run before the palette is read, so both must be done when `choose` returns.
TEST(Appearance, ChoosingStoresAndAppliesAtOnceAndSystemRestoresTheStart)
{
    captureSystemAppearance();
    // Read before the first choice, as it is what "system" has to bring back, after dark and light
    // have both replaced it.
    const QColor start = QApplication::palette().color(QPalette::Window);
    InMemoryUserDefaults defaults;
    choose(AppAppearance::dark, defaults);
    EXPECT_EQ(defaults.stringValue(appearanceModeKey), "dark");
    EXPECT_TRUE(isDark(QApplication::palette()));
    choose(AppAppearance::light, defaults);
    EXPECT_FALSE(isDark(QApplication::palette()));
    choose(AppAppearance::system, defaults);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), start);
    // Following the system is stored as a value of its own; the key is not removed.
    EXPECT_EQ(defaults.stringValue(appearanceModeKey), "system");
}
