#include "Common/CoroutineTesting.hpp"

#include "TovrinModel/ClamshellError.hpp"
#include "TovrinModel/SleepManager.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

using testing::runToEnd;

struct FakePower : PowerAssertionControlling {
    std::vector<std::pair<bool, bool>> calls;
    void setAssertions(bool system, bool display) override { calls.emplace_back(system, display); }
};

struct FakeClamshell : ClamshellControlling {
    std::optional<bool> reported;
    bool unconfirmed = false;
    std::exception_ptr failure;
    // Makes every write suspend on a real timer before it finishes.
    bool suspends = false;
    std::shared_ptr<UserDefaults> defaults;

    int reportReads = 0;
    int unconfirmedReads = 0;
    std::vector<bool> writes;
    // The stored flag as it was while each write was under way.
    std::vector<std::optional<bool>> flagDuringWrite;

    std::optional<bool> systemSleepDisabled() override
    {
        ++reportReads;
        return reported;
    }

    bool hasUnconfirmedWrite() const override
    {
        ++const_cast<FakeClamshell*>(this)->unconfirmedReads;
        return unconfirmed;
    }

    QCoro::Task<void> setDisabled(bool disabled) override
    {
        writes.push_back(disabled);
        flagDuringWrite.push_back(defaults->boolValue(SleepManager::flagKey));
        if (suspends) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        reported = disabled;
    }

    int touches() const { return reportReads + unconfirmedReads + static_cast<int>(writes.size()); }
};

class SleepManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::shared_ptr<FakeClamshell> clamshell = std::make_shared<FakeClamshell>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    SleepManager manager{power, clamshell, defaults, log};

    void SetUp() override
    {
        // Tasks start at once, so the event loop's application must exist
        // before the first one is made.
        testing::ensureCoreApplication();
        clamshell->defaults = defaults;
    }

    void setFlag(std::optional<bool> value)
    {
        if (value) {
            defaults->setBool(SleepManager::flagKey, *value);
        } else {
            defaults->remove(SleepManager::flagKey);
        }
    }

    std::optional<bool> storedFlag() const { return defaults->boolValue(SleepManager::flagKey); }
};

TEST(DesiredSleepConfigTest, Table)
{
    struct Case {
        bool active, allowDisplay, preventClamshell;
        SleepConfig expected;
    };
    const Case cases[] = {
        {false, false, false, SleepConfig::inactive}, {false, true, false, SleepConfig::inactive},
        {false, false, true, SleepConfig::inactive},  {false, true, true, SleepConfig::inactive},
        {true, false, false, {true, true, false}},    {true, true, false, {true, false, false}},
        {true, false, true, {true, true, true}},      {true, true, true, {true, false, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desiredSleepConfig(c.active, c.allowDisplay, c.preventClamshell), c.expected)
            << c.active << c.allowDisplay << c.preventClamshell;
    }
}

// Every path of apply(): the clamshell step with a trusted or unknown report,
// unconfirmed writes and the stored flag.
TEST_F(SleepManagerTest, ApplyPaths)
{
    struct Case {
        const char* name;
        SleepConfig config;
        std::optional<bool> flagBefore;
        std::optional<bool> reported;
        bool unconfirmed;
        int expectedReportReads;
        std::vector<bool> expectedWrites;
        std::optional<bool> expectedFlag;
    };
    const SleepConfig lidOn{true, true, true};
    const SleepConfig lidOff{true, false, false};
    const Case cases[] = {
        {"inactive, never switched", SleepConfig::inactive, std::nullopt, false, false, 0, {}, std::nullopt},
        {"inactive, flag false", SleepConfig::inactive, false, true, false, 0, {}, false},
        {"off already reported, adopted", lidOn, std::nullopt, true, false, 1, {}, true},
        {"off already, flag already set", lidOn, true, true, false, 1, {}, true},
        {"on reported, switch off", lidOn, std::nullopt, false, false, 1, {true}, true},
        {"unknown report, switch off", lidOn, false, std::nullopt, false, 1, {true}, true},
        {"our switch-off already undone", lidOff, true, false, false, 1, {}, false},
        {"our switch-off still in place", lidOff, true, true, false, 1, {false}, false},
        {"unknown report, switch back on", lidOff, true, std::nullopt, false, 1, {false}, false},
        {"unconfirmed, never switched", lidOff, std::nullopt, false, true, 0, {false}, false},
        {"unconfirmed, already reported off", lidOn, false, true, true, 0, {true}, true},
        {"unconfirmed, already reported on", lidOff, true, false, true, 0, {false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power->calls.clear();
        *clamshell = FakeClamshell{};
        clamshell->defaults = defaults;
        clamshell->reported = c.reported;
        clamshell->unconfirmed = c.unconfirmed;
        setFlag(c.flagBefore);

        const auto outcome = runToEnd(manager.apply(c.config));

        EXPECT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(power->calls, (std::vector<std::pair<bool, bool>>{
                                    {c.config.preventSystemSleep, c.config.preventDisplaySleep}}));
        EXPECT_EQ(clamshell->unconfirmedReads, 1);
        EXPECT_EQ(clamshell->reportReads, c.expectedReportReads);
        EXPECT_EQ(clamshell->writes, c.expectedWrites);
        EXPECT_EQ(storedFlag(), c.expectedFlag);
        // The flag only follows a write that finished.
        for (const auto& seen : clamshell->flagDuringWrite) {
            EXPECT_EQ(seen, c.flagBefore);
        }
    }
}

TEST_F(SleepManagerTest, ApplyWaitsForAWriteThatSuspends)
{
    clamshell->reported = false;
    clamshell->suspends = true;

    const auto outcome = runToEnd(manager.apply({true, true, true}));

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(clamshell->writes, std::vector<bool>{true});
    EXPECT_EQ(clamshell->flagDuringWrite, std::vector<std::optional<bool>>{std::nullopt});
    EXPECT_EQ(storedFlag(), true);
}

TEST_F(SleepManagerTest, AFailedWriteReachesTheCallerAndLeavesFlagAndAssertions)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
        SleepConfig config;
        std::optional<bool> flagBefore;
        bool reported;
    };
    const Case cases[] = {
        {"switch off, command failed", std::make_exception_ptr(ClamshellError::commandFailed(1)),
         {true, true, true}, std::nullopt, false},
        {"switch off, prompt dismissed", std::make_exception_ptr(ClamshellError::authorizationCancelled()),
         {true, false, true}, false, false},
        {"switch back on, other error", std::make_exception_ptr(std::runtime_error("helper gone")),
         {true, true, false}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power->calls.clear();
        *clamshell = FakeClamshell{};
        clamshell->defaults = defaults;
        clamshell->reported = c.reported;
        clamshell->failure = c.failure;
        clamshell->suspends = true;
        setFlag(c.flagBefore);

        const auto outcome = runToEnd(manager.apply(c.config));

        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error, c.failure);
        EXPECT_EQ(clamshell->writes, std::vector<bool>{c.config.disableClamshell});
        EXPECT_EQ(storedFlag(), c.flagBefore);
        EXPECT_EQ(power->calls, (std::vector<std::pair<bool, bool>>{
                                    {c.config.preventSystemSleep, c.config.preventDisplaySleep}}));
    }
}

TEST_F(SleepManagerTest, ClamshellErrorsCompareByCaseAndStatusAndDescribeThemselves)
{
    EXPECT_EQ(ClamshellError::commandFailed(1), ClamshellError::commandFailed(1));
    EXPECT_FALSE(ClamshellError::commandFailed(1) == ClamshellError::commandFailed(-1));
    EXPECT_FALSE(ClamshellError::commandFailed(0) == ClamshellError::authorizationCancelled());
    EXPECT_STREQ(ClamshellError::commandFailed(-1).what(), "commandFailed(-1)");
    EXPECT_STREQ(ClamshellError::authorizationCancelled().what(), "authorizationCancelled");
}

TEST_F(SleepManagerTest, StopReleasesEverythingAndSwitchesSleepBackOn)
{
    setFlag(true);
    clamshell->reported = true;

    const auto outcome = runToEnd(manager.stop());

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(power->calls, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(clamshell->writes, std::vector<bool>{false});
    EXPECT_EQ(storedFlag(), false);
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(SleepManagerTest, StopWithoutOurSwitchOffWritesNothing)
{
    clamshell->reported = true;  // someone else's setting: not ours to undo

    const auto outcome = runToEnd(manager.stop());

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(power->calls, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(clamshell->reportReads, 0);
    EXPECT_TRUE(clamshell->writes.empty());
    EXPECT_EQ(storedFlag(), std::nullopt);
}

TEST_F(SleepManagerTest, StopSwallowsAFailureLogsOneLineAndTheNextLaunchRecovers)
{
    struct Case {
        std::exception_ptr failure;
        std::string description;
    };
    const Case cases[] = {
        {std::make_exception_ptr(ClamshellError::commandFailed(1)), "commandFailed(1)"},
        {std::make_exception_ptr(ClamshellError::commandFailed(-1)), "commandFailed(-1)"},
        {std::make_exception_ptr(ClamshellError::authorizationCancelled()), "authorizationCancelled"},
        {std::make_exception_ptr(std::runtime_error("connection lost")), "connection lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto runDefaults = std::make_shared<InMemoryUserDefaults>();
        auto runLog = std::make_shared<CapturingSystemLog>();
        auto runClamshell = std::make_shared<FakeClamshell>();
        runClamshell->defaults = runDefaults;
        runClamshell->reported = true;
        runClamshell->failure = c.failure;
        runDefaults->setBool(SleepManager::flagKey, true);
        SleepManager crashed(power, runClamshell, runDefaults, runLog);

        const auto stopped = runToEnd(crashed.stop());

        EXPECT_TRUE(stopped.finished);
        EXPECT_FALSE(stopped.error);
        EXPECT_EQ(runLog->lines(),
                  std::vector<std::string>{
                      "Tovrin: clamshell 复位失败,保留 clamshellModified 标志待下次启动复位: " + c.description});
        EXPECT_EQ(runDefaults->boolValue(SleepManager::flagKey), true);

        // Next launch: a new manager over the same store repairs it.
        auto nextClamshell = std::make_shared<FakeClamshell>();
        nextClamshell->defaults = runDefaults;
        nextClamshell->reported = true;
        SleepManager next(std::make_shared<FakePower>(), nextClamshell, runDefaults, runLog);

        const auto recovered = runToEnd(next.recoverIfNeeded());

        EXPECT_EQ(recovered.value, true);
        EXPECT_EQ(nextClamshell->writes, std::vector<bool>{false});
        EXPECT_EQ(runDefaults->boolValue(SleepManager::flagKey), false);
    }
}

TEST_F(SleepManagerTest, RecoverWithoutTheFlagTouchesNeitherController)
{
    for (std::optional<bool> flagBefore : {std::optional<bool>{}, std::optional<bool>{false}}) {
        setFlag(flagBefore);
        clamshell->reported = true;
        clamshell->unconfirmed = true;

        const auto outcome = runToEnd(manager.recoverIfNeeded());

        EXPECT_EQ(outcome.value, false);
        EXPECT_TRUE(power->calls.empty());
        EXPECT_EQ(clamshell->touches(), 0);
        EXPECT_EQ(storedFlag(), flagBefore);
    }
}

TEST_F(SleepManagerTest, RecoverPaths)
{
    struct Case {
        const char* name;
        std::optional<bool> reported;
        bool unconfirmed;
        bool fails;
        std::optional<bool> expectedResult;
        std::vector<bool> expectedWrites;
        bool expectedFlag;
    };
    const Case cases[] = {
        {"already back on", false, false, false, false, {}, false},
        {"still off", true, false, false, true, {false}, false},
        {"unknown", std::nullopt, false, false, true, {false}, false},
        {"unconfirmed though reported on", false, true, false, true, {false}, false},
        {"write fails", true, false, true, std::nullopt, {false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power->calls.clear();
        *clamshell = FakeClamshell{};
        clamshell->defaults = defaults;
        clamshell->reported = c.reported;
        clamshell->unconfirmed = c.unconfirmed;
        if (c.fails) {
            clamshell->failure = std::make_exception_ptr(ClamshellError::commandFailed(2));
        }
        setFlag(true);

        const auto outcome = runToEnd(manager.recoverIfNeeded());

        EXPECT_EQ(outcome.value, c.expectedResult);
        EXPECT_EQ(static_cast<bool>(outcome.error), c.fails);
        EXPECT_TRUE(power->calls.empty());
        EXPECT_EQ(clamshell->writes, c.expectedWrites);
        EXPECT_EQ(storedFlag(), c.expectedFlag);
    }
}

}  // namespace
}  // namespace tovrin
