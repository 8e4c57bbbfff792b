#pragma once
// The watcher's answer about one agent session: a detected session after enrichment, with its
// status, names, titles, prompts, counts and health, and the small text rules the enrichment and
// the command line share (cuts by characters, first prompt, latest message).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "session/actions.hpp"
#include "support/cache.hpp"
#include "claude/provider.hpp"
#include "session/source.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace orvane::session::enrichment {

// What a session needs from the user.
struct WaitingFor {
    enum class Kind : std::uint8_t {
        // A tool call waits for permission; `tool` names it.
        Approval,
        // The agent asked the user a question.
        Question,
        // Something needs the user, not known more precisely.
        Attention,
        // The turn is over; the next prompt is awaited.
        Input,
    };

    Kind kind = Kind::Attention;
    // Approval only.
    std::string tool;

    static WaitingFor approval(std::string tool) { return {Kind::Approval, std::move(tool)}; }
    static WaitingFor question() { return {Kind::Question, {}}; }
    static WaitingFor attention() { return {Kind::Attention, {}}; }
    static WaitingFor input() { return {Kind::Input, {}}; }

    bool operator==(const WaitingFor&) const = default;
};

// "approval", "question", "attention", "input".
std::string_view json_name(WaitingFor::Kind kind);

// {"kind": ...} and, for an approval, "tool". Never the tool's arguments.
template <class BasicJson>
void to_json(BasicJson& j, const WaitingFor& waiting) {
    j = BasicJson::object();
    j["kind"] = std::string(json_name(waiting.kind));
    if (waiting.kind == WaitingFor::Kind::Approval) j["tool"] = waiting.tool;
}

// Members are named by the keys the session views print them under.
struct Session {
    std::string id;
    // Provider key, ":" and `id`.
    std::string sessionKey;
    // 0 when the session has no process.
    std::uint32_t pid = 0;
    std::string sessionName;
    std::optional<std::string> customTitle;
    std::string projectPath;
    std::optional<std::string> gitBranch;
    std::string firstPrompt;
    std::optional<std::string> summary;
    std::uint32_t messageCount = 0;
    // RFC 3339, or empty.
    std::string modified;
    session::SessionStatus status = session::SessionStatus::Connecting;
    std::string latestMessage;
    std::optional<std::string> pendingToolName;
    source::SessionProvider provider = source::SessionProvider::ClaudeCode;
    source::SessionSurface surface = source::SessionSurface::Unknown;
    source::SessionKind kind = source::SessionKind::Unknown;
    source::AgentKind agentKind = source::AgentKind::Root;
    bool canOpen = false;
    bool canStop = false;
    bool canRename = false;

    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> startedAtMs;
    std::optional<std::int64_t> turnStartedAtMs;
    std::optional<std::string> codexTitle;
    std::optional<std::string> cursorTitle;
    std::optional<std::string> aiTitle;
    std::optional<std::string> model;
    std::optional<std::string> reasoningEffort;
    // The last assistant text after the last prompt; only the source of lastAssistantMessage.
    std::optional<std::string> notificationPreview;
    std::optional<std::string> lastAssistantMessage;
    // The transcript whose tail was read; never printed.
    std::optional<std::string> transcriptPath;
    std::optional<std::string> workerOf;
    std::optional<claude::teammates::TeammateLink> teammate;
    std::optional<std::string> officialName;
    std::optional<std::string> entrypoint;
    std::optional<std::string> parentThreadId;
    std::optional<std::string> rootSessionId;
    std::optional<std::string> agentPath;
    std::optional<std::string> agentNickname;
    std::optional<std::string> agentRole;
    std::optional<std::string> internalKind;
    std::optional<WaitingFor> waitingFor;
    std::optional<support::json::Value> pendingToolInput;
    std::optional<actions::OpenTarget> openTarget;
    std::optional<source::SourceHealth> sourceHealth;
};

// Cuts of user-visible texts, in characters.
inline constexpr std::size_t FIRST_PROMPT_CHARS = 100;
inline constexpr std::size_t LATEST_MESSAGE_CHARS = 200;
inline constexpr std::size_t NOTIFICATION_PREVIEW_CHARS = 240;
inline constexpr std::size_t ASSISTANT_LINE_CHARS = 140;

// A first prompt is looked for in this many lines at the top of a transcript.
inline constexpr std::size_t FIRST_PROMPT_LINES = claude::steps::FIRST_PROMPT_LINES;

// The record of a detected session before anything is read about it: identity, process, flags
// and links copied, the open target looked up, status Connecting and no counts or texts.
Session base_session(const source::DetectedSession& detected, std::string_view id);

// At most n characters; a longer text becomes its first n characters followed by "...".
std::string truncate_string(std::string_view text, std::size_t n);

// The user's name for a Claude Code session, else the agent's nickname, else the detected name.
std::string default_session_name(const source::DetectedSession& detected,
                                 const claude::custom_names::CustomNames& names, std::string_view id);

// The time text when it is not empty, else the start time as RFC 3339 in UTC, else "".
std::string modified_or_started(std::string_view modified, std::optional<std::int64_t> started_at_ms);

// The first user prompt among the first 50 lines, uncut. Takes the file over and closes it.
std::optional<std::string> first_prompt_from(support::cache::File file);

// The first prompt of the transcript at the path, cut to 100 characters.
std::optional<std::string> get_first_prompt_from_jsonl(const std::filesystem::path& path);

// The newest message worth showing, cut to 200 characters: a prompt, an assistant text or
// thought, or "Executing <tool>..." for a tool call; "" when there is none.
std::string get_latest_message_from_entries(std::span<const claude::parser::SessionEntry> entries);

// ---- the detection pass ----------------------------------------------------------------------

// Texts the pass shows when a session has said nothing yet.
inline constexpr std::string_view NO_CONVERSATION_YET = "(No conversation yet)";
inline constexpr std::string_view ACTIVE_SESSION = "(Active session)";

// Claude Code: records read from the end of a transcript; a transcript changed within the
// first bound turns WaitingForInput into Working, within the second its health is fresh.
inline constexpr std::size_t TAIL_RECORDS = claude::steps::TAIL_RECORDS;
// When those hold no message, the newest message is looked for this far back.
inline constexpr std::size_t TAIL_SEARCH_RECORDS = claude::steps::TAIL_SEARCH_RECORDS;
inline constexpr std::uint64_t RECENT_WRITE_SECS = claude::steps::RECENT_WRITE_SECS;
inline constexpr std::uint64_t FRESH_TRANSCRIPT_SECS = 86'400;

// Providers: a summary older than this is stale; the short bound applies to a finished turn.
inline constexpr std::int64_t IDLE_STALE_SECS = 1'800;
inline constexpr std::int64_t ACTIVE_STALE_SECS = 14'400;
// A Codex call that only asks for escalation waits for the user once it is this old.
inline constexpr std::int64_t ESCALATION_WAIT_MS = 35'000;

using EnrichedSessions = std::pair<std::vector<Session>, source::DetectionDiagnostics>;

// What a pass computes. A compact pass fills only what the compact document prints and what
// decides which sessions are listed: no first prompt, no pending call's input, and a message
// count that only tells none from some (1).
struct PassOptions {
    bool compact = false;
    // Whether each record's openTarget is worked out (a walk up the process's parents); no
    // document of `list` prints it.
    bool open_target = true;
};

// One whole pass: the Claude Code backend chosen anew, the providers, the merge and the
// enrichment. Fails only with the Claude Code backend's error when no provider found a
// session: "Failed to detect sessions: ...".
tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions();
tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions(const PassOptions& options);

// True when a reference of `wait` can name the detected session: after trimming, it equals or
// begins its session key or id. Read from the detected data alone, before any enrichment.
bool reference_can_match(std::string_view reference, const source::DetectedSession& detected);

// The same pass, with only the sessions `reference` can match enriched: the sessions a
// reference resolves among are those of the whole pass, in the same order.
tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions_matching(std::string_view reference);

// Turns detected sessions into reported ones, in order, de-duplicated by session key; sessions
// without an id, and Claude Code sessions that cannot be described, are left out. The
// diagnostics pass through unchanged.
EnrichedSessions enrich_detected_sessions(std::vector<source::DetectedSession> detected,
                                          source::DetectionDiagnostics diagnostics);
// The same with the pass's clock given (the Codex escalation rule reads it).
EnrichedSessions enrich_detected_sessions_at(std::vector<source::DetectedSession> detected,
                                             source::DetectionDiagnostics diagnostics, support::time::Timestamp now);
EnrichedSessions enrich_detected_sessions_at(std::vector<source::DetectedSession> detected,
                                             source::DetectionDiagnostics diagnostics, support::time::Timestamp now,
                                             const PassOptions& options);

}  // namespace orvane::session::enrichment
