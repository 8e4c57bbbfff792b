// Where a window goes so that it and its frame lie within the screen's
// available area.

#include "Tovrin/Look/WindowPlacement.hpp"

#include <QMargins>
#include <QRect>
#include <QSize>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovrin;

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
