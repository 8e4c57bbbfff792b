/*
 * Gives the shared detection types their text and JSON forms, their ordering and their
 * constructors. A failure is built by one of the error factories, which stores its kind and
 * payload, and is later rendered for people by display or for logs by debug. Identities compare
 * and print through the provider's JSON name, so that table also fixes their sort order. The
 * enumeration messages are the refusal texts that the header's JSON readers return or throw.
 */
#include "session/source.hpp"

#include <algorithm>

namespace orvane::session::source {

namespace {

// Builds the tail shared by both refusal messages. One name gives the singular form; an empty list
// takes the plural branch and ends after "one of ".
std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) {
        out += "expected `";
        out += names[0];
        out += '`';
        return out;
    }
    out += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// std::to_string has no overload for 128-bit integers, so the digits are made by hand. Zero is
// answered first because the loop would leave it as an empty string.
std::string u128_to_string(unsigned __int128 value) {
    if (value == 0) {
        return "0";
    }
    // Digits come out lowest first: 2000 is collected as "0002" and then reversed.
    std::string digits;
    while (value > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// A text in debug form: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative and
                // count as control characters. With it they pass through unchanged, so UTF-8 text
                // stays intact.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10) {
                        out += hex[static_cast<unsigned char>(c) >> 4];
                    }
                    out += hex[static_cast<unsigned char>(c) & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// The text goes in verbatim, with no escaping of backticks or control characters inside it.
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out += text;
    out += "`, ";
    out += expected_names(names);
    return out;
}

// The kind is not quoted here because describe_json_kind already puts backticks around a value, as
// in "invalid type: integer `2`, expected one of ...".
std::string invalid_type_message(std::string_view kind, std::span<const std::string_view> names) {
    std::string out = "invalid type: ";
    out += kind;
    out += ", ";
    out += expected_names(names);
    return out;
}

std::string_view debug_name(SessionProvider provider) {
    // Indexed by numeric code, so the order must follow the SessionProvider declaration. A new
    // provider needs an entry here as well as in EnumNames, or the lookup runs past the array.
    static constexpr std::array<std::string_view, 5> names{"ClaudeCode", "Codex", "Cursor", "Pi",
                                                           "Opencode"};
    return names[static_cast<std::size_t>(provider)];
}

// Takes the bare provider name, not a whole identity key: "codex" is found, "codex:a1" gives none.
std::optional<SessionProvider> provider_from_key(std::string_view text) {
    return enum_from_name<SessionProvider>(text);
}

// ---- identity ------------------------------------------------------------------------------

std::string SessionIdentity::key() const {
    std::string_view name = json_name(provider);
    std::string out;
    // Room for the name, the colon and the id, so the appends need no further allocation:
    // "codex:a1" takes 5 + 1 + 2 = 8.
    out.reserve(name.size() + 1 + session_id.size());
    out += name;
    out += ':';
    out += session_id;
    return out;
}

// A linear search with the defaulted equality, so the same session id under another provider does
// not match.
bool SessionIdentity::slice_contains(std::span<const SessionIdentity> list,
                                     const SessionIdentity& identity) {
    return std::find(list.begin(), list.end(), identity) != list.end();
}

std::strong_ordering operator<=>(const SessionIdentity& a, const SessionIdentity& b) {
    // Same result as comparing the two keys. No provider name holds a colon, so the keys of
    // distinct providers already differ within name and colon; the ids decide otherwise.
    auto bytes = [](std::string_view s) {
        return std::basic_string_view<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                                     s.size());
    };
    // The order follows the names, not the numeric codes: "opencode:" sorts before "pi:" although
    // Pi is declared first. Names are distinct, so this branch never has to report equal, which
    // keeps the ordering in step with operator==.
    if (a.provider != b.provider) {
        std::string ka(json_name(a.provider));
        std::string kb(json_name(b.provider));
        ka += ':';
        kb += ':';
        return bytes(ka).compare(bytes(kb)) < 0 ? std::strong_ordering::less
                                                : std::strong_ordering::greater;
    }
    int c = bytes(a.session_id).compare(bytes(b.session_id));
    if (c < 0) {
        return std::strong_ordering::less;
    }
    if (c > 0) {
        return std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

// ---- diagnostics ---------------------------------------------------------------------------

nlohmann::ordered_json DetectionDiagnostics::to_json() const {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["claudeProcessesFound"] = claude_processes_found;
    j["processesWithCwd"] = processes_with_cwd;
    j["fdaLikelyNeeded"] = fda_likely_needed;
    // Starts as an array so that a pass with no hidden sessions writes [] rather than null.
    nlohmann::ordered_json hidden = nlohmann::ordered_json::array();
    for (const auto& s : hidden_claude_sessions) {
        hidden.push_back(s);
    }
    j["hiddenClaudeSessions"] = std::move(hidden);
    return j;
}

// ---- errors --------------------------------------------------------------------------------

SessionDetectorError SessionDetectorError::directory_read(std::error_code error) {
    // The private constructor sets only the kind. Each factory then fills the payload its kind
    // uses and the other payload fields keep their defaults, so text() is empty for a Timeout.
    SessionDetectorError e(Kind::DirectoryRead);
    e.os_error_ = error;
    return e;
}

SessionDetectorError SessionDetectorError::home_directory_not_found() {
    return SessionDetectorError(Kind::HomeDirectoryNotFound);
}

SessionDetectorError SessionDetectorError::process_refresh_error() {
    return SessionDetectorError(Kind::ProcessRefreshError);
}

SessionDetectorError SessionDetectorError::cli_failed(std::string text) {
    SessionDetectorError e(Kind::CliFailed);
    e.text_ = std::move(text);
    return e;
}

SessionDetectorError SessionDetectorError::timeout(unsigned __int128 millis) {
    SessionDetectorError e(Kind::Timeout);
    e.millis_ = millis;
    return e;
}

SessionDetectorError SessionDetectorError::parse(std::string text) {
    SessionDetectorError e(Kind::Parse);
    e.text_ = std::move(text);
    return e;
}

// Only the payload belonging to the current kind is read. There is no default case, so compilers
// can warn when a new kind is left out here or in debug.
std::string SessionDetectorError::display() const {
    switch (kind_) {
        case Kind::DirectoryRead:
            return "Failed to read directory: " + os_error_.message();
        case Kind::HomeDirectoryNotFound:
            return "Failed to get home directory";
        case Kind::ProcessRefreshError:
            return "Failed to refresh process information";
        case Kind::CliFailed:
            return "CLI subprocess failed: " + text_;
        case Kind::Timeout:
            return "CLI subprocess timed out after " + u128_to_string(millis_) + "ms";
        case Kind::Parse:
            return "Failed to parse CLI output: " + text_;
    }
    return {};
}

std::string SessionDetectorError::debug() const {
    switch (kind_) {
        case Kind::DirectoryRead:
            // Category, number and quoted message together: error 2 of the generic category on
            // Linux reads DirectoryRead(generic error 2: "No such file or directory").
            return "DirectoryRead(" + std::string(os_error_.category().name()) + " error " +
                   std::to_string(os_error_.value()) + ": " + debug_quote(os_error_.message()) + ")";
        case Kind::HomeDirectoryNotFound:
            return "HomeDirectoryNotFound";
        case Kind::ProcessRefreshError:
            return "ProcessRefreshError";
        case Kind::CliFailed:
            return "CliFailed(" + debug_quote(text_) + ")";
        case Kind::Timeout:
            return "Timeout(" + u128_to_string(millis_) + ")";
        case Kind::Parse:
            return "Parse(" + debug_quote(text_) + ")";
    }
    return {};
}

// ---- detected session ----------------------------------------------------------------------

DetectedSession DetectedSession::read_only(SessionProvider provider, SessionSurface surface,
                                           const std::filesystem::path& path, std::string session_id,
                                           std::string session_name) {
    // Fields not assigned below keep the header's defaults, so pid stays 0 and the open, stop and
    // rename flags stay false until a caller sets them.
    DetectedSession s;
    s.provider = provider;
    s.surface = surface;
    s.kind = SessionKind::Interactive;
    s.agent_kind = AgentKind::Root;
    // The optional is filled even when the id passed in is an empty string.
    s.session_id = std::move(session_id);
    s.session_name = std::move(session_name);
    s.transcript_dir = path;
    s.cwd = path;
    return s;
}

}  // namespace orvane::session::source
