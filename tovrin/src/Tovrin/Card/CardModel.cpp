/*
 * Builds the state shared by the card and the workspace window, and answers whether the machine is
 * being held awake. Both public constructors only choose how the phone-link host is made, then
 * hand over to the private one, which wires host, Tailscale keeper and settings store together.
 * The host and the keeper become QObject children of the model and are destroyed with it.
 */
#include "Tovrin/Card/CardModel.hpp"

#include "Tovrin/Look/Strings.hpp"

namespace tovrin {

CardModel::CardModel(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<TailscaleClient> tailscaleClient,
                       std::shared_ptr<WakeNotifier> wake, QObject* parent)
    : CardModel(std::move(defaults), new PhoneLinkHost(std::string(mobileAccount)), std::move(tailscaleClient),
                std::move(wake), parent)
{
}

CardModel::CardModel(std::shared_ptr<UserDefaults> defaults, PhoneLinkHost::Environment mobileEnvironment,
                       std::shared_ptr<TailscaleClient> tailscaleClient)
    : CardModel(std::move(defaults), new PhoneLinkHost(std::string(mobileAccount), std::move(mobileEnvironment)),
                std::move(tailscaleClient), nullptr, nullptr)
{
}

// Members are initialised in the order they are declared, and defaults_ comes last. The keeper
// therefore gets the store before it is moved away; in the body only defaults_ may be used, as the
// parameter is empty by then.
CardModel::CardModel(std::shared_ptr<UserDefaults> defaults, PhoneLinkHost* mobile,
                       std::shared_ptr<TailscaleClient> tailscaleClient, std::shared_ptr<WakeNotifier> wake,
                       QObject* parent)
    : QObject(parent),
      mobile_(mobile),
      tailscale_(new TailscaleController(defaults,
                                         tailscaleClient ? std::move(tailscaleClient) : makeLinuxTailscaleClient(nullptr),
                                         std::make_shared<SystemKeeperClock>(), std::move(wake), this)),
      agentMonitorText_(Strings::text("wifi.Checking…")),
      defaults_(std::move(defaults))
{
    // The host arrives without a parent, and this makes the model its owner.
    mobile_->setParent(this);
    mobile_->rememberRevokesIn(defaults_);
}

bool CardModel::isHoldingAwake() const
{
    // Scenes come before the mode: one active scene holds the machine awake even when the mode is
    // off.
    if (!sceneWakeSources_.empty()) {
        return true;
    }
    switch (mode_) {
    case AwakeMode::off:
        return false;
    case AwakeMode::always:
        return true;
    case AwakeMode::agentOnly:
        // Standby and unavailable agents do not hold it.
        return agentActivity_.isRunning() || agentActivity_.isGrace();
    }
    return false;
}

}  // namespace tovrin
