/*
 * Checks how a session reference, such as an id prefix with or without a provider word, becomes
 * one session id and its provider, or an exact error text. The first three tests give a table of
 * references to resolve_session_reference_lightweight_under with a throwaway home as the root, and
 * each row's files are in place before the table runs. The last test hands a ready-made list of
 * matches to resolve_session_reference_matches and needs no files. Error texts are compared whole,
 * so a change of wording in the resolver must be made here too.
 */
#include "cli/session_ref.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents_home.hpp"
#include "testing/fixture.hpp"

namespace orvane::cli::session_ref {
namespace {

using namespace cli_testing;
using session::source::SessionProvider;
using testing::EnvGuard;
using testing::TempDir;

// Every case runs against its own home; no OpenCode server is configured.
struct Home {
    TempDir dir{"orvane-ref"};
    EnvGuard env;
    Home() {
        // Settings of the machine that runs the tests must not steer the lookup away from the
        // temporary folder.
        env.unset("CLAUDE_CONFIG_DIR");
        env.unset("CODEX_HOME");
        env.unset("ORVANE_OPENCODE_URL");
    }
    const fs::path& path() const { return dir.path(); }
    // The content is an empty JSON object because the name alone has to identify the session. The
    // project may hold a slash, as "-p/nested" does, to place a file one level deeper.
    void claude(const std::string& project, const std::string& file_name) const {
        testing::write_file(path() / ".claude" / "projects" / project / file_name, "{}\n");
    }
};

// Starts with the quote that closes the prefix: 'abc7 plus this tail gives 'abc7' across Claude
// Code and so on.
const std::string NO_MATCH_TAIL = "' across Claude Code, Codex, and Cursor";
// No leading quote here, since "matches N sessions" stands between the quoted prefix and this
// tail.
const std::string AMBIGUOUS_TAIL = " across Claude Code, Codex, and Cursor";

// Five files leave one session. The prefix "abc" would be ambiguous if the nested file or the
// .json file counted, or if the two copies of abc123 were taken as two sessions. Matching also
// respects case, so "ABC" finds nothing.
TEST(SessionReference, ClaudeCodeNamesFromFileNamesAlone) {
    Home home;
    home.claude("-p", "abc123.jsonl");
    home.claude("-q", "abc123.jsonl");          // the same session in a second project folder
    home.claude("-p", "agent-abc999.jsonl");    // a sub-agent's transcript
    home.claude("-p", "abcdef.json");           // not a transcript
    home.claude("-p/nested", "abc777.jsonl");   // below a project folder
    struct Case {
        std::string reference;
        tl::expected<ResolvedReference, std::string> want;
    } cases[] = {
        {"abc", ResolvedReference{"abc123", SessionProvider::ClaudeCode}},
        {"claudeCode:abc", ResolvedReference{"abc123", SessionProvider::ClaudeCode}},
        {"abc123", ResolvedReference{"abc123", SessionProvider::ClaudeCode}},
        {"codex:abc", tl::make_unexpected("No session found matching prefix 'codex:abc" + NO_MATCH_TAIL)},
        {"agent-abc", tl::make_unexpected("No session found matching prefix 'agent-abc" + NO_MATCH_TAIL)},
        {"abcdef", tl::make_unexpected("No session found matching prefix 'abcdef" + NO_MATCH_TAIL)},
        {"abc7", tl::make_unexpected("No session found matching prefix 'abc7" + NO_MATCH_TAIL)},
        {"ABC", tl::make_unexpected("No session found matching prefix 'ABC" + NO_MATCH_TAIL)},
        // An unknown provider word is part of the id text.
        {"foo:abc", tl::make_unexpected("No session found matching prefix 'foo:abc" + NO_MATCH_TAIL)},
        {"Codex:abc", tl::make_unexpected("No session found matching prefix 'Codex:abc" + NO_MATCH_TAIL)},
        // One session in all sources: the empty reference names it.
        {"", ResolvedReference{"abc123", SessionProvider::ClaudeCode}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_session_reference_lightweight_under(home.path(), c.reference), c.want) << c.reference;
}

// The shared home holds one session each for Codex, Pi, Cursor and Claude Code, and the extra file
// makes five, the count the empty reference reports. Three of them start with "01a26f73-"; a
// provider word or one or two more characters narrows that to one.
TEST(SessionReference, EveryAgentIsAskedAndAmbiguityCountsDistinctSessions) {
    Home home;
    fill_agents_home(home.path());
    home.claude("-p", "01a26f73-aaaa.jsonl");
    struct Case {
        std::string reference;
        tl::expected<ResolvedReference, std::string> want;
    } cases[] = {
        {"01a26f73-", tl::make_unexpected(std::string("Ambiguous session ID prefix '01a26f73-' matches 3 sessions") +
                                          AMBIGUOUS_TAIL)},
        {"codex:01a26f73-", ResolvedReference{CODEX_ID, SessionProvider::Codex}},
        {"pi:01a26f73-", ResolvedReference{PI_ID, SessionProvider::Pi}},
        {"claudeCode:01a26f73-", ResolvedReference{"01a26f73-aaaa", SessionProvider::ClaudeCode}},
        {"01a26f73-08", ResolvedReference{CODEX_ID, SessionProvider::Codex}},
        {"01a26f73-de", ResolvedReference{PI_ID, SessionProvider::Pi}},
        {"cccc", ResolvedReference{CURSOR_ID, SessionProvider::Cursor}},
        {std::string("cursor:") + CURSOR_ID, ResolvedReference{CURSOR_ID, SessionProvider::Cursor}},
        {"abc12345", ResolvedReference{CLAUDE_ID, SessionProvider::ClaudeCode}},
        {"", tl::make_unexpected(std::string("Ambiguous session ID prefix '' matches 5 sessions") + AMBIGUOUS_TAIL)},
        // "pi:" alone is not split: the text "pi:" is searched.
        {"pi:", tl::make_unexpected("No session found matching prefix 'pi:" + NO_MATCH_TAIL)},
        {"codex:", tl::make_unexpected("No session found matching prefix 'codex:" + NO_MATCH_TAIL)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_session_reference_lightweight_under(home.path(), c.reference), c.want) << c.reference;
}

TEST(SessionReference, FullLengthIdsPassThroughWithTheirProvider) {
    Home home;
    // 32 bytes is the shortest id taken as complete: it is returned as given although the home is
    // empty, and with no provider word the provider stays unset. One byte less is searched as a
    // prefix and fails.
    const std::string long_id(32, 'f');
    // 39 bytes long, so it takes the same path as a full id: the text comes back unchanged, dots
    // and slashes included.
    const std::string unsafe = "../../../../../../etc/passwd-0123456789";
    struct Case {
        std::string reference;
        tl::expected<ResolvedReference, std::string> want;
    } cases[] = {
        {long_id, ResolvedReference{long_id, std::nullopt}},
        {"codex:" + long_id, ResolvedReference{long_id, SessionProvider::Codex}},
        {unsafe, ResolvedReference{unsafe, std::nullopt}},
        {std::string(31, 'f'), tl::make_unexpected("No session found matching prefix '" + std::string(31, 'f') +
                                                   NO_MATCH_TAIL)},
        // 31 bytes of id after the provider: too short, and the message quotes the whole reference.
        {"codex:" + std::string(31, 'f'),
         tl::make_unexpected("No session found matching prefix 'codex:" + std::string(31, 'f') + NO_MATCH_TAIL)},
        // A complete OpenCode identity resolves without a listing or a server.
        {"opencode:ses_0123456789abcdefghijklmnopqrstu",
         ResolvedReference{"ses_0123456789abcdefghijklmnopqrstu", SessionProvider::Opencode}},
        {"opencode:ses_0123456789abcdefghijklmnopqrstu?directory=%2Fw",
         ResolvedReference{"ses_0123456789abcdefghijklmnopqrstu?directory=%2Fw", SessionProvider::Opencode}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_session_reference_lightweight_under(home.path(), c.reference), c.want) << c.reference;
}

TEST(SessionReference, MatchesAreSortedByKeyAndCountedOnce) {
    using session::source::SessionIdentity;
    // The same id and provider listed twice is one session, so this resolves instead of being
    // reported as ambiguous.
    const std::vector<SessionIdentity> twice{{"x1", SessionProvider::Pi}, {"x1", SessionProvider::Pi}};
    EXPECT_EQ(resolve_session_reference_matches("x", "x", std::nullopt, twice),
              (ResolvedReference{"x1", SessionProvider::Pi}));
    // The two equal entries are not neighbours, so dropping only adjacent repeats of the unsorted
    // list would count 3 instead of 2.
    const std::vector<SessionIdentity> two{{"x2", SessionProvider::Pi}, {"x1", SessionProvider::Codex},
                                           {"x2", SessionProvider::Pi}};
    // The first argument is the reference as typed and is what the message quotes; the second is
    // the bare prefix. The Codex entry counts although the provider given is Pi: the list is taken
    // as already filtered.
    EXPECT_EQ(resolve_session_reference_matches("pi:x", "x", SessionProvider::Pi, two).error(),
              "Ambiguous session ID prefix 'pi:x' matches 2 sessions" + AMBIGUOUS_TAIL);
}

}  // namespace
}  // namespace orvane::cli::session_ref
