#pragma once
// The JSON documents of the command line: the compact and full session objects with the keys
// every session object carries, the task progress of a session, and the list, status, tasks and
// stop documents. Every object is a `support::json::Value`, so its keys print in byte order
// whatever the order of building; optional members are left out, never written as null.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/enrichment.hpp"
#include "session/source.hpp"
#include "support/json.hpp"

namespace orvane::cli::session_json {

using support::json::Value;
using session::enrichment::Session;

// What the application reads every few seconds: identity, process, project, status and the
// contract keys. Reads nothing from disk.
Value compact_session(const Session& session);

// The compact object and the rest: titles, first prompt, counts, latest message, pending tool
// input and task progress. Takes the session over (its pending tool input moves into the
// object). A Claude Code session's transcript and task folder are read here.
Value full_session(Session session);

// Adds the keys every session object carries (provider, session key, kinds, capability flags,
// titles, links). A value that is not an object is left unchanged.
void insert_session_contract(Value& object, const Session& session);

// The first user prompt of a Claude Code session's transcript in the user's home folder,
// uncut; nothing when there is no home folder, no transcript or no prompt.
std::optional<std::string> find_first_prompt_raw_for_session(std::string_view session_id);

// System blocks removed, whitespace trimmed, cut to 100 characters; nothing when nothing is left.
std::optional<std::string> clean_first_prompt(std::string_view text);

// {"completed", "currentTask", "inProgress", "total"} over task records; nothing for no records.
std::optional<Value> task_progress(std::span<const Value> records);

// The list document: the session objects in order beside the pass's diagnostics.
Value list_document(std::vector<Value> sessions, const session::source::DetectionDiagnostics& diagnostics);

// The status document over the counted sessions: totals by status and by project, and the
// sessions that need permission.
Value status_document(std::span<const Session> sessions);

// The tasks document of one session. No provider counts as Claude Code.
Value tasks_document(std::string session_id, std::optional<session::source::SessionProvider> provider,
                     std::vector<Value> records);

// The stop document: {"pid": pid, "stopped": true}.
Value stop_document(std::uint32_t pid);

}  // namespace orvane::cli::session_json
