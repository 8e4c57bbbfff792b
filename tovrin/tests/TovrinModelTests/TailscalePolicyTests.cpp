/*
 * Pins down how Tailscale text becomes a decision: mode names are parsed and printed, a JSON
 * status document is decoded into a state, and a mode paired with a state yields an optional
 * action. The tests run from tables, and the two name tests pair a library array with a local one
 * by index, so the order of the enumerators is part of what they fix. No Tailscale client is run;
 * each input is a literal in the test.
 */
#include "TovrinModel/TailscalePolicy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovrin {
namespace {

TEST(TailscaleModeTest, RawValues)
{
    const std::string_view raws[] = {"monitor", "keepOn", "keepOff"};
    // The loop is bounded by the library's array, not by `raws`, so a newly added mode needs its
    // string here too, in the same position; otherwise the index runs past the end of `raws`.
    for (std::size_t i = 0; i < allTailscaleModes.size(); ++i) {
        EXPECT_EQ(rawValue(allTailscaleModes[i]), raws[i]);
        EXPECT_EQ(tailscaleModeFromRawValue(raws[i]), allTailscaleModes[i]);
    }
    // Parsing is exact: a different case, an empty string or a shortened name gives no mode rather
    // than a default one.
    for (std::string_view bad : {"KeepOn", "keepon", "", "off"}) {
        EXPECT_EQ(tailscaleModeFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(TailscaleStateTest, CaseNames)
{
    const std::string_view names[] = {"checking",   "connected",     "disconnected", "connecting",  "offline",
                                      "needsLogin", "needsApproval", "clientClosed", "unavailable", "notInstalled"};
    // As with the modes, `names` must grow and be reordered together with `allTailscaleStates`,
    // since the index is the only link between them.
    for (std::size_t i = 0; i < allTailscaleStates.size(); ++i) {
        EXPECT_EQ(caseName(allTailscaleStates[i]), names[i]);
    }
}

TEST(TailscaleStateTest, DecodesTheStatusDocument)
{
    struct Case {
        const char* json;
        std::optional<TailscaleState> expected;
    };
    // `Online` matters only while the backend is `Running`, and only a literal false turns the
    // result into `offline`; a missing or null `Self` or `Online` counts as connected. Types are
    // checked whatever the backend state, so `Stopped` with `Online` 0 fails instead of giving
    // `disconnected`. An unknown backend string is still a readable document and gives
    // `unavailable`, while a missing or non-string one gives nullopt. Of a repeated key, the last
    // value wins.
    const Case cases[] = {
        {R"({"BackendState":"Running","Self":{"Online":false}})", TailscaleState::offline},
        {R"({"BackendState":"Running","Self":{"Online":true}})", TailscaleState::connected},
        {R"({"BackendState":"Running","Self":{}})", TailscaleState::connected},
        {R"({"BackendState":"Running","Self":{"Online":null}})", TailscaleState::connected},
        {R"({"BackendState":"Running"})", TailscaleState::connected},
        {R"({"BackendState":"Running","Self":null})", TailscaleState::connected},
        {R"({"BackendState":"Stopped","Self":{"Online":true}})", TailscaleState::disconnected},
        {R"({"BackendState":"Starting"})", TailscaleState::connecting},
        {R"({"BackendState":"NeedsLogin"})", TailscaleState::needsLogin},
        {R"({"BackendState":"NeedsMachineAuth"})", TailscaleState::needsApproval},
        {R"({"BackendState":"running"})", TailscaleState::unavailable},
        {R"({"BackendState":"NoState"})", TailscaleState::unavailable},
        {R"({"BackendState":""})", TailscaleState::unavailable},
        // Other keys, as the real tool prints them, are ignored.
        {R"({"Version":"1.76.1","TUN":true,"BackendState":"Running","AuthURL":"","TailscaleIPs":["100.64.0.1"],)"
         R"("Self":{"ID":"n1","HostName":"box","Online":true,"Tags":null},"Health":[],"MagicDNSSuffix":"x"})",
         TailscaleState::connected},
        {R"({"BackendState":"Stopped","BackendState":"Running"})", TailscaleState::connected},
        // Failures: none.
        {R"({"Self":{"Online":true}})", std::nullopt},
        {R"({"BackendState":1})", std::nullopt},
        {R"({"BackendState":null})", std::nullopt},
        {R"({"BackendState":"Running","Self":"me"})", std::nullopt},
        {R"({"BackendState":"Running","Self":[]})", std::nullopt},
        {R"({"BackendState":"Running","Self":{"Online":"false"}})", std::nullopt},
        {R"({"BackendState":"Stopped","Self":{"Online":0}})", std::nullopt},
        {"", std::nullopt},
        {"[]", std::nullopt},
        {R"(["BackendState","Running"])", std::nullopt},
        {"not json", std::nullopt},
        {R"({"BackendState":"Running"} trailing)", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeTailscaleState(c.json), c.expected) << c.json;
    }
}

TEST(TailscaleActionTest, WholeTable)
{
    using S = TailscaleState;
    using A = TailscaleAction;
    // Lists just the pairs that lead to an action. `monitor` has no entry, so it must give none in
    // every state.
    const std::map<std::pair<TailscaleMode, S>, A> acting = {
        {{TailscaleMode::keepOn, S::disconnected}, A::connect},
        {{TailscaleMode::keepOn, S::clientClosed}, A::launch},
        {{TailscaleMode::keepOff, S::connected}, A::disconnect},
        {{TailscaleMode::keepOff, S::connecting}, A::disconnect},
        {{TailscaleMode::keepOff, S::offline}, A::disconnect},
    };
    for (TailscaleMode mode : allTailscaleModes) {
        for (S state : allTailscaleStates) {
            // A pair absent from the map is expected to give nullopt, so the loops also catch an
            // action that appears where none is wanted.
            const auto found = acting.find({mode, state});
            const std::optional<A> expected =
                found == acting.end() ? std::nullopt : std::optional<A>(found->second);
            EXPECT_EQ(action(mode, state), expected) << rawValue(mode) << " in " << caseName(state);
        }
    }
}

}  // namespace
}  // namespace tovrin
