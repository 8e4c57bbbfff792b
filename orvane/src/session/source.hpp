#pragma once
// Vocabulary shared by every detection backend and provider source: the classifying
// enumerations, session identities, the diagnostics and failure of a detection pass, the
// detection interface and the detected-session record.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "claude/summary.hpp"
#include "codex/summary.hpp"
#include "cursor/summary.hpp"
#include "opencode/summary.hpp"
#include "pi/summary.hpp"

namespace orvane::session::source {

// ---- enumerations ----------------------------------------------------------------------
// One byte each; the declaration order is the order of the numeric codes.

enum class SessionProvider : std::uint8_t { ClaudeCode, Codex, Cursor, Pi, Opencode };
enum class SessionKind : std::uint8_t { Interactive, Background, Unknown };
enum class SessionSurface : std::uint8_t { ClaudeCode, App, Cli, Exec, Integration, Cursor, Unknown };
enum class SourceHealth : std::uint8_t { Fresh, Stale, Partial, Unavailable, Unknown };
enum class AgentKind : std::uint8_t { Root, Subagent, Internal };
enum class CliActivity : std::uint8_t { Busy, Idle, Waiting };

// JSON names of each enumeration, indexed by numeric code.
template <class E>
struct EnumNames;

template <>
struct EnumNames<SessionProvider> {
    static constexpr std::array<std::string_view, 5> names{"claudeCode", "codex", "cursor", "pi",
                                                           "opencode"};
};
template <>
struct EnumNames<SessionKind> {
    static constexpr std::array<std::string_view, 3> names{"interactive", "background", "unknown"};
};
template <>
struct EnumNames<SessionSurface> {
    static constexpr std::array<std::string_view, 7> names{"claudeCode", "app",    "cli",    "exec",
                                                           "integration", "cursor", "unknown"};
};
template <>
struct EnumNames<SourceHealth> {
    static constexpr std::array<std::string_view, 5> names{"fresh", "stale", "partial", "unavailable",
                                                           "unknown"};
};
template <>
struct EnumNames<AgentKind> {
    static constexpr std::array<std::string_view, 3> names{"root", "subagent", "internal"};
};
template <>
struct EnumNames<CliActivity> {
    static constexpr std::array<std::string_view, 3> names{"busy", "idle", "waiting"};
};

template <class E>
concept NamedEnum = requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view json_name(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value whose JSON name equals the text exactly (case-sensitive, no trimming).
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view text) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// "unknown variant `X`, expected one of `a`, `b`, ..." for a string that names no value.
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);
// "invalid type: <kind>, expected one of `a`, `b`, ..."; `kind` describes the JSON value found.
std::string invalid_type_message(std::string_view kind, std::span<const std::string_view> names);

// How a JSON value that is not a string is described in a refusal: "integer `2`", "null", ...
template <class BasicJson>
std::string describe_json_kind(const BasicJson& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + value.dump();
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            break;
    }
    return "value";
}

// Reads a JSON string naming a value; any other string or a non-string fails with a message.
template <NamedEnum E, class BasicJson>
tl::expected<E, std::string> enum_from_json(const BasicJson& value) {
    const auto& names = EnumNames<E>::names;
    if (!value.is_string()) {
        return tl::make_unexpected(invalid_type_message(describe_json_kind(value), names));
    }
    const auto& text = value.template get_ref<const std::string&>();
    if (auto e = enum_from_name<E>(text)) {
        return *e;
    }
    return tl::make_unexpected(unknown_variant_message(text, names));
}

// Thrown by from_json when a JSON value does not name a value of the enumeration.
class EnumReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// nlohmann conversions, one pair per enumeration so they win over the library's numeric ones.
#define ORVANE_SOURCE_ENUM_JSON(E)                                      \
    template <class BasicJson>                                          \
    void to_json(BasicJson& j, const E& value) {                        \
        j = std::string(json_name(value));                              \
    }                                                                   \
    template <class BasicJson>                                          \
    void from_json(const BasicJson& j, E& value) {                      \
        auto read = enum_from_json<E>(j);                               \
        if (!read) {                                                    \
            throw EnumReadError(read.error());                          \
        }                                                               \
        value = *read;                                                  \
    }

ORVANE_SOURCE_ENUM_JSON(SessionProvider)
ORVANE_SOURCE_ENUM_JSON(SessionKind)
ORVANE_SOURCE_ENUM_JSON(SessionSurface)
ORVANE_SOURCE_ENUM_JSON(SourceHealth)
ORVANE_SOURCE_ENUM_JSON(AgentKind)
ORVANE_SOURCE_ENUM_JSON(CliActivity)
#undef ORVANE_SOURCE_ENUM_JSON

// Debug form of a provider: "ClaudeCode", "Codex", "Cursor", "Pi", "Opencode".
std::string_view debug_name(SessionProvider provider);

// The provider whose JSON name equals the text exactly; none for anything else.
std::optional<SessionProvider> provider_from_key(std::string_view text);

// ---- identity ------------------------------------------------------------------------------

struct SessionIdentity {
    std::string session_id;
    SessionProvider provider = SessionProvider::ClaudeCode;

    // Provider JSON name, a colon and the session id.
    std::string key() const;

    // True when any element equals the identity.
    static bool slice_contains(std::span<const SessionIdentity> list, const SessionIdentity& identity);

    bool operator==(const SessionIdentity&) const = default;
    // Orders by key, compared as bytes (shorter first on a common prefix).
    friend std::strong_ordering operator<=>(const SessionIdentity& a, const SessionIdentity& b);
};

// ---- diagnostics ---------------------------------------------------------------------------

struct DetectionDiagnostics {
    std::uint32_t claude_processes_found = 0;
    std::uint32_t processes_with_cwd = 0;
    bool fda_likely_needed = false;
    std::vector<claude::hidden_sessions::HiddenClaudeSession> hidden_claude_sessions;

    bool operator==(const DetectionDiagnostics&) const = default;

    // The record in its declared key order.
    nlohmann::ordered_json to_json() const;
};

// ---- errors --------------------------------------------------------------------------------

class SessionDetectorError {
public:
    enum class Kind : std::uint8_t {
        DirectoryRead,
        HomeDirectoryNotFound,
        ProcessRefreshError,
        CliFailed,
        Timeout,
        Parse,
    };

    static SessionDetectorError directory_read(std::error_code error);
    static SessionDetectorError home_directory_not_found();
    static SessionDetectorError process_refresh_error();
    static SessionDetectorError cli_failed(std::string text);
    static SessionDetectorError timeout(unsigned __int128 millis);
    static SessionDetectorError parse(std::string text);

    Kind kind() const { return kind_; }
    // The OS error of DirectoryRead.
    const std::error_code& os_error() const { return os_error_; }
    // The text of CliFailed and Parse.
    const std::string& text() const { return text_; }
    // The milliseconds of Timeout.
    unsigned __int128 timeout_millis() const { return millis_; }

    // "Failed to read directory: ...", "CLI subprocess timed out after 2000ms", ...
    std::string display() const;
    // The variant name followed by its payload in parentheses.
    std::string debug() const;

private:
    explicit SessionDetectorError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::error_code os_error_;
    std::string text_;
    unsigned __int128 millis_ = 0;
};

// ---- detected session ----------------------------------------------------------------------

struct DetectedSession {
    SessionProvider provider = SessionProvider::ClaudeCode;
    SessionSurface surface = SessionSurface::Unknown;
    SessionKind kind = SessionKind::Interactive;
    AgentKind agent_kind = AgentKind::Root;
    std::optional<std::string> session_id;
    std::string session_name;
    std::filesystem::path cwd;
    std::filesystem::path transcript_dir;
    // 0 when the session has no known process.
    std::uint32_t pid = 0;
    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> started_at_ms;
    // Start of process `pid` in seconds since the Unix epoch, as seen during detection.
    std::optional<std::uint64_t> pid_start_secs;
    std::optional<CliActivity> cli_activity;
    bool cli_status_trusted = false;
    bool can_open = false;
    bool can_stop = false;
    bool can_rename = false;
    std::optional<std::string> entrypoint;
    std::optional<std::string> official_name;
    std::optional<std::string> parent_thread_id;
    std::optional<std::string> root_session_id;
    std::optional<std::string> agent_path;
    std::optional<std::string> agent_nickname;
    std::optional<std::string> agent_role;
    std::optional<std::string> internal_kind;
    std::optional<claude::teammates::TeammateLink> teammate;
    std::optional<claude::teammates::TranscriptFile> teammate_transcript;
    std::optional<codex::CodexRolloutSummary> codex_summary;
    std::optional<cursor::CursorTranscriptSummary> cursor_summary;
    std::optional<pi::PiTranscriptSummary> pi_summary;
    std::optional<opencode::OpenCodeSummary> opencode_summary;

    // The starting point of every provider source: an interactive root session of the given
    // provider with `cwd` and `transcript_dir` both set to `path`, no process, every flag off.
    static DetectedSession read_only(SessionProvider provider, SessionSurface surface,
                                     const std::filesystem::path& path, std::string session_id,
                                     std::string session_name);
};

// ---- detection interface -------------------------------------------------------------------

struct Detection {
    std::vector<DetectedSession> sessions;
    DetectionDiagnostics diagnostics;
};

class SessionSource {
public:
    virtual ~SessionSource() = default;

    // One detection pass; may update the source's own caches.
    virtual tl::expected<Detection, SessionDetectorError> detect() = 0;
    // "cli" or "legacy".
    virtual std::string_view backend_name() const = 0;
};

}  // namespace orvane::session::source
