// The real Tovrin on Linux facilities with logind and the screen saver mocked
// on private buses: a stored keep-awake scene without conditions holds the
// machine through a logind inhibitor from launch until quit.

#include "DBusTestSupport.hpp"

#include "Common/GroupProcess.hpp"

#include "TovrinModel/PlatformPreferences.hpp"
#include "TovrinModel/RecordCoding.hpp"

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>

namespace tovrin {
namespace {

using namespace dbustesting;
using testing::eventually;
namespace fs = std::filesystem;

TEST(SceneWakeProgram, AKeepAwakeSceneHoldsTheMachineUntilQuit)
{
    MockedDesktop desktop;
    ASSERT_TRUE(desktop.busesConnected());
    ASSERT_TRUE(desktop.mocksStarted());

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path root = home.path().toStdString();
    fs::create_directories(root / "config" / "tovrin");
    // A scene as the scenes page saves it: keep-awake on, no conditions.
    PlatformScene desk("Desk");
    desk.keepAwake = true;
    const auto record = coding::encodeDocument(PlatformPreferences({}, {}, {desk}, std::nullopt));
    ASSERT_TRUE(record.has_value());
    const QByteArray data = QByteArray::fromStdString(*record).toBase64();
    std::ofstream(root / "config" / "tovrin" / "defaults.json")
        << R"({"platform.preferences.v1": {"data": ")" << data.toStdString() << R"("}})";

    auto environment = desktop.programEnvironment(QProcessEnvironment::systemEnvironment(), root);
    environment.insert("HOME", home.path());

    // Ended with all it started (a run of orvane) before the home goes.
    testing::GroupProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.setProcessChannelMode(QProcess::ForwardedChannels);
    tovrin.start(TOVRIN_APP_BINARY, {});
    ASSERT_TRUE(tovrin.waitForStarted(10000));
    ASSERT_TRUE(eventually(
        [&] {
            const auto text = desktop.inhibitors();
            return text.find("Tovrin") != std::string::npos && text.find("idle") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << desktop.inhibitors();

    ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    ASSERT_TRUE(tovrin.waitForFinished(30000));
    EXPECT_EQ(tovrin.exitCode(), 0);
    EXPECT_EQ(desktop.inhibitors().find("Tovrin"), std::string::npos);
}

}  // namespace
}  // namespace tovrin
