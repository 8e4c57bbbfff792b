// Where a window goes so that it and its frame lie within the screen's
// available area, and where it comes back: computed anywhere, followed on a
// real X11 display under openbox, where the WindowPlacementX11 tests run
// again in a child process.

#include "Common/Eventually.hpp"
#include "X11Child.hpp"

#include "Tovrin/Look/WindowPlacement.hpp"

#include <QGuiApplication>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovrin;
using tovrin::testing::generousMilliseconds;
using tovrin::testing::onX11;

TEST(WindowPlacement, AWindowAndItsFrameAreFittedWithinTheAreaNeverBelowTheirLeast)
{
    const QRect small(0, 0, 1024, 600);
    const QMargins openbox(1, 20, 1, 5);  // left, top, right, bottom
    struct Case {
        std::string name;
        QRect wanted;
        QMargins frame;
        QSize minimum;
        QRect area;
        QRect expected;
    };
    for (const Case& c : std::vector<Case>{
             {"fits already", QRect(100, 100, 400, 300), openbox, QSize(), small, QRect(100, 100, 400, 300)},
             {"the workspace, centred, taller than the screen", QRect(2, -10, 1020, 620), openbox, QSize(900, 465),
              small, QRect(2, 20, 1020, 575)},
             {"no frame", QRect(2, -10, 1020, 620), QMargins(), QSize(900, 465), small, QRect(2, 0, 1020, 600)},
             {"its title bar above the top", QRect(50, 5, 400, 300), openbox, QSize(), small, QRect(50, 20, 400, 300)},
             {"off the bottom right", QRect(900, 500, 400, 300), openbox, QSize(), small, QRect(623, 295, 400, 300)},
             {"off the left", QRect(-200, 100, 400, 300), openbox, QSize(), small, QRect(1, 100, 400, 300)},
             {"larger than the area even at its least: the title bar stays in", QRect(-50, -50, 1400, 900), openbox,
              QSize(1200, 700), small, QRect(1, 20, 1200, 700)},
             {"an area below a panel", QRect(10, 0, 400, 300), openbox, QSize(), QRect(0, 24, 1024, 576),
              QRect(10, 44, 400, 300)},
         }) {
        EXPECT_EQ(WindowPlacement::fitted(c.wanted, c.frame, c.minimum, c.area), c.expected) << c.name;
    }
}

TEST(WindowPlacement, RunsUnderAWindowManagerOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display("WindowPlacementX11.*", tovrin::testing::WindowManager::openbox);
}

namespace {

bool framedAt(const QWidget& window, const QRect& place)
{
    return window.isVisible() && !window.isMinimized() && window.windowHandle() != nullptr &&
           !window.windowHandle()->frameMargins().isNull() && window.geometry() == place;
}

}  // namespace

TEST(WindowPlacementX11, AWindowComesBackWhereItWasLeft)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    WindowPlacement::keepWindowsOnScreen();
    const QRect left(200, 150, 300, 200);
    struct Case {
        const char* what;
        bool minimised;          // else hidden by the program
        bool movedFromOutside;   // while away: openbox slides a window it minimises off the screen's bottom
        bool movedByTheProgram;  // while away
        bool movedByThePerson;   // before it went: where it comes back
    };
    // Each goes away and is shown again by the program, as the workspace and
    // its sheets are when the card opens and closes. A window the person
    // brings back from minimised is the window manager's to place.
    for (const Case& c : std::vector<Case>{
             {"minimised, moved off screen by the window manager, closed", true, true, false, false},
             {"moved by the person, minimised, moved off screen, closed", true, true, false, true},
             {"hidden, moved from outside", false, true, false, false},
             {"hidden, put elsewhere by the program", false, false, true, false},
         }) {
        SCOPED_TRACE(c.what);
        QWidget window(nullptr, Qt::Window);
        window.setGeometry(left);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return framedAt(window, left); }, generousMilliseconds))
            << window.geometry().x() << "," << window.geometry().y();
        QRect expected = left;
        if (c.movedByThePerson) {
            expected.moveTopLeft(QPoint(300, 250));
            ASSERT_NO_FATAL_FAILURE(tovrin::testing::moveFromOutside(window, expected.topLeft()));
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry() == expected; }, generousMilliseconds));
        }

        if (c.minimised) {
            window.showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }, generousMilliseconds));
        } else {
            window.hide();
        }
        if (c.movedFromOutside) {
            // openbox keeps it on screen, in the bottom right corner.
            const QPoint before = window.geometry().topLeft();
            ASSERT_NO_FATAL_FAILURE(tovrin::testing::moveFromOutside(window, QPoint(640, 1300)));
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry().topLeft() != before; }, generousMilliseconds));
        }
        if (c.movedByTheProgram) {
            expected.moveTopLeft(QPoint(120, 80));
            window.setGeometry(expected);
        }
        if (c.minimised) {
            window.close();
        }
        window.showNormal();

        EXPECT_TRUE(QTest::qWaitFor([&] { return framedAt(window, expected); }, generousMilliseconds))
            << "at " << window.geometry().x() << "," << window.geometry().y() << ", not " << expected.x() << ","
            << expected.y();
        EXPECT_EQ(WindowPlacement::leftAt(&window), expected);
    }
}
