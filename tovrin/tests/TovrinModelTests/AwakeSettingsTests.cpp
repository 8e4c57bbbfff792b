/*
 * Checks the settings that decide whether the machine stays awake, from the plain values up to
 * their storage. Modes and durations are tested as enums with stable raw texts, then come the
 * countdown and its display text, and the pure functions that decide on staying awake and on what
 * happens at launch. The last part runs AppState over an in-memory store: the same raw texts are
 * what it writes there, and stored values it cannot use are read as defaults. Time is passed in as
 * an argument, so no test has to wait.
 */
#include "TovrinModel/AppState.hpp"
#include "TovrinModel/AwakeMode.hpp"
#include "TovrinModel/Countdown.hpp"
#include "TovrinModel/KeepDuration.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tovrin {
namespace {

using namespace std::chrono_literals;

TEST(AwakeModeTest, RawValuesRoundTripInDeclarationOrder)
{
    // Must follow the order of allAwakeModes and have an entry for each of its modes, since the
    // loop uses one index for both.
    const std::array<std::string_view, 3> raws{"off", "agentOnly", "always"};
    for (std::size_t i = 0; i < allAwakeModes.size(); ++i) {
        EXPECT_EQ(rawValue(allAwakeModes[i]), raws[i]);
        EXPECT_EQ(awakeModeFromRawValue(raws[i]), allAwakeModes[i]);
    }
    // Raw values match exactly, so a different case or a trailing blank gives no mode.
    for (std::string_view bad : {"", "Always", "agentonly", "off ", "on"}) {
        EXPECT_EQ(awakeModeFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(KeepDurationTest, RawValuesAndSeconds)
{
    struct Case {
        KeepDuration duration;
        std::string_view raw;
        std::optional<double> seconds;
    };
    // The indefinite duration has no number of seconds at all, which callers must keep apart from
    // zero.
    const Case cases[] = {
        {KeepDuration::minutes15, "minutes15", 900},  {KeepDuration::minutes30, "minutes30", 1800},
        {KeepDuration::hour1, "hour1", 3600},         {KeepDuration::hours2, "hours2", 7200},
        {KeepDuration::hours5, "hours5", 18000},      {KeepDuration::indefinite, "indefinite", std::nullopt},
    };
    // A duration added to the list without a row here stops the test, and the loop below cannot
    // index past the end of either list.
    ASSERT_EQ(std::size(cases), allKeepDurations.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(allKeepDurations[i], c.duration);
        EXPECT_EQ(rawValue(c.duration), c.raw);
        EXPECT_EQ(keepDurationFromRawValue(c.raw), c.duration);
        EXPECT_EQ(seconds(c.duration), c.seconds) << c.raw;
    }
    // "900" is the length of minutes15 in seconds, but only the name is a raw value.
    for (std::string_view bad : {"", "hours3", "Hour1", "900"}) {
        EXPECT_EQ(keepDurationFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(FormatRemainingTest, RoundsHalvesAwayFromZeroAndSwitchesFormAtOneHour)
{
    struct Case {
        double seconds;
        const char* text;
    };
    // Rounding comes before the choice of form: 3599.5 becomes 3600 and prints as 1:00:00, not
    // 60:00, while 3599.4 becomes 3599 and stays 59:59. In the same way 59.5 carries into the
    // minutes as 01:00. Hours are not padded and do not wrap at a day, so 360000 seconds give
    // 100:00:00.
    const Case cases[] = {
        {0, "00:00"},         {0.4, "00:00"},       {0.5, "00:01"},       {59.4, "00:59"},
        {59.5, "01:00"},      {61, "01:01"},        {600, "10:00"},       {3599.4, "59:59"},
        {3599.5, "1:00:00"},  {3600, "1:00:00"},    {3661, "1:01:01"},    {35999, "9:59:59"},
        {36000, "10:00:00"},  {90000, "25:00:00"},  {360000, "100:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatRemaining(c.seconds), c.text) << c.seconds;
    }
}

TEST(CountdownTest, RemainingIsNeverNegativeAndExpiresAtTheDeadline)
{
    // The clock is read once, and each check below passes a time relative to this deadline, so the
    // results do not depend on how fast the test runs.
    const Countdown::Clock::time_point deadline = Countdown::Clock::now() + 10min;
    const Countdown countdown{deadline};

    EXPECT_DOUBLE_EQ(countdown.remaining(deadline - 90s), 90.0);
    // Fractions of a second are kept here; rounding is left to formatRemaining.
    EXPECT_DOUBLE_EQ(countdown.remaining(deadline - 1500ms), 1.5);
    EXPECT_EQ(countdown.remaining(deadline), 0.0);
    // Past the deadline the result is held at zero instead of going to -1.
    EXPECT_EQ(countdown.remaining(deadline + 1s), 0.0);

    EXPECT_FALSE(countdown.isExpired(deadline - 1ms));
    // The deadline itself already counts as expired, which agrees with a remaining time of zero at
    // that same instant.
    EXPECT_TRUE(countdown.isExpired(deadline));
    EXPECT_TRUE(countdown.isExpired(deadline + 1s));

    EXPECT_EQ(countdown, Countdown{deadline});
    // Two countdowns are equal only if their deadlines are, and one millisecond is enough to tell
    // them apart.
    EXPECT_NE(countdown, Countdown{deadline + 1ms});
}

TEST(ShouldStayAwakeTest, Table)
{
    struct Case {
        AwakeMode mode;
        bool agentActive;
        bool inGrace;
        bool expected;
    };
    // Off and always ignore both flags, so their rows try just both false and both true. For
    // agentOnly all four combinations are listed, because there either an active agent or the
    // grace period is enough.
    const Case cases[] = {
        {AwakeMode::off, false, false, false},      {AwakeMode::off, true, true, false},
        {AwakeMode::agentOnly, false, false, false}, {AwakeMode::agentOnly, true, false, true},
        {AwakeMode::agentOnly, false, true, true},   {AwakeMode::agentOnly, true, true, true},
        {AwakeMode::always, false, false, true},     {AwakeMode::always, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shouldStayAwake(c.mode, c.agentActive, c.inGrace), c.expected)
            << rawValue(c.mode) << " agent=" << c.agentActive << " grace=" << c.inGrace;
    }
}

TEST(LaunchPlanTest, OnlyAlwaysRestartsTheCountdown)
{
    // The second member tells whether the countdown restarts. The mode itself comes back unchanged
    // in all three plans.
    EXPECT_EQ(launchPlan(AwakeMode::off), (LaunchPlan{AwakeMode::off, false}));
    EXPECT_EQ(launchPlan(AwakeMode::agentOnly), (LaunchPlan{AwakeMode::agentOnly, false}));
    EXPECT_EQ(launchPlan(AwakeMode::always), (LaunchPlan{AwakeMode::always, true}));
}

// ---- AppState over a real store --------------------------------------------

class AppStateTest : public ::testing::Test {
protected:
    // Must be declared before state, because members are initialised in declaration order and
    // state is built from this pointer. Sharing the store lets a test look at what AppState wrote
    // and change it from outside. googletest builds a new fixture for each test, so nothing
    // carries over.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    AppState state{defaults};
};

TEST_F(AppStateTest, EverythingAbsentReadsTheDefaults)
{
    // These are also the fallbacks for unusable stored values in the next test, so a changed
    // default has to be changed there too.
    EXPECT_EQ(state.mode(), AwakeMode::off);
    EXPECT_EQ(state.selectedDuration(), KeepDuration::hour1);
    EXPECT_FALSE(state.allowDisplaySleep());
    EXPECT_FALSE(state.preventClamshell());
    EXPECT_EQ(state.graceMinutes(), 5);
}

TEST_F(AppStateTest, StoredValuesOfEveryShapeReadAsThePartSays)
{
    using Value = UserDefaults::Value;
    struct Case {
        std::string_view key;
        Value stored;
        // The lambdas below take auto&, which becomes a const AppState here, so a check can read
        // the settings but not write them.
        std::function<bool(const AppState&)> check;
        const char* what;
    };
    // No value is converted from another type: the text "true", the number 1 and the text "10" all
    // read as the default. Unknown or wrongly cased text does the same. A stored grace of 0 is a
    // real setting and must not be taken for an absent one, which would read as 5. Spelling out
    // std::string and std::int64_t fixes the type that is stored, which is what these rows are
    // about.
    const Case cases[] = {
        {"awakeMode", Value{std::string("agentOnly")}, [](auto& s) { return s.mode() == AwakeMode::agentOnly; }, "agentOnly"},
        {"awakeMode", Value{std::string("always")}, [](auto& s) { return s.mode() == AwakeMode::always; }, "always"},
        {"awakeMode", Value{std::string("off")}, [](auto& s) { return s.mode() == AwakeMode::off; }, "off"},
        {"awakeMode", Value{std::string("Always")}, [](auto& s) { return s.mode() == AwakeMode::off; }, "wrong case"},
        {"awakeMode", Value{std::string("sometimes")}, [](auto& s) { return s.mode() == AwakeMode::off; }, "other text"},
        {"awakeMode", Value{std::int64_t{2}}, [](auto& s) { return s.mode() == AwakeMode::off; }, "a number"},
        {"awakeMode", Value{true}, [](auto& s) { return s.mode() == AwakeMode::off; }, "a Boolean"},
        {"selectedDuration", Value{std::string("indefinite")},
         [](auto& s) { return s.selectedDuration() == KeepDuration::indefinite; }, "indefinite"},
        {"selectedDuration", Value{std::string("minutes15")},
         [](auto& s) { return s.selectedDuration() == KeepDuration::minutes15; }, "minutes15"},
        {"selectedDuration", Value{std::string("hours3")},
         [](auto& s) { return s.selectedDuration() == KeepDuration::hour1; }, "unknown duration"},
        {"selectedDuration", Value{900.0}, [](auto& s) { return s.selectedDuration() == KeepDuration::hour1; },
         "duration as a number"},
        {"allowDisplaySleep", Value{true}, [](auto& s) { return s.allowDisplaySleep(); }, "allow true"},
        {"allowDisplaySleep", Value{std::string("true")}, [](auto& s) { return !s.allowDisplaySleep(); },
         "allow as text"},
        {"preventClamshell", Value{true}, [](auto& s) { return s.preventClamshell(); }, "prevent true"},
        {"preventClamshell", Value{std::int64_t{1}}, [](auto& s) { return !s.preventClamshell(); },
         "prevent as a number"},
        {"agentGraceMinutes", Value{std::int64_t{0}}, [](auto& s) { return s.graceMinutes() == 0; }, "grace 0"},
        {"agentGraceMinutes", Value{std::int64_t{12}}, [](auto& s) { return s.graceMinutes() == 12; }, "grace 12"},
        {"agentGraceMinutes", Value{std::string("10")}, [](auto& s) { return s.graceMinutes() == 5; },
         "grace as text"},
    };
    for (const Case& c : cases) {
        // Each row gets its own store, so a value from an earlier row cannot make a later one
        // pass.
        auto store = std::make_shared<InMemoryUserDefaults>();
        store->setObject(c.key, c.stored);
        EXPECT_TRUE(c.check(AppState(store))) << c.what;
    }
}

TEST_F(AppStateTest, WritesKeepTheirTypesAndAreSeenByTheNextRead)
{
    // Each value written here differs from its default, so a write that got lost would show in the
    // checks below.
    state.setMode(AwakeMode::agentOnly);
    state.setSelectedDuration(KeepDuration::hours5);
    state.setAllowDisplaySleep(true);
    state.setPreventClamshell(true);
    state.setGraceMinutes(0);

    // Looks into the store itself, because the stored type matters as much as the value: a switch
    // written as the number 1 would read back as false, and a grace written as text would read
    // back as 5.
    EXPECT_EQ(defaults->object("awakeMode"), UserDefaults::Value{std::string("agentOnly")});
    EXPECT_EQ(defaults->object("selectedDuration"), UserDefaults::Value{std::string("hours5")});
    EXPECT_EQ(defaults->object("allowDisplaySleep"), UserDefaults::Value{true});
    EXPECT_EQ(defaults->object("preventClamshell"), UserDefaults::Value{true});
    EXPECT_EQ(defaults->object("agentGraceMinutes"), UserDefaults::Value{std::int64_t{0}});
    EXPECT_EQ(state.graceMinutes(), 0);

    // Another writer of the same store is seen at once: nothing is cached.
    defaults->setString("awakeMode", "always");
    // Removing the key brings back the default of 5, even though this same object wrote 0 and read
    // it a moment ago.
    defaults->remove("agentGraceMinutes");
    EXPECT_EQ(state.mode(), AwakeMode::always);
    EXPECT_EQ(state.graceMinutes(), 5);
}

}  // namespace
}  // namespace tovrin
