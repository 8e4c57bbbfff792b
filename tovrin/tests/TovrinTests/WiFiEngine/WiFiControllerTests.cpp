// The Wi-Fi controller over in-memory defaults, the fake location manager, a
// fixed clock and counting hooks: loading, the observers, the status line,
// the user actions and the workspace window.

#include "WidgetTesting.hpp"

#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/WiFiPasswordStore.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/PowerSource.hpp"
#include "WiFiPreferencesTesting.hpp"

#include "Common/Eventually.hpp"

#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using Data = UserDefaults::Data;

Data bytes(std::string_view text)
{
    return Data(text.begin(), text.end());
}

// The tests compare stored documents with this byte for byte, so they rely on the encoder giving
// the same text for equal records.
template <typename T>
Data encodedBytes(const T& record)
{
    auto text = coding::encodeDocument(record);
    EXPECT_TRUE(text.has_value());
    return bytes(*text);
}

class WiFiControllerTest : public ::testing::Test {
protected:
    // Builds a controller over the fixture's shared services, without a process service and with
    // the radio and password store left at their defaults, and does not start it. Calling this
    // again in one test acts like a restart: the new controller reads what the earlier one stored.
    std::unique_ptr<WiFiController> make()
    {
        auto controller = std::make_unique<WiFiController>(
            WiFiController::Services{defaults, nullptr, log, location, [this] { return now; }});
        // The hooks and the signal are connected after construction, so whatever the constructor
        // does is not counted.
        controller->onModeChanged = [this] { ++modeChanges; };
        controller->onPluginsChanged = [this] { ++pluginChanges; };
        // Both answers are read from the fixture at each call, so a test can change the agents
        // while the controller lives.
        controller->agentNames = [this] { return names; };
        controller->agentState = [this] { return idle; };
        QObject::connect(controller.get(), &WiFiController::refreshRequested, [this] { ++refreshes; });
        return controller;
    }

    // Takes the steps in the order the controller needs: the new status, a fresh look at it, then
    // the answer to the service question that look leaves open. Only after the answer is the
    // access `allowed`.
    void allowLocation(WiFiController& controller)
    {
        location->status = LocationAuthorizationStatus::authorizedAlways;
        controller.location().refreshAccess();
        location->answerServiceReads(true);
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(controller.location().access(), WiFiLocationAccess::allowed);
    }

    // Clears what the arranging part of a test has counted, including the requests kept by the
    // shared location fake.
    void resetCounts()
    {
        modeChanges = pluginChanges = refreshes = 0;
        location->authorizationRequests = 0;
    }

    // Gives each entry as "event|detail", the newest first as in the log, so `front()` is the
    // latest one.
    std::vector<std::string> events(WiFiController& controller) const
    {
        std::vector<std::string> found;
        for (const auto& entry : controller.activityLog().entries()) {
            found.push_back(entry.event + "|" + entry.detail);
        }
        return found;
    }

    ReferenceDate now = ReferenceClock::fromSeconds(820000000);
    // Shared by all controllers of one test, so stored values carry over from one to the next
    // unless the test replaces them.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    std::vector<std::string> names;
    // Without a value the agents' state is unknown, which is not the same as `false`.
    std::optional<bool> idle;
    int modeChanges = 0;
    int pluginChanges = 0;
    int refreshes = 0;
};

// ---- loading ------------------------------------------------------------------

TEST_F(WiFiControllerTest, EmptyDefaultsGiveAFreshInstallStoredAtOnce)
{
    auto controller = make();
    EXPECT_TRUE(controller->firstPlatformLaunch());
    EXPECT_EQ(controller->platform(), PlatformPreferences(false));
    // The platform document is written while the controller is made, before any change by the
    // user. The rule preferences are not: further down their key must still be absent.
    EXPECT_EQ(defaults->dataValue(WiFiController::platformKey), encodedBytes(PlatformPreferences(false)));
    ASSERT_EQ(controller->preferences().sets.size(), 1u);
    EXPECT_EQ(controller->preferences().sets[0].name, "Default");
    EXPECT_TRUE(controller->preferences().sets[0].rules.empty());
    EXPECT_EQ(controller->preferences().mode, WiFiMode::off);
    EXPECT_FALSE(defaults->contains(WiFiController::preferencesKey));
    EXPECT_EQ(controller->disconnectedScanInterval(), WiFiScanInterval::twentySeconds);
    EXPECT_EQ(controller->decision(), WiFiDecision::inactive());
}

TEST_F(WiFiControllerTest, AnEarlierInstallGetsItsFeaturesOn)
{
    // This one old key is enough to make the install count as an earlier one; no platform document
    // is stored.
    defaults->setString("awakeMode", "agentOnly");
    auto controller = make();
    EXPECT_FALSE(controller->firstPlatformLaunch());
    EXPECT_EQ(controller->platform(), PlatformPreferences(true));
    // The comparison above leans on the same constructor as the controller, so one feature is also
    // checked by name.
    EXPECT_TRUE(controller->platform().plugins.contains(PlatformFeature::tailscale));
    EXPECT_EQ(defaults->dataValue(WiFiController::platformKey), encodedBytes(PlatformPreferences(true)));
}

TEST_F(WiFiControllerTest, ScanIntervalReadsOnlyKnownValues)
{
    // 120 and 5 seconds are offered intervals and are taken as they are; 45 and 0 are not, and
    // fall back to twenty seconds.
    const std::vector<std::pair<std::int64_t, WiFiScanInterval>> cases{
        {45, WiFiScanInterval::twentySeconds}, {120, WiFiScanInterval::twoMinutes},
        {5, WiFiScanInterval::fiveSeconds},    {0, WiFiScanInterval::twentySeconds}};
    for (const auto& [stored, expected] : cases) {
        defaults->setInteger(WiFiController::scanIntervalKey, stored);
        EXPECT_EQ(make()->disconnectedScanInterval(), expected) << stored;
        // Reading does not correct the stored number: after falling back, 45 is still stored as
        // 45.
        EXPECT_EQ(defaults->integerValue(WiFiController::scanIntervalKey), stored) << "kept until picked";
    }
}

TEST_F(WiFiControllerTest, ScanIntervalLabels)
{
    const std::vector<std::pair<WiFiScanInterval, std::string>> cases{
        {WiFiScanInterval::fiveSeconds, "5 seconds"}, {WiFiScanInterval::thirtySeconds, "30 seconds"},
        {WiFiScanInterval::oneMinute, "1 minute"},    {WiFiScanInterval::twoMinutes, "2 minutes"}};
    for (const auto& [interval, text] : cases) {
        EXPECT_EQ(label(interval), text);
    }
}

TEST_F(WiFiControllerTest, AChosenScanIntervalIsStoredOnlyWhenItChanges)
{
    auto controller = make();
    // Twenty seconds is already in force by default, so this is no change and the key stays
    // absent.
    controller->setDisconnectedScanInterval(WiFiScanInterval::twentySeconds);
    EXPECT_FALSE(defaults->contains(WiFiController::scanIntervalKey));
    controller->setDisconnectedScanInterval(WiFiScanInterval::oneMinute);
    // The interval is stored as its number of seconds.
    EXPECT_EQ(defaults->integerValue(WiFiController::scanIntervalKey), 60);
}

// The starred networks known from earlier runs to need a password: while no scan can run
// (location not allowed), the missing passwords are asked for those alone, so what was read
// shows there. Stored as anything but a list of strings, nothing is read.
TEST_F(WiFiControllerTest, PersonalStarredIsReadFromAStringList)
{
    // `store` writes the starred list in one of its forms, and `missing` is what the controller
    // must then ask passwords for.
    struct Case {
        const char* what;
        std::function<void(UserDefaults&)> store;
        std::set<std::string> missing;
    };
    const std::vector<Case> cases{
        {"a list", [](UserDefaults& d) { d.setStringList(WiFiController::personalStarredKey, {"Cafe", "Office"}); },
         {"Office"}},
        {"a text", [](UserDefaults& d) { d.setString(WiFiController::personalStarredKey, "Office"); }, {}},
        {"nothing", [](UserDefaults&) {}, {}},
    };
    for (const auto& c : cases) {
        // Each case gets defaults of its own, so a list stored by one case cannot reach the next.
        auto stored = std::make_shared<InMemoryUserDefaults>();
        // Office starred, in a rule that is acted on; Cafe not starred.
        testing::storePreferences(*stored, testing::officeRules(WiFiMode::force, {"Office"}));
        c.store(*stored);
        // The secret store starts empty, so no network has a saved password. The radio and the
        // controller share this one password store.
        auto passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService),
                                                             std::make_shared<InMemorySecretStore>());
        auto radio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{
            std::make_shared<FakeWiFiRadio>(), passwords, std::make_shared<FakePowerSource>()});
        WiFiController controller(WiFiController::Services{.defaults = stored,
                                                           .processes = nullptr,
                                                           .systemLog = log,
                                                           .locationManager = location,
                                                           .clock = [this] { return now; },
                                                           .radio = radio,
                                                           .passwords = passwords});
        // These controllers are started, unlike those from `make()`, so work runs in jobs and the
        // test has to wait for it.
        controller.start();
        ASSERT_TRUE(testing::eventually([&] { return !controller.jobRunning(); })) << c.what;
        // "Cafe" is in the stored list but not starred in the rule, so only "Office" is left.
        EXPECT_EQ(controller.missingPasswords(), c.missing) << c.what;
        // Stopping does not end a running job at once. Waiting for it here keeps the controller
        // alive until the job is over; it is destroyed at the end of this round.
        controller.stop();
        ASSERT_TRUE(testing::eventually([&] { return !controller.jobRunning(); })) << c.what;
    }
}

// Documents that do not decode (here a mode of a newer build) load as the
// defaults, stay stored, and are copied aside before the first store.
TEST_F(WiFiControllerTest, UnreadableDocumentsAreKeptAsideBeforeTheFirstStore)
{
    // Both documents are well-formed JSON; only the names "teleport" and "warp" are unknown to
    // this build, and that is enough for the whole document not to decode.
    const Data platformBytes = bytes(R"({"plugins":["teleport"],"cards":[],"scenes":[]})");
    const Data preferencesBytes = bytes(R"({"mode":"warp","sets":[]})");
    defaults->setData(WiFiController::platformKey, platformBytes);
    defaults->setData(WiFiController::preferencesKey, preferencesBytes);
    auto controller = make();

    EXPECT_FALSE(controller->firstPlatformLaunch());
    EXPECT_EQ(controller->platform(), PlatformPreferences(true));  // the preferences key is a legacy key
    EXPECT_EQ(controller->preferences().mode, WiFiMode::off);
    // An install without a platform document gets one written at once. Here one exists, so loading
    // must hold back that write, or the unread bytes would be lost.
    EXPECT_EQ(defaults->dataValue(WiFiController::platformKey), platformBytes);
    EXPECT_EQ(defaults->dataValue(WiFiController::preferencesKey), preferencesBytes);
    EXPECT_TRUE(log->lines().empty());

    controller->selectMode(WiFiMode::force, false);
    // An assignment equal to the current value stores nothing, so a card is pinned to force a
    // store.
    PlatformPreferences pinned = controller->platform();
    pinned.cards = {PlatformFeature::wifi};
    controller->setPlatform(pinned);

    // The copies must hold the original bytes, which is only possible if they are made before the
    // new document goes under the key.
    EXPECT_EQ(defaults->dataValue("wifi.preferences.v1.unreadable"), preferencesBytes);
    EXPECT_EQ(defaults->dataValue("platform.preferences.v1.unreadable"), platformBytes);
    EXPECT_EQ(defaults->dataValue(WiFiController::preferencesKey), encodedBytes(controller->preferences()));
    EXPECT_EQ(defaults->dataValue(WiFiController::platformKey), encodedBytes(pinned));
    // One line for each document that was copied aside.
    EXPECT_EQ(log->lines().size(), 2u);

    // Later stores leave the copy alone.
    controller->selectMode(WiFiMode::off, false);
    // A second copy at this store would put the new, readable document in place of the original
    // bytes.
    EXPECT_EQ(defaults->dataValue("wifi.preferences.v1.unreadable"), preferencesBytes);
    EXPECT_EQ(log->lines().size(), 2u);
}

// ---- observers ----------------------------------------------------------------

TEST_F(WiFiControllerTest, PreferencesObserverCases)
{
    // One change of the preferences with its expected effects. `before` shapes the stored
    // document, `change` the one assigned, and the numbers count the hook calls, location requests
    // and refreshes caused by that assignment alone.
    struct Case {
        const char* name;
        std::function<void(WiFiPreferences&)> before;  // the stored starting point
        std::function<void(WiFiPreferences&)> change;
        int modeChanges;
        int locationRequests;
        bool verificationKept;
        int refreshes;
    };
    // The mode hook and the refresh follow any difference, even a renamed set. A running
    // verification is dropped only when the mode itself changes, and location is asked for when
    // the mode leaves `off`.
    const std::vector<Case> cases{
        {"identical", [](WiFiPreferences&) {}, [](WiFiPreferences&) {}, 0, 0, true, 0},
        {"force to off", [](WiFiPreferences& p) { p.mode = WiFiMode::force; },
         [](WiFiPreferences& p) { p.mode = WiFiMode::off; }, 1, 0, false, 1},
        {"off to waitForAgent", [](WiFiPreferences&) {}, [](WiFiPreferences& p) { p.mode = WiFiMode::waitForAgent; },
         1, 1, false, 1},
        {"rename a set", [](WiFiPreferences& p) { p.mode = WiFiMode::force; },
         [](WiFiPreferences& p) { p.sets[0].name = "Work"; }, 1, 0, true, 1},
    };
    for (const auto& test : cases) {
        WiFiPreferences start("Default");
        test.before(start);
        defaults->setData(WiFiController::preferencesKey, encodedBytes(start));
        auto controller = make();
        location->status = LocationAuthorizationStatus::denied;  // so that verify asks nothing
        controller->verify("Home", false);
        // Back to undecided, the status in which a request can be made; with `denied` left in
        // place the third case could not count one.
        location->status = LocationAuthorizationStatus::notDetermined;
        // This and the decision below give the controller something to forget, which the switch to
        // `off` must clear.
        controller->setPasswordNeededForSwitch("Home");
        controller->setDecision(WiFiDecision::join(Uuid::random(), "Home"));
        resetCounts();

        WiFiPreferences next = controller->preferences();
        test.change(next);
        // With the key gone, finding the document again shows that the assignment wrote it. Even
        // the identical case writes, though it calls no hook.
        defaults->remove(WiFiController::preferencesKey);
        controller->setPreferences(next);

        EXPECT_EQ(defaults->dataValue(WiFiController::preferencesKey), encodedBytes(next)) << test.name;
        EXPECT_EQ(modeChanges, test.modeChanges) << test.name;
        EXPECT_EQ(location->authorizationRequests, test.locationRequests) << test.name;
        EXPECT_EQ(controller->verifyingNetwork().has_value(), test.verificationKept) << test.name;
        EXPECT_EQ(refreshes, test.refreshes) << test.name;
        // Only "force to off" gets here: the other cases either do not end in `off` or were `off`
        // from the start.
        if (next.mode == WiFiMode::off && start.mode != WiFiMode::off) {
            EXPECT_EQ(controller->passwordNeededForSwitch(), std::nullopt) << test.name;
            EXPECT_EQ(controller->decision(), WiFiDecision::inactive()) << test.name;
        }
    }
}

TEST_F(WiFiControllerTest, PlatformObserverCases)
{
    auto controller = make();
    resetCounts();
    // The document was stored when the controller was made, so it is removed to show whether the
    // assignments below write it.
    defaults->remove(WiFiController::platformKey);

    controller->setPlatform(controller->platform());
    EXPECT_FALSE(defaults->contains(WiFiController::platformKey)) << "identical: nothing stored";
    // None of the counts can be negative, so a sum of zero means each one is zero.
    EXPECT_EQ(modeChanges + pluginChanges + refreshes, 0);

    PlatformPreferences pinned = controller->platform();
    pinned.cards = {PlatformFeature::wifi};
    controller->setPlatform(pinned);
    EXPECT_EQ(defaults->dataValue(WiFiController::platformKey), encodedBytes(pinned));
    EXPECT_EQ(modeChanges + pluginChanges + refreshes, 0) << "pinning a card only";

    PlatformPreferences plugged = pinned;
    // The fresh install starts without this plugin, so inserting it is a real change. It calls the
    // plugin hook only.
    plugged.plugins.insert(PlatformFeature::devices);
    controller->setPlatform(plugged);
    EXPECT_EQ(pluginChanges, 1);
    EXPECT_EQ(modeChanges + refreshes, 0);

    // A scene with a rule set asks for location once.
    PlatformPreferences withScene = plugged;
    withScene.scenes.push_back(PlatformScene("Evening", controller->preferences().sets[0].id));
    // Two scenes with a rule set arrive in one assignment, yet below there is one request for
    // location, not one for each scene.
    withScene.scenes.push_back(PlatformScene("Night", controller->preferences().sets[0].id));
    controller->setPlatform(withScene);
    EXPECT_EQ(modeChanges, 1);
    EXPECT_EQ(location->authorizationRequests, 1);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(WiFiControllerTest, DecisionsAreLoggedOncePerChange)
{
    WiFiPreferences preferences("Default");
    WiFiRule evening("Evening");
    evening.networks = {"Home"};
    preferences.sets[0].rules.push_back(evening);
    defaults->setData(WiFiController::preferencesKey, encodedBytes(preferences));
    auto controller = make();

    // A join is only an intention and is not logged; the line comes once the network is connected.
    controller->setDecision(WiFiDecision::join(evening.id, "Home"));
    EXPECT_TRUE(events(*controller).empty());
    controller->setDecision(WiFiDecision::connected(evening.id, "Home"));
    // The same decision again adds nothing, so the expected list holds a single line.
    controller->setDecision(WiFiDecision::connected(evening.id, "Home"));
    EXPECT_EQ(events(*controller), (std::vector<std::string>{"Rule matched|Evening · Home"}));

    // A rule that is not in the effective set has no name.
    controller->setDecision(WiFiDecision::wait(Uuid::random(), "Office"));
    EXPECT_EQ(events(*controller).front(), "Waiting to switch|Office · Waiting for Agent status");
    // With names known they take the place of the general "Waiting for Agent status", joined by
    // commas.
    names = {"Claude", "Codex"};
    controller->setDecision(WiFiDecision::wait(evening.id, "Home"));
    // "Evening" is back, because this id is found in the effective set.
    EXPECT_EQ(events(*controller).front(), "Waiting to switch|Evening · Home · Claude, Codex");
}

TEST_F(WiFiControllerTest, AMissingPasswordIsLoggedOncePerNetwork)
{
    auto controller = make();
    controller->setPasswordNeededForSwitch("Cafe");
    controller->setPasswordNeededForSwitch("Cafe");
    // Clearing the password need is not an event, but it must not remove the line already logged
    // either.
    controller->setPasswordNeededForSwitch(std::nullopt);
    EXPECT_EQ(events(*controller), (std::vector<std::string>{"Wi-Fi password required|Cafe"}));
}

TEST_F(WiFiControllerTest, LosingLocationForgetsWhatScanningLearned)
{
    auto controller = make();
    // Access has to be granted first, or the denial below would be no loss and nothing would be
    // cleared.
    allowLocation(*controller);
    // From here to `verify` every piece of state checked at the end gets a value, so an empty one
    // there means it was cleared.
    controller->setCurrent("Home");
    controller->setNearby({"Home", "Office"});
    controller->setDecision(WiFiDecision::noCandidate());
    controller->setScanState(WiFiController::ScanState::complete);
    controller->verify("Home", true);
    refreshes = 0;

    location->changeAuthorization(LocationAuthorizationStatus::denied);
    // The change of status leads to another service question, and the new access is settled once
    // that is answered.
    location->answerServiceReads(true);
    EXPECT_EQ(controller->current(), std::nullopt);
    EXPECT_TRUE(controller->nearby().empty());
    EXPECT_EQ(controller->decision(), WiFiDecision::inactive());
    EXPECT_EQ(controller->scanState(), WiFiController::ScanState::idle);
    EXPECT_EQ(controller->verifyingNetwork(), std::nullopt);
    // At least one, since how many steps the loss takes is not part of the rule.
    EXPECT_GE(refreshes, 1);
}

TEST_F(WiFiControllerTest, AReleasedControllerIsNeverCalledByLocation)
{
    auto controller = make();
    // The location fake belongs to the fixture and lives on. If the controller left its callback
    // there, the next line would reach a destroyed object, so the test shows a failure as a crash
    // rather than a failed check.
    controller.reset();
    location->changeAuthorization(LocationAuthorizationStatus::denied);  // must not touch the controller
    SUCCEED();
}

// ---- the status line ----------------------------------------------------------

TEST_F(WiFiControllerTest, DetailTable)
{
    WiFiPreferences base("Default");
    WiFiRule rule("Evening");
    // The order is the preference: "Home" comes first, so being connected to "Backup" is second
    // best and the line names "Home".
    rule.networks = {"Home", "Backup"};
    WiFiRule empty("Anywhere");
    base.sets[0].rules = {rule, empty};
    base.verify("Home", std::string("Home"));
    const Uuid setId = base.sets[0].id;

    struct Case {
        const char* name;
        WiFiMode mode;
        std::function<void(WiFiController&)> arrange;
        // Without a value the controller shows no line at all.
        std::optional<std::string> detail;
        // Only the row about denied location turns this off; the others get access before
        // `arrange` runs.
        bool locationAllowed = true;
    };
    // Gives a time relative to the fixture's fixed clock, so a pause cannot run out while the test
    // runs.
    const auto after = [this](double seconds) {
        return ReferenceClock::fromSeconds(ReferenceClock::seconds(now) + seconds);
    };
    const std::vector<Case> cases{
        {"checking", WiFiMode::force, [](WiFiController&) {}, "Checking…"},
        {"off ignores the radio", WiFiMode::off,
         [](WiFiController& c) { c.setScanState(WiFiController::ScanState::failed); }, std::nullopt},
        {"paused", WiFiMode::force,
         [&](WiFiController& c) {
             auto p = c.preferences();
             // The pause ends at 820000060 and the clock stands at 820000000, so it is still in
             // force.
             p.pausedUntil = after(60);
             c.setPreferences(p);
         },
         "Automatic switching paused"},
        {"paused until exactly now is not paused", WiFiMode::force,
         [&](WiFiController& c) {
             auto p = c.preferences();
             // The end must lie after the clock to count. Here both are 820000000, so the pause is
             // over and the decision below decides the line.
             p.pausedUntil = now;
             c.setPreferences(p);
             c.setDecision(WiFiDecision::join(Uuid::random(), "Home"));
         },
         "Connecting → Home"},
        {"location denied", WiFiMode::force, [](WiFiController&) {}, std::nullopt, false},
        {"powered off before the decision", WiFiMode::force,
         [](WiFiController& c) {
             c.setScanState(WiFiController::ScanState::poweredOff);
             // Alone, this decision would read "Connecting → Home"; the radio being off comes
             // before it.
             c.setDecision(WiFiDecision::join(Uuid::random(), "Home"));
         },
         "Wi-Fi is off."},
        {"scan failed", WiFiMode::force,
         [](WiFiController& c) { c.setScanState(WiFiController::ScanState::failed); },
         "Could not read Wi-Fi networks."},
        {"connected to the second network", WiFiMode::force,
         [&](WiFiController& c) { c.setDecision(WiFiDecision::connected(rule.id, "Backup")); },
         "Preferred network unavailable · Home"},
        {"connected to the first network", WiFiMode::force,
         [&](WiFiController& c) { c.setDecision(WiFiDecision::connected(rule.id, "Home")); }, std::nullopt},
        {"connected under a rule without networks", WiFiMode::force,
         [&](WiFiController& c) { c.setDecision(WiFiDecision::connected(empty.id, "Home")); }, std::nullopt},
        {"connected under a deleted rule", WiFiMode::force,
         [&](WiFiController& c) { c.setDecision(WiFiDecision::connected(Uuid::random(), "Backup")); }, std::nullopt},
        {"connected while a password blocks", WiFiMode::force,
         [&](WiFiController& c) {
             c.setDecision(WiFiDecision::connected(rule.id, "Backup"));
             // The same decision without this gives "Preferred network unavailable · Home". While
             // a password is what holds the switch back, that line would be wrong, so none is
             // shown.
             c.setPasswordNeededForSwitch("Home");
         },
         std::nullopt},
        {"waiting for named agents", WiFiMode::waitForAgent,
         [&](WiFiController& c) {
             names = {"A", "B"};
             c.setDecision(WiFiDecision::wait(rule.id, "Home"));
         },
         "A, B · Pending → Home"},
        {"waiting with no agent names", WiFiMode::waitForAgent,
         [&](WiFiController& c) { c.setDecision(WiFiDecision::wait(rule.id, "Home")); },
         "Waiting for Agent status · Pending → Home"},
        {"no candidate, disconnected", WiFiMode::force,
         [](WiFiController& c) { c.setDecision(WiFiDecision::noCandidate()); }, "No matching network"},
        {"no candidate, connected", WiFiMode::force,
         [](WiFiController& c) {
             // The only difference from the row above: with a current network the line says that
             // the connection is kept.
             c.setCurrent("Cafe");
             c.setDecision(WiFiDecision::noCandidate());
         },
         "No match. Keeping this connection."},
        {"a manual choice wins even when off", WiFiMode::off,
         [&](WiFiController& c) {
             // The scene and the preferences are both `off` in this row, so nothing but the manual
             // choice can produce the line.
             PlatformScene scene("Evening", setId);
             scene.wifiMode = WiFiMode::off;
             auto p = c.platform();
             p.scenes = {scene};
             // The choice is tied to the scene by its id, so it must name the scene that is in
             // force.
             p.manualNetwork = SceneNetworkChoice{scene.id, "Home"};
             c.setPlatform(p);
         },
         "Manual until scene ends · Home"},
        {"a scene of unknown state", WiFiMode::force,
         [&](WiFiController& c) {
             PlatformScene scene("Idle", setId);
             // The scene applies while the agents are idle, so its state depends on the hook that
             // returns `idle`.
             scene.condition = PlatformCondition(PlatformPredicate::agentIdle(true));
             auto p = c.platform();
             p.scenes = {scene};
             // Set before the assignment, which works out the current scene; the check below
             // confirms that it applies.
             idle = true;
             c.setPlatform(p);
             EXPECT_TRUE(c.currentScene().has_value());
             // The state becomes unknown while the scene is in force. The refresh makes the
             // controller look again, and the line must then report the open condition rather than
             // the join that follows.
             idle.reset();
             c.refresh();
             c.setDecision(WiFiDecision::join(rule.id, "Home"));
         },
         "Waiting for scene conditions"},
    };
    for (const auto& test : cases) {
        WiFiPreferences preferences = base;
        preferences.mode = test.mode;
        // Only the rule preferences are written afresh. The platform document in the shared
        // defaults is not, so scenes stored by the last rows would still be there for any row
        // added after them.
        defaults->setData(WiFiController::preferencesKey, encodedBytes(preferences));
        // The round before may have left the status allowed, and the agents' names and state set,
        // so all three go back to their starting values.
        location->status = LocationAuthorizationStatus::notDetermined;
        names.clear();
        idle.reset();
        auto controller = make();
        if (test.locationAllowed) {
            allowLocation(*controller);
        }
        test.arrange(*controller);
        EXPECT_EQ(controller->detail(), test.detail) << test.name;
    }
}

// The name is looked up by the decision's rule id, so it is missing both for an id that is in no
// rule and for a decision without a rule.
TEST_F(WiFiControllerTest, RuleNameFollowsTheDecision)
{
    WiFiPreferences preferences("Default");
    WiFiRule rule("Evening");
    preferences.sets[0].rules.push_back(rule);
    defaults->setData(WiFiController::preferencesKey, encodedBytes(preferences));
    auto controller = make();
    controller->setDecision(WiFiDecision::join(rule.id, "Home"));
    EXPECT_EQ(controller->ruleName(), "Evening");
    controller->setDecision(WiFiDecision::join(Uuid::random(), "Home"));
    EXPECT_EQ(controller->ruleName(), std::nullopt);
    controller->setDecision(WiFiDecision::noCandidate());
    EXPECT_EQ(controller->ruleName(), std::nullopt);
}

// ---- user actions -------------------------------------------------------------

// A controller whose scene "Evening" drives the Wi-Fi.
class WiFiControllerSceneTest : public WiFiControllerTest {
protected:
    // Leaves the preferences at `off` with two sets while the scene uses `force` and the first
    // set. The two places differ, so a test can tell which of them an action changed.
    void SetUp() override
    {
        WiFiPreferences preferences("Default");
        preferences.sets.push_back(WiFiRuleSet("Work"));
        // Only "Home" and "Office" are verified, which the tests on choosing a network rely on.
        preferences.verify("Home", std::string("Home"));
        preferences.verify("Office", std::string("Office"));
        defaults->setData(WiFiController::preferencesKey, encodedBytes(preferences));
        controller = make();
        scene = PlatformScene("Evening", preferences.sets[0].id);
        scene.wifiMode = WiFiMode::force;
        controller->saveScene(scene);
        // The scene has no condition, so saving it is enough to bring it into force.
        ASSERT_TRUE(controller->currentScene().has_value());
        resetCounts();
    }

    // Destroyed before the members of the base fixture, which its clock and hooks read.
    std::unique_ptr<WiFiController> controller;
    PlatformScene scene{"Evening"};
};

TEST_F(WiFiControllerTest, SelectModeWithoutASceneIsGlobalAndEndsAPause)
{
    auto controller = make();
    controller->togglePause();
    ASSERT_TRUE(controller->paused());
    // The `true` asks for the scene's mode, but with no scene in force the choice goes to the
    // preferences.
    controller->selectMode(WiFiMode::force, true);
    EXPECT_EQ(controller->preferences().mode, WiFiMode::force);
    EXPECT_FALSE(controller->paused());
}

TEST_F(WiFiControllerSceneTest, SelectModeForTheSceneEndsAPauseOnlyWhenPaused)
{
    // Taken before the choice, to show that a mode given to the scene leaves the stored
    // preferences as they are.
    const auto stored = defaults->dataValue(WiFiController::preferencesKey);
    controller->selectMode(WiFiMode::waitForAgent, true);
    EXPECT_EQ(controller->currentScene()->wifiMode, WiFiMode::waitForAgent);
    EXPECT_EQ(controller->preferences().mode, WiFiMode::off);
    EXPECT_EQ(defaults->dataValue(WiFiController::preferencesKey), stored) << "preferences not assigned";

    // The pause is kept in the preferences, so the next choice has to change them as well as the
    // scene.
    controller->togglePause();
    controller->selectMode(WiFiMode::force, true);
    EXPECT_EQ(controller->currentScene()->wifiMode, WiFiMode::force);
    EXPECT_FALSE(controller->paused());
}

TEST_F(WiFiControllerSceneTest, SelectRuleSetIgnoresUnknownIdsAndGoesToTheScene)
{
    const auto before = controller->platform();
    controller->selectRuleSet(std::nullopt, true);
    // A random id belongs to no set; taking it would leave the scene pointing at rules that do not
    // exist.
    controller->selectRuleSet(Uuid::random(), true);
    EXPECT_EQ(controller->platform(), before);

    const Uuid work = controller->preferences().sets[1].id;
    const auto selected = controller->preferences().selectedID;
    // The flag decides the target: with `true` the scene gets the set and the global selection
    // stays, with `false` it is the other way round.
    controller->selectRuleSet(work, true);
    EXPECT_EQ(controller->platform().scenes[0].ruleSet, work);
    EXPECT_EQ(controller->preferences().selectedID, selected);
    controller->selectRuleSet(work, false);
    EXPECT_EQ(controller->preferences().selectedID, work);
}

TEST_F(WiFiControllerSceneTest, SaveSceneReplacesInPlaceOrAppends)
{
    PlatformScene night("Night");
    EXPECT_TRUE(controller->saveScene(night));
    // A copy keeps the scene's id, and the id is what saving matches. The renamed scene therefore
    // stays at index 0, ahead of "Night".
    PlatformScene renamed = scene;
    renamed.name = "Late evening";
    controller->saveScene(renamed);
    ASSERT_EQ(controller->platform().scenes.size(), 2u);
    EXPECT_EQ(controller->platform().scenes[0].name, "Late evening");
    EXPECT_EQ(controller->platform().scenes[1].id, night.id);
}

TEST_F(WiFiControllerSceneTest, ChooseNetworkTakesOnlyVerifiedNetworksInReach)
{
    controller->setNearby({"Cafe"});
    controller->chooseNetwork("Cafe");  // nearby, not verified
    controller->chooseNetwork("Office");  // verified, out of reach
    // A refresh request is the sign that a choice was accepted, so both refused choices leave the
    // count at zero.
    EXPECT_EQ(refreshes, 0);
    // "Home" is still not among the nearby networks. Being the current one is what brings it
    // within reach.
    controller->setCurrent("Home");
    controller->chooseNetwork("Home");  // verified, out of range, but the Mac is on it
    EXPECT_EQ(refreshes, 1);
}

TEST_F(WiFiControllerTest, ResumingWithoutASceneLogsAnEmptyDetail)
{
    auto controller = make();
    controller->resumeAutomaticNetwork();
    // Nothing follows the bar: the entry is logged even when there is no scene to name.
    EXPECT_EQ(events(*controller), (std::vector<std::string>{"Automatic switching resumed|"}));
    EXPECT_GE(refreshes, 1);
}

TEST_F(WiFiControllerTest, AddRuleSetAppendsWithoutSelecting)
{
    auto controller = make();
    const auto selected = controller->preferences().selectedID;
    const Uuid id = controller->addRuleSet();
    ASSERT_EQ(controller->preferences().sets.size(), 2u);
    EXPECT_EQ(controller->preferences().sets[1].id, id);
    EXPECT_EQ(controller->preferences().sets[1].name, "New set");
    EXPECT_EQ(controller->preferences().selectedID, selected);
    // Adding a set changes the preferences, and any such change calls the mode hook, although the
    // mode is the same.
    EXPECT_EQ(modeChanges, 1);
}

TEST_F(WiFiControllerTest, TogglePauseTwice)
{
    WiFiPreferences preferences("Default");
    preferences.mode = WiFiMode::force;
    defaults->setData(WiFiController::preferencesKey, encodedBytes(preferences));
    auto controller = make();
    // Left by an earlier attempt to switch; pausing must clear it, as no switch is to come.
    controller->setPasswordNeededForSwitch("Cafe");
    controller->togglePause();
    EXPECT_TRUE(controller->paused());
    // The decision is already the paused one when the call returns, without waiting for a refresh.
    EXPECT_EQ(controller->decision(), WiFiDecision::paused());
    EXPECT_EQ(controller->passwordNeededForSwitch(), std::nullopt);
    refreshes = 0;
    controller->togglePause();
    EXPECT_FALSE(controller->paused());
    // Resuming needs a new look at the networks, since the paused decision says nothing about
    // them.
    EXPECT_EQ(refreshes, 1);
}

TEST_F(WiFiControllerTest, ASavedPasswordUnblocksTheSwitch)
{
    auto controller = make();
    // Everything a missing or wrong password can leave behind is set here, so the single call
    // below has to clear it all.
    controller->setMissingPasswords({"Cafe"});
    controller->setPasswordNeededForSwitch("Cafe");
    controller->setLastJoinFailure(WiFiController::JoinFailure{"Cafe", "wrong password"});
    controller->setVerificationMessage("Verified");
    refreshes = 0;
    // The flag says whether a password is now saved. `true` clears the traces and asks for a
    // refresh so that the switch is tried again; `false`, further down, lists the network as
    // missing.
    controller->passwordChanged("Cafe", true);
    EXPECT_EQ(controller->passwordNeededForSwitch(), std::nullopt);
    EXPECT_TRUE(controller->missingPasswords().empty());
    EXPECT_EQ(controller->lastJoinFailure(), std::nullopt);
    EXPECT_EQ(controller->verificationMessage(), std::nullopt);
    EXPECT_EQ(refreshes, 1);

    controller->passwordChanged("Cafe", false);
    EXPECT_EQ(controller->missingPasswords(), (std::set<std::string>{"Cafe"}));
}

// ---- the workspace window -----------------------------------------------------

TEST_F(WiFiControllerTest, ShowSettingsMakesOneWindowAndClosingEndsInspecting)
{
    auto controller = make();
    Workspace workspace(*controller);
    workspace.show(nullptr, nullptr);
    QWidget* window = workspace.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tovrin");
    // Its size, within the screen's room and never below its least.
    const QSize room = window->screen()->availableGeometry().size();
    // `boundedTo` takes the smaller value in each direction and `expandedTo` the larger. A room of
    // 1000 by 700 gives 1000 by 620; a room of 800 by 600 gives 900 by 600, wider than the screen.
    EXPECT_EQ(window->size(), QSize(1020, 620).boundedTo(room).expandedTo(QSize(900, 465)));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(controller->inspecting());
    ASSERT_NE(window->findChild<WorkspaceWindow*>(), nullptr);
    // Shown for the first time, the rules page edits the set in force.
    EXPECT_EQ(window->findChild<WorkspaceWindow*>()->settingsSet, controller->preferences().selectedID);

    // Starts a verification that closing the window has to end along with the inspecting.
    controller->verify("Home", true);
    window->close();
    EXPECT_FALSE(controller->inspecting());
    EXPECT_EQ(controller->verifyingNetwork(), std::nullopt);

    refreshes = 0;
    workspace.show(nullptr, nullptr);
    // Closing only hid the window. The same object comes back, so pointers to it stay valid
    // between showings.
    EXPECT_EQ(workspace.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(controller->inspecting());
    // Showing the window again asks for one refresh, as what it shows may have aged while it was
    // closed.
    EXPECT_EQ(refreshes, 1);

    // A `true` answer means that the card may open; the window has been hidden and inspecting
    // ended by then.
    EXPECT_TRUE(workspace.prepareForCard());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(controller->inspecting());
}

TEST_F(WiFiControllerTest, TheCardWaitsForTheOpeningAnimation)
{
    auto controller = make();
    Workspace workspace(*controller);
    // Without a display nothing morphs: the window is there at once.
    QWidget popover;
    popover.resize(320, 400);
    popover.show();
    workspace.show(nullptr, &popover);
    EXPECT_FALSE(popover.isVisible());
    // The overlay exists only while the opening animation runs, so its absence shows that there
    // was none.
    EXPECT_FALSE(workspace.transition().overlay);
    EXPECT_TRUE(workspace.window()->isVisible());
    EXPECT_TRUE(workspace.prepareForCard());
    EXPECT_FALSE(workspace.window()->isVisible()) << "the card closes the window";

    // Replaces the check for a usable display, so that the animation also runs in a test without
    // one.
    workspace.transition().desktop.canMorph = [] { return true; };
    popover.show();
    workspace.show(nullptr, &popover);
    EXPECT_FALSE(popover.isVisible());
    ASSERT_TRUE(workspace.transition().overlay);
    // Refused while the overlay is there. The refusal must have no effect of its own: the
    // controller goes on inspecting.
    EXPECT_FALSE(workspace.prepareForCard());
    EXPECT_TRUE(controller->inspecting()) << "the window stays";
    // Runs the event loop, which the animation needs to advance, until the overlay is gone or the
    // time limit is reached.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !workspace.transition().overlay; }, tovrin::testing::generousMilliseconds));
    EXPECT_TRUE(workspace.window()->isVisible());
    // The same call is accepted now that the animation is over, so the earlier refusal was only a
    // matter of time.
    EXPECT_TRUE(workspace.prepareForCard());
}

}  // namespace
}  // namespace tovrin
