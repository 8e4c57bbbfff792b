#pragma once
// The workspace as the card opens it, over settings in memory: the panel
// model, the Wi-Fi controller and the workspace, with what every page can be
// given to show. The engine's facilities are fakes unless a test gives real ones.

#include "PageTesting.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovrin::testing {

struct WorkspaceDesk {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    CardModel model{defaults};
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    WiFiController wifi{services({})};
    // Each time the panel asks to observe the agents or to stop. Before the
    // workspace: closing its window at the end still reports to it.
    std::vector<bool> observed;
    Workspace workspace{wifi};

    WorkspaceDesk()
    {
        model.onObserveAgents = [this](bool on) { observed.push_back(on); };
    }
    // The engine over the facilities `give` puts in place of the fakes.
    explicit WorkspaceDesk(const std::function<void(WiFiController::Services&)>& give) : wifi(services(give))
    {
        model.onObserveAgents = [this](bool on) { observed.push_back(on); };
    }

    WiFiController::Services services(const std::function<void(WiFiController::Services&)>& give)
    {
        WiFiController::Services given{defaults, nullptr, std::make_shared<CapturingSystemLog>(), location};
        if (give) {
            give(given);
        }
        return given;
    }

    // The workspace window, opened on the page the model holds.
    QWidget& open()
    {
        workspace.show(&model, nullptr);
        processEvents();
        return *workspace.window();
    }
    QWidget& open(WorkspacePage page)
    {
        model.setWorkspacePage(page);
        return open();
    }

    void setPlatform(std::set<PlatformFeature> plugins, std::vector<PlatformFeature> cards)
    {
        wifi.setPlatform(PlatformPreferences(std::move(plugins), std::move(cards), {}, std::nullopt));
        processEvents();
    }

    // Every plugin on and pinned, a rule set in force with two rules, a
    // starred and verified network, a scene and a log: something to show on
    // every page.
    void showSomethingOnEveryPage()
    {
        const std::vector<PlatformFeature> all{PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::tailscale,
                                               PlatformFeature::devices};
        setPlatform({all.begin(), all.end()}, all);
        WiFiPreferences preferences = wifi.preferences();
        preferences.mode = WiFiMode::force;
        WiFiRule office("Office");
        office.networks = {"Office", "Office 5G"};
        preferences.sets[0].rules = {office, WiFiRule("Home")};
        preferences.verify("Home", std::string("Home"));
        preferences.setStar("Home", true);
        wifi.setPreferences(preferences);
        wifi.saveScene(PlatformScene("Evening"));
        wifi.activityLog().record("Connection attempt", "Office");
        wifi.activityLog().record("Rule matched", "Home");
        processEvents();
    }
};

}  // namespace tovrin::testing
