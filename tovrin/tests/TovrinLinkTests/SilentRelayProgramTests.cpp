// The real programs on a relay connection that stops carrying data without
// closing (a Wi-Fi change, a NAT that forgets it): a proxy on 127.0.0.1
// between one side and the TLS test relay stops forwarding, both ways, the
// connections open through it. Each program notices on its own and
// reconnects: Tovrin, so the phone is answered again; tovrin_phone, so its
// status comes again. Real time, on the programs' own clocks: tens of seconds.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <string>

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "HostProgramWorld.hpp"
#include "LinkTestSupport.hpp"
#include "PhoneProgramWorld.hpp"
#include "StallingProxy.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using linktest::HostProgramWorld;
using linktest::PhoneProgramWorld;
using testing::eventually;

// How long a silent connection may go unnoticed, with the reconnection and a
// loaded machine's slowness on top.
constexpr auto noticedAndBack = 90s;

TEST(SilentRelayProgram, TovrinReconnectsWhenItsRelayConnectionGoesSilent)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    TOVRIN_ON_OWN_SECRET_SERVICE();
    linktest::ensureApplication();
    linktest::StallingProxy proxy(0);
    ASSERT_TRUE(proxy.listen());
    HostProgramWorld world;
    ASSERT_EQ(world.prepare(proxy.origin(true)), "");
    proxy.setTarget(world.relay.port());
    world.startTovrin(QStringLiteral(TOVRIN_APP_BINARY));
    ASSERT_TRUE(world.tovrin.waitForStarted());
    ASSERT_TRUE(eventually([&] { return world.relay.connected(world.controlRoom, "mac"); }, 60s))
        << world.log.toStdString();
    ASSERT_EQ(proxy.connections(), 1);

    const auto status = [&] {
        QProcess& phone = world.startPhone(linktest::phoneProgram());
        if (!eventually([&] { return phone.state() == QProcess::NotRunning; }, 60s)) return -1;
        return phone.exitCode();
    };
    ASSERT_EQ(status(), 0) << world.log.toStdString();

    // The relay keeps Tovrin's old connection, so the phone's hello goes
    // there, unheard, until Tovrin connects anew.
    proxy.stall();
    ASSERT_TRUE(eventually([&] { return proxy.connections() == 2 && world.relay.connected(world.controlRoom, "mac"); },
                           noticedAndBack))
        << "Tovrin kept its silent connection: " << world.log.toStdString();
    ASSERT_TRUE(eventually([&] { return status() == 0; }, noticedAndBack)) << world.log.toStdString();
    EXPECT_EQ(world.tovrin.state(), QProcess::Running);
}

TEST(SilentRelayProgram, ThePhoneReconnectsWhenItsRelayConnectionGoesSilent)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    linktest::ensureApplication();
    PhoneProgramWorld world;
    ASSERT_EQ(world.prepare(), "");
    linktest::StallingProxy proxy(world.relay.port());
    ASSERT_TRUE(proxy.listen());
    // The phone pairs through the proxy, so its pairing names the proxy.
    ASSERT_EQ(world.pairFromStandardInput(proxy.origin(true)), "");
    // The computer, paired now, talks to the relay itself.
    PhoneLinkHost& host = *world.host;
    host.stop();
    PairedDevice direct = *host.device();
    direct.server = world.relay.origin().toString().toStdString();
    ASSERT_TRUE(DeviceVault(*world.store, "paired-phone").save(direct));
    host.restore();
    ASSERT_TRUE(eventually([&] { return host.reachable(); }));

    // A new line for every new status.
    QProcess watch;
    world.start(watch, {"status", "--watch"});
    ASSERT_TRUE(watch.waitForStarted());
    QByteArray said;
    const auto lines = [&] {
        said += watch.readAllStandardOutput();
        return said.count('\n');
    };
    ASSERT_TRUE(eventually([&] { return lines() >= 2; }, 60s)) << said.toStdString();
    const int connections = proxy.connections();

    proxy.stall();
    // Statuses stop (one may have been on its way), then come again through a new connection.
    eventually([] { return false; }, 1s);
    const auto stalled = lines();
    ASSERT_TRUE(eventually([&] { return proxy.connections() > connections && lines() > stalled + 1; }, noticedAndBack))
        << "the phone kept its silent connection: " << said.toStdString();
    EXPECT_EQ(watch.state(), QProcess::Running);

    watch.kill();
    watch.waitForFinished();
}

}  // namespace
}  // namespace tovrin
