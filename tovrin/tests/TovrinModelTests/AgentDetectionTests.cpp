/*
 * Checks how decode turns the watcher's JSON text into a set of activities, and how providers map
 * to their raw and display names. The helpers session and document build well-formed text in which
 * only key, provider and status vary, while malformed input is mostly written out by hand. Two
 * outcomes are kept apart throughout: a well-formed session that does not count is left out
 * quietly, whereas a part of the wrong shape makes the whole decode fail with a message.
 */
#include "TovrinModel/AgentDetection.hpp"

#include <gtest/gtest.h>

namespace tovrin::AgentDetection {
namespace {

// A session object shaped like the watcher's compact form.
std::string session(std::string_view key, std::string_view provider, std::string_view status)
{
    // The three arguments are pasted in without JSON escaping, so they must not contain quotes,
    // backslashes or control characters. The other fields are fixed filler.
    return std::string(R"({"agentKind":"root","canOpen":true,"canRename":false,"canStop":true,"id":"x",)") +
           R"("kind":"interactive","pid":4242,"projectPath":"/home/me/project","provider":")" + std::string(provider) +
           R"(","sessionKey":")" + std::string(key) + R"(","sessionName":"project","status":")" +
           std::string(status) + R"(","surface":"cli"})";
}

std::string document(std::initializer_list<std::string> sessions)
{
    std::string text = R"({"diagnostics":{"claudeProcessesFound":1,"fdaLikelyNeeded":false,)"
                       R"("hiddenClaudeSessions":0,"processesWithCwd":1},"sessions":[)";
    bool first = true;
    for (const auto& s : sessions) {
        // The comma goes before each session except the first, so an empty list gives a valid
        // empty array.
        text += first ? "" : ",";
        text += s;
        first = false;
    }
    // The final newline is whitespace after the document, and decode has to accept it, unlike the
    // second object in the trailing content case further down.
    return text + "]}\n";
}

TEST(AgentProviderTest, RawValuesAndDisplayNamesInOrder)
{
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"claudeCode", "Claude Code"}, {"codex", "Codex"}, {"cursor", "Cursor Agent"}, {"pi", "Pi"}};
    // Stops the test on a length mismatch, because the loop indexes both lists together and would
    // read past the shorter one.
    ASSERT_EQ(allProviders.size(), std::size(expected));
    for (std::size_t i = 0; i < allProviders.size(); ++i) {
        EXPECT_EQ(rawValue(allProviders[i]), expected[i].first);
        EXPECT_EQ(displayName(allProviders[i]), expected[i].second);
        EXPECT_EQ(providerFromRawValue(expected[i].first), allProviders[i]);
    }
    // Matching is exact: a display name, a shortened name and the empty text are all refused. So
    // is opencode, although the sessions below may carry it as their provider.
    for (std::string_view bad : {"opencode", "Codex", "claude", ""}) {
        EXPECT_EQ(providerFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(AgentDetectionTest, WhichSessionsCount)
{
    struct Case {
        const char* name;
        std::string session;
        // An empty value means that the session decodes without error but adds nothing to the set.
        std::optional<Activity> expected;
    };
    // A session counts when its status is exactly Working or NeedsAttention, its provider is a
    // known one, and its key starts with that provider's raw value and a colon. Nothing need
    // follow the colon, so "codex:" counts and "codex" does not. "claudeCodeX:1" fails for
    // claudeCode because an X stands where the colon has to be.
    const Case cases[] = {
        {"codex working", session("codex:019a", "codex", "Working"), Activity{"codex:019a", Provider::codex}},
        {"claude needs attention", session("claudeCode:abc", "claudeCode", "NeedsAttention"),
         Activity{"claudeCode:abc", Provider::claudeCode}},
        {"cursor working", session("cursor:c1", "cursor", "Working"), Activity{"cursor:c1", Provider::cursor}},
        {"pi working", session("pi:p1", "pi", "Working"), Activity{"pi:p1", Provider::pi}},
        {"empty id", session("codex:", "codex", "Working"), Activity{"codex:", Provider::codex}},
        {"opencode never counts", session("opencode:o1", "opencode", "Working"), std::nullopt},
        {"waiting for input", session("codex:1", "codex", "WaitingForInput"), std::nullopt},
        {"connecting", session("codex:1", "codex", "Connecting"), std::nullopt},
        {"status in lower case", session("codex:1", "codex", "working"), std::nullopt},
        {"status with a trailing blank", session("codex:1", "codex", "NeedsAttention "), std::nullopt},
        {"provider with a capital", session("Codex:1", "Codex", "Working"), std::nullopt},
        {"key of another provider", session("claudeCode:1", "codex", "Working"), std::nullopt},
        {"key without the colon", session("codex1", "codex", "Working"), std::nullopt},
        {"key that is only the provider", session("codex", "codex", "Working"), std::nullopt},
        {"key prefix of a longer provider name", session("claudeCodeX:1", "claudeCode", "Working"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode(document({c.session}));
        // Rows that expect no activity must still decode successfully, so skipping a session is
        // never reported as an error.
        ASSERT_TRUE(result) << result.error().message;
        Activities expected;
        if (c.expected) {
            expected.insert(*c.expected);
        }
        EXPECT_EQ(*result, expected);
    }
}

TEST(AgentDetectionTest, ADocumentOfManySessionsGivesASetOfTheWorkingOnes)
{
    // Five sessions leave two activities: the codex one is waiting, opencode is not a known
    // provider even with a status that counts, and the repeated claudeCode:a merges with the
    // first.
    const auto result = decode(document({
        session("claudeCode:a", "claudeCode", "Working"),
        session("codex:b", "codex", "WaitingForInput"),
        session("opencode:c", "opencode", "NeedsAttention"),
        session("pi:d", "pi", "NeedsAttention"),
        session("claudeCode:a", "claudeCode", "Working"),  // the same session twice
    }));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (Activities{{"claudeCode:a", Provider::claudeCode}, {"pi:d", Provider::pi}}));

    EXPECT_EQ(decode(document({})).value(), Activities{});
    // The diagnostics object may be absent, while the sessions array may be empty but not missing.
    EXPECT_EQ(decode(R"({"sessions":[]})").value(), Activities{});
}

TEST(AgentDetectionTest, OnlyTheThreeKeysAreReadAndTheLastOfARepeatedKeyCounts)
{
    // Extra keys of every type, a teammate object, an unknown top-level key.
    const auto result = decode(R"({"sessions":[{"status":"Working","provider":"cursor","sessionKey":"cursor:z",)"
                               R"("teammate":{"agentName":"a","leadSessionId":"l","teamName":"t"},"pid":null,)"
                               R"("extra":[1,{"x":null}]}],"future":{"anything":true}})");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (Activities{{"cursor:z", Provider::cursor}}));

    // The status is Working first and Connecting last. Reading the first value would yield
    // codex:1, so an empty set shows that the last one decides.
    const auto repeated =
        decode(R"({"sessions":[{"sessionKey":"codex:1","provider":"codex","status":"Working","status":"Connecting"}]})");
    ASSERT_TRUE(repeated);
    EXPECT_TRUE(repeated->empty());
}

TEST(AgentDetectionTest, AnyMalformedPartFailsTheWholeDocument)
{
    // This session would count on its own. Placing it next to a broken one shows that decode
    // returns an error and not the part it could read.
    const std::string good = session("codex:1", "codex", "Working");
    // Cutting at 60 characters ends inside the word false in diagnostics, before sessions begins.
    // The unknown provider without a status would not count anyway, yet it still fails, so the
    // shape of a session matters even where its provider would rule it out. The UTF-8 row uses an
    // ordinary literal because a raw string would not turn \xff into a byte.
    const std::pair<const char*, std::string> cases[] = {
        {"empty input", ""},
        {"not JSON", "sessions"},
        {"truncated", document({good}).substr(0, 60)},
        {"trailing content", document({good}) + "{}"},
        {"array at the top", "[" + good + "]"},
        {"no sessions", R"({"diagnostics":{}})"},
        {"null sessions", R"({"sessions":null})"},
        {"sessions an object", R"({"sessions":{}})"},
        {"a session that is not an object", "{\"sessions\":[" + good + ",\"codex:2\"]}"},
        {"a session without status", "{\"sessions\":[" + good + R"(,{"sessionKey":"codex:2","provider":"codex"}]})"},
        {"a null status", "{\"sessions\":[" + good + R"(,{"sessionKey":"codex:2","provider":"codex","status":null}]})"},
        {"a numeric key", R"({"sessions":[{"sessionKey":7,"provider":"codex","status":"Working"}]})"},
        {"an object provider", R"({"sessions":[{"sessionKey":"codex:1","provider":{},"status":"Working"}]})"},
        {"an unknown provider without status", "{\"sessions\":[" + good + R"(,{"sessionKey":"x:1","provider":"x"}]})"},
        {"invalid UTF-8", "{\"sessions\":[{\"sessionKey\":\"codex:\xff\",\"provider\":\"codex\",\"status\":\"Working\"}]}"},
    };
    for (const auto& [name, text] : cases) {
        const auto result = decode(text);
        EXPECT_FALSE(result) << name;
        // EXPECT_FALSE lets the test go on, so the error may be read only after checking that
        // there is one.
        if (!result) {
            EXPECT_FALSE(result.error().message.empty()) << name;
        }
    }
}

TEST(AgentDetectionTest, ActivitiesAreSetMembersByKeyAndProvider)
{
    Activities set;
    set.insert({"codex:1", Provider::codex});
    set.insert({"codex:1", Provider::codex});
    set.insert({"codex:1", Provider::pi});
    set.insert({"codex:2", Provider::codex});
    // Four inserts leave three members: the second repeats the first, while the same key under pi
    // is a separate activity.
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace tovrin::AgentDetection
