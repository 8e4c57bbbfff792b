// The real Tovrin on Linux facilities: logind and the screen saver mocked on
// private buses, and the real orvane reading a fixture home with a fake
// Claude Code. In "agentOnly" the machine is held while the agent works.

#include "DBusTestSupport.hpp"

#include "Common/GroupProcess.hpp"

#include "cli/orvane_run.hpp"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>

namespace tovrin {
namespace {

using namespace dbustesting;
using testing::eventually;
namespace fs = std::filesystem;

// Tovrin started as `program` with `arguments` (itself, or through a parent that
// left it signals ignored and blocked) holds the machine while the agent works
// and ends on SIGTERM.
void holdsTheMachineWhileTheAgentWorks(const QString& program, const QStringList& arguments)
{
    MockedDesktop desktop;
    ASSERT_TRUE(desktop.busesConnected());
    ASSERT_TRUE(desktop.mocksStarted());

    orvane::cli_testing::OrvaneHome home;
    home.start_agent("11111111-2222-3333-4444-555555555555", "proj", "Fix the build", "On it");
    home.list_agents({"busy"});
    const fs::path config = home.path() / "config";
    fs::create_directories(config / "tovrin");
    std::ofstream(config / "tovrin" / "defaults.json") << R"({"awakeMode": "agentOnly", "agentGraceMinutes": 0})";

    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto& variable : home.env()) {
        const auto equals = variable.find('=');
        environment.insert(QString::fromStdString(variable.substr(0, equals)),
                           QString::fromStdString(variable.substr(equals + 1)));
    }
    environment = desktop.programEnvironment(environment, home.path());

    // Ended with all it started (a run of orvane) before the home goes.
    testing::GroupProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.setProcessChannelMode(QProcess::ForwardedChannels);
    tovrin.start(program, arguments);
    ASSERT_TRUE(tovrin.waitForStarted(10000));

    ASSERT_TRUE(eventually(
        [&] {
            const auto text = desktop.inhibitors();
            return text.find("Tovrin") != std::string::npos && text.find("idle") != std::string::npos &&
                   text.find("block") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << desktop.inhibitors();

    // Idle with no grace period: released at the next scan.
    home.list_agents({"idle"});
    EXPECT_TRUE(eventually([&] { return desktop.inhibitors().find("Tovrin") == std::string::npos; },
                           std::chrono::seconds(60)));

    home.list_agents({"busy"});
    ASSERT_TRUE(eventually([&] { return desktop.inhibitors().find("Tovrin") != std::string::npos; },
                           std::chrono::seconds(60)));
    ::kill(static_cast<pid_t>(tovrin.processId()), SIGTERM);
    ASSERT_TRUE(tovrin.waitForFinished(30000));
    EXPECT_EQ(tovrin.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tovrin.exitCode(), 0);
    EXPECT_EQ(desktop.inhibitors().find("Tovrin"), std::string::npos);
}

TEST(AgentWakeProgram, AWorkingAgentHoldsTheMachineUntilItIsIdle)
{
    holdsTheMachineWhileTheAgentWorks(TOVRIN_APP_BINARY, {});
}

// SIGCHLD ignored (each run of orvane is then lost to its wait), SIGTERM
// ignored and every signal blocked: what a careless launcher leaves behind
// across exec changes nothing.
TEST(AgentWakeProgram, WhatItsParentLeftIgnoredOrBlockedChangesNothing)
{
    holdsTheMachineWhileTheAgentWorks(ORVANE_CARELESS_PARENT_BINARY, {TOVRIN_APP_BINARY});
}

}  // namespace
}  // namespace tovrin
