#pragma once
// Qt's X11 platform ends the program with exit(1) from inside the event loop
// when the display goes away, and Xlib's I/O error handler does the same on
// Chromium's GPU thread (the direct channel). The exit handlers then run while
// other threads still work: the watcher's worker posts to an event dispatcher
// being destroyed ("pure virtual method called"), two threads run the handler
// list at once (a double free). While the event loop runs, an exit() that a
// library calls therefore ends the program at once, with its status, after
// flushing standard output and error. Outside it exit() is the C library's.

namespace tovrin {

void setLibraryExitEndsAtOnce(bool atOnce);

}  // namespace tovrin
