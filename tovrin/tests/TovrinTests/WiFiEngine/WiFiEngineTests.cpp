// The Wi-Fi engine's cycle over the fake radio, a virtual clock (the wall
// clock is a value the test moves, the join's waits pass at once, timers
// fire when the test says), the fake location manager and an in-memory
// secret store: triggers, readiness, back-off, joins refused at the last
// moment, missing passwords, verification and scenes.

#include "Common/Eventually.hpp"
#include "Common/HeldSecretStore.hpp"
#include "VirtualTimers.hpp"
#include "WidgetTesting.hpp"
#include "WiFiPreferencesTesting.hpp"

#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <QCoroFuture>
// WiFiLibrary.hpp holds its confirmation by a QPointer.
#include <QMessageBox>
#include <QFuture>
#include <QPromise>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::officeRules;
using testing::VirtualTimers;

// The join's waits pass at once.
class VirtualRadioClock final : public WiFiRadio::Clock {
public:
    std::chrono::steady_clock::time_point now() override { return moment; }
    // Moves the clock on by the whole wait and finishes without suspending, so a time limit in the
    // join sees the time pass although no real time does.
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override
    {
        moment += duration;
        co_return;
    }
    std::chrono::steady_clock::time_point moment{};
};

// The fake radio, whose scan can be held until the test lets it go.
class HeldRadio final : public WiFiRadioPlatform {
public:
    explicit HeldRadio(std::shared_ptr<FakeWiFiRadio> inner) : inner_(std::move(inner)) {}

    // A promise that is started but not finished keeps its future pending, and scan() suspends on
    // it. Call this before the scan that is to be held: one already past the check is not stopped.
    void hold()
    {
        gate_ = std::make_shared<QPromise<void>>();
        gate_->start();
    }
    void release()
    {
        // The gate is emptied before it is finished, so a scan begun by the resumed code goes
        // straight through. A hold() must come first, since the gate is used without a check.
        auto gate = std::exchange(gate_, nullptr);
        gate->finish();
    }
    // True while a scan is suspended at the gate. Tests wait for it so that their next step surely
    // falls inside a running pass.
    bool waiting = false;

    QCoro::Task<WiFiRadioResult<WiFiRadioReading>> scan() override
    {
        if (gate_) {
            // The future is taken before suspending because release() empties gate_ while this
            // coroutine waits. The future keeps the shared state alive by itself.
            QFuture<void> opened = gate_->future();
            waiting = true;
            co_await opened;
            waiting = false;
        }
        // The fake is asked only after the gate has opened, so the reading shows the world as it
        // is at release, not as it was when the pass began.
        co_return co_await inner_->scan();
    }
    // Only scan() has a gate. This and the other calls go straight to the fake, even while a scan
    // is held.
    QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> scanFor(std::string device, std::string ssid) override
    {
        return inner_->scanFor(std::move(device), std::move(ssid));
    }
    QCoro::Task<std::optional<std::string>> current(std::string device) override
    {
        return inner_->current(std::move(device));
    }
    QCoro::Task<WiFiRadioResult<void>> associate(std::string device, WiFiAccessPoint accessPoint,
                                                std::optional<std::string> password) override
    {
        return inner_->associate(std::move(device), std::move(accessPoint), std::move(password));
    }
    std::optional<int> endedJoin() override { return inner_->endedJoin(); }
    QCoro::Task<std::pair<int, std::optional<std::string>>> savedPassword(SavedPasswordDomain domain,
                                                                          std::string ssid) override
    {
        return inner_->savedPassword(domain, std::move(ssid));
    }

private:
    std::shared_ptr<FakeWiFiRadio> inner_;
    std::shared_ptr<QPromise<void>> gate_;
};

using testing::HeldSecretStore;

// The flag and the last field tell the two kinds apart: false and an empty path for a network
// joined without a password, true and a path such as "/ap/Office" for one that needs it.
WiFiAccessPoint open(const std::string& ssid) { return {ssid, false, 60, ""}; }
WiFiAccessPoint personal(const std::string& ssid) { return {ssid, true, 60, "/ap/" + ssid}; }

// Tests call world(), then make(), then start(). Whatever replaces a fixture object, such as the
// password store or the location manager, must come before make(), because the controller takes
// its shared pointers there.
class WiFiEngineTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // The store is let go first: a worker still held inside it could not return, and the wait
        // for the running job below would run out.
        if (heldStore) {
            heldStore->release();
        }
        // A pass still waiting on a worker thread must end before the
        // fixture's objects go.
        if (controller) {
            controller->stop();
            EXPECT_TRUE(eventually([this] { return !controller->jobRunning(); }));
        }
    }

    // The world: the networks around and the one the machine is on.
    void world(std::vector<WiFiAccessPoint> around, std::optional<std::string> on)
    {
        // The fake's views are set together so that a full scan, a targeted look and the current
        // network agree. Calling this again in mid-test changes what later scans find but tells
        // the controller nothing.
        fake->scanAnswer = WiFiRadioReading{"wlan0", around, on};
        fake->around = around;
        fake->network = on;
    }

    void make(WiFiPreferences preferences)
    {
        std::string text = *coding::encodeDocument(preferences);
        // The preferences are stored in encoded form before the controller exists, as if an
        // earlier run had saved them. The defaults object outlives the controller, so in tests
        // that loop over cases this overwrites the document left by the case before.
        defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
        // The radio is given the holding wrapper, not the bare fake, so that hold() can stop a
        // pass in the middle of its scan.
        auto wifiRadio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{held, passwords, power, radioClock});
        controller = std::make_unique<WiFiController>(WiFiController::Services{
            .defaults = defaults,
            .processes = nullptr,
            .systemLog = log,
            .locationManager = location,
            .clock = [this] { return now; },
            .radio = wifiRadio,
            .passwords = passwords,
            .applications = applications,
            .displays = [] { return std::set<std::string>{"Studio Display"}; },
            .timers = timers.factory()});
        // These callbacks read the fixture's fields each time they are called, so a test may
        // change idle or names in mid-test without building a new controller.
        controller->agentState = [this] { return idle; };
        controller->agentNames = [this] { return names; };
        controller->onSceneWake = [this](const std::vector<std::string>& scenes) { wakes.push_back(scenes); };
    }

    // Needs a controller, so make() comes first. The access counts as allowed only once the
    // service read has been answered as well as the status changed.
    void allowLocation()
    {
        location->status = LocationAuthorizationStatus::authorizedAlways;
        controller->location().refreshAccess();
        location->answerServiceReads(true);
        ASSERT_EQ(controller->location().access(), WiFiLocationAccess::allowed);
    }

    void start()
    {
        // Location comes before start() because a controller without it scans nothing.
        allowLocation();
        controller->start();
        settle();
    }

    // Waits until no pass is running, including one that was folded in while another ran. A
    // timeout fails the test here but ends only this helper.
    void settle() { ASSERT_TRUE(eventually([this] { return !controller->jobRunning(); })); }

    void refreshAt(std::chrono::milliseconds later)
    {
        // The delay counts from the present time, so calls add up: 2999 ms and then 1 ms end
        // exactly 3 s after the start.
        now = now + std::chrono::duration<double>(later);
        controller->refresh();
        settle();
    }

    // Oldest first.
    std::vector<std::string> events() const
    {
        std::vector<std::string> found;
        const auto& entries = controller->activityLog().entries();
        // The log keeps its newest entry in front, so it is walked backwards to get the order in
        // which things happened.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            found.push_back(entry->event + "|" + entry->detail);
        }
        return found;
    }
    // Compares whole lines, so a line with further detail must be spelled out in full to be found.
    bool logged(const std::string& line) const
    {
        const auto all = events();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    ReferenceDate now = ReferenceClock::fromSeconds(820000000);
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    std::shared_ptr<FakeWiFiRadio> fake = std::make_shared<FakeWiFiRadio>();
    // Must be declared after fake: members are initialised in order of declaration, and this one
    // wraps it. The same holds for keychain and passwords below.
    std::shared_ptr<HeldRadio> held = std::make_shared<HeldRadio>(fake);
    std::shared_ptr<InMemorySecretStore> keychain = std::make_shared<InMemorySecretStore>();
    // Null except in a test that holds the store. TearDown() uses it to know whether there is
    // something to release.
    std::shared_ptr<HeldSecretStore> heldStore;
    std::shared_ptr<WiFiPasswordStore> passwords =
        std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
    std::shared_ptr<FakePowerSource> power = std::make_shared<FakePowerSource>();
    std::shared_ptr<VirtualRadioClock> radioClock = std::make_shared<VirtualRadioClock>();
    std::shared_ptr<FakeRunningApplications> applications = std::make_shared<FakeRunningApplications>();
    VirtualTimers timers;
    std::optional<bool> idle = true;
    std::vector<std::string> names;
    // One element for each time the controller reported its keep-awake scenes, in order, so the
    // last one is the present state.
    std::vector<std::vector<std::string>> wakes;
    // Declared last and so destroyed first, while the fields its callbacks read are still alive.
    std::unique_ptr<WiFiController> controller;
};

// ---- the cycle ------------------------------------------------------------------

TEST_F(WiFiEngineTest, TheFirstPassJoinsTheRuleNetworkAndLogsTheWay)
{
    world({open("Office"), open("Cafe")}, std::nullopt);
    make(officeRules(WiFiMode::force, {"Office"}));
    start();
    // The machine is on no network, so a single sighting of Office is enough to join it. The dash
    // in the attempt line stands where the current network would be named.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "Visible rule networks|Office",
                            "Connection attempt|Office · — · → Office",
                            "Connection confirmed|Office",
                            "Current connection|Office",
                            "Rule matched|Office · Office",
                        }));
    EXPECT_EQ(controller->current(), "Office");
    // The names come sorted, although the world above lists Office first.
    EXPECT_EQ(controller->nearby(), (std::vector<std::string>{"Cafe", "Office"}));
    EXPECT_EQ(controller->scanState(), WiFiController::ScanState::complete);
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::connected);
    EXPECT_EQ(controller->scanTimerInterval(), std::chrono::milliseconds(20s));
}

TEST_F(WiFiEngineTest, WhileConnectedANetworkMustBeSeenInTwoScansThreeSecondsApart)
{
    world({open("Office"), open("Cafe")}, "Cafe");
    make(officeRules(WiFiMode::force, {"Office"}));
    start();
    struct Step {
        std::chrono::milliseconds later;
        std::size_t associations;
    };
    // 2.999 s after the first scan readiness does not advance; at 3 s from
    // that first scan it does.
    for (const Step& step : {Step{0ms, 0}, Step{2999ms, 0}, Step{1ms, 1}}) {
        // The steps add up to 0, 2.999 and 3 s after the first scan. The first one shows that a
        // second scan alone is not enough: the time between sightings counts too.
        refreshAt(step.later);
        EXPECT_EQ(fake->associations.size(), step.associations) << step.later.count();
    }
    EXPECT_EQ(controller->current(), "Office");
}

TEST_F(WiFiEngineTest, AWakeMakesNetworksProveThemselvesAgain)
{
    world({open("Office"), open("Cafe")}, "Cafe");
    idle = false;
    make(officeRules(WiFiMode::waitForAgent, {"Office"}));
    start();
    // This second sighting after 3 s makes Office ready, so from here on only the working agent
    // holds the switch back.
    refreshAt(3s);
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::wait);
    EXPECT_TRUE(logged("Waiting to switch|Office · Office · Waiting for Agent status"));

    idle = true;
    // Waking throws away the sightings gathered so far. The pass it starts counts as the first one
    // again, so even with idle agents nothing is joined until the scan 3 s later.
    controller->woke();
    settle();
    EXPECT_TRUE(fake->associations.empty());
    refreshAt(3s);
    EXPECT_EQ(fake->associations.size(), 1u);
    EXPECT_EQ(controller->current(), "Office");
}

TEST_F(WiFiEngineTest, AFailedJoinBacksOffForSixtySecondsExactly)
{
    // Each case gets its own controller, whose first join fails at once. A refresh 59.999 s later
    // adds no attempt, so the count stays 1. At 60 s the network may be tried again and the count
    // is 2.
    for (const auto& [later, attempts] : std::vector<std::pair<std::chrono::milliseconds, std::size_t>>{
             {59999ms, 1}, {60000ms, 2}}) {
        SCOPED_TRACE(later.count());
        world({open("Office")}, std::nullopt);
        fake->associations.clear();
        // The refusal stays in place, so the second attempt is refused as well. The associations
        // list counts attempts, not successes.
        fake->associationRefusal = WiFiRadioRefusal{WiFiRadioRefusal::Kind::rejected, 9, ""};
        make(officeRules(WiFiMode::force, {"Office"}));
        start();
        ASSERT_EQ(fake->associations.size(), 1u);
        EXPECT_TRUE(logged("Connection failed|Office · NetworkManager rejected the connection (9)"));
        ASSERT_TRUE(controller->lastJoinFailure());
        EXPECT_EQ(controller->lastJoinFailure()->message, "Office · NetworkManager rejected the connection (9)");
        // The refused network drops out of the choice within the same pass, and as it was the only
        // one, no candidate is left.
        EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::noCandidate);
        refreshAt(later);
        EXPECT_EQ(fake->associations.size(), attempts);
        controller->stop();
        controller.reset();
        // Puts the clock back so that the next case starts from the same moment.
        now = ReferenceClock::fromSeconds(820000000);
    }
}

// The targeted scan is the last step before the association. A change made from its hook therefore
// falls between the decision to join and the join itself, where it must still be noticed.
TEST_F(WiFiEngineTest, JoinsNoLongerWantedAreCancelledAtTheLastLook)
{
    struct Case {
        const char* name;
        WiFiMode mode;
        std::function<void(WiFiEngineTest&)> meanwhile;
        // The next pass joins after all: the change asked for a fresh decision.
        bool joinsLater = false;
    };
    const std::vector<Case> cases{
        {"an agent starts working", WiFiMode::waitForAgent, [](WiFiEngineTest& t) { t.idle = false; }},
        {"the rules change", WiFiMode::force,
         [](WiFiEngineTest& t) {
             // Preferences are edited as a copy and handed back whole; changing the copy alone has
             // no effect on the controller.
             WiFiPreferences edited = t.controller->preferences();
             edited.sets[0].rules[0].networks = {"Elsewhere"};
             t.controller->setPreferences(edited);
         }},
        {"the user resumes automatic switching", WiFiMode::force,
         [](WiFiEngineTest& t) { t.controller->resumeAutomaticNetwork(); }, true},
        {"location is lost", WiFiMode::force,
         [](WiFiEngineTest& t) { t.location->changeAuthorization(LocationAuthorizationStatus::denied); }},
        {"the engine stops", WiFiMode::force, [](WiFiEngineTest& t) { t.controller->stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One case leaves its location manager denied, so each gets a new one. This must come
        // before make(), which passes it on.
        location = std::make_shared<FakeLocationManager>();
        // Nothing is in reach at first, so the pass in start() joins nothing. Office appears only
        // after the hook is in place.
        world({}, std::nullopt);
        fake->associations.clear();
        // With a stored password, Office is not left aside for lack of one, and the join gets as
        // far as the targeted scan.
        ASSERT_TRUE(passwords->save("secret", "Office"));
        idle = true;
        make(officeRules(c.mode, {"Office"}));
        start();
        bool once = false;
        fake->beforeTargetedScan = [&] {
            // The change is made only on the first targeted scan. When the next pass joins after
            // all, the hook runs again, and a second change would cancel that join too.
            if (!once) {
                once = true;
                c.meanwhile(*this);
            }
        };
        world({personal("Office")}, std::nullopt);
        controller->refresh();
        settle();
        EXPECT_TRUE(once);
        EXPECT_TRUE(logged("Switch cancelled|Office"));
        // A cancelled switch is no failure: no failure line is written and, as checked below, no
        // last failure is kept.
        EXPECT_FALSE(logged("Connection failed|Office · Switch cancelled"));
        EXPECT_EQ(fake->associations.size(), c.joinsLater ? 1u : 0u);
        EXPECT_FALSE(controller->lastJoinFailure());
        EXPECT_FALSE(controller->busy());
        // The hook refers to locals of this loop round, so it is cleared before they go out of
        // scope.
        fake->beforeTargetedScan = nullptr;
        controller->stop();
        settle();
        controller.reset();
    }
}

TEST_F(WiFiEngineTest, AReconnectToTheLastNetworkNeedsNoIdleAgent)
{
    world({open("Office")}, "Office");
    idle = false;
    make(officeRules(WiFiMode::waitForAgent, {"Office"}));
    start();
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::connected);
    // The connection drops without anyone asking for it. Office was the last network joined, so it
    // is taken back 1 s later although the agent is working and the mode would hold back any other
    // switch.
    world({open("Office")}, std::nullopt);
    refreshAt(1s);
    EXPECT_EQ(fake->associations.size(), 1u);
    EXPECT_TRUE(logged("Connection attempt|Office · — · → Office"));
    EXPECT_TRUE(logged("Connection confirmed|Office"));
}

TEST_F(WiFiEngineTest, APersonalNetworkWithoutAPasswordIsLeftAsideAndNamed)
{
    world({personal("Office"), open("Cafe")}, std::nullopt);
    // Office comes first in the rule, so Cafe is joined only because Office has no stored
    // password.
    make(officeRules(WiFiMode::force, {"Office", "Cafe"}));
    start();
    EXPECT_EQ(controller->missingPasswords(), (std::set<std::string>{"Office"}));
    EXPECT_TRUE(logged("Wi-Fi password required|Office"));
    EXPECT_EQ(controller->current(), "Cafe");
    EXPECT_TRUE(fake->associations.size() == 1 && fake->associations[0].accessPoint.ssid == "Cafe");
    // Once Office is ready beside Cafe, it is the switch the password blocks.
    refreshAt(3s);
    // Being on Cafe is still a proper match of the rule, so the decision stays connected. The
    // blocked better choice is reported here and not in the status detail.
    EXPECT_EQ(controller->passwordNeededForSwitch(), "Office");
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::connected);
    EXPECT_EQ(controller->detail(), std::nullopt);
    // The rule networks known to need a password are also written to the defaults. Cafe is open
    // and so is not among them.
    EXPECT_EQ(defaults->stringListValue(WiFiController::personalStarredKey), (std::vector<std::string>{"Office"}));
}

TEST_F(WiFiEngineTest, APasswordSavedDuringTheStoreQueryEndsThatPass)
{
    // Both stores are replaced before make(), since the controller takes its share of the password
    // store there.
    heldStore = std::make_shared<HeldSecretStore>(keychain);
    passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), heldStore);
    world({personal("Office")}, std::nullopt);
    make(officeRules(WiFiMode::force, {"Office"}));
    // The listing answers as the store stood when asked, once let go.
    heldStore->hold({HeldSecretStore::Call::copyAttributes});
    // Granting location is enough to start a pass. start() would not do here: it waits for the
    // pass to end, and the store holds that pass.
    allowLocation();
    ASSERT_TRUE(eventually([this] { return heldStore->asked(HeldSecretStore::Call::copyAttributes) == 1; }));
    // The held query will answer that Office has no password.
    ASSERT_TRUE(passwords->save("secret", "Office"));
    // Tells the controller that what it is asking for has changed. The running pass then drops its
    // outdated answer, and a later one finds the password and joins.
    controller->passwordChanged("Office", true);
    heldStore->release();
    settle();
    EXPECT_FALSE(logged("Wi-Fi password required|Office"));
    EXPECT_TRUE(controller->missingPasswords().empty());
    EXPECT_EQ(controller->current(), "Office");
}

TEST_F(WiFiEngineTest, RefreshesDuringAPassFoldIntoOneMore)
{
    world({open("Cafe")}, "Cafe");
    make(officeRules(WiFiMode::force, {"Office"}));
    allowLocation();
    // The pass begun by granting location must be over before the scans are counted.
    settle();
    const int before = fake->scans;
    held->hold();
    controller->refresh();
    ASSERT_TRUE(eventually([this] { return held->waiting; }));
    for (int i = 0; i < 3; ++i) {
        controller->refresh();
    }
    held->release();
    settle();
    // The held pass makes one scan, and the three refreshes during it make one more between them,
    // not three: before + 1 + 1.
    EXPECT_EQ(fake->scans, before + 2);
}

TEST_F(WiFiEngineTest, ScanFailuresEmptyWhatWasSeen)
{
    struct Case {
        WiFiRadioResult<WiFiRadioReading> reading;
        WiFiController::ScanState state;
    };
    // The second case is a scan that succeeds but whose only network has an empty name. It counts
    // as failed, just like a refusal by the radio.
    const std::vector<Case> cases{
        {tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::poweredOff, 0, ""}),
         WiFiController::ScanState::poweredOff},
        {WiFiRadioReading{"wlan0", {open("")}, std::nullopt}, WiFiController::ScanState::failed},
        {tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::failed, 5, "no"}), WiFiController::ScanState::failed},
    };
    for (const auto& c : cases) {
        // Each case starts connected with a network in sight, so there is something for the failed
        // scan to clear.
        world({open("Office")}, "Office");
        make(officeRules(WiFiMode::force, {"Office"}));
        start();
        ASSERT_EQ(controller->current(), "Office");
        fake->scanAnswer = c.reading;
        refreshAt(1s);
        EXPECT_EQ(controller->scanState(), c.state);
        EXPECT_FALSE(controller->current());
        EXPECT_TRUE(controller->nearby().empty());
        EXPECT_TRUE(controller->personalNetworks().empty());
        // No decision is kept from the last good scan: what was decided on facts that are gone
        // goes with them.
        EXPECT_EQ(controller->decision(), WiFiDecision::inactive());
        controller->stop();
        controller.reset();
    }
}

TEST_F(WiFiEngineTest, WithoutLocationNothingIsScannedOrDecided)
{
    world({open("Office")}, std::nullopt);
    make(officeRules(WiFiMode::force, {"Office"}));
    // The controller is started directly, since the fixture's start() would grant location first.
    controller->start();
    settle();
    EXPECT_EQ(fake->scans, 0);
    EXPECT_EQ(controller->decision(), WiFiDecision::inactive());
    EXPECT_TRUE(events().empty());
}

TEST_F(WiFiEngineTest, WithNothingToScanForRefreshPublishesInactive)
{
    world({open("Office")}, std::nullopt);
    make(officeRules(WiFiMode::off, {"Office"}));
    start();
    // With the mode off, no scene and no open workspace, a scan would serve nobody, so none is
    // made even with location allowed.
    EXPECT_EQ(fake->scans, 0);
    EXPECT_EQ(controller->decision(), WiFiDecision::inactive());
}

TEST_F(WiFiEngineTest, AManualChoiceJoinsAndIsKeptForItsScene)
{
    world({open("Office"), open("Home")}, "Office");
    WiFiPreferences preferences = officeRules(WiFiMode::force, {"Office", "Home"});
    make(preferences);
    start();
    ASSERT_EQ(controller->current(), "Office");
    // A scene that always holds and drives the Wi-Fi with the same rules.
    PlatformScene always("Work", controller->preferences().sets[0].id);
    // A group that asks for all of no conditions is true, so this scene holds at any time.
    always.condition = PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {}));
    controller->saveScene(always);
    settle();
    ASSERT_EQ(controller->sceneState().wifiScene(), always.id);

    // The clock has not moved since the first scan, so Home could not yet pass the 3 s test for an
    // automatic switch. A choice made by hand does not wait for it.
    controller->chooseNetwork("Home");
    settle();
    EXPECT_EQ(controller->current(), "Home");
    EXPECT_TRUE(logged("Manual network selected|Home"));
    // The choice is stored together with the scene it was made in, which lets it end when that
    // scene does.
    EXPECT_EQ(controller->platform().manualNetwork, (SceneNetworkChoice{always.id, "Home"}));
    EXPECT_EQ(controller->detail(), "Manual until scene ends · Home");

    // The scene ends: the choice goes with it.
    PlatformScene disabled = always;
    disabled.enabled = false;
    controller->saveScene(disabled);
    settle();
    EXPECT_TRUE(logged("Manual selection ended|Home"));
    EXPECT_FALSE(controller->platform().manualNetwork);
}

// Each action that writes its line and starts the engine writes the line
// first: the log reads in the order things happened.
TEST_F(WiFiEngineTest, AnActionsLineComesBeforeTheWorkItStarts)
{
    struct Case {
        const char* name;
        std::function<void(const PlatformScene&)> act;
        // Lines in the order they must appear, each the start of a line.
        std::vector<std::string> order;
    };
    // The two cases differ in where their own line belongs: resuming is logged before the join it
    // starts, while a network chosen by hand is logged as selected only once its connection is
    // confirmed.
    const Case cases[] = {
        {"resuming automatic switching",
         [this](const PlatformScene&) { controller->resumeAutomaticNetwork(); },
         {"Automatic switching resumed|Work", "Connection attempt|", "Connection confirmed|Office"}},
        {"choosing another network by hand",
         [this](const PlatformScene&) { controller->chooseNetwork("Cafe"); },
         {"Connection attempt|", "Connection confirmed|Cafe", "Manual network selected|Cafe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world({open("Office"), open("Home"), open("Cafe")}, "Office");
        make(officeRules(WiFiMode::force, {"Office", "Home", "Cafe"}));
        start();
        ASSERT_EQ(controller->current(), "Office");
        PlatformScene always("Work", controller->preferences().sets[0].id);
        always.condition = PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {}));
        controller->saveScene(always);
        settle();
        controller->chooseNetwork("Home");
        settle();
        ASSERT_EQ(controller->current(), "Home");
        // A network seen steadily is worth leaving for.
        refreshAt(4s);
        // Events are read oldest first, so the lines written by the action are those from this
        // index on.
        const std::size_t before = events().size();

        c.act(always);
        settle();
        const auto all = events();
        const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        auto at = after.begin();
        for (const auto& line : c.order) {
            // The expected lines need not be next to each other, only in this order: each search
            // starts after the line found before it.
            at = std::find_if(at, after.end(), [&](const std::string& entry) { return entry.starts_with(line); });
            ASSERT_NE(at, after.end()) << "\"" << line << "\" missing or out of order in:\n"
                                       << ::testing::PrintToString(after);
            // Steps past the match so that one entry cannot serve for two expected lines.
            ++at;
        }
        controller->stop();
        controller.reset();
    }
}

TEST_F(WiFiEngineTest, RenamingWhileASceneDrivesTheWiFiLogsNothingAgain)
{
    // The person's own mode is off; an always-true scene drives the Wi-Fi with
    // the rules. Office is on a password nobody stored, Home is joined.
    world({personal("Office"), open("Home")}, "Home");
    WiFiPreferences preferences = officeRules(WiFiMode::off, {"Office", "Home"});
    make(preferences);
    start();
    PlatformScene always("Work", controller->preferences().sets[0].id);
    // The scene brings its own mode, which applies while it holds although the person's mode is
    // off.
    always.wifiMode = WiFiMode::force;
    always.condition = PlatformCondition(PlatformPredicate::group(PlatformMatch::all, {}));
    controller->saveScene(always);
    settle();
    // The second sighting 3 s later makes Office ready, so the missing password is now what blocks
    // the switch.
    refreshAt(3s);
    ASSERT_EQ(controller->decision().kind, WiFiDecision::Kind::connected);
    ASSERT_EQ(controller->passwordNeededForSwitch(), "Office");
    const auto count = [this](const std::string& line) {
        const auto all = events();
        return std::count(all.begin(), all.end(), line);
    };
    // Both lines are there exactly once before the renaming, which gives the later counts
    // something to be compared with.
    ASSERT_EQ(count("Rule matched|Office · Home"), 1);
    ASSERT_EQ(count("Wi-Fi password required|Office"), 1);

    // Typing a new name for the rule set, one key at a time.
    const std::string name = "Weekdays";
    // Saves "W", "We" and so on up to "Weekdays", letting the engine settle each time. The name
    // changes but the decision does not, so none of the passes may log it again.
    for (std::size_t typed = 1; typed <= name.size(); ++typed) {
        WiFiPreferences renamed = controller->preferences();
        renamed.sets[0].name = name.substr(0, typed);
        controller->setPreferences(std::move(renamed));
        settle();
    }
    EXPECT_EQ(controller->decision().kind, WiFiDecision::Kind::connected);
    EXPECT_EQ(count("Rule matched|Office · Home"), 1);
    EXPECT_EQ(count("Wi-Fi password required|Office"), 1);
}

// ---- triggers and the timer ------------------------------------------------------

TEST_F(WiFiEngineTest, TheTimerFollowsTheConnectionAndEndsWithStop)
{
    world({open("Cafe")}, std::nullopt);
    // Stored before make() so that the controller finds the interval when it is built.
    defaults->setInteger(WiFiController::scanIntervalKey, 5);
    make(officeRules(WiFiMode::force, {"Office"}));
    start();
    // Disconnected after a complete scan: the user's interval.
    EXPECT_EQ(controller->scanTimerInterval(), std::chrono::milliseconds(5s));
    // Counts timers ever created, so an equal number after another pass shows that the running
    // timer was kept and not replaced by a new one.
    const auto made = timers.made();
    timers.fireAll();
    settle();
    EXPECT_EQ(timers.made(), made) << "an unchanged interval keeps the timer";

    world({open("Cafe")}, "Cafe");
    timers.fireAll();
    settle();
    EXPECT_EQ(controller->scanTimerInterval(), std::chrono::milliseconds(20s));
    // This interval is for the disconnected state only. While on Cafe the timer stays at 20 s.
    controller->setDisconnectedScanInterval(WiFiScanInterval::tenSeconds);
    EXPECT_EQ(controller->scanTimerInterval(), std::chrono::milliseconds(20s));

    controller->stop();
    EXPECT_FALSE(controller->scanTimerInterval());
    EXPECT_TRUE(timers.live.empty());
    const int scans = fake->scans;
    // A stopped controller ignores a refresh, so the scan count must not move.
    controller->refresh();
    settle();
    EXPECT_EQ(fake->scans, scans);
}

// ---- verification ----------------------------------------------------------------

TEST_F(WiFiEngineTest, VerificationOutcomes)
{
    struct Case {
        const char* name;
        std::optional<std::string> on;
        bool allowSwitch;
        WiFiMode mode;
        std::optional<bool> idle;
        std::optional<WiFiRadioRefusal> refusal;
        std::string message;
        bool verified;
        bool stillPending;
    };
    const std::string unverified = "Join this network in the system's Wi-Fi settings, then verify again.";
    // The rows differ in how verification ends. Only a working agent leaves it pending; observing
    // without permission to switch, or a refused join, ends it with a message and without marking
    // Home as verified.
    const std::vector<Case> cases{
        {"on it", "Home", false, WiFiMode::off, true, std::nullopt, "Verified · Home", true, false},
        {"observe only", "Cafe", false, WiFiMode::off, true, std::nullopt, unverified, false, false},
        {"connect", "Cafe", true, WiFiMode::off, true, std::nullopt, "Verified · Home", true, false},
        {"agent working", "Cafe", true, WiFiMode::waitForAgent, false, std::nullopt, "Waiting to verify · Home",
         false, true},
        {"join fails", "Cafe", true, WiFiMode::off, true,
         WiFiRadioRefusal{WiFiRadioRefusal::Kind::rejected, 7, ""},
         "Home · NetworkManager rejected the connection (7)", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world({open("Home"), open("Cafe")}, c.on);
        fake->associationRefusal = c.refusal;
        idle = c.idle;
        // The rules name only Cafe, so a join to Home can come from the verification alone.
        WiFiPreferences preferences = officeRules(c.mode, {"Cafe"});
        // Storing fresh preferences also forgets that an earlier case verified Home.
        make(preferences);
        start();
        controller->workspaceOpened();
        settle();
        controller->verify("Home", c.allowSwitch);
        settle();
        EXPECT_EQ(controller->verificationMessage(), c.message);
        EXPECT_EQ(controller->preferences().verified().contains("Home"), c.verified);
        EXPECT_EQ(controller->verifyingNetwork().has_value(), c.stillPending);
        controller->workspaceClosed();
        controller->stop();
        settle();
        controller.reset();
    }
}

TEST_F(WiFiEngineTest, VerifyingANetworkOutOfReachSaysSo)
{
    world({open("Cafe")}, "Cafe");
    make(officeRules(WiFiMode::off, {"Cafe"}));
    start();
    // The mode is off and the workspace was not opened, so it is the request itself that brings on
    // the scan in which Home is missing.
    controller->verify("Home", true);
    settle();
    EXPECT_EQ(controller->verificationMessage(), "Not nearby · Home");
    EXPECT_FALSE(controller->verifyingNetwork());
}

// ---- status texts end with what they say -------------------------------------------

// "Waiting to verify" lasts as long as the verification waits: each way the
// verification is given up takes the text with it, in any mode.
TEST_F(WiFiEngineTest, WaitingToVerifyGoesWithTheVerification)
{
    struct Case {
        const char* end;
        std::function<void()> act;
    };
    // The actions reach the controller through the fixture when they run, so the one list serves
    // the new controller built for each case.
    const std::vector<Case> cases{
        {"the workspace closes (a tray click too)", [this] { controller->workspaceClosed(); }},
        {"a pause", [this] { controller->togglePause(); }},
        {"Force switch", [this] { controller->selectMode(WiFiMode::force, false); }},
        {"Wi-Fi off", [this] { controller->selectMode(WiFiMode::off, false); }},
        {"another rule set", [this] { controller->selectRuleSet(controller->addRuleSet(), false); }},
        {"location lost",
         [this] {
             location->changeAuthorization(LocationAuthorizationStatus::denied);
             // Losing location has the same two parts as gaining it: the status changes first,
             // then the service read is answered.
             location->answerServiceReads(true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        world({open("Home"), open("Cafe")}, "Cafe");
        // A working agent together with this mode keeps the verification waiting, which gives the
        // cases something to end.
        idle = false;
        make(officeRules(WiFiMode::waitForAgent, {"Cafe"}));
        start();
        controller->workspaceOpened();
        controller->verify("Home", true);
        settle();
        ASSERT_EQ(controller->verificationMessage(), "Waiting to verify · Home");
        ASSERT_EQ(controller->verifyingNetwork(), "Home");

        c.act();
        settle();
        EXPECT_FALSE(controller->verifyingNetwork());
        EXPECT_EQ(controller->verificationMessage(), std::nullopt);
        // Nor does a later pass bring it back.
        idle = true;
        controller->refresh();
        settle();
        EXPECT_EQ(controller->verificationMessage(), std::nullopt);
        EXPECT_TRUE(std::none_of(fake->associations.begin(), fake->associations.end(),
                                 [](const auto& association) { return association.accessPoint.ssid == "Home"; }));
        controller->workspaceClosed();
        controller->stop();
        settle();
        controller.reset();
    }
}

// Each status text of the engine, from what starts it to what ends it: the
// text goes when its moment does, without waiting for a scan to say so.
TEST_F(WiFiEngineTest, EachStatusTextGoesWhenWhatItSaysEnds)
{
    // The facts are read from the controller at each call, so the text is the one that would be
    // shown at that moment.
    const auto headline = [this] {
        return ConnectionStatus::headline(ConnectionStatus::Facts::read(*controller, controller->location()));
    };
    const auto nearbyMessage = [this] {
        const auto facts = WiFiLibrary::Facts::read(*controller);
        return WiFiLibrary::nearbyMessage(facts, facts.networks());
    };

    {
        SCOPED_TRACE("a pause, until its hour has passed");
        world({open("Office"), open("Cafe")}, "Cafe");
        make(officeRules(WiFiMode::force, {"Office"}));
        start();
        controller->togglePause();
        settle();
        ASSERT_EQ(controller->detail(), "Automatic switching paused");
        ASSERT_EQ(headline(), "Paused");
        // The controller is destroyed inside this block, so the connected handler cannot run after
        // the counter is gone.
        int changes = 0;
        QObject::connect(controller.get(), &WiFiController::changed, [&changes] { ++changes; });
        // The hour passes; no scan comes meanwhile.
        now = now + std::chrono::duration<double>(WiFiController::pauseSeconds + 1);
        // With the scan held, the pause text cannot go away thanks to a scan result: the timer
        // alone has to end it.
        held->hold();
        VirtualTimers::Timer* end = nullptr;
        for (auto* timer : timers.live) {
            // Picks out the timer that ends the pause by its length. The scan timer runs at 20 s
            // while connected, far below five minutes. Moving the clock fires nothing, so the test
            // fires the timer itself.
            if (timer->interval() > std::chrono::minutes(5)) {
                end = timer;
            }
        }
        EXPECT_NE(end, nullptr) << "nothing ends the pause at its time";
        if (end != nullptr) {
            end->fire();
            EXPECT_TRUE(testing::eventually([&] { return headline() != "Paused"; }));
        }
        EXPECT_GT(changes, 0);
        EXPECT_NE(controller->decision(), WiFiDecision::paused());
        EXPECT_NE(controller->detail(), "Automatic switching paused");
        held->release();
        settle();
        controller->stop();
        settle();
        controller.reset();
    }
    {
        SCOPED_TRACE("pending for the agents, until the mode no longer waits for them");
        world({open("Office"), open("Cafe")}, "Cafe");
        idle = false;
        make(officeRules(WiFiMode::waitForAgent, {"Office"}));
        start();
        refreshAt(3s);
        ASSERT_EQ(controller->decision().kind, WiFiDecision::Kind::wait);
        ASSERT_EQ(controller->detail(), "Waiting for Agent status · Pending → Office");
        // The next scan takes its time.
        held->hold();
        // The checks that follow come at once, with the next scan held. The old waiting decision
        // must therefore be dropped by the change of mode itself, and "Checking…" fills the gap.
        controller->selectMode(WiFiMode::force, false);
        EXPECT_NE(controller->decision().kind, WiFiDecision::Kind::wait);
        EXPECT_EQ(controller->detail(), "Checking…");
        EXPECT_NE(headline(), "Waiting to switch");
        held->release();
        settle();
        controller->stop();
        settle();
        controller.reset();
        // Put back for the next block, which shares this fixture.
        idle = true;
    }
    {
        SCOPED_TRACE("scanning, until the pass is given up");
        world({open("Office")}, std::nullopt);
        make(officeRules(WiFiMode::off, {"Office"}));
        start();
        held->hold();
        // With the mode off, opening the workspace is what asks for a scan.
        controller->workspaceOpened();
        ASSERT_TRUE(testing::eventually([this] { return held->waiting; }));
        ASSERT_EQ(nearbyMessage(), "Scanning for networks…");
        // Closing the workspace while the scan is held takes away the only reason for it. The
        // state must then end as idle, not complete, even though the scan itself still returns.
        controller->workspaceClosed();
        held->release();
        settle();
        EXPECT_EQ(controller->scanState(), WiFiController::ScanState::idle);
        EXPECT_EQ(nearbyMessage(), std::nullopt);
        controller->stop();
        settle();
        controller.reset();
    }
}

// ---- scenes and the machine's facts ----------------------------------------------

TEST_F(WiFiEngineTest, AKeepAwakeSceneFollowsThePowerSource)
{
    world({}, std::nullopt);
    make(officeRules(WiFiMode::off, {}));
    PlatformScene desk("Desk");
    desk.keepAwake = true;
    desk.condition = PlatformCondition(PlatformPredicate::pluggedIn(true));
    start();
    controller->saveScene(desk);
    // Checked without settling: scenes are judged within saveScene() and do not wait for a pass to
    // finish.
    EXPECT_TRUE(logged("Scene entered|Desk"));
    ASSERT_FALSE(wakes.empty());
    EXPECT_EQ(wakes.back(), (std::vector<std::string>{"Desk"}));

    power->answer = false;
    controller->refresh();
    EXPECT_TRUE(logged("Scene exited|Desk"));
    // An empty list is how the end is reported: no scene is keeping the machine awake any more.
    EXPECT_EQ(wakes.back(), std::vector<std::string>{});
    // A second refresh with the same facts must not report again, so the number of calls stays the
    // same.
    const auto calls = wakes.size();
    controller->refresh();
    EXPECT_EQ(wakes.size(), calls);
}

TEST_F(WiFiEngineTest, AQuitApplicationStopsCountingAtOnce)
{
    world({}, std::nullopt);
    applications->applications = {{4242, "org.gnome.Terminal"}};
    make(officeRules(WiFiMode::off, {}));
    PlatformScene focus("Focus");
    focus.condition = PlatformCondition(PlatformPredicate::application("org.gnome.Terminal", true));
    start();
    controller->saveScene(focus);
    EXPECT_TRUE(controller->sceneState().active().contains(focus.id));

    // Still listed by the system, but announced as quit.
    applications->announceTermination(4242);
    EXPECT_FALSE(controller->sceneState().active().contains(focus.id));
    EXPECT_TRUE(logged("Scene exited|Focus"));
    // A launch with the same process number lifts the earlier quit, so the application counts
    // again and the scene returns.
    applications->announceLaunch(4242);
    EXPECT_TRUE(controller->sceneState().active().contains(focus.id));
}

TEST_F(WiFiEngineTest, TheSystemContextHoldsTheMachinesFacts)
{
    world({open("Cafe")}, "Cafe");
    // The second application has no identifier and is left out of the context, as no condition
    // could name it.
    applications->applications = {{10, "org.gnome.Terminal"}, {11, ""}};
    // An unknown power source stays unknown in the context. It is not turned into mains or
    // battery.
    power->answer = std::nullopt;
    idle = false;
    make(officeRules(WiFiMode::force, {"Office"}));
    start();
    const PlatformContext context = controller->systemContext();
    EXPECT_EQ(context.date, now);
    EXPECT_EQ(context.current, "Cafe");
    EXPECT_EQ(context.lastConnected, "Cafe");
    EXPECT_TRUE(context.networksObserved);
    EXPECT_EQ(context.runningApplications, (std::set<std::string>{"org.gnome.Terminal"}));
    EXPECT_EQ(context.onAC, std::nullopt);
    EXPECT_EQ(context.agentIdle, false);
    EXPECT_EQ(context.displays, (std::set<std::string>{"Studio Display"}));
    EXPECT_TRUE(context.excluded.empty());
}

}  // namespace
}  // namespace tovrin
