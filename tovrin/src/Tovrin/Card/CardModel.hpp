#pragma once
// What the card and the workspace window show, and the actions they call.
// The application writes the published values and fills the actions; the
// model has no logic of its own beyond isHoldingAwake. It owns the phone-link
// host and the Tailscale keeper that the application and the views share.
// Main thread only.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "Tovrin/Shell/AgentActivityUI.hpp"
#include "Tovrin/Tailscale/TailscaleController.hpp"
#include "Tovrin/Look/WorkspacePage.hpp"
#include "TovrinModel/AwakeMode.hpp"
#include "TovrinModel/KeepDuration.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"


#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#endif

namespace tovrin {

class CardModel final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view mobileAccount = "paired-phone";

    // The Tailscale keeper is built over `tailscaleClient` (the Linux client
    // when none is given) and `wake` (which may be null).
    explicit CardModel(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<TailscaleClient> tailscaleClient = nullptr,
                        std::shared_ptr<WakeNotifier> wake = nullptr, QObject* parent = nullptr);
    // The phone link over `mobileEnvironment` (a store, clock and relay
    // trust of a test's own) instead of the user's.
    CardModel(std::shared_ptr<UserDefaults> defaults, PhoneLinkHost::Environment mobileEnvironment,
              std::shared_ptr<TailscaleClient> tailscaleClient = nullptr);

    PhoneLinkHost& mobile() { return *mobile_; }
    // The settings store the model was made with; the phone-link section keeps its relay choice there.
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    TailscaleController& tailscale() { return *tailscale_; }

    // Published values: every assignment announces a change.
    WorkspacePage workspacePage() const { return workspacePage_; }
    void setWorkspacePage(WorkspacePage page) { assign(workspacePage_, page); }
    WiFiWorkspaceTab wifiTab() const { return wifiTab_; }
    void setWifiTab(WiFiWorkspaceTab tab) { assign(wifiTab_, tab); }
    const std::vector<std::string>& sceneWakeSources() const { return sceneWakeSources_; }
    void setSceneWakeSources(std::vector<std::string> names) { assign(sceneWakeSources_, std::move(names)); }
    AwakeMode mode() const { return mode_; }
    void setMode(AwakeMode mode) { assign(mode_, mode); }
    KeepDuration selectedDuration() const { return selectedDuration_; }
    void setSelectedDuration(KeepDuration duration) { assign(selectedDuration_, duration); }
    bool allowDisplaySleep() const { return allowDisplaySleep_; }
    void setAllowDisplaySleep(bool allow) { assign(allowDisplaySleep_, allow); }
    bool preventClamshell() const { return preventClamshell_; }
    void setPreventClamshell(bool prevent) { assign(preventClamshell_, prevent); }
    bool launchAtLogin() const { return launchAtLogin_; }
    void setLaunchAtLogin(bool on) { assign(launchAtLogin_, on); }
    const std::optional<std::string>& remainingText() const { return remainingText_; }
    void setRemainingText(std::optional<std::string> text) { assign(remainingText_, std::move(text)); }
    const AgentActivityUI& agentActivity() const { return agentActivity_; }
    void setAgentActivity(AgentActivityUI activity) { assign(agentActivity_, std::move(activity)); }
    const std::string& agentMonitorText() const { return agentMonitorText_; }
    void setAgentMonitorText(std::string text) { assign(agentMonitorText_, std::move(text)); }
    bool showHelperApprovalHint() const { return showHelperApprovalHint_; }
    void setShowHelperApprovalHint(bool show) { assign(showHelperApprovalHint_, show); }

    // Scenes holding the machine awake, else the mode: "always" holds,
    // "agentOnly" holds while agents run or the grace period lasts.
    bool isHoldingAwake() const;

    // Actions, filled by the application; until then they do nothing.
    std::function<void(AwakeMode)> onSelectMode = [](AwakeMode) {};
    std::function<void(KeepDuration)> onSelectDuration = [](KeepDuration) {};
    std::function<void()> onToggleClamshell = [] {};
    std::function<void()> onToggleDisplaySleep = [] {};
    std::function<void()> onToggleLoginItem = [] {};
    std::function<void(bool)> onObserveAgents = [](bool) {};
    std::function<void()> onOpenAgentSettings = [] {};
    std::function<void()> onEnableHelper = [] {};
    std::function<void()> onQuit = [] {};

signals:
    // Before-and-after is not needed by any view: one signal after each
    // assignment.
    void changed();

private:
    CardModel(std::shared_ptr<UserDefaults> defaults, PhoneLinkHost* mobile,
              std::shared_ptr<TailscaleClient> tailscaleClient, std::shared_ptr<WakeNotifier> wake, QObject* parent);

    template <typename T, typename U>
    void assign(T& field, U&& value)
    {
        field = std::forward<U>(value);
        emit changed();
    }

    PhoneLinkHost* mobile_;
    TailscaleController* tailscale_;
    WorkspacePage workspacePage_ = WorkspacePage::scenes;
    WiFiWorkspaceTab wifiTab_ = WiFiWorkspaceTab::overview;
    std::vector<std::string> sceneWakeSources_;
    AwakeMode mode_ = AwakeMode::off;
    KeepDuration selectedDuration_ = KeepDuration::hour1;
    bool allowDisplaySleep_ = false;
    bool preventClamshell_ = false;
    bool launchAtLogin_ = false;
    std::optional<std::string> remainingText_;
    AgentActivityUI agentActivity_ = AgentActivityUI::standby();
    std::string agentMonitorText_;
    bool showHelperApprovalHint_ = false;
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace tovrin
