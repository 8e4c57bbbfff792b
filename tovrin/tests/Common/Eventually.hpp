#pragma once
// How every test binary of the application waits for an effect: the event loop runs until
// the effect shows, never for a fixed time.

#include "Common/CoroutineTesting.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace tovrin::testing {

// Runs the event loop until `done` holds; false once `limit` has passed. Objects
// the code under test deleted later are deleted between rounds, as the
// application's own loop would. The default deadline is generous, for a loaded
// machine and a sanitizer build; a caller passes a short one only to give
// something every chance to happen, without counting on it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    ensureCoreApplication();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The same deadline for Qt's own waits (QTest::qWaitFor, qWaitForWindowActive),
// whose default of five seconds a loaded machine outruns.
inline constexpr int generousMilliseconds = 30000;

}  // namespace tovrin::testing
