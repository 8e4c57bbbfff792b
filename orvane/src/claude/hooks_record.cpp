// `orvane hooks`: recording one hook event into its session's state file, and installing or
// removing our hook entries in Claude Code's settings.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "claude/hooks.hpp"
#include "support/expected.hpp"
#include "support/replace_file.hpp"
#include "support/standard_output.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::claude::hooks {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using support::cache::File;
using support::safe_open::bounded_read;
using support::safe_open::safe_directory;
using support::safe_open::safe_file;

// Upper bound on the wait for one state file's lock. When it has passed, `lock_exclusive` gives up
// and `record` reports the state as busy, so another run holding the lock delays this one only
// briefly.
constexpr std::chrono::milliseconds LOCK_WAIT{250};
constexpr std::chrono::milliseconds LOCK_RETRY{5};
constexpr std::chrono::seconds STALE_STATE_AGE{604'800};  // 7 days

tl::unexpected<std::string> record_failure(std::string_view message) { return tl::make_unexpected(std::string(message)); }

// The events that end a tool call, a refused call included. When one arrives with a call id,
// `apply` takes the call out of `pending` and notes it in `resolved`.
bool is_finishing_event(std::string_view event) {
    return event == "PostToolUse" || event == "PostToolUseFailure" || event == "PermissionDenied";
}

// The id becomes part of a file name in `correlate_request`, so only ASCII letters, digits, '-'
// and '_' pass. An id holding '/' or '.', such as "../x", is refused, and so is an empty one.
bool is_agent_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Removes the state files that have not changed for more than 7 days. Only a file whose lock is
// free at once is removed, so a file in use by another hook run is never pulled away from it.
void clean_up(const fs::path& folder, const File& directory) {
    DIR* listing = ::opendir(folder.c_str());
    // Clearing up is a side task: when the folder cannot be listed, nothing is removed and the
    // event is still recorded.
    if (listing == nullptr) return;
    const auto now = support::time::now();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!support::text::is_valid_utf8(name) || !name.ends_with(".json")) continue;
        // The 5 characters of ".json" are cut off and the rest has to be a session id, so files
        // with other names in the folder are not touched. The suffix test above guarantees that
        // the name is at least that long.
        if (!is_valid_session_id(name.substr(0, name.size() - 5))) continue;
        auto file = safe_file(directory, name, false);
        if (!file || ::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) continue;
        const LockedFile locked(std::move(*file));
        struct stat status {};
        if (::fstat(locked.fd(), &status) != 0) continue;
        // A time the time type cannot hold is no age: such a state is left alone.
        const auto modified = support::time::from_unix_time(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        // A modification time ahead of the clock, as after the clock was set back, gives no usable
        // age, so the file stays.
        if (!modified || *modified > now) continue;
        // The comparison is strict: a state of exactly 604,800 seconds stays, one of 604,801 goes.
        if (support::time::seconds_between(*modified, now) > STALE_STATE_AGE.count()) {
            ::unlinkat(directory.fd(), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

// Waits up to 250 ms, in steps of at most 5 ms, for the exclusive lock.
bool lock_exclusive(const File& file) {
    // The steady clock keeps the wait at its length even when the system time is changed
    // meanwhile.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
        // Kept at once, because the calls that follow may overwrite errno.
        const int error = errno;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Only a lock held elsewhere or an interrupting signal is worth another try; waiting does
        // not cure other errors. The time is checked after the attempt, so at least one attempt is
        // made, and one more follows the last sleep.
        if ((error != EWOULDBLOCK && error != EINTR) || elapsed >= LOCK_WAIT) return false;
        // The sleep is cut to what is left of the wait: with 248 ms gone it lasts 2 ms, not 5. The
        // check above ensures that something is left.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(LOCK_RETRY, LOCK_WAIT - elapsed));
    }
}

// How often `record` opens the state file again after finding that the name had passed to another
// file while it waited. The bound keeps a run from looping without end when many others write the
// same session.
constexpr int STATE_ATTEMPTS = 64;

// Whether `name` in `directory` is still the file open as `fd`: a run that replaced it meanwhile
// has put another file there.
bool names_file(const File& directory, const std::string& name, int fd) {
    struct stat open_file {};
    struct stat named {};
    // Without following links, a symbolic link put at the name is compared as the link itself and
    // so does not match the open file. If either lookup fails, for instance because the name is
    // gone, the answer is no, and `record` tries again.
    if (::fstat(fd, &open_file) != 0 || ::fstatat(directory.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    // An inode number is unique only within its device, so both have to agree.
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Puts `text` in place of the state file `name`, whole, or changes nothing: a full disk leaves
// the state as it was. A file this run created empty that could not be given its state is
// removed again.
tl::expected<void, std::string> replace_state(const File& directory, const std::string& name, const LockedFile& locked,
                                              bool created, std::string_view text) {
    support::replace_file::Options options;
    options.links = support::replace_file::Links::Refuse;
    // The new file gets mode 0600, readable and writable by its owner alone, whatever mode the
    // replaced file had.
    options.keep_mode = false;
    options.new_mode = 0600;
    // The common way out for a failure in any of the three steps below, so that the clearing up is
    // the same for each.
    auto failed = [&](const support::replace_file::Failure& failure) -> tl::expected<void, std::string> {
        // The name is checked again before removal: if another run has put its own file there,
        // unlinking by name would delete that run's state.
        if (created && names_file(directory, name, locked.fd())) ::unlinkat(directory.fd(), name.c_str(), 0);
        return record_failure("Cannot write hook state: " + failure.message());
    };
    auto replacement = support::replace_file::Replacement::begin_at(directory.fd(), name, options);
    if (!replacement) return failed(replacement.error());
    if (auto written = replacement->write(text); !written) return failed(written.error());
    if (auto committed = replacement->commit(); !committed) return failed(committed.error());
    return {};
}

// ---- installation --------------------------------------------------------------------------------

json::Value bridge_group(const std::string& command) {
    // Builds {"hooks": [{"async": true, "command": ..., "type": "command"}]}. `already_configured`
    // compares whole groups with this value, so a change of its shape makes existing installations
    // count as outdated, and the next install rewrites them.
    return json::Value{{"hooks", json::Value::array({json::Value{{"async", true}, {"command", command}, {"type", "command"}}})}};
}

// Holds only if, for each event, the exact group is present and it is the single group with a
// bridge hook. An entry naming another executable path fails the first test; such an entry beside
// the right one fails the second, and `configured` then rebuilds the lot.
bool already_configured(const json::Value& hooks, const json::Value& group) {
    return std::all_of(HOOK_EVENTS.begin(), HOOK_EVENTS.end(), [&](std::string_view event) {
        const auto groups = hooks.find(event);
        if (groups == hooks.end() || !groups->is_array() || groups->empty()) return false;
        const bool has_group = std::any_of(groups->begin(), groups->end(),
                                           [&](const json::Value& g) { return json::equal(g, group); });
        return has_group && std::count_if(groups->begin(), groups->end(), group_has_bridge_hook) == 1;
    });
}

// Shared by install and uninstall: `change` maps the present settings to the new ones, and the
// line printed depends on whether that changed anything. Nothing is printed when the update fails.
tl::expected<void, std::string> edit_settings(const claude::usage::SettingsChange& change, std::string_view changed_text,
                                              std::string_view unchanged_text) {
    auto config = claude::usage::config_dir();
    if (!config) return support::forward_error(config);
    auto outcome = claude::usage::update_settings(*config, change);
    if (!outcome) return support::forward_error(outcome);
    // A line that cannot be written is reported on the command's way out.
    support::standard_output::write(describe(*outcome, changed_text, unchanged_text) + "\n");
    return {};
}

// Standard input to its end, stopping once more than `limit` bytes arrived.
std::optional<std::string> read_input(std::size_t limit) {
    std::string out;
    std::array<char, 65536> buffer;
    while (out.size() <= limit) {
        // Asks for at most one byte beyond the limit, which lets the caller tell input of exactly
        // `limit` bytes from input that is too long. With a limit of 10 and 8 bytes held, 3 are
        // requested. The loop condition keeps the request above zero, so a result of 0 really is
        // the end of input.
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), std::min(buffer.size(), limit + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// ---- hook event recording ----------------------------------------------------------------------

tl::expected<HookInput, std::string> parse_hook_input(std::string_view bytes) {
    // The parsed values point into this parser's memory, so everything that goes into the result
    // is copied before the function returns.
    json::Parser parser;
    auto root = parser.parse(bytes);
    if (!root) return support::forward_error(root);
    auto object = json::get<simdjson::dom::object>(*root, "hook input");
    if (!object) return support::forward_error(object);
    // The code below takes the fields by position, f[0] to f[6], so the order of these keys must
    // not change on its own.
    auto fields = json::find_fields(*object, std::array<std::string_view, 7>{"session_id", "hook_event_name", "agent_id",
                                                                              "tool_name", "tool_use_id",
                                                                              "transcript_path", "tool_input"});
    if (!fields) return support::forward_error(fields);
    const auto& f = *fields;

    HookInput input;
    auto session_id = json::required<std::string_view>(f[0]);
    if (!session_id) return support::forward_error(session_id);
    input.session_id = std::string(*session_id);
    auto event = json::required<std::string_view>(f[1]);
    if (!event) return support::forward_error(event);
    input.hook_event_name = std::string(*event);

    // Pairs each optional text with the member it fills. An absent one leaves its member empty,
    // while a failed read ends the whole parse.
    const std::array<std::pair<const json::Field*, std::optional<std::string>*>, 4> texts{{
        {&f[2], &input.agent_id}, {&f[3], &input.tool_name}, {&f[4], &input.tool_use_id}, {&f[5], &input.transcript_path}}};
    for (const auto& [field, out] : texts) {
        auto value = json::optional<std::string_view>(*field);
        if (!value) return support::forward_error(value);
        if (*value) *out = std::string(**value);
    }
    // A null `tool_input` counts as absent. `correlate_request` then has nothing to compare and
    // gives no call id.
    if (f[6].value && !f[6].value->is_null()) {
        auto value = json::to_value(*f[6].value, json::Duplicates::LastWins);
        if (!value) return support::forward_error(value);
        input.tool_input = std::move(*value);
    }
    return input;
}

// Has three modes, with install taking precedence over uninstall. With neither set, one event is
// read from standard input, checked and passed to `record`.
tl::expected<void, std::string> run(bool install, bool uninstall) {
    if (install) {
        const auto executable = claude::usage::executable_path();
        if (!executable) return record_failure("Cannot locate orvane executable");
        auto config = claude::usage::config_dir();
        if (!config) return support::forward_error(config);
        // Each hook run reaches its state folder by a walk that refuses a symbolic link anywhere
        // on the way (a home reached through /home -> /var/home too): hooks that could never
        // record are not installed, and the walk's own message says why.
        if (auto folder = safe_directory(*config / "orvane" / "hooks", true); !folder) {
            return support::forward_error(folder);
        }
        return edit_settings([&](json::Value settings) { return configured(std::move(settings), *executable); },
                             "Claude Code hooks enabled. Running sessions pick them up automatically.",
                             "Claude Code hooks are already enabled");
    }
    if (uninstall) {
        return edit_settings([](json::Value settings) { return unconfigured(std::move(settings)); },
                             "Claude Code hooks removed.", "Claude Code hooks are not enabled");
    }

    const auto bytes = read_input(HOOK_INPUT_LIMIT);
    if (!bytes) return record_failure("Cannot read hook input");
    // `read_input` stops one byte past the limit, so a larger size means there was more. Such
    // input is refused rather than cut, since a cut JSON text would not parse.
    if (bytes->size() > HOOK_INPUT_LIMIT) return record_failure("Hook input exceeds size limit");
    const auto input = parse_hook_input(*bytes);
    if (!input) return record_failure("Invalid hook JSON");
    // `apply` would ignore a request without a tool name. Refusing it here gives the caller an
    // error instead of a run that seems to work and records nothing.
    if (input->hook_event_name == "PermissionRequest" && (!input->tool_name || input->tool_name->empty())) {
        return record_failure("PermissionRequest requires tool_name");
    }
    auto config = claude::usage::config_dir();
    if (!config) return support::forward_error(config);
    // The time is taken here and handed down, so `apply` depends on its arguments alone.
    const std::int64_t now = support::time::to_unix_millis(support::time::now());
    return record(*input, *config / "orvane" / "hooks", now);
}

namespace {

// One event recorded into the state file `name`, open and locked as `locked`.
tl::expected<void, std::string> record_locked(const HookInput& input, const File& directory, const std::string& name,
                                             const LockedFile& locked, std::int64_t now_ms) {
    const auto bytes = bounded_read(locked.file(), STATE_FILE_LIMIT);
    if (!bytes) return tl::make_unexpected(bytes.error());
    // Content that does not parse counts as an empty state, so a damaged file does not stop the
    // session's events from being recorded.
    const HookSessionState old = parse_state(*bytes).value_or(HookSessionState{});

    HookInput event = input;
    if (event.hook_event_name == "PermissionRequest") {
        // For a prompt, the call id comes from the transcript alone and replaces whatever the
        // event carried. Without a clear match it is empty, and the prompt is recorded under its
        // agent and tool name only.
        event.tool_use_id = correlate_request(input);
        // A call that already finished cannot be what the prompt is about.
        const bool finished = event.tool_use_id && std::any_of(old.resolved.begin(), old.resolved.end(), [&](const PendingPermission& r) {
            return r.agent_id == event.agent_id && r.tool_use_id == event.tool_use_id;
        });
        // Only the id is dropped, not the prompt. With the id left in place, `apply` would find
        // the call among the resolved ones and not record the prompt at all.
        if (finished) event.tool_use_id.reset();
    }

    HookSessionState state = apply(old, event, now_ms);
    // `apply` trims `resolved` itself but lets `pending` grow, so it is the number of open prompts
    // that can fail here. The file then keeps its earlier content.
    if (state.pending.size() > MAX_RECORDS || state.resolved.size() > MAX_RECORDS) {
        return record_failure("Too many hook call identities");
    }
    // An empty file is always written, so that every recorded session has a readable state file.
    if (state == old && !bytes->empty()) return {};

    std::string text = write_state(state);
    // Makes room by giving up finished calls, oldest first, since `apply` appends at the end. Open
    // prompts are not dropped; if they alone exceed the limit, the event fails and the file stays
    // unchanged.
    while (text.size() > STATE_FILE_LIMIT) {
        if (state.resolved.empty()) return record_failure("Hook state exceeds size limit");
        state.resolved.erase(state.resolved.begin());
        text = write_state(state);
    }
    // Every state written holds at least its two lists: an empty file is one this run made.
    return replace_state(directory, name, locked, bytes->empty(), text);
}

}  // namespace

// Turns the session id into a file name before touching the folder, so an invalid id creates
// nothing. The locking, the check of the name and the recording then follow in that order.
tl::expected<void, std::string> record(const HookInput& input, const fs::path& folder, std::int64_t now_ms) {
    const auto path = state_path(folder, input.session_id);
    if (!path) return record_failure("Invalid session id");
    auto directory = safe_directory(folder, true);
    if (!directory) return support::forward_error(directory);
    // Old states are cleared once per session start rather than on each event. It happens before
    // this session's own file is opened, so a stale state of the same session can go too and is
    // then begun afresh.
    if (input.hook_event_name == "SessionStart") clean_up(folder, *directory);

    const std::string name = path->filename().string();
    if (name.empty()) return record_failure("Invalid state path");
    // The state is replaced whole under the lock of the file it replaces: a run that was waiting
    // on that lock finds the name holding another file and starts again on the new one.
    for (int attempt = 0; attempt < STATE_ATTEMPTS; ++attempt) {
        auto file = safe_file(*directory, name, true);
        if (!file) return support::forward_error(file);
        if (!lock_exclusive(*file)) return record_failure("Hook state is busy or cannot be locked");
        const LockedFile locked(std::move(*file));
        // The lock belongs to the open file, not to its name. Writing under the lock of a file
        // that has lost its name would overwrite what the other run has just recorded.
        if (!names_file(*directory, name, locked.fd())) continue;
        return record_locked(input, *directory, name, locked, now_ms);
    }
    return record_failure("Hook state is busy or cannot be locked");
}

// Ties a permission prompt to a tool call by looking in the transcript for a call with the same
// tool name and equal input. An id is returned only if there is exactly one such call and it has
// no result yet; any doubt gives no id.
std::optional<std::string> correlate_request(const HookInput& input) {
    if (!input.transcript_path) return std::nullopt;
    fs::path transcript = *input.transcript_path;
    if (input.agent_id) {
        if (!is_agent_id(*input.agent_id)) return std::nullopt;
        // A subagent has a transcript of its own beside the session's: /p/abc.jsonl with agent id
        // a1 becomes /p/abc/subagents/agent-a1.jsonl.
        transcript.replace_extension();
        transcript = transcript / "subagents" / ("agent-" + *input.agent_id + ".jsonl");
    }
    const auto scan = transcript_calls(transcript);
    // An incomplete scan may have missed a second match or the call's result, so nothing can be
    // concluded from it.
    if (!scan || !scan->complete) return std::nullopt;
    if (!input.tool_name || !input.tool_input) return std::nullopt;

    const auto matches = [&](const TranscriptCall& call) {
        return call.name == *input.tool_name && json::equal(call.input, *input.tool_input);
    };
    const auto first = std::find_if(scan->calls.begin(), scan->calls.end(), matches);
    if (first == scan->calls.end()) return std::nullopt;
    // Two calls the prompt could be about: it cannot be tied to either.
    if (std::find_if(std::next(first), scan->calls.end(), matches) != scan->calls.end()) return std::nullopt;
    // A call with a result is over and cannot be waiting for permission.
    if (std::find(scan->results.begin(), scan->results.end(), first->id) != scan->results.end()) return std::nullopt;
    return first->id;
}

// Computes the next state without touching files. Events other than a permission request or the
// end of a call leave both lists as they are, apart from the trimming at the end.
HookSessionState apply(HookSessionState state, const HookInput& input, std::int64_t now_ms) {
    const std::string& event = input.hook_event_name;
    if (event == "PermissionRequest" && input.tool_name && !input.tool_name->empty()) {
        // The same request is not listed twice, and the entry keeps its first time. Two prompts
        // without a call id also count as the same when agent and tool name agree.
        const bool asked = std::any_of(state.pending.begin(), state.pending.end(), [&](const PendingPermission& r) {
            return r.agent_id == input.agent_id && r.tool_name == *input.tool_name && r.tool_use_id == input.tool_use_id;
        });
        // The hooks are installed as asynchronous, so the end of a call can be recorded before its
        // prompt. Such a late prompt must not bring the call back as pending.
        const bool finished = input.tool_use_id && std::any_of(state.resolved.begin(), state.resolved.end(), [&](const PendingPermission& r) {
            return r.agent_id == input.agent_id && r.tool_use_id == input.tool_use_id;
        });
        if (!asked && !finished) state.pending.push_back({input.agent_id, *input.tool_name, now_ms, input.tool_use_id});
    } else if (is_finishing_event(event) && input.tool_use_id) {
        const auto same_call = [&](const PendingPermission& r) {
            return r.agent_id == input.agent_id && r.tool_use_id == input.tool_use_id;
        };
        // Agent and call id must both agree. A prompt recorded without a call id is not removed
        // here, because this event has one.
        std::erase_if(state.pending, same_call);
        if (std::none_of(state.resolved.begin(), state.resolved.end(), same_call)) {
            state.resolved.push_back({input.agent_id, input.tool_name.value_or(""), now_ms, input.tool_use_id});
        }
    }
    if (state.resolved.size() > MAX_RECORDS) {
        // Keeps the newest entries, which are at the end: with one more than MAX_RECORDS, the
        // first one goes.
        state.resolved.erase(state.resolved.begin(), state.resolved.end() - static_cast<std::ptrdiff_t>(MAX_RECORDS));
    }
    return state;
}

// ---- installation ------------------------------------------------------------------------------

tl::expected<json::Value, std::string> configured(json::Value settings, std::string_view executable) {
    const auto command = bridge_command(executable);
    if (!command) return tl::make_unexpected(command.error());
    if (!settings.is_object()) return record_failure("Claude settings must be a JSON object");
    const auto hooks = settings.find("hooks");
    if (hooks != settings.end() && !hooks->is_null() && !hooks->is_object()) {
        return record_failure("Claude settings `hooks` must be an object");
    }
    const json::Value group = bridge_group(*command);
    // Settings that already fit are returned as they came, which avoids rebuilding and reordering
    // the groups.
    if (hooks != settings.end() && hooks->is_object() && already_configured(*hooks, group)) return settings;

    // Earlier bridge entries are removed first, so an entry for another executable path does not
    // stay beside the new one and run the hook twice.
    auto cleaned = unconfigured(std::move(settings));
    if (!cleaned) return cleaned;
    json::Value& events = (*cleaned)["hooks"];
    // `unconfigured` drops a `hooks` object it has emptied, so the object may have to be made
    // again.
    if (events.is_null()) events = json::Value::object();
    for (std::string_view event : HOOK_EVENTS) {
        auto groups = events.find(event);
        if (groups == events.end()) groups = events.emplace(std::string(event), json::Value::array()).first;
        // `unconfigured` passes over an event whose value is not an array; here it is an error,
        // because replacing the value would lose the user's content.
        if (!groups->is_array()) return record_failure(fmt::format("Claude settings `hooks.{}` must be an array", event));
        groups->push_back(group);
    }
    return cleaned;
}

// Removes only the bridge's own entries and keeps what else shares a group or an event with them.
// Settings without a usable `hooks` object come back unchanged, where `configured` may refuse
// them.
tl::expected<json::Value, std::string> unconfigured(json::Value settings) {
    if (!settings.is_object()) return record_failure("Claude settings must be a JSON object");
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return settings;
    for (std::string_view event : HOOK_EVENTS) {
        const auto groups = hooks->find(event);
        if (groups == hooks->end() || !groups->is_array()) continue;
        json::Value kept = json::Value::array();
        for (const json::Value& group : *groups) {
            if (!group_has_bridge_hook(group)) {
                kept.push_back(group);
                continue;
            }
            json::Value others = json::Value::array();
            for (const json::Value& entry : group["hooks"]) {
                if (!is_bridge_hook(entry)) others.push_back(entry);
            }
            if (others.empty()) continue;
            // The group is copied whole before its list is replaced, so its other keys survive. A
            // group holding the bridge entry and one more keeps that one; a group holding the
            // bridge entry alone has already been left out.
            json::Value copy = group;
            copy["hooks"] = std::move(others);
            kept.push_back(std::move(copy));
        }
        if (kept.empty()) {
            // The iterator is looked up anew for each event, so erasing here does not disturb the
            // loop. An event whose list was empty from the start is removed as well.
            hooks->erase(groups);
        } else {
            *groups = std::move(kept);
        }
    }
    if (hooks->empty()) settings.erase(hooks);
    return settings;
}

// Chooses one of three texts: nothing changed, changed without a backup because there was no
// earlier file, or changed with the backup's path.
std::string describe(const claude::usage::SettingsUpdate& outcome, std::string_view changed_text,
                     std::string_view unchanged_text) {
    if (outcome.kind == claude::usage::SettingsUpdate::Kind::Unchanged) return std::string(unchanged_text);
    if (!outcome.backup) return fmt::format("{} No previous settings file existed.", changed_text);
    return fmt::format("{} Previous settings backup: {}", changed_text, outcome.backup->string());
}

}  // namespace orvane::claude::hooks
