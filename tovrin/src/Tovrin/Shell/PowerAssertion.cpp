/*
 * Turns a system wish and a display wish into backend assertions, storing both wishes before
 * acting, so a failed creation leaves a wish that differs from its held flag. When the backend
 * answers again, that difference makes the retry repeat the stored wishes.
 */
#include "Tovrin/Shell/PowerAssertion.hpp"

namespace tovrin {

PowerAssertion::PowerAssertion(std::shared_ptr<PowerAssertionBackend> backend) : backend_(std::move(backend))
{
    backend_->whenAnswersAgain(alive_, [this] { retry(); });
}

void PowerAssertion::retry()
{
    if (wishSystem_ == hasSystem_ && wishDisplay_ == hasDisplay_) {
        return;
    }
    setAssertions(wishSystem_, wishDisplay_);
    if (onRetried) {
        onRetried();
    }
}

void PowerAssertion::setAssertions(bool system, bool display)
{
    wishSystem_ = system;
    wishDisplay_ = display;
    setOne(system, hasSystem_, systemID_, PowerAssertionType::preventUserIdleSystemSleep, systemName);
    setOne(display, hasDisplay_, displayID_, PowerAssertionType::preventUserIdleDisplaySleep, displayName);
}

void PowerAssertion::setOne(bool wish, bool& held, PowerAssertionBackend::ID& id, PowerAssertionType type,
                            std::string_view name)
{
    // Creating again while held would overwrite id, the only handle by which the first assertion
    // can be released.
    if (wish == held) {
        return;
    }
    if (!wish) {
        backend_->release(id);
        held = false;
        return;
    }
    if (auto created = backend_->create(type, std::string(name))) {
        id = *created;
        held = true;
    } else {
        held = false;
    }
}

}  // namespace tovrin
