// The real Tovrin, headless in the simulated world with a paired phone, on a
// relay that records the phone's hellos and replays them by the hundred: no
// session the replays begin gets a direct channel (the module that holds it,
// and Qt WebEngine with it, is not even loaded), and the real phone is
// answered afterwards.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Common/Needs.hpp"
#include "Common/Eventually.hpp"
#include "HostProgramWorld.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using linktest::HostProgramWorld;
using testing::eventually;

// Runs `tovrin_phone status` to its end; its exit code, or -1.
int phoneStatus(HostProgramWorld& world, QByteArray* said = nullptr)
{
    QProcess& phone = world.startPhone(linktest::phoneProgram());
    if (!eventually([&] { return phone.state() == QProcess::NotRunning; }, 90s)) return -1;
    if (said != nullptr) *said = phone.readAllStandardOutput() + phone.readAllStandardError();
    return phone.exitCode();
}

TEST(HelloReplayProgram, ReplayedHellosStartNoDirectChannelAndThePhoneIsAnsweredAfterwards)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    TOVRIN_ON_OWN_SECRET_SERVICE();
    linktest::ensureApplication();
    HostProgramWorld world;
    const std::string failed = world.prepare();
    ASSERT_EQ(failed, "");
    world.startTovrin(QStringLiteral(TOVRIN_APP_BINARY));
    ASSERT_TRUE(world.tovrin.waitForStarted());
    ASSERT_TRUE(eventually([&] { return world.relay.connected(world.controlRoom, "mac"); }, 60s))
        << world.log.toStdString();
    const qint64 pid = world.tovrin.processId();

    // Two connections of the phone, each with its own client: two hellos.
    world.recordHellos();
    for (std::size_t connection = 1; connection <= 2; ++connection) {
        QProcess& phone = world.startPhone(linktest::phoneProgram());
        ASSERT_TRUE(eventually([&] { return world.hellos.size() == connection; }, 60s));
        phone.kill();
        phone.waitForFinished();
    }
    EXPECT_FALSE(HostProgramWorld::maps(pid, "tovrin_direct_channel")) << "a hello alone loaded the direct channel";

    const auto framesBefore = world.relay.frames().size();
    world.replayHellos(300);
    // The computer welcomes the few it grants; give it time for the rest.
    eventually([&] { return world.relay.frames().size() > framesBefore; }, 10s);
    eventually([] { return false; }, 1s);
    EXPECT_FALSE(HostProgramWorld::maps(pid, "tovrin_direct_channel")) << "a replayed session started a direct channel";
    EXPECT_FALSE(HostProgramWorld::maps(pid, "libQt6WebEngineCore")) << "Qt WebEngine was loaded";
    ASSERT_EQ(world.tovrin.state(), QProcess::Running) << world.log.toStdString();

    // The real phone afterwards is answered through the relay.
    world.pass();
    QByteArray said;
    EXPECT_EQ(phoneStatus(world, &said), 0) << said.toStdString();
    EXPECT_TRUE(said.contains("\"status\"")) << said.toStdString();

    // Its fresh request is what may start the direct channel: the module is
    // loaded now (or said unavailable), or, as root, not offered, said once.
    if (::geteuid() == 0) {
        EXPECT_TRUE(eventually([&] { return world.logSays("not offered when running as root") == 1; }))
            << world.log.toStdString();
    } else {
        EXPECT_TRUE(eventually([&] {
            return HostProgramWorld::maps(pid, "tovrin_direct_channel") || world.logSays("direct channel: unavailable");
        })) << world.log.toStdString();
    }
    EXPECT_EQ(phoneStatus(world), 0);
    EXPECT_LE(world.logSays("direct channel:"), 1) << "said once: " << world.log.toStdString();
}

}  // namespace
}  // namespace tovrin
