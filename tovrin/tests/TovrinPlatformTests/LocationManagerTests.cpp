// The location facility on Linux, driven through a GeoClue of the test's own
// on a private bus (geoclue_world.py), and over the simulated world.

#include "Common/PrivateSystemBus.hpp"

#include "Common/Eventually.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/GeoClueLocationManager.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "TovrinPlatform/SimulatedLocationManager.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using testing::PrivateSystemBus;

// Runs the event loop until `done` holds or the generous deadline passes.
bool pollUntil(const std::function<bool()>& done, int milliseconds = 15000)
{
    // Returns false when the time runs out, so a test whose later lines need the result wraps the
    // call in ASSERT_TRUE.
    return testing::eventually(done, std::chrono::milliseconds(milliseconds));
}

const QString geoClue = "org.freedesktop.GeoClue2";
const QString manager = "/org/freedesktop/GeoClue2/Manager";

// The path is joined at compile time from adjacent string literals, so the build has to define
// TOVRIN_SOURCE_DIR as a quoted string.
QString templatePath()
{
    return QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/geoclue_world.py");
}

// Answers every question with `answer`, or leaves it open when none.
class ScriptedQuestion final : public LocationQuestion {
public:
    // Empty until a test sets it, so by default a question counts as closed without an answer.
    std::optional<bool> answer;
    std::vector<std::optional<bool>> asked;  // the answer shown as current, per question

    void ask(std::optional<bool> current, std::function<void(bool)> answered) override
    {
        // Recorded before the callback runs, so an unanswered question is listed too. The callback
        // runs inside this call, which is why the tests can check the stored answer right after
        // requestAuthorization() without polling.
        asked.push_back(current);
        if (answer) {
            answered(*answer);
        }
    }
};

// Counts what a manager announced.
struct Announcements {
    int updated = 0;
    int failed = 0;
    int authorization = 0;

    // The lambdas hold this object's address, so it must stay where it was built while the manager
    // can still signal. Signals sent before construction are not counted.
    explicit Announcements(LocationManager& manager)
    {
        QObject::connect(&manager, &LocationManager::locationUpdated, [this] { ++updated; });
        QObject::connect(&manager, &LocationManager::locationFailed, [this] { ++failed; });
        QObject::connect(&manager, &LocationManager::authorizationChanged, [this] { ++authorization; });
    }
};

// Gives each test its own bus, defaults, question and log. GeoClue is on the bus only after
// startGeoClue(), so a test that leaves that out runs without it.
class GeoClueTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // bus.
    void SetUp() override { ASSERT_TRUE(bus.start()) << bus.failure(); }

    // GeoClue with the desktop's location switch at `accuracyLevel` (0 is off).
    void startGeoClue(unsigned accuracyLevel = 8)
    {
        ASSERT_TRUE(bus.startTemplate(templatePath().toStdString(), geoClue)) << bus.failure();
        // Level 8 sends nothing and relies on the template starting at that level; the default
        // here and the template's have to agree.
        if (accuracyLevel != 8) {
            // Sent as an unsigned value because D-Bus arguments are typed: a plain int would go
            // out with a different signature.
            steer("SetAccuracyLevel", {QVariant::fromValue(accuracyLevel)});
        }
    }

    // The manager shares the fixture's defaults, question and log, so a test can change them after
    // building it. The launcher captures the fixture, so the manager must not outlive it.
    std::unique_ptr<GeoClueLocationManager> makeManager()
    {
        return std::make_unique<GeoClueLocationManager>(
            bus.connection(), defaults, question, log,
            [this](const QString& program, const QStringList& arguments) {
                // Only notes the command line and reports success; no program is started.
                launched.push_back(program + " " + arguments.join(' '));
                return true;
            });
    }

    // Sends a control call to the mock's own interface on the manager path. The call blocks until
    // the reply, so the new state is in place before the test's next line.
    QDBusMessage steer(const QString& method, const QVariantList& arguments)
    {
        auto message = QDBusMessage::createMethodCall(geoClue, manager, "org.freedesktop.GeoClue2.Mock", method);
        message.setArguments(arguments);
        return bus.connection().call(message);
    }

    // Reads through the standard Properties interface, whose Get wraps the value in a D-Bus
    // variant that is unwrapped here. An error reply, such as for a path that does not exist,
    // comes out as an invalid QVariant; tests use that to show that no client was made.
    QVariant property(const QString& path, const QString& interface, const QString& name)
    {
        auto message = QDBusMessage::createMethodCall(geoClue, path, "org.freedesktop.DBus.Properties", "Get");
        message << interface << name;
        const auto reply = bus.connection().call(message);
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments().constFirst().value<QDBusVariant>().variant();
    }

    // Location state without GeoClue over `connection`.
    void checkAbsentGeoClue(const QDBusConnection& connection);

    // Declared first and so destroyed last, after the other members.
    PrivateSystemBus bus;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ScriptedQuestion> question = std::make_shared<ScriptedQuestion>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::vector<QString> launched;
};

// One manager serves all the cases, so this also shows that the stored word is looked up anew
// rather than kept from construction. A word that is neither "allowed" nor "denied" counts as no
// answer.
TEST_F(GeoClueTest, AuthorizationIsTheUsersOwnAnswer)
{
    auto location = makeManager();
    struct Case {
        std::optional<std::string> stored;
        LocationAuthorizationStatus status;
    };
    const std::vector<Case> cases = {
        {std::nullopt, LocationAuthorizationStatus::notDetermined},
        {"allowed", LocationAuthorizationStatus::authorizedAlways},
        {"denied", LocationAuthorizationStatus::denied},
        {"maybe", LocationAuthorizationStatus::notDetermined},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            defaults->setString("location.authorization", *c.stored);
        } else {
            defaults->remove("location.authorization");
        }
        EXPECT_EQ(location->authorizationStatus(), c.status) << c.stored.value_or("(absent)");
    }
}

// GeoClue is never started: asking and storing the answer need only the question and the defaults.
// The announcement count goes 0, 1, 2 over the unanswered, allowed and denied rounds.
TEST_F(GeoClueTest, AnswersAreStoredAndAnnouncedAndAQuestionClosedUnansweredChangesNothing)
{
    auto location = makeManager();
    Announcements seen(*location);

    location->requestAuthorization();  // closed unanswered
    EXPECT_EQ(location->authorizationStatus(), LocationAuthorizationStatus::notDetermined);
    EXPECT_EQ(seen.authorization, 0);

    question->answer = true;
    location->requestAuthorization();
    EXPECT_EQ(defaults->stringValue("location.authorization"), "allowed");
    EXPECT_EQ(seen.authorization, 1);

    // Reopened from the settings action, showing the answer given; changeable.
    question->answer = false;
    location->openSettings();
    // The third question shown. Its current answer is true because "allowed" was stored by the
    // second, while the new answer had not been given yet.
    EXPECT_EQ(question->asked.back(), std::optional<bool>(true));
    EXPECT_EQ(location->authorizationStatus(), LocationAuthorizationStatus::denied);
    EXPECT_EQ(seen.authorization, 2);
}

TEST_F(GeoClueTest, AFixArrivesWithItsAccuracyAndTimeAndTheClientIsStopped)
{
    startGeoClue();
    const quint64 seconds = 1797000000;
    // The time goes over as whole seconds and microseconds: 1797000000 and 250000 should come back
    // as 1797000000.25.
    steer("SetFix", {52.52, 13.405, 35.0, QVariant::fromValue(seconds), QVariant::fromValue(quint64(250000))});
    // Without this stored answer the request would fail before reaching GeoClue.
    defaults->setString("location.authorization", "allowed");
    auto location = makeManager();
    Announcements seen(*location);

    location->requestLocation();
    // Waits for either outcome, so a failed request shows at once in the next check instead of
    // using up the whole deadline.
    ASSERT_TRUE(pollUntil([&] { return seen.updated + seen.failed > 0; }));
    ASSERT_EQ(seen.updated, 1);
    const auto reading = location->location();
    ASSERT_TRUE(reading);
    EXPECT_DOUBLE_EQ(reading->latitude, 52.52);
    EXPECT_DOUBLE_EQ(reading->longitude, 13.405);
    EXPECT_DOUBLE_EQ(reading->horizontalAccuracy, 35.0);
    // Compared with a tolerance because doubles of this size are about 2.4e-7 apart, and the time
    // passes through another epoch on its way.
    EXPECT_NEAR(ReferenceClock::unixSeconds(reading->timestamp), 1797000000.25, 1e-6);
    EXPECT_EQ(location->fixSource(), LocationFixSource::available);

    const QString client = "/org/freedesktop/GeoClue2/Client/1";
    const QString clientInterface = "org.freedesktop.GeoClue2.Client";
    EXPECT_EQ(property(client, clientInterface, "DesktopId").toString(), "tovrin");
    EXPECT_EQ(property(client, clientInterface, "RequestedAccuracyLevel").toUInt(), 6u);
    // Polled, since the client may be stopped after the fix is announced. A client already gone
    // also satisfies this, as an invalid property reads as false; the deletion count below settles
    // that it was removed.
    EXPECT_TRUE(pollUntil([&] { return !property(client, clientInterface, "Active").toBool(); }));
    EXPECT_TRUE(pollUntil(
        [&] { return property(manager, "org.freedesktop.GeoClue2.Mock", "Deleted").toUInt() == 1; }));
}

// Keeps two things apart: the user's permission, which scanning depends on, and the desktop
// switch, which only decides whether a position can be had.
TEST_F(GeoClueTest, TheDesktopSwitchOffGivesNoFixWhileScanningStaysAllowed)
{
    startGeoClue(0);
    steer("SetFix", {52.52, 13.405, 35.0, QVariant::fromValue(quint64(1797000000)), QVariant::fromValue(quint64(0))});
    defaults->setString("location.authorization", "allowed");
    auto shared = std::shared_ptr<GeoClueLocationManager>(makeManager());
    Announcements seen(*shared);
    WiFiLocation wifi(shared);

    wifi.refreshAccess();
    // Access stays at checking until the look has finished, so the fix source is meaningful only
    // after this wait.
    ASSERT_TRUE(pollUntil([&] { return wifi.access() != WiFiLocationAccess::checking; }));
    EXPECT_EQ(wifi.access(), WiFiLocationAccess::allowed);
    EXPECT_EQ(wifi.authorizationStatus(), LocationAuthorizationStatus::authorizedAlways);
    EXPECT_EQ(wifi.fixSource(), LocationFixSource::switchedOff);

    wifi.refreshFix();
    ASSERT_TRUE(pollUntil([&] { return seen.failed > 0; }));
    EXPECT_EQ(seen.updated, 0);
    EXPECT_FALSE(wifi.fix());
    // No client was made.
    EXPECT_FALSE(property("/org/freedesktop/GeoClue2/Client/1", "org.freedesktop.GeoClue2.Client", "Active").isValid());

    // Turned on again, the next look finds it available.
    steer("SetAccuracyLevel", {QVariant::fromValue(8u)});
    // A new look is asked for explicitly; the test does not expect the switch to be noticed
    // without one.
    wifi.refreshAccess();
    EXPECT_TRUE(pollUntil([&] { return wifi.fixSource() == LocationFixSource::available; }));
}

TEST_F(GeoClueTest, SettingsStartTheDesktopsLocationPageOnlyWhenTheSwitchIsOff)
{
    startGeoClue(0);
    QTemporaryDir bin;
    const auto tool = std::filesystem::path(bin.path().toStdString()) / "gnome-control-center";
    // The unnamed stream is closed at the end of the statement, so the script is complete on disk
    // before its permissions change and it is looked up.
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
    // The owner's execute bit is needed for the file to be found as a program.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const QByteArray path = qgetenv("PATH");
    // Put in front of the old PATH so that this script wins over an installed tool of the same
    // name. It has to stay in place until the second openSettings() has done its lookup.
    qputenv("PATH", bin.path().toUtf8() + ":" + path);

    auto location = makeManager();
    location->openSettings();  // the switch not read yet
    EXPECT_TRUE(launched.empty());
    bool read = false;
    // Reads the switch, so the next openSettings() knows it is off. The value itself is not
    // checked here, only that the reader was told.
    location->readServicesEnabled([&](bool) { read = true; });
    ASSERT_TRUE(pollUntil([&] { return read; }));
    location->openSettings();
    qputenv("PATH", path);

    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched.front(), QString::fromStdString(tool.string()) + " location");
    EXPECT_EQ(question->asked.size(), 2u);  // the question reopens either way
}

TEST_F(GeoClueTest, ARefusalIsIgnoredAndKeepsTheLastLocation)
{
    startGeoClue();
    steer("SetFix", {1.5, 2.5, 10.0, QVariant::fromValue(quint64(1797000000)), QVariant::fromValue(quint64(0))});
    defaults->setString("location.authorization", "allowed");
    auto location = makeManager();
    Announcements seen(*location);
    location->requestLocation();
    // The first fix must be in before refusals start, or there would be no last location to keep.
    ASSERT_TRUE(pollUntil([&] { return seen.updated == 1; }));

    steer("SetRefusal", {true});
    // A different position is set while refusing, so a fix that slipped through would show as 9.0
    // instead of 1.5.
    steer("SetFix", {9.0, 9.0, 10.0, QVariant::fromValue(quint64(1797000100)), QVariant::fromValue(quint64(0))});
    location->requestLocation();
    ASSERT_TRUE(pollUntil([&] { return seen.failed == 1; }));
    EXPECT_EQ(seen.updated, 1);
    ASSERT_TRUE(location->location());
    EXPECT_DOUBLE_EQ(location->location()->latitude, 1.5);

    // A later request, no longer refused, gets through: nothing was left hanging.
    steer("SetRefusal", {false});
    // The position 9.0 set earlier still stands, so lifting the refusal is the only change between
    // the failed request and this one.
    location->requestLocation();
    ASSERT_TRUE(pollUntil([&] { return seen.updated == 2; }));
    EXPECT_DOUBLE_EQ(location->location()->latitude, 9.0);
}

TEST_F(GeoClueTest, NoRequestReachesGeoClueBeforeTheUserAllowed)
{
    startGeoClue();
    // A fix is ready, so the failure below can only come from the missing permission and not from
    // a lack of position.
    steer("SetFix", {1.5, 2.5, 10.0, QVariant::fromValue(quint64(1797000000)), QVariant::fromValue(quint64(0))});
    auto location = makeManager();
    Announcements seen(*location);
    location->requestLocation();
    ASSERT_TRUE(pollUntil([&] { return seen.failed == 1; }));
    EXPECT_FALSE(location->location());
    EXPECT_FALSE(property("/org/freedesktop/GeoClue2/Client/1", "org.freedesktop.GeoClue2.Client", "Active").isValid());
}

// GeoClue absent from a running system bus, and a machine with no system bus
// at all (a container): either way the state settles and says so.
TEST_F(GeoClueTest, AbsentGeoClueReportsItselfUnavailableNeverSimulated)
{
    for (const bool withBus : {true, false}) {
        SCOPED_TRACE(withBus ? "no GeoClue on the bus" : "no system bus");
        // A fresh log for each round, because each round expects exactly one line in it.
        log = std::make_shared<CapturingSystemLog>();
        // A connection made from a name that was never connected is a disconnected one, which
        // stands for the machine without a system bus.
        checkAbsentGeoClue(withBus ? bus.connection() : QDBusConnection(QStringLiteral("tovrin-test-no-bus")));
    }
}

// GeoClue stopped (SIGSTOP: it keeps its name and answers nothing) is late,
// not absent: nothing calls it missing, the look's reader is not kept waiting
// on it, and a position asked for meanwhile is not given up while its
// request's own limit lasts. Once it goes on, the calls it holds are answered
// and used: what it offers shows, and the position comes.
TEST_F(GeoClueTest, AStoppedGeoClueIsLateNotAbsentAndIsReadAgainWhenItAnswers)
{
    startGeoClue();
    steer("SetFix", {1.5, 2.5, 10.0, QVariant::fromValue(quint64(1797000000)), QVariant::fromValue(quint64(0))});
    defaults->setString("location.authorization", "allowed");
    auto shared = std::shared_ptr<GeoClueLocationManager>(makeManager());
    Announcements seen(*shared);
    WiFiLocation wifi(shared);
    // Stopped after the manager is built but before any request, so the calls that follow all meet
    // a silent service.
    ASSERT_EQ(::kill(bus.templatePid(), SIGSTOP), 0);
    // The position asked for first: a request given up would have told so
    // by the time the look's reader is told.
    shared->requestLocation();
    bool read = false;
    shared->readServicesEnabled([&](bool) { read = true; });
    // Waits up to 120 s instead of the usual 15, since the reader is told only once the manager
    // stops waiting for the silent service.
    ASSERT_TRUE(pollUntil([&] { return read; }, 120000)) << "the look keeps its reader waiting on a silent GeoClue";
    EXPECT_NE(wifi.fixSource(), LocationFixSource::absent);
    // An empty log shows that a late service does not trigger the line written for an absent one.
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
    EXPECT_EQ(seen.failed, 0);

    ASSERT_EQ(::kill(bus.templatePid(), SIGCONT), 0);
    EXPECT_TRUE(pollUntil([&] { return wifi.fixSource() == LocationFixSource::available; }, 120000));
    // No second request is made after SIGCONT, so this single update has to come from the one sent
    // while GeoClue was stopped.
    EXPECT_TRUE(pollUntil([&] { return seen.updated == 1; }, 120000));
    EXPECT_EQ(seen.failed, 0) << "the position was given up while GeoClue was late";
    ASSERT_TRUE(shared->location());
    EXPECT_DOUBLE_EQ(shared->location()->latitude, 1.5);
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
}

// Looks twice and asks for one position over the given connection. Permission stays allowed
// although no position can be had, and the position request must end in a failure rather than
// hang.
void GeoClueTest::checkAbsentGeoClue(const QDBusConnection& connection)
{
    defaults->setString("location.authorization", "allowed");
    auto shared = std::make_shared<GeoClueLocationManager>(
        connection, defaults, question, log, [](const QString&, const QStringList&) { return true; });
    Announcements seen(*shared);
    WiFiLocation wifi(shared);
    wifi.refreshAccess();
    ASSERT_TRUE(pollUntil([&] { return wifi.access() != WiFiLocationAccess::checking; }));
    EXPECT_EQ(wifi.access(), WiFiLocationAccess::allowed);
    EXPECT_EQ(wifi.fixSource(), LocationFixSource::absent);
    wifi.refreshFix();
    ASSERT_TRUE(pollUntil([&] { return seen.failed == 1; }));
    EXPECT_FALSE(wifi.fix());
    bool again = false;  // looked at again: logged once only
    shared->readServicesEnabled([&](bool) { again = true; });
    ASSERT_TRUE(pollUntil([&] { return again; }));
    // Compares the whole log, so a second copy of the line or any other line fails the test, as
    // does a change in its wording.
    EXPECT_EQ(log->lines(), std::vector<std::string>{"Location: GeoClue is not available; place conditions stay unknown"});
}

// ---- simulated world ------------------------------------------------------------

class SimulatedLocationTest : public ::testing::Test {
protected:
    // No bus is started in this fixture, so the application object that the event loop needs is
    // made here, before a test body builds a manager.
    SimulatedLocationTest() { testing::ensureCoreApplication(); }

    // Writes beside the target and renames over it, so a manager watching the file sees either the
    // old world or the whole new one, never a half-written one. The stream is closed at the end of
    // its statement, before the rename.
    void writeWorld(const std::string& text)
    {
        const auto path = folder.path().toStdString() + "/world.json";
        const auto temporary = path + ".new";
        std::ofstream(temporary) << text;
        std::filesystem::rename(temporary, path);
    }

    std::string readWorld()
    {
        std::ifstream in(folder.path().toStdString() + "/world.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QTemporaryDir folder;
    // A fixed clock, handed to the managers through a lambda, so ages in the world turn into exact
    // times.
    ReferenceDate now = ReferenceClock::fromSeconds(800000000);
};

TEST_F(SimulatedLocationTest, TheWorldSetsSwitchAuthorisationAndFix)
{
    writeWorld(R"({"helperStatus": "enabled", "location": {"servicesEnabled": false, "authorization": 3,
                  "fix": {"latitude": 48.1, "longitude": 11.6, "accuracy": 65, "ageSeconds": 30}}})");
    SimulatedLocationManager location(folder.path().toStdString(), [this] { return now; });
    Announcements seen(location);

    // Optional so that "not told yet" differs from "told that it is off"; the checks below need
    // both.
    std::optional<bool> services;
    location.readServicesEnabled([&](bool enabled) { services = enabled; });
    EXPECT_FALSE(services);  // never within the call
    ASSERT_TRUE(pollUntil([&] { return services.has_value(); }));
    EXPECT_FALSE(*services);
    EXPECT_EQ(location.authorizationStatus(), LocationAuthorizationStatus::authorizedAlways);

    location.requestLocation();
    ASSERT_TRUE(pollUntil([&] { return seen.updated == 1; }));
    const auto reading = location.location();
    ASSERT_TRUE(reading);
    // Exact equality works because the clock stands still: 800000000 less an age of 30 seconds is
    // 799999970.
    EXPECT_EQ(*reading, (LocationReading{48.1, 11.6, 65, ReferenceClock::fromSeconds(800000000 - 30)}));
}

// With no authorization in the world the status is not determined. The request then takes the
// world's requestAnswer, where 2 means denied.
TEST_F(SimulatedLocationTest, ARequestIsAnsweredAsTheWorldSaysAndWrittenBack)
{
    writeWorld(R"({"helperStatus": "enabled", "location": {"requestAnswer": 2}})");
    SimulatedLocationManager location(folder.path().toStdString(), [this] { return now; });
    Announcements seen(location);
    EXPECT_EQ(location.authorizationStatus(), LocationAuthorizationStatus::notDetermined);

    location.requestAuthorization();
    ASSERT_TRUE(pollUntil([&] { return seen.authorization == 1; }));
    EXPECT_EQ(location.authorizationStatus(), LocationAuthorizationStatus::denied);
    // The write-back must keep entries outside "location". The search is for literal text, so it
    // also depends on the writer putting one space after the colon.
    EXPECT_NE(readWorld().find("\"helperStatus\": \"enabled\""), std::string::npos);

    location.requestLocation();  // no fix in the world
    ASSERT_TRUE(pollUntil([&] { return seen.failed == 1; }));
}

TEST_F(SimulatedLocationTest, ChangesOfTheFileAreNoticed)
{
    writeWorld(R"({"location": {"authorization": 0}})");
    // Built between the two writes, so it starts from the first world and the second one is a
    // change to notice.
    SimulatedLocationManager location(folder.path().toStdString(), [this] { return now; });
    Announcements seen(location);

    writeWorld(R"({"location": {"authorization": 3}})");
    ASSERT_TRUE(pollUntil([&] { return seen.authorization == 1; }));
    EXPECT_EQ(location.authorizationStatus(), LocationAuthorizationStatus::authorizedAlways);

    // Authorization stays at 3 and only the switch changes, yet authorizationChanged is expected
    // again: the signal covers the switch as well.
    writeWorld(R"({"location": {"authorization": 3, "servicesEnabled": false}})");
    ASSERT_TRUE(pollUntil([&] { return seen.authorization == 2; }));
}

}  // namespace
}  // namespace tovrin

namespace tovrin {
namespace {

TEST(LocationManagerChoiceTest, TheSimulatedPlatformGetsTheSimulatedWorld)
{
    testing::ensureCoreApplication();
    QTemporaryDir folder;
    // Set before the factory runs, as the choice is made from the environment during that call.
    // Both are removed right after it so that later tests in the same process are not affected.
    qputenv("TOVRIN_PLATFORM", "sim");
    qputenv("TOVRIN_SIM_DIR", folder.path().toUtf8());
    auto manager = makeLocationManager(std::make_shared<InMemoryUserDefaults>(), nullptr,
                                       std::make_shared<CapturingSystemLog>());
    qunsetenv("TOVRIN_PLATFORM");
    qunsetenv("TOVRIN_SIM_DIR");
    // The cast gives null for any other kind of manager and for a null result, so both fail here.
    EXPECT_NE(dynamic_cast<SimulatedLocationManager*>(manager.get()), nullptr);
}

}  // namespace
}  // namespace tovrin
