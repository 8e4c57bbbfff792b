#include <gtest/gtest.h>

#include "TovrinModel/PlatformPreferences.hpp"
#include "TovrinModel/PlatformScene.hpp"

namespace tovrin {
namespace {

using P = PlatformPredicate;
using Kind = WiFiDecision::Kind;

// Against a default context: true, false and unknown conditions.
const P holds = P::group(PlatformMatch::all, {});
const P fails = P::group(PlatformMatch::any, {});
const P unknown = P::pluggedIn(true);

const Uuid setA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid setB = *Uuid::parse("22222222-2222-4222-8222-222222222222");

PlatformScene scene(const char* name, P when, std::optional<Uuid> ruleSet = std::nullopt, bool keepAwake = false,
                    bool enabled = true, WiFiMode mode = WiFiMode::waitForAgent) {
    PlatformScene s(name, ruleSet);
    s.condition = PlatformCondition(std::move(when));
    s.keepAwake = keepAwake;
    s.enabled = enabled;
    s.wifiMode = mode;
    return s;
}

std::set<Uuid> ids(std::initializer_list<const PlatformScene*> scenes) {
    std::set<Uuid> out;
    for (const auto* s : scenes) out.insert(s->id);
    return out;
}

const PlatformContext now{};

TEST(SceneResolution, NoScenesOrOnlyDisabledOnesResolveEmpty) {
    EXPECT_EQ(SceneResolution({}, now, SceneResolution()), SceneResolution());
    const auto off = scene("off", holds, setA, true, false);
    const SceneResolution r({off}, now, SceneResolution());
    EXPECT_EQ(r, SceneResolution());
    EXPECT_FALSE(r.retains(SceneNetworkChoice{off.id, "Home"}, {off}));
}

TEST(SceneResolution, UnknownScenesHoldTheirPreviousRole) {
    const auto a = scene("a", unknown, std::nullopt, true);
    const auto b = scene("b", holds, std::nullopt, true);
    const auto c = scene("c", fails, setA, true);

    const SceneResolution first({a, b, c}, now, SceneResolution());
    EXPECT_EQ(first.active(), ids({&b}));
    EXPECT_EQ(first.unknown(), ids({&a}));
    EXPECT_EQ(first.wakeSources(), ids({&b}));
    EXPECT_FALSE(first.wifiScene());

    // a was active and a wake source while true; it keeps both while unknown.
    auto aTrue = a;
    aTrue.condition = PlatformCondition(holds);
    const SceneResolution seen({aTrue, b}, now, SceneResolution());
    const SceneResolution again({a, b}, now, seen);
    EXPECT_EQ(again.active(), ids({&a, &b}));
    EXPECT_EQ(again.unknown(), ids({&a}));
    EXPECT_EQ(again.wakeSources(), ids({&a, &b}));
    const SceneResolution stillUnknown({a, b}, now, again);
    EXPECT_EQ(stillUnknown, again);

    // Turning false, or being disabled, ends it.
    auto aFalse = a;
    aFalse.condition = PlatformCondition(fails);
    const SceneResolution ended({aFalse, b}, now, again);
    EXPECT_EQ(ended.active(), ids({&b}));
    auto aDisabled = a;
    aDisabled.enabled = false;
    const SceneResolution disabled({aDisabled, b}, now, again);
    EXPECT_EQ(disabled.active(), ids({&b}));
    EXPECT_TRUE(disabled.unknown().empty());
}

TEST(SceneResolution, KeepAwakeSwitchedOnWhileUnknownWaitsForTrue) {
    auto a = scene("a", holds);
    const SceneResolution seen({a}, now, SceneResolution());
    EXPECT_TRUE(seen.wakeSources().empty());
    a.condition = PlatformCondition(unknown);
    a.keepAwake = true;
    const SceneResolution unknownNow({a}, now, seen);
    EXPECT_EQ(unknownNow.active(), ids({&a}));
    EXPECT_TRUE(unknownNow.wakeSources().empty());
    a.condition = PlatformCondition(holds);
    EXPECT_EQ(SceneResolution({a}, now, unknownNow).wakeSources(), ids({&a}));
}

TEST(SceneResolution, WifiSceneIsTheFirstActiveSceneWithARuleSet) {
    const auto noSet = scene("no set", holds);
    const auto first = scene("first", holds, setA);
    const auto second = scene("second", holds, setB);
    const auto inactive = scene("inactive", fails, setB);
    EXPECT_EQ(SceneResolution({noSet, first, second}, now, SceneResolution()).wifiScene(), first.id);
    EXPECT_EQ(SceneResolution({inactive, noSet, second, first}, now, SceneResolution()).wifiScene(), second.id);

    // An unknown scene that applied before can still be the Wi-Fi scene.
    const auto was = scene("was", unknown, setA);
    auto wasTrue = was;
    wasTrue.condition = PlatformCondition(holds);
    const SceneResolution before({wasTrue, second}, now, SceneResolution());
    EXPECT_EQ(SceneResolution({was, second}, now, before).wifiScene(), was.id);
    EXPECT_EQ(SceneResolution({was, second}, now, SceneResolution()).wifiScene(), second.id);
}

TEST(SceneResolution, WifiPolicyAppliesTheSceneModeAndRuleSet) {
    WiFiPreferences user("Default");
    user.mode = WiFiMode::force;
    user.pausedUntil = ReferenceClock::fromSeconds(5);
    auto s = scene("s", holds, setB, false, true, WiFiMode::off);
    const SceneResolution r({s}, now, SceneResolution());

    const WiFiPreferences effective = r.wifiPolicy(user, {s});
    EXPECT_EQ(effective.mode, WiFiMode::off);
    EXPECT_EQ(effective.selectedID, setB);
    EXPECT_EQ(effective.pausedUntil, user.pausedUntil);
    EXPECT_EQ(effective.sets, user.sets);

    EXPECT_EQ(r.wifiPolicy(user, {}), user);  // the scene was removed since
    s.ruleSet.reset();
    EXPECT_EQ(r.wifiPolicy(user, {s}).selectedID, std::nullopt);
    EXPECT_EQ(SceneResolution().wifiPolicy(user, {s}), user);
}

TEST(SceneResolution, NetworkSelection) {
    const Uuid rule = *Uuid::parse("A1111111-1111-4111-8111-111111111111");
    WiFiPreferences user(WiFiMode::off, std::nullopt,
                         {WiFiRuleSet(setA, "a", {WiFiRule(rule, "r", true, defaultCondition(), {"Office", "Home"})})},
                         std::nullopt, {"Office", "Home"}, {"Office", "Home"});
    PlatformContext there;
    there.nearby = {"Office", "Home"};
    const auto s = scene("work", holds, setA, false, true, WiFiMode::force);
    PlatformPreferences platform(false);
    platform.scenes = {s};
    const SceneResolution r({s}, there, SceneResolution());

    const auto chosen = r.networkSelection(user, platform, there, {"Office"});
    EXPECT_EQ(chosen.decision, WiFiDecision::join(rule, "Home"));
    EXPECT_EQ(chosen.passwordNeededFor, "Office");

    // A retained manual choice pauses, even with the mode in force off.
    auto manual = platform;
    manual.manualNetwork = SceneNetworkChoice{s.id, "Home"};
    auto offScene = s;
    offScene.wifiMode = WiFiMode::off;
    manual.scenes = {offScene};
    EXPECT_EQ(r.networkSelection(user, manual, there, {}).decision, WiFiDecision::paused());

    // Without any scene the user's own preferences decide.
    EXPECT_EQ(SceneResolution().networkSelection(user, PlatformPreferences(false), there, {}).decision,
              WiFiDecision::inactive());

    // A Wi-Fi scene active only because it was before pauses the decision.
    auto unsure = s;
    unsure.condition = PlatformCondition(unknown);
    platform.scenes = {unsure};
    const SceneResolution held({unsure}, there, r);
    ASSERT_EQ(held.wifiScene(), s.id);
    EXPECT_EQ(held.networkSelection(user, platform, there, {}).decision, WiFiDecision::paused());
    EXPECT_EQ(held.wifiPolicy(user, platform.scenes).mode, WiFiMode::force);
}

TEST(SceneResolution, RetainsAChoiceWhileItsSceneQualifies) {
    const auto s = scene("s", holds, setA);
    const auto noSet = scene("no set", holds);
    const SceneResolution r({s, noSet}, now, SceneResolution());
    const SceneNetworkChoice choice{s.id, "Anything"};
    EXPECT_TRUE(r.retains(choice, {s, noSet}));
    EXPECT_FALSE(r.retains(SceneNetworkChoice{noSet.id, "x"}, {s, noSet}));
    EXPECT_FALSE(r.retains(choice, {noSet}));
    auto disabled = s;
    disabled.enabled = false;
    EXPECT_FALSE(r.retains(choice, {disabled}));
    // Unknown and not active counts as well.
    const auto unsure = scene("unsure", unknown, setA);
    const SceneResolution u({unsure}, now, SceneResolution());
    EXPECT_TRUE(u.active().empty());
    EXPECT_TRUE(u.retains(SceneNetworkChoice{unsure.id, "x"}, {unsure}));
    EXPECT_FALSE(SceneResolution({scene("x", fails, setA)}, now, SceneResolution())
                     .retains(SceneNetworkChoice{unsure.id, "x"}, {unsure}));
}

TEST(PlatformSceneJson, RoundTripAndRefusals) {
    const std::string text =
        R"({"id":"55555555-5555-4555-8555-555555555555","name":"Office","enabled":true,)"
        R"("condition":{"id":"66666666-6666-4666-8666-666666666666","predicate":{"group":{"_0":"all","_1":[]}}},)"
        R"("ruleSet":"11111111-1111-4111-8111-111111111111","wifiMode":"force","keepAwake":true})";
    const auto s = coding::fromJson<PlatformScene>(coding::Json::parse(text));
    EXPECT_EQ(s.ruleSet, setA);
    EXPECT_EQ(s.wifiMode, WiFiMode::force);
    EXPECT_EQ(coding::dumpDocument(toJson(s)), text);

    auto withoutRuleSet = coding::Json::parse(text);
    withoutRuleSet.erase("ruleSet");
    EXPECT_FALSE(coding::fromJson<PlatformScene>(withoutRuleSet).ruleSet);
    EXPECT_EQ(coding::dumpDocument(toJson(coding::fromJson<PlatformScene>(withoutRuleSet))), withoutRuleSet.dump());

    for (const char* key : {"id", "name", "enabled", "condition", "wifiMode", "keepAwake"}) {
        SCOPED_TRACE(key);
        auto broken = coding::Json::parse(text);
        broken.erase(key);
        EXPECT_THROW(coding::fromJson<PlatformScene>(broken), coding::DecodingError);
    }
    auto badMode = coding::Json::parse(text);
    badMode["wifiMode"] = "sometimes";
    EXPECT_THROW(coding::fromJson<PlatformScene>(badMode), coding::DecodingError);

    const SceneNetworkChoice choice{setA, "Home"};
    EXPECT_EQ(coding::dumpDocument(toJson(choice)), R"({"scene":"11111111-1111-4111-8111-111111111111","network":"Home"})");
    EXPECT_EQ(coding::fromJson<SceneNetworkChoice>(toJson(choice)), choice);
    EXPECT_THROW(coding::fromJson<SceneNetworkChoice>(coding::Json::parse(R"({"scene":"11111111-1111-4111-8111-111111111111"})")),
                 coding::DecodingError);
}

TEST(PlatformScene, NewSceneDefaults) {
    const PlatformScene s("Evening", setB);
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.keepAwake);
    EXPECT_EQ(s.wifiMode, WiFiMode::waitForAgent);
    EXPECT_EQ(s.ruleSet, setB);
    EXPECT_EQ(s.condition.predicate, P::group(PlatformMatch::all, {}));
}

}  // namespace
}  // namespace tovrin
