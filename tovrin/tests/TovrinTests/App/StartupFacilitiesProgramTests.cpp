// The real Tovrin on Linux facilities, on private buses where dbusmock stands
// in for the desktop's services: at start it names, once each, the
// facilities its switched-on features need and do not find, and nothing of
// the simulated world is written where the machine lacks systemd. Variables
// set but empty change none of it.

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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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

// A unit or a remote shell may leave variables set but empty: each such variable is read as
// unset, wherever its convention says so, and an XDG base directory that is not an absolute
// path is ignored. Each row runs Tovrin twice, once with its variables unset and once with
// them so, and requires the same: a start without a window, an end with status 0 on SIGTERM,
// the same facilities found, the same files written.
struct VariablesCase {
    const char* name;
    // The variables the row sets, each to its value, in the second run.
    std::map<QString, QString> set;
    // Set alike in both runs.
    std::map<QString, QString> both = {};
};

// What one run showed.
struct TovrinRun {
    bool launched = false;
    bool ended = false;
    int exitStatus = -1;
    QProcess::ExitStatus how = QProcess::CrashExit;
    // The facilities it named as not available, in order.
    std::vector<std::string> missing;
    // Every file it left in the home, by path below it.
    std::set<std::string> files;
    std::string text;
};

std::vector<std::string> missingLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Tovrin: not available:")) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::set<std::string> filesBelow(const fs::path& root)
{
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory()) {
            files.insert(fs::relative(it->path(), root).string());
        }
    }
    return files;
}

// Tovrin with the phone link switched on (so it asks the Secret Service at start), in a home of
// its own with a working folder inside, on the desktop's buses with its runtime folder at
// `runtime`; `environment` changed by `change` last.
TovrinRun runTovrin(MockedDesktop& desktop, const fs::path& runtime,
              const std::function<void(QProcessEnvironment&)>& change)
{
    QTemporaryDir home;
    EXPECT_TRUE(home.isValid());
    const fs::path root = home.path().toStdString();
    fs::create_directories(root / "work");
    auto environment = desktop.programEnvironment(QProcessEnvironment::systemEnvironment(), root);
    environment.insert("HOME", QString::fromStdString(root.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        environment.insert(name, QString::fromStdString((root / name).string()));
    }
    // Its settings where it reads them when nothing moves them: the phone link on.
    const auto record = coding::encodeDocument(PlatformPreferences({PlatformFeature::devices}, {}, {}, std::nullopt));
    EXPECT_TRUE(record.has_value());
    fs::create_directories(root / ".config" / "tovrin");
    std::ofstream(root / ".config" / "tovrin" / "defaults.json")
        << R"({"platform.preferences.v1": {"data": ")"
        << QByteArray::fromStdString(record.value_or("")).toBase64().toStdString() << R"("}})";
    environment.remove("XDG_CONFIG_HOME");
    change(environment);

    TovrinRun run;
    testing::GroupProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.setWorkingDirectory(QString::fromStdString((root / "work").string()));
    tovrin.start(TOVRIN_APP_BINARY, {});
    EXPECT_TRUE(tovrin.waitForStarted(10000));
    run.launched = eventually(
        [&] {
            run.text += tovrin.readAllStandardError().toStdString();
            return run.text.find("Stop it with Ctrl+C") != std::string::npos || tovrin.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60)) &&
        tovrin.state() != QProcess::NotRunning;
    // One that has ended already has no pid left to signal (and 0 would be the test's group).
    if (tovrin.state() != QProcess::NotRunning && tovrin.processId() > 0) {
        ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    }
    run.ended = tovrin.waitForFinished(30000) || tovrin.state() == QProcess::NotRunning;
    run.text += tovrin.readAllStandardError().toStdString();
    run.exitStatus = tovrin.exitCode();
    run.how = tovrin.exitStatus();
    run.missing = missingLines(run.text);
    run.files = filesBelow(root);
    return run;
}

class EmptyVariables : public ::testing::TestWithParam<VariablesCase> {};

TEST_P(EmptyVariables, AreReadAsUnset)
{
    const VariablesCase& c = GetParam();
    // The session bus where a bus address left unset leads: "bus" in the runtime folder.
    QTemporaryDir runtimeFolder;
    ASSERT_TRUE(runtimeFolder.isValid());
    const fs::path runtime = runtimeFolder.path().toStdString();
    fs::permissions(runtime, fs::perms::owner_all);
    MockedDesktop desktop(false, QString::fromStdString("unix:path=" + (runtime / "bus").string()));
    ASSERT_TRUE(desktop.busesConnected());
    ASSERT_TRUE(desktop.mocksStarted());
    MockService secrets(desktop.session, false, testTemplate("secrets.py"), "org.freedesktop.secrets");
    ASSERT_TRUE(secrets.started());

    const TovrinRun unset = runTovrin(desktop, runtime, [&](QProcessEnvironment& environment) {
        for (const auto& [name, value] : c.both) {
            environment.insert(name, value);
        }
        for (const auto& [name, value] : c.set) {
            environment.remove(name);
        }
    });
    const TovrinRun set = runTovrin(desktop, runtime, [&](QProcessEnvironment& environment) {
        for (const auto& [name, value] : c.both) {
            environment.insert(name, value);
        }
        for (const auto& [name, value] : c.set) {
            environment.insert(name, value);
        }
    });
    for (const TovrinRun* run : {&unset, &set}) {
        const char* which = run == &unset ? "unset" : "set";
        EXPECT_TRUE(run->launched) << which << ": " << run->text;
        EXPECT_TRUE(run->ended) << which;
        EXPECT_EQ(run->how, QProcess::NormalExit) << which << ": " << run->text;
        EXPECT_EQ(run->exitStatus, 0) << which << ": " << run->text;
    }
    EXPECT_EQ(set.missing, unset.missing) << set.text;
    EXPECT_EQ(set.files, unset.files) << set.text;
}

INSTANTIATE_TEST_SUITE_P(
    Program, EmptyVariables,
    ::testing::Values(VariablesCase{"displaysEmpty", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
                      VariablesCase{"displaysAndPlatformEmpty",
                                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
                      VariablesCase{"sessionBusAddressEmpty", {{"DBUS_SESSION_BUS_ADDRESS", ""}}},
                      VariablesCase{"configHomeEmpty", {{"XDG_CONFIG_HOME", ""}}},
                      VariablesCase{"configHomeRelative", {{"XDG_CONFIG_HOME", "config"}}},
                      VariablesCase{"stateHomeEmptyInTheSimulatedWorld", {{"XDG_STATE_HOME", ""}},
                                    {{"TOVRIN_PLATFORM", "sim"}}},
                      VariablesCase{"stateHomeRelativeInTheSimulatedWorld", {{"XDG_STATE_HOME", "state"}},
                                    {{"TOVRIN_PLATFORM", "sim"}}},
                      VariablesCase{"cacheAndDataHomesEmpty", {{"XDG_CACHE_HOME", ""}, {"XDG_DATA_HOME", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrin
