// The Linux power assertions against logind, a screen saver and the desktop
// portal mocked on private buses.

#include "DBusTestSupport.hpp"

#include "Tovrin/Shell/PowerAssertion.hpp"
#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/DBusPowerAssertionBackend.hpp"

#include <QDBusArgument>

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace tovrin {
namespace {

using namespace dbustesting;
using testing::eventually;

struct Inhibitor {
    QString what, who, why, mode;
};

std::vector<Inhibitor> logindInhibitors(PrivateBus& bus)
{
    std::vector<Inhibitor> list;
    auto args = call(bus.connection(), "org.freedesktop.login1", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager", "ListInhibitors");
    if (args.isEmpty()) {
        return list;
    }
    const auto argument = qvariant_cast<QDBusArgument>(args.front());
    argument.beginArray();
    while (!argument.atEnd()) {
        Inhibitor inhibitor;
        uint uid = 0;
        uint pid = 0;
        argument.beginStructure();
        argument >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >> pid;
        argument.endStructure();
        list.push_back(inhibitor);
    }
    argument.endArray();
    return list;
}

std::vector<QString> screenSaverReasons(PrivateBus& bus)
{
    std::vector<QString> reasons;
    auto args = call(bus.connection(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                     "org.freedesktop.ScreenSaver", "ListInhibitions");
    if (args.isEmpty()) {
        return reasons;
    }
    const auto argument = qvariant_cast<QDBusArgument>(args.front());
    argument.beginArray();
    while (!argument.atEnd()) {
        uint cookie = 0;
        QString application, reason;
        argument.beginStructure();
        argument >> cookie >> application >> reason;
        argument.endStructure();
        reasons.push_back(application + ": " + reason);
    }
    argument.endArray();
    return reasons;
}

std::vector<std::pair<uint, QString>> portalRequests(PrivateBus& bus)
{
    std::vector<std::pair<uint, QString>> requests;
    auto args = call(bus.connection(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     "org.freedesktop.portal.Inhibit", "ListRequests");
    if (args.isEmpty()) {
        return requests;
    }
    const auto argument = qvariant_cast<QDBusArgument>(args.front());
    argument.beginArray();
    while (!argument.atEnd()) {
        uint flags = 0;
        QString reason;
        argument.beginStructure();
        argument >> flags >> reason;
        argument.endStructure();
        requests.emplace_back(flags, reason);
    }
    argument.endArray();
    return requests;
}

class DBusAssertions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(system.isConnected());
        ASSERT_TRUE(session.isConnected());
    }

    std::shared_ptr<DBusPowerAssertionBackend> backend()
    {
        return std::make_shared<DBusPowerAssertionBackend>(system.connection(), session.connection());
    }

    bool logindHolds(std::size_t count)
    {
        return eventually([&] { return logindInhibitors(system).size() == count; });
    }

    PrivateBus system;
    PrivateBus session;
};

TEST_F(DBusAssertions, SystemBeforeDisplayEachOnceAndReleasingOneKeepsTheOther)
{
    MockService logind(system, true, "logind", "org.freedesktop.login1");
    MockService screenSaver(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(logind.started() && screenSaver.started());
    auto shared = backend();
    EXPECT_TRUE(shared->missingServices().empty());
    PowerAssertion power(shared);

    power.setAssertions(true, true);
    power.setAssertions(true, true);
    ASSERT_TRUE(power.hasSystem());
    ASSERT_TRUE(power.hasDisplay());
    const auto inhibitors = logindInhibitors(system);
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, "idle");
    EXPECT_EQ(inhibitors[0].who, "Tovrin");
    EXPECT_EQ(inhibitors[0].why, "Tovrin: keep system awake");
    EXPECT_EQ(inhibitors[0].mode, "block");
    EXPECT_EQ(screenSaverReasons(session), std::vector<QString>{"Tovrin: Tovrin: keep display awake"});

    power.setAssertions(true, false);
    EXPECT_TRUE(screenSaverReasons(session).empty());
    EXPECT_TRUE(logindHolds(1));

    power.setAssertions(false, false);
    EXPECT_TRUE(logindHolds(0)) << "closing the descriptor ends logind's inhibitor";
}

TEST_F(DBusAssertions, TwoInstancesAreIndependent)
{
    MockService logind(system, true, "logind", "org.freedesktop.login1");
    ASSERT_TRUE(logind.started());
    auto shared = backend();
    PowerAssertion mode(shared);
    PowerAssertion scenes(shared);
    mode.setAssertions(true, false);
    scenes.setAssertions(true, false);
    ASSERT_TRUE(logindHolds(2));
    mode.setAssertions(false, false);
    EXPECT_TRUE(logindHolds(1));
    EXPECT_TRUE(scenes.hasSystem());
}

TEST_F(DBusAssertions, TheDesktopPortalIsAddedForTheSystemAndStandsInForAMissingScreenSaver)
{
    MockService logind(system, true, "logind", "org.freedesktop.login1");
    MockService portal(session, false, testTemplate("portal.py"), "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(logind.started() && portal.started());
    auto shared = backend();
    EXPECT_TRUE(shared->missingServices().empty());
    PowerAssertion power(shared);
    power.setAssertions(true, true);
    ASSERT_TRUE(power.hasSystem());
    ASSERT_TRUE(power.hasDisplay());
    const auto requests = portalRequests(session);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], std::make_pair(4u, QString("Tovrin: keep system awake")));
    EXPECT_EQ(requests[1], std::make_pair(8u, QString("Tovrin: keep display awake")));

    power.setAssertions(false, true);
    ASSERT_EQ(portalRequests(session).size(), 1u);
    EXPECT_EQ(portalRequests(session)[0].first, 8u);
    power.setAssertions(false, false);
    EXPECT_TRUE(portalRequests(session).empty());
}

TEST_F(DBusAssertions, AnAbsentServiceFailsCreationUntilItIsThere)
{
    auto shared = backend();
    EXPECT_EQ(shared->missingServices().size(), 2u);
    PowerAssertion power(shared);
    power.setAssertions(true, true);
    EXPECT_FALSE(power.hasSystem());
    EXPECT_FALSE(power.hasDisplay());

    MockService logind(system, true, "logind", "org.freedesktop.login1");
    MockService screenSaver(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(logind.started() && screenSaver.started());
    power.setAssertions(true, true);
    EXPECT_TRUE(power.hasSystem());
    EXPECT_TRUE(power.hasDisplay());
    EXPECT_TRUE(logindHolds(1));
    power.setAssertions(false, false);
}

// One service stopped (SIGSTOP: it keeps its name and answers nothing) while
// both assertions are asked for, by two owners: the asks return, what needs
// that service is not held, and once the service goes on it is taken after
// all; what the service granted to the calls that were given up is given
// back, so each owner holds one of each, and nothing is left once both
// release.
enum class Stopped { logind, screenSaver, portal };

struct StoppedCase {
    const char* name;
    Stopped stopped;
    // The portal runs (else nothing stands in for the screen saver).
    bool portal;
    // Held while the service is stopped.
    bool systemWhileStopped;
    bool displayWhileStopped;
};

void PrintTo(const StoppedCase& c, std::ostream* out) { *out << c.name; }

class StoppedService : public DBusAssertions, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedService, TheAssertionIsTakenOnceTheServiceGoesOnAndNothingIsLeftBehind)
{
    const StoppedCase& c = GetParam();
    MockService logind(system, true, "logind", "org.freedesktop.login1");
    MockService screenSaver(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver");
    std::optional<MockService> portal;
    if (c.portal) {
        portal.emplace(session, false, testTemplate("portal.py"), "org.freedesktop.portal.Desktop");
        ASSERT_TRUE(portal->started());
    }
    ASSERT_TRUE(logind.started() && screenSaver.started());
    MockService& service = c.stopped == Stopped::logind ? logind : c.stopped == Stopped::portal ? *portal : screenSaver;
    ASSERT_TRUE(service.pause());
    auto shared = backend();
    // Stopped is not missing: it owns its name.
    EXPECT_TRUE(shared->missingServices().empty());
    PowerAssertion first(shared);
    PowerAssertion second(shared);
    int retried = 0;
    first.onRetried = [&] { ++retried; };

    // The second asks while the service is already known to be late.
    for (PowerAssertion* power : {&first, &second}) {
        power->setAssertions(true, true);
        EXPECT_EQ(power->hasSystem(), c.systemWhileStopped);
        EXPECT_EQ(power->hasDisplay(), c.displayWhileStopped);
    }

    ASSERT_TRUE(service.resume());
    const auto held = [&] {
        return std::make_tuple(logindInhibitors(system).size(), screenSaverReasons(session).size(),
                               c.portal ? portalRequests(session).size() : std::size_t{0});
    };
    const auto says = [&] {
        return std::to_string(std::get<0>(held())) + " " + std::to_string(std::get<1>(held())) + " " +
               std::to_string(std::get<2>(held()));
    };
    // Each owner: logind's inhibitor, the screen saver's, and the portal's
    // part of the system's where the portal runs.
    const std::size_t portalHeld = c.portal ? 2 : 0;
    EXPECT_TRUE(eventually([&] {
        return first.hasSystem() && first.hasDisplay() && second.hasSystem() && second.hasDisplay() &&
               held() == std::make_tuple(std::size_t{2}, std::size_t{2}, portalHeld);
    })) << says();
    EXPECT_EQ(retried > 0, c.stopped != Stopped::portal) << "the card is told what was retried";

    first.setAssertions(false, false);
    second.setAssertions(false, false);
    EXPECT_TRUE(eventually([&] { return held() == std::make_tuple(std::size_t{0}, std::size_t{0}, std::size_t{0}); }))
        << says();
}

INSTANTIATE_TEST_SUITE_P(Services, StoppedService,
                         ::testing::Values(StoppedCase{"logind", Stopped::logind, true, false, true},
                                           StoppedCase{"screenSaver", Stopped::screenSaver, false, true, false},
                                           StoppedCase{"portal", Stopped::portal, true, true, true}),
                         [](const ::testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

// One service alive but answering Inhibit late (5 s; its Peer.Ping at once,
// as a portal whose backend is slow, or logind waiting on polkit, does), or
// never. Each purpose is asked once while no answer has come, whoever asks
// and however often the services answer their probes; a late answer is taken
// by an owner that still wants it, or given back when none does; and the
// replies the service holds back do not grow.
struct SlowCase {
    const char* name;
    Stopped troubled;
    // The portal runs (else nothing stands in for the screen saver).
    bool portal;
    bool never;
};

void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.name; }

class SlowService : public DBusAssertions, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowService, EachPurposeIsAskedOnceAndALateAnswerIsUsedOrGivenBack)
{
    const SlowCase& c = GetParam();
    const Answering inhibit = c.never ? Answering::never("Inhibit") : Answering::late("Inhibit", 5);
    const auto answering = [&](Stopped which) { return which == c.troubled ? inhibit : Answering{}; };
    MockService logind(system, true, "logind", "org.freedesktop.login1", {}, answering(Stopped::logind));
    MockService screenSaver(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver", {},
                            answering(Stopped::screenSaver));
    std::optional<MockService> portal;
    if (c.portal) {
        portal.emplace(session, false, testTemplate("portal.py"), "org.freedesktop.portal.Desktop", QString(),
                       answering(Stopped::portal));
        ASSERT_TRUE(portal->started());
    }
    ASSERT_TRUE(logind.started() && screenSaver.started());
    MockService& service = c.troubled == Stopped::logind ? logind : c.troubled == Stopped::portal ? *portal : screenSaver;
    const QString path = c.troubled == Stopped::logind        ? "/org/freedesktop/login1"
                         : c.troubled == Stopped::screenSaver ? "/org/freedesktop/ScreenSaver"
                                                              : "/org/freedesktop/portal/desktop";
    const auto calls = [&] { return service.calls(path, "Inhibit"); };
    const auto pending = [&] { return service.pendingReplies(path); };
    const auto held = [&] {
        return std::make_tuple(logindInhibitors(system).size(), screenSaverReasons(session).size(),
                               c.portal ? portalRequests(session).size() : std::size_t{0});
    };
    const auto says = [&] {
        return std::to_string(std::get<0>(held())) + " " + std::to_string(std::get<1>(held())) + " " +
               std::to_string(std::get<2>(held())) + ", calls " + std::to_string(calls()) + ", pending " +
               std::to_string(pending());
    };
    // What `owners` holding both assertions hold: logind's inhibitor, the
    // screen saver's, and the portal's part of the system's where it runs.
    const auto heldBy = [&](std::size_t owners) {
        return std::make_tuple(owners, owners, c.portal ? owners : std::size_t{0});
    };
    auto shared = backend();
    PowerAssertion first(shared);
    PowerAssertion second(shared);
    const auto holds = [](const PowerAssertion& power) { return power.hasSystem() && power.hasDisplay(); };
    // The portal's part does not decide whether the system's assertion is held.
    const bool heldWhileLate = c.troubled == Stopped::portal;

    // The first gives up on the service and lets go before it answers; the
    // second asks meanwhile.
    first.setAssertions(true, true);
    EXPECT_EQ(holds(first), heldWhileLate);
    first.setAssertions(false, false);
    second.setAssertions(true, true);
    EXPECT_EQ(holds(second), heldWhileLate);
    EXPECT_EQ(calls(), 1) << "the second waits on the first's call";
    EXPECT_EQ(shared->awaited(), 1u);

    if (c.never) {
        // A resend each second (as a late service's probe, answered at once,
        // once brought) would show within this while.
        EXPECT_FALSE(eventually([&] { return calls() > 1 || pending() > 1; }, std::chrono::seconds(8))) << says();
        EXPECT_EQ(calls(), 1) << says();
        EXPECT_EQ(pending(), 1) << says();
        EXPECT_EQ(shared->awaited(), 1u);
        // What needs the service alone is not held; the rest is.
        EXPECT_EQ(second.hasSystem(), c.troubled != Stopped::logind) << says();
        EXPECT_EQ(second.hasDisplay(), c.troubled != Stopped::screenSaver) << says();
        second.setAssertions(false, false);
        second.setAssertions(true, true);
        EXPECT_EQ(calls(), 1) << "asked again while the first call is awaited";
        second.setAssertions(false, false);
        return;
    }

    // The late answer is the second's: asked for once. (The service grants
    // at once and only answers late: its lists show what it granted before
    // the answer has come.)
    EXPECT_TRUE(eventually([&] { return shared->awaited() == 0 && holds(second) && held() == heldBy(1); }))
        << says();
    EXPECT_EQ(calls(), 1) << says();
    // The service answers again: the first asks anew, and waits for that
    // answer as late.
    first.setAssertions(true, true);
    EXPECT_TRUE(eventually([&] { return shared->awaited() == 0 && holds(first) && held() == heldBy(2); }))
        << says();
    EXPECT_EQ(calls(), 2) << says();
    EXPECT_EQ(pending(), 0) << says();

    // An answer that comes once nobody wants it is given back.
    first.setAssertions(false, false);
    second.setAssertions(false, false);
    first.setAssertions(true, true);
    first.setAssertions(false, false);
    EXPECT_TRUE(eventually([&] { return shared->awaited() == 0 && held() == heldBy(0); })) << says();
    EXPECT_EQ(calls(), 3) << says();
}

INSTANTIATE_TEST_SUITE_P(
    Services, SlowService,
    ::testing::Values(SlowCase{"logindLate", Stopped::logind, true, false},
                      SlowCase{"logindNever", Stopped::logind, true, true},
                      SlowCase{"screenSaverLate", Stopped::screenSaver, false, false},
                      SlowCase{"screenSaverNever", Stopped::screenSaver, false, true},
                      SlowCase{"portalLate", Stopped::portal, true, false},
                      SlowCase{"portalNever", Stopped::portal, true, true}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

// A late answer without a taker (a read, or a change whose caller passes
// none) is kept only for the calls made while the service's answering again
// is told: a call made after it came asks anew, as the answer may be stale
// by then (the unit enabled or disabled meanwhile); a change's is never kept.
struct KeptCase {
    const char* name;
    const char* method;
    QVariantList arguments;
    // How the caller calls: with `LateService::notKept()` (a change) or no taker.
    bool change;
};

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class SlowServiceKeptAnswer : public DBusAssertions, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(SlowServiceKeptAnswer, ALateAnswerServesNoCallMadeAfterItCame)
{
    const KeptCase& c = GetParam();
    MockService systemd(system, true, testTemplate("systemd_manager.py"), "org.freedesktop.systemd1", {},
                        Answering::late(c.method, 3));
    ASSERT_TRUE(systemd.started());
    const QString path = "/org/freedesktop/systemd1";
    auto message = QDBusMessage::createMethodCall("org.freedesktop.systemd1", path, "org.freedesktop.systemd1.Manager",
                                                  c.method);
    message.setArguments(c.arguments);
    LateService service(system.connection(), "org.freedesktop.systemd1");
    int told = 0;
    QObject::connect(&service, &LateService::answersAgain, &service, [&] { ++told; });
    const auto call = [&] { return service.call(message, c.change ? LateService::notKept() : LateService::LateAnswer{}); };

    EXPECT_TRUE(isLateReply(call()));
    EXPECT_TRUE(service.isLate());
    // Asked while awaited: not sent again.
    EXPECT_TRUE(isLateReply(call()));
    EXPECT_EQ(systemd.calls(path, c.method), 1);
    // The late answer comes, and is told.
    EXPECT_TRUE(eventually([&] { return service.awaited() == 0 && systemd.pendingReplies(path) == 0 && told > 0; }));
    EXPECT_FALSE(service.isLate());

    // A call made now asks anew, and has the answer of now.
    ASSERT_TRUE(systemd.answer(path, c.method, 0));
    const QDBusMessage now = call();
    EXPECT_EQ(now.type(), QDBusMessage::ReplyMessage) << now.errorMessage().toStdString();
    EXPECT_EQ(systemd.calls(path, c.method), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SlowServiceKeptAnswer,
    ::testing::Values(KeptCase{"unitState", "GetUnitFileState", {QString("tovrin-helper.socket")}, false},
                      KeptCase{"enableUnit", "EnableUnitFiles", {QStringList{"tovrin-helper.socket"}, false, false}, false},
                      KeptCase{"enableUnitNotKept", "EnableUnitFiles",
                               {QStringList{"tovrin-helper.socket"}, false, false}, true}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrin
