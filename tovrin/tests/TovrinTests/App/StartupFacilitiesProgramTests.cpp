// The real Tovrin on Linux facilities, on private buses where dbusmock stands
// in for the desktop's services: at start it names, once each, the
// facilities its switched-on features need and do not find, and nothing of
// the simulated world is written where the machine lacks systemd.

#include "DBusTestSupport.hpp"

#include "Common/GroupProcess.hpp"
#include "Common/PrivateDisplay.hpp"

#include "TovrinModel/PlatformPreferences.hpp"
#include "TovrinModel/RecordCoding.hpp"

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <signal.h>

namespace tovrin {
namespace {

using namespace dbustesting;
using testing::eventually;
namespace fs = std::filesystem;

struct Present {
    bool networkManager = true;
    bool geoClue = true;
    bool secrets = true;
};

struct FacilityCase {
    const char* name;
    std::set<PlatformFeature> plugins;
    Present present;
    // The start-up lines expected to name each facility (0 or 1 times).
    int networkManager = 0;
    int geoClue = 0;
    int secrets = 0;
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Starts Tovrin with `plugins` switched on and lid-closed prevention wanted,
// lets it launch (on `display` when one is given, and until it has said each
// of `awaited`), ends it, and returns what it wrote on standard error.
std::string startupLines(MockedDesktop& desktop, const fs::path& root, const std::set<PlatformFeature>& plugins,
                         const QString& display = {}, const std::vector<std::string>& awaited = {})
{
    fs::create_directories(root / "config" / "tovrin");
    const auto record = coding::encodeDocument(PlatformPreferences(plugins, {}, {}, std::nullopt));
    EXPECT_TRUE(record.has_value());
    const QByteArray data = QByteArray::fromStdString(record.value_or("")).toBase64();
    std::ofstream(root / "config" / "tovrin" / "defaults.json")
        << R"({"preventClamshell": true, "platform.preferences.v1": {"data": ")" << data.toStdString()
        << R"("}})";

    auto environment = desktop.programEnvironment(QProcessEnvironment::systemEnvironment(), root);
    environment.insert("HOME", QString::fromStdString(root.string()));
    if (!display.isEmpty()) {
        environment.insert("DISPLAY", display);
    }
    // Ended with all it started (a run of orvane) before the home goes.
    testing::GroupProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.start(TOVRIN_APP_BINARY, {});
    EXPECT_TRUE(tovrin.waitForStarted(10000));
    std::string text;
    const bool launched = eventually(
        [&] {
            text += tovrin.readAllStandardError().toStdString();
            return text.find("Stop it with Ctrl+C") != std::string::npos &&
                   std::all_of(awaited.begin(), awaited.end(),
                               [&](const std::string& line) { return text.find(line) != std::string::npos; });
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(launched) << text;
    ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    EXPECT_TRUE(tovrin.waitForFinished(30000));
    text += tovrin.readAllStandardError().toStdString();
    return text;
}

class StartupFacilities : public ::testing::TestWithParam<FacilityCase> {};

TEST_P(StartupFacilities, EachMissingFacilityIsNamedOnce)
{
    const FacilityCase& c = GetParam();
    // Buses that start nothing installed on this machine: only what the test runs is there.
    MockedDesktop desktop(false);
    ASSERT_TRUE(desktop.busesConnected());
    ASSERT_TRUE(desktop.mocksStarted());
    std::optional<MockService> networkManager;
    std::optional<MockService> geoClue;
    std::optional<MockService> secrets;
    if (c.present.networkManager) {
        networkManager.emplace(desktop.system, true, "networkmanager", "org.freedesktop.NetworkManager");
        ASSERT_TRUE(networkManager->started());
    }
    if (c.present.geoClue) {
        geoClue.emplace(desktop.system, true,
                        QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/geoclue_world.py"),
                        "org.freedesktop.GeoClue2");
        ASSERT_TRUE(geoClue->started());
    }
    if (c.present.secrets) {
        secrets.emplace(desktop.session, false, testTemplate("secrets.py"), "org.freedesktop.secrets");
        ASSERT_TRUE(secrets->started());
    }

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path root = home.path().toStdString();
    const std::string text = startupLines(desktop, root, c.plugins);

    EXPECT_EQ(occurrences(text, "Tovrin: not available: NetworkManager (org.freedesktop.NetworkManager)"),
              static_cast<std::size_t>(c.networkManager))
        << text;
    EXPECT_EQ(occurrences(text, "Tovrin: not available: GeoClue (org.freedesktop.GeoClue2)"),
              static_cast<std::size_t>(c.geoClue))
        << text;
    EXPECT_EQ(occurrences(text, "Tovrin: not available: the Secret Service (org.freedesktop.secrets)"),
              static_cast<std::size_t>(c.secrets))
        << text;
    // What is there is never named.
    EXPECT_EQ(occurrences(text, "logind"), 0u) << text;
    EXPECT_EQ(occurrences(text, "org.freedesktop.ScreenSaver"), 0u) << text;
    // Lid-closed prevention wanted: nothing of the simulated world is written.
    EXPECT_FALSE(fs::exists(root / "state" / "tovrin" / "sim")) << text;
}

const std::set<PlatformFeature> wifiAndPhone = {PlatformFeature::wifi, PlatformFeature::devices};

INSTANTIATE_TEST_SUITE_P(
    Program, StartupFacilities,
    ::testing::Values(FacilityCase{"allThere", wifiAndPhone, {}, 0, 0, 0},
                      FacilityCase{"noNetworkManager", wifiAndPhone, {.networkManager = false}, 1, 0, 0},
                      FacilityCase{"noGeoClue", wifiAndPhone, {.geoClue = false}, 0, 1, 0},
                      FacilityCase{"noSecretService", wifiAndPhone, {.secrets = false}, 0, 0, 1},
                      FacilityCase{"noneOfThem", wifiAndPhone, {false, false, false}, 1, 1, 1},
                      // Features switched off need none of them.
                      FacilityCase{"noneOfThemNeeded", {}, {false, false, false}, 0, 0, 0},
                      FacilityCase{"phoneOnlyNeedsTheSecretService", {PlatformFeature::devices},
                                   {false, false, false}, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With a display Tovrin reads from the desktop's settings portal whether it
// asks for high contrast and for reduced motion: each that no portal tells
// is named once at start, and one a portal tells is not.
TEST(StartupLooks, EachDesktopLookNoPortalTellsIsNamedOnce)
{
    const std::string contrast = "Tovrin: not available: the desktop's high-contrast setting";
    const std::string motion = "Tovrin: not available: the desktop's reduce-motion setting";
    struct Case {
        const char* what;
        bool portal;
        std::size_t contrastLines;
        std::size_t motionLines;
    };
    const std::vector<Case> cases{
        {"no portal", false, 1, 1},
        // GNOME's switch answers before the last of the contrast's settings is asked.
        {"a portal that tells only GNOME's animations", true, 1, 0},
    };
    testing::PrivateDisplay display;
    TOVRIN_NEED_PRIVATE_DISPLAY(display);
    for (const auto& c : cases) {
        MockedDesktop desktop(false);
        ASSERT_TRUE(desktop.busesConnected());
        ASSERT_TRUE(desktop.mocksStarted());
        std::optional<SettingsPortal> portal;
        if (c.portal) {
            portal.emplace(desktop.session);
            ASSERT_TRUE(portal->started()) << c.what;
            ASSERT_TRUE(portal->change("org.gnome.desktop.interface", "enable-animations", false)) << c.what;
        }
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        std::vector<std::string> awaited;
        if (c.contrastLines > 0) {
            awaited.push_back(contrast);
        }
        if (c.motionLines > 0) {
            awaited.push_back(motion);
        }
        const std::string text = startupLines(desktop, home.path().toStdString(), {}, display.display(), awaited);
        EXPECT_EQ(occurrences(text, contrast), c.contrastLines) << c.what << "\n" << text;
        EXPECT_EQ(occurrences(text, motion), c.motionLines) << c.what << "\n" << text;
    }
}

}  // namespace
}  // namespace tovrin
