#include "TovrinPlatform/OffMainThread.hpp"

#include <mutex>

namespace tovrin {

namespace {

std::mutex landingMutex;
bool landingEnded = false;

}  // namespace

namespace offmain {

QThreadPool& pool()
{
    // Leaked on purpose: its threads outlive every static destructor.
    static QThreadPool* const threads = [] {
        auto* made = new QThreadPool;
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *threads;
}

void land(const std::function<void()>& post)
{
    std::lock_guard lock(landingMutex);
    if (!landingEnded) post();
}

}  // namespace offmain

void endOffMainThreadCalls()
{
    std::lock_guard lock(landingMutex);
    landingEnded = true;
}

}  // namespace tovrin
