// The move from the card into the workspace window. The keyframes are
// checked anywhere; the transition itself on a real X11 display: a test run
// on the offscreen platform starts a private Xvfb and runs the
// WorkspaceTransitionX11 tests again in a child process on it.

#include "Common/Eventually.hpp"
#include "DBusTestSupport.hpp"
#include "WidgetTesting.hpp"
#include "X11Child.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/DesktopSettings.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceTransition.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <xcb/xcb.h>


using namespace tovrin;
using tovrin::testing::onX11;

namespace {

// The application's card in its popup, which owns the workspace window, the
// Wi-Fi controller under both, and a transition that may morph.
struct CardDesk {
    // Members are built in this order and destroyed in reverse. The defaults come first because
    // the initialisers of the model and of the controller both read them.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    CardModel model{defaults};
    WiFiController wifi{WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(),
                                                 std::make_shared<FakeLocationManager>()}};
    // Declared last so that it goes first: it is given the model and a pointer to the controller,
    // and both must outlive it.
    std::unique_ptr<TrayCard> card;

    // `reduceMotion` none: the desktop's, as the program reads it.
    explicit CardDesk(std::optional<bool> reduceMotion = false, bool canMorph = true)
    {
        // A made-up desktop keeps the result independent of the machine: a tray is reported as
        // there, and the cursor stands at a fixed point near the top of the screen.
        TrayDesktop desktop;
        desktop.trayAvailable = [] { return true; };
        desktop.cursor = [] { return QPoint(1200, 10); };
        card = std::make_unique<TrayCard>(model, &wifi, [] {}, desktop);
        // With no value the transition keeps its own way of asking, which
        // TheDesktopsReduceMotionIsFollowed depends on; a given value replaces it.
        if (reduceMotion) {
            // The bool is copied out of the optional, since the lambda outlives this constructor's
            // parameter.
            workspace().transition().desktop.reduceMotion = [reduce = *reduceMotion] { return reduce; };
        }
        workspace().transition().desktop.canMorph = [canMorph] { return canMorph; };
    }
    // Dereferences the card and its workspace, so it may be called only once the constructor has
    // made the card.
    Workspace& workspace() { return *card->workspace(); }
    bool showCard()
    {
        // The wait below runs the event loop until the popover is visible and gives false on a
        // timeout. Do not use this helper where the card is expected to stay away, as it would
        // wait the whole time; call card->showCard() directly there.
        card->showCard();
        return QTest::qWaitFor([&] { return card->popover()->isVisible(); }, tovrin::testing::generousMilliseconds);
    }
    void pressOpenWorkspace()
    {
        // A failed ASSERT leaves this helper only. The caller runs on, with the failure recorded.
        auto* open = card->panel()->findChild<QPushButton*>("panel.footer.open");
        ASSERT_NE(open, nullptr);
        // click() runs its slots before it returns, which is why the tests look for the overlay
        // straight after this call without waiting.
        open->click();
    }
    // "In front" here means visible and not minimised; neither stacking nor keyboard focus is
    // checked. The null test comes first because the wait may begin before there is a window.
    bool windowInFront()
    {
        return QTest::qWaitFor(
            [&] { return workspace().window() != nullptr && workspace().window()->isVisible() && !workspace().window()->isMinimized(); },
            tovrin::testing::generousMilliseconds);
    }
};

}  // namespace

TEST(WorkspaceTransition, OpacitiesFollowTheirKeyframes)
{
    struct Case {
        double t;
        double card;
        double window;
    };
    // The card's values lie on a straight fall from 1 at 0.12 to 0 at 0.5: at 0.16 that is 1 -
    // 0.04 / 0.38 = 0.8947, at 0.47 it is 1 - 0.35 / 0.38 = 0.0789. The window's rise from 0.16 to
    // 0.81 is not one straight line, which would give 0.31 / 0.65 = 0.477 at 0.47 instead of 0.62.
    // At 0.47 both are partly visible.
    const std::vector<Case> cases{{0, 1, 0},        {0.12, 1, 0},  {0.16, 0.894736, 0}, {0.47, 0.078947, 0.62},
                                  {0.5, 0, 0.6541}, {0.81, 0, 1},  {1, 0, 1}};
    for (const auto& c : cases) {
        // The table is rounded, hence the tolerance; the streamed time tells which row failed.
        EXPECT_NEAR(WorkspaceTransition::cardOpacity(c.t), c.card, 1e-3) << c.t;
        EXPECT_NEAR(WorkspaceTransition::windowOpacity(c.t), c.window, 1e-3) << c.t;
    }
    EXPECT_DOUBLE_EQ(WorkspaceTransition::eased(0), 0);
    // The end of the curve may carry a rounding error, so it is compared less strictly than its
    // start.
    EXPECT_NEAR(WorkspaceTransition::eased(1), 1, 1e-9);
    EXPECT_GT(WorkspaceTransition::eased(0.5), 0.5) << "the curve runs ahead in its middle";
}

TEST(WorkspaceTransition, RunsOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    // The pattern takes in neither this test's own suite, so the child does not start a further
    // child, nor WorkspaceTransitionUnderXfwm4, which needs a compositing window manager.
    tovrin::testing::runOnPrivateX11Display("WorkspaceTransitionX11.*");
}

namespace {

// Where a window stands on the screen, with the frame its window manager put
// round it, as the X server tells it (not as Qt believes).
QRect standsOnScreen(QWidget& window)
{
    // This interface is null on any platform but X11, so a test must have passed its onX11() check
    // before it gets here.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The window's origin is translated to root coordinates because a window manager may have put
    // the window inside a frame of its own, and the position in the geometry reply would then be
    // relative to that frame. xcb replies are allocated with malloc and belong to the caller,
    // hence std::free as the deleter.
    const std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at(
        xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr),
        &std::free);
    // Used for the size alone; the position comes from the translation above.
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr), &std::free);
    // A failed request gives an empty rectangle rather than a guess.
    if (!at || !size) {
        return {};
    }
    // These are the server's pixels; they agree with Qt's coordinates only at a scale factor of 1.
    QRect place(at->dst_x, at->dst_y, size->width, size->height);
    const std::string name = "_NET_FRAME_EXTENTS";
    // The 0 asks the server to create the atom if nobody has yet, so a missing frame shows up
    // later as an empty property and not as a missing atom.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr),
        &std::free);
    if (atom) {
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> extents(
            xcb_get_property_reply(connection,
                                   xcb_get_property(connection, 0, id, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr),
            &std::free);
        // The length is in bytes: four 32-bit values make 16. Without a window manager the
        // property is normally absent, the length is 0, and the place stays the bare window's.
        if (extents && xcb_get_property_value_length(extents.get()) == 16) {
            const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
            // The property's order is left, right, top, bottom, while adjust() takes left, top,
            // right, bottom, hence the crossed indices. With extents 1, 1, 20, 5, a 400x300 window
            // at 100,100 becomes 402x325 at 99,80.
            place.adjust(-static_cast<int>(e[0]), -static_cast<int>(e[2]), static_cast<int>(e[1]),
                         static_cast<int>(e[3]));
        }
    }
    return place;
}

// Opens the workspace from the card and checks the morph's last frame lies
// on the window where it then stands, and the overlay within the screen.
void theMorphEndsWhereTheWindowStands()
{
    CardDesk desk(false, true);
    ASSERT_TRUE(desk.showCard());
    // Filled last in the handler below, so once it has a value the two rectangles are filled too.
    std::optional<QRect> ended;
    QRect overlayAt;
    QRect windowAt;
    WorkspaceTransition& transition = desk.workspace().transition();
    // Both places are measured inside the signal, while the overlay still exists; after the wait
    // it may be gone. If either widget is missing, `ended` stays empty and the wait below fails.
    QObject::connect(&transition, &WorkspaceTransition::morphEnded, [&] {
        TransitionOverlay* overlay = transition.overlay.data();
        QWidget* window = desk.workspace().window();
        if (overlay == nullptr || window == nullptr) {
            return;
        }
        overlayAt = standsOnScreen(*overlay);
        windowAt = standsOnScreen(*window);
        // The frame's shape is in the overlay's own coordinates. It is moved by where the server
        // says the overlay is, so an overlay shifted by the window manager shows up as a wrong
        // end.
        ended = overlay->frame().shape.translated(overlayAt.topLeft()).toRect();
    });
    desk.pressOpenWorkspace();
    ASSERT_TRUE(transition.overlay) << "the card morphs";
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, tovrin::testing::generousMilliseconds));
    const auto text = [](const QRect& r) {
        return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
               std::to_string(r.y());
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(overlayAt)) << "the overlay " << text(overlayAt) << " on the screen " << text(screen);
    // The four edges are compared one by one, so a failure tells a shifted end from one of the
    // wrong size. QRect::right() and bottom() are one less than left plus width and top plus
    // height, but on both sides alike.
    for (const auto& [what, got, want] : std::vector<std::tuple<const char*, int, int>>{
             {"left", ended->left(), windowAt.left()},
             {"top", ended->top(), windowAt.top()},
             {"right", ended->right(), windowAt.right()},
             {"bottom", ended->bottom(), windowAt.bottom()},
         }) {
        // One pixel is allowed because toRect() rounds the shape's fractional coordinates.
        EXPECT_NEAR(got, want, 1) << what << ": the morph ends at " << text(*ended) << ", the window stands at "
                                  << text(windowAt);
    }
    // The overlay must also go away by itself, and the desk is not torn down in the middle of the
    // transition.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !transition.overlay; }, tovrin::testing::generousMilliseconds));
}

}  // namespace

// The morph ends where the window stands, with no window manager and under
// xfwm4 with its compositor, which keeps every window on the screen: on a
// screen the size of the workspace's window, too.
TEST(WorkspaceTransition, TheMorphEndsWhereTheWindowStandsUnderACompositingWindowManager)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    // Width, height and colour depth of the private screen. On the smaller one there is little or
    // no room to spare around the window, so a window manager that adds a frame has to move or
    // shrink it.
    for (const char* screen : {"1280x800x24", "1024x600x24"}) {
        SCOPED_TRACE(screen);
        tovrin::testing::runOnPrivateX11Display("WorkspaceTransitionUnderXfwm4.*", tovrin::testing::WindowManager::xfwm4Compositing,
                                                screen);
    }
}

TEST(WorkspaceTransitionX11, TheMorphEndsWhereTheWindowStands)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    theMorphEndsWhereTheWindowStands();
}

TEST(WorkspaceTransitionUnderXfwm4, TheMorphEndsWhereTheWindowStands)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only, under xfwm4";
    }
    // CardDesk answers canMorph with true whatever the display can do, so nothing later would wait
    // for the compositor to be up.
    ASSERT_TRUE(QTest::qWaitFor([] { return compositingActive(); }, tovrin::testing::generousMilliseconds))
        << "xfwm4 composites";
    theMorphEndsWhereTheWindowStands();
}

TEST(WorkspaceTransitionX11, WhileTheOverlayRunsTheCardWaitsAndASecondOpenOnlyClosesIt)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    CardDesk desk;
    ASSERT_TRUE(desk.showCard());
    desk.pressOpenWorkspace();
    // A QPointer, so that it turns null when the overlay is deleted; it is also what the overlay
    // is compared with after the second open.
    QPointer<TransitionOverlay> overlay = desk.workspace().transition().overlay;
    ASSERT_TRUE(overlay) << "the card morphs into the window";
    EXPECT_FALSE(desk.card->popover()->isVisible());
    // Clicks and keys must pass the overlay by: it covers the whole window, and would otherwise
    // take input meant for what lies beneath.
    EXPECT_TRUE(overlay->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(overlay->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(overlay->geometry().contains(desk.workspace().window()->frameGeometry())) << "the overlay covers the window";

    EXPECT_FALSE(desk.workspace().prepareForCard());
    // Called on the card itself and not through the desk's helper, which would wait for a popover
    // that must not come.
    desk.card->showCard();
    EXPECT_FALSE(desk.card->popover()->isVisible()) << "no card while the overlay exists";

    // The card shown again by other means: a second open only closes it.
    desk.card->popover()->show();
    desk.workspace().show(&desk.model, desk.card->popover());
    EXPECT_FALSE(desk.card->popover()->isVisible());
    EXPECT_EQ(desk.workspace().transition().overlay.data(), overlay.data()) << "no second overlay";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !desk.workspace().transition().overlay; }, tovrin::testing::generousMilliseconds));
    EXPECT_TRUE(desk.windowInFront());
    // An opacity left short of 1 when the transition ends would leave the window see-through for
    // good.
    EXPECT_DOUBLE_EQ(desk.workspace().window()->windowOpacity(), 1.0);
    // This comes after the checks on the window, because opening the card closes it.
    EXPECT_TRUE(desk.showCard()) << "the card opens again right after";
    EXPECT_FALSE(desk.workspace().window()->isVisible()) << "opening the card closes the window";
}

TEST(WorkspaceTransitionX11, WithoutAMorphTheWindowComesForwardAtOnce)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Case {
        const char* what;
        bool reduceMotion;
        bool canMorph;
        bool minimised;
    };
    // Each row has one reason not to morph and leaves the other conditions favourable, so a
    // failure points at that reason.
    const std::vector<Case> cases{
        {"reduce motion", true, true, false},
        {"a platform where windows cannot place themselves", false, false, false},
        {"a minimised window", false, true, true},
    };
    for (const auto& c : cases) {
        CardDesk desk(c.reduceMotion, c.canMorph);
        if (c.minimised) {
            // With no popover passed there is no card to morph from, and the window simply comes
            // up, ready to be minimised.
            desk.workspace().show(&desk.model, nullptr);
            ASSERT_TRUE(desk.windowInFront()) << c.what;
            desk.workspace().window()->showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&] { return desk.workspace().window()->isMinimized(); }, tovrin::testing::generousMilliseconds)) << c.what;
            // The popover is shown directly because showCard() would close the workspace, and the
            // window has to be still minimised when it is opened again.
            desk.card->popover()->show();
            desk.workspace().show(&desk.model, desk.card->popover());
        } else {
            ASSERT_TRUE(desk.showCard()) << c.what;
            desk.pressOpenWorkspace();
        }
        // No wait is needed: where the card does morph, the overlay exists as soon as the open
        // returns.
        EXPECT_FALSE(desk.workspace().transition().overlay) << c.what;
        EXPECT_FALSE(desk.card->popover()->isVisible()) << c.what;
        EXPECT_TRUE(desk.windowInFront()) << c.what;
        EXPECT_TRUE(desk.workspace().prepareForCard()) << c.what;
        EXPECT_TRUE(desk.showCard()) << c.what << ": the card opens again at once";
    }
}

// The desktop's own reduce-motion setting, read from its settings portal
// and followed as it changes: on, the window comes forward at once; off
// again, the card morphs into it.
TEST(WorkspaceTransitionX11, TheDesktopsReduceMotionIsFollowed)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    using namespace tovrin::dbustesting;
    PrivateBus bus(false);
    ASSERT_TRUE(bus.isConnected());
    SettingsPortal portal(bus);
    ASSERT_TRUE(portal.started());
    // Set before following begins, so the first value read is already "off". The sense is
    // inverted: animations off means reduce motion on.
    ASSERT_TRUE(portal.change("org.gnome.desktop.interface", "enable-animations", false));
    DesktopMotion::follow(bus.connection());
    ASSERT_TRUE(tovrin::testing::eventually([] { return systemReduceMotion(); }));

    // No value is passed, so the transition asks the desktop itself.
    CardDesk desk(std::nullopt);
    ASSERT_TRUE(desk.showCard());
    desk.pressOpenWorkspace();
    EXPECT_FALSE(desk.workspace().transition().overlay) << "no morph with the desktop's animations off";
    EXPECT_TRUE(desk.windowInFront());

    // The same desk is kept across the change, which shows that the setting is asked for at each
    // opening and not stored when the desk was made.
    ASSERT_TRUE(portal.change("org.gnome.desktop.interface", "enable-animations", true));
    ASSERT_TRUE(tovrin::testing::eventually([] { return !systemReduceMotion(); }));
    ASSERT_TRUE(desk.showCard());
    desk.pressOpenWorkspace();
    EXPECT_TRUE(desk.workspace().transition().overlay) << "the card morphs with the desktop's animations on";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !desk.workspace().transition().overlay; }, tovrin::testing::generousMilliseconds));
    EXPECT_TRUE(desk.windowInFront());
    // The follower was started on this test's private bus, so it is deleted before that bus goes
    // at the end of the scope.
    delete DesktopMotion::current();
}

TEST(WorkspaceTransitionX11, ASheetGoesWithTheWindowAndComesBackOnScreenWithIt)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    struct Case {
        const char* what;
        bool minimised;  // the window, and its sheet with it, as a window manager does
    };
    const std::vector<Case> cases{{"a window on screen, which morphs out of the card", false},
                                  {"a minimised window", true}};
    WindowPlacement::keepWindowsOnScreen();
    for (const auto& c : cases) {
        CardDesk desk;
        desk.workspace().show(&desk.model, nullptr);
        ASSERT_TRUE(desk.windowInFront()) << c.what;
        QWidget* window = desk.workspace().window();
        auto* view = window->findChild<WorkspaceWindow*>();
        ASSERT_NE(view, nullptr);
        // Setting the target is all it takes: the workspace brings up the sheet in answer to it.
        desk.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Office"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->passwordSheet() && view->passwordSheet()->isVisible(); }, tovrin::testing::generousMilliseconds))
            << c.what;
        // Held by QPointer to tell a sheet that was hidden and shown again from one that was
        // deleted and replaced.
        const QPointer<WiFiPasswordEditor> sheet = view->passwordSheet();
        auto* field = sheet->findChild<QLineEdit*>("passwordSheet.password");
        ASSERT_NE(field, nullptr);
        // A marker: the text is still there at the end only if the sheet kept its contents while
        // it was away.
        field->setText("typed");
        // Taken before anything is minimised or moved; these are the places both must come back
        // to.
        const QRect windowLeft = window->geometry();
        const QRect sheetLeft = sheet->geometry();
        if (c.minimised) {
            // Both are minimised by hand, since this suite's private display has no window manager
            // to take the sheet along with its window.
            window->showMinimized();
            sheet->showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized() && sheet->isMinimized(); }, tovrin::testing::generousMilliseconds))
                << c.what;
            // As openbox slides them towards the screen's bottom.
            for (QWidget* moved : {window, static_cast<QWidget*>(sheet.data())}) {
                const QPoint before = moved->geometry().topLeft();
                ASSERT_NO_FATAL_FAILURE(tovrin::testing::moveFromOutside(*moved, before + QPoint(200, 300))) << c.what;
                // The move comes from outside the program, so Qt learns of it through an event. It
                // is enough that the place has changed: the exact spot does not matter, as it must
                // be forgotten anyway.
                ASSERT_TRUE(QTest::qWaitFor([&] { return moved->geometry().topLeft() != before; },
                                            tovrin::testing::generousMilliseconds))
                    << c.what;
            }
        }

        // The card: the window closes and its sheet with it.
        ASSERT_TRUE(desk.showCard()) << c.what;
        EXPECT_FALSE(window->isVisible()) << c.what;
        ASSERT_TRUE(sheet) << c.what;
        EXPECT_FALSE(sheet->isVisible()) << c.what << ": a sheet alone on screen";

        // The window again: the sheet comes back over it once it is there,
        // on screen, as it was.
        desk.pressOpenWorkspace();
        if (!c.minimised) {
            // Only the window that was on screen is expected to morph here; its sheet has to stay
            // hidden until the overlay is gone.
            ASSERT_TRUE(desk.workspace().transition().overlay) << c.what;
            EXPECT_FALSE(sheet->isVisible()) << c.what << ": not over the morph";
            ASSERT_TRUE(QTest::qWaitFor([&] { return !desk.workspace().transition().overlay; }, tovrin::testing::generousMilliseconds)) << c.what;
        }
        EXPECT_TRUE(desk.windowInFront()) << c.what;
        // Whether it is minimised still only a window manager can say: Qt
        // on X11 without one keeps a window it was asked to minimise so.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet && sheet->isVisible(); }, tovrin::testing::generousMilliseconds)) << c.what;
        EXPECT_EQ(view->passwordSheet(), sheet.data()) << c.what << ": the one sheet";
        // Waited for, because the geometry settles as the server's events arrive. For the
        // minimised case this also shows that the move made while away was not taken for the place
        // where the windows were left.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->geometry() == windowLeft && sheet->geometry() == sheetLeft; },
                                    tovrin::testing::generousMilliseconds))
            << c.what << ": where they were left; the window at " << window->geometry().x() << ","
            << window->geometry().y() << ", not " << windowLeft.x() << "," << windowLeft.y() << "; the sheet at "
            << sheet->geometry().x() << "," << sheet->geometry().y() << ", not " << sheetLeft.x() << ","
            << sheetLeft.y();
        EXPECT_EQ(field->text(), "typed") << c.what;
        // Hiding the sheet with its window must not count as cancelling it, which would have
        // cleared the target.
        EXPECT_EQ(desk.wifi.passwordTarget(), WiFiController::PasswordTarget{"Office"}) << c.what;
    }
}
