/*
 * Builds the session records that describe running agents. A pass asks the sources of five agents,
 * merges their answers, turns each detected session into a record by the rules of its agent, keeps
 * one record per session key, and last derives what the session waits for from its finished
 * status. Codex, Cursor, OpenCode and Pi sessions bring a ready summary, while Claude Code
 * sessions are read from their transcripts during the pass. The public entry points differ in the
 * options and the filter they apply, and all end in the same enriching function.
 */
#include "session/enrichment.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "claude/provider.hpp"
#include "session/away.hpp"
#include "session/backend.hpp"
#include "codex/provider.hpp"
#include "opencode/provider.hpp"
#include "session/owners.hpp"
#include "session/state.hpp"
#include "support/partial_answer.hpp"
#include "support/process.hpp"
#include "support/safe_open.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::session::enrichment {
namespace {

namespace json = support::json;
using claude::parser::MessageContent;
using claude::parser::SessionEntry;

}  // namespace

std::string_view json_name(WaitingFor::Kind kind) {
    switch (kind) {
        case WaitingFor::Kind::Approval:
            return "approval";
        case WaitingFor::Kind::Question:
            return "question";
        case WaitingFor::Kind::Attention:
            return "attention";
        case WaitingFor::Kind::Input:
            break;
    }
    return "input";
}

namespace {

// base_session without the open target, which walks up the process's parents.
Session base_record(const source::DetectedSession& detected, std::string_view id) {
    Session session;
    session.id = std::string(id);
    // The agent's name is part of the key so that equal ids from two agents stay apart; the pass
    // drops duplicates by this key, and reference_can_match builds the same text.
    session.sessionKey = fmt::format("{}:{}", source::json_name(detected.provider), id);
    session.pid = detected.pid;
    session.sessionName = detected.session_name;
    session.projectPath = support::text::lossy_utf8(detected.cwd.native());
    session.startedAtMs = detected.started_at_ms;
    session.teammate = detected.teammate;
    session.officialName = detected.official_name;
    session.entrypoint = detected.entrypoint;
    session.parentThreadId = detected.parent_thread_id;
    session.rootSessionId = detected.root_session_id;
    session.agentPath = detected.agent_path;
    session.agentNickname = detected.agent_nickname;
    session.agentRole = detected.agent_role;
    session.internalKind = detected.internal_kind;
    session.provider = detected.provider;
    session.surface = detected.surface;
    session.kind = detected.kind;
    session.agentKind = detected.agent_kind;
    session.canOpen = detected.can_open;
    session.canStop = detected.can_stop;
    session.canRename = detected.can_rename;
    return session;
}

}  // namespace

// For a caller that wants one record with its open target; the detection pass starts from
// base_record and adds the target only when its options ask for it.
Session base_session(const source::DetectedSession& detected, std::string_view id) {
    Session session = base_record(detected, id);
    session.openTarget = actions::session_open_target(detected.pid, detected.can_open);
    return session;
}

std::string truncate_string(std::string_view text, std::size_t n) { return support::text::truncate_chars(text, n); }

// The first of these that exists wins: the custom name (Claude Code only), the agent's nickname,
// the name found at detection.
std::string default_session_name(const source::DetectedSession& detected, const claude::custom_names::CustomNames& names,
                                 std::string_view id) {
    if (detected.provider == source::SessionProvider::ClaudeCode) {
        if (const std::string* name = names.get(id)) return *name;
    }
    if (detected.agent_nickname) return *detected.agent_nickname;
    return detected.session_name;
}

// An empty result means no time is known, and health_of then calls the session partial.
std::string modified_or_started(std::string_view modified, std::optional<std::int64_t> started_at_ms) {
    if (!modified.empty()) return std::string(modified);
    if (!started_at_ms) return {};
    // A start the time type cannot hold is no time.
    const auto started = support::time::from_unix_millis(*started_at_ms);
    return started ? support::time::format_rfc3339(*started) : std::string();
}

std::optional<std::string> first_prompt_from(support::cache::File file) {
    return claude::steps::first_prompt_from(std::move(file));
}

// A file that cannot be opened as a regular file and one without a prompt give the same answer,
// nothing.
std::optional<std::string> get_first_prompt_from_jsonl(const std::filesystem::path& path) {
    auto file = support::cache::open_regular(path);
    if (!file) return std::nullopt;
    auto prompt = first_prompt_from(std::move(*file));
    if (!prompt) return std::nullopt;
    return truncate_string(*prompt, FIRST_PROMPT_CHARS);
}

// Walks back from the newest entry and stops at the first one with something to show. An assistant
// entry without text, thinking or a tool call is passed over, and the result is empty when no
// entry qualifies.
std::string get_latest_message_from_entries(std::span<const SessionEntry> entries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (const auto* user = entry->as<SessionEntry::User>()) {
            // Tool results and system content arrive in user entries without being the user's own
            // words.
            if (user->message.is_tool_result || session::is_system_content(user->message.content)) continue;
            return truncate_string(user->message.content, LATEST_MESSAGE_CHARS);
        }
        const auto* assistant = entry->as<SessionEntry::Assistant>();
        if (assistant == nullptr) continue;
        const auto& content = assistant->message.content;
        // Blocks are read backwards too: text followed by a call of Bash shows "Executing Bash..."
        // and not the text.
        for (auto block = content.rbegin(); block != content.rend(); ++block) {
            if (const auto* text = block->as<MessageContent::Text>()) {
                return truncate_string(text->text, LATEST_MESSAGE_CHARS);
            }
            if (const auto* thinking = block->as<MessageContent::Thinking>()) {
                return truncate_string(thinking->thinking, LATEST_MESSAGE_CHARS);
            }
            if (const auto* call = block->as<MessageContent::ToolUse>()) {
                return fmt::format("Executing {}...", call->name);
            }
        }
    }
    return {};
}

// ---- the detection pass ----------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using source::DetectedSession;
using session::SessionStatus;
using Clock = std::chrono::system_clock;


bool is_blank(std::string_view text) { return support::text::trim_whitespace(text).empty(); }

// Clamps instead of wrapping: 4,294,967,296 messages would otherwise become 0.
std::uint32_t saturated_count(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Fresh or stale by the age of a summary's time text; partial when the text is not a time.
source::SourceHealth health_of(std::string_view time_text, std::int64_t stale_after_secs) {
    // A session without a usable time is partial, not stale: its age is unknown, not high.
    if (time_text.empty()) return source::SourceHealth::Partial;
    const auto time = support::time::parse_rfc3339(time_text);
    if (!time) return source::SourceHealth::Partial;
    const std::int64_t age_secs = support::time::seconds_between(*time, support::time::now());
    // The limit itself is still fresh: with a limit of 60 seconds, an age of 60 is fresh and 61 is
    // stale.
    return age_secs > stale_after_secs ? source::SourceHealth::Stale : source::SourceHealth::Fresh;
}

std::optional<std::string> custom_title_of(const DetectedSession& detected, const claude::custom_names::CustomTitles& titles,
                                           std::string_view id) {
    // Titles are looked up by bare id, so a session of another agent must not pick up one with the
    // same id.
    if (detected.provider != source::SessionProvider::ClaudeCode) return std::nullopt;
    if (const std::string* title = titles.get(id)) return *title;
    return std::nullopt;
}

// The provider messages' shared rules: the newest user or assistant text as the latest message,
// and the assistant's text after the last user message as the notification preview.
template <class Messages>
void fill_from_messages(Session& session, const Messages& messages) {
    // The count covers messages of all kinds, while the loops below look at user and assistant
    // ones alone.
    session.messageCount = saturated_count(messages.size());
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->kind == session::MessageType::User || m->kind == session::MessageType::Assistant) {
            session.latestMessage = truncate_string(m->text, LATEST_MESSAGE_CHARS);
            break;
        }
    }
    // Stops at the newest user message, so an answer to an earlier prompt never shows as a fresh
    // one. Assistant "Done" followed by a blank assistant text gives "Done"; assistant "Done"
    // followed by user "Go on" gives no preview.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->kind == session::MessageType::User) break;
        if (m->kind == session::MessageType::Assistant && !is_blank(m->text)) {
            session.notificationPreview = truncate_string(m->text, NOTIFICATION_PREVIEW_CHARS);
            break;
        }
    }
}

Session codex_session(const DetectedSession& detected, const std::string& id, const codex::CodexRolloutSummary& summary,
                      const claude::custom_names::CustomNames& names, const claude::custom_names::CustomTitles& titles,
                      std::int64_t now_ms) {
    Session session = base_record(detected, id);
    session.sessionName = default_session_name(detected, names, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.codexTitle = orvane::codex::get_cached_codex_thread_title(id);
    session.model = summary.model;
    session.reasoningEffort = summary.reasoning_effort;
    session.turnStartedAtMs = summary.turn_started_at_ms;
    // Stays when the rollout holds no prompt; a user-role message that is not a prompt does not
    // replace it.
    session.firstPrompt = std::string(NO_CONVERSATION_YET);
    for (const auto& message : summary.messages) {
        if (message.role == "user" && message.is_prompt) {
            session.firstPrompt = truncate_string(message.text, FIRST_PROMPT_CHARS);
            break;
        }
    }
    fill_from_messages(session, summary.messages);
    session.modified = modified_or_started(summary.last_event_at, detected.started_at_ms);

    std::int64_t stale_after = ACTIVE_STALE_SECS;
    // An idle turn outranks a pending action. A plain pending action needs the user at once, an
    // escalation only after ESCALATION_WAIT_MS; one without a request time therefore stays
    // working. The 128-bit subtraction cannot overflow on extreme times.
    const auto& pending = summary.pending_action;
    if (summary.turn_idle) {
        session.status = SessionStatus::WaitingForInput;
        // An idle session has its own age limit, since no new events are expected while it waits
        // for the user.
        stale_after = IDLE_STALE_SECS;
    } else if (!pending) {
        session.status = SessionStatus::Working;
    } else if (!pending->escalation ||
               (pending->requested_at_ms &&
                static_cast<__int128>(now_ms) - *pending->requested_at_ms >= ESCALATION_WAIT_MS)) {
        session.status = SessionStatus::NeedsAttention;
        // Set in this case alone: during the escalation wait the record names no tool.
        session.pendingToolName = pending->tool_name;
    } else {
        // An escalation is often approved by rule within moments; only a lasting one needs the user.
        session.status = SessionStatus::Working;
    }
    session.sourceHealth = health_of(session.modified, stale_after);
    return session;
}

Session cursor_session(const DetectedSession& detected, const std::string& id,
                       const cursor::CursorTranscriptSummary& summary, const claude::custom_names::CustomNames& names,
                       const claude::custom_names::CustomTitles& titles) {
    Session session = base_record(detected, id);
    session.sessionName = default_session_name(detected, names, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.cursorTitle = summary.title;
    // The same rules as for the other providers' messages, through the summary's own answers: the
    // source keeps only these of a transcript, not every message.
    const auto& messages = summary.messages;
    const auto* first = messages.first_user();
    session.firstPrompt = first ? truncate_string(first->text, FIRST_PROMPT_CHARS) : std::string(NO_CONVERSATION_YET);
    session.messageCount = saturated_count(messages.size());
    if (const auto* latest = messages.latest()) session.latestMessage = truncate_string(latest->text, LATEST_MESSAGE_CHARS);
    if (const auto* reply = messages.reply())
        session.notificationPreview = truncate_string(reply->text, NOTIFICATION_PREVIEW_CHARS);
    session.modified = modified_or_started(summary.modified_at, detected.started_at_ms);
    std::int64_t stale_after = ACTIVE_STALE_SECS;
    // A finished turn decides first, so an ended transcript counts as waiting even when
    // no_messages is set.
    if (summary.turn_ended) {
        session.status = SessionStatus::WaitingForInput;
        stale_after = IDLE_STALE_SECS;
    } else if (summary.no_messages) {
        session.status = SessionStatus::Connecting;
    } else {
        session.status = SessionStatus::Working;
    }
    session.sourceHealth = health_of(session.modified, stale_after);
    return session;
}

// The summary gives status, time and message directly. There is no fallback to the start time, so
// an empty updated_at leaves modified empty and the health partial.
Session opencode_session(const DetectedSession& detected, const std::string& id,
                         const opencode::OpenCodeSummary& summary, const claude::custom_names::CustomTitles& titles) {
    Session session = base_record(detected, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.firstPrompt = detected.official_name.value_or(std::string());
    session.latestMessage = summary.reason;
    session.modified = summary.updated_at;
    session.status = summary.status;
    // One limit for every status, unlike the Codex, Cursor and Pi records, where an idle session
    // has its own.
    session.sourceHealth = health_of(session.modified, IDLE_STALE_SECS);
    return session;
}

Session pi_session(const DetectedSession& detected, const std::string& id, const pi::PiTranscriptSummary& summary,
                   const claude::custom_names::CustomNames& names, const claude::custom_names::CustomTitles& titles) {
    Session session = base_record(detected, id);
    session.sessionName = default_session_name(detected, names, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.model = summary.model;
    session.reasoningEffort = summary.thinking_level;
    session.firstPrompt = std::string(NO_CONVERSATION_YET);
    if (summary.first_prompt) {
        // The test is made on the cut text because that is what would be shown; a blank one keeps
        // the placeholder.
        std::string cut = truncate_string(*summary.first_prompt, FIRST_PROMPT_CHARS);
        if (!is_blank(cut)) session.firstPrompt = std::move(cut);
    }
    // The summary's count is clamped to 32 bits: 5,000,000,000 is stored as 4,294,967,295.
    session.messageCount = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(summary.message_count, std::numeric_limits<std::uint32_t>::max()));
    session.modified = modified_or_started(summary.last_timestamp, detected.started_at_ms);
    if (summary.last_message) session.latestMessage = truncate_string(*summary.last_message, LATEST_MESSAGE_CHARS);
    session.notificationPreview = summary.last_assistant_text;
    // None of the states set below is NeedsAttention, so waiting_for never turns this tool into an
    // approval; the name is kept for information.
    session.pendingToolName = summary.pending_tool;
    std::int64_t stale_after = ACTIVE_STALE_SECS;
    if (summary.waiting_for_input) {
        session.status = SessionStatus::WaitingForInput;
        stale_after = IDLE_STALE_SECS;
    } else if (summary.is_empty) {
        session.status = SessionStatus::Connecting;
    } else {
        session.status = SessionStatus::Working;
    }
    session.sourceHealth = health_of(session.modified, stale_after);
    return session;
}

// ---- Claude Code -----------------------------------------------------------------------------

std::optional<Session> claude_session(const DetectedSession& detected, const std::string& id,
                                      const claude::custom_names::CustomNames& names,
                                      const claude::custom_names::CustomTitles& titles, const PassOptions& options) {
    namespace steps = claude::steps;
    // No transcript, no record: what follows is read from it.
    auto transcript = steps::locate_transcript(detected.transcript_dir, id, detected.teammate_transcript);
    if (!transcript) return std::nullopt;
    Session session = base_record(detected, id);

    // Facts already in the index are taken as they are; without them the prompt, count and time
    // come from the transcript, while summary and branch stay unset.
    if (auto index = steps::indexed_facts(*transcript, id)) {
        session.firstPrompt = std::move(index->first_prompt);
        // An indexed prompt may be system text, which says nothing about the session; the
        // transcript is then searched for a real one. A compact pass skips this extra search, and
        // a failed one keeps the indexed text.
        if (!options.compact && session::is_system_content(session.firstPrompt) && transcript->path) {
            if (auto prompt = steps::first_prompt(*transcript)) {
                session.firstPrompt = truncate_string(*prompt, FIRST_PROMPT_CHARS);
            }
        }
        session.summary = std::move(index->summary);
        session.messageCount = index->message_count;
        session.modified = std::move(index->modified);
        session.gitBranch = std::move(index->git_branch);
    } else {
        if (options.compact) {
            // A compact pass only records whether there are messages, which is enough for the
            // checks below that compare the count with 0. The 1 is not a real count.
            session.messageCount = steps::has_messages(*transcript) ? 1 : 0;
        } else {
            const auto prompt = steps::first_prompt(*transcript);
            session.firstPrompt = prompt ? truncate_string(*prompt, FIRST_PROMPT_CHARS)
                                         : std::string(detected.started_at_ms ? NO_CONVERSATION_YET : ACTIVE_SESSION);
            session.messageCount = steps::message_count(*transcript);
        }
        if (const auto modified = steps::last_change(*transcript)) {
            session.modified = support::time::format_rfc3339(*modified);
        } else {
            session.modified = modified_or_started("", detected.started_at_ms);
        }
    }

    // The status needs both the newest records and the open prompt, so these are read first; the
    // same records later give the model, latest message, preview and pending input.
    const auto tail = steps::last_records(*transcript, id);
    const auto context = steps::hook_context(id, detected.cwd);
    const auto prompt = steps::open_prompt(*transcript, context, id);
    auto status = steps::transcript_status(*transcript, prompt, tail.records, *context.checker);
    session.status = steps::fused_status(status.status, status.pending_tool, detected.cli_activity,
                                         detected.cli_status_trusted);
    // Moved out only after fused_status has read it.
    session.pendingToolName = std::move(status.pending_tool);

    session.model = steps::model_of(tail.records);
    session.latestMessage = get_latest_message_from_entries(tail.records);
    if (auto preview = steps::notification_preview_of(tail.records)) {
        session.notificationPreview = truncate_string(*preview, NOTIFICATION_PREVIEW_CHARS);
    }
    if (!options.compact) {
        session.pendingToolInput = steps::pending_input(*transcript, prompt, tail.records, *context.checker);
    }

    // Health, and whether the session can be described at all.
    if (tail.read) {
        // A readable transcript without records is partial; one with records is judged by how
        // recently the transcript changed, not by the modified text, which may come from the
        // index.
        if (tail.records.empty()) {
            session.sourceHealth = source::SourceHealth::Partial;
        } else {
            session.sourceHealth = steps::changed_within(*transcript, FRESH_TRANSCRIPT_SECS) ? source::SourceHealth::Fresh
                                                                                             : source::SourceHealth::Stale;
        }
        // Neither a start time nor a message: nothing would describe the session, so it is left
        // out.
        if (!detected.started_at_ms && session.messageCount == 0) return std::nullopt;
    } else if (detected.started_at_ms) {
        // The tail could not be read. A start time still vouches for the session, which is then
        // partial; known messages alone make it unavailable; with neither it is dropped.
        session.sourceHealth = source::SourceHealth::Partial;
    } else if (session.messageCount > 0) {
        session.sourceHealth = source::SourceHealth::Unavailable;
    } else {
        return std::nullopt;
    }

    if (detected.provider == source::SessionProvider::ClaudeCode) {
        // Overrides the name base_record took from detection; an id without a custom name keeps
        // that one.
        if (const std::string* name = names.get(id)) session.sessionName = *name;
    }
    auto native = steps::native_titles(*transcript);
    // A custom title found in the transcript wins over the one kept by id in the titles list.
    session.customTitle = native.custom_title ? std::move(native.custom_title) : custom_title_of(detected, titles, id);
    session.aiTitle = std::move(native.ai_title);

    // The transcript whose tail was read.
    if (tail.read) session.transcriptPath = support::text::lossy_utf8(transcript->path->native());
    return session;
}

// Whether a later record of the same key replaces the kept one: only with a later time.
bool replaces(const Session& later, const Session& kept) {
    // A later record without a readable time never wins, one with a time beats a kept one without,
    // and equal times keep the first.
    const auto later_time = support::time::parse_rfc3339(later.modified);
    if (!later_time) return false;
    const auto kept_time = support::time::parse_rfc3339(kept.modified);
    return !kept_time || *kept_time < *later_time;
}

}  // namespace

EnrichedSessions enrich_detected_sessions(std::vector<DetectedSession> detected,
                                          source::DetectionDiagnostics diagnostics) {
    return enrich_detected_sessions_at(std::move(detected), std::move(diagnostics), support::time::now());
}

EnrichedSessions enrich_detected_sessions_at(std::vector<DetectedSession> detected,
                                             source::DetectionDiagnostics diagnostics, support::time::Timestamp now) {
    return enrich_detected_sessions_at(std::move(detected), std::move(diagnostics), now, PassOptions{});
}

EnrichedSessions enrich_detected_sessions_at(std::vector<DetectedSession> detected,
                                             source::DetectionDiagnostics diagnostics, support::time::Timestamp now,
                                             const PassOptions& options) {
    // Taken before anything is read, because forget_unread_transcripts at the end goes by it;
    // taken later, transcripts read early in this pass would look unread.
    const auto pass_started = std::chrono::steady_clock::now();
    // The folders and settings files every session reads are opened once for the whole pass.
    const support::safe_open::FolderPass pass;
    const auto names = claude::custom_names::CustomNames::load();
    const auto titles = claude::custom_names::CustomTitles::load();
    // The caller's time, which the Codex escalation wait is measured against.
    const std::int64_t now_ms = support::time::to_unix_millis(now);

    // The transcripts a one-shot pass reads ahead, side by side, plain Claude Code sessions only:
    // a full pass counts them (and scans their titles in the same read), a compact one scans
    // their titles.
    std::vector<std::pair<std::filesystem::path, std::string>> ahead;
    for (const auto& session : detected) {
        if (!session.session_id || session.codex_summary || session.cursor_summary || session.opencode_summary ||
            session.pi_summary || session.teammate_transcript) {
            continue;
        }
        ahead.emplace_back(session.transcript_dir, *session.session_id);
    }
    if (options.compact) {
        claude::steps::titles_ahead(ahead);
    } else {
        claude::steps::count_ahead(ahead);
    }
    // A destructor drops the read-ahead results on every way out from here, exceptions included;
    // left behind, they could answer a later pass with old counts.
    struct ForgetAhead {
        ~ForgetAhead() { claude::steps::forget_counted_ahead(); }
    } forget_ahead;

    std::vector<Session> sessions;
    // Maps a session key to its index in sessions. Indexes stay valid when push_back moves the
    // vector's storage; pointers would not.
    std::unordered_map<std::string, std::size_t> positions;
    for (const auto& session : detected) {
        if (!session.session_id) continue;
        const std::string& id = *session.session_id;
        std::optional<Session> built;
        // The summary present decides the builder, not the provider field; a session without any
        // goes to claude_session.
        if (session.codex_summary) {
            built = codex_session(session, id, *session.codex_summary, names, titles, now_ms);
        } else if (session.cursor_summary) {
            built = cursor_session(session, id, *session.cursor_summary, names, titles);
        } else if (session.opencode_summary) {
            built = opencode_session(session, id, *session.opencode_summary, titles);
        } else if (session.pi_summary) {
            built = pi_session(session, id, *session.pi_summary, names, titles);
        } else {
            built = claude_session(session, id, names, titles, options);
        }
        if (!built) continue;
        if (options.open_target) built->openTarget = actions::session_open_target(session.pid, session.can_open);
        // The index offered is the one the next push_back will fill. For keys A, B, A the third
        // call inserts nothing and returns index 0, so the record is compared with the first A
        // and, if later, takes its place in the order.
        const auto [kept, inserted] = positions.try_emplace(built->sessionKey, sessions.size());
        if (inserted) {
            sessions.push_back(std::move(*built));
        } else if (replaces(*built, sessions[kept->second])) {
            sessions[kept->second] = std::move(*built);
        }
    }

    for (auto& session : sessions) {
        session.waitingFor = away::waiting_for(session.status, session.pendingToolName);
        session.lastAssistantMessage = away::last_assistant_line(session.notificationPreview);
    }
    // A polling process keeps what it read of the live sessions' transcripts only.
    claude::steps::forget_unread_transcripts(pass_started);
    return {std::move(sessions), std::move(diagnostics)};
}

namespace {

// What a failure of the Claude Code backend is said of: no one file, but the agent.
const std::filesystem::path CLAUDE_CODE = "Claude Code";

tl::expected<source::Detection, std::string> detect_sessions() {
    // The backend is built anew for every pass and dropped as soon as it has answered. Without a
    // home folder for the legacy backend there is no Claude Code result, which the providers may
    // still make up for. OpenCode's server is asked on a worker meanwhile, so the pass takes about
    // the longer of the two, not their sum; its sessions still merge last.
    opencode::PendingDetection opencode_pass = opencode::start_detection();
    // The sources that look for their agents' processes share one reading of /proc.
    const support::process::SharedScan process_scan;
    // process_scan is not named again, but its lifetime is its effect: the sources asked from here
    // on share its reading only while it exists.
    auto claude = []() -> tl::expected<source::Detection, source::SessionDetectorError> {
        auto backend = create_session_source();
        if (!backend) return tl::make_unexpected(backend.error());
        return (*backend)->detect();
    }();
    const owners::ProviderSourceOwners providers = owners::global_provider_source_owners();
    auto codex = providers.detect_codex();
    auto cursor = providers.detect_cursor();
    auto pi = providers.detect_pi();
    // Waits for the worker started at the top; joining any earlier would hold up the sources asked
    // in between.
    auto opencode = opencode_pass.join();

    // The backend's error fails the pass only when no other agent found a session; otherwise the
    // answer lacks Claude Code's sessions, and that is said (Claude Code not installed is no error).
    std::optional<std::string> claude_failed;
    // The text is copied out now because claude is moved into the merge below.
    if (!claude) claude_failed = claude.error().display();
    auto merged = state::merge_provider_results(std::move(claude), std::move(codex), std::move(cursor),
                                                std::move(pi), std::move(opencode));
    if (!merged) return tl::make_unexpected(fmt::format("Failed to detect sessions: {}", merged.error().display()));
    if (claude_failed) {
        support::partial_answer::say(CLAUDE_CODE, *claude_failed, "its sessions are missing from this answer");
    } else {
        support::partial_answer::readable(CLAUDE_CODE);
    }
    return std::move(*merged);
}

}  // namespace

tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions() {
    return detect_and_enrich_sessions(PassOptions{});
}

tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions(const PassOptions& options) {
    // Spans detection as well as enrichment, so both work within one folder pass; the enriching
    // function opens another inside it.
    const support::safe_open::FolderPass pass;
    auto detected = detect_sessions();
    if (!detected) return tl::make_unexpected(std::move(detected.error()));
    return enrich_detected_sessions_at(std::move(detected->sessions), std::move(detected->diagnostics),
                                       support::time::now(), options);
}

// A reference matches as the start of the id or of the whole session key, blanks around it
// ignored. For id "ab12cd" both "ab1" and the key cut after "ab1" match; a blank reference matches
// every session that has an id.
bool reference_can_match(std::string_view reference, const source::DetectedSession& detected) {
    if (!detected.session_id) return false;
    const std::string_view wanted = support::text::trim_whitespace(reference);
    const std::string& id = *detected.session_id;
    if (id.starts_with(wanted)) return true;
    // Has to be the text base_record stores as sessionKey, or a key copied from a record would no
    // longer match.
    const std::string key = fmt::format("{}:{}", source::json_name(detected.provider), id);
    return key.starts_with(wanted);
}

tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions_matching(std::string_view reference) {
    auto detected = detect_sessions();
    if (!detected) return tl::make_unexpected(std::move(detected.error()));
    // Filtered before enrichment, so that no records are built for sessions that cannot match. The
    // result may still hold several sessions; this function does not choose one.
    std::erase_if(detected->sessions,
                  [&](const source::DetectedSession& session) { return !reference_can_match(reference, session); });
    return enrich_detected_sessions(std::move(detected->sessions), std::move(detected->diagnostics));
}

}  // namespace orvane::session::enrichment
