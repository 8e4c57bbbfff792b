/*
 * Evaluates predicates against a hand-filled PlatformContext and checks the three-valued answer:
 * true, false or unknown. The tests go from single facts (time, weekday, place, networks,
 * processes) to groups that combine members, and end with the queries that walk a tree to find
 * what it needs observed. Most of them are tables whose rows pair an input with its expected
 * answer. The helpers build dates, contexts and places, and turn an answer into text. Much of what
 * is pinned down here is the border between false and unknown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "TovrinModel/PlatformContext.hpp"

namespace tovrin {
namespace {

using P = PlatformPredicate;
using namespace std::chrono;

// The three possible answers. U is an empty optional, so comparing a result with F also tells a
// definite false from a missing answer.
constexpr std::optional<bool> T = true;
constexpr std::optional<bool> F = false;
constexpr std::optional<bool> U = std::nullopt;

ReferenceDate utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    // The qualification on std::chrono::day is needed: the local variable day is already in scope
    // inside its own initializer and would hide the type.
    const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
    return ReferenceClock::fromSystem(system_clock::time_point(day) + std::chrono::hours{h} +
                                      std::chrono::minutes{mi} + std::chrono::seconds{s});
}

// Sets the date and the calendar and leaves the other facts at their defaults, so predicates on
// power, place or processes would not be answered from here.
PlatformContext contextAt(ReferenceDate date, const char* zone = "UTC") {
    PlatformContext c;
    c.date = date;
    c.calendar = Calendar(zone);
    return c;
}

// A point `metres` north of the given one on the sphere the distance uses.
PlatformPlace north(const PlatformPlace& from, double metres, double accuracy) {
    // Metres divided by the sphere's radius give an angle in radians, turned here into degrees:
    // 100 m becomes about 0.0009 degrees. Moving along a meridian leaves the longitude alone, so
    // no correction for latitude is needed.
    const double degrees = metres / 6371008.8 * 180.0 / M_PI;
    return PlatformPlace{from.latitude + degrees, from.longitude, accuracy, std::nullopt};
}

// The first test asks whether there is an answer and the second reads it. Testing v alone would
// show a definite false as true.
std::string show(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "unknown"; }

TEST(ConditionEvaluation, DefaultContext) {
    const PlatformContext c;
    EXPECT_EQ(c.networksObserved, true);
    // Checks that a fresh context already has a usable date and calendar: time and weekday get an
    // answer without anything being set.
    EXPECT_TRUE(P::time(0, 1440).matches(c).has_value());
    EXPECT_EQ(P::weekdays({1, 2, 3, 4, 5, 6, 7}).matches(c), T);
    EXPECT_EQ(P::place(PlatformPlace{0, 0, 100, std::nullopt}).matches(c), U);
    EXPECT_EQ(P::pluggedIn(true).matches(c), U);
    EXPECT_EQ(P::application("com.x", true).matches(c), U);
    EXPECT_EQ(P::process("/bin/zsh", true).matches(c), U);
    EXPECT_EQ(P::agentIdle(true).matches(c), U);
    // False and not unknown, because networksObserved starts out true: an empty list that was
    // observed means the network is absent. Displays likewise give false on an empty list.
    EXPECT_EQ(P::nearby("Office").matches(c), F);
    EXPECT_EQ(P::display("Studio Display").matches(c), F);
}

TEST(ConditionEvaluation, TimeRanges) {
    // Ranges count minutes from midnight and include the start but not the end: with 540 to 750,
    // 12:29:59 is minute 749 and true, 12:30 is minute 750 and false. A start after the end wraps
    // past midnight: with 1320 to 360, 23:15 is minute 1395 and true, 5:59 is minute 359 and true,
    // 6:00 is false. A negative start is accepted, so -60 to 30 holds at minute 10.
    const struct {
        std::int64_t start, end;
        int hour, minute, second;
        std::optional<bool> expected;
    } cases[] = {
        {540, 750, 9, 0, 0, T},     {540, 750, 12, 29, 59, T}, {540, 750, 12, 30, 0, F},
        {540, 750, 8, 59, 59, F},   {1320, 360, 23, 15, 0, T}, {1320, 360, 5, 59, 0, T},
        {1320, 360, 6, 0, 0, F},    {1320, 360, 12, 0, 0, F},  {1320, 360, 22, 0, 0, T},
        {600, 600, 10, 0, 0, F},    {600, 600, 3, 0, 0, F},    {0, 1440, 0, 0, 0, T},
        {-60, 30, 0, 10, 0, T},     {0, 1020, 16, 59, 59, T},  {0, 1020, 17, 0, 0, F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute << ":"
                                        << c.second);
        EXPECT_EQ(show(P::time(c.start, c.end).matches(contextAt(utc(2024, 3, 4, c.hour, c.minute, c.second)))),
                  show(c.expected));
    }
    // A range whose start equals its end is false at every minute.
    for (int m = 0; m < 1440; m += 7) {
        // Asks at the very minute the range starts, where reading equal ends as a full day would
        // give true.
        EXPECT_EQ(P::time(m, m).matches(contextAt(utc(2024, 3, 4, m / 60, m % 60))), F);
    }
}

TEST(ConditionEvaluation, WeekdaysUseGregorianNumbering) {
    // Day 1 is Sunday and day 7 is Saturday, so 2 to 6 are Monday to Friday.
    const P workdays = P::weekdays({2, 3, 4, 5, 6});
    // 2024-03-03 is a Sunday.
    const std::optional<bool> expected[] = {F, T, T, T, T, T, F};
    for (unsigned i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // Index i stands for 3 March plus i days: i = 0 is Sunday the 3rd and i = 6 is Saturday
        // the 9th, the two false entries.
        EXPECT_EQ(workdays.matches(contextAt(utc(2024, 3, 3 + i, 12, 0))), expected[i]);
        EXPECT_EQ(P::weekdays({static_cast<std::int64_t>(i + 1)}).matches(contextAt(utc(2024, 3, 3 + i, 12, 0))), T);
        // An empty set of days is a definite false, not unknown.
        EXPECT_EQ(P::weekdays({}).matches(contextAt(utc(2024, 3, 3 + i, 12, 0))), F);
    }
}

TEST(ConditionEvaluation, CalendarTimeZoneDecidesHourAndWeekday) {
    // Sunday 2024-03-03 23:30 UTC is Monday 08:30 in Tokyo.
    const ReferenceDate date = utc(2024, 3, 3, 23, 30);
    EXPECT_EQ(P::weekdays({1}).matches(contextAt(date, "UTC")), T);
    EXPECT_EQ(P::weekdays({2}).matches(contextAt(date, "Asia/Tokyo")), T);
    // 08:30 in Tokyo is minute 510, inside 480 to 540; the same instant in UTC is minute 1410,
    // outside it.
    EXPECT_EQ(P::time(480, 540).matches(contextAt(date, "Asia/Tokyo")), T);
    EXPECT_EQ(P::time(480, 540).matches(contextAt(date, "UTC")), F);
    // Daylight saving time: 12:00 UTC is 14:00 in Paris in July, 13:00 in January.
    EXPECT_EQ(P::time(840, 900).matches(contextAt(utc(2024, 7, 1, 12, 0), "Europe/Paris")), T);
    EXPECT_EQ(P::time(780, 840).matches(contextAt(utc(2024, 1, 8, 12, 0), "Europe/Paris")), T);
}

TEST(ConditionEvaluation, PlaceCircles) {
    const PlatformPlace office{48.85, 2.35, 250, "Office"};
    // The fix is a circle too, with its accuracy as the radius. Against the office radius of 250:
    // 100 + 50 = 150 lies wholly inside, so true; 400 - 100 = 300 lies wholly outside, so false;
    // 260 with 30 spans 230 to 290 and crosses the edge, so unknown. Touching from inside counts
    // as inside (0 + 150 against 150). A NaN in radius, accuracy or coordinate must end as
    // unknown, not as a definite answer.
    const struct {
        const char* name;
        std::optional<PlatformPlace> place;
        std::optional<PlatformPlace> fix;
        std::optional<bool> expected;
    } cases[] = {
        {"inside", office, north(office, 100, 50), T},
        {"outside", office, north(office, 400, 100), F},
        {"overlapping", office, north(office, 260, 30), U},
        {"exactly touching inside", PlatformPlace{0, 0, 150, std::nullopt}, PlatformPlace{0, 0, 150, std::nullopt}, T},
        {"no fix", office, std::nullopt, U},
        {"no place chosen", std::nullopt, north(office, 0, 5), U},
        {"NaN accuracy", office, north(office, 10, std::nan("")), U},
        {"NaN radius", PlatformPlace{48.85, 2.35, std::nan(""), std::nullopt}, north(office, 10, 5), U},
        {"NaN coordinate", office, PlatformPlace{std::nan(""), 2.35, 5, std::nullopt}, U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformContext context;
        context.location = c.fix;
        EXPECT_EQ(show(P::place(c.place).matches(context)), show(c.expected));
    }
}

TEST(ConditionEvaluation, LeafFactsAndUnknowns) {
    PlatformContext none;
    PlatformContext seen;
    seen.nearby = {"Office", "Caf\u00E9"};
    seen.displays = {"DELL U2720Q"};
    // This list is optional: unset means nobody looked and gives unknown, while an empty set, as
    // in emptyApps, means nothing runs and gives a definite answer.
    seen.runningApplications = std::set<std::string>{"com.apple.Music"};
    // Here a path without an entry is unknown, so a stopped process needs an explicit false.
    seen.processStates = {{"/bin/zsh", true}, {"/usr/bin/vim", false}};
    seen.onAC = false;
    seen.agentIdle = true;
    // Copied after seen is filled, so the two contexts differ just in the flag below. The names
    // are still in the list, yet the answer must turn unknown.
    PlatformContext unobserved = seen;
    unobserved.networksObserved = false;
    PlatformContext emptyApps;
    emptyApps.runningApplications = std::set<std::string>{};

    const struct {
        const char* name;
        PlatformPredicate predicate;
        const PlatformContext* context;
        std::optional<bool> expected;
    } cases[] = {
        {"nearby present", P::nearby("Office"), &seen, T},
        {"nearby absent", P::nearby("Home"), &seen, F},
        {"nearby case matters", P::nearby("office"), &seen, F},
        {"nearby decomposed matches composed", P::nearby("Cafe\u0301"), &seen, T},
        {"nearby not observed", P::nearby("Office"), &unobserved, U},
        {"nearby empty ssid", P::nearby(""), &seen, U},
        {"plugged in on battery", P::pluggedIn(true), &seen, F},
        {"battery on battery", P::pluggedIn(false), &seen, T},
        {"power unknown", P::pluggedIn(false), &none, U},
        {"display connected", P::display("DELL U2720Q"), &seen, T},
        {"display missing", P::display("LG"), &none, F},
        {"display empty name", P::display(""), &seen, U},
        {"app running wanted", P::application("com.apple.Music", true), &seen, T},
        {"app running unwanted", P::application("com.apple.Music", false), &seen, F},
        {"app unknown list", P::application("com.apple.Music", true), &none, U},
        {"app empty list wants running", P::application("com.apple.Music", true), &emptyApps, F},
        {"app empty list wants stopped", P::application("com.apple.Music", false), &emptyApps, T},
        {"app empty identifier", P::application("", false), &emptyApps, U},
        {"process running wanted", P::process("/bin/zsh", true), &seen, T},
        {"process stopped wanted", P::process("/usr/bin/vim", false), &seen, T},
        {"process running but wanted stopped", P::process("/bin/zsh", false), &seen, F},
        {"process without entry", P::process("/bin/bash", false), &seen, U},
        {"process with empty map", P::process("/bin/zsh", true), &none, U},
        {"process empty path", P::process("", false), &seen, U},
        {"agent idle", P::agentIdle(true), &seen, T},
        {"agent working", P::agentIdle(false), &seen, F},
        {"agent unknown", P::agentIdle(true), &none, U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(c.predicate.matches(*c.context)), show(c.expected));
    }
}

TEST(ConditionEvaluation, ProcessPathsCompareCanonically) {
    PlatformContext c;
    c.processStates = {{"/Applications/Cafe\u0301.app/cafe", true}};
    EXPECT_EQ(P::process("/Applications/Caf\u00E9.app/cafe", true).matches(c), T);
    // The accent may be spelled either way, but case counts. The lower-case path finds no entry,
    // which makes it unknown and not false.
    EXPECT_EQ(P::process("/applications/caf\u00E9.app/cafe", true).matches(c), U);
}

TEST(ConditionEvaluation, GroupsLetDefiniteMembersDecide) {
    const P yes = P::agentIdle(true);
    const P no = P::agentIdle(false);
    // Unknown because onAC is left unset in the context below; yes and no are definite because
    // agentIdle is set there.
    const P unknown = P::pluggedIn(true);
    PlatformContext c;
    c.agentIdle = true;
    const auto group = [](PlatformMatch m, std::initializer_list<P> members) {
        std::vector<PlatformCondition> conditions;
        for (const auto& p : members) conditions.emplace_back(p);
        return P::group(m, std::move(conditions));
    };
    // A false member decides all, a true member decides any (to true) and none (to false),
    // whatever unknown stands beside it; without a deciding member, one unknown makes the group
    // unknown. Empty groups give true, false and true for all, any and none. In the nested row,
    // none of {no} is true and any of {yes, unknown} is true, so all is true.
    const struct {
        const char* name;
        PlatformPredicate predicate;
        std::optional<bool> expected;
    } cases[] = {
        {"all empty", group(PlatformMatch::all, {}), T},
        {"any empty", group(PlatformMatch::any, {}), F},
        {"none empty", group(PlatformMatch::none, {}), T},
        {"all unknown false", group(PlatformMatch::all, {unknown, no}), F},
        {"all unknown true", group(PlatformMatch::all, {unknown, yes}), U},
        {"all true true", group(PlatformMatch::all, {yes, yes}), T},
        {"any unknown true", group(PlatformMatch::any, {unknown, yes}), T},
        {"any unknown false", group(PlatformMatch::any, {unknown, no}), U},
        {"any false false", group(PlatformMatch::any, {no, no}), F},
        {"none unknown true", group(PlatformMatch::none, {unknown, yes}), F},
        {"none unknown false", group(PlatformMatch::none, {unknown, no}), U},
        {"none false false", group(PlatformMatch::none, {no, no}), T},
        {"nested", group(PlatformMatch::all, {group(PlatformMatch::none, {no}), group(PlatformMatch::any, {yes, unknown})}), T},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        EXPECT_EQ(show(c2.predicate.matches(c)), show(c2.expected));
    }
}

TEST(ConditionTreeQueries, LookThroughEveryGroup) {
    const auto wrap = [](PlatformMatch m, P inner) { return P::group(m, {PlatformCondition(std::move(inner))}); };
    const P deepAgent = wrap(PlatformMatch::none, wrap(PlatformMatch::any, P::agentIdle(true)));
    EXPECT_TRUE(deepAgent.requiresAgent());
    EXPECT_FALSE(deepAgent.needsNetworks());
    EXPECT_FALSE(deepAgent.needsLocation());
    // The need follows from the kind of predicate, not from whether it can be answered: an empty
    // network name and an unchosen place both evaluate to unknown, yet still ask for their
    // observation.
    EXPECT_TRUE(wrap(PlatformMatch::all, P::nearby("")).needsNetworks());
    EXPECT_TRUE(P::place(std::nullopt).needsLocation());
    EXPECT_FALSE(P::time(0, 1).requiresAgent());

    const P paths = P::group(PlatformMatch::any, {PlatformCondition(P::process("", true)),
                                                  PlatformCondition(P::process("/bin/zsh", false)),
                                                  PlatformCondition(wrap(PlatformMatch::all, P::process("/bin/sh", true)))});
    // The empty path is dropped, the path inside the inner group is found, and the wanted running
    // state makes no difference.
    EXPECT_EQ(paths.processPaths(), (std::set<std::string>{"/bin/sh", "/bin/zsh"}));
    EXPECT_TRUE(P::nearby("x").processPaths().empty());
}

}  // namespace
}  // namespace tovrin
