// The clamshell controller: its routing by the helper's state, the
// administrator prompt through a scripted pkexec stand-in, the helper's
// restart after a failed connection, the unconfirmed write after a
// time-out, registration and the status cache.

#include "ClamshellTestSupport.hpp"

#include "Tovrin/Shell/Clamshell.hpp"
#include "TovrinModel/ClamshellError.hpp"
#include "TovrinModel/SleepManager.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using namespace clamshelltesting;
using namespace std::chrono_literals;

constexpr const char* tool = "/opt/tovrin/tovrin_sleep_switch";

using Prompts = std::vector<std::vector<std::string>>;

// Stands in for pkexec: notes its arguments one per line, then a "--" line;
// prints "stderr" and "stdout" of its folder and exits with "exit-code".
std::string fakePkexec(const fs::path& folder)
{
    const std::string f = folder.string();
    return "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + f + "/prompts'\n"
           "echo -- >> '" + f + "/prompts'\n"
           "cat '" + f + "/stderr' >&2 2>/dev/null\n"
           "cat '" + f + "/stdout' 2>/dev/null\n"
           "exit $(cat '" + f + "/exit-code' 2>/dev/null || echo 0)\n";
}

class ClamshellTest : public ::testing::Test {
protected:
    ClamshellTest()
    {
        ensureCoreApplication();
        writeFile(folder / "pkexec", fakePkexec(folder.path()), true);
        facilities.registration = registration;
        facilities.transport = transport;
        facilities.prompt = std::make_shared<ProcessAdministratorPrompt>(
            std::vector<std::string>{(folder / "pkexec").string()});
        facilities.sleepState = sleepState;
        facilities.sleepSwitch = tool;
    }

    // Scripted transports answer at once; the real helper gets the real limit.
    std::chrono::milliseconds helperTimeout = 100ms;

    Clamshell& clamshell()
    {
        if (!clamshell_) {
            clamshell_.emplace(facilities, log, helperTimeout, [this] { return now; });
        }
        return *clamshell_;
    }

    Outcome<void> setDisabled(bool disabled)
    {
        return runToEnd([&] { return clamshell().setDisabled(disabled); });
    }

    // Each prompt's arguments as pkexec received them.
    Prompts prompts() const
    {
        Prompts result(1);
        for (const auto& line : lines(readFile(folder / "prompts"))) {
            if (line == "--") {
                result.emplace_back();
            } else {
                result.back().push_back(line);
            }
        }
        result.pop_back();
        return result;
    }

    // The switch itself, no shell: its path, "off" or "on", and the restart.
    static std::vector<std::string> promptFor(bool disabled, bool restart)
    {
        std::vector<std::string> words = {tool, disabled ? "off" : "on"};
        if (restart) {
            words.emplace_back("--restart-helper");
        }
        return words;
    }

    TemporaryFolder folder;
    std::shared_ptr<FakeHelperRegistration> registration = std::make_shared<FakeHelperRegistration>();
    std::shared_ptr<FakeHelperTransport> transport = std::make_shared<FakeHelperTransport>();
    std::shared_ptr<FakeSystemSleepState> sleepState = std::make_shared<FakeSystemSleepState>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    ClamshellFacilities facilities;
    std::chrono::nanoseconds now{1'000'000'000'000};

private:
    std::optional<Clamshell> clamshell_;
};

std::optional<ClamshellError> clamshellError(const Outcome<void>& outcome)
{
    if (!outcome.error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ClamshellError& error) {
        return error;
    } catch (...) {
        ADD_FAILURE() << "not a ClamshellError";
    }
    return std::nullopt;
}

TEST_F(ClamshellTest, RoutesEachChangeByTheHelpersState)
{
    using Event = FakeHelperTransport::Event;
    struct Case {
        const char* name;
        HelperStatus status;
        std::vector<Event> helper;
        bool askedHelper;
        bool registered;
        std::optional<bool> promptRestarts;  // none: no prompt
    };
    const std::vector<Case> cases = {
        {"enabled, helper says yes", HelperStatus::enabled, {{0ms, true}}, true, false, std::nullopt},
        {"enabled, helper says no", HelperStatus::enabled, {{0ms, false}}, true, false, false},
        {"enabled, connection fails", HelperStatus::enabled, {{0ms, std::nullopt}}, true, false, true},
        {"enabled, no answer in time", HelperStatus::enabled, {}, true, false, false},
        {"not registered", HelperStatus::notRegistered, {{0ms, true}}, false, true, false},
        {"awaiting approval", HelperStatus::requiresApproval, {{0ms, true}}, false, false, false},
        {"not found", HelperStatus::notFound, {{0ms, true}}, false, false, false},
    };
    for (bool disabled : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (disabled ? ", switching off" : ", switching on"));
            fs::remove(folder / "prompts");
            registration->current = c.status;
            registration->registrations = 0;
            transport->script = c.helper;
            transport->requests.clear();

            auto outcome = setDisabled(disabled);

            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(transport->requests, c.askedHelper ? std::vector<bool>{disabled} : std::vector<bool>{});
            EXPECT_EQ(transport->openCalls(), 0);
            EXPECT_EQ(registration->registrations, c.registered ? 1 : 0);
            auto expected = c.promptRestarts ? Prompts{promptFor(disabled, *c.promptRestarts)}
                                             : Prompts{};
            EXPECT_EQ(prompts(), expected);
            EXPECT_FALSE(clamshell().hasUnconfirmedWrite());
        }
    }
}

TEST_F(ClamshellTest, ThePromptsEndBecomesTheResult)
{
    struct Case {
        const char* name;
        std::string exitCode;
        std::string errorOutput;
        std::optional<ClamshellError> expected;
    };
    const std::vector<Case> cases = {
        {"success", "0", "", std::nullopt},
        {"success despite an error text", "0", "cancel", std::nullopt},
        {"prompt dismissed", "126", "Error executing command as another user: Request dismissed\n",
         ClamshellError::authorizationCancelled()},
        {"dismissed, nothing said", "126", "", ClamshellError::authorizationCancelled()},
        // Only pkexec's status tells a dismissal: words in the error text do not.
        {"a failure that speaks of cancelling", "1", "execution error: User canceled. (-128)\n",
         ClamshellError::commandFailed(1)},
        {"cancel in capitals", "1", "CANCEL\n", ClamshellError::commandFailed(1)},
        {"other failure", "1", "Failed to mask unit: Access denied\n", ClamshellError::commandFailed(1)},
        {"not authorised", "127", "Error executing command as another user: Not authorized\n",
         ClamshellError::commandFailed(127)},
        {"not authorised, cancelled in the text", "127", "Authentication cancelled\n",
         ClamshellError::commandFailed(127)},
        {"undecodable error text", "1", "cancel \xff\xfe", ClamshellError::commandFailed(1)},
    };
    registration->current = HelperStatus::notFound;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(folder / "exit-code", c.exitCode);
        writeFile(folder / "stderr", c.errorOutput);
        auto error = clamshellError(setDisabled(true));
        EXPECT_EQ(error.has_value(), c.expected.has_value());
        if (error && c.expected) {
            EXPECT_EQ(*error, *c.expected) << error->what();
        }
    }
}

TEST_F(ClamshellTest, APromptThatCannotStartFailsWithMinusOne)
{
    registration->current = HelperStatus::requiresApproval;
    facilities.prompt = std::make_shared<ProcessAdministratorPrompt>(
        std::vector<std::string>{(folder / "no-pkexec").string()});
    EXPECT_EQ(clamshellError(setDisabled(true)), ClamshellError::commandFailed(-1));
}

// pkexec gets the switch and its words as separate arguments: "off" is one
// argument, not part of a shell command.
TEST_F(ClamshellTest, PkexecRunsTheSwitchItselfWithoutAShell)
{
    registration->current = HelperStatus::requiresApproval;
    ASSERT_FALSE(setDisabled(true).error);
    ASSERT_FALSE(setDisabled(false).error);
    EXPECT_EQ(prompts(), (Prompts{{tool, "off"}, {tool, "on"}}));
}

TEST_F(ClamshellTest, AfterAFailedConnectionThePromptRestartsTheHelperAndLogsWhatThatSaid)
{
    transport->script = {{0ms, std::nullopt}};
    writeFile(folder / "stdout", "\n  restarted tovrin-clamshell-helper.service \n\n");
    ASSERT_FALSE(setDisabled(true).error);
    EXPECT_EQ(prompts(), Prompts{promptFor(true, true)});
    EXPECT_EQ(log->lines(), std::vector<std::string>{"Tovrin helper restart: restarted tovrin-clamshell-helper.service"});
}

TEST_F(ClamshellTest, ATimedOutWriteStaysUnconfirmedUntilAChangeIsConfirmed)
{
    transport->script = {};
    writeFile(folder / "exit-code", "126");
    EXPECT_EQ(clamshellError(setDisabled(true)), ClamshellError::authorizationCancelled());
    EXPECT_TRUE(clamshell().hasUnconfirmedWrite());

    // A prompt that fails for another reason leaves it so too.
    transport->script = {{0ms, false}};
    writeFile(folder / "exit-code", "1");
    EXPECT_EQ(clamshellError(setDisabled(true)), ClamshellError::commandFailed(1));
    EXPECT_TRUE(clamshell().hasUnconfirmedWrite());

    // The helper's success confirms.
    transport->script = {{0ms, true}};
    EXPECT_FALSE(setDisabled(true).error);
    EXPECT_FALSE(clamshell().hasUnconfirmedWrite());

    // So does a successful prompt after a time-out.
    transport->script = {};
    writeFile(folder / "exit-code", "0");
    EXPECT_FALSE(setDisabled(false).error);
    EXPECT_FALSE(clamshell().hasUnconfirmedWrite());
}

TEST_F(ClamshellTest, TheSleepManagerWritesAgainAfterAnUnconfirmedWrite)
{
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    struct NoPower : PowerAssertionControlling {
        void setAssertions(bool, bool) override {}
    };
    // The controller is shared with the manager but owned by this fixture.
    std::shared_ptr<Clamshell> shared(&clamshell(), [](Clamshell*) {});
    SleepManager manager(std::make_shared<NoPower>(), shared, defaults, log);
    const SleepConfig lidClosed{true, false, true};

    // The helper does not answer, and the user dismisses the prompt.
    transport->script = {};
    writeFile(folder / "exit-code", "126");
    EXPECT_TRUE(runToEnd([&] { return manager.apply(lidClosed); }).error);

    // The change went through after all; the system reports it, but the
    // report is not trusted: the manager writes again.
    sleepState->value = true;
    transport->script = {{0ms, true}};
    EXPECT_FALSE(runToEnd([&] { return manager.apply(lidClosed); }).error);
    EXPECT_EQ(transport->requests, (std::vector<bool>{true, true}));
    EXPECT_FALSE(clamshell().hasUnconfirmedWrite());

    // Now trusted: no further write.
    EXPECT_FALSE(runToEnd([&] { return manager.apply(lidClosed); }).error);
    EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(ClamshellTest, RegistrationIsTriedAndLoggedButTheChangeTakesThePromptEitherWay)
{
    registration->current = HelperStatus::notRegistered;
    registration->registerError = "EnableUnitFiles: org.freedesktop.DBus.Error.AccessDenied: Access denied";
    ASSERT_FALSE(setDisabled(true).error);
    EXPECT_EQ(registration->registrations, 1);
    EXPECT_EQ(transport->requests, std::vector<bool>{});
    EXPECT_EQ(prompts(), Prompts{promptFor(true, false)});
    EXPECT_EQ(log->lines(), std::vector<std::string>{"clamshell helper register failed: EnableUnitFiles: "
                                                     "org.freedesktop.DBus.Error.AccessDenied: Access denied"});
}

TEST_F(ClamshellTest, TheStatusIsCachedForFiveSecondsUntilARegistration)
{
    registration->current = HelperStatus::requiresApproval;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::requiresApproval);
    registration->current = HelperStatus::enabled;
    now += 4999ms;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::requiresApproval);
    EXPECT_EQ(registration->statusReads, 1);
    now += 1ms;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::enabled);
    EXPECT_EQ(registration->statusReads, 2);

    // A change reads the state afresh, whatever the cache holds.
    registration->current = HelperStatus::notRegistered;
    registration->afterRegister = HelperStatus::requiresApproval;
    ASSERT_FALSE(setDisabled(true).error);
    EXPECT_EQ(transport->requests, std::vector<bool>{});
    // The registration emptied the cache: the next read asks again.
    int reads = registration->statusReads;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::requiresApproval);
    EXPECT_EQ(registration->statusReads, reads + 1);
}

TEST_F(ClamshellTest, LaunchRegistersOnlyAWantedHelperThatIsNotRegistered)
{
    const std::vector<HelperStatus> statuses = {HelperStatus::notRegistered, HelperStatus::enabled,
                                                HelperStatus::requiresApproval, HelperStatus::notFound};
    for (bool prevent : {true, false}) {
        for (auto status : statuses) {
            SCOPED_TRACE(std::string(caseName(status)) + (prevent ? " wanted" : " not wanted"));
            auto freshLog = std::make_shared<CapturingSystemLog>();
            registration->current = status;
            registration->registrations = 0;
            Clamshell controller(facilities, freshLog, 100ms, [this] { return now; });
            controller.registerAtLaunchIfNeeded(prevent);
            EXPECT_EQ(registration->registrations, prevent && status == HelperStatus::notRegistered ? 1 : 0);
            EXPECT_EQ(freshLog->lines().front(), "Tovrin launch-register: clamshell=" +
                                                     std::string(prevent ? "true" : "false") +
                                                     " status=" + std::string(caseName(status)));
        }
    }
}

// A registry that is late (systemd stopped or busy): the launch check gives
// up on it without taking its silence for the helper's state, and is made
// again once it answers, registering the wanted helper then; the card's
// cached state stays what the registry last told.
TEST_F(ClamshellTest, ALateRegistryIsAskedAgainWhenItAnswersAndItsSilenceIsNoState)
{
    registration->current = HelperStatus::requiresApproval;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::requiresApproval);

    // What a registry that does not answer in time reads as.
    registration->current = HelperStatus::notFound;
    registration->isLate = true;
    now += Clamshell::statusCacheLifetime;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::requiresApproval) << "late is not missing";

    clamshell().registerAtLaunchIfNeeded(true);
    EXPECT_EQ(registration->registrations, 0);
    ASSERT_FALSE(log->lines().empty());
    EXPECT_EQ(log->lines().back(),
              "Tovrin launch-register: clamshell=true status unknown: systemd has not answered; asked again when it does");

    registration->isLate = false;
    registration->current = HelperStatus::notRegistered;
    registration->answer();
    EXPECT_EQ(registration->registrations, 1) << "the launch check is made again";
    const auto lines = log->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Tovrin launch-register: clamshell=true status=notRegistered"),
              lines.end());
    // The answer emptied the cache: the card reads what is now.
    registration->current = HelperStatus::enabled;
    EXPECT_EQ(clamshell().currentHelperStatus(), HelperStatus::enabled);
    // Answering again later repeats no launch check.
    registration->answer();
    EXPECT_EQ(registration->registrations, 1);
}

TEST_F(ClamshellTest, ReportsTheSwitchsStateAsRead)
{
    for (std::optional<bool> value : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        sleepState->value = value;
        EXPECT_EQ(clamshell().systemSleepDisabled(), value);
    }
}

// The whole way through the real helper, serving this test program.
TEST_F(ClamshellTest, AnEnabledHelperMakesTheChangeWithoutAPrompt)
{
    writeFile(folder / "tool", fakeSleepTool(folder.path()), true);
    RunningHelper helper(folder / "helper.sock", selfExecutable(), folder / "tool");
    facilities.transport = makeLocalSocketHelperTransport((folder / "helper.sock").string(), getuid());
    helperTimeout = 10s;
    ASSERT_FALSE(setDisabled(true).error);
    ASSERT_FALSE(setDisabled(false).error);
    EXPECT_EQ(lines(readFile(folder / "calls")), (std::vector<std::string>{"off", "on"}));
    EXPECT_FALSE(fs::exists(folder / "prompts"));
}

}  // namespace
}  // namespace tovrin
