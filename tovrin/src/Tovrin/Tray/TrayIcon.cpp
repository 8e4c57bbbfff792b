/*
 * Keeps the tray's state while no real icon exists and hands it over once one is set. The
 * forwarding icon stores each state change in its headless member before passing it to the target,
 * while a request for the card goes to just one of the two.
 */
#include "Tovrin/Tray/TrayIcon.hpp"

#include <cstdio>

namespace tovrin {

void HeadlessTrayIcon::showCard()
{
    std::fprintf(stderr, "Tovrin: there is no display, so the card is not shown.\n");
    std::fflush(stderr);
}

void ForwardingTrayIcon::setTarget(TrayIcon* target)
{
    target_ = target;
    // A target set late gets the stored state at once, since earlier calls reached only headless_.
    // Null detaches the target.
    if (target_ != nullptr) {
        target_->setActive(headless_.active());
        target_->setPasswordNeeded(headless_.passwordNeeded());
    }
}

void ForwardingTrayIcon::setActive(bool active)
{
    headless_.setActive(active);
    if (target_ != nullptr) {
        target_->setActive(active);
    }
}

void ForwardingTrayIcon::setPasswordNeeded(std::optional<std::string> network)
{
    // Copied here because the value is moved into the target below.
    headless_.setPasswordNeeded(network);
    if (target_ != nullptr) {
        target_->setPasswordNeeded(std::move(network));
    }
}

void ForwardingTrayIcon::showCard()
{
    if (target_ != nullptr) {
        target_->showCard();
    } else {
        headless_.showCard();
    }
}

bool ForwardingTrayIcon::hasVisibleWindow() const { return target_ != nullptr && target_->hasVisibleWindow(); }

void StandardErrorAlertPresenter::inform(const std::string& message, const std::string& informative)
{
    std::fprintf(stderr, "Tovrin: %s\n%s\n", message.c_str(), informative.c_str());
    std::fflush(stderr);
}

}  // namespace tovrin
