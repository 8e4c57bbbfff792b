// The Wi-Fi engine end to end against python-dbusmock's NetworkManager (with
// the radio's wifi_world.py) on a private system bus, in real time that the
// test can step forward; the starred networks library driving it as a new
// user would; and the wake from logind's PrepareForSleep(false), sent by
// dbusmock's stock logind template.

#include "WidgetTesting.hpp"

#include "Common/Eventually.hpp"
#include "NetworkManagerWorld.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/NetworkManagerRadio.hpp"
#include "TovrinPlatform/WakeNotifier.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace tovrin {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Each test runs against its own mock bus and Wi-Fi device. A test first places access points and
// saves passwords, then calls make(), which builds and starts the controller on that world; from
// there the engine runs jobs on its own and the test polls for their traces. The bus, defaults,
// passwords, location and log are fixture members, so a test can change or read what the running
// controller is using.
class WiFiEngineNetworkManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testing::startWiFiWorld(bus)) << bus.failure();
        device = testing::addQuickWiFiDevice(bus);
    }

    void TearDown() override
    {
        // The controller is still null when setup or a test ended before make(). Otherwise the
        // running job is waited out here, while the bus and the fixture that the clock lambda
        // points to are still alive.
        if (controller) {
            controller->stop();
            EXPECT_TRUE(eventually([this] { return !controller->jobRunning(); }));
        }
    }

    QDBusMessage mock(const QString& method, const QVariantList& arguments)
    {
        return testing::worldCall(bus, method, arguments);
    }
    void script(const char* key, const QVariant& value) { testing::scriptWorld(bus, key, value); }
    QString accessPoint(const QString& name, const std::string& ssid, bool secured, const QString& password = "")
    {
        return testing::addAccessPoint(bus, device, name, ssid, secured, password);
    }

    // The rule goes into the defaults before the controller exists, so the first job already works
    // by it. An empty list still leaves a rule to add to: LibraryWalkTest passes {} and later
    // finds its pick in sets[0].rules[0].
    void make(std::vector<std::string> networks)
    {
        testing::storeOfficeRule(*defaults, networks);
        auto radio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{
            std::make_shared<NetworkManagerRadio>(bus.connection(), log), passwords, std::make_shared<FakePowerSource>()});
        controller = std::make_unique<WiFiController>(WiFiController::Services{
            .defaults = defaults,
            .processes = nullptr,
            .systemLog = log,
            .locationManager = location,
            .clock = [this] { return ReferenceClock::now() + std::chrono::duration<double>(ahead); },
            .radio = radio,
            .passwords = passwords});
        testing::allowLocation(*location, *controller);
        controller->start();
    }

    // A line is the entry's event, a bar and its detail, as in "Connection confirmed|Office", and
    // has to be given in full.
    int count(const std::string& line) const { return testing::activityCount(*controller, line); }
    // A log line can appear while its job is still running, so tests settle before they read
    // current() or decision(). A timeout here records a fatal failure but returns only from
    // settle(), not from the test.
    void settle() { ASSERT_TRUE(eventually([this] { return !controller->jobRunning(); })); }

    testing::PrivateSystemBus bus;
    QString device;
    // Added to the real clock each time the engine asks for the time. Raising it from 0 to 60s
    // makes the engine see a minute pass at once, while real time keeps running underneath.
    std::chrono::seconds ahead{0};
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    // One store shared by the radio, the controller and the test, so a password the test saves is
    // the one a join finds.
    std::shared_ptr<WiFiPasswordStore> passwords = std::make_shared<WiFiPasswordStore>(
        std::string(WiFiPasswordStore::applicationService), std::make_shared<InMemorySecretStore>());
    // Declared last so that it is destroyed first: its clock reads ahead through the fixture
    // pointer, and its radio works over the bus connection.
    std::unique_ptr<WiFiController> controller;
};

TEST_F(WiFiEngineNetworkManagerTest, JoinsTheRulesNetwork)
{
    accessPoint("office", "Office", true, "right");
    // Open and in range, yet absent from the rule, so the engine has an easier network that it
    // must leave alone.
    accessPoint("cafe", "Cafe", false);
    // Saved before make(), because the engine may try to join in its very first job.
    ASSERT_TRUE(passwords->save("right", "Office"));
    make({"Office"});
    ASSERT_TRUE(eventually([this] { return count("Connection confirmed|Office") == 1; }));
    settle();
    EXPECT_EQ(controller->current(), "Office");
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::connected);
}

TEST_F(WiFiEngineNetworkManagerTest, AWrongPasswordBlocksTheNetworkForAMinute)
{
    accessPoint("office", "Office", true, "right");
    // The access point expects "right", so the join gets as far as NetworkManager and is turned
    // down there.
    ASSERT_TRUE(passwords->save("wrong", "Office"));
    make({"Office"});
    const std::string failed = "Connection failed|Office · NetworkManager rejected the connection (9)";
    ASSERT_TRUE(eventually([&] { return count(failed) == 1; }));
    settle();
    ASSERT_TRUE(controller->lastJoinFailure());
    EXPECT_EQ(controller->lastJoinFailure()->message, "Office · NetworkManager rejected the connection (9)");

    // Still within the minute: the attempt count stays at 1, and since Office is the rule's only
    // network, blocking it leaves no candidate at all.
    controller->refresh();
    settle();
    EXPECT_EQ(count("Connection attempt|Office · — · → Office"), 1);
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::noCandidate);

    // The clock now reads at least 60 seconds past the failure, so the block is over. The password
    // is still wrong, so the second attempt fails too and both counts reach 2.
    ahead = 60s;
    controller->refresh();
    ASSERT_TRUE(eventually([&] { return count(failed) == 2; }));
    EXPECT_EQ(count("Connection attempt|Office · — · → Office"), 2);
}

TEST_F(WiFiEngineNetworkManagerTest, ANetworkThatWentAwayIsNotChosen)
{
    const QString office = accessPoint("office", "Office", false);
    accessPoint("cafe", "Cafe", false);
    // Office is open and stands first in the rule, so only its absence from the scan can explain
    // why Cafe is joined.
    mock("RemoveAP", {device, office});
    make({"Office", "Cafe"});
    ASSERT_TRUE(eventually([this] { return count("Connection confirmed|Cafe") == 1; }));
    settle();
    EXPECT_EQ(count("Connection attempt|Office · — · → Office"), 0);
    EXPECT_EQ(controller->nearby(), std::vector<std::string>{"Cafe"});
}

// ---- the starred networks library over the real engine ---------------------------

// Home is joined and open, Office needs the password "right", Cafe is open;
// nothing is verified or starred yet, and the workspace shows its starred tab.
class LibraryWalkTest : public WiFiEngineNetworkManagerTest {
protected:
    void SetUp() override
    {
        WiFiEngineNetworkManagerTest::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so this one has to
        // check for it before using the bus or the device.
        if (HasFatalFailure()) {
            return;
        }
        home = accessPoint("home", "Home", false);
        office = accessPoint("office", "Office", true, "right");
        cafe = accessPoint("cafe", "Cafe", false);
        // Home is connected before the controller starts, so the first scan finds it as the
        // current network. The empty rule below gives the engine nowhere to switch to, which
        // leaves joins to the library's buttons.
        mock("SetConnected", {device, home, 100u});
        make({});
        ASSERT_TRUE(eventually([this] {
            return controller->current() == "Home" && controller->scanState() == WiFiController::ScanState::complete;
        }));
        settle();
        model = std::make_unique<CardModel>(defaults);
        model->setWorkspacePage(WorkspacePage::wifi);
        model->setWifiTab(WiFiWorkspaceTab::starred);
        workspace = std::make_unique<Workspace>(*controller);
        workspace->show(model.get(), nullptr);
        ASSERT_NE(workspace->window(), nullptr);
    }
    void TearDown() override
    {
        // The workspace holds a reference to the controller, so it goes before the controller is
        // stopped.
        workspace.reset();
        WiFiEngineNetworkManagerTest::TearDown();
    }

    WiFiLibrary* library() const { return workspace->window()->findChild<WiFiLibrary*>(); }
    // The button of a row, once the page shows it enabled.
    QPushButton* rowButton(const std::string& row, const char* button)
    {
        // Row and button are looked up again on each poll, so a row rebuilt in between does no
        // harm. The search goes through the row because the rows share button names. Null comes
        // back, with a failure recorded, if no such button was found; that does not stop the
        // caller, so tests that keep the pointer assert it themselves.
        QPushButton* found = nullptr;
        eventually([&] {
            auto* widget = library()->findChild<QWidget*>(QString::fromStdString(row));
            found = widget != nullptr ? widget->findChild<QPushButton*>(button) : nullptr;
            return found != nullptr && found->isEnabled() && found->isVisible();
        });
        EXPECT_NE(found, nullptr) << row << " " << button;
        return found;
    }
    void confirm(const char* box)
    {
        // The accept button is named after its box, for example
        // "library.confirmVerification.accept". There is no waiting here: the question must
        // already be open from the click before it.
        auto* accept = workspace->window()->findChild<QPushButton*>(QString(box) + ".accept");
        ASSERT_NE(accept, nullptr) << box;
        accept->click();
    }
    // Counts attempts on whatever network, where count() needs one exact line, so 0 means that
    // nothing was tried at all.
    int attempts() const
    {
        const auto& entries = controller->activityLog().entries();
        return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.event == "Connection attempt";
        }));
    }
    bool messageIs(const std::string& text)
    {
        // Text and idleness must hold in the same poll, so the next step starts with no job in
        // progress.
        return eventually([&] { return controller->verificationMessage() == text && !controller->jobRunning(); });
    }

    QString home;
    QString office;
    QString cafe;
    std::unique_ptr<CardModel> model;
    // Declared after the model so that it is destroyed before it; it was given the model as a
    // plain pointer.
    std::unique_ptr<Workspace> workspace;
};

TEST_F(LibraryWalkTest, VerifyAndStarHomeSwitchToOfficeWithItsPasswordThenUnstar)
{
    // Home: current, unverified, first of "Ready to verify or star".
    QPushButton* verify = rowButton("library.network:Home", "library.row.verify");
    ASSERT_NE(verify, nullptr);
    auto* connected = verify->parentWidget()->findChild<QLabel*>("library.row.connected");
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->text(), "Connected");
    verify->click();
    ASSERT_TRUE(messageIs("Verified · Home"));
    EXPECT_EQ(workspace->window()->findChild<QLabel*>("library.message")->text(), "Verified · Home");
    rowButton("library.network:Home", "library.row.star")->click();
    ASSERT_TRUE(eventually([this] { return controller->preferences().starred() == std::set<std::string>{"Home"}; }));
    EXPECT_NE(library()->findChild<QWidget*>("library.starred:Home"), nullptr);

    // Office: the switch is asked first; without a stored password the join
    // fails and the row asks for it.
    rowButton("library.network:Office", "library.row.connectAndVerify")->click();
    // The click only notes Office as pending; the join starts with the accept button.
    EXPECT_EQ(library()->pendingVerification(), "Office");
    EXPECT_EQ(attempts(), 0) << "nothing joined before the answer";
    confirm("library.confirmVerification");
    ASSERT_TRUE(eventually([this] { return controller->missingPasswords().count("Office") == 1 && !controller->busy(); }));
    MissingPasswordButton* missing = nullptr;
    ASSERT_TRUE(eventually([&] {
        auto* row = library()->findChild<QWidget*>("library.network:Office");
        missing = row != nullptr ? row->findChild<MissingPasswordButton*>("missingPassword") : nullptr;
        return missing != nullptr && missing->isVisible();
    }));
    missing->click();
    WiFiPasswordEditor* sheet = nullptr;
    // The sheet is filled in only once it has finished checking.
    ASSERT_TRUE(eventually([&] {
        sheet = workspace->window()->findChild<WiFiPasswordEditor*>();
        return sheet != nullptr && sheet->isVisible() && !sheet->checking();
    }));
    sheet->findChild<QLineEdit*>("passwordSheet.password")->setText("right");
    sheet->findChild<QPushButton*>("passwordSheet.save")->click();
    ASSERT_TRUE(eventually([this] { return !controller->passwordTarget() && controller->missingPasswords().empty(); }));
    // The result is nested: the outer value says that the read worked, the inner one holds the
    // password or nothing. Hence the assertion first, then the comparison with an optional.
    const auto stored = passwords->read("Office");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::optional<std::string>("right"));

    rowButton("library.network:Office", "library.row.connectAndVerify")->click();
    confirm("library.confirmVerification");
    ASSERT_TRUE(messageIs("Verified · Office"));
    EXPECT_EQ(controller->current(), "Office");
    rowButton("library.network:Office", "library.row.star")->click();
    ASSERT_TRUE(eventually(
        [this] { return controller->preferences().starred() == std::set<std::string>{"Home", "Office"}; }));

    // On the rules page Office joins the rule, and the engine keeps the machine on it.
    model->setWorkspacePage(WorkspacePage::rules);
    QMenu* menu = nullptr;
    ASSERT_TRUE(eventually([&] {
        menu = workspace->window()->findChild<QMenu*>("rule.addNetwork.menu");
        return menu != nullptr && !menu->actions().isEmpty();
    }));
    QAction* pick = nullptr;
    for (auto* action : menu->actions()) {
        if (action->text() == "Office") {
            pick = action;
        }
    }
    ASSERT_NE(pick, nullptr);
    pick->trigger();
    ASSERT_TRUE(eventually([this] {
        return controller->preferences().sets[0].rules[0].networks == std::vector<std::string>{"Office"};
    }));
    settle();
    // Verifying Office may already have logged a confirmation, so the test asks for exactly one
    // more than the count so far, say 2 after 1.
    const int joined = count("Connection confirmed|Office");
    // Moves the machine back to Home behind the engine's back. The next refresh has to notice, and
    // rejoin Office because the rule names it.
    mock("SetConnected", {device, home, 100u});
    controller->refresh();
    ASSERT_TRUE(eventually([&] { return count("Connection confirmed|Office") == joined + 1; }));
    settle();
    EXPECT_EQ(controller->current(), "Office");
    model->setWorkspacePage(WorkspacePage::wifi);
    model->setWifiTab(WiFiWorkspaceTab::starred);

    // "Unstar" asks, then removes.
    rowButton("library.starred:Office", "library.row.unstar")->click();
    EXPECT_EQ(library()->pendingRemoval(), "Office");
    confirm("library.confirmRemoval");
    ASSERT_TRUE(eventually([this] { return controller->preferences().starred() == std::set<std::string>{"Home"}; }));
    EXPECT_FALSE(library()->pendingRemoval());
    EXPECT_TRUE(controller->preferences().sets[0].rules[0].networks.empty()) << "gone from the rule too";

    // Settings: two minutes is stored as 120 seconds.
    model->setWorkspacePage(WorkspacePage::settings);
    QComboBox* interval = nullptr;
    ASSERT_TRUE(eventually([&] { return (interval = workspace->window()->findChild<QComboBox*>("settings.scanInterval")) != nullptr; }));
    // Emits the signal by hand, because QComboBox sends activated only for a user's choice and not
    // when code sets the index.
    interval->activated(interval->findText("2 minutes"));
    EXPECT_EQ(defaults->integerValue(WiFiController::scanIntervalKey), 120);
}

TEST_F(LibraryWalkTest, ANetworkThatVanishesBeforeTheSwitchIsNotNearbyAndNotStarred)
{
    QPushButton* connect = rowButton("library.network:Cafe", "library.row.connectAndVerify");
    ASSERT_NE(connect, nullptr);
    connect->click();
    // Cafe disappears between the question and the answer. The page was drawn from the earlier
    // scan, so the engine has to look again after the confirmation instead of relying on that
    // list.
    mock("RemoveAP", {device, cafe});
    confirm("library.confirmVerification");
    ASSERT_TRUE(messageIs("Not nearby · Cafe"));
    EXPECT_EQ(controller->current(), "Home");
    EXPECT_TRUE(controller->preferences().verified().count("Cafe") == 0);
    EXPECT_TRUE(controller->preferences().starred().empty());
    EXPECT_EQ(library()->findChild<QWidget*>("library.network:Cafe"), nullptr) << "gone from the list too";
}

TEST_F(LibraryWalkTest, VerifyWhileOnAnotherNetworkAsksToJoinItFirst)
{
    QPushButton* verify = rowButton("library.network:Home", "library.row.verify");
    ASSERT_NE(verify, nullptr);
    // The machine moved to Cafe since the last scan.
    mock("SetConnected", {device, cafe, 100u});
    verify->click();
    ASSERT_TRUE(messageIs("Join this network in the system's Wi-Fi settings, then verify again."));
    EXPECT_EQ(controller->current(), "Cafe");
    // Plain verify checks the network the machine is on and does not switch; joining belongs to
    // the row's connectAndVerify button.
    EXPECT_EQ(attempts(), 0) << "no switch";
    EXPECT_TRUE(controller->preferences().verified().empty());
}

// The application shares one logind observer between the Tailscale keeper
// and the Wi-Fi engine; a wake makes networks prove themselves again.
TEST(WiFiEngineWake, PrepareForSleepFalseResetsReadiness)
{
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    ASSERT_TRUE(bus.startTemplate("logind", QStringLiteral("org.freedesktop.login1"))) << bus.failure();
    // Only the sleep signal travels over the bus; scans and joins are answered by this fake, which
    // also records them.
    auto fake = std::make_shared<FakeWiFiRadio>();
    const std::vector<WiFiAccessPoint> around{{"Office", false, 60, ""}, {"Cafe", false, 60, ""}};
    fake->scanAnswer = WiFiRadioReading{"wlan0", around, "Cafe"};
    fake->network = "Cafe";
    auto location = std::make_shared<FakeLocationManager>();
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    testing::storePreferences(*defaults, testing::officeRules(WiFiMode::waitForAgent, {"Office"}));
    std::chrono::seconds ahead{0};
    WiFiController controller(WiFiController::Services{
        .defaults = defaults,
        .processes = nullptr,
        .systemLog = std::make_shared<CapturingSystemLog>(),
        .locationManager = location,
        .clock = [&ahead] { return ReferenceClock::now() + std::chrono::duration<double>(ahead); },
        .radio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{fake, nullptr, std::make_shared<FakePowerSource>()})});
    // The agent starts out busy, so in waitForAgent mode a ready network leads to a wait and not
    // to a join.
    std::optional<bool> idle = false;
    controller.agentState = [&idle] { return idle; };
    auto wake = std::make_shared<LogindWakeNotifier>(bus.connection());
    QObject::connect(wake.get(), &WakeNotifier::woke, &controller, &WiFiController::woke);
    location->status = LocationAuthorizationStatus::authorizedAlways;
    controller.location().refreshAccess();
    location->answerServiceReads(true);
    controller.start();
    ASSERT_TRUE(eventually([&] { return !controller.jobRunning(); }));
    // One scan does not make a network ready. This second one, three seconds on, does, and the
    // decision becomes wait: Office is a candidate held back only by the busy agent.
    ahead = 3s;
    controller.refresh();
    ASSERT_TRUE(eventually([&] { return !controller.jobRunning(); }));
    ASSERT_EQ(controller.decision().kind, WiFiDecision::Kind::wait);

    // The agent turns idle without a refresh. Had the wake kept Office's readiness, the next job
    // would join it at once, which is what the empty associations below rule out.
    idle = true;
    const int scans = fake->scans;
    // EmitSignal takes the interface, the signal name, the D-Bus signature ("b", one boolean) and
    // the arguments. True announces the sleep, false the return from it.
    auto emitSleep = [&](bool starting) {
        auto reply = bus.mock(QStringLiteral("org.freedesktop.login1"), QStringLiteral("EmitSignal"),
                              {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                               QStringLiteral("b"), QVariantList{starting}},
                              QStringLiteral("/org/freedesktop/login1"));
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    emitSleep(true);
    emitSleep(false);
    // The signal arrives asynchronously, so idleness alone could be true before the wake was
    // handled. A scan count above the saved one shows that the job has run.
    ASSERT_TRUE(eventually([&] { return fake->scans > scans && !controller.jobRunning(); }));
    // Office was ready before the sleep; after it, one scan proves nothing.
    EXPECT_TRUE(fake->associations.empty());
    // The decision is noCandidate and not wait: the agent no longer holds anything back, Office
    // simply has to prove itself again.
    EXPECT_EQ(controller.decision().kind, WiFiDecision::Kind::noCandidate);
    // From 3s to 6s, a second scan three seconds after the one at the wake. Office is ready again,
    // the agent is idle, and exactly one join follows.
    ahead = 6s;
    controller.refresh();
    ASSERT_TRUE(eventually([&] { return !controller.jobRunning(); }));
    EXPECT_EQ(fake->associations.size(), 1u);
    // The agentState lambda refers to idle, which is declared after the controller and so
    // destroyed before it; the engine is stopped while that reference still holds.
    controller.stop();
}

}  // namespace
}  // namespace tovrin
