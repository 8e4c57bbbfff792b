/*
 * Checks the texts and choices behind the clamshell helper. Command strings are compared
 * literally, with the default tools and with given ones, and are then run in a real shell with
 * small system programs in place of the tools, to check exit status and output. The last test
 * takes the helper statuses through their names, the choice of backend and the registration at
 * launch.
 */
#include "TovrinCore/ClamshellHelper.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

// Compared with literals, so a change of a single character fails here. The two requirements
// differ only in their identifier.
TEST(ClamshellHelperTest, IdentityTexts)
{
    EXPECT_EQ(ClamshellHelper::machServiceName, "com.tovrin.clamshellhelper");
    EXPECT_EQ(ClamshellHelper::daemonPlistName, "com.tovrin.clamshellhelper.plist");
    EXPECT_EQ(ClamshellHelper::appRequirement,
              "identifier \"com.tovrin.app\" and anchor apple generic and certificate leaf[subject.OU] = "
              "\"K4TZ8RWM3P\"");
    EXPECT_EQ(ClamshellHelper::helperRequirement,
              "identifier \"com.tovrin.clamshellhelper\" and anchor apple generic and certificate "
              "leaf[subject.OU] = \"K4TZ8RWM3P\"");
    EXPECT_EQ(ClamshellHelperProtocol::selector, "setDisableSleep:reply:");
}

TEST(ClamshellHelperTest, AuthorizedSleepChangeCommandTexts)
{
    using ClamshellHelper::authorizedSleepChangeCommand;
    struct Case {
        bool disabled;
        bool restart;
        const char* expected;
    };
    const Case cases[] = {
        {false, false, "/usr/bin/pmset -a disablesleep 0"},
        {true, false, "/usr/bin/pmset -a disablesleep 1"},
        {true, true,
         "/usr/bin/pmset -a disablesleep 1 && { /bin/launchctl kickstart -k -p system/com.tovrin.clamshellhelper "
         "2>&1 || true; }"},
        {false, true,
         "/usr/bin/pmset -a disablesleep 0 && { /bin/launchctl kickstart -k -p system/com.tovrin.clamshellhelper "
         "2>&1 || true; }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(authorizedSleepChangeCommand(c.disabled, c.restart), c.expected);
    }
    // 14 characters for the path, 3 for " -a", 13 for " disablesleep" and 2 for " 0": nothing
    // trails the command.
    EXPECT_EQ(authorizedSleepChangeCommand(false, false).size(), 32u);
}

TEST(ClamshellHelperTest, ToolPathsArePassedByThePlatform)
{
    using ClamshellHelper::authorizedSleepChangeCommand;
    const ClamshellHelper::CommandTools linux{"/usr/libexec/tovrin/sleep-switch", "/usr/libexec/tovrin/helper-restart"};
    EXPECT_EQ(authorizedSleepChangeCommand(true, true, linux),
              "/usr/libexec/tovrin/sleep-switch -a disablesleep 1 && { /usr/libexec/tovrin/helper-restart kickstart "
              "-k -p system/com.tovrin.clamshellhelper 2>&1 || true; }");

    // A path the shell would split or interpret still names one program.
    const ClamshellHelper::CommandTools odd{"/opt/my tools/it's; rm", "/bin/launchctl"};
    // Inside single quotes the space and the semicolon are plain text. The apostrophe closes the
    // quotes, follows as an escaped one and opens them again.
    EXPECT_EQ(authorizedSleepChangeCommand(false, false, odd), "'/opt/my tools/it'\\''s; rm' -a disablesleep 0");
}

// The commands really run in a shell: the restart only follows a successful
// change, never fails the command, and its output (both streams) is the
// command's output.
TEST(ClamshellHelperTest, CommandBehavesAsAShellCommand)
{
    struct Case {
        const char* sleepTool;
        const char* serviceTool;
        int expectedStatus;
        const char* expectedOutput;
    };
    // In the second row the failed change stops the && chain, so echo prints nothing and status 1
    // comes through. In the third, || true hides the failed restart.
    const Case cases[] = {
        {"/bin/true", "/bin/echo", 0, "kickstart -k -p system/com.tovrin.clamshellhelper\n"},
        {"/bin/false", "/bin/echo", 1, ""},
        {"/bin/true", "/bin/false", 0, ""},
        {"/bin/true", "/bin/ls", 0, nullptr},  // ls fails on its arguments; its error text comes out
    };
    for (const Case& c : cases) {
        const std::string command =
            ClamshellHelper::authorizedSleepChangeCommand(true, true, {c.sleepTool, c.serviceTool});
        // The command sits inside single quotes, so tool paths in the table must not need quoting
        // themselves. The outer redirection discards standard error: the text from ls is seen only
        // if the command's own 2>&1 moved it to standard output.
        const std::string wrapped = "/bin/sh -c '" + command + "' 2>/dev/null";
        FILE* pipe = ::popen(wrapped.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        // pclose waits for the shell and returns a wait status, from which WEXITSTATUS takes the
        // exit code.
        const int status = ::pclose(pipe);
        SCOPED_TRACE(command);
        EXPECT_EQ(WEXITSTATUS(status), c.expectedStatus);
        if (c.expectedOutput) {
            EXPECT_EQ(output, c.expectedOutput);
        } else {
            // The wording of the ls error is not fixed, so only the argument it names is looked
            // for.
            EXPECT_NE(output.find("kickstart"), std::string::npos) << output;
        }
    }
}

TEST(ClamshellDecisionTest, EveryHelperStatus)
{
    struct Case {
        HelperStatus status;
        std::string_view name;
        HelperDecision decision;
        bool registerAtLaunchWhenPreventing;
    };
    // Only `enabled` selects the helper and only `notRegistered` asks for registration; the other
    // two use the prompt and register nothing.
    const Case cases[] = {
        {HelperStatus::notRegistered, "notRegistered", {ClamshellBackend::osascript, true}, true},
        {HelperStatus::enabled, "enabled", {ClamshellBackend::helper, false}, false},
        {HelperStatus::requiresApproval, "requiresApproval", {ClamshellBackend::osascript, false}, false},
        {HelperStatus::notFound, "notFound", {ClamshellBackend::osascript, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(caseName(c.status), c.name);
        EXPECT_EQ(clamshellDecision(c.status), c.decision);
        EXPECT_EQ(shouldRegisterHelperAtLaunch(true, c.status), c.registerAtLaunchWhenPreventing);
        // With prevention off, no status leads to registration, not even `notRegistered`.
        EXPECT_FALSE(shouldRegisterHelperAtLaunch(false, c.status));
    }
}

}  // namespace
}  // namespace tovrin
