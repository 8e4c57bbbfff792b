#pragma once
// How every test binary of the application waits for an effect: the event loop runs until
// the effect shows, never for a fixed time.

#include "Common/CoroutineTesting.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tovrin::testing {

// Runs the event loop until `done` holds; false when it still does not once `limit` has passed. Objects
// the code under test deleted later are deleted between rounds, as the
// application's own loop would. The default deadline is generous, for a loaded
// machine and a sanitizer build; a caller passes a short one only to give
// something every chance to happen, without counting on it.
//
// Between looks the loop sleeps until the next event or the next tick, whichever comes first:
// it never spins, so a test that waits leaves the processor to the programs it waits on (on a
// loaded machine they are what is slow), and a test that waits out a real limit costs next to
// nothing. The tick looks again at what no event announces (a file, another process).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    ensureCoreApplication();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QTimer tick;
    tick.start(std::chrono::milliseconds(10));
    while (!done()) {
        // One last look at the deadline, for what became true while the loop slept.
        if (std::chrono::steady_clock::now() > deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The same deadline for Qt's own waits (QTest::qWaitFor, qWaitForWindowActive),
// whose default of five seconds a loaded machine outruns.
inline constexpr int generousMilliseconds = 30000;

}  // namespace tovrin::testing
