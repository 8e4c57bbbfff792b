/*
 * Exercises how a session backend is chosen and how the results of several providers become one.
 * The probe tests let a fake `claude` on PATH answer the version and listing calls, then compare
 * the chosen backend with the calls the fake recorded. The merge tests need no process: they build
 * results by hand, where session ids show the order and process counts show whose diagnostics were
 * kept. The last test asks the provider owners about an empty home directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection_fixture.hpp"
#include "session/backend.hpp"
#include "session/owners.hpp"
#include "session/state.hpp"

namespace orvane::session {
namespace {

using namespace orvane::detection_testing;
using source::DetectedSession;
using source::Detection;
using source::SessionProvider;

// ---- the mode ------------------------------------------------------------------------------------

TEST(BackendMode, OnlyTheExactWordsChooseABackend) {
    EnvGuard env;
    env.unset("ORVANE_DETECTOR_BACKEND");
    EXPECT_EQ(mode_from_env(), BackendMode::Automatic);
    // The match is exact: no trimming and no case folding. An empty value or a byte that is not
    // valid UTF-8 acts like an unset variable instead of being an error.
    const std::vector<std::pair<std::string, BackendMode>> cases{
        {"cli", BackendMode::Cli},        {"legacy", BackendMode::Legacy},   {"CLI", BackendMode::Automatic},
        {"Legacy", BackendMode::Automatic}, {" cli", BackendMode::Automatic}, {"cli\n", BackendMode::Automatic},
        {"", BackendMode::Automatic},     {"\xff", BackendMode::Automatic},  {"auto", BackendMode::Automatic},
    };
    for (const auto& [value, mode] : cases) {
        env.set("ORVANE_DETECTOR_BACKEND", value);
        EXPECT_EQ(mode_from_env(), mode) << value;
    }
}

// ---- the probe -------------------------------------------------------------------------------------

class Probe : public ::testing::Test {
protected:
    // PATH holds only the fake tool's directory, so an installed `claude` can never answer in its
    // place. dir_ must stay declared before claude_, which is built from a path inside it.
    Probe() : claude_(dir_ / "tool") {
        env_.set("PATH", claude_.dir().string());
        env_.set("HOME", dir_.path().string());
        env_.unset("ORVANE_DETECTOR_BACKEND");
    }

    // A failure comes back as text, so a comparison with a backend name prints the reason instead
    // of dereferencing a result that holds no source.
    std::string chosen_backend() {
        auto source = create_session_source();
        if (!source) return "error: " + source.error().display();
        return std::string((*source)->backend_name());
    }

    TempDir dir_;
    FakeClaude claude_;
    EnvGuard env_;
};

TEST_F(Probe, TheVersionMustBeAtLeast2_1_145BeforeTheListingIsTried) {
    struct Case {
        std::string version;
        bool supported;
    };
    // The parts compare as numbers from left to right: 2.0.999 fails on its minor part however
    // large the patch is. In "1.2 and 2.1.200" the two-part number is passed over and 2.1.200
    // decides. Output without a version counts as unsupported.
    const std::vector<Case> cases{
        {"2.1.144 (Claude Code)\n", false}, {"2.1.145 (Claude Code)\n", true}, {"3.0.0\n", true},
        {"2.0.999\n", false},               {"version 2.2.0-beta\n", true},    {"no version here\n", false},
        {"1.2 and 2.1.200\n", true},
    };
    for (const auto& c : cases) {
        // Clears the record of the previous case, since the counts below are per case.
        fs::remove(claude_.dir() / "calls");
        claude_.set_version(c.version);
        EXPECT_EQ(probe_claude_supports_agents_json(), c.supported) << c.version;
        const auto calls = claude_.calls();
        // Must stop the test here, because front() on an empty vector is undefined.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "--version");
        // The listing runs only after a good version.
        EXPECT_EQ(calls.size(), c.supported ? 2u : 1u) << c.version;
        if (c.supported) {
            EXPECT_EQ(calls.back(), "agents --json");
        }
    }
}

TEST_F(Probe, TheListingMustPrintOneJsonArray) {
    struct Case {
        std::string output;
        bool supported;
    };
    // Whitespace around the array is accepted and unknown keys in its elements do no harm. An
    // object, a second value after the array, empty output and a cut-off array are each refused.
    const std::vector<Case> cases{
        {"[]", true},
        {" \n[{\"pid\":1,\"anything\":true}]\n", true},
        {"{}", false},
        {"[] extra", false},
        {"[][]", false},
        {"", false},
        {"[1,", false},
    };
    for (const auto& c : cases) {
        claude_.set_listing(c.output);
        EXPECT_EQ(probe_command_works(), c.supported) << c.output;
    }
}

TEST_F(Probe, AFailingOrMissingToolChoosesTheLegacyBackend) {
    // The fixture's default answers pass both probes. This baseline shows that the later "legacy"
    // results come from the changes made in between.
    EXPECT_EQ(chosen_backend(), "cli");

    claude_.set_exit_code(1);
    EXPECT_FALSE(probe_version_supports());
    EXPECT_EQ(chosen_backend(), "legacy");

    // With the program gone, the single PATH directory offers nothing to run. That must count as
    // unsupported and not surface as an error.
    fs::remove(claude_.dir() / "claude");
    EXPECT_FALSE(probe_claude_supports_agents_json());
    EXPECT_EQ(chosen_backend(), "legacy");
}

TEST_F(Probe, ASlowListingIsKilledAndChoosesTheLegacyBackend) {
    // The sleep has to outlast the 20 second bound below, or a probe that simply waited for the
    // tool to exit would pass too.
    claude_.set_sleep(30);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(chosen_backend(), "legacy");
    // Killed at its limit, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(Probe, TheEnvironmentChoosesWithoutRunningTheTool) {
    env_.set("ORVANE_DETECTOR_BACKEND", "legacy");
    EXPECT_EQ(chosen_backend(), "legacy");
    env_.set("ORVANE_DETECTOR_BACKEND", "cli");
    // This version would fail the probe, so "cli" can only come from the variable. The same
    // version makes the automatic calls further down choose "legacy".
    claude_.set_version("1.0.0\n");
    EXPECT_EQ(chosen_backend(), "cli");
    EXPECT_TRUE(claude_.calls().empty());

    // Automatic mode asks again on every call.
    env_.set("ORVANE_DETECTOR_BACKEND", "CLI");
    EXPECT_EQ(chosen_backend(), "legacy");
    EXPECT_EQ(chosen_backend(), "legacy");
    // Each automatic call ran `--version` once and stopped there, as 1.0.0 is too old for the
    // listing: 2 calls in all. A remembered answer would leave 1.
    EXPECT_EQ(claude_.calls().size(), 2u);
}

// ---- the merge ---------------------------------------------------------------------------------------

DetectedSession session(SessionProvider provider, const std::string& id) {
    return DetectedSession::read_only(provider, source::SessionSurface::Unknown, "/w", id, "w");
}

// The process count goes into both counters and serves as a tag: giving each provider a different
// number shows whose diagnostics a merge kept.
Detection result(std::vector<DetectedSession> sessions, std::uint32_t claude_processes = 0) {
    Detection d;
    d.sessions = std::move(sessions);
    d.diagnostics.claude_processes_found = claude_processes;
    d.diagnostics.processes_with_cwd = claude_processes;
    return d;
}

// Dereferences the id unchecked, so pass only sessions that have one, as those from session() do.
std::vector<std::string> ids(const Detection& d) {
    std::vector<std::string> out;
    for (const auto& s : d.sessions) out.push_back(*s.session_id);
    return out;
}

using Claude = tl::expected<Detection, source::SessionDetectorError>;
// Holds just the error, so each Claude(CLAUDE_ERROR) builds a new failed result from it.
const auto CLAUDE_ERROR = tl::make_unexpected(source::SessionDetectorError::cli_failed("boom"));

TEST(Merge, WithAClaudeResultTheClaudeSessionsComeFirstWithTheirDiagnostics) {
    // The arguments after Claude's are Codex, Cursor, Pi and OpenCode, and the sessions keep that
    // order. The counts 7, 1, 2 and 3 differ, so the 7 expected below rules out both another
    // provider's diagnostics and a sum, which would be 13.
    const auto merged = state::merge_provider_results(
        Claude(result({session(SessionProvider::ClaudeCode, "c1")}, 7)),
        result({session(SessionProvider::Codex, "x1"), session(SessionProvider::Codex, "x2")}, 1),
        result({session(SessionProvider::Cursor, "u1")}, 2), result({session(SessionProvider::Pi, "p1")}, 3),
        {session(SessionProvider::Opencode, "o1")});
    ASSERT_TRUE(merged);
    EXPECT_EQ(ids(*merged), (std::vector<std::string>{"c1", "x1", "x2", "u1", "p1", "o1"}));
    EXPECT_EQ(merged->diagnostics.claude_processes_found, 7u);

    // A Claude result without sessions is still a success; only a Claude error can make the merge
    // fail.
    const auto empty = state::merge_provider_results(Claude(result({})), std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->sessions.empty());
}

TEST(Merge, WithAClaudeErrorOpenCodeComesFirstAndTheErrorSurvivesOnlyWithoutSessions) {
    // Same argument order as above, yet o1 moves from last place to first because Claude failed.
    // The absent Cursor result adds nothing.
    const auto merged = state::merge_provider_results(
        Claude(CLAUDE_ERROR), result({session(SessionProvider::Codex, "x1")}), std::nullopt,
        result({session(SessionProvider::Pi, "p1")}), {session(SessionProvider::Opencode, "o1")});
    ASSERT_TRUE(merged);
    EXPECT_EQ(ids(*merged), (std::vector<std::string>{"o1", "x1", "p1"}));

    // Cursor counted 4 processes but no provider has a session, so the Claude error is returned.
    // Counted processes alone do not hide it.
    const auto failed =
        state::merge_provider_results(Claude(CLAUDE_ERROR), result({}), result({}, 4), std::nullopt, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "CLI subprocess failed: boom");

    // One session from one provider is enough to drop the error, and that provider's count of 5 is
    // kept.
    const auto cursor_only = state::merge_provider_results(Claude(CLAUDE_ERROR), std::nullopt,
                                                           result({session(SessionProvider::Cursor, "u1")}, 5),
                                                           std::nullopt, {});
    ASSERT_TRUE(cursor_only);
    EXPECT_EQ(ids(*cursor_only), (std::vector<std::string>{"u1"}));
    EXPECT_EQ(cursor_only->diagnostics.claude_processes_found, 5u);
}

TEST(Merge, WithAClaudeErrorTheFirstProviderDiagnosticsThatCountProcessesSurvive) {
    const auto one = [] { return std::vector<DetectedSession>{session(SessionProvider::Codex, "x")}; };
    // Codex supplies the only session but counts 0 processes, so its diagnostics are passed over
    // for Cursor's 3, although Cursor has no sessions.
    const auto zero_then_three =
        state::merge_provider_results(Claude(CLAUDE_ERROR), result(one(), 0), result({}, 3), std::nullopt, {});
    ASSERT_TRUE(zero_then_three);
    EXPECT_EQ(zero_then_three->diagnostics.claude_processes_found, 3u);

    // The first nonzero count wins: 2, not the largest (9) and not the sum (14).
    const auto two_then_three =
        state::merge_provider_results(Claude(CLAUDE_ERROR), result(one(), 2), result({}, 3), result({}, 9), {});
    ASSERT_TRUE(two_then_three);
    EXPECT_EQ(two_then_three->diagnostics.claude_processes_found, 2u);

    // Generic over the error type.
    const auto text = state::merge_provider_results(tl::expected<Detection, std::string>(tl::make_unexpected("e")),
                                                    std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "e");
}

// ---- the provider owners ----------------------------------------------------------------------------

TEST(ProviderOwners, EveryProviderAnswersWithItsOwnResult) {
    TempDir home;
    EnvGuard env;
    env.set("HOME", home.path().string());
    // Nothing exists under this home, so each provider has to report success with no sessions, not
    // an error. Cursor is asked through the copy to show that a copied owner still works.
    const owners::ProviderSourceOwners owners;
    const owners::ProviderSourceOwners copy = owners;
    for (const auto& result : {owners.detect_codex(), copy.detect_cursor(), owners.detect_pi()}) {
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->sessions.empty());
    }
    // Equal addresses prove that both calls return the same shared object.
    EXPECT_EQ(&owners::global_provider_source_owners(), &owners::global_provider_source_owners());
}

}  // namespace
}  // namespace orvane::session
