// The real Tovrin on Linux facilities, on private buses where dbusmock stands
// in for the desktop's services, with one of them stopped (SIGSTOP: it keeps
// its name and answers nothing, as a busy or swapped-out service does) while
// Tovrin starts, alive but answering its method late or never (its Peer.Ping
// at once, as a portal whose backend is slow, or logind waiting on polkit,
// does), or coming only after it: Tovrin still starts, a second start still
// gets its answer, a late service is not called missing, and once the
// service answers (or comes) what Tovrin wanted of it is done after all,
// asked for once, with nothing granted while it was late left behind after
// Tovrin quits; one that never answers is asked once and holds one reply.

#include "DBusTestSupport.hpp"

#include "Common/GroupProcess.hpp"

#include "TovrinModel/PlatformPreferences.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <signal.h>

namespace tovrin {
namespace {

using namespace dbustesting;
using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

enum class Service { logind, screenSaver, portal, systemd, userManager, networkManager, geoClue };

enum class Trouble {
    stopped,     // stopped before Tovrin starts, let go on once it runs
    comesLater,  // absent when Tovrin starts, started once it runs
    slow,        // alive, answers `method` 5 s late
    never,       // alive, never answers `method`
};

// The desktop: logind and the screen saver (MockedDesktop), the portal's
// Inhibit, systemd's managers of the system and of the user, NetworkManager
// and GeoClue, each on the bus it lives on.
struct Desktop {
    MockedDesktop base{false};
    // How the service of the case answers (set before it starts).
    Service troubled = Service::logind;
    Answering answering;
    std::optional<MockService> portal;
    std::optional<MockService> systemd;
    std::optional<MockService> userManager;
    std::optional<MockService> networkManager;
    std::optional<MockService> geoClue;

    void start(Service service)
    {
        switch (service) {
        case Service::logind:
        case Service::screenSaver:
            break;
        case Service::portal:
            portal.emplace(base.session, false, testTemplate("portal.py"), "org.freedesktop.portal.Desktop", QString(),
                           how(service));
            break;
        case Service::systemd:
            systemd.emplace(base.system, true, testTemplate("systemd_manager.py"), "org.freedesktop.systemd1", QString(),
                            how(service));
            break;
        case Service::userManager:
            userManager.emplace(base.session, false, testTemplate("systemd_manager.py"), "org.freedesktop.systemd1",
                                QString(), how(service));
            break;
        case Service::networkManager:
            networkManager.emplace(base.system, true, "networkmanager", "org.freedesktop.NetworkManager", QString(),
                                   how(service));
            break;
        case Service::geoClue:
            geoClue.emplace(base.system, true,
                            QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/geoclue_world.py"),
                            "org.freedesktop.GeoClue2", QString(), how(service));
            break;
        }
    }
    Answering how(Service service) const { return service == troubled ? answering : Answering{}; }
    // logind and the screen saver of MockedDesktop, started anew as the case has them answer.
    void startBase()
    {
        if (answering.atOnce()) {
            return;
        }
        if (troubled == Service::logind) {
            base.logind.reset();
            base.logind.emplace(base.system, true, "logind", "org.freedesktop.login1", QString(), answering);
        } else if (troubled == Service::screenSaver) {
            base.screenSaver.reset();
            base.screenSaver.emplace(base.session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver",
                                     QString(), answering);
        }
    }
    MockService* find(Service service)
    {
        switch (service) {
        case Service::logind: return base.logind ? &*base.logind : nullptr;
        case Service::screenSaver: return base.screenSaver ? &*base.screenSaver : nullptr;
        case Service::portal: return portal ? &*portal : nullptr;
        case Service::systemd: return systemd ? &*systemd : nullptr;
        case Service::userManager: return userManager ? &*userManager : nullptr;
        case Service::networkManager: return networkManager ? &*networkManager : nullptr;
        case Service::geoClue: return geoClue ? &*geoClue : nullptr;
        }
        return nullptr;
    }
};

std::string screenSaverInhibitions(Desktop& desktop)
{
    return gdbusCall(desktop.base.session.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                     "org.freedesktop.ScreenSaver.ListInhibitions");
}

std::string portalRequests(Desktop& desktop)
{
    return gdbusCall(desktop.base.session.address(), "org.freedesktop.portal.Desktop",
                     "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit.ListRequests");
}

struct LateCase {
    const char* name;
    Service service;
    Trouble trouble;
    // defaults.json's members besides the platform preferences.
    const char* settings;
    bool wifi = false;
    // Not run in this world (the portal would stand in for the screen saver).
    std::optional<Service> absent;
    // What Tovrin has done with the service once it answers; empty: only
    // that Tovrin answers throughout.
    std::function<bool(Desktop&)> served;
    // Nothing of the service's is left held once Tovrin has quit.
    std::function<bool(Desktop&)> released;
    // Words of the start line that would call the service missing.
    const char* missingLine = nullptr;
    // The method answered late or never, and the object that counts its calls.
    const char* method = "Inhibit";
    const char* path = nullptr;
    // How many calls of `method` Tovrin makes (one per purpose).
    int asked = 1;
    // The Wi-Fi engine's mode at start (none: off, so it scans nothing).
    std::optional<WiFiMode> wifiMode = std::nullopt;
    // How late a slow service answers, and how long a call sent again is
    // watched for: longer than the period of a service Tovrin asks again
    // and again (the Wi-Fi engine's scan, every 20 s).
    int lateSeconds = 5;
    std::chrono::seconds watch = std::chrono::seconds(10);
};

// The rows of a service alive but answering its method late or never, beside its stopped row.
LateCase answeringLate(LateCase stoppedRow, const char* name, Trouble trouble, const char* path,
                       const char* method = "Inhibit", int asked = 1)
{
    stoppedRow.name = name;
    stoppedRow.method = method;
    stoppedRow.asked = asked;
    stoppedRow.trouble = trouble;
    stoppedRow.path = path;
    if (trouble == Trouble::never) {
        // Nothing is granted while no answer comes; what a service that never
        // answers did with the call is its own.
        stoppedRow.served = {};
        stoppedRow.released = {};
    }
    return stoppedRow;
}

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

const LateCase logindStopped = {"logindStopped", Service::logind, Trouble::stopped, R"("awakeMode": "always")", false, std::nullopt,
     [](Desktop& d) { return d.base.inhibitors().find("Tovrin") != std::string::npos; },
     [](Desktop& d) { return d.base.inhibitors().find("Tovrin") == std::string::npos; }, "logind"};
const LateCase screenSaverStopped = {"screenSaverStopped", Service::screenSaver, Trouble::stopped, R"("awakeMode": "always")", false,
     Service::portal, [](Desktop& d) { return screenSaverInhibitions(d).find("Tovrin") != std::string::npos; },
     [](Desktop& d) {
         const std::string held = screenSaverInhibitions(d);
         return !held.empty() && held.find("Tovrin") == std::string::npos;
     },
     "a screen saver"};
const LateCase portalStopped = {"portalStopped", Service::portal, Trouble::stopped, R"("awakeMode": "always")", false, std::nullopt,
     [](Desktop& d) { return portalRequests(d).find("keep system awake") != std::string::npos; },
     [](Desktop& d) {
         const std::string held = portalRequests(d);
         return !held.empty() && held.find("Tovrin") == std::string::npos;
     },
     "the desktop portal"};

const LateCase userManagerStopped = {"userManagerStopped", Service::userManager, Trouble::stopped, R"("awakeMode": "off")", false, std::nullopt,
     [](Desktop& d) {
         return mockRecorded(d.base.session, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "Subscribe");
     },
     {}, "running applications"};
const LateCase networkManagerStopped = {"networkManagerStopped", Service::networkManager, Trouble::stopped, R"("awakeMode": "off")", true, std::nullopt,
     {}, {}, "NetworkManager"};
// The Wi-Fi engine switched on, with location allowed, scans as Tovrin
// starts and every 20 s after: each scan reads NetworkManager's properties
// first (GetAll). Its answer comes later than a scan waits (10 s) and than
// the next scan starts, or never: the scans that come meanwhile wait on the
// call in flight.
LateCase networkManagerScanning(const char* name, Trouble trouble)
{
    LateCase row = answeringLate(networkManagerStopped, name, trouble, "/org/freedesktop/NetworkManager", "GetAll");
    row.settings = R"("awakeMode": "off", "location.authorization": "allowed")";
    row.wifiMode = WiFiMode::force;
    row.lateSeconds = 22;
    row.watch = std::chrono::seconds(30);
    return row;
}
const LateCase geoClueStopped = {"geoClueStopped", Service::geoClue, Trouble::stopped, R"("awakeMode": "off", "location.authorization": "allowed")",
     true, std::nullopt, {}, {}, "GeoClue"};
const LateCase lateCases[] = {
    logindStopped,
    answeringLate(logindStopped, "logindSlow", Trouble::slow, "/org/freedesktop/login1"),
    answeringLate(logindStopped, "logindNever", Trouble::never, "/org/freedesktop/login1"),
    screenSaverStopped,
    answeringLate(screenSaverStopped, "screenSaverSlow", Trouble::slow, "/org/freedesktop/ScreenSaver"),
    answeringLate(screenSaverStopped, "screenSaverNever", Trouble::never, "/org/freedesktop/ScreenSaver"),
    portalStopped,
    answeringLate(portalStopped, "portalSlow", Trouble::slow, "/org/freedesktop/portal/desktop"),
    answeringLate(portalStopped, "portalNever", Trouble::never, "/org/freedesktop/portal/desktop"),
    userManagerStopped,
    answeringLate(userManagerStopped, "userManagerSlow", Trouble::slow, "/org/freedesktop/systemd1", "Subscribe"),
    answeringLate(userManagerStopped, "userManagerNever", Trouble::never, "/org/freedesktop/systemd1", "Subscribe"),
    {"userManagerComesLater", Service::userManager, Trouble::comesLater, R"("awakeMode": "off")", false,
     std::nullopt,
     [](Desktop& d) {
         return mockRecorded(d.base.session, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "Subscribe");
     },
     {}, nullptr},
    networkManagerStopped,
    networkManagerScanning("networkManagerSlow", Trouble::slow),
    networkManagerScanning("networkManagerNever", Trouble::never),
    geoClueStopped,
    answeringLate(geoClueStopped, "geoClueSlow", Trouble::slow, "/org/freedesktop/GeoClue2/Manager", "Get"),
    // The manager's look at the location switch, asked for as Tovrin starts
    // and again whenever GeoClue answers its probe: one call, never resent.
    answeringLate(geoClueStopped, "geoClueNever", Trouble::never, "/org/freedesktop/GeoClue2/Manager", "Get"),
};

class LateServiceProgram : public ::testing::TestWithParam<LateCase> {};

// What a second start says when the first answers: without a display it
// has no window to show. A first start that does not answer within the
// second's own wait leaves it saying it was asked to show itself.
const std::string answered = "Tovrin already runs, without a display, so it has no window to show.\n";

std::string secondStart(const QProcessEnvironment& environment)
{
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(TOVRIN_APP_BINARY, {});
    if (!second.waitForStarted(10000) || !second.waitForFinished(120000)) {
        second.kill();
        second.waitForFinished();
        return "(no end)";
    }
    return second.readAllStandardError().toStdString();
}

TEST_P(LateServiceProgram, TovrinAnswersWhileTheServiceIsLateAndUsesItOnceItAnswers)
{
    const LateCase& c = GetParam();
    Desktop desktop;
    ASSERT_TRUE(desktop.base.busesConnected());
    desktop.troubled = c.service;
    if (c.trouble == Trouble::slow) {
        desktop.answering = Answering::late(c.method, c.lateSeconds);
    } else if (c.trouble == Trouble::never) {
        desktop.answering = Answering::never(c.method);
    }
    desktop.startBase();
    ASSERT_TRUE(desktop.base.mocksStarted());
    for (auto service : {Service::portal, Service::systemd, Service::userManager, Service::networkManager,
                         Service::geoClue}) {
        if (service != c.absent && !(service == c.service && c.trouble == Trouble::comesLater)) {
            desktop.start(service);
            ASSERT_TRUE(desktop.find(service)->started()) << static_cast<int>(service);
        }
    }
    if (c.trouble == Trouble::stopped) {
        ASSERT_TRUE(desktop.find(c.service)->pause());
    }

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path root = home.path().toStdString();
    fs::create_directories(root / "config" / "tovrin");
    std::set<PlatformFeature> plugins;
    if (c.wifi) {
        plugins.insert(PlatformFeature::wifi);
    }
    const auto record = coding::encodeDocument(PlatformPreferences(plugins, {}, {}, std::nullopt));
    ASSERT_TRUE(record.has_value());
    const QByteArray data = QByteArray::fromStdString(*record).toBase64();
    std::string wifiPreferences;
    if (c.wifiMode) {
        WiFiPreferences preferences("Default");
        preferences.mode = *c.wifiMode;
        const auto wifiRecord = coding::encodeDocument(preferences);
        ASSERT_TRUE(wifiRecord.has_value());
        wifiPreferences = R"(, "wifi.preferences.v1": {"data": ")" +
                          QByteArray::fromStdString(*wifiRecord).toBase64().toStdString() + R"("})";
    }
    std::ofstream(root / "config" / "tovrin" / "defaults.json")
        << "{" << c.settings << R"(, "platform.preferences.v1": {"data": ")" << data.toStdString() << R"("})"
        << wifiPreferences << "}";
    auto environment = desktop.base.programEnvironment(QProcessEnvironment::systemEnvironment(), root);
    environment.insert("HOME", home.path());

    testing::GroupProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.start(TOVRIN_APP_BINARY, {});
    ASSERT_TRUE(tovrin.waitForStarted(10000));
    std::string said;
    const auto hear = [&] {
        said += tovrin.readAllStandardError().toStdString();
        return said;
    };
    ASSERT_TRUE(eventually([&] { return hear().find("Stop it with Ctrl+C") != std::string::npos; }, 120s)) << said;
    const bool late = c.trouble != Trouble::comesLater;
    if (late && c.missingLine != nullptr) {
        // It is there, only late: not missing.
        EXPECT_EQ(said.find(std::string("Tovrin: not available: ") + c.missingLine), std::string::npos) << said;
    }
    EXPECT_EQ(secondStart(environment), answered) << "while the service is late";

    MockService* troubled = desktop.find(c.service);
    const auto calls = [&] { return troubled->calls(c.path, c.method); };
    const auto pending = [&] { return troubled->pendingReplies(c.path); };
    if (c.trouble == Trouble::stopped) {
        ASSERT_TRUE(troubled->resume());
    } else if (c.trouble == Trouble::comesLater) {
        desktop.start(c.service);
        ASSERT_TRUE(desktop.find(c.service)->started());
    } else if (c.trouble == Trouble::never) {
        // Asked as Tovrin started; a call sent again each second (when the
        // service's probe, answered at once, was taken for an answer), or
        // by each later scan, would show within this while.
        EXPECT_TRUE(eventually([&] { return calls() >= c.asked; }, 60s)) << hear();
        EXPECT_FALSE(eventually([&] { return calls() > c.asked || pending() > c.asked; }, c.watch)) << hear();
        EXPECT_EQ(calls(), c.asked) << hear();
        EXPECT_EQ(pending(), c.asked) << hear();
    }
    if (c.served) {
        EXPECT_TRUE(eventually([&] { return c.served(desktop); }, 120s)) << hear();
    }
    if (c.trouble == Trouble::slow) {
        // The late answer was used: asked for once, and nothing is held back.
        EXPECT_TRUE(eventually([&] { return calls() >= c.asked && pending() == 0; }, 120s)) << hear();
        EXPECT_EQ(calls(), c.asked) << hear();
        EXPECT_FALSE(eventually([&] { return calls() > c.asked; }, 10s)) << hear();
        EXPECT_EQ(calls(), c.asked) << hear();
        EXPECT_EQ(pending(), 0) << hear();
    }
    EXPECT_EQ(secondStart(environment), answered) << "once the service answers";
    EXPECT_EQ(tovrin.state(), QProcess::Running) << hear();

    ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    ASSERT_TRUE(tovrin.waitForFinished(60000)) << hear();
    EXPECT_EQ(tovrin.exitCode(), 0) << hear();
    if (c.released) {
        // What the service granted to a call Tovrin had given up is given back too.
        EXPECT_TRUE(eventually([&] { return c.released(desktop); }, 60s)) << hear();
    }
}

INSTANTIATE_TEST_SUITE_P(Services, LateServiceProgram, ::testing::ValuesIn(lateCases),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrin
