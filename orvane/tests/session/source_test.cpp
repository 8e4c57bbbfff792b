/*
 * Checks the session value types: enum names in JSON, provider keys, session identities, detection
 * diagnostics, detector errors and the defaults of a read-only session. The enum checks share one
 * template that takes the names in declaration order and converts each value out and back. The
 * identity checks rest on the key, provider name then colon then id, whose bytes also set the sort
 * order. Exact texts are compared throughout, so a change to a name, key order or message shows up
 * here.
 */
#include "session/source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace src = orvane::session::source;
using src::AgentKind;
using src::CliActivity;
using src::SessionKind;
using src::SessionProvider;
using src::SessionSurface;
using src::SourceHealth;

namespace {

// Every value's JSON name, in declaration order, written through both JSON value types and
// read back.
template <class E>
void expect_names(const std::vector<std::string>& expected) {
    const auto& names = src::EnumNames<E>::names;
    // The sizes must agree before the loop indexes by position. A failure leaves this helper only,
    // so the enums checked after it still run.
    ASSERT_EQ(names.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Casting the index works only while the enumerators start at zero and have no gaps, which
        // is why the expected names must be given in declaration order.
        const E value = static_cast<E>(i);
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(src::json_name(value), expected[i]);
        EXPECT_EQ(nlohmann::json(value).dump(), "\"" + expected[i] + "\"");
        EXPECT_EQ(nlohmann::ordered_json(value).dump(), "\"" + expected[i] + "\"");
        // Reading is tried in both forms, the library's throwing get and the function that returns
        // either a value or an error.
        EXPECT_EQ(nlohmann::json(expected[i]).get<E>(), value);
        EXPECT_EQ(src::enum_from_json<E>(nlohmann::ordered_json(expected[i])), value);
    }
    // Each of these enums has to stay one byte wide.
    static_assert(sizeof(E) == 1);
}

}  // namespace

TEST(SessionEnumsTest, JsonNamesInDeclarationOrder) {
    expect_names<SessionProvider>({"claudeCode", "codex", "cursor", "pi", "opencode"});
    expect_names<SessionKind>({"interactive", "background", "unknown"});
    expect_names<SessionSurface>({"claudeCode", "app", "cli", "exec", "integration", "cursor", "unknown"});
    expect_names<SourceHealth>({"fresh", "stale", "partial", "unavailable", "unknown"});
    expect_names<AgentKind>({"root", "subagent", "internal"});
    expect_names<CliActivity>({"busy", "idle", "waiting"});
}

TEST(SessionEnumsTest, NamesInsideDocumentsAreStrings) {
    // The sorted JSON type puts health before surface although surface is inserted first.
    nlohmann::json doc = {{"surface", SessionSurface::Integration}, {"health", SourceHealth::Stale}};
    EXPECT_EQ(doc.dump(), R"({"health":"stale","surface":"integration"})");
    nlohmann::ordered_json pretty = {{"kind", AgentKind::Subagent}};
    EXPECT_EQ(pretty.dump(2), "{\n  \"kind\": \"subagent\"\n}");
}

TEST(SessionEnumsTest, ReadingRefusesOtherStringsAndNonStrings) {
    // Both kinds of error message end with this list, which names the accepted values in
    // declaration order.
    const std::string surfaces =
        "expected one of `claudeCode`, `app`, `cli`, `exec`, `integration`, `cursor`, `unknown`";
    struct Case {
        nlohmann::json value;
        std::string message;
    };
    // A string that is not a listed name is an unknown variant and is quoted as given, so the
    // leading space in " cli" shows up in the message. Anything else is an invalid type, described
    // by its JSON kind, with the value included for numbers and booleans.
    const std::vector<Case> cases = {
        {"CLI", "unknown variant `CLI`, " + surfaces},
        {"", "unknown variant ``, " + surfaces},
        {" cli", "unknown variant ` cli`, " + surfaces},
        {2, "invalid type: integer `2`, " + surfaces},
        {2.5, "invalid type: floating point `2.5`, " + surfaces},
        {nullptr, "invalid type: null, " + surfaces},
        {true, "invalid type: boolean `true`, " + surfaces},
        {nlohmann::json::array({"cli"}), "invalid type: sequence, " + surfaces},
        {nlohmann::json::object(), "invalid type: map, " + surfaces},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // The returned error and the thrown exception must carry the same text, so each bad value
        // is read both ways.
        auto read = src::enum_from_json<SessionSurface>(c.value);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.message);
        try {
            (void)c.value.get<SessionSurface>();
            // Reached only when the read wrongly succeeds; without it the case would pass with
            // nothing thrown.
            ADD_FAILURE() << "no exception";
        } catch (const src::EnumReadError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Numeric codes are never accepted, even in range.
    EXPECT_FALSE(src::enum_from_json<AgentKind>(nlohmann::json(0)).has_value());
    // "Root" is how the C++ enumerator is spelled, and only the lower-case JSON name is accepted.
    EXPECT_EQ(src::enum_from_json<AgentKind>(nlohmann::json("Root")).error(),
              "unknown variant `Root`, expected one of `root`, `subagent`, `internal`");
}

TEST(SessionProviderTest, FromKeyAcceptsExactJsonNamesOnly) {
    struct Case {
        std::string text;
        std::optional<SessionProvider> expected;
    };
    // The near misses show that input is neither trimmed nor case-folded: " pi", "pi " and "Pi"
    // all give no provider.
    const std::vector<Case> cases = {
        {"claudeCode", SessionProvider::ClaudeCode},
        {"codex", SessionProvider::Codex},
        {"cursor", SessionProvider::Cursor},
        {"pi", SessionProvider::Pi},
        {"opencode", SessionProvider::Opencode},
        {"Pi", std::nullopt},
        {"ClaudeCode", std::nullopt},
        {"claudecode", std::nullopt},
        {"CODEX", std::nullopt},
        {"claude", std::nullopt},
        {"", std::nullopt},
        {" pi", std::nullopt},
        {"pi ", std::nullopt},
        {"openCode", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(src::provider_from_key(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(SessionProviderTest, DebugNames) {
    // Debug names follow the C++ enumerators, so this one starts with a capital while its JSON
    // name is "claudeCode".
    EXPECT_EQ(src::debug_name(SessionProvider::ClaudeCode), "ClaudeCode");
    EXPECT_EQ(src::debug_name(SessionProvider::Codex), "Codex");
    EXPECT_EQ(src::debug_name(SessionProvider::Cursor), "Cursor");
    EXPECT_EQ(src::debug_name(SessionProvider::Pi), "Pi");
    EXPECT_EQ(src::debug_name(SessionProvider::Opencode), "Opencode");
}

TEST(SessionIdentityTest, KeyIsProviderNameColonId) {
    // The id goes into the key unescaped, so "a:b" under pi gives "pi:a:b". Provider names hold no
    // colon, which means the first colon always ends the provider part. The extra parentheses keep
    // the macro from splitting the braces at their comma.
    EXPECT_EQ((src::SessionIdentity{"abc-123", SessionProvider::ClaudeCode}).key(), "claudeCode:abc-123");
    EXPECT_EQ((src::SessionIdentity{"t1", SessionProvider::Codex}).key(), "codex:t1");
    EXPECT_EQ((src::SessionIdentity{"", SessionProvider::Opencode}).key(), "opencode:");
    EXPECT_EQ((src::SessionIdentity{"a:b", SessionProvider::Pi}).key(), "pi:a:b");
}

TEST(SessionIdentityTest, EqualityNeedsProviderAndExactId) {
    const src::SessionIdentity a{"x", SessionProvider::Codex};
    EXPECT_EQ(a, (src::SessionIdentity{"x", SessionProvider::Codex}));
    // The same id under another provider is a different session, and the id itself is compared
    // with its case and trailing spaces intact.
    EXPECT_NE(a, (src::SessionIdentity{"x", SessionProvider::Cursor}));
    EXPECT_NE(a, (src::SessionIdentity{"X", SessionProvider::Codex}));
    EXPECT_NE(a, (src::SessionIdentity{"x ", SessionProvider::Codex}));
}

TEST(SessionIdentityTest, SortsByKeyBytes) {
    // The input is out of order on purpose and repeats one id under four providers, so both the
    // provider and the id have to take part in the sort.
    std::vector<src::SessionIdentity> ids = {
        {"same", SessionProvider::Pi},
        {"same", SessionProvider::Codex},
        {"b", SessionProvider::ClaudeCode},
        {"ab", SessionProvider::ClaudeCode},
        {"a", SessionProvider::ClaudeCode},
        {"\xc3\xa9", SessionProvider::ClaudeCode},  // é: bytes above ASCII sort after letters
        {"z", SessionProvider::ClaudeCode},
        {"same", SessionProvider::Opencode},
        {"same", SessionProvider::Cursor},
    };
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> keys;
    for (const auto& id : ids) {
        keys.push_back(id.key());
    }
    // opencode comes before pi here although the enum declares Pi first, so the order follows the
    // provider names and not the enum values.
    std::vector<std::string> expected = {
        "claudeCode:a", "claudeCode:ab",   "claudeCode:b", "claudeCode:z", "claudeCode:\xc3\xa9",
        "codex:same",   "cursor:same",     "opencode:same", "pi:same",
    };
    EXPECT_EQ(keys, expected);
    // The order agrees with plain byte comparison of the keys, pair by pair.
    for (const auto& a : ids) {
        for (const auto& b : ids) {
            const auto ka = a.key();
            const auto kb = b.key();
            // This comparison treats characters as unsigned, so the byte 0xc3 sorts after 'z';
            // plain signed char comparison could put it first.
            const int c = std::char_traits<char>::compare(ka.data(), kb.data(), std::min(ka.size(), kb.size()));
            // When the shared part is equal the shorter key is less: "claudeCode:a" has 12 bytes
            // and "claudeCode:ab" has 13, so the first precedes the second. Each identity also
            // meets itself in these loops and must not be less than itself.
            const bool key_less = c < 0 || (c == 0 && ka.size() < kb.size());
            EXPECT_EQ(a < b, key_less) << ka << " vs " << kb;
        }
    }
}

TEST(SessionIdentityTest, SliceContains) {
    const std::vector<src::SessionIdentity> list = {{"a", SessionProvider::Codex}, {"b", SessionProvider::Pi}};
    EXPECT_TRUE(src::SessionIdentity::slice_contains(list, {"b", SessionProvider::Pi}));
    // The id is in the list, but under another provider, so it does not count as contained.
    EXPECT_FALSE(src::SessionIdentity::slice_contains(list, {"b", SessionProvider::Codex}));
    EXPECT_FALSE(src::SessionIdentity::slice_contains({}, {"a", SessionProvider::Codex}));
}

TEST(DetectionDiagnosticsTest, EmptyValueInDeclaredKeyOrder) {
    // Even with nothing detected, all four keys are written, and the list appears as an empty
    // array.
    const src::DetectionDiagnostics empty;
    EXPECT_EQ(empty.to_json().dump(),
              R"({"claudeProcessesFound":0,"processesWithCwd":0,"fdaLikelyNeeded":false,"hiddenClaudeSessions":[]})");
}

TEST(DetectionDiagnosticsTest, HiddenSessionsKeepListOrder) {
    src::DetectionDiagnostics d;
    // The largest 32-bit unsigned value would print as -1 if it passed through a signed 32-bit
    // type.
    d.claude_processes_found = 4294967295u;
    d.processes_with_cwd = 3;
    d.fda_likely_needed = true;
    // The empty braces value-initialise the reason, which prints as childSessionMarker. Pid 22 is
    // added before pid 11, so sorting by pid would change the output.
    d.hidden_claude_sessions.push_back({std::string("/w/b"), 10u, 22, {}});
    d.hidden_claude_sessions.push_back({std::nullopt, std::nullopt, 11, {}});
    // to_json keeps the declared order, with processesWithCwd second. Conversion to the sorted
    // type moves fdaLikelyNeeded into second place, and the first 48 characters are enough to show
    // it.
    EXPECT_EQ(d.to_json().dump(),
              R"({"claudeProcessesFound":4294967295,"processesWithCwd":3,"fdaLikelyNeeded":true,)"
              R"("hiddenClaudeSessions":[{"cwd":"/w/b","parentClaudePid":10,"pid":22,"reason":"childSessionMarker"},)"
              R"({"cwd":null,"parentClaudePid":null,"pid":11,"reason":"childSessionMarker"}]})");
    // Converted to a sorted document (as the list output does), keys come in byte order.
    EXPECT_EQ(nlohmann::json(d.to_json()).dump().substr(0, 48), R"({"claudeProcessesFound":4294967295,"fdaLikelyNee)");
}

TEST(SessionDetectorErrorTest, DisplayAndDebugTexts) {
    using E = src::SessionDetectorError;
    // Two to the power 64 is one more than a 64-bit integer can hold, so a timeout that was
    // narrowed on the way would print as 0. The cast comes before the shift because shifting a
    // narrower type that far is undefined.
    const unsigned __int128 huge = static_cast<unsigned __int128>(1) << 64;
    struct Case {
        E error;
        E::Kind kind;
        std::string display;
        std::string debug;
    };
    // Display text passes the detail through unchanged, while debug text names the kind and puts
    // string details in quotes with escapes. The parse case shows this: its inner quotes and final
    // newline stay raw in one and become \" and \n in the other.
    const std::vector<Case> cases = {
        {E::directory_read(std::error_code(ENOENT, std::system_category())), E::Kind::DirectoryRead,
         "Failed to read directory: No such file or directory",
         "DirectoryRead(system error 2: \"No such file or directory\")"},
        {E::home_directory_not_found(), E::Kind::HomeDirectoryNotFound, "Failed to get home directory",
         "HomeDirectoryNotFound"},
        {E::process_refresh_error(), E::Kind::ProcessRefreshError, "Failed to refresh process information",
         "ProcessRefreshError"},
        {E::cli_failed("exit status 1"), E::Kind::CliFailed, "CLI subprocess failed: exit status 1",
         "CliFailed(\"exit status 1\")"},
        {E::timeout(2000), E::Kind::Timeout, "CLI subprocess timed out after 2000ms", "Timeout(2000)"},
        {E::timeout(0), E::Kind::Timeout, "CLI subprocess timed out after 0ms", "Timeout(0)"},
        {E::timeout(huge), E::Kind::Timeout, "CLI subprocess timed out after 18446744073709551616ms",
         "Timeout(18446744073709551616)"},
        {E::parse("expected value at line 1 \"x\"\n"), E::Kind::Parse,
         "Failed to parse CLI output: expected value at line 1 \"x\"\n",
         "Parse(\"expected value at line 1 \\\"x\\\"\\n\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(DetectedSessionTest, ReadOnlyDefaultsAndIndependentPaths) {
    // The one path argument fills both the working directory and the transcript folder, and the
    // last two arguments are the session id and the name.
    auto s = src::DetectedSession::read_only(SessionProvider::Cursor, SessionSurface::Cursor, "/p/proj", "sid",
                                             "proj");
    EXPECT_EQ(s.provider, SessionProvider::Cursor);
    EXPECT_EQ(s.surface, SessionSurface::Cursor);
    EXPECT_EQ(s.session_id, std::optional<std::string>("sid"));
    EXPECT_EQ(s.session_name, "proj");
    EXPECT_EQ(s.cwd, "/p/proj");
    EXPECT_EQ(s.transcript_dir, "/p/proj");
    EXPECT_EQ(s.kind, SessionKind::Interactive);
    EXPECT_EQ(s.agent_kind, AgentKind::Root);
    EXPECT_EQ(s.pid, 0u);
    // None of the actions is enabled by default, and neither is trust in the CLI status.
    EXPECT_FALSE(s.cli_status_trusted || s.can_open || s.can_stop || s.can_rename);
    EXPECT_FALSE(s.cli_activity || s.started_at_ms || s.pid_start_secs || s.entrypoint || s.official_name ||
                 s.parent_thread_id || s.root_session_id || s.agent_path || s.agent_nickname || s.agent_role ||
                 s.internal_kind || s.teammate || s.teammate_transcript || s.codex_summary || s.cursor_summary ||
                 s.pi_summary || s.opencode_summary);

    // Each path is changed in turn while the other is checked, which shows that the two are
    // separate values although they began as the same text.
    s.cwd /= "sub";
    EXPECT_EQ(s.transcript_dir, "/p/proj");
    s.transcript_dir = "/elsewhere";
    EXPECT_EQ(s.cwd, "/p/proj/sub");

    // A copy owns its texts too.
    auto copy = s;
    copy.session_name = "other";
    EXPECT_EQ(s.session_name, "proj");
}
