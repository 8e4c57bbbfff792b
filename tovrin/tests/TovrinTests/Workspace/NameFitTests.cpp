// Every name a person gives or the world supplies (scene, rule set, rule,
// network, place, application, process, agent) fits where it is shown: cut
// with "…" or wrapped within its bound, its whole text kept for the tool tip
// and assistive technology, and no page wider than its window. The card, each
// page of the workspace and the sheets that show names are walked with every
// name 150 characters long, with and without spaces, in both appearances;
// what each widget draws is checked against the room it has
// (Support/DrawnText.hpp).

#include "Common/Eventually.hpp"
#include "DrawnText.hpp"
#include "PageTesting.hpp"
#include "WidgetTesting.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace tovrin;

namespace {

using tovrin::testing::find;
using tovrin::testing::processEvents;

constexpr std::size_t nameLength = 150;

// A name of exactly 150 characters that starts with `what`: words, or one
// word without a space.
std::string longName(const std::string& what, bool spaces)
{
    const std::string words = " meetings with the design team on Wednesday at the north office building";
    std::string name = what;
    while (name.size() < nameLength) {
        for (const char c : words) {
            if (spaces || c != ' ') {
                name += c;
            }
        }
    }
    name.resize(nameLength);
    return name;
}

// A panel model and a Wi-Fi controller over settings in memory, location
// allowed, and every name long.
struct NamedWorld {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> locationManager = std::make_shared<FakeLocationManager>();
    CardModel model{defaults};
    WiFiController wifi{WiFiController::Services{defaults, nullptr, std::make_shared<CapturingSystemLog>(),
                                                 locationManager}};
    Workspace workspace{wifi};
    bool spaces;
    std::string ssid;

    explicit NamedWorld(bool withSpaces) : spaces(withSpaces), ssid(longName("Network", withSpaces))
    {
        model.onObserveAgents = [](bool) {};
        locationManager->status = LocationAuthorizationStatus::authorizedAlways;
        wifi.location().refreshAccess();
        locationManager->answerServiceReads(true);

        const std::set<PlatformFeature> all{PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::tailscale,
                                            PlatformFeature::devices};
        wifi.setPlatform(PlatformPreferences(all, {PlatformFeature::wake, PlatformFeature::wifi}, {}, std::nullopt));

        WiFiPreferences preferences = wifi.preferences();
        preferences.mode = WiFiMode::force;
        preferences.sets[0].name = name("Rule set");
        WiFiRule rule(name("Rule"));
        rule.networks = {ssid, name("Second network")};
        rule.condition = PlatformCondition(PlatformPredicate::group(
            PlatformMatch::all,
            {PlatformCondition(PlatformPredicate::place(PlatformPlace{48.8566, 2.3522, 1500, name("Place")})),
             PlatformCondition(PlatformPredicate::nearby(name("Nearby network"))),
             PlatformCondition(PlatformPredicate::display(name("Display"))),
             PlatformCondition(PlatformPredicate::application(name("org.example.application"), true)),
             PlatformCondition(PlatformPredicate::process("/usr/bin/" + name("process"), false))}));
        WiFiRule off(name("Switched-off rule"));
        off.enabled = false;
        preferences.sets[0].rules = {rule, off};
        preferences.sets.push_back(WiFiRuleSet(name("Second rule set")));
        preferences.verify(ssid, ssid);
        preferences.setStar(ssid, true);
        wifi.setPreferences(preferences);

        // One scene drives Wi-Fi (its condition always holds), one waits
        // for a place, and a short one stands beside them.
        PlatformScene driving(name("Scene"), wifi.preferences().sets[0].id);
        driving.wifiMode = WiFiMode::force;
        wifi.saveScene(driving);
        PlatformScene placed(name("Placed scene"), wifi.preferences().sets[1].id);
        placed.condition = PlatformCondition(PlatformPredicate::group(
            PlatformMatch::all,
            {PlatformCondition(PlatformPredicate::place(PlatformPlace{48.8566, 2.3522, 300, name("Scene place")}))}));
        wifi.saveScene(placed);
        wifi.saveScene(PlatformScene("New scene", std::nullopt));

        wifi.setNearby({ssid, name("Nearby")});
        wifi.setCurrent(ssid);
        // Picked by hand for the scene: the scenes page names it.
        wifi.chooseNetwork(ssid);
        wifi.setPasswordNeededForSwitch(name("Password network"));
        wifi.setLastJoinFailure(WiFiController::JoinFailure{name("Failed network"), name("Could not join")});
        wifi.activityLog().record("Connection attempt", ssid);
        wifi.activityLog().record("Rule matched", name("Rule"));
        // The card shows the agents at work while it keeps awake for them.
        model.setMode(AwakeMode::agentOnly);
        model.setAgentMonitorText(name("Agent") + ", " + name("Project"));
        model.setAgentActivity(AgentActivityUI::running({{"a:1", name("Agent"), WallClock::now()},
                                                         {"a:2", name("Project"), WallClock::now()}}));
        processEvents();
    }

    std::string name(const std::string& what) const { return longName(what, spaces); }

    QWidget& open(WorkspacePage page, WiFiWorkspaceTab tab)
    {
        model.setWifiTab(tab);
        model.setWorkspacePage(page);
        workspace.show(&model, nullptr);
        // The size it opens at on a screen with room for it: the test's own
        // screen is narrower than the window's least width, so it was fitted.
        workspace.window()->resize(1020, 620);
        processEvents();
        return *workspace.window();
    }
};

// Saved for looking at by eye when TOVRIN_SHOT_DIR names a folder.
void shoot(QWidget& widget, const std::string& name)
{
    if (const char* folder = std::getenv("TOVRIN_SHOT_DIR")) {
        widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
}

// What is found wrong once the layouts have settled: a control polished
// when first shown may ask for another size, which its layout then follows.
std::vector<std::string> settledFaults(QWidget& window)
{
    std::vector<std::string> faults;
    tovrin::testing::eventually(
        [&] {
            faults = tovrin::testing::unfitTexts(window);
            return faults.empty();
        },
        std::chrono::seconds(3));
    return faults;
}

std::string joined(const std::vector<std::string>& faults)
{
    std::string out;
    for (const auto& fault : faults) {
        out += "\n  " + fault;
    }
    return out;
}

// The window keeps the width it opened with, and asks no more than its own
// minimum: no page makes it wider.
void expectWindowWidth(QWidget& window, const std::string& where)
{
    auto* view = window.findChild<WorkspaceWindow*>("WorkspaceWindow");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window.width(), 1020) << where;
    EXPECT_LE(window.minimumSizeHint().width(), view->minimumWidth()) << where << ": a page asks for more";
}

}  // namespace

TEST(NamesFit, EveryNameFitsOnTheCardEveryPageAndEverySheet)
{
    captureSystemAppearance();
    for (const bool spaces : {true, false}) {
        for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
            NamedWorld w(spaces);
            choose(appearance, *w.defaults);
            processEvents();
            const std::string look = std::string(appearance == AppAppearance::light ? "light" : "dark") +
                                     (spaces ? ", names with spaces: " : ", names without spaces: ");
            const std::string shot = std::string(appearance == AppAppearance::light ? "light" : "dark") +
                                     (spaces ? "-spaces-" : "-nospaces-");

            CardView card(w.model, &w.wifi, [] {});
            card.show();
            processEvents();
            const auto cardFaults = settledFaults(card);
            EXPECT_EQ(cardFaults, std::vector<std::string>{}) << look << "the card" << joined(cardFaults);
            shoot(card, shot + "card");
            card.hide();

            struct Page {
                WorkspacePage page;
                WiFiWorkspaceTab tab;
                const char* name;
                const char* file;
            };
            for (const Page& p : {Page{WorkspacePage::scenes, WiFiWorkspaceTab::overview, "scenes", "scenes"},
                                  Page{WorkspacePage::rules, WiFiWorkspaceTab::overview, "rule sets", "rules"},
                                  Page{WorkspacePage::sleep, WiFiWorkspaceTab::overview, "sleep", "sleep"},
                                  Page{WorkspacePage::wifi, WiFiWorkspaceTab::overview, "Wi-Fi, overview", "wifi-overview"},
                                  Page{WorkspacePage::wifi, WiFiWorkspaceTab::starred, "Wi-Fi, starred", "wifi-starred"},
                                  Page{WorkspacePage::plugins, WiFiWorkspaceTab::overview, "plugins", "plugins"},
                                  Page{WorkspacePage::settings, WiFiWorkspaceTab::overview, "settings", "settings"},
                                  Page{WorkspacePage::log, WiFiWorkspaceTab::overview, "log", "log"}}) {
                QWidget& window = w.open(p.page, p.tab);
                const auto faults = settledFaults(window);
                EXPECT_EQ(faults, std::vector<std::string>{}) << look << p.name << joined(faults);
                expectWindowWidth(window, look + p.name);
                if (p.page == WorkspacePage::scenes) {
                    // What is checked is what is drawn: the scene's row shows
                    // the start of its name, cut with "…".
                    const QString start = QString::fromStdString(w.name("Scene")).left(12);
                    const auto texts = tovrin::testing::drawnTexts(window);
                    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
                        return text.startsWith(start) && text.endsWith(QChar(0x2026));
                    })) << look << "the scene's name is drawn cut";
                }
                shoot(window, shot + p.file);
            }

            // The sheets that show names, over the window that holds them.
            QWidget& window = w.open(WorkspacePage::scenes, WiFiWorkspaceTab::overview);
            for (const char* row : {"scenes.row.0", "scenes.row.1"}) {
                auto* open = find<QWidget>(window, row)->findChild<QAbstractButton*>("scenes.row.open");
                ASSERT_NE(open, nullptr);
                QTest::mouseClick(open, Qt::LeftButton);
                processEvents();
                auto* sheet = window.findChild<SceneEditor*>();
                ASSERT_NE(sheet, nullptr) << row;
                const auto faults = settledFaults(*sheet);
                EXPECT_EQ(faults, std::vector<std::string>{}) << look << "scene editor of " << row << joined(faults);
                EXPECT_LE(sheet->width(), window.width()) << look << "scene editor of " << row;
                shoot(*sheet, shot + "scene-editor-" + row);
                sheet->reject();
                processEvents();
            }
            w.wifi.setPasswordTarget(WiFiController::PasswordTarget{w.ssid});
            processEvents();
            auto* password = window.findChild<WiFiPasswordEditor*>();
            ASSERT_NE(password, nullptr);
            const auto faults = settledFaults(*password);
            EXPECT_EQ(faults, std::vector<std::string>{}) << look << "password sheet" << joined(faults);
            EXPECT_LE(password->width(), window.width()) << look << "password sheet";
            shoot(*password, shot + "password-sheet");
            password->reject();
            processEvents();
            window.close();
            processEvents();
        }
    }
    choose(AppAppearance::system, *std::make_shared<InMemoryUserDefaults>());
}
