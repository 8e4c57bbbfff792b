/*
 * Builds the panel's controllers as children of the model, so Qt deletes them with it, and works
 * out on each call whether the machine is being held awake.
 */
#include "Tovrin/PanelModel.hpp"

#include "Tovrin/Strings.hpp"

namespace tovrin {

PanelModel::PanelModel(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<TailscaleClient> tailscaleClient,
                       std::shared_ptr<WakeNotifier> wake, QObject* parent)
    : QObject(parent),
      mobile_(new MobileHost(std::string(mobileAccount), this)),
      tailscale_(new TailscaleController(defaults,
                                         tailscaleClient ? std::move(tailscaleClient) : makeLinuxTailscaleClient(nullptr),
                                         std::make_shared<SystemKeeperClock>(), std::move(wake), this)),
      agentMonitorText_(Strings::text("wifi.Checking…")),
      defaults_(std::move(defaults))
{
}

bool PanelModel::isHoldingAwake() const
{
    // Scenes come before the mode: one wake source holds the machine awake even when the mode is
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
        // The grace period counts like running.
        return agentActivity_.isRunning() || agentActivity_.isGrace();
    }
    return false;
}

}  // namespace tovrin
