#pragma once
// Every window of Tovrin opens within its screen's available area, frame and
// all: the workspace, the card's window, the agent settings, sheets and
// alerts. A window larger than that area is made smaller, never below its
// minimum. The window manager's frame is known only once a window has been
// mapped: until then the frame of a window of Tovrin already seen stands in
// for it, and a window whose real frame pokes out is fitted again once it is
// known.
//
// Main thread only.

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>

class QWidget;

namespace tovrin::WindowPlacement {

// Where a window of `wanted` (its own area, without the frame) goes so that
// it and its `frame` lie within `area`: shrunk to fit, never below
// `minimum`, then moved in. One that cannot fit keeps its top left corner,
// title bar and all, in the area.
QRect fitted(const QRect& wanted, const QMargins& frame, const QSize& minimum, const QRect& area);

// Fits `window` (a top-level widget) within its screen's available area now.
void fit(QWidget* window);

// Where `window` was last left: its place when last on screen (not
// minimised), or where the program last put it. Its geometry for a window
// not yet followed.
QRect leftAt(const QWidget* window);

// Where a sheet or alert of a window goes: its own area centred over its
// window's, or over its screen's available area when its window is not on
// screen.
QRect overItsWindow(const QWidget* dialog);

// The sheet or alert in front of `window`: the innermost one on screen that
// blocks it; null when none does.
QWidget* frontSheetOf(const QWidget* window);

// From now on each window of the application is fitted as it opens, and
// one shown again comes back where it was left: a window manager may move a
// window it minimises (off screen, as it slides it away). A sheet or alert
// the program did not place opens centred over its window, stays over it
// wherever the window goes, as it grows or shrinks and wherever the window
// manager puts it, and gives the keyboard back to that window when
// it closes. A window that gets the keyboard while a sheet blocks it hands
// it on to the sheet in front, as nothing else would without a window
// manager, and the keys it gets meanwhile go to that sheet too.
void keepWindowsOnScreen();

// `window` has just been brought forward by the person's act in `from`,
// another window of the application, which keeps the keyboard a moment
// more: the window manager moves it on a step behind. The keys typed into
// `from` meanwhile go to the sheet in front of `window`, in order, until the
// keyboard leaves `from`, Qt gives `from` the keyboard again, the person
// clicks in it, or either window goes. Without a sheet in front they stay
// `from`'s.
void keysFollow(QWidget* from, QWidget* window);

// The sheets of `window`, hidden with it, come back a turn after it is
// shown again (`coming`), or are back: the keys for it meanwhile wait for
// them, and go to the sheet in front once they are back.
void sheetsToComeBack(QWidget* window, bool coming);

}  // namespace tovrin::WindowPlacement
