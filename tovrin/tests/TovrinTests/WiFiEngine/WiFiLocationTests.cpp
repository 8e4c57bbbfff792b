// Location access and fixes over the fake manager on a virtual clock, and the
// permission icon in every state.

#include "WidgetTesting.hpp"

#include "Tovrin/WiFi/LocationPermissionIcon.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QKeySequence>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using Status = LocationAuthorizationStatus;

// Drives a WiFiLocation against a fake manager and a clock the tests set by hand, so each test
// decides what the authorization is, when a read of the services switch is answered and how old a
// reading looks. The usual order is to set the fake's state, refresh, answer the pending read and
// only then check the access. Hook calls and accessChanged signals are counted separately, since a
// new fix calls the hook too. The icon's tests build a widget over the same object, and the
// question dialog is tested alone at the end.
class WiFiLocationTest : public ::testing::Test {
protected:
    WiFiLocationTest()
    {
        location.onChange = [this] { ++changes; };
        // The lambda can capture the fixture without a context object because the sender is a
        // member, so the connection ends with it.
        QObject::connect(&location, &WiFiLocation::accessChanged, [this] { ++published; });
    }

    // One refresh, answered.
    void settle(bool servicesEnabled = true)
    {
        location.refreshAccess();
        fake->answerServiceReads(servicesEnabled);
    }

    // A failed ASSERT in here returns from this helper only; the calling test carries on.
    void allow()
    {
        fake->status = Status::authorizedAlways;
        settle();
        ASSERT_EQ(location.access(), WiFiLocationAccess::allowed);
    }

    // Age is subtracted from the clock at the moment of the call, so a negative age gives a
    // reading from the future. The coordinates are fixed, which leaves age and accuracy as the
    // only differences between readings.
    LocationReading reading(double ageSeconds, double accuracy = 50) const
    {
        return {47.37, 8.54, accuracy, ReferenceClock::fromSeconds(ReferenceClock::seconds(now) - ageSeconds)};
    }

    ReferenceDate now = ReferenceClock::fromSeconds(820000000);
    std::shared_ptr<FakeLocationManager> fake = std::make_shared<FakeLocationManager>();
    // Must stay declared below the fake, which its initialiser uses. The lambda looks up the clock
    // at each call, so assigning a new time in a test takes effect at once.
    WiFiLocation location{fake, [this] { return now; }};
    int changes = 0;
    int published = 0;
};

TEST_F(WiFiLocationTest, ChecksUntilTheFirstReadYetARequestAlreadyWorks)
{
    EXPECT_EQ(location.access(), WiFiLocationAccess::checking);
    location.refreshAccess();
    EXPECT_EQ(location.access(), WiFiLocationAccess::checking);

    location.request();  // an unknown switch counts as on
    EXPECT_EQ(fake->authorizationRequests, 1);
    // One request asks for both the permission and a position, even while the read is still
    // pending.
    EXPECT_EQ(fake->locationRequests, 1);
    EXPECT_EQ(location.access(), WiFiLocationAccess::checking);
    EXPECT_EQ(changes, 0);

    fake->answerServiceReads(true);
    // The request made before the answer is remembered, so the first known state is waiting and
    // not notRequested. Going there straight from checking counts as one change.
    EXPECT_EQ(location.access(), WiFiLocationAccess::waiting);
    EXPECT_EQ(changes, 1);
}

TEST_F(WiFiLocationTest, TheNewestReadOfTheSwitchWins)
{
    location.refreshAccess();
    location.refreshAccess();
    // The index is the order in which the reads were made: 1 is the second refresh. It is answered
    // first so that the older read is left to arrive late; were that answer used, the access would
    // turn to servicesOff.
    fake->answerServicesRead(1, true);
    EXPECT_EQ(location.access(), WiFiLocationAccess::notRequested);
    fake->answerServicesRead(0, false);  // older, answered late
    EXPECT_EQ(location.access(), WiFiLocationAccess::notRequested);
}

TEST_F(WiFiLocationTest, ASecondRequestWhileUndeterminedDoesNothing)
{
    settle();
    location.request();
    location.request();
    EXPECT_EQ(fake->authorizationRequests, 1);
    EXPECT_EQ(location.access(), WiFiLocationAccess::waiting);

    // The answer ends the asked period; a later return to undetermined may ask again.
    fake->changeAuthorization(Status::denied);
    fake->answerServiceReads(true);
    EXPECT_EQ(location.access(), WiFiLocationAccess::denied);
    // Once denied, a request no longer reaches the manager, so the count stays at 1.
    location.request();
    EXPECT_EQ(fake->authorizationRequests, 1);
    fake->changeAuthorization(Status::notDetermined);
    fake->answerServiceReads(true);
    EXPECT_EQ(location.access(), WiFiLocationAccess::notRequested);
    location.request();
    EXPECT_EQ(fake->authorizationRequests, 2);
}

TEST_F(WiFiLocationTest, NoRequestWithTheSwitchKnownOff)
{
    settle(false);
    EXPECT_EQ(location.access(), WiFiLocationAccess::servicesOff);
    // Contrast with a switch not read yet, where the request does go through.
    location.request();
    EXPECT_EQ(fake->authorizationRequests, 0);
}

TEST_F(WiFiLocationTest, AFixIsRequestedAtMostEveryFifteenSeconds)
{
    allow();
    struct Step {
        double secondsLater;
        int requestsAfter;
    };
    // The counts are running totals over one location, and the first step expects 1, so gaining
    // access must not itself have requested a position.
    const std::vector<Step> steps = {
        {0, 1},
        {10, 1},     // within 15 s of the last request
        {14.9, 1},
        {15, 2},     // 15 s after the first
        {15 - 100, 2},  // the clock set back counts as too soon
        {40, 3},
    };
    const double start = ReferenceClock::seconds(now);
    for (const auto& step : steps) {
        // Counted from the saved start, not from the previous step; adding to the moving clock
        // would pile the offsets up.
        now = ReferenceClock::fromSeconds(start + step.secondsLater);
        location.refreshFix();
        EXPECT_EQ(fake->locationRequests, step.requestsAfter) << step.secondsLater;
    }
}

TEST_F(WiFiLocationTest, AFixWantedWhileUndeterminedIsFetchedOnceAllowed)
{
    settle();
    // Nothing can be fetched yet, but the wish is kept and gives exactly one request when access
    // arrives.
    location.refreshFix();
    EXPECT_EQ(fake->locationRequests, 0);

    fake->changeAuthorization(Status::authorizedAlways);
    fake->answerServiceReads(true);
    EXPECT_EQ(location.access(), WiFiLocationAccess::allowed);
    EXPECT_EQ(fake->locationRequests, 1);
}

TEST_F(WiFiLocationTest, AFixWantedWhileDeniedIsNotFetchedLater)
{
    fake->status = Status::denied;
    settle();
    // Unlike the undetermined case, a wish made while denied is dropped, so the later permission
    // fetches nothing.
    location.refreshFix();
    fake->changeAuthorization(Status::authorizedAlways);
    fake->answerServiceReads(true);
    EXPECT_EQ(location.access(), WiFiLocationAccess::allowed);
    EXPECT_EQ(fake->locationRequests, 0);
}

TEST_F(WiFiLocationTest, OnlyAFreshValidReadingIsAFix)
{
    allow();
    struct Case {
        const char* what;
        double age;
        double accuracy;
        bool fix;
    };
    // The age limit is 180 seconds and excludes its end: 179 passes, 180 does not. A reading from
    // ahead of the clock is tolerated to about the same distance. Zero accuracy is valid; only a
    // negative one marks the reading invalid.
    const std::vector<Case> cases = {
        {"just measured", 0, 65, true},
        {"almost three minutes old", 179, 65, true},
        {"three minutes old", 180, 65, false},
        {"from a clock ahead", -179, 65, true},
        {"from a clock far ahead", -181, 65, false},
        {"of exact accuracy", 5, 0, true},
        {"invalid (negative accuracy)", 5, -1, false},
    };
    for (const auto& c : cases) {
        // Set without any signal, so the fix has to be worked out from the manager's last reading
        // when asked for.
        fake->lastLocation = reading(c.age, c.accuracy);
        const auto fix = location.fix();
        EXPECT_EQ(fix.has_value(), c.fix) << c.what;
        // The check above lets the test go on when it fails, so an empty fix must not be
        // dereferenced here.
        if (fix) {
            EXPECT_EQ(*fix, (PlatformPlace{47.37, 8.54, c.accuracy, std::nullopt})) << c.what;
        }
    }
}

TEST_F(WiFiLocationTest, NoFixWithoutAccessOrAuthorisation)
{
    // Fresh and valid, so only the access can be what withholds the fix.
    fake->lastLocation = reading(1);
    EXPECT_FALSE(location.fix());  // checking
    // Permission limited to use of the app is not enough and shows as restricted.
    fake->status = Status::authorizedWhenInUse;
    settle();
    EXPECT_EQ(location.access(), WiFiLocationAccess::restricted);
    EXPECT_FALSE(location.fix());
}

TEST_F(WiFiLocationTest, OnlyANewFixCallsTheHook)
{
    allow();
    // Gaining access has already called the hook, so the counts below start from here.
    const int before = changes;
    fake->deliver(reading(1));
    EXPECT_EQ(changes, before + 1);
    fake->deliver(reading(2));  // the same place, measured a second earlier
    EXPECT_EQ(changes, before + 1);
    // The same place again, but accuracy 20 in place of 50 makes it a different fix.
    fake->deliver(reading(2, 20));
    EXPECT_EQ(changes, before + 2);
    fake->deliver(reading(500));  // stale: the fix goes away
    EXPECT_EQ(changes, before + 3);
    emit fake->locationFailed();  // failures are ignored
    EXPECT_EQ(changes, before + 3);
}

TEST_F(WiFiLocationTest, TheSameStateAgainPublishesNothing)
{
    settle();
    EXPECT_EQ(published, 1);
    EXPECT_EQ(changes, 1);
    settle();
    fake->changeAuthorization(Status::notDetermined);
    fake->answerServiceReads(true);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(changes, 1);
}

// ---- the icon ------------------------------------------------------------------

struct IconCase {
    const char* name;
    std::optional<bool> services;  // none: the switch not read yet
    Status status;
    bool requested;
    WiFiLocationAccess access;
    const char* stateText;
    bool enabled;
    const char* tap;  // "request", "settings" or "nothing"
};

class LocationPermissionIconTest : public WiFiLocationTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(LocationPermissionIconTest, ShowsTheStateAndOffersItsAction)
{
    const auto& c = GetParam();
    fake->status = c.status;
    // Without a value no refresh is made at all, which keeps the access at checking.
    if (c.services) {
        settle(*c.services);
    }
    if (c.requested) {
        location.request();
    }
    ASSERT_EQ(location.access(), c.access);
    // The waiting case has already made one request by now; only what the click adds is counted.
    const int requestsBefore = fake->authorizationRequests;

    LocationPermissionIcon icon(&location);
    EXPECT_EQ(icon.objectName(), "locationPermissionIcon");
    EXPECT_EQ(icon.isEnabled(), c.enabled);
    EXPECT_EQ(icon.accessibleName(), "Location permission");
    EXPECT_EQ(icon.shortcut(), QKeySequence("Ctrl+Shift+L"));
    EXPECT_EQ(icon.size(), QSize(28, 28));

    QString tip = QString("Location permission · ") + c.stateText;
    if (c.access != WiFiLocationAccess::checking) {
        tip += c.access == WiFiLocationAccess::notRequested ? "\nRequest access (Ctrl+Shift+L)"
                                                            : "\nOpen Location Settings (Ctrl+Shift+L)";
    }
    EXPECT_EQ(icon.toolTip(), tip);

    // Clicking a disabled button does nothing, which is how the checking case ends with neither
    // action.
    icon.click();
    const std::string tap = c.tap;
    EXPECT_EQ(fake->authorizationRequests - requestsBefore, tap == "request" ? 1 : 0);
    EXPECT_EQ(fake->settingsOpened, tap == "settings" ? 1 : 0);
}

// The servicesOff case pairs the switch off with full authorization, to show that the switch takes
// precedence. The names become part of the test names, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    EveryState, LocationPermissionIconTest,
    ::testing::Values(
        IconCase{"checking", std::nullopt, Status::notDetermined, false, WiFiLocationAccess::checking, "Checking…",
                 false, "nothing"},
        IconCase{"notRequested", true, Status::notDetermined, false, WiFiLocationAccess::notRequested,
                 "Not requested", true, "request"},
        IconCase{"waiting", true, Status::notDetermined, true, WiFiLocationAccess::waiting,
                 "Waiting for your decision", true, "settings"},
        IconCase{"allowed", true, Status::authorizedAlways, false, WiFiLocationAccess::allowed, "Allowed", true,
                 "settings"},
        IconCase{"denied", true, Status::denied, false, WiFiLocationAccess::denied, "Denied", true, "settings"},
        IconCase{"restricted", true, Status::restricted, false, WiFiLocationAccess::restricted,
                 "Restricted by system policy", true, "settings"},
        IconCase{"servicesOff", false, Status::authorizedAlways, false, WiFiLocationAccess::servicesOff,
                 "System Location Services are off", true, "settings"}),
    [](const ::testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

TEST_F(WiFiLocationTest, TheIconFollowsTheStateAndReadsItWhenShown)
{
    LocationPermissionIcon icon(&location);
    EXPECT_FALSE(icon.isEnabled());
    icon.show();
    // Building and showing the icon together leave exactly one read pending.
    ASSERT_EQ(fake->pendingServiceReads.size(), 1u);
    fake->answerServiceReads(true);
    EXPECT_TRUE(icon.isEnabled());
    EXPECT_TRUE(icon.toolTip().startsWith("Location permission · Not requested\n"));
}

TEST_F(WiFiLocationTest, TheIconsHelpSaysWhenNoPositionCanArrive)
{
    allow();
    const std::vector<std::pair<LocationFixSource, QString>> cases = {
        {LocationFixSource::available, ""},
        {LocationFixSource::switchedOff, "turn on Location Services in the desktop's privacy settings"},
        {LocationFixSource::absent, "No location service (GeoClue) is running"},
    };
    for (const auto& [source, text] : cases) {
        fake->source = source;
        emit fake->fixSourceChanged();
        // Made anew for each source, after the signal, so the help is checked as first built.
        LocationPermissionIcon icon(&location);
        const auto lines = icon.toolTip().split('\n');
        if (text.isEmpty()) {
            // The state and the action only; a source that cannot deliver adds a third line.
            EXPECT_EQ(lines.size(), 2);
        } else {
            ASSERT_EQ(lines.size(), 3);
            EXPECT_TRUE(lines[2].contains(text)) << lines[2].toStdString();
        }
    }
}

// The question itself: non-modal, two answers, closing answers nothing.
TEST(LocationQuestionDialogTest, AnswersOnlyThroughItsButtons)
{
    LocationQuestionDialog question;
    std::vector<bool> answers;
    question.ask(std::nullopt, [&](bool allowed) { answers.push_back(allowed); });
    ASSERT_NE(question.dialog(), nullptr);
    EXPECT_FALSE(question.dialog()->isModal());
    question.dialog()->close();
    EXPECT_TRUE(answers.empty());

    // The same object can ask again after its dialog was closed unanswered.
    question.ask(true, [&](bool allowed) { answers.push_back(allowed); });
    ASSERT_NE(question.dialog(), nullptr);
    auto* current = question.dialog()->findChild<QLabel*>("locationQuestionCurrent");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text(), "Currently: Allowed");
    question.dialog()->findChild<QPushButton*>("locationDeny")->click();
    // Both questions write to this list, so a single false also shows that the closed one never
    // answered.
    EXPECT_EQ(answers, std::vector<bool>{false});
}

}  // namespace
}  // namespace tovrin
