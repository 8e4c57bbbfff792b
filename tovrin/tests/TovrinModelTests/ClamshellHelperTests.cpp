/*
 * Checks two decisions about the clamshell helper: the argument list that changes the sleep
 * setting, and what a given helper status leads to. Commands are compared as vectors of words, so
 * a joined or quoted argument would show up as a difference. The status test runs a table through
 * three functions and compares name, decision and launch registration.
 */
#include "TovrinModel/ClamshellHelper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin {
namespace {

TEST(ClamshellHelperTest, TheAuthorizedCommandIsTheSwitchWithItsWordsAndNoShell)
{
    using ClamshellHelper::authorizedSleepChangeCommand;
    using Words = std::vector<std::string>;
    const std::string tool = "/usr/local/libexec/tovrin/tovrin_sleep_switch";
    // The first flag picks the word, true giving off and false giving on; the second adds
    // --restart-helper as a third word.
    EXPECT_EQ(authorizedSleepChangeCommand(true, false, tool), (Words{tool, "off"}));
    EXPECT_EQ(authorizedSleepChangeCommand(false, false, tool), (Words{tool, "on"}));
    EXPECT_EQ(authorizedSleepChangeCommand(true, true, tool), (Words{tool, "off", "--restart-helper"}));
    EXPECT_EQ(authorizedSleepChangeCommand(false, true, tool), (Words{tool, "on", "--restart-helper"}));
    // A path with blanks and shell characters stays one argument, untouched.
    const std::string odd = "/opt/my tools/it's; rm";
    EXPECT_EQ(authorizedSleepChangeCommand(false, false, odd), (Words{odd, "on"}));
}

TEST(ClamshellDecisionTest, EveryHelperStatus)
{
    struct Case {
        HelperStatus status;
        std::string_view name;
        HelperDecision decision;
        bool registerAtLaunchWhenPreventing;
    };
    const Case cases[] = {
        {HelperStatus::notRegistered, "notRegistered", {ClamshellBackend::administratorPrompt, true}, true},
        {HelperStatus::enabled, "enabled", {ClamshellBackend::helper, false}, false},
        {HelperStatus::requiresApproval, "requiresApproval", {ClamshellBackend::administratorPrompt, false}, false},
        {HelperStatus::notFound, "notFound", {ClamshellBackend::administratorPrompt, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(caseName(c.status), c.name);
        EXPECT_EQ(clamshellDecision(c.status), c.decision);
        EXPECT_EQ(shouldRegisterHelperAtLaunch(true, c.status), c.registerAtLaunchWhenPreventing);
        // With the first argument false the answer is false even for notRegistered, the status
        // that gives true above.
        EXPECT_FALSE(shouldRegisterHelperAtLaunch(false, c.status));
    }
}

}  // namespace
}  // namespace tovrin
