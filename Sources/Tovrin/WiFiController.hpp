#pragma once
// The Wi-Fi and scene engine, as far as the application shell needs it: it
// owns the platform record ("platform.preferences.v1") and the Wi-Fi
// preferences ("wifi.preferences.v1"), evaluates the scenes, and calls the
// application's hooks. It does not scan or join yet: no network is seen
// (`nearby` empty, networks not observed) and the running applications are
// unknown. Main thread only.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "TovrinCore/PlatformContext.hpp"
#include "TovrinCore/PlatformObservations.hpp"
#include "TovrinCore/PlatformPreferences.hpp"
#include "TovrinCore/PlatformScene.hpp"
#include "TovrinCore/UserDefaults.hpp"
#include "TovrinCore/WiFiPreferences.hpp"
#include "Tovrin/WiFiActivityLog.hpp"


#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#endif

namespace tovrin {

class WiFiController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view platformKey = "platform.preferences.v1";
    static constexpr std::string_view preferencesKey = "wifi.preferences.v1";

    // Loads both records (see the keys above); stores a first platform record
    // at once when none was stored.
    WiFiController(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<ProcessInspector> processes,
                   std::shared_ptr<SystemLog> log, QObject* parent = nullptr);

    // What the automation and the Tailscale keeper did.
    WiFiActivityLog& activityLog() { return *activityLog_; }

    void start();
    // Afterwards refresh does nothing.
    void stop();
    // Evaluates the scenes again; nothing once stopped.
    void refresh();

    // No earlier settings of any kind were found at start.
    bool firstPlatformLaunch() const { return firstPlatformLaunch_; }

    const PlatformPreferences& platform() const { return platform_; }
    // Stores and re-evaluates as needed; an equal value does nothing.
    void setPlatform(PlatformPreferences platform);
    const WiFiPreferences& preferences() const { return preferences_; }
    void setPreferences(WiFiPreferences preferences);
    // The preferences with the Wi-Fi scene's mode and rule set.
    WiFiPreferences effectivePreferences() const;
    const SceneResolution& sceneState() const { return sceneState_; }
    // The scene that drives the Wi-Fi, when it is still in the list.
    std::optional<PlatformScene> currentScene() const;
    // The rules, a scene or a condition need to know whether agents work.
    bool requiresAgentObservation() const;
    PlatformContext systemContext() const;

    // The mode for the scene that drives the Wi-Fi (when asked and there is
    // one), else globally, which also ends a pause.
    void selectMode(WiFiMode mode, bool forCurrentScene);
    // Only ids of existing rule sets are taken.
    void selectRuleSet(std::optional<Uuid> id, bool forCurrentScene);

    const std::vector<std::string>& nearby() const { return nearby_; }
    const std::optional<std::string>& current() const { return current_; }

    // Hooks of the application.
    std::function<std::optional<bool>()> agentState = [] { return std::optional<bool>(); };
    std::function<std::vector<std::string>()> agentNames = [] { return std::vector<std::string>(); };
    std::function<void()> onModeChanged;
    std::function<void(const std::vector<std::string>&)> onSceneWake;
    std::function<void()> onPluginsChanged;

signals:
    void changed();

private:
    void evaluateScenes();
    void storePlatform();
    void storePreferences();
    bool paused() const;

    std::shared_ptr<UserDefaults> defaults_;
    WiFiActivityLog* activityLog_;
    std::shared_ptr<ProcessInspector> processes_;
    bool firstPlatformLaunch_ = false;
    PlatformPreferences platform_{false};
    WiFiPreferences preferences_{""};
    SceneResolution sceneState_;
    std::vector<std::string> wakeNames_;
    std::vector<std::string> nearby_;
    std::optional<std::string> current_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tovrin
