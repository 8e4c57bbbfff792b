// Every name a person gives or the world supplies (scene, rule set, rule,
// network, place, application, process, agent, paired phone) fits where it
// is shown: cut with "…" or wrapped within its bound, its whole text kept for
// the tool tip and assistive technology, and no page wider than its window.
// The card, each page of the workspace (at the window's least size and at
// the size it opens at) and the sheets that show names are walked with every
// name 150 characters long (a phone's as long as a phone may give), with and
// without spaces, in both appearances; every drop-down and menu they show is
// opened too. What each widget draws is checked against the room it has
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
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/PhoneRemote.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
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

// A TLS relay on 127.0.0.1 and what the phone link needs to pair through it.
struct PairingRelay {
    QTemporaryDir folder;
    std::optional<RelayCertificates> certificates = relayCertificates(folder.path());
    TestRelay relay;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    bool listening = certificates && relay.listen(0, certificates->server);

    RelayTrust trust() const
    {
        return certificates ? RelayTrust{false, {certificates->authority}} : RelayTrust{};
    }
    PhoneLinkHost::Environment environment() const
    {
        return {std::make_shared<InMemorySecretStore>(), clock, trust(), {}};
    }
};

// A panel model and a Wi-Fi controller over settings in memory, location
// allowed, and every name long.
struct NamedWorld {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> locationManager = std::make_shared<FakeLocationManager>();
    PairingRelay link;
    CardModel model{defaults, link.environment()};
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
        wifi.setPlatform(PlatformPreferences(
            all, {PlatformFeature::wake, PlatformFeature::wifi, PlatformFeature::devices}, {}, std::nullopt));

        WiFiPreferences preferences = wifi.preferences();
        preferences.mode = WiFiMode::force;
        preferences.sets[0].name = name("Rule set");
        WiFiRule rule(name("Rule"));
        rule.networks = {ssid, name("Second network")};
        // Every kind of condition, and groups nested two deep: each level
        // of nesting leaves the rows inside it less room.
        rule.condition = PlatformCondition(PlatformPredicate::group(
            PlatformMatch::all,
            {PlatformCondition(PlatformPredicate::place(PlatformPlace{48.8566, 2.3522, 1500, name("Place")})),
             PlatformCondition(PlatformPredicate::nearby(name("Nearby network"))),
             PlatformCondition(PlatformPredicate::display(name("Display"))),
             PlatformCondition(PlatformPredicate::application(name("org.example.application"), true)),
             PlatformCondition(PlatformPredicate::process("/usr/bin/" + name("process"), false)),
             PlatformCondition(PlatformPredicate::time(8 * 60, 18 * 60)),
             PlatformCondition(PlatformPredicate::pluggedIn(true)),
             PlatformCondition(PlatformPredicate::agentIdle(false)),
             PlatformCondition(PlatformPredicate::group(
                 PlatformMatch::any,
                 {PlatformCondition(PlatformPredicate::weekdays({2, 3, 4, 5, 6})),
                  PlatformCondition(PlatformPredicate::group(
                      PlatformMatch::all,
                      {PlatformCondition(PlatformPredicate::weekdays({1, 7})),
                       PlatformCondition(PlatformPredicate::time(9 * 60, 12 * 60)),
                       PlatformCondition(PlatformPredicate::nearby(name("Deep network"))),
                       PlatformCondition(PlatformPredicate::application(name("org.example.deep"), false))}))}))}));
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
            {PlatformCondition(PlatformPredicate::place(PlatformPlace{48.8566, 2.3522, 300, name("Scene place")})),
             PlatformCondition(PlatformPredicate::group(
                 PlatformMatch::any,
                 {PlatformCondition(PlatformPredicate::weekdays({1, 2, 3, 4, 5, 6, 7})),
                  PlatformCondition(PlatformPredicate::process("/opt/" + name("scene process"), true))}))}));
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

    ~NamedWorld()
    {
        if (phone) {
            phone->stop();
        }
        model.mobile().stop();
    }

    std::string name(const std::string& what) const { return longName(what, spaces); }

    // The longest name a phone may give, with or without spaces.
    std::string phoneName() const { return longName("Phone", spaces).substr(0, PairedDevice::maxNameCharacters); }

    // Pairs a phone that gives the longest name it may, through the relay.
    bool pairPhone()
    {
        if (!link.listening) {
            return false;
        }
        PhoneLinkHost& host = model.mobile();
        host.invite(link.relay.origin().toString().toStdString(), name("Computer"));
        if (!tovrin::testing::eventually([&] { return host.qr().has_value(); })) {
            return false;
        }
        phone = std::make_unique<PhoneRemote>(std::make_shared<InMemorySecretStore>(), "phone", link.clock,
                                              link.trust());
        if (!phone->pair(*host.qr(), phoneName())) {
            return false;
        }
        return tovrin::testing::eventually(
            [&] { return host.device().has_value() && phone->online() && !phone->confirming(); });
    }

    std::unique_ptr<PhoneRemote> phone;

    // Shows `page` with the window at `size`.
    QWidget& open(WorkspacePage page, WiFiWorkspaceTab tab, QSize size)
    {
        model.setWifiTab(tab);
        model.setWorkspacePage(page);
        workspace.show(&model, nullptr);
        workspace.window()->resize(size);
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

// The window keeps the width it was given, and asks no more than its own
// minimum: no page makes it wider.
void expectWindowWidth(QWidget& window, int width, const std::string& where)
{
    auto* view = window.findChild<WorkspaceWindow*>("WorkspaceWindow");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window.width(), width) << where;
    EXPECT_LE(window.minimumSizeHint().width(), view->minimumWidth()) << where << ": a page asks for more";
}

// The window's least size: what a person gets on a small screen.
QSize leastSize(Workspace& workspace)
{
    auto* view = workspace.window()->findChild<WorkspaceWindow*>("WorkspaceWindow");
    return view != nullptr ? view->minimumSize() : QSize();
}

}  // namespace

TEST(NamesFit, EveryNameFitsOnTheCardEveryPageAndEverySheet)
{
    captureSystemAppearance();
    for (const bool spaces : {true, false}) {
        for (const auto appearance : {AppAppearance::light, AppAppearance::dark}) {
            NamedWorld w(spaces);
            ASSERT_TRUE(w.pairPhone()) << w.model.mobile().errorText();
            choose(appearance, *w.defaults);
            processEvents();
            const std::string look = std::string(appearance == AppAppearance::light ? "light" : "dark") +
                                     (spaces ? ", names with spaces: " : ", names without spaces: ");
            const std::string shot = std::string(appearance == AppAppearance::light ? "light" : "dark") +
                                     (spaces ? "-spaces-" : "-nospaces-");

            // The card at its own size, its drop-downs open one by one.
            CardView card(w.model, &w.wifi, [] {});
            card.show();
            processEvents();
            const auto cardFaults = settledFaults(card);
            EXPECT_EQ(cardFaults, std::vector<std::string>{}) << look << "the card" << joined(cardFaults);
            const auto cardLists = tovrin::testing::openListFaults(card, [&](QWidget& list, const QString& owner) {
                shoot(list, shot + "card-open-" + owner.toStdString());
            });
            EXPECT_EQ(cardLists, std::vector<std::string>{}) << look << "the card" << joined(cardLists);
            shoot(card, shot + "card");
            card.hide();

            // The window at its least size, as on a small screen, and at the
            // size it opens at on a screen with room for it.
            w.open(WorkspacePage::scenes, WiFiWorkspaceTab::overview, QSize(1020, 620));
            const QSize least = leastSize(w.workspace);
            ASSERT_TRUE(least.isValid());
            struct Size {
                QSize size;
                const char* name;
                const char* file;
            };
            const Size sizes[] = {{least, " at the least size", "-least"}, {QSize(1020, 620), "", ""}};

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
                for (const Size& size : sizes) {
                    const std::string where = look + p.name + size.name;
                    QWidget& window = w.open(p.page, p.tab, size.size);
                    const auto faults = settledFaults(window);
                    EXPECT_EQ(faults, std::vector<std::string>{}) << where << joined(faults);
                    expectWindowWidth(window, size.size.width(), where);
                    const auto lists = tovrin::testing::openListFaults(window, [&](QWidget& list, const QString& owner) {
                        shoot(list, shot + p.file + size.file + "-open-" + owner.toStdString());
                    });
                    EXPECT_EQ(lists, std::vector<std::string>{}) << where << joined(lists);
                    if (p.page == WorkspacePage::scenes) {
                        // What is checked is what is drawn: the scene's row shows
                        // the start of its name, cut with "…".
                        const QString start = QString::fromStdString(w.name("Scene")).left(12);
                        const auto texts = tovrin::testing::drawnTexts(window);
                        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
                            return text.startsWith(start) && text.endsWith(QChar(0x2026));
                        })) << where << ": the scene's name is drawn cut";
                    }
                    if (p.page == WorkspacePage::plugins) {
                        // The paired phone is named, cut, on the page.
                        const QString start = QString::fromStdString(w.phoneName()).left(12);
                        const auto texts = tovrin::testing::drawnTexts(window);
                        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
                            return text.startsWith(start);
                        })) << where << ": the phone's name is drawn";
                    }
                    shoot(window, shot + p.file + size.file);
                    if (p.page == WorkspacePage::rules) {
                        // The deepest group's days, as a person scrolls to them.
                        auto* area = window.findChild<QScrollArea*>("rules.editorArea");
                        ASSERT_NE(area, nullptr);
                        const auto days = area->findChildren<QWidget*>("weekday1");
                        ASSERT_FALSE(days.isEmpty()) << where;
                        area->ensureWidgetVisible(days.back(), 0, 120);
                        processEvents();
                        const auto nested = settledFaults(window);
                        EXPECT_EQ(nested, std::vector<std::string>{}) << where << ", scrolled down" << joined(nested);
                        shoot(window, shot + p.file + size.file + "-nested");
                    }
                    if (p.page == WorkspacePage::plugins) {
                        // The phone link's section, as a person scrolls to it.
                        auto* paired = window.findChild<QWidget*>("mobile.pairedSection");
                        ASSERT_NE(paired, nullptr);
                        ASSERT_TRUE(paired->isVisibleTo(&window)) << where;
                        QScrollArea* area = nullptr;
                        for (QWidget* up = paired->parentWidget(); up != nullptr && area == nullptr;
                             up = up->parentWidget()) {
                            area = qobject_cast<QScrollArea*>(up);
                        }
                        ASSERT_NE(area, nullptr);
                        area->ensureWidgetVisible(paired, 0, 60);
                        processEvents();
                        shoot(window, shot + p.file + size.file + "-phone");
                    }
                }
            }

            for (const Size& size : sizes) {
                // The sheets that show names, over the window that holds them.
                QWidget& window = w.open(WorkspacePage::scenes, WiFiWorkspaceTab::overview, size.size);
                for (const char* row : {"scenes.row.0", "scenes.row.1"}) {
                    auto* open = find<QWidget>(window, row)->findChild<QAbstractButton*>("scenes.row.open");
                    ASSERT_NE(open, nullptr);
                    QTest::mouseClick(open, Qt::LeftButton);
                    processEvents();
                    auto* sheet = window.findChild<SceneEditor*>();
                    ASSERT_NE(sheet, nullptr) << row;
                    const std::string where = look + "scene editor of " + row + size.name;
                    const auto faults = settledFaults(*sheet);
                    EXPECT_EQ(faults, std::vector<std::string>{}) << where << joined(faults);
                    EXPECT_LE(sheet->width(), window.width()) << where;
                    const auto lists = tovrin::testing::openListFaults(*sheet);
                    EXPECT_EQ(lists, std::vector<std::string>{}) << where << joined(lists);
                    shoot(*sheet, shot + "scene-editor-" + row + size.file);
                    sheet->reject();
                    processEvents();
                }
                w.wifi.setPasswordTarget(WiFiController::PasswordTarget{w.ssid});
                processEvents();
                auto* password = window.findChild<WiFiPasswordEditor*>();
                ASSERT_NE(password, nullptr);
                const std::string where = look + "password sheet" + size.name;
                const auto faults = settledFaults(*password);
                EXPECT_EQ(faults, std::vector<std::string>{}) << where << joined(faults);
                EXPECT_LE(password->width(), window.width()) << where;
                shoot(*password, shot + "password-sheet" + size.file);
                password->reject();
                processEvents();

                // The question before a paired phone is forgotten.
                w.open(WorkspacePage::plugins, WiFiWorkspaceTab::overview, size.size);
                auto* revoke = window.findChild<QPushButton*>("mobile.revoke");
                ASSERT_NE(revoke, nullptr);
                QTest::mouseClick(revoke, Qt::LeftButton);
                processEvents();
                auto* confirm = window.findChild<QMessageBox*>("mobile.confirm");
                ASSERT_NE(confirm, nullptr);
                ASSERT_TRUE(tovrin::testing::eventually([&] { return confirm->isVisible(); }));
                const auto confirmFaults = settledFaults(*confirm);
                EXPECT_EQ(confirmFaults, std::vector<std::string>{})
                    << look << "revoke confirmation" << size.name << joined(confirmFaults);
                EXPECT_LE(confirm->width(), confirm->screen()->availableGeometry().width());
                shoot(*confirm, shot + "revoke-confirmation" + size.file);
                confirm->reject();
                processEvents();
                window.close();
                processEvents();
            }
        }
    }
    choose(AppAppearance::system, *std::make_shared<InMemoryUserDefaults>());
}
