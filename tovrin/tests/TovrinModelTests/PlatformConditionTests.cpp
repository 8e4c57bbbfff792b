/*
 * Pins down the JSON form of conditions and predicates, along with their equality and the text
 * form of match kinds and UUIDs. Predicates go through encode and decode, which add the step to
 * and from text around toJson and fromJson, so the comparisons also cover key order and number
 * format. Some tables hold text that must survive unchanged, others text that is read leniently,
 * and others text that must be refused with a given kind of error. The last tests cover the parts
 * the format relies on: ids, sets, ordered groups and raw values.
 */
#include <gtest/gtest.h>

#include <string>

#include "TovrinModel/PlatformCondition.hpp"

namespace tovrin {
namespace {

using coding::DecodingError;
using coding::Json;
using P = PlatformPredicate;

std::string encode(const PlatformPredicate& p) { return coding::dumpDocument(toJson(p)); }

PlatformPredicate decode(const std::string& text) { return coding::fromJson<PlatformPredicate>(Json::parse(text)); }

// The documented example objects are read and written back byte for byte.
TEST(PlatformConditionJson, ExampleObjectsRoundTripByteForByte) {
    // An unset place is written as an empty object, with no _0 key at all, and a whole-number
    // radius is written without a decimal point.
    const std::string examples[] = {
        R"({"time":{"start":540,"end":750}})",
        R"({"weekdays":{"_0":[2,3,4,5,6]}})",
        R"({"pluggedIn":{"_0":true}})",
        R"({"agentIdle":{"_0":true}})",
        R"({"place":{"_0":{"latitude":48.85,"longitude":2.35,"radius":250}}})",
        R"({"place":{}})",
        R"({"group":{"_0":"any","_1":[]}})",
    };
    for (const auto& text : examples) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encode(decode(text)), text);
    }
}

TEST(PlatformConditionJson, EveryCaseEncodesItsPayloadKeys) {
    // Cases with labelled values use the labels as keys, the others use _0. Times outside the day,
    // such as -5 and 2000, are written as they are and not clamped.
    const struct {
        PlatformPredicate predicate;
        const char* json;
    } cases[] = {
        {P::nearby("Office"), R"({"nearby":{"_0":"Office"}})"},
        {P::pluggedIn(false), R"({"pluggedIn":{"_0":false}})"},
        {P::display("DELL U2720Q"), R"({"display":{"_0":"DELL U2720Q"}})"},
        {P::application("com.apple.Music", true), R"({"application":{"identifier":"com.apple.Music","running":true}})"},
        {P::process("/bin/zsh", false), R"({"process":{"path":"/bin/zsh","running":false}})"},
        {P::agentIdle(false), R"({"agentIdle":{"_0":false}})"},
        {P::place(PlatformPlace{1.5, -2.25, 10, "Home"}),
         R"({"place":{"_0":{"latitude":1.5,"longitude":-2.25,"radius":10,"name":"Home"}}})"},
        {P::time(-5, 2000), R"({"time":{"start":-5,"end":2000}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(encode(c.predicate), c.json);
        // The reverse direction shows that no value was lost, which equal text alone would not.
        EXPECT_EQ(decode(c.json), c.predicate);
    }
}

TEST(PlatformConditionJson, NestedTreeRoundTripsWithEveryId) {
    // The tree is built from the leaves up, since a group takes its members by value. Following
    // first members down from the root gives middle, inner and leafA, the path the checks below
    // walk.
    const PlatformCondition leafA(P::time(540, 750));
    const PlatformCondition leafB(P::weekdays({7, 1}));
    const PlatformCondition inner(P::group(PlatformMatch::none, {leafA, PlatformCondition(P::place(std::nullopt))}));
    const PlatformCondition middle(P::group(PlatformMatch::any, {inner, leafB}));
    const PlatformCondition root(P::group(PlatformMatch::all, {middle, PlatformCondition(P::nearby(""))}));

    const Json json = toJson(root);
    // Goes through text and not just the Json value, so ids and nesting have to survive being
    // printed and parsed.
    const auto back = coding::fromJson<PlatformCondition>(Json::parse(json.dump()));
    EXPECT_EQ(back, root);
    // Equality above already covers the ids; these steps name the level that lost one. std::get
    // throws if a level is not a group, and at(0) throws if it came back empty.
    const auto& level1 = std::get<P::Group>(back.predicate.value()).conditions.at(0);
    const auto& level2 = std::get<P::Group>(level1.predicate.value()).conditions.at(0);
    const auto& level3 = std::get<P::Group>(level2.predicate.value()).conditions.at(0);
    EXPECT_EQ(level1.id, middle.id);
    EXPECT_EQ(level2.id, inner.id);
    EXPECT_EQ(level3.id, leafA.id);
}

TEST(PlatformConditionJson, ConditionIdIsWrittenInUpperCaseAndReadInEitherCase) {
    const auto id = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    const PlatformCondition condition(id, P::agentIdle(true));
    EXPECT_EQ(coding::dumpDocument(toJson(condition)),
              R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","predicate":{"agentIdle":{"_0":true}}})");
    // Reads the lower-case id although the writer produces upper case, and gets an equal
    // condition: the case of the text is not part of the id.
    const auto back = coding::fromJson<PlatformCondition>(
        Json::parse(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","predicate":{"agentIdle":{"_0":true}}})"));
    EXPECT_EQ(back, condition);
}

TEST(PlatformConditionJson, LenientReadings) {
    // A null place or name reads as a missing one. Days may be repeated or out of order because
    // they end up in a set, so [2,2,3] equals {2, 3}. Extra keys are ignored both beside the case
    // key and inside its payload. Times outside the day are kept.
    const struct {
        const char* json;
        PlatformPredicate expected;
    } cases[] = {
        {R"({"place":{"_0":null}})", P::place(std::nullopt)},
        {R"({"weekdays":{"_0":[2,2,3]}})", P::weekdays({2, 3})},
        {R"({"weekdays":{"_0":[6,2]}})", P::weekdays({2, 6})},
        {R"({"nearby":{"_0":"Cafe"},"comment":"x"})", P::nearby("Cafe")},
        {R"({"nearby":{"_0":"Cafe","extra":1}})", P::nearby("Cafe")},
        {R"({"time":{"start":-30,"end":99999}})", P::time(-30, 99999)},
        {R"({"nearby":{"_0":""}})", P::nearby("")},
        {R"({"group":{"_0":"any","_1":[]}})", P::group(PlatformMatch::any, {})},
        {R"({"place":{"_0":{"latitude":1,"longitude":2,"radius":3,"name":null}}})",
         P::place(PlatformPlace{1, 2, 3, std::nullopt})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decode(c.json), c.expected);
    }
}

TEST(PlatformConditionJson, Refusals) {
    // The kind tells what went wrong. An absent key is keyNotFound, and null where a string is
    // needed is valueNotFound. A value of the wrong JSON type is typeMismatch, so 1 does not pass
    // for true and "540" does not pass for a number. A value of the right type but unusable
    // content is dataCorrupted: 540.5 for a whole minute, an unlisted match word or a malformed
    // id.
    const struct {
        const char* json;
        DecodingError::Kind kind;
    } cases[] = {
        {R"({"time":{"start":540}})", DecodingError::Kind::keyNotFound},
        {R"({"time":{"start":540.5,"end":750}})", DecodingError::Kind::dataCorrupted},
        {R"({"time":{"start":"540","end":750}})", DecodingError::Kind::typeMismatch},
        {R"({"pluggedIn":{"_0":1}})", DecodingError::Kind::typeMismatch},
        {R"({"place":{"_0":{"latitude":1,"longitude":2}}})", DecodingError::Kind::keyNotFound},
        {R"({"group":{"_0":"some","_1":[]}})", DecodingError::Kind::dataCorrupted},
        {R"({"group":{"_0":"all"}})", DecodingError::Kind::keyNotFound},
        {R"({"group":{"_0":"all","_1":[{"id":"nope","predicate":{"agentIdle":{"_0":true}}}]}})",
         DecodingError::Kind::dataCorrupted},
        {R"({"group":{"_0":"all","_1":[{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","predicate":{}}]}})",
         DecodingError::Kind::typeMismatch},
        {R"({"weekdays":{"_0":[2,"3"]}})", DecodingError::Kind::typeMismatch},
        {R"({"nearby":"Cafe"})", DecodingError::Kind::typeMismatch},
        {R"({"nearby":{"_0":null}})", DecodingError::Kind::valueNotFound},
        {R"([])", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            decode(c.json);
            // Reached when decode returns normally; without it, input that is wrongly accepted
            // would pass unnoticed. It does not stop the loop, so the remaining rows still run.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

TEST(PlatformConditionJson, CaseKeyCountMustBeOne) {
    // Two cases, none, and one unlisted name are refused alike. Unlisted keys are left out of the
    // count, which is why "comment" beside "nearby" was accepted in the lenient table while
    // "other" alone counts as zero.
    for (const char* json : {R"({"nearby":{"_0":"a"},"display":{"_0":"b"}})", R"({})", R"({"other":{"_0":1}})"}) {
        SCOPED_TRACE(json);
        try {
            decode(json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
}

TEST(PlatformConditionJson, ConditionNeedsIdAndPredicate) {
    // The first text lacks the id, the second lacks the predicate, and the third has an id whose
    // last group is 11 digits long instead of 12.
    for (const char* json : {R"({"predicate":{"agentIdle":{"_0":true}}})",
                             R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
                             R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C","predicate":{"agentIdle":{"_0":true}}})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(coding::fromJson<PlatformCondition>(Json::parse(json)), DecodingError);
    }
}

TEST(PlatformConditionJson, NonFiniteCoordinatesCannotBeEncoded) {
    const PlatformPredicate p = P::place(PlatformPlace{std::nan(""), 0, 10, std::nullopt});
    // JSON has no number for NaN, so the refusal comes from toJson itself, before any text is
    // made.
    EXPECT_THROW(toJson(p), coding::EncodingError);
}

TEST(PlatformConditionEquality, ComparesIdsTreesAndSets) {
    const PlatformCondition a(P::weekdays({2, 3}));
    const PlatformCondition b(P::weekdays({2, 3}));
    EXPECT_NE(a, b);  // different ids
    // Weekdays are a set, so the order they are given in does not matter, unlike the members of a
    // group below.
    EXPECT_EQ(P::weekdays({2, 3}), P::weekdays({3, 2}));
    EXPECT_NE(P::nearby("a"), P::display("a"));
    EXPECT_EQ(P::place(std::nullopt), P::place(std::nullopt));
    EXPECT_NE(P::place(PlatformPlace{1, 2, 3, std::nullopt}), P::place(PlatformPlace{1, 2, 3, "x"}));
    // The same two conditions in another order make a different group.
    EXPECT_NE(P::group(PlatformMatch::all, {a, b}), P::group(PlatformMatch::all, {b, a}));
    EXPECT_NE(P::group(PlatformMatch::all, {a}), P::group(PlatformMatch::any, {a}));
    // Copies of a and b keep their ids and a predicate has no id of its own, so two groups built
    // separately from them are equal.
    EXPECT_EQ(P::group(PlatformMatch::all, {a, b}), P::group(PlatformMatch::all, {a, b}));
}

TEST(PlatformMatchRawValues, RoundTripAndRefuseOthers) {
    // The parsed value is an optional, so a word that failed to parse would compare unequal here.
    for (auto m : allPlatformMatches) EXPECT_EQ(platformMatchFromRawValue(rawValue(m)), m);
    EXPECT_EQ(rawValue(PlatformMatch::none), "none");
    // Raw values are matched with case, and the empty string is no match kind.
    EXPECT_FALSE(platformMatchFromRawValue("All"));
    EXPECT_FALSE(platformMatchFromRawValue(""));
}

TEST(UuidText, ParsesOnlyTheCanonicalShape) {
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000"));
    // This has the full 32 hex digits but its hyphens are in the wrong places, so counting digits
    // is not enough to accept it.
    EXPECT_FALSE(Uuid::parse("0000000000000000-0000-0000-00000000"));
    EXPECT_FALSE(Uuid::parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"));
    EXPECT_FALSE(Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430CG"));
    const Uuid fresh = Uuid::random();
    EXPECT_EQ(Uuid::parse(fresh.uuidString()), fresh);
    // After 8 digits, a hyphen, 4 digits and a hyphen, index 14 is the first digit of the third
    // group. It holds the UUID version, which is 4 for random ones.
    EXPECT_EQ(fresh.uuidString()[14], '4');
    EXPECT_NE(Uuid::random(), fresh);
}

}  // namespace
}  // namespace tovrin
