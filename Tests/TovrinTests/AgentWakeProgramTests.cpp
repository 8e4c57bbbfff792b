// The real Tovrin on Linux facilities: logind and the screen saver mocked on
// private buses, and the real orvane reading a fixture home with a fake
// Claude Code. In "agentOnly" the machine is held while the agent works.

#include "DBusTestSupport.hpp"

#include "cli/orvane_run.hpp"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>

namespace tovrin {
namespace {

using namespace dbustesting;
namespace fs = std::filesystem;

// What `systemd-inhibit --list` shows against the given system bus.
std::string inhibitList(const QString& systemBus)
{
    QProcess list;
    auto environment = QProcessEnvironment::systemEnvironment();
    // Sends the tool to the mocked logind instead of the machine's own.
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", systemBus);
    environment.insert("SYSTEMD_PAGER", "");
    list.setProcessEnvironment(environment);
    list.start("systemd-inhibit", {"--list", "--no-pager"});
    // A listing that takes longer than ten seconds is killed and reaped, and the answer is then an
    // empty text.
    if (!list.waitForFinished(10000)) {
        list.kill();
        list.waitForFinished();
        return {};
    }
    return list.readAllStandardOutput().toStdString();
}

// Follows one inhibitor through its life: taken while the agent is busy, released when it turns
// idle, taken again, and gone after an orderly quit. The fixture home, the settings and both mocks
// must be in place before the program starts, as it reads them on its own from there.
TEST(AgentWakeProgram, AWorkingAgentHoldsTheMachineUntilItIsIdle)
{
    // logind belongs on the system bus and the screen saver on the session bus. Both buses are
    // declared before the mocks, so they are destroyed after them.
    PrivateBus system;
    PrivateBus session;
    ASSERT_TRUE(system.isConnected() && session.isConnected());
    MockService logind(system, true, "logind", "org.freedesktop.login1");
    MockService screenSaver(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(logind.started() && screenSaver.started());

    orvane::cli_testing::OrvaneHome home;
    home.start_agent("11111111-2222-3333-4444-555555555555", "proj", "Fix the build", "On it");
    home.list_agents({"busy"});
    const fs::path config = home.path() / "config";
    fs::create_directories(config / "tovrin");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // long before the program reads it. A grace of 0 minutes lets the release below follow without
    // a further delay.
    std::ofstream(config / "tovrin" / "defaults.json") << R"({"awakeMode": "agentOnly", "agentGraceMinutes": 0})";
    fs::create_directories(home.path() / "run");
    // A runtime directory is meant to be accessible to its owner alone, which is mode 0700.
    fs::permissions(home.path() / "run", fs::perms::owner_all);

    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto& variable : home.env()) {
        // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives the
        // name A and the value "b=c".
        const auto equals = variable.find('=');
        environment.insert(QString::fromStdString(variable.substr(0, equals)),
                           QString::fromStdString(variable.substr(equals + 1)));
    }
    // Taken out so that the desktop or the shell running the test cannot influence how the program
    // starts.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TOVRIN_PLATFORM", "TOVRIN_SIM_DIR"}) {
        environment.remove(name);
    }
    // Inserted after the fixture's variables, because a later insert replaces an earlier one of
    // the same name.
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("XDG_STATE_HOME", QString::fromStdString((home.path() / "state").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home.path() / "run").string()));
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    environment.insert("DBUS_SESSION_BUS_ADDRESS", session.address());

    QProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.setProcessChannelMode(QProcess::ForwardedChannels);
    tovrin.start(TOVRIN_APP_BINARY, {});
    ASSERT_TRUE(tovrin.waitForStarted(10000));

    ASSERT_TRUE(waitUntil(
        [&] {
            // One listing is searched for all three words, so they are seen at the same moment. If
            // the wait fails, a fresh listing is printed with the failure.
            const auto text = inhibitList(system.address());
            return text.find("Tovrin") != std::string::npos && text.find("idle") != std::string::npos &&
                   text.find("block") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << inhibitList(system.address());

    // Idle with no grace period: released at the next scan.
    home.list_agents({"idle"});
    EXPECT_TRUE(waitUntil([&] { return inhibitList(system.address()).find("Tovrin") == std::string::npos; },
                          std::chrono::seconds(60)));

    // Made busy again so that the program quits while it holds an inhibitor; otherwise its absence
    // at the end would say nothing about quitting.
    home.list_agents({"busy"});
    ASSERT_TRUE(waitUntil([&] { return inhibitList(system.address()).find("Tovrin") != std::string::npos; },
                          std::chrono::seconds(60)));
    ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    ASSERT_TRUE(tovrin.waitForFinished(30000));
    // A process ended by the signal itself would report a crash here, so this shows that SIGTERM
    // was handled and led to a regular exit.
    EXPECT_EQ(tovrin.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tovrin.exitCode(), 0);
    // Looked up once, without polling: the inhibitor has to be gone by the time the process has
    // ended.
    EXPECT_EQ(inhibitList(system.address()).find("Tovrin"), std::string::npos);
}

}  // namespace
}  // namespace tovrin
