/*
 * Builds the JSON values that the commands print. compact_session writes the basic keys and has
 * insert_session_contract add the shared ones; full_session starts from that object and adds
 * texts, counts and, for Claude Code, the task progress. The functions ending in _document gather
 * sessions or task records under totals or diagnostics and work purely from their arguments. Disk
 * is touched on the way to a full session, for the first prompt and the tasks.
 */
#include "cli/session_json.hpp"

#include <map>
#include <utility>

#include "support/cache.hpp"
#include "claude/files.hpp"
#include "claude/session_steps.hpp"
#include "support/sanitize.hpp"
#include "claude/status.hpp"
#include "claude/tasks.hpp"
#include "support/home.hpp"
#include "support/text.hpp"

namespace orvane::cli::session_json {
namespace {

using session::source::SessionProvider;
using session::SessionStatus;

void put_optional(Value& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

std::string trimmed(std::string_view text) { return std::string(support::text::trim_whitespace(text)); }

// The "status" text of a task record, when it has one.
std::optional<std::string_view> task_status(const Value& record) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("status");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    // The view points into the record itself, taken by reference to avoid a copy that would die
    // here. The record must therefore outlive the result.
    return std::string_view(it->get_ref<const std::string&>());
}

std::string first_prompt_of(const Session& session) {
    if (session.provider == SessionProvider::ClaudeCode) {
        // A prompt found in the transcript wins, even when cleaning leaves nothing of it.
        if (const auto raw = find_first_prompt_raw_for_session(session.id))
            return clean_first_prompt(*raw).value_or(std::string());
    }
    // Reached for other providers, and for Claude Code when the transcript gives no prompt. This
    // text is stripped and trimmed but, unlike the one from the transcript, not cut to length
    // here.
    return trimmed(support::sanitize::strip_system_tags(session.firstPrompt));
}

}  // namespace

void insert_session_contract(Value& object, const Session& session) {
    if (!object.is_object()) return;
    // Keys assigned directly are present in every session object. Those set through put_optional,
    // and "sourceHealth" and "teammate", appear when there is a value, so a reader has to expect
    // them to be missing.
    object["agentKind"] = session.agentKind;
    put_optional(object, "agentNickname", session.agentNickname);
    put_optional(object, "agentPath", session.agentPath);
    put_optional(object, "agentRole", session.agentRole);
    put_optional(object, "aiTitle", session.aiTitle);
    object["canOpen"] = session.canOpen;
    object["canRename"] = session.canRename;
    object["canStop"] = session.canStop;
    put_optional(object, "codexTitle", session.codexTitle);
    put_optional(object, "cursorTitle", session.cursorTitle);
    put_optional(object, "entrypoint", session.entrypoint);
    put_optional(object, "internalKind", session.internalKind);
    object["kind"] = session.kind;
    put_optional(object, "parentThreadId", session.parentThreadId);
    object["provider"] = session.provider;
    put_optional(object, "rootSessionId", session.rootSessionId);
    object["sessionKey"] = session.sessionKey;
    if (session.sourceHealth) object["sourceHealth"] = *session.sourceHealth;
    object["surface"] = session.surface;
    if (session.teammate) object["teammate"] = session.teammate->serialize();
}

Value compact_session(const Session& session) {
    Value object = Value::object();
    object["id"] = session.id;
    put_optional(object, "pendingToolName", session.pendingToolName);
    object["pid"] = session.pid;
    object["projectPath"] = session.projectPath;
    object["sessionName"] = session.sessionName;
    object["status"] = session.status;
    // Shares no key with the six set above, so neither step overwrites the other.
    insert_session_contract(object, session);
    return object;
}

Value full_session(Session session) {
    Value object = compact_session(session);
    put_optional(object, "customTitle", session.customTitle);
    // Written even when the text is empty, whereas a blank "latestMessage" is left out.
    object["firstPrompt"] = first_prompt_of(session);
    put_optional(object, "gitBranch", session.gitBranch);
    // Only the emptiness test trims; the text is printed as stripping left it.
    auto latest = support::sanitize::strip_system_tags(session.latestMessage);
    if (!support::text::trim_whitespace(latest).empty()) object["latestMessage"] = std::move(latest);
    object["messageCount"] = session.messageCount;
    object["modified"] = session.modified;
    // Moved out of the by-value session; nothing below this line reads it again.
    if (session.pendingToolInput) object["pendingToolInput"] = std::move(*session.pendingToolInput);
    put_optional(object, "summary", session.summary);
    if (session.provider == SessionProvider::ClaudeCode) {
        // The key is left out both when no records could be read and when the list is empty, as
        // task_progress returns nothing for it.
        if (const auto records = claude::tasks::read_session_tasks(session.id)) {
            if (auto progress = task_progress(*records)) object["taskProgress"] = std::move(*progress);
        }
    }
    return object;
}

std::optional<std::string> find_first_prompt_raw_for_session(std::string_view session_id) {
    const auto home = support::home_dir();
    if (!home) return std::nullopt;
    // The path is needed first, because the prompt kept by the pass and the file opened below are
    // both found by it.
    const auto transcript = claude::files::find_claude_session_file_under(*home, session_id);
    if (!transcript) return std::nullopt;
    // Read by the pass that made the session, from the file it described.
    if (auto prompt = claude::steps::first_prompt_read_in_pass(*transcript)) return *prompt;
    // The fallback when the pass holds no prompt for this path: the transcript is opened and the
    // open file handed over.
    auto file = support::cache::open_regular(*transcript);
    if (!file) return std::nullopt;
    return session::enrichment::first_prompt_from(std::move(*file));
}

std::optional<std::string> clean_first_prompt(std::string_view text) {
    // Stripping goes before trimming, so blank lines left around a removed block disappear too,
    // and a prompt made of nothing but such blocks ends up empty.
    const auto cleaned = trimmed(support::sanitize::strip_system_tags(text));
    if (cleaned.empty()) return std::nullopt;
    // The cut applies to the cleaned text, so removed blocks use up none of the allowance.
    return session::enrichment::truncate_string(cleaned, session::enrichment::FIRST_PROMPT_CHARS);
}

std::optional<Value> task_progress(std::span<const Value> records) {
    if (records.empty()) return std::nullopt;
    std::uint64_t completed = 0;
    std::uint64_t in_progress = 0;
    Value current = nullptr;
    for (const auto& record : records) {
        const auto status = task_status(record);
        // A record without a status text compares unequal to both words and adds to the total
        // alone.
        if (status == "completed") {
            ++completed;
        } else if (status == "in_progress") {
            ++in_progress;
            // The first record in progress with a text subject names the current task; later ones
            // just raise the count. One completed record and two in progress with subjects "A" and
            // "B" give completed 1, inProgress 2, currentTask "A" and total 3. Calling find is
            // valid here because a status was read, which requires an object.
            if (current.is_null()) {
                const auto subject = record.find("subject");
                if (subject != record.end() && subject->is_string()) current = *subject;
            }
        }
    }
    Value progress = Value::object();
    progress["completed"] = completed;
    // Stays null when no record in progress has a text subject; the key is written all the same.
    progress["currentTask"] = std::move(current);
    progress["inProgress"] = in_progress;
    progress["total"] = static_cast<std::uint64_t>(records.size());
    return progress;
}

Value list_document(std::vector<Value> sessions, const session::source::DetectionDiagnostics& diagnostics) {
    Value document = Value::object();
    document["diagnostics"] = Value(diagnostics.to_json());
    // Set before the loop so that an empty list still prints as an empty array.
    document["sessions"] = Value::array();
    for (auto& session : sessions) document["sessions"].push_back(std::move(session));
    return document;
}

Value status_document(std::span<const Session> sessions) {
    std::map<std::string, std::uint32_t> by_status;
    std::map<std::string, std::uint32_t> by_project;
    Value needs_permission = Value::array();
    for (const auto& session : sessions) {
        // Counted before the filter below, so sessions that need no permission are included. A
        // status that no session has is absent from the result, not listed as 0.
        ++by_status[std::string(claude::status::json_name(session.status))];
        // Grouped by the exact path text: two sessions in "/a" and one in "/b" give {"/a": 2,
        // "/b": 1}.
        ++by_project[session.projectPath];
        if (session.status != SessionStatus::NeedsAttention) continue;
        Value entry = Value::object();
        entry["id"] = session.id;
        // Null is written here for a missing tool name, while compact_session leaves that key out.
        entry["pendingToolName"] = session.pendingToolName ? Value(*session.pendingToolName) : Value(nullptr);
        entry["provider"] = session.provider;
        entry["sessionKey"] = session.sessionKey;
        entry["sessionName"] = session.sessionName;
        needs_permission.push_back(std::move(entry));
    }
    Value document = Value::object();
    // Created up front so that no sessions give an empty object, as with "byStatus" below.
    document["byProject"] = Value::object();
    for (const auto& [project, count] : by_project) document["byProject"][project] = count;
    document["byStatus"] = Value::object();
    for (const auto& [status, count] : by_status) document["byStatus"][status] = count;
    document["needsPermission"] = std::move(needs_permission);
    document["total"] = static_cast<std::uint64_t>(sessions.size());
    return document;
}

Value tasks_document(std::string session_id, std::optional<SessionProvider> provider, std::vector<Value> records) {
    std::uint64_t completed = 0;
    std::uint64_t in_progress = 0;
    // The counting has to come before the loop that moves the records into the document, since
    // moved records no longer hold their status.
    for (const auto& record : records) {
        const auto status = task_status(record);
        if (status == "completed") ++completed;
        if (status == "in_progress") ++in_progress;
    }
    const auto total = static_cast<std::uint64_t>(records.size());
    Value document = Value::object();
    document["completed"] = completed;
    document["inProgress"] = in_progress;
    // Whatever is neither completed nor in progress counts as pending, including records with an
    // unknown status or none: 5 records with 2 completed and 1 in progress leave 2. A record
    // raises at most one counter, so the subtraction cannot go below zero.
    document["pending"] = total - completed - in_progress;
    document["provider"] = provider.value_or(SessionProvider::ClaudeCode);
    document["sessionId"] = std::move(session_id);
    document["tasks"] = Value::array();
    for (auto& record : records) document["tasks"].push_back(std::move(record));
    document["total"] = total;
    return document;
}

// Stops nothing itself. "stopped" is fixed at true, so the document belongs after a stop that
// succeeded.
Value stop_document(std::uint32_t pid) {
    Value document = Value::object();
    document["pid"] = pid;
    document["stopped"] = true;
    return document;
}

}  // namespace orvane::cli::session_json
