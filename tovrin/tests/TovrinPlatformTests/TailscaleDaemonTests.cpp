// tailscaled.service over a small systemd manager on a private bus, and the
// simulated daemon in world.json.

#include "Common/CoroutineTesting.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"
#include "TovrinPlatform/TailscaleDaemon.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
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
