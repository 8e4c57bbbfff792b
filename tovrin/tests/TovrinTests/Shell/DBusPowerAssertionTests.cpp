// The Linux power assertions against logind, a screen saver and the desktop
// portal mocked on private buses.

#include "DBusTestSupport.hpp"

#include "Tovrin/Shell/PowerAssertion.hpp"
#include "TovrinPlatform/DBusPowerAssertionBackend.hpp"

#include <QDBusArgument>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovrin
