// tailscaled.service over a small systemd manager on a private bus, and the
// simulated daemon in world.json.

#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"
#include "TovrinPlatform/TailscaleDaemon.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::runToEnd;

class SystemdDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.start()) << bus_.failure();
        ASSERT_TRUE(bus_.startTemplate(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/tailscaled_world.py",
                                       "org.freedesktop.systemd1"))
            << bus_.failure();
    }

    void setWorld(const QString& unit, const QString& start)
    {
        auto reply = bus_.mock("org.freedesktop.systemd1", "SetWorld", {unit, start}, "/org/freedesktop/systemd1");
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    testing::PrivateSystemBus bus_;
};

TEST_F(SystemdDaemon, PresenceFollowsTheUnit)
{
    struct Case {
        const char* unit;
        TailscaleDaemonPresence expected;
    };
    SystemdTailscaleDaemon daemon(bus_.connection(), 2s);
    for (const auto& c : std::vector<Case>{{"missing", TailscaleDaemonPresence::absent},
                                           {"active", TailscaleDaemonPresence::running},
                                           {"activating", TailscaleDaemonPresence::running},
                                           {"inactive", TailscaleDaemonPresence::stopped},
                                           {"failed", TailscaleDaemonPresence::stopped}}) {
        setWorld(c.unit, "done");
        EXPECT_EQ(*runToEnd([&] { return daemon.presence(); }).value, c.expected) << c.unit;
    }
}

TEST_F(SystemdDaemon, LaunchIsTrueOnlyWhenTheStartJobEndsDone)
{
    struct Case {
        const char* start;
        bool expected;
    };
    SystemdTailscaleDaemon daemon(bus_.connection(), 2s);
    for (const auto& c : std::vector<Case>{{"done", true}, {"failed", false}, {"refused", false}}) {
        setWorld("inactive", c.start);
        EXPECT_EQ(*runToEnd([&] { return daemon.launch(); }).value, c.expected) << c.start;
    }
    setWorld("inactive", "done");
    ASSERT_TRUE(*runToEnd([&] { return daemon.launch(); }).value);
    EXPECT_EQ(*runToEnd([&] { return daemon.presence(); }).value, TailscaleDaemonPresence::running);
}

// A systemd that answers one method late or never (busy, or waiting on
// polkit), while it answers everything else at once: the keeper checks the
// daemon every 15 s and starts it again a minute after a start failed, and
// each of those finds the call it gave up still in flight and waits on it
// instead of asking again; a late answer serves the check or start waiting
// when it comes.
TEST(SystemdDaemonAnsweringLate, ACallGivenUpIsNotSentAgainWhileItWaits)
{
    struct Case {
        const char* method;
        bool launches;  // the start of the daemon asks it, else the check
        bool slow;      // answers once its lateness is over, else never
    };
    const QString service = QStringLiteral("org.freedesktop.systemd1");
    const QString manager = QStringLiteral("/org/freedesktop/systemd1");
    for (const auto& c : std::vector<Case>{{"LoadUnit", false, false},
                                           {"LoadUnit", false, true},
                                           {"GetAll", false, false},
                                           {"Subscribe", true, false},
                                           {"StartUnit", true, false},
                                           {"StartUnit", true, true},
                                           {"Unsubscribe", true, false}}) {
        SCOPED_TRACE(std::string(c.method) + (c.slow ? " slow" : " never"));
        testing::PrivateSystemBus bus;
        ASSERT_TRUE(bus.start()) << bus.failure();
        // Late enough that every try below gives up on it first.
        ASSERT_TRUE(bus.startTemplate(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/tailscaled_world.py",
                                      service, std::string(c.method) + (c.slow ? "=20" : "=never")))
            << bus.failure();
        const auto calls = [&] { return bus.lateCount(service, manager, "Calls", c.method); };
        const auto pending = [&] { return bus.lateCount(service, manager, "Pending"); };
        SystemdTailscaleDaemon daemon(bus.connection(), 300ms);
        // True when the check reads the installed, stopped unit, or the start worked.
        const auto ask = [&] {
            if (c.launches) {
                return *runToEnd([&] { return daemon.launch(); }).value;
            }
            return *runToEnd([&] { return daemon.presence(); }).value == TailscaleDaemonPresence::stopped;
        };
        for (int round = 0; round < 3; ++round) {
            ask();
            EXPECT_EQ(calls(), 1) << "after try " << round + 1;
            EXPECT_EQ(pending(), 1) << "after try " << round + 1;
        }
        if (!c.slow) {
            continue;
        }
        // Once the late answer has come, a check or start asks anew and is
        // answered.
        ASSERT_TRUE(eventually([&] { return pending() == 0; }, 60s));
        EXPECT_EQ(calls(), 1);
        auto now = QDBusMessage::createMethodCall(service, manager, QStringLiteral("org.tovrin.TestLate"),
                                                  QStringLiteral("Answer"));
        now.setArguments({QString::fromLatin1(c.method), 0.0});
        ASSERT_EQ(bus.connection().call(now, QDBus::Block, 10000).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(eventually(ask, 30s));
    }
}

TEST(SystemdDaemonWithoutSystemd, ReadsAsAbsentAndCannotLaunch)
{
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    SystemdTailscaleDaemon daemon(bus.connection(), 2s);
    EXPECT_EQ(*runToEnd([&] { return daemon.presence(); }).value, TailscaleDaemonPresence::absent);
    EXPECT_FALSE(*runToEnd([&] { return daemon.launch(); }).value);
}

TEST(SimulatedTailscaleDaemon, ReadsAndStartsTheDaemonOfTheWorld)
{
    QTemporaryDir folder;
    const std::string world = folder.path().toStdString();
    SimulatedTailscaleDaemon daemon(world);
    EXPECT_EQ(*runToEnd([&] { return daemon.presence(); }).value, TailscaleDaemonPresence::absent);
    EXPECT_FALSE(*runToEnd([&] { return daemon.launch(); }).value);

    ASSERT_TRUE(SimulatedWorldFile(world).replace("tailscaleDaemon", "stopped"));
    EXPECT_EQ(*runToEnd([&] { return daemon.presence(); }).value, TailscaleDaemonPresence::stopped);
    EXPECT_TRUE(*runToEnd([&] { return daemon.launch(); }).value);
    EXPECT_EQ(*runToEnd([&] { return daemon.presence(); }).value, TailscaleDaemonPresence::running);
    EXPECT_EQ(SimulatedWorldFile(world).read()->at("tailscaleDaemon"), "running");
}

}  // namespace
}  // namespace tovrin
