/*
 * Checks the choice of a Wi-Fi network from the preferences and a snapshot of the surroundings.
 * Rules of the selected set are tried in order, and networks within a rule in order, until a
 * usable one gives a decision to join, wait or stay connected; mode and pause are settled before
 * that. A second form of the decision takes the networks whose passwords are missing and chooses
 * again without them. The helpers build a small set of rules and a fixed clock, so each case
 * states just what differs.
 */
#include <gtest/gtest.h>

#include "TovrinModel/WiFiPolicy.hpp"

namespace tovrin {
namespace {

using P = PlatformPredicate;
using Kind = WiFiDecision::Kind;

// The parsed values are dereferenced unchecked while the constants are initialized, so each
// literal must be a valid UUID.
const Uuid setID = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid r1 = *Uuid::parse("A1111111-1111-4111-8111-111111111111");
const Uuid r2 = *Uuid::parse("A2222222-2222-4222-8222-222222222222");
const Uuid r3 = *Uuid::parse("A3333333-3333-4333-8333-333333333333");

// An `all` group with no members holds, so by default a rule applies without conditions and a case
// need only give its networks.
WiFiRule rule(Uuid id, std::vector<std::string> networks, PlatformPredicate when = P::group(PlatformMatch::all, {}),
              bool enabled = true) {
    return WiFiRule(id, "rule", enabled, PlatformCondition(std::move(when)), std::move(networks));
}

// `usable` is passed as both the verified and the starred set, because a network must be in both
// to be chosen. The single rule set is also the selected one.
WiFiPreferences prefs(WiFiMode mode, std::vector<WiFiRule> rules,
                      std::set<std::string> usable = {"Home", "Office", "Phone", "Cafe"}) {
    return WiFiPreferences(mode, std::nullopt, {WiFiRuleSet(setID, "set", std::move(rules))}, setID, usable, usable);
}

// The clock is fixed at 1000 seconds, which the pause tests count from. Left out, the current
// network, the agent state and the last connection are unknown, not false or empty.
PlatformContext context(std::set<std::string> nearby, std::optional<std::string> current = std::nullopt,
                        std::optional<bool> agentIdle = std::nullopt,
                        std::optional<std::string> lastConnected = std::nullopt) {
    PlatformContext c;
    c.date = ReferenceClock::fromSeconds(1000);
    c.nearby = std::move(nearby);
    c.current = std::move(current);
    c.agentIdle = agentIdle;
    c.lastConnected = std::move(lastConnected);
    return c;
}

TEST(WiFiPolicy, ModeOffAndPauses) {
    WiFiPreferences off = prefs(WiFiMode::off, {rule(r1, {"Home"})});
    off.pausedUntil = ReferenceClock::fromSeconds(5000);
    // With a pause still running and no sets left, the answer must remain `inactive`: mode off is
    // decided before either is looked at.
    off.sets.clear();
    EXPECT_EQ(WiFiPolicy::decision(off, context({"Home"})), WiFiDecision::inactive());

    WiFiPreferences paused = prefs(WiFiMode::force, {rule(r1, {"Home"})});
    // With the selection gone as well, `paused` shows that the pause is checked before the rule
    // set. It ends at 1001, one second after the context's clock.
    paused.selectedID.reset();
    paused.pausedUntil = ReferenceClock::fromSeconds(1001);
    EXPECT_EQ(WiFiPolicy::decision(paused, context({"Home"})), WiFiDecision::paused());
    // The selection is restored because without it the expired pause would lead to `noCandidate`
    // instead of a join.
    paused.selectedID = setID;
    paused.pausedUntil = ReferenceClock::fromSeconds(1000);  // ends exactly now
    EXPECT_EQ(WiFiPolicy::decision(paused, context({"Home"})), WiFiDecision::join(r1, "Home"));
}

TEST(WiFiPolicy, NoSelectedSet) {
    WiFiPreferences p = prefs(WiFiMode::force, {rule(r1, {"Home"})});
    // An id that matches no set behaves like having no rules: it does not fall back to the one set
    // that exists.
    p.selectedID = Uuid::random();
    EXPECT_EQ(WiFiPolicy::decision(p, context({"Home"})), WiFiDecision::noCandidate());
}

TEST(WiFiPolicy, Decisions) {
    // Agent state unknown and no current network, but "Home" was the last one. Rule r1 proposes
    // "Office", which would have to wait; since r3 applies and lists "Home", the lost connection
    // is restored at once by joining "Home" under r3.
    PlatformContext idleUnknownAway = context({"Office", "Home"}, std::nullopt, std::nullopt, "Home");
    PlatformContext excludedCurrent = context({}, "Home");
    // The current network is absent from the scan and excluded as well, yet must still count as
    // connected.
    excludedCurrent.excluded = {"Home"};
    PlatformContext excludedOffice = context({"Office", "Home"});
    excludedOffice.excluded = {"Office"};
    PlatformContext lastNotNearby = context({"Office"}, std::nullopt, false, "Home");

    // Order expresses preference, so a higher listed network displaces the current one. In
    // `waitForAgent`, a switch needs the agents known to be idle; unknown counts as busy. The
    // exception is a lost connection: the last network is rejoined without waiting if it is
    // nearby, usable and listed by an applicable rule. A condition that is false or cannot be
    // evaluated, such as `pluggedIn` without a value, skips the rule.
    const struct {
        const char* name;
        WiFiPreferences preferences;
        PlatformContext context;
        WiFiDecision expected;
    } cases[] = {
        {"force joins the first usable nearby network", prefs(WiFiMode::force, {rule(r1, {"Office", "Home"})}),
         context({"Home", "Office"}), WiFiDecision::join(r1, "Office")},
        {"current network is connected", prefs(WiFiMode::force, {rule(r1, {"Office", "Home"})}),
         context({"Office"}, "Office"), WiFiDecision::connected(r1, "Office")},
        {"current network counts unseen and excluded", prefs(WiFiMode::force, {rule(r1, {"Home"})}), excludedCurrent,
         WiFiDecision::connected(r1, "Home")},
        {"more preferred network beats the current one", prefs(WiFiMode::force, {rule(r1, {"Office", "Home"})}),
         context({"Office", "Home"}, "Home"), WiFiDecision::join(r1, "Office")},
        {"waits while agents work on another network", prefs(WiFiMode::waitForAgent, {rule(r1, {"Office", "Home"})}),
         context({"Office", "Home"}, "Home", false), WiFiDecision::wait(r1, "Office")},
        {"unknown agent state waits", prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"})}),
         context({"Office"}, "Home", std::nullopt), WiFiDecision::wait(r1, "Office")},
        {"idle agents join", prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"})}), context({"Office"}, "Home", true),
         WiFiDecision::join(r1, "Office")},
        {"no current and no last network waits", prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"})}),
         context({"Office"}, std::nullopt, false), WiFiDecision::wait(r1, "Office")},
        {"lost connection rejoins the candidate at once", prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"})}),
         context({"Office"}, std::nullopt, false, "Office"), WiFiDecision::join(r1, "Office")},
        {"lost connection rejoins the last network under a lower rule",
         prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"}), rule(r2, {"Phone"}), rule(r3, {"Home"})}),
         idleUnknownAway, WiFiDecision::join(r3, "Home")},
        {"last network not nearby waits", prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"}), rule(r2, {"Home"})}),
         lastNotNearby, WiFiDecision::wait(r1, "Office")},
        {"last network listed by no applicable rule waits",
         prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"}), rule(r2, {"Home"}, P::agentIdle(true))}),
         context({"Office", "Home"}, std::nullopt, false, "Home"), WiFiDecision::wait(r1, "Office")},
        {"last network not starred waits",
         prefs(WiFiMode::waitForAgent, {rule(r1, {"Office"}), rule(r2, {"Home"})}, {"Office"}),
         context({"Office", "Home"}, std::nullopt, false, "Home"), WiFiDecision::wait(r1, "Office")},
        {"excluded network is skipped", prefs(WiFiMode::force, {rule(r1, {"Office", "Home"})}), excludedOffice,
         WiFiDecision::join(r1, "Home")},
        {"disabled rule is skipped even for the current network",
         prefs(WiFiMode::force, {rule(r1, {"Home"}, P::group(PlatformMatch::all, {}), false), rule(r2, {"Home"})}),
         context({"Home"}, "Home"), WiFiDecision::connected(r2, "Home")},
        {"unknown condition skips the rule",
         prefs(WiFiMode::force, {rule(r1, {"Home"}, P::pluggedIn(true)), rule(r2, {"Home"})}), context({"Home"}, "Home"),
         WiFiDecision::connected(r2, "Home")},
        {"false condition skips the rule", prefs(WiFiMode::force, {rule(r1, {"Home"}, P::nearby("Elsewhere"))}),
         context({"Home"}), WiFiDecision::noCandidate()},
        {"nothing nearby", prefs(WiFiMode::force, {rule(r1, {"Home"})}), context({}), WiFiDecision::noCandidate()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WiFiDecision d = WiFiPolicy::decision(c.preferences, c.context);
        // Kind and network are printed because a wrong result often differs only in one of them,
        // such as a wait instead of a join.
        EXPECT_EQ(d, c.expected) << "got kind " << static_cast<int>(d.kind) << " " << d.network;
    }
}

TEST(WiFiPolicy, OnlyStarredAndVerifiedNetworksAreUsed) {
    // The last two constructor arguments are the verified and the starred names, so each
    // preference below fills just one of them.
    const WiFiRuleSet set(setID, "set", {rule(r1, {"Home"})});
    const WiFiPreferences starredOnly(WiFiMode::force, std::nullopt, {set}, setID, {}, {"Home"});
    const WiFiPreferences verifiedOnly(WiFiMode::force, std::nullopt, {set}, setID, {"Home"}, {});
    for (const auto& p : {starredOnly, verifiedOnly}) {
        EXPECT_EQ(WiFiPolicy::decision(p, context({"Home"})), WiFiDecision::noCandidate());
        // Being connected already earns no exemption: without both marks, the current network is
        // not reported as `connected`.
        EXPECT_EQ(WiFiPolicy::decision(p, context({"Home"}, "Home")), WiFiDecision::noCandidate());
    }
}

TEST(WiFiPolicy, MissingPasswordsDecideAgainWithoutThem) {
    const WiFiPreferences p = prefs(WiFiMode::force, {rule(r1, {"Office", "Home"})});
    // The first choice is "Office", whose password is missing, so the choice is repeated without
    // it and gives "Home". `passwordNeededFor` keeps the name passed over, so the user can be
    // asked for it.
    const auto second = WiFiPolicy::decision(p, context({"Office", "Home"}), {"Office"});
    EXPECT_EQ(second.decision, WiFiDecision::join(r1, "Home"));
    EXPECT_EQ(second.passwordNeededFor, "Office");

    const auto none = WiFiPolicy::decision(p, context({"Office", "Home"}), {"Office", "Home"});
    EXPECT_EQ(none.decision, WiFiDecision::noCandidate());
    // Both are missing, but the network reported is the first choice, not the last one tried.
    EXPECT_EQ(none.passwordNeededFor, "Office");

    // The second choice obeys the same waiting rule: with agents at work on "Phone", "Home" is
    // waited for, not joined.
    const auto waiting = WiFiPolicy::decision(prefs(WiFiMode::waitForAgent, {rule(r1, {"Office", "Home"})}),
                                              context({"Office", "Home"}, "Phone", false), {"Office"});
    EXPECT_EQ(waiting.decision, WiFiDecision::wait(r1, "Home"));
    EXPECT_EQ(waiting.passwordNeededFor, "Office");

    // A connection already in place needs no saved password, so the missing one neither changes
    // the decision nor is reported.
    const auto connected = WiFiPolicy::decision(p, context({"Office"}, "Office"), {"Office"});
    EXPECT_EQ(connected.decision, WiFiDecision::connected(r1, "Office"));
    EXPECT_FALSE(connected.passwordNeededFor);

    // A missing password matters only for the network actually chosen; "Home" is not nearby and
    // does not come up.
    const auto unaffected = WiFiPolicy::decision(p, context({"Office"}), {"Home"});
    EXPECT_EQ(unaffected.decision, WiFiDecision::join(r1, "Office"));
    EXPECT_FALSE(unaffected.passwordNeededFor);
}

TEST(WiFiPolicy, ReconnectRuleTakesTheFirstApplicableRuleListingTheNetwork) {
    // Each rule lists "Home", but r1 requires idle agents while the context says they are busy,
    // and r2 is disabled. That leaves r3, where "Home" being second does not matter, since only
    // its presence in the list counts.
    const WiFiPreferences p = prefs(WiFiMode::waitForAgent,
                                    {rule(r1, {"Home"}, P::agentIdle(true)), rule(r2, {"Home"}, P::group(PlatformMatch::all, {}), false),
                                     rule(r3, {"Office", "Home"})});
    const auto found = WiFiPolicy::reconnectRule("Home", p, p.sets[0], context({"Home"}, std::nullopt, false));
    // Stops the test here if no rule was found, because the next line dereferences the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, r3);
    // Reconnecting is stricter than staying connected: an excluded network or one missing from the
    // scan gets no rule, even though r3 lists it.
    PlatformContext excluded = context({"Home"});
    excluded.excluded = {"Home"};
    EXPECT_FALSE(WiFiPolicy::reconnectRule("Home", p, p.sets[0], excluded));
    EXPECT_FALSE(WiFiPolicy::reconnectRule("Home", p, p.sets[0], context({})));
}

TEST(WiFiDecision, EqualityIgnoresPayloadOfCasesWithoutOne) {
    EXPECT_EQ(WiFiDecision::paused(), WiFiDecision::paused());
    // Kind, rule and network each take part in the comparison; the three checks change one of them
    // at a time.
    EXPECT_NE(WiFiDecision::join(r1, "a"), WiFiDecision::wait(r1, "a"));
    EXPECT_NE(WiFiDecision::join(r1, "a"), WiFiDecision::join(r2, "a"));
    EXPECT_NE(WiFiDecision::join(r1, "a"), WiFiDecision::join(r1, "b"));
}

}  // namespace
}  // namespace tovrin
