/*
 * Keeps the chosen Tailscale mode in step with the user defaults and gives states their display
 * texts. The mode is read once, in the constructor; after that select() changes it.
 */
#include "Tovrin/TailscaleController.hpp"

#include "Tovrin/Strings.hpp"

namespace tovrin {

TailscaleController::TailscaleController(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults))
{
    if (auto stored = defaults_->stringValue(modeKey)) {
        // An unknown stored value leaves the default mode in place and is not overwritten here.
        if (auto mode = tailscaleModeFromRawValue(*stored)) {
            mode_ = *mode;
        }
    }
}

void TailscaleController::start()
{
    started_ = true;
}

void TailscaleController::stop()
{
    started_ = false;
}

void TailscaleController::select(TailscaleMode mode)
{
    if (mode == mode_) {
        return;
    }
    // Stored and applied before the signal, so a listener finds the new mode in both places.
    defaults_->setString(modeKey, std::string(rawValue(mode)));
    mode_ = mode;
    emit changed();
}

std::string title(TailscaleState state)
{
    switch (state) {
    case TailscaleState::checking:
        return Strings::text("wifi.Checking…");
    case TailscaleState::connected:
        return Strings::text("wifi.Connected");
    case TailscaleState::connecting:
        return Strings::text("wifi.Connecting");
    default:
        return Strings::text("tailscale." + std::string(caseName(state)));
    }
}

}  // namespace tovrin
