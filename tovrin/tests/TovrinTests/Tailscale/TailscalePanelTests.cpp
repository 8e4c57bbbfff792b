// The Tailscale panel over a keeper with a scripted client, offscreen.

#include "ShellTestSupport.hpp"
#include "TailscaleTestSupport.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/ModePicker.hpp"
#include "Tovrin/Tailscale/TailscaleController.hpp"
#include "Tovrin/Tailscale/TailscalePanel.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "WidgetTesting.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using tailscaletesting::ManualKeeperClock;
using tailscaletesting::ScriptedTailscaleClient;

// Puts a real panel on a real controller with a scripted client, and uses it as a person would:
// widgets are found by object name, buttons clicked, keys pressed. A click goes through the panel
// to the controller, and the controller's mode, state and failure come back to the buttons and
// labels, also when the change was made elsewhere. A world is complete once declared, but nothing
// is read from the client before start(), so a test scripts the client first.
struct PanelWorld {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ScriptedTailscaleClient> client = std::make_shared<ScriptedTailscaleClient>();
    std::shared_ptr<ManualKeeperClock> clock = std::make_shared<ManualKeeperClock>();
    TailscaleController controller{defaults, client, clock};
    // Given a plain pointer, so it is declared after the controller and destroyed before it.
    TailscalePanel panel{&controller};

    // The object names tie these lookups to the panel: findChild returns null for a name that is
    // not there, so a widget renamed in the panel is renamed here too.
    QLabel* state() { return panel.findChild<QLabel*>("tailscaleState"); }
    QLabel* failure() { return panel.findChild<QLabel*>("tailscaleFailure"); }
    ModeButton* mode(const char* raw)
    {
        // The mode's raw value ends the name: "keepOn" gives "tailscaleMode.keepOn". The name
        // without an ending is the picker's.
        return panel.findChild<ModeButton*>(QStringLiteral("tailscaleMode.%1").arg(raw));
    }
    void settle()
    {
        ASSERT_TRUE(eventually([this] { return !controller.isChecking(); }));
    }
};

TEST(TailscalePanel, TheStateIsGreenOnlyWhenConnected)
{
    for (auto state : allTailscaleStates) {
        PanelWorld world;
        world.client->current = state;
        world.controller.start();
        world.settle();
        // The controller is in monitor mode, so no action moves the client away from the state set
        // above.
        ASSERT_EQ(world.controller.state(), state);
        EXPECT_EQ(world.state()->text().toStdString(), title(state));
        const QColor colour = world.state()->palette().color(QPalette::WindowText);
        // One comparison checks both sides: the colour must match when connected and must differ
        // in the other states. The expected green is asked for with the panel's own palette, since
        // it may depend on it.
        EXPECT_EQ(colour == TailscalePanel::connectedColour(world.panel.palette()), state == TailscaleState::connected) << caseName(state);
    }
}

TEST(TailscalePanel, TheHeadingAndTheModePickerWithItsSymbols)
{
    PanelWorld world;
    auto* symbol = world.panel.findChild<QLabel*>("tailscaleSymbol");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property("symbol").toString(), "network");
    EXPECT_FALSE(symbol->pixmap().isNull());
    EXPECT_EQ(world.panel.findChild<QLabel*>("tailscaleTitle")->text(), "Tailscale");
    auto* picker = world.panel.findChild<ModePicker*>("tailscaleMode");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->accessibleName(), "Tailscale");
    struct Option {
        const char* raw;
        TailscaleMode mode;
        const char* symbol;
    };
    // The rows stand in the order expected on screen, left to right.
    const std::vector<Option> options{{"monitor", TailscaleMode::monitor, "eye"},
                                      {"keepOn", TailscaleMode::keepOn, "link"},
                                      {"keepOff", TailscaleMode::keepOff, "power"}};
    // Fatal on a mismatch, since the loop uses the picker's count to index the options.
    ASSERT_EQ(picker->count(), static_cast<int>(options.size()));
    for (int i = 0; i < picker->count(); ++i) {
        const Option& o = options[static_cast<std::size_t>(i)];
        SCOPED_TRACE(o.raw);
        // Compares pointers: the button at this position must be the very one found by the mode's
        // name.
        EXPECT_EQ(picker->button(i), world.mode(o.raw)) << "left to right in the modes' order";
        EXPECT_EQ(picker->button(i)->text().toStdString(), title(o.mode));
        EXPECT_EQ(TailscalePanel::symbol(o.mode), o.symbol);
        // The right name is not enough; there must also be a symbol by that name to draw.
        EXPECT_TRUE(CardSymbols::exists(o.symbol));
    }
}

TEST(TailscalePanel, ThePickerShowsTheModeAndCallsSelect)
{
    PanelWorld world;
    EXPECT_TRUE(world.mode("monitor")->selectedLook());
    EXPECT_EQ(world.mode("keepOn")->text(), "Keep on");
    world.mode("keepOn")->click();
    // Read straight after the click, with no wait: the choice is in force and stored before
    // click() returns.
    EXPECT_EQ(world.controller.mode(), TailscaleMode::keepOn);
    EXPECT_EQ(world.defaults->stringValue("tailscale.mode.v1"), "keepOn");
    EXPECT_TRUE(world.mode("keepOn")->selectedLook());
    EXPECT_FALSE(world.mode("monitor")->selectedLook());
    // Not started: the client was not asked for anything.
    EXPECT_TRUE(world.client->calls.empty());

    // A choice made elsewhere (the phone) shows too; the arrow keys choose the neighbour.
    world.controller.select(TailscaleMode::keepOff);
    EXPECT_TRUE(world.mode("keepOff")->selectedLook());
    EXPECT_FALSE(world.mode("keepOn")->selectedLook());
    world.panel.show();
    world.mode("keepOff")->setFocus();
    // keepOff is the third button and keepOn the second, so Left goes one back. The arrow alone
    // chooses the mode, with no key to confirm it.
    QTest::keyClick(world.mode("keepOff"), Qt::Key_Left);
    EXPECT_EQ(world.controller.mode(), TailscaleMode::keepOn);
    EXPECT_TRUE(world.mode("keepOn")->selectedLook());
}

TEST(TailscalePanel, TheFailureNoteShowsAndGoes)
{
    PanelWorld world;
    // Needed for the isVisible() checks below: a child of a panel that is not shown is never
    // visible, whatever the failure.
    world.panel.show();
    world.client->current = TailscaleState::disconnected;
    world.client->applies = false;
    world.controller.start();
    // The first check may still be running in monitor mode. The click then drops it and a new
    // check starts in keepOn, whose connect fails; settle() waits for that one.
    world.mode("keepOn")->click();
    world.settle();
    ASSERT_TRUE(world.controller.actionFailed());
    EXPECT_TRUE(world.failure()->isVisible());
    EXPECT_EQ(world.failure()->text(), "The last Tailscale action failed");
    world.mode("monitor")->click();
    // No settle() before this: the note goes with the mode change itself, not with the next check.
    EXPECT_FALSE(world.failure()->isVisible());
}

TEST(TailscalePanel, ShowingItAsksAStartedControllerForACheck)
{
    PanelWorld world;
    world.panel.show();
    // Hidden again so that the later show() really shows the panel and asks once more.
    world.panel.hide();
    EXPECT_TRUE(world.client->calls.empty());
    world.controller.start();
    world.settle();
    ASSERT_EQ(world.client->count("status"), 1u);
    world.panel.show();
    world.settle();
    // One check from start() and exactly one from showing the panel.
    EXPECT_EQ(world.client->count("status"), 2u);
}

// Draws the panel in a light and a dark palette; with TOVRIN_SHOT_DIR set the
// pictures are kept there to be looked at.
TEST(TailscalePanel, DrawsInLightAndDark)
{
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette original = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    dark.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd0));
    struct Look {
        const char* name;
        QPalette palette;
    };
    for (const auto& look : {Look{"light", original}, Look{"dark", dark}}) {
        for (auto state : {TailscaleState::connected, TailscaleState::disconnected, TailscaleState::notInstalled}) {
            // Set before the world is made, so that the panel is built in the colours it is drawn
            // in.
            QApplication::setPalette(look.palette);
            PanelWorld world;
            world.client->current = state;
            // With keepOn the disconnected client is asked to connect and fails, so that picture
            // has the failure note in it. The other two states lead to no action.
            world.client->applies = false;
            world.controller.start();
            world.mode("keepOn")->click();
            world.settle();
            // Measured after the check has ended, when the texts and the note are those to be
            // drawn.
            world.panel.resize(320, world.panel.sizeHint().height());
            // Paints the palette's window colour behind the widgets, so the dark look has a dark
            // ground.
            world.panel.setAutoFillBackground(true);
            const QImage picture = world.panel.grab().toImage();
            EXPECT_FALSE(picture.isNull());
            if (const char* folder = std::getenv("TOVRIN_SHOT_DIR")) {
                picture.save(QStringLiteral("%1/tailscale-%2-%3.png")
                                 .arg(folder, look.name, QString::fromUtf8(caseName(state).data())));
            }
        }
    }
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace tovrin
