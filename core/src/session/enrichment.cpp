/*
 * Turns the sessions found by a detection pass into full `Session` records. Detection asks the
 * backend and the providers, merges their answers and passes the list on; enrichment then picks
 * one builder per session by the summary it carries, and a session without a summary is described
 * from its Claude Code transcript, index and hook state. The builders start from `base_session`
 * and add texts, status and health. Records with the same key are folded into one, and the fields
 * derived from status and preview are set last. Custom names and titles are loaded once per pass
 * and shared by the builders.
 */
#include "session/enrichment.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claude/provider.hpp"
#include "support/debug_log.hpp"
#include "support/lines.hpp"
#include "session/away.hpp"
#include "session/backend.hpp"
#include "codex/provider.hpp"
#include "opencode/provider.hpp"
#include "session/owners.hpp"
#include "support/sanitize.hpp"
#include "session/state.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::session::enrichment {
namespace {

namespace json = support::json;
using claude::parser::MessageContent;
using claude::parser::SessionEntry;

// Looks up several keys of one object in a single call. The result has one slot per key in the
// order of `keys`, so callers index it by position and must check each slot's `value`. A value
// that is no object, or a failed lookup, gives nothing.
template <std::size_t N>
std::optional<std::array<json::Field, N>> fields_of(simdjson::dom::element value,
                                                    const std::array<std::string_view, N>& keys) {
    if (!value.is_object()) return std::nullopt;
    // A repeated key counts with its last value, as a whole-value reading of the line would.
    const simdjson::dom::object object = value.get_object().value_unsafe();
    auto fields = json::find_fields(object, keys, json::Duplicates::LastWins);
    if (!fields) return std::nullopt;
    return *fields;
}

// The view points into the parsed document, so text that must outlive it has to be copied, as
// `prompt_of_line` does.
std::optional<std::string_view> string_of(const json::Field& field) {
    if (!field.value || !field.value->is_string()) return std::nullopt;
    return field.value->get_string().value_unsafe();
}

// The prompt a transcript line holds, if it is a user line with one.
std::optional<std::string> prompt_of_line(simdjson::dom::element root) {
    const auto top = fields_of(root, std::array<std::string_view, 2>{"type", "message"});
    // A missing type, or one that is not a string, gives an empty optional, which also compares
    // unequal to "user".
    if (!top || string_of((*top)[0]) != "user" || !(*top)[1].value) return std::nullopt;
    const auto message = fields_of(*(*top)[1].value, std::array<std::string_view, 1>{"content"});
    if (!message || !(*message)[0].value) return std::nullopt;
    const simdjson::dom::element content = *(*message)[0].value;
    if (content.is_string()) {
        const std::string_view text = content.get_string().value_unsafe();
        if (claude::parser::is_system_content(text)) return std::nullopt;
        // Claude Code writes reminders of its own as user lines (a session renamed before its
        // first prompt starts with one); a text that is nothing but such blocks is no prompt.
        if (support::sanitize::strip_system_tags(text).empty()) return std::nullopt;
        // Stripping serves only the test above: a text with real words is returned whole,
        // including any such blocks beside them.
        return std::string(text);
    }
    // Block content gives its first text block with a string. A line that carries only tool
    // results has no such block and therefore counts as no prompt.
    if (content.is_array()) {
        const simdjson::dom::array blocks = content.get_array().value_unsafe();
        for (simdjson::dom::element block : blocks) {
            const auto parts = fields_of(block, std::array<std::string_view, 2>{"type", "text"});
            if (!parts || string_of((*parts)[0]) != "text") continue;
            if (auto text = string_of((*parts)[1])) return std::string(*text);
        }
    }
    return std::nullopt;
}

}  // namespace

// Input leaves the switch and shares the final return. There is no default case, so a compiler can
// warn when a new kind is not handled here.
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

// Copies what detection already knows, alike for all providers; the builders call this first and
// then overwrite names, texts and status. The key is the provider's name, a colon and the id, and
// it is what records are later folded by, so the same id under two differently named providers
// stays two sessions.
Session base_session(const source::DetectedSession& detected, std::string_view id) {
    Session session;
    session.id = std::string(id);
    session.sessionKey = fmt::format("{}:{}", source::json_name(detected.provider), id);
    session.pid = detected.pid;
    session.sessionName = detected.session_name;
    // A path may hold bytes that are not UTF-8, hence the lossy conversion; the result is for
    // display and need not lead back to the folder.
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
    session.openTarget = actions::session_open_target(detected.pid, detected.can_open);
    return session;
}

std::string truncate_string(std::string_view text, std::size_t n) { return support::text::truncate_chars(text, n); }

// The user's own name comes first, but only Claude Code sessions are looked up in that store. The
// agent's nickname follows, then the name found by detection.
std::string default_session_name(const source::DetectedSession& detected, const claude::custom_names::CustomNames& names,
                                 std::string_view id) {
    if (detected.provider == source::SessionProvider::ClaudeCode) {
        if (const std::string* name = names.get(id)) return *name;
    }
    if (detected.agent_nickname) return *detected.agent_nickname;
    return detected.session_name;
}

// Gives the text of a summary's time unchanged, or else the start time in RFC 3339 form. The
// result is empty when neither can be used, which `health_of` reports as Partial.
std::string modified_or_started(std::string_view modified, std::optional<std::int64_t> started_at_ms) {
    if (!modified.empty()) return std::string(modified);
    if (!started_at_ms) return {};
    // Times are kept in nanoseconds; a start outside that range cannot be written.
    constexpr std::int64_t limit_ms = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    // The bound is 9,223,372,036,854 ms, reached in the year 2262. Converting anything beyond it
    // to nanoseconds would overflow 64 bits.
    if (*started_at_ms > limit_ms || *started_at_ms < -limit_ms) return {};
    return support::time::format_rfc3339(support::time::from_unix_millis(*started_at_ms));
}

// Reads from the file's current position, so a descriptor that was read before must be rewound
// first. The prompt comes back uncut; callers shorten it to FIRST_PROMPT_CHARS.
std::optional<std::string> first_prompt_from(support::cache::File file) {
    support::lines::LineReader reader(file.fd());
    json::Parser parser;
    std::string_view line;
    // Empty and unparsable lines use up the count too, so a long transcript without a prompt is
    // given up after FIRST_PROMPT_LINES lines.
    for (std::size_t count = 0; count < FIRST_PROMPT_LINES; ++count) {
        if (reader.next(line) != support::lines::LineReader::Step::Line) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that is not UTF-8 ends the search.
        if (!support::text::is_valid_utf8(line)) break;
        auto root = parser.parse_padded(line);
        // Unlike bad UTF-8, a line that does not parse is only skipped, since a later one may
        // still hold the prompt.
        if (!root) continue;
        if (auto prompt = prompt_of_line(*root)) return prompt;
    }
    return std::nullopt;
}

// A file that cannot be opened and a file without a prompt look the same to the caller: both give
// nothing.
std::optional<std::string> get_first_prompt_from_jsonl(const std::filesystem::path& path) {
    auto file = support::cache::open_regular(path);
    if (!file) return std::nullopt;
    auto prompt = first_prompt_from(std::move(*file));
    if (!prompt) return std::nullopt;
    return truncate_string(*prompt, FIRST_PROMPT_CHARS);
}

// Walks back from the newest entry to the first one with something to show, and gives an empty
// text when there is none. Tool results and system texts are stepped over. Within an assistant
// entry the last usable block wins: a text followed by a call of "Bash" gives "Executing Bash...",
// while the same text after the call would be shown itself.
std::string get_latest_message_from_entries(std::span<const SessionEntry> entries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (const auto* user = entry->as<SessionEntry::User>()) {
            if (user->message.is_tool_result || claude::parser::is_system_content(user->message.content)) continue;
            return truncate_string(user->message.content, LATEST_MESSAGE_CHARS);
        }
        const auto* assistant = entry->as<SessionEntry::Assistant>();
        if (assistant == nullptr) continue;
        const auto& content = assistant->message.content;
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
using claude::status::SessionStatus;
using Clock = std::chrono::system_clock;


bool is_blank(std::string_view text) { return support::text::trim_whitespace(text).empty(); }

// A plain cast would wrap around: 4,294,967,296 messages would be counted as 0.
std::uint32_t saturated_count(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Fresh or stale by the age of a summary's time text; partial when the text is not a time.
source::SourceHealth health_of(std::string_view time_text, std::int64_t stale_after_secs) {
    if (time_text.empty()) return source::SourceHealth::Partial;
    const auto time = support::time::parse_rfc3339(time_text);
    if (!time) return source::SourceHealth::Partial;
    // Wide arithmetic: times centuries apart would overflow nanoseconds in 64 bits.
    const __int128 age_ns =
        static_cast<__int128>(support::time::now().time_since_epoch().count()) - time->time_since_epoch().count();
    const __int128 age_secs = age_ns / 1'000'000'000;  // truncated toward zero
    // The limit itself still counts as fresh, and fractions are dropped: with a limit of 60, an
    // age of 60.9 s gives 60 and stays Fresh, 61 s is Stale. A time in the future has a negative
    // age and is Fresh.
    return age_secs > stale_after_secs ? source::SourceHealth::Stale : source::SourceHealth::Fresh;
}

// Looks only for Claude Code sessions, so a session of another provider that happens to have the
// same id does not pick up a title from this store.
std::optional<std::string> custom_title_of(const DetectedSession& detected, const claude::custom_names::CustomTitles& titles,
                                           std::string_view id) {
    if (detected.provider != source::SessionProvider::ClaudeCode) return std::nullopt;
    if (const std::string* title = titles.get(id)) return *title;
    return std::nullopt;
}

// The provider messages' shared rules: the newest user or assistant text as the latest message,
// and the assistant's text after the last user message as the notification preview.
template <class Message>
void fill_from_messages(Session& session, const std::vector<Message>& messages) {
    // The count covers messages of every kind in the list, not just those the loops below look at.
    session.messageCount = saturated_count(messages.size());
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->kind == claude::parser::MessageType::User || m->kind == claude::parser::MessageType::Assistant) {
            session.latestMessage = truncate_string(m->text, LATEST_MESSAGE_CHARS);
            break;
        }
    }
    // A user message ends the search, because assistant text before it belongs to an earlier turn.
    // With "go" from the user and "done" from the assistant the preview is "done"; once the user
    // adds "more", the latest message is "more" and no preview is set. Blank assistant texts are
    // passed over here, though they do count as the latest message above.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->kind == claude::parser::MessageType::User) break;
        if (m->kind == claude::parser::MessageType::Assistant && !is_blank(m->text)) {
            session.notificationPreview = truncate_string(m->text, NOTIFICATION_PREVIEW_CHARS);
            break;
        }
    }
}

// Builds a Codex session from its rollout summary. Status and the age limit for health are settled
// together at the end, after `modified` is known, because the health is computed from that time.
Session codex_session(const DetectedSession& detected, const std::string& id, const codex::CodexRolloutSummary& summary,
                      const claude::custom_names::CustomNames& names, const claude::custom_names::CustomTitles& titles,
                      std::int64_t now_ms) {
    Session session = base_session(detected, id);
    session.sessionName = default_session_name(detected, names, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.codexTitle = orvane::codex::get_cached_codex_thread_title(id);
    session.model = summary.model;
    session.reasoningEffort = summary.reasoning_effort;
    session.turnStartedAtMs = summary.turn_started_at_ms;
    // The placeholder stays when no message qualifies as a prompt.
    session.firstPrompt = std::string(NO_CONVERSATION_YET);
    for (const auto& message : summary.messages) {
        // The role alone is not enough: a user message must also be marked as a prompt to be shown
        // as the first one.
        if (message.role == "user" && message.is_prompt) {
            session.firstPrompt = truncate_string(message.text, FIRST_PROMPT_CHARS);
            break;
        }
    }
    fill_from_messages(session, summary.messages);
    session.modified = modified_or_started(summary.last_event_at, detected.started_at_ms);

    std::int64_t stale_after = ACTIVE_STALE_SECS;
    const auto& pending = summary.pending_action;
    // An idle turn is tested first, so a pending action left in the summary does not make a
    // finished turn ask for attention.
    if (summary.turn_idle) {
        session.status = SessionStatus::WaitingForInput;
        stale_after = IDLE_STALE_SECS;
    } else if (!pending) {
        session.status = SessionStatus::Working;
    } else if (!pending->escalation ||
               (pending->requested_at_ms &&
                static_cast<__int128>(now_ms) - *pending->requested_at_ms >= ESCALATION_WAIT_MS)) {
        // Reached at once by a pending action that is no escalation, and by an escalation once it
        // is at least ESCALATION_WAIT_MS old. An escalation without a request time has no
        // measurable age and stays Working. The age is taken in 128 bits so that an extreme time
        // in the summary cannot overflow the subtraction.
        session.status = SessionStatus::NeedsAttention;
        session.pendingToolName = pending->tool_name;
    } else {
        // An escalation is often approved by rule within moments; only a lasting one needs the user.
        session.status = SessionStatus::Working;
    }
    session.sourceHealth = health_of(session.modified, stale_after);
    return session;
}

// Follows the same course as `codex_session`, but the summary has no pending action here, so
// NeedsAttention is not among the results.
Session cursor_session(const DetectedSession& detected, const std::string& id,
                       const cursor::CursorTranscriptSummary& summary, const claude::custom_names::CustomNames& names,
                       const claude::custom_names::CustomTitles& titles) {
    Session session = base_session(detected, id);
    session.sessionName = default_session_name(detected, names, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.cursorTitle = summary.title;
    session.firstPrompt = std::string(NO_CONVERSATION_YET);
    for (const auto& message : summary.messages) {
        // The first message with the user role is the prompt; no further mark is asked for as with
        // Codex.
        if (message.role == "user") {
            session.firstPrompt = truncate_string(message.text, FIRST_PROMPT_CHARS);
            break;
        }
    }
    fill_from_messages(session, summary.messages);
    session.modified = modified_or_started(summary.modified_at, detected.started_at_ms);
    std::int64_t stale_after = ACTIVE_STALE_SECS;
    // An ended turn is tested before the lack of messages, so Connecting means that the transcript
    // is empty and no turn has ended.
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

// Takes status, latest message and time ready-made from the summary. The time has no fallback to
// the session's start, so an empty `updated_at` gives Partial health even when the start is known.
Session opencode_session(const DetectedSession& detected, const std::string& id,
                         const opencode::OpenCodeSummary& summary, const claude::custom_names::CustomTitles& titles) {
    Session session = base_session(detected, id);
    session.customTitle = custom_title_of(detected, titles, id);
    // The official name stands in for the first prompt; without one the field is empty rather than
    // holding a placeholder.
    session.firstPrompt = detected.official_name.value_or(std::string());
    session.latestMessage = summary.reason;
    session.modified = summary.updated_at;
    session.status = summary.status;
    // The idle limit applies whatever the status is, unlike in the other builders with summaries.
    session.sourceHealth = health_of(session.modified, IDLE_STALE_SECS);
    return session;
}

// Builds a Pi session from its transcript summary. Prompt and latest message are cut to length
// here, while the assistant text goes into the preview as the summary gives it.
Session pi_session(const DetectedSession& detected, const std::string& id, const pi::PiTranscriptSummary& summary,
                   const claude::custom_names::CustomNames& names, const claude::custom_names::CustomTitles& titles) {
    Session session = base_session(detected, id);
    session.sessionName = default_session_name(detected, names, id);
    session.customTitle = custom_title_of(detected, titles, id);
    session.model = summary.model;
    session.reasoningEffort = summary.thinking_level;
    session.firstPrompt = std::string(NO_CONVERSATION_YET);
    if (summary.first_prompt) {
        std::string cut = truncate_string(*summary.first_prompt, FIRST_PROMPT_CHARS);
        // The shortened text is the one tested, as it is the one shown; if it is blank the
        // placeholder stays.
        if (!is_blank(cut)) session.firstPrompt = std::move(cut);
    }
    session.messageCount = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(summary.message_count, std::numeric_limits<std::uint32_t>::max()));
    session.modified = modified_or_started(summary.last_timestamp, detected.started_at_ms);
    if (summary.last_message) session.latestMessage = truncate_string(*summary.last_message, LATEST_MESSAGE_CHARS);
    session.notificationPreview = summary.last_assistant_text;
    // The pending tool is only named. The status below depends on the summary's two flags alone,
    // so a session with an open call is still Working.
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

// A duplicate of an open transcript, rewound to its start: every step reads from the beginning,
// whatever the step before left of the shared position.
std::optional<support::cache::File> rewound(const support::cache::File& file) {
    // The duplicate shares its read position with the original, so the seek below moves both. Two
    // copies must therefore not be read in turns; each has to be used up before the next is made.
    // The close-on-exec flag keeps the descriptor out of programs started meanwhile.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    support::cache::File copy(fd);
    // `copy` has already taken the descriptor over, so this exit does not have to deal with it
    // separately.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    return copy;
}

std::optional<support::time::Timestamp> modification_time(const struct stat& st) {
    using namespace std::chrono;
    // The seconds are multiplied into 64-bit nanoseconds. Taking one off the quotient leaves room
    // for `tv_nsec`: the largest accepted value is 9,223,372,035 s, and adding up to 999,999,999
    // ns still fits.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (st.st_mtim.tv_sec > limit || st.st_mtim.tv_sec < -limit) return std::nullopt;
    return support::time::Timestamp(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

std::optional<support::time::Timestamp> transcript_modified(const std::optional<support::cache::File>& open,
                                                            const std::optional<fs::path>& path) {
    struct stat st{};
    // An open file is asked itself, so the time belongs to the file being read even if its path
    // has come to name another one. The path is used only when nothing is open.
    if (open) {
        if (::fstat(open->fd(), &st) != 0) return std::nullopt;
    } else if (!path || ::stat(path->c_str(), &st) != 0) {
        return std::nullopt;
    }
    return modification_time(st);
}

// The transcript changed less than `bound_secs` ago; never for a time in the future.
bool recently_modified(const std::optional<support::cache::File>& open, const std::optional<fs::path>& path,
                       std::uint64_t bound_secs) {
    if (!open) return path && claude::enrichment::is_file_recently_modified(*path, bound_secs);
    const auto modified = transcript_modified(open, path);
    if (!modified) return false;
    const auto age = support::time::now() - *modified;
    return age >= std::chrono::nanoseconds::zero() && age < std::chrono::seconds(bound_secs);
}

// Agent ids name a sub-agent transcript file: anything else is never joined to a path.
bool is_plain_agent_id(std::string_view id) {
    // Only ASCII letters, digits, "-" and "_" pass. An id such as "../x" is refused for its dots
    // and slash, and an empty one is refused too.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Weighs the transcript's status against what the agents listing reports. Without a listing the
// transcript stands. Waiting overrides it in every case; Busy and Idle correct it only where the
// two disagree. `trusted` decides whether the listing may take back a NeedsAttention drawn from
// the transcript.
SessionStatus fused_status(SessionStatus transcript, const std::optional<std::string>& pending,
                           std::optional<source::CliActivity> activity, bool trusted) {
    using source::CliActivity;
    if (!activity) return transcript;
    switch (*activity) {
        case CliActivity::Waiting:
            return SessionStatus::NeedsAttention;
        case CliActivity::Busy:
            // A busy session is not waiting for input, so that status gives way even to an
            // untrusted listing. NeedsAttention gives way only to a trusted one.
            if ((transcript == SessionStatus::NeedsAttention && trusted) || transcript == SessionStatus::WaitingForInput) {
                return SessionStatus::Working;
            }
            return transcript;
        case CliActivity::Idle:
            // A pending "Question" survives an idle listing: the session does nothing, but the
            // user still has to answer. Any other pending tool, or none, is dropped to
            // WaitingForInput.
            if (transcript == SessionStatus::NeedsAttention && trusted && pending != "Question") {
                return SessionStatus::WaitingForInput;
            }
            // With no call pending, an idle session has finished its turn even though the
            // transcript still reads as Working. With a call pending the transcript's word is
            // kept.
            if (transcript == SessionStatus::Working && !pending) return SessionStatus::WaitingForInput;
            return transcript;
    }
    return transcript;
}

// Takes the model of the newest assistant entry that names a real one. Blank names and
// "<synthetic>" are stepped over, so such an entry does not hide the model used before it.
std::optional<std::string> model_of(std::span<const claude::parser::SessionEntry> records) {
    for (auto entry = records.rbegin(); entry != records.rend(); ++entry) {
        const auto* assistant = entry->as<claude::parser::SessionEntry::Assistant>();
        if (assistant == nullptr) continue;
        const std::string& model = assistant->message.model;
        if (!is_blank(model) && model != "<synthetic>") return model;
    }
    return std::nullopt;
}

// Tool results are user entries too, so they count as messages here, although the searches for a
// prompt or latest message skip them.
bool is_message(const claude::parser::SessionEntry& entry) {
    return entry.as<claude::parser::SessionEntry::User>() != nullptr || entry.as<claude::parser::SessionEntry::Assistant>() != nullptr;
}

bool has_message(std::span<const claude::parser::SessionEntry> records) {
    return std::any_of(records.begin(), records.end(), is_message);
}

// Claude Code writes many bookkeeping records (attachments, request and title records) beside
// its messages; right after a prompt more of them than the tail holds can follow it. When the
// tail holds no message, read further back and keep the newest message and what follows it, so
// that the decision sees the session's latest turn instead of nothing.
template <typename ReadTail>
void reach_newest_message(std::vector<claude::parser::SessionEntry>& records, const ReadTail& read_tail) {
    // When the wider read fails or finds no message either, `records` keeps what the first read
    // gave.
    auto wider = read_tail(TAIL_SEARCH_RECORDS);
    if (!wider) return;
    const auto newest = std::find_if(wider->rbegin(), wider->rend(), is_message);
    if (newest == wider->rend()) return;
    // `newest.base()` points one past the record found, so `std::prev` lands on the record itself.
    // With prompt, title, answer, request, title in the list, the answer at index 2 is the newest
    // message: `base()` is 3, the records at 0 and 1 are erased, and the answer and the two behind
    // it remain.
    wider->erase(wider->begin(), std::prev(newest.base()));
    records = std::move(*wider);
}

// Finds the newest assistant entry with text and joins its non-blank text blocks with single
// spaces: "Done." and "Next?" become "Done. Next?". Entries holding only tool calls or thinking
// are passed over. A real user prompt met first ends the search with nothing, as older text
// belongs to an earlier turn; tool results and system texts do not end it.
std::optional<std::string> notification_preview_of(std::span<const claude::parser::SessionEntry> records) {
    for (auto entry = records.rbegin(); entry != records.rend(); ++entry) {
        if (const auto* assistant = entry->as<claude::parser::SessionEntry::Assistant>()) {
            std::string joined;
            bool any = false;
            for (const auto& block : assistant->message.content) {
                const auto* text = block.as<claude::parser::MessageContent::Text>();
                if (text == nullptr || is_blank(text->text)) continue;
                if (any) joined += ' ';
                joined += text->text;
                any = true;
            }
            if (any) return truncate_string(joined, NOTIFICATION_PREVIEW_CHARS);
            continue;
        }
        if (const auto* user = entry->as<claude::parser::SessionEntry::User>()) {
            if (user->message.is_tool_result || claude::parser::is_system_content(user->message.content)) continue;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Describes a session from its files, in numbered steps that build on each other. Step 1 decides
// how the transcript is reached: when `open` is set, the later steps work on that descriptor,
// otherwise on the path, which may be missing as well. Nothing is returned when a teammate's file
// is no longer the one found, or when step 14 finds too little to show.
std::optional<Session> claude_session(const DetectedSession& detected, const std::string& id,
                                      const claude::custom_names::CustomNames& names,
                                      const claude::custom_names::CustomTitles& titles) {
    const fs::path project_dir = detected.transcript_dir;
    const fs::path projects_dir = project_dir.parent_path();
    // An id that could leave the project folder is never joined to a path: such a session is
    // described as one without a transcript.
    std::optional<fs::path> transcript;
    if (claude::files::is_safe_session_id(id)) transcript = project_dir / (id + ".jsonl");

    Session session = base_session(detected, id);

    // 1. A teammate's transcript is reopened only while it is still the file that was found.
    std::optional<support::cache::File> open;
    if (detected.teammate_transcript) {
        // This exit also guarantees that `transcript` holds a path whenever `open` is set; later
        // steps dereference it on that ground without a test.
        if (!transcript) return std::nullopt;
        open = claude::teammates::still_names(*transcript, projects_dir, *detected.teammate_transcript);
        if (!open) return std::nullopt;
    }

    // 2. The sessions index spares reading the transcript for prompt, count and time.
    bool indexed = false;
    // A teammate's session skips the index, so its prompt, count and time come from the open file
    // in steps 3 to 5.
    if (!open) {
        if (auto index = claude::parser::parse_sessions_index(project_dir / "sessions-index.json")) {
            for (auto& entry : index->entries) {
                if (entry.sessionId != id) continue;
                session.firstPrompt = std::move(entry.firstPrompt);
                // The index may carry a system text as the first prompt. The transcript is then
                // searched for a real one, and the index's text stays if none is found.
                if (claude::parser::is_system_content(session.firstPrompt) && transcript) {
                    if (auto prompt = get_first_prompt_from_jsonl(*transcript)) session.firstPrompt = std::move(*prompt);
                }
                session.summary = std::move(entry.summary);
                session.messageCount = entry.messageCount;
                session.modified = std::move(entry.modified);
                session.gitBranch = std::move(entry.gitBranch);
                // Recorded only for a matching entry: an index that does not list this id leaves
                // steps 3 to 5 to be done from the transcript.
                indexed = true;
                break;
            }
        }
    }

    if (!indexed) {
        // 3. First prompt.
        std::optional<std::string> prompt;
        if (open) {
            // If the duplicate cannot be made, the prompt just stays unset and the placeholder
            // below is used; the session is not given up.
            if (auto copy = rewound(*open)) {
                if (auto found = first_prompt_from(std::move(*copy))) prompt = truncate_string(*found, FIRST_PROMPT_CHARS);
            }
        } else if (transcript) {
            prompt = get_first_prompt_from_jsonl(*transcript);
        }
        // Without a prompt the placeholder depends on the start time: a known start reads as a
        // session nobody has written to yet, an unknown one merely as active.
        session.firstPrompt = prompt ? std::move(*prompt)
                                     : std::string(detected.started_at_ms ? NO_CONVERSATION_YET : ACTIVE_SESSION);
        // 4. Message count.
        if (open) {
            session.messageCount = claude::enrichment::count_messages_cached(*open, *transcript);
        } else if (transcript) {
            session.messageCount = claude::enrichment::count_messages_in_jsonl(*transcript);
        }
        // 5. Time of the last change.
        if (const auto modified = transcript_modified(open, transcript)) {
            session.modified = support::time::format_rfc3339(*modified);
        } else {
            // Without a file time the start time serves; the empty first argument selects that
            // branch of `modified_or_started`.
            session.modified = modified_or_started("", detected.started_at_ms);
        }
    }

    // 6. The last records.
    std::vector<claude::parser::SessionEntry> records;
    // Tells that there was a transcript to read, not that reading it succeeded. Step 14 combines
    // it with `records` to tell a failed or empty read from a missing file, and step 16 uses it to
    // decide whether to give the path.
    bool tail_read = false;
    const auto read_tail = [&](std::size_t n) -> tl::expected<std::vector<claude::parser::SessionEntry>, std::string> {
        // The path is dereferenced without a test, so this may run only behind the condition
        // below, which makes sure that a path or an open file exists.
        if (!open) return claude::parser::parse_last_n_entries(*transcript, n);
        auto copy = rewound(*open);
        if (!copy) return tl::make_unexpected(std::string("unreadable"));
        return claude::parser::parse_last_n_entries_from(std::move(*copy), n);
    };
    std::error_code ec;
    // The overload with an error code reports a failing check as false instead of throwing, so an
    // unreadable folder counts as no transcript.
    if (open || (transcript && fs::is_regular_file(*transcript, ec))) {
        tail_read = true;
        auto parsed = read_tail(TAIL_RECORDS);
        if (parsed) {
            records = std::move(*parsed);
            // The wider read is made only when the short tail holds no message, which spares its
            // cost for the usual session.
            if (!has_message(records)) reach_newest_message(records, read_tail);
        } else {
            // A failed read is logged and leaves `records` empty, so the session is still
            // described, with Partial health.
            support::debug_log::debug_log(support::LogLevel::Warning, fmt::format("Failed to parse session file for {}: {}", id, parsed.error()));
        }
    }

    // 7. Hook state and the project's permission rules.
    const auto hooks = claude::hooks::session_state(id);
    // One checker serves steps 9 and 13, so the pending tool, the status and the input are judged
    // by the same rules.
    const auto checker = claude::permissions::PermissionChecker::cached_for(std::optional<fs::path>(detected.cwd),
                                                                    std::chrono::steady_clock::now());

    // 8. The first permission prompt the hooks recorded that is still open.
    std::optional<claude::hooks::PendingPermission> prompt;
    if (hooks) {
        for (const auto& pending : hooks->pending) {
            // A prompt counts as open until a transcript can be asked about it. If there is no
            // path, the agent id is not plain or the file cannot be opened, it stays open, so that
            // a request waiting for the user is not dropped for lack of proof.
            bool is_open = true;
            if (!open) {
                if (!pending.agent_id) {
                    is_open = !transcript || claude::hooks::prompt_is_open(pending, *transcript);
                } else if (is_plain_agent_id(*pending.agent_id) && transcript) {
                    // Sub-agents write to a folder named like the transcript without its
                    // extension: for "p/abc.jsonl" and agent "a1" this gives
                    // "p/abc/subagents/agent-a1.jsonl".
                    const fs::path subagent = fs::path(*transcript).replace_extension() / "subagents" /
                                              fmt::format("agent-{}.jsonl", *pending.agent_id);
                    is_open = claude::hooks::prompt_is_open(pending, subagent);
                }
            } else if (!pending.agent_id) {
                // The same question as above, put to the open file: a teammate's prompt is checked
                // in the descriptor from step 1 and not through the path.
                if (auto copy = rewound(*open)) is_open = claude::hooks::prompt_is_open_in(pending, std::move(*copy));
            } else if (auto subagent = claude::teammates::open_subagent_transcript(project_dir, projects_dir, *open, id,
                                                                          *pending.agent_id)) {
                is_open = claude::hooks::prompt_is_open_in(pending, std::move(*subagent));
            }
            if (is_open) {
                // The first open prompt in the hooks' order is taken, and the later ones are not
                // checked.
                prompt = pending;
                break;
            }
        }
    }

    // 9. Status from the transcript, and the tool it waits on.
    SessionStatus transcript_status = SessionStatus::Connecting;
    std::optional<std::string> pending_name;
    // An open prompt from the hooks settles both status and tool name, and the transcript's
    // records are not consulted for either. Only without one is the status worked out from them.
    if (prompt) {
        transcript_status = SessionStatus::NeedsAttention;
        pending_name = prompt->tool_name;
    } else {
        pending_name = claude::status::get_pending_tool_name_with(records, *checker);
        // Without records the status stays Connecting.
        if (!records.empty()) {
            transcript_status = claude::status::determine_status_with(records, *checker, support::time::now());
            // A transcript still being written means the turn is not over yet.
            if (transcript_status == SessionStatus::WaitingForInput &&
                recently_modified(open, transcript, RECENT_WRITE_SECS)) {
                transcript_status = SessionStatus::Working;
            }
        }
    }

    // 10. What the agents listing says the session is doing.
    session.status = fused_status(transcript_status, pending_name, detected.cli_activity, detected.cli_status_trusted);
    // Moved only now because the fusion above reads it. The name is kept whatever status came out:
    // a trusted Idle can leave WaitingForInput beside the name of a pending tool.
    session.pendingToolName = std::move(pending_name);

    // 11-12. Model, latest message and preview.
    session.model = model_of(records);
    session.latestMessage = get_latest_message_from_entries(records);
    session.notificationPreview = notification_preview_of(records);

    // 13. Input of the pending call.
    if (prompt) {
        // The input is looked up only for the session's own prompts. One raised by a sub-agent
        // shows its tool name without input, as its call is not searched for in this transcript.
        if (!prompt->agent_id) {
            if (open) {
                if (auto copy = rewound(*open)) session.pendingToolInput = claude::hooks::prompt_input_in(*prompt, std::move(*copy));
            } else if (transcript) {
                session.pendingToolInput = claude::hooks::prompt_input(*prompt, *transcript);
            }
        }
    } else {
        // Uses the same records and checker as the pending name in step 9, so name and input are
        // drawn from one reading of the transcript.
        session.pendingToolInput = claude::status::get_pending_tool_input_with(records, *checker);
    }

    // 14. Health, and whether the session can be described at all.
    if (tail_read) {
        // No records means that the tail could not be parsed or held nothing usable.
        if (records.empty()) {
            session.sourceHealth = source::SourceHealth::Partial;
        } else {
            // Freshness goes by the time the file was last written, not by the times in its
            // records, so `session.modified` taken from the index has no say here.
            session.sourceHealth = recently_modified(open, transcript, FRESH_TRANSCRIPT_SECS) ? source::SourceHealth::Fresh
                                                                                              : source::SourceHealth::Stale;
        }
        // A transcript without any message, of a session whose start is unknown too, gives nothing
        // worth listing. A known start is enough to keep it.
        if (!detected.started_at_ms && session.messageCount == 0) return std::nullopt;
    } else if (detected.started_at_ms) {
        session.sourceHealth = source::SourceHealth::Partial;
    } else if (session.messageCount > 0) {
        // Neither transcript nor start time is there, but a count is, as the index can supply it:
        // the session is listed and its source marked as gone.
        session.sourceHealth = source::SourceHealth::Unavailable;
    } else {
        return std::nullopt;
    }

    // 15. Names and titles.
    if (detected.provider == source::SessionProvider::ClaudeCode) {
        // Replaces the detected name only if the user gave one. The agent's nickname is not used
        // here, unlike in `default_session_name`.
        if (const std::string* name = names.get(id)) session.sessionName = *name;
    }
    claude::parser::NativeTitles native;
    if (open) {
        native = claude::enrichment::get_cached_native_titles(*open, *transcript);
    } else if (transcript) {
        native = claude::enrichment::get_cached_native_titles(*transcript);
    }
    // A title found in the transcript wins over one from the titles store, which is asked only
    // when the transcript has none.
    session.customTitle = native.custom_title ? std::move(native.custom_title) : custom_title_of(detected, titles, id);
    session.aiTitle = std::move(native.ai_title);

    // 16. The transcript whose tail was read.
    if (tail_read) session.transcriptPath = support::text::lossy_utf8(transcript->native());
    return session;
}

// Whether a later record of the same key replaces the kept one: only with a later time.
bool replaces(const Session& later, const Session& kept) {
    // A later record with an unreadable time does not replace anything, while a kept one with an
    // unreadable time gives way to any readable one. With equal times the record seen first stays.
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
    const auto names = claude::custom_names::CustomNames::load();
    const auto titles = claude::custom_names::CustomTitles::load();
    // `now` reaches only the Codex builder, for the age of an escalation. Health and file ages
    // read the clock for themselves.
    const std::int64_t now_ms = support::time::to_unix_millis(now);

    std::vector<Session> sessions;
    // Maps a session key to its index in `sessions`. Records are appended or overwritten in place
    // but not erased, so an index stays right as the vector grows.
    std::unordered_map<std::string, std::size_t> positions;
    for (const auto& session : detected) {
        // Without an id there is neither a key to fold by nor a file to look for, so the session
        // is left out.
        if (!session.session_id) continue;
        const std::string& id = *session.session_id;
        std::optional<Session> built;
        // The first summary present decides the builder, whatever `provider` says; a session with
        // none of the four goes to the Claude Code builder.
        if (session.codex_summary) {
            built = codex_session(session, id, *session.codex_summary, names, titles, now_ms);
        } else if (session.cursor_summary) {
            built = cursor_session(session, id, *session.cursor_summary, names, titles);
        } else if (session.opencode_summary) {
            built = opencode_session(session, id, *session.opencode_summary, titles);
        } else if (session.pi_summary) {
            built = pi_session(session, id, *session.pi_summary, names, titles);
        } else {
            built = claude_session(session, id, names, titles);
        }
        if (!built) continue;
        // The size before the push is the index the new record will get. For keys A, B, A the
        // third record finds index 0 and, if its time is later, overwrites the first there, so the
        // order stays that of first appearance.
        const auto [kept, inserted] = positions.try_emplace(built->sessionKey, sessions.size());
        if (inserted) {
            sessions.push_back(std::move(*built));
        } else if (replaces(*built, sessions[kept->second])) {
            sessions[kept->second] = std::move(*built);
        }
    }

    // Done after the folding, so that the derived fields are worked out once for each record that
    // remains, from its final status, tool name and preview.
    for (auto& session : sessions) {
        session.waitingFor = away::waiting_for(session.status, session.pendingToolName);
        session.lastAssistantMessage = away::last_assistant_line(session.notificationPreview);
    }
    return {std::move(sessions), std::move(diagnostics)};
}

namespace {

tl::expected<source::Detection, std::string> detect_sessions() {
    // The backend is built anew for every pass and dropped as soon as it has answered. Without a
    // home folder for the legacy backend there is no Claude Code result, which the providers may
    // still make up for. OpenCode's server is asked on a worker meanwhile, so the pass takes about
    // the longer of the two, not their sum; its sessions still merge last.
    opencode::PendingDetection opencode_pass = opencode::start_detection();
    auto claude = []() -> tl::expected<source::Detection, source::SessionDetectorError> {
        auto backend = create_session_source();
        // The lambda turns a backend that cannot be created into an error value for the merge; a
        // plain return here would end the whole pass and lose the other providers' sessions.
        if (!backend) return tl::make_unexpected(backend.error());
        return (*backend)->detect();
    }();
    const owners::ProviderSourceOwners providers = owners::global_provider_source_owners();
    auto codex = providers.detect_codex();
    auto cursor = providers.detect_cursor();
    auto pi = providers.detect_pi();
    // Joined only after the other calls have returned; waiting any earlier would make them run
    // behind the server's answer instead of beside it.
    auto opencode = opencode_pass.join();

    auto merged = state::merge_provider_results(std::move(claude), std::move(codex), std::move(cursor),
                                                std::move(pi), std::move(opencode));
    // A single source's error does not end the pass here: all results go into the merge, and only
    // its own failure is passed on, as text.
    if (!merged) return tl::make_unexpected(fmt::format("Failed to detect sessions: {}", merged.error().display()));
    return std::move(*merged);
}

}  // namespace

// Only detection can fail. A session that cannot be described is left out during enrichment
// without an error.
tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions() {
    auto detected = detect_sessions();
    if (!detected) return tl::make_unexpected(std::move(detected.error()));
    return enrich_detected_sessions(std::move(detected->sessions), std::move(detected->diagnostics));
}

// Matches a reference as a prefix of the id or of the full key, with surrounding blanks removed
// and case respected. For a provider written as "p" and the id "abc123", the references "abc",
// "p:abc" and "p" match, while "123" does not. An empty reference is a prefix of everything and
// matches all sessions that have an id.
bool reference_can_match(std::string_view reference, const source::DetectedSession& detected) {
    if (!detected.session_id) return false;
    const std::string_view wanted = support::text::trim_whitespace(reference);
    const std::string& id = *detected.session_id;
    if (id.starts_with(wanted)) return true;
    const std::string key = fmt::format("{}:{}", source::json_name(detected.provider), id);
    return key.starts_with(wanted);
}

tl::expected<EnrichedSessions, std::string> detect_and_enrich_sessions_matching(std::string_view reference) {
    auto detected = detect_sessions();
    if (!detected) return tl::make_unexpected(std::move(detected.error()));
    // Filtering comes before enrichment, so the transcripts of sessions that cannot match are not
    // read. A short prefix may leave several sessions, and the choice among them is up to the
    // caller.
    std::erase_if(detected->sessions,
                  [&](const source::DetectedSession& session) { return !reference_can_match(reference, session); });
    return enrich_detected_sessions(std::move(detected->sessions), std::move(detected->diagnostics));
}

}  // namespace orvane::session::enrichment
