// The real Tovrin with the phone link on and a phone paired, started while its
// Secret Service is stopped (SIGSTOP, as a locked or busy keyring behaves):
// nothing of Tovrin waits on the keyring, so it starts and answers a second
// start meanwhile; once the keyring answers again, the pairing is restored
// and the phone is answered, without a restart.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <optional>

#include "Common/Eventually.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "Common/Needs.hpp"
#include "HostProgramWorld.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using linktest::HostProgramWorld;
using testing::eventually;

TEST(StoppedKeyringProgram, TovrinAnswersWhileTheKeyringIsStoppedAndRestoresThePairingOnceItAnswers)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    TOVRIN_ON_OWN_SECRET_SERVICE();
    linktest::ensureApplication();
    HostProgramWorld world;
    ASSERT_EQ(world.prepare(), "");
    // Declared after the world, so the keyring goes on before the world
    // removes its items.
    linktest::StoppedSecretService keyring;
    ASSERT_EQ(keyring.unavailable(), "");

    world.startTovrin(QStringLiteral(TOVRIN_APP_BINARY));
    ASSERT_TRUE(eventually([&] { return world.logSays("Tovrin runs") > 0; }))
        << "no start line while the keyring is stopped: " << world.log.toStdString();

    // A second start is answered by the first, which has no window to show.
    QProcess second;
    second.setProcessEnvironment(world.environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(TOVRIN_APP_BINARY), {});
    ASSERT_TRUE(eventually([&] { return second.state() == QProcess::NotRunning; }));
    const QByteArray said = second.readAll();
    EXPECT_TRUE(said.contains("already runs, without a display")) << said.toStdString();
    ASSERT_EQ(world.tovrin.state(), QProcess::Running) << world.log.toStdString();

    // The keyring answers again: the pairing comes back and the phone is answered.
    keyring.resume();
    const auto status = [&] {
        QProcess& phone = world.startPhone(linktest::phoneProgram());
        if (!eventually([&] { return phone.state() == QProcess::NotRunning; }, 60s)) return -1;
        return phone.exitCode();
    };
    // The keyring's late answers time out first (libsecret waits 25 seconds).
    EXPECT_TRUE(eventually([&] { return status() == 0; }, 180s)) << world.log.toStdString();
    EXPECT_EQ(world.tovrin.state(), QProcess::Running);
}

// A revoke that the keyring had not answered when Tovrin last quit (the
// settings remember it) is done at the next start, before the pairing is
// restored: the phone is never answered again, even when the keyring is
// stopped at that start and answers only later, after libsecret has given up
// on Tovrin's call (a call not answered is no refusal: the revoke is asked
// again, and the settings keep it until the keyring has answered).
TEST(StoppedKeyringProgram, ARevokeLeftWaitingAtQuitIsDoneAtTheNextStart)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    TOVRIN_ON_OWN_SECRET_SERVICE();
    linktest::ensureApplication();
    enum class Keyring { answering, stoppedAtStart, stoppedPastLibsecretsLimit };
    for (const Keyring keyring : {Keyring::answering, Keyring::stoppedAtStart, Keyring::stoppedPastLibsecretsLimit}) {
        SCOPED_TRACE(keyring == Keyring::answering        ? "keyring answering"
                     : keyring == Keyring::stoppedAtStart ? "keyring stopped at the start"
                                                          : "keyring stopped past libsecret's limit");
        HostProgramWorld world;
        world.moreDefaults = R"("mobile.revokePending":true,)";
        ASSERT_EQ(world.prepare(), "");
        LibsecretStore store;
        const auto stored = [&] {
            const auto loaded = DeviceVault(store, "paired-phone").load<PairedDevice>();
            return !loaded || loaded->has_value();
        };
        ASSERT_TRUE(stored());
        // The calls that reach the keyring's name; the test makes none while it is stopped.
        QProcess monitor;
        monitor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        int calls = 0;
        const auto countCalls = [&] {
            while (monitor.canReadLine()) {
                if (monitor.readLine().startsWith("method call ")) ++calls;
            }
            return calls;
        };
        if (keyring == Keyring::stoppedPastLibsecretsLimit) {
            monitor.start(QStringLiteral("dbus-monitor"),
                          {QStringLiteral("--session"), QStringLiteral("type='method_call',destination='org.freedesktop.secrets'")});
            ASSERT_TRUE(monitor.waitForStarted(10000));
            // Its own first line tells that it listens.
            ASSERT_TRUE(eventually([&] { return monitor.canReadLine(); }));
            while (monitor.canReadLine()) monitor.readLine();
        }
        {
            std::optional<linktest::StoppedSecretService> stopped;
            if (keyring != Keyring::answering) {
                stopped.emplace();
                ASSERT_EQ(stopped->unavailable(), "");
            }
            world.startTovrin(QStringLiteral(TOVRIN_APP_BINARY));
            ASSERT_TRUE(eventually([&] { return world.logSays("Tovrin runs") > 0; })) << world.log.toStdString();
            if (keyring == Keyring::stoppedPastLibsecretsLimit) {
                // A call is sent only once the one before it has been given
                // up (libsecret's 25 seconds): a third is the revoke asked
                // again, at the earliest.
                ASSERT_TRUE(eventually([&] { return countCalls() >= 3; }, 240s))
                    << calls << " calls\n" << world.log.toStdString();
            }
        }
        // The keyring's late answers time out first (libsecret waits 25 seconds).
        EXPECT_TRUE(eventually([&] { return !stored(); }, 180s)) << world.log.toStdString();
        const auto remembered = [&] {
            QFile settings(world.environment.value(QStringLiteral("XDG_CONFIG_HOME")) + "/tovrin/defaults.json");
            return !settings.open(QIODevice::ReadOnly) || settings.readAll().contains("revokePending");
        };
        EXPECT_TRUE(eventually([&] { return !remembered(); }, 60s)) << "the revoke is still remembered once done";
        QProcess& phone = world.startPhone(linktest::phoneProgram());
        ASSERT_TRUE(eventually([&] { return phone.state() == QProcess::NotRunning; }, 60s));
        EXPECT_NE(phone.exitCode(), 0) << "the revoked phone is answered";
        EXPECT_EQ(world.tovrin.state(), QProcess::Running);
        monitor.kill();
        monitor.waitForFinished();
    }
}

}  // namespace
}  // namespace tovrin
