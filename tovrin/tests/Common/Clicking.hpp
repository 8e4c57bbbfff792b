#pragma once
// A click at a place read from the screen, as a person makes it: on what has stopped
// moving, looking for the effect, and again should the place move or the click go
// nowhere. A window may still be on its way when it is first seen (a card follows the
// tray icon a moment after it is mapped), and a click at a place read once lands where
// the window was.

#include "Common/Eventually.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPoint>
#include <QThread>

#include <chrono>
#include <functional>
#include <optional>

namespace tovrin::testing {

struct ClickTiming {
    // How long the place must stay the same before it is clicked.
    std::chrono::milliseconds holds{400};
    // How long a click has to show its effect before the place is clicked again.
    std::chrono::milliseconds effect{10000};
    // How long it all may take.
    std::chrono::milliseconds limit{60000};
};

// Clicks (`click`) at `place()` (nothing while it is nullopt) once it has held still, until
// `done()` holds; false once the limit has passed. While the effect is awaited the place is
// read again: moved, it is clicked again once it holds. The event loop runs meanwhile.
inline bool clickWhereItHolds(const std::function<std::optional<QPoint>()>& place,
                              const std::function<void(QPoint)>& click, const std::function<bool()>& done,
                              ClickTiming timing = {})
{
    using Clock = std::chrono::steady_clock;
    ensureCoreApplication();
    const auto deadline = Clock::now() + timing.limit;
    const auto pause = [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(15);
    };
    while (!done()) {
        // The place, the same over `holds`.
        std::optional<QPoint> held = place();
        auto since = Clock::now();
        for (;;) {
            if (done()) {
                return true;
            }
            if (Clock::now() > deadline) {
                return false;
            }
            pause();
            const std::optional<QPoint> now = place();
            if (!now || now != held) {
                held = now;
                since = Clock::now();
            } else if (Clock::now() - since >= timing.holds) {
                break;
            }
        }
        click(*held);
        // Its effect; a place that moves meanwhile is clicked again.
        const auto clicked = Clock::now();
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            if (Clock::now() - clicked > timing.effect) {
                break;
            }
            const std::optional<QPoint> now = place();
            if (now && now != held) {
                break;
            }
            pause();
        }
    }
    return true;
}

}  // namespace tovrin::testing
