#pragma once
// What the enrichment of one Claude Code session reads, one function per step, each returning a
// small result. The agent-neutral enrichment calls them in order and fills its Session record;
// the texts they return are uncut (the record's cuts are the enrichment's).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/hooks.hpp"
#include "claude/parser.hpp"
#include "claude/permissions.hpp"
#include "claude/status.hpp"
#include "claude/teammates.hpp"
#include "session/source.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace orvane::claude::steps {

// Records read from the end of a transcript; when those hold no message, the newest message is
// looked for this far back.
inline constexpr std::size_t TAIL_RECORDS = 20;
inline constexpr std::size_t TAIL_SEARCH_RECORDS = 400;
// A transcript changed within this bound turns WaitingForInput into Working.
inline constexpr std::uint64_t RECENT_WRITE_SECS = 8;

// A first prompt is looked for in this many lines at the top of a transcript.
inline constexpr std::size_t FIRST_PROMPT_LINES = 50;

// Where a session's transcript is. Every step that reads it reads from its start.
struct Transcript {
    std::filesystem::path project_dir;
    std::filesystem::path projects_dir;
    // Absent for an id that could leave the project folder: such a session is described as one
    // without a transcript.
    std::optional<std::filesystem::path> path;
    // A teammate's transcript, held open since it was found.
    std::optional<support::cache::File> open;
    // Any other session's transcript, opened once when located, and its time of change then:
    // every step reads this one file, so a transcript replaced during the pass cannot mix two
    // files in one record. Absent when it could not be opened (the steps then go by the path).
    std::optional<support::cache::File> held;
    std::optional<support::time::Timestamp> held_modified;
};

// 1. The transcript of a session. A teammate's transcript is reopened only while it is still the
// file that was found; absent when it no longer is (the session cannot be described). Any other
// transcript is opened here (`held`).
std::optional<Transcript> locate_transcript(const std::filesystem::path& project_dir, const std::string& id,
                                            const std::optional<teammates::TranscriptFile>& teammate);

// 2. What the project's sessions index says of the session, sparing the transcript.
struct IndexedFacts {
    std::string first_prompt;
    std::optional<std::string> summary;
    std::uint32_t message_count = 0;
    std::string modified;
    std::optional<std::string> git_branch;
};
std::optional<IndexedFacts> indexed_facts(const Transcript& transcript, std::string_view id);

// 3. The first user prompt among the first 50 lines, uncut.
std::optional<std::string> first_prompt(const Transcript& transcript);
// The same over an open file; takes the file over and closes it.
std::optional<std::string> first_prompt_from(support::cache::File file);
// The same over a file the caller keeps open (read by position only).
std::optional<std::string> first_prompt_in(const support::cache::File& file);
// The first prompt step 3 read from the transcript at `path` in the pass living on this thread
// (support::safe_open::FolderPass): an absent prompt as an empty optional inside; nothing when
// the pass did not read it.
std::optional<std::optional<std::string>> first_prompt_read_in_pass(const std::filesystem::path& path);

// 4. The number of messages; 0 when the transcript cannot be read.
std::uint32_t message_count(const Transcript& transcript);

// 4, for a whole pass: the counts of the sessions (project folder and id) that step 4 will count,
// read side by side ahead of the pass; step 4 then takes them. A polling process reads ahead
// only the transcripts it has not counted yet.
void count_ahead(std::span<const std::pair<std::filesystem::path, std::string>> sessions);
// 15, for a one-shot pass that does not count (the compact list): the titles of the sessions'
// transcripts, read side by side ahead of the pass into the title store; step 15 then finds them
// current.
void titles_ahead(std::span<const std::pair<std::filesystem::path, std::string>> sessions);
// Closes what count_ahead or titles_ahead opened that the pass did not take.
void forget_counted_ahead();
// After a polling process's pass begun at `since`: what the steps keep of the transcripts the
// pass did not read is dropped (enrichment::forget_unused_transcripts).
void forget_unread_transcripts(std::chrono::steady_clock::time_point since);

// 4, when only "any message at all" is asked: reads up to the first message.
bool has_messages(const Transcript& transcript);

// 5. The time of the transcript's last change.
std::optional<support::time::Timestamp> last_change(const Transcript& transcript);

// 6. The last records, reaching back to the newest message when the tail holds none.
struct LastRecords {
    std::vector<parser::SessionEntry> records;
    // Whether there was a transcript to read (read or failed).
    bool read = false;
};
LastRecords last_records(const Transcript& transcript, std::string_view id);

// 7. The hook state and the project's permission rules.
struct HookContext {
    std::optional<hooks::HookSessionState> hooks;
    std::shared_ptr<const permissions::PermissionChecker> checker;
};
HookContext hook_context(std::string_view id, const std::filesystem::path& cwd);

// 8. The first permission prompt the hooks recorded that is still open.
std::optional<hooks::PendingPermission> open_prompt(const Transcript& transcript, const HookContext& context,
                                                    const std::string& id);

// 9. The status the transcript shows, and the tool it waits on.
struct TranscriptStatus {
    status::SessionStatus status = status::SessionStatus::Connecting;
    std::optional<std::string> pending_tool;
};
TranscriptStatus transcript_status(const Transcript& transcript, const std::optional<hooks::PendingPermission>& prompt,
                                   const std::vector<parser::SessionEntry>& records,
                                   const permissions::PermissionChecker& checker);

// 10. The transcript's status corrected by what the agents listing says the session is doing.
status::SessionStatus fused_status(status::SessionStatus transcript, const std::optional<std::string>& pending,
                                   std::optional<session::source::CliActivity> activity, bool trusted);

// 11. The model of the newest assistant record that names a real one.
std::optional<std::string> model_of(std::span<const parser::SessionEntry> records);
// 12. The assistant's text after the last prompt, uncut.
std::optional<std::string> notification_preview_of(std::span<const parser::SessionEntry> records);

// 13. The input of the pending call.
std::optional<support::json::Value> pending_input(const Transcript& transcript,
                                                  const std::optional<hooks::PendingPermission>& prompt,
                                                  const std::vector<parser::SessionEntry>& records,
                                                  const permissions::PermissionChecker& checker);

// 14. Whether the transcript changed less than `bound_secs` ago; never for a time in the future.
bool changed_within(const Transcript& transcript, std::uint64_t bound_secs);

// 15. The titles the transcript records.
parser::NativeTitles native_titles(const Transcript& transcript);

}  // namespace orvane::claude::steps
