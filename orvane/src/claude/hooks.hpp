#pragma once
// Claude Code hooks: `orvane hooks` records the permission prompts of a session as they are asked
// and answered, in one small state file per session under <config>/orvane/hooks, and installs or
// removes its hook entries in Claude Code's settings. Detection reads those files back (never
// waiting for a lock) and asks the session's transcript whether a recorded prompt is still open.
//
// Everything under the agent's folders is opened folder by folder from the root without following
// a symbolic link, and read with a size bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "claude/usage.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/safe_open.hpp"

namespace orvane::claude::hooks {

inline constexpr std::size_t MAX_RECORDS = 256;                // per list of a state file
inline constexpr std::size_t STATE_FILE_LIMIT = 131'072;       // bytes
inline constexpr std::size_t SETTINGS_FILE_LIMIT = usage::SETTINGS_SIZE_LIMIT;
inline constexpr std::size_t HOOK_INPUT_LIMIT = 262'144;       // bytes
inline constexpr std::size_t TRANSCRIPT_SCAN_LIMIT = 524'288;  // bytes

// ---- state files -------------------------------------------------------------------------------

// One permission prompt of a session, or the identity (agent id, tool-use id) of a finished call.
struct PendingPermission {
    std::optional<std::string> agent_id;  // absent for the session's main agent
    std::string tool_name;
    std::int64_t requested_at = 0;  // milliseconds since the Unix epoch
    std::optional<std::string> tool_use_id;

    bool operator==(const PendingPermission&) const = default;
};

struct HookSessionState {
    std::vector<PendingPermission> pending;   // asked and not yet answered, oldest first
    std::vector<PendingPermission> resolved;  // finished calls, oldest first

    bool operator==(const HookSessionState&) const = default;
};

// The content of a state file; absent when it is not one (empty, damaged, a repeated key, a list
// given as null). List lengths are not checked here.
std::optional<HookSessionState> parse_state(std::string_view bytes);

// Compact JSON, "pending" first, record keys in the order agentId, toolName, requestedAt, toolUseId.
std::string write_state(const HookSessionState& state);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_session_id(std::string_view id);

// <folder>/<id>.json, or absent for an id that cannot name a state file.
std::optional<std::filesystem::path> state_path(const std::filesystem::path& folder, std::string_view session_id);

// An open file held under a whole-file advisory lock; unlocked and closed when dropped.
class LockedFile {
public:
    // `file` must already hold the lock.
    explicit LockedFile(support::cache::File file) : file_(std::move(file)) {}
    LockedFile(LockedFile&&) noexcept = default;
    LockedFile& operator=(LockedFile&&) = delete;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    const support::cache::File& file() const { return file_; }
    int fd() const { return file_.fd(); }

private:
    support::cache::File file_;
};

// ---- settings and installation state -----------------------------------------------------------

// The bytes of a settings file, at most 256 KiB, read as Claude Code reads it: through symbolic
// links and whatever number of hard links (a dotfile manager's link, a home under /var/home), but
// only a regular file, opened without blocking. Only what edits the file (usage::update_settings)
// refuses links. A failure is the system's reason ("Permission denied", "Is a directory", "not a
// regular file", ...); a file that is there but cannot be read is also said on standard error
// (support::partial_answer), as the answer then lacks its rules.
tl::expected<std::string, std::string> read_settings(const std::filesystem::path& path);
// Whether read_settings failed only because there is no such file, which is no fault.
bool is_missing_settings(const std::string& error);
// Says on standard error that the settings file at `path` was not used, for `reason`: the
// permission rules it holds are not applied (and, for the user's settings, the hook records).
void say_settings_unused(const std::filesystem::path& path, std::string_view reason);

// The hook command for an executable: its quoted path followed by " hooks".
tl::expected<std::string, std::string> bridge_command(std::string_view executable);

// Whether a hook entry is exactly the one `bridge_command` makes for some absolute path of an
// executable named "orvane".
bool is_bridge_hook(const support::json::Value& entry);
// A settings hook group ({"hooks": [...]}) that holds at least one of our entries.
bool group_has_bridge_hook(const support::json::Value& group);

// Whether the settings run our hook on "PermissionRequest" (and do not disable all hooks).
bool installed(const support::json::Value& settings);

// The answer of `installed` for the settings bytes last read, kept for the whole process. Its lock
// is only ever tried: a busy cache is passed by.
struct InstalledCache {
    struct Entry {
        std::filesystem::path path;
        std::string bytes;
        bool installed = false;
    };
    std::mutex mutex;
    std::optional<Entry> entry;
};
extern InstalledCache INSTALLED_CACHE;

// The hook state of a session when the hooks are installed and its file can be read now; absent
// otherwise (also while a hook run writes the file). Never fails, never waits.
std::optional<HookSessionState> session_state(std::string_view session_id);

// The state file of a session in a hook state folder, read under a shared lock that is only tried.
std::optional<HookSessionState> read_state_in(const std::filesystem::path& folder, std::string_view session_id);

// ---- transcript tool calls ---------------------------------------------------------------------

struct TranscriptCall {
    std::string id;
    std::string name;
    support::json::Value input;  // an object
};

struct TranscriptCalls {
    std::vector<TranscriptCall> calls;    // in the order first seen, exact repeats left out
    std::vector<std::string> results;     // tool-use ids that have a result (repeats kept)
    std::vector<std::string> ambiguous;   // tool-use ids whose call cannot be trusted
    bool complete = true;  // read whole, unchanged while read, and nothing not understood
};

// Scans the first 512 KiB of a transcript. Absent when it cannot be opened safely or read.
std::optional<TranscriptCalls> transcript_calls(const std::filesystem::path& transcript);
// As transcript_calls, from the file's current position; takes the file over and closes it.
std::optional<TranscriptCalls> transcript_calls_from(support::cache::File file);

// Open unless the transcript shows a result for the prompt's tool-use id.
bool prompt_is_open(const PendingPermission& prompt, const std::filesystem::path& transcript);
bool prompt_is_open_in(const PendingPermission& prompt, support::cache::File transcript);

// The input of the transcript's unanswered, trusted call with the prompt's id and tool name.
std::optional<support::json::Value> prompt_input(const PendingPermission& prompt,
                                                 const std::filesystem::path& transcript);
std::optional<support::json::Value> prompt_input_in(const PendingPermission& prompt,
                                                    support::cache::File transcript);
std::optional<support::json::Value> input_given(const PendingPermission& prompt,
                                                const std::optional<TranscriptCalls>& scan);

// ---- hook event recording ----------------------------------------------------------------------

// What Claude Code writes on a hook's standard input, as far as it is read.
struct HookInput {
    std::string session_id;
    std::string hook_event_name;
    std::optional<std::string> agent_id;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_use_id;
    std::optional<std::string> transcript_path;
    std::optional<support::json::Value> tool_input;
};

// One JSON object; repeated or mistyped known keys, or anything after it, fail.
tl::expected<HookInput, std::string> parse_hook_input(std::string_view bytes);

// `orvane hooks [--install | --uninstall]`: installs, removes, or records the event on stdin.
tl::expected<void, std::string> run(bool install, bool uninstall);

// Records one event into the session's state file in `folder` (created 0700 when missing).
tl::expected<void, std::string> record(const HookInput& input, const std::filesystem::path& folder,
                                       std::int64_t now_ms);

// The tool-use id of the one unanswered transcript call a permission request is about.
std::optional<std::string> correlate_request(const HookInput& input);

// The state after an event.
HookSessionState apply(HookSessionState state, const HookInput& input, std::int64_t now_ms);

// ---- installation ------------------------------------------------------------------------------

// The events our hook is registered for, in the order they are edited.
inline constexpr std::array<std::string_view, 11> HOOK_EVENTS{
    "SessionStart",       "SessionEnd",    "UserPromptSubmit", "PermissionRequest",
    "PermissionDenied",   "PostToolUse",   "PostToolUseFailure", "PostToolBatch",
    "Stop",               "StopFailure",   "SubagentStop"};

// The settings with one bridge group of this executable under every event.
tl::expected<support::json::Value, std::string> configured(support::json::Value settings,
                                                           std::string_view executable);
// The settings without any hook entry of ours.
tl::expected<support::json::Value, std::string> unconfigured(support::json::Value settings);

// The line printed after an edit.
std::string describe(const claude::usage::SettingsUpdate& outcome, std::string_view changed_text,
                     std::string_view unchanged_text);

}  // namespace orvane::claude::hooks
