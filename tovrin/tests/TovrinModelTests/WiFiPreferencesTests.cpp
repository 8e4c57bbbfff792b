/*
 * Exercises the Wi-Fi preference record from two sides: the rules of the in-memory object and its
 * JSON form. The model tests build a record, change it through verify and setStar, and read the
 * result back from verified, starred and the rules inside each set. The JSON tests go through
 * coding::encodeDocument and coding::decodeDocument, mostly by way of the decode helper, and
 * compare exact text, exact numbers or a refusal. Network names in verified and starred behave as
 * sets, while rule sets, rules and the networks of a rule keep their order.
 */
#include <gtest/gtest.h>

#include "TovrinModel/WiFiPreferences.hpp"

namespace tovrin {
namespace {

using coding::Json;
using P = PlatformPredicate;

// Fixed ids let the JSON texts below spell them out. Each parse result is dereferenced unchecked
// while the program starts, so the strings must stay well-formed UUIDs.
const Uuid ruleSetA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid ruleSetB = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid ruleA = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid condA = *Uuid::parse("44444444-4444-4444-8444-444444444444");

// Throws the decoding error instead of dereferencing an empty result, so a text that should decode
// but does not fails the calling test with its cause.
WiFiPreferences decode(const std::string& text) {
    auto decoded = coding::decodeDocument<WiFiPreferences>(text);
    if (!decoded) throw decoded.error();
    return *decoded;
}

TEST(WiFiPreferences, FirstStartHasOneSelectedEmptySet) {
    const WiFiPreferences prefs("Default");
    ASSERT_EQ(prefs.sets.size(), 1u);
    ASSERT_NE(prefs.selected(), nullptr);
    EXPECT_EQ(prefs.selected()->name, "Default");
    EXPECT_EQ(prefs.selected()->id, prefs.sets[0].id);
    EXPECT_EQ(prefs.mode, WiFiMode::off);
    // The id is made anew for each record, so the expected text is assembled around it. The
    // comparison also fixes the key order and shows that an empty pausedUntil is left out, not
    // written as null.
    EXPECT_EQ(*coding::encodeDocument(prefs),
              R"({"mode":"off","sets":[{"id":")" + prefs.sets[0].id.uuidString() +
                  R"(","name":"Default","rules":[]}],"selectedID":")" + prefs.sets[0].id.uuidString() +
                  R"(","verified":[],"starred":[]})");
}

TEST(WiFiPreferences, SelectedIsTheFirstSetWithTheId) {
    // Two sets share an id on purpose: the constructor keeps both, and the lookup goes by list
    // order, so "first" hides "second".
    WiFiPreferences prefs(WiFiMode::force, std::nullopt,
                          {WiFiRuleSet(ruleSetA, "first", {}), WiFiRuleSet(ruleSetA, "second", {}), WiFiRuleSet(ruleSetB, "b", {})},
                          ruleSetA, {}, {});
    EXPECT_EQ(prefs.selected()->name, "first");
    prefs.selectedID = ruleSetB;
    EXPECT_EQ(prefs.selected()->name, "b");
    // An id that matches no set gives null just as no id at all does, so callers must check
    // selected() in both cases.
    prefs.selectedID = Uuid::random();
    EXPECT_EQ(prefs.selected(), nullptr);
    prefs.selectedID.reset();
    EXPECT_EQ(prefs.selected(), nullptr);
}

// Each row gives the network to verify, the one connected now, and the expected answer. Two empty
// names are equal yet refused, and case counts. The last row spells the same accented letter as
// one code point (U+00E9) and as e plus a combining accent (U+0301); the bytes differ, but the
// names must still match.
TEST(WiFiPreferences, VerifyOnlyTheConnectedNetwork) {
    const struct {
        const char* name;
        std::string network;
        std::optional<std::string> connected;
        bool answer;
    } cases[] = {
        {"connected", "Home", "Home", true},
        {"empty name", "", "", false},
        {"not connected", "Home", std::nullopt, false},
        {"other network", "Home", "Office", false},
        {"letter case differs", "home", "Home", false},
        {"composed versus decomposed", "Caf\u00E9", "Cafe\u0301", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, so the size checked below can only be 0 or 1 and shows that a
        // refused network was not stored.
        WiFiPreferences prefs("Default");
        EXPECT_EQ(prefs.verify(c.network, c.connected), c.answer);
        EXPECT_EQ(prefs.verified().size(), c.answer ? 1u : 0u);
    }
    WiFiPreferences twice("Default");
    EXPECT_TRUE(twice.verify("Home", "Home"));
    // The answer says that the network is verified, not that it was newly added, so a repeat is
    // still true while the set keeps one entry.
    EXPECT_TRUE(twice.verify("Home", "Home"));
    EXPECT_EQ(twice.verified(), (std::set<std::string>{"Home"}));
}

TEST(WiFiPreferences, StarringNeedsVerification) {
    WiFiPreferences prefs("Default");
    // Starring an unverified network is ignored without any error; the same call takes effect once
    // verify has accepted the name.
    prefs.setStar("Home", true);
    EXPECT_TRUE(prefs.starred().empty());
    prefs.verify("Home", "Home");
    prefs.setStar("Home", true);
    prefs.setStar("Home", true);
    EXPECT_EQ(prefs.starred(), (std::set<std::string>{"Home"}));
}

TEST(WiFiPreferences, UnstarringTakesTheNetworkOutOfEveryRule) {
    // X stands twice in the first rule and once in a rule of another set. Unstarring must remove
    // each occurrence and keep the order of the rest: X, A, X, B becomes A, B.
    WiFiRule r1(Uuid::random(), "r1", true, defaultCondition(), {"X", "A", "X", "B"});
    WiFiRule r2(Uuid::random(), "r2", true, defaultCondition(), {"C", "X"});
    WiFiPreferences prefs(WiFiMode::force, std::nullopt,
                          {WiFiRuleSet(ruleSetA, "a", {r1}), WiFiRuleSet(ruleSetB, "b", {r2})}, ruleSetA, {"X", "A"}, {"X", "A"});
    prefs.setStar("X", false);
    EXPECT_EQ(prefs.starred(), (std::set<std::string>{"A"}));
    // Unstarring does not undo verification, so X can be starred again without being connected.
    EXPECT_EQ(prefs.verified(), (std::set<std::string>{"A", "X"}));
    EXPECT_EQ(prefs.sets[0].rules[0].networks, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(prefs.sets[1].rules[0].networks, (std::vector<std::string>{"C"}));

    // Not starred at all: still removed from the rules.
    prefs.sets[0].rules[0].networks.push_back("Z");
    prefs.setStar("Z", false);
    EXPECT_EQ(prefs.sets[0].rules[0].networks, (std::vector<std::string>{"A", "B"}));
}

TEST(WiFiPreferencesJson, FullRecordRoundTripsByteForByte) {
    // The adjacent literals join into one line without spaces between tokens, as the encoder must
    // write it. The rule lists "Office 5G" before "Office" to show that its order is kept, whereas
    // verified and starred are sets and stand here in sorted order.
    const std::string text =
        R"({"mode":"waitForAgent","pausedUntil":757382400.25,"sets":[{"id":"11111111-1111-4111-8111-111111111111",)"
        R"("name":"Work","rules":[{"id":"33333333-3333-4333-8333-333333333333","name":"Office hours","enabled":false,)"
        R"("condition":{"id":"44444444-4444-4444-8444-444444444444","predicate":{"time":{"start":540,"end":1020}}},)"
        R"("networks":["Office 5G","Office"]}]}],"selectedID":"11111111-1111-4111-8111-111111111111",)"
        R"("verified":["Home","Office","Office 5G"],"starred":["Office"]})";
    const WiFiPreferences prefs = decode(text);
    EXPECT_EQ(prefs.mode, WiFiMode::waitForAgent);
    EXPECT_DOUBLE_EQ(ReferenceClock::seconds(*prefs.pausedUntil), 757382400.25);
    ASSERT_EQ(prefs.sets.at(0).rules.size(), 1u);
    EXPECT_EQ(prefs.sets[0].rules[0], WiFiRule(ruleA, "Office hours", false, PlatformCondition(condA, P::time(540, 1020)),
                                               {"Office 5G", "Office"}));
    EXPECT_EQ(*coding::encodeDocument(prefs), text);
}

// The comparison is exact, so neither the clock conversion nor the number's text may round. A
// clock of whole microseconds would turn 1e-7 into 0. Near 978307200 neighbouring doubles lie
// about 1.2e-7 apart, so the added 0.000001 is only some eight steps and is lost if too few digits
// are printed.
TEST(WiFiPreferencesJson, DatesKeepEveryBitOfTheStoredNumber) {
    for (const double seconds : {0.0, 757382400.123456789, -31622400.5, 1e-7, 978307200.000001}) {
        WiFiPreferences prefs("x");
        prefs.pausedUntil = ReferenceClock::fromSeconds(seconds);
        const auto back = decode(*coding::encodeDocument(prefs));
        EXPECT_EQ(ReferenceClock::seconds(*back.pausedUntil), seconds);
    }
}

TEST(WiFiPreferencesJson, OptionalKeysMayBeAbsentOrNull) {
    // The second text also carries an unknown key, x, which must be ignored rather than refused.
    for (const char* text : {R"({"mode":"off","sets":[],"verified":[],"starred":[]})",
                             R"({"mode":"off","pausedUntil":null,"sets":[],"selectedID":null,"verified":[],"starred":[],"x":1})"}) {
        SCOPED_TRACE(text);
        const auto prefs = decode(text);
        EXPECT_FALSE(prefs.pausedUntil);
        EXPECT_FALSE(prefs.selectedID);
    }
    // Repeated names in a stored list are accepted and collapse into one.
    EXPECT_EQ(decode(R"({"mode":"off","sets":[],"verified":["a","a","b"],"starred":[]})").verified(),
              (std::set<std::string>{"a", "b"}));
}

TEST(WiFiPreferencesJson, RefusalsFailTheWholeRecord) {
    // The faults range from a missing key and a misspelt mode to a wrong type deep inside a rule.
    // None may be repaired or skipped, so one bad rule refuses the whole record. Long texts span
    // several literals; the comma alone ends a case.
    const char* cases[] = {
        R"({"mode":"off","sets":[],"starred":[]})",
        R"({"mode":"auto","sets":[],"verified":[],"starred":[]})",
        R"({"mode":"Off","sets":[],"verified":[],"starred":[]})",
        R"({"mode":"off","pausedUntil":"soon","sets":[],"verified":[],"starred":[]})",
        R"({"mode":"off","sets":[],"selectedID":"not-a-uuid","verified":[],"starred":[]})",
        R"({"mode":"off","sets":[{"id":"11111111-1111-4111-8111-111111111111","name":"x"}],"verified":[],"starred":[]})",
        R"({"mode":"off","sets":[{"id":"11111111-1111-4111-8111-111111111111","name":"x","rules":[)"
        R"({"id":"33333333-3333-4333-8333-333333333333","name":"r","enabled":true,)"
        R"("condition":{"id":"44444444-4444-4444-8444-444444444444","predicate":{"time":{"start":1}}},"networks":[]}]}],)"
        R"("verified":[],"starred":[]})",
        R"({"mode":"off","sets":[{"id":"11111111-1111-4111-8111-111111111111","name":"x","rules":[)"
        R"({"id":"33333333-3333-4333-8333-333333333333","name":"r","enabled":"yes",)"
        R"("condition":{"id":"44444444-4444-4444-8444-444444444444","predicate":{"agentIdle":{"_0":true}}},"networks":[]}]}],)"
        R"("verified":[],"starred":[]})",
        R"({"mode":"off","sets":[],"verified":[1],"starred":[]})",
        R"(not json)",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(coding::decodeDocument<WiFiPreferences>(text).has_value());
    }
}

TEST(WiFiPreferences, EqualityTreatsNetworkSetsAsSetsAndRuleSetsAsLists) {
    const WiFiRuleSet a(ruleSetA, "a", {}), b(ruleSetB, "b", {});
    const WiFiPreferences one(WiFiMode::off, std::nullopt, {a, b}, std::nullopt, {"x", "y"}, {"y", "x"});
    // The text leaves out selectedID, which must equal the nullopt given to the other record.
    const auto starredReordered = decode(R"({"mode":"off","sets":[{"id":")" + ruleSetA.uuidString() +
                                         R"(","name":"a","rules":[]},{"id":")" + ruleSetB.uuidString() +
                                         R"(","name":"b","rules":[]}],"verified":["y","x"],"starred":["x","y"]})");
    EXPECT_EQ(one, starredReordered);
    // Only the order of the two rule sets differs here, and that alone must make the records
    // unequal.
    const WiFiPreferences swapped(WiFiMode::off, std::nullopt, {b, a}, std::nullopt, {"x", "y"}, {"x", "y"});
    EXPECT_NE(one, swapped);
}

TEST(WiFiMode, RawValues) {
    // Each mode must survive the trip to its stored word and back; the lookup is case-sensitive,
    // as the last check shows.
    for (auto m : allWiFiModes) EXPECT_EQ(wifiModeFromRawValue(rawValue(m)), m);
    EXPECT_EQ(rawValue(WiFiMode::waitForAgent), "waitForAgent");
    EXPECT_FALSE(wifiModeFromRawValue("waitforagent"));
}

TEST(WiFiRule, NewRecordsStartEmptyAndEnabled) {
    const WiFiRule rule("Morning");
    EXPECT_TRUE(rule.enabled);
    EXPECT_TRUE(rule.networks.empty());
    // A new rule's condition is an "all" group without members. Its id is generated, so two rules
    // with the same name remain distinct.
    EXPECT_EQ(rule.condition.predicate, P::group(PlatformMatch::all, {}));
    EXPECT_NE(WiFiRule("Morning").id, rule.id);
    EXPECT_TRUE(WiFiRuleSet("Set").rules.empty());
}

}  // namespace
}  // namespace tovrin
