/*
 * Reads the permission prompts that hook runs record for each session, and tells from the
 * session's transcript whether a prompt is still unanswered and which tool input it was about. The
 * session lookup first makes sure that the user's settings hold our hook, then reads the state
 * file under a shared lock that it does not wait for. The transcript is scanned line by line into
 * calls, results and doubtful ids, and the prompt functions at the end judge by these. Doubt goes
 * two ways: it keeps a prompt open, but it withholds the input. Settings are remembered for the
 * current folder pass, and the verdict on the hook is kept in a cache shared by all callers.
 */
#include "claude/hooks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "support/expected.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::claude::hooks {

// Holds one settings file's path, its exact bytes and the verdict reached for them. It may be
// touched only under its mutex, which session_state tries to take but does not wait for.
InstalledCache INSTALLED_CACHE;

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace text = support::text;
using support::cache::File;
using support::safe_open::bounded_read;
using support::safe_open::safe_directory;
using support::safe_open::safe_file;

tl::unexpected<std::string> fail(std::string_view message) { return tl::make_unexpected(std::string(message)); }

// Plain ASCII ranges, so the locale has no say. Dots and slashes are left out, which keeps a
// session id from naming another folder.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A path split lexically into its folder and last name. No folder for "" and "/" (the folder of a
// bare name is ""); the name is empty when the path ends in "..".
struct SplitPath {
    std::optional<fs::path> parent;
    std::string name;
};
// "/a/b.json" gives the folder "/a" and the name "b.json"; "/a/.." keeps the folder "/a" but has
// no name, and callers refuse it.
SplitPath split_path(const fs::path& path) {
    const auto parts = text::path_components(path.native());
    SplitPath out;
    if (parts.empty() || parts.back().kind == text::ComponentKind::RootDir) return out;
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        parent /= parts[i].kind == text::ComponentKind::RootDir ? fs::path("/") : fs::path(parts[i].text);
    }
    out.parent = std::move(parent);
    if (parts.back().kind == text::ComponentKind::Normal) out.name = std::string(parts.back().text);
    return out;
}

// ---- state file format ---------------------------------------------------------------------------

std::optional<PendingPermission> parse_record(simdjson::dom::element element) {
    auto object = json::get<simdjson::dom::object>(element, "record");
    if (!object) return std::nullopt;
    auto fields = json::find_fields(*object, std::array<std::string_view, 4>{"agentId", "toolName", "requestedAt", "toolUseId"});
    if (!fields) return std::nullopt;
    auto agent_id = json::optional<std::string_view>((*fields)[0]);
    auto tool_name = json::required<std::string_view>((*fields)[1]);
    auto requested_at = json::required<std::int64_t>((*fields)[2]);
    auto tool_use_id = json::optional<std::string_view>((*fields)[3]);
    // The two optional fields carry two layers: the outer one says whether the field could be
    // read, the inner one whether it was there. A record without "agentId" is kept, while one
    // whose "agentId" cannot be read is refused.
    if (!agent_id || !tool_name || !requested_at || !tool_use_id) return std::nullopt;
    PendingPermission record;
    if (*agent_id) record.agent_id = std::string(**agent_id);
    record.tool_name = std::string(*tool_name);
    record.requested_at = *requested_at;
    if (*tool_use_id) record.tool_use_id = std::string(**tool_use_id);
    return record;
}

bool parse_records(const json::Field& field, std::vector<PendingPermission>& out) {
    if (!field.value) return true;  // a missing list is empty; null is not
    auto array = json::get<simdjson::dom::array>(*field.value, field.key);
    if (!array) return false;
    for (simdjson::dom::element element : *array) {
        auto record = parse_record(element);
        // One bad record fails the list, and parse_state then gives up the whole state. Records
        // already added to `out` go with it, so no partial list gets out.
        if (!record) return false;
        out.push_back(std::move(*record));
    }
    return true;
}

json::OrderedValue record_value(const PendingPermission& record) {
    json::OrderedValue out = json::OrderedValue::object();
    // An absent id is left out, not written as null; parse_record takes the missing key as absent.
    if (record.agent_id) out["agentId"] = *record.agent_id;
    out["toolName"] = record.tool_name;
    out["requestedAt"] = record.requested_at;
    if (record.tool_use_id) out["toolUseId"] = *record.tool_use_id;
    return out;
}

}  // namespace

bool group_has_bridge_hook(const json::Value& group) {
    if (!group.is_object()) return false;
    const auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) return false;
    return std::any_of(entries->begin(), entries->end(), [](const json::Value& entry) { return is_bridge_hook(entry); });
}

// ---- state files -------------------------------------------------------------------------------

std::optional<HookSessionState> parse_state(std::string_view bytes) {
    json::Parser parser;
    auto root = parser.parse(bytes);
    if (!root) return std::nullopt;
    auto object = json::get<simdjson::dom::object>(*root, "state");
    if (!object) return std::nullopt;
    auto fields = json::find_fields(*object, std::array<std::string_view, 2>{"pending", "resolved"});
    if (!fields) return std::nullopt;
    HookSessionState state;
    // The records hold their own copies of the strings, so the state can outlive the parser, which
    // owns the parsed text.
    if (!parse_records((*fields)[0], state.pending) || !parse_records((*fields)[1], state.resolved)) return std::nullopt;
    return state;
}

std::string write_state(const HookSessionState& state) {
    json::OrderedValue out = json::OrderedValue::object();
    auto& pending = out["pending"] = json::OrderedValue::array();
    // Filled before "resolved" is inserted, so the reference is not used after the object has
    // grown.
    for (const auto& record : state.pending) pending.push_back(record_value(record));
    auto& resolved = out["resolved"] = json::OrderedValue::array();
    for (const auto& record : state.resolved) resolved.push_back(record_value(record));
    return json::write(out);
}

bool is_valid_session_id(std::string_view id) {
    // With ".json" added, a name has at most 133 bytes.
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), is_id_char);
}

std::optional<fs::path> state_path(const fs::path& folder, std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return std::nullopt;
    return folder / (std::string(session_id) + ".json");
}

// The lock belongs to the open file description, so a child process that inherited the descriptor
// would keep it held after our close. Unlocking gives it up for every copy. This body runs before
// the member is destroyed, while the descriptor is still open.
LockedFile::~LockedFile() {
    if (!file_.is_open()) return;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Only an interrupted call is tried again, three attempts in all; any other failure ends
        // the loop.
        if (::flock(file_.fd(), LOCK_UN | LOCK_NB) == 0 || errno != EINTR) break;
    }
}

// ---- settings and installation state -----------------------------------------------------------

namespace {

// Reading follows links as the agent does: rules it obeys are rules it has read. The one reader
// of a regular file: a named pipe or a device put there opens without blocking and is refused,
// and a terminal never becomes ours. A failure is the system's reason.
tl::expected<std::string, std::string> read_settings_now(const fs::path& path) {
    const SplitPath split = split_path(path);
    if (!split.parent || split.name.empty()) return fail("Invalid settings path");
    auto read = support::cache::read_regular(path, SETTINGS_FILE_LIMIT);
    if (read) return std::move(read->bytes);
    if (read.error() == std::errc::file_too_large) return fail("larger than " + std::to_string(SETTINGS_FILE_LIMIT) + " bytes");
    return fail(read.error().message());
}

// Whether the user's settings, which also say whether our hooks are installed.
bool is_user_settings(const fs::path& path) {
    const auto config = claude::usage::config_dir();
    // The paths are compared as spelled, without resolving links: another route to the same file
    // does not count as the user's settings.
    return config && path == *config / "settings.json";
}

}  // namespace

// The error travels as text, so a missing file is known only by the system's own wording.
// read_settings_now must therefore pass that message on unchanged.
bool is_missing_settings(const std::string& error) { return error == std::strerror(ENOENT) || error == std::strerror(ENOTDIR); }

void say_settings_unused(const fs::path& path, std::string_view reason) {
    std::string lacks = "the permission rules it holds are not applied, so a tool call they allow shows as waiting";
    if (is_user_settings(path)) lacks += ", and the hook records are not used";
    support::partial_answer::say(path, reason, lacks);
}

tl::expected<std::string, std::string> read_settings(const fs::path& path) {
    // The hooks and every project's permission rules read the same files: once per pass.
    auto* pass = support::safe_open::FolderPass::current();
    // The prefix keeps settings apart from other things remembered under the same path in the
    // pass.
    const std::string key = "settings:" + path.native();
    if (pass != nullptr) {
        if (const auto* bytes = pass->remembered(key)) return *bytes;
    }
    auto bytes = read_settings_now(path);
    // Failures are remembered as well, so within one pass an unreadable file is opened once and
    // complained about once.
    if (pass != nullptr) pass->remember(key, bytes);
    // A settings file that does not exist is normal and passes silently. The literal must stay the
    // same as the message read_settings_now gives.
    if (!bytes && !is_missing_settings(bytes.error()) && bytes.error() != "Invalid settings path") {
        say_settings_unused(path, "cannot be read (" + bytes.error() + ")");
    }
    return bytes;
}

// is_bridge_hook undoes this quoting and then calls this function again to compare, so a change to
// the format makes entries written earlier count as not ours.
tl::expected<std::string, std::string> bridge_command(std::string_view executable) {
    if (!text::is_valid_utf8(executable)) return fail("Invalid executable path");
    return claude::usage::shell_quote(executable) + " hooks";
}

bool is_bridge_hook(const json::Value& entry) {
    constexpr std::string_view tail = "' hooks";
    if (!entry.is_object()) return false;
    const auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    const auto& text = command->get_ref<const std::string&>();
    // The size test makes sure that the opening quote and the closing quote in the tail are two
    // different characters, so the length computed below cannot wrap around.
    if (text.size() <= tail.size() || text.front() != '\'' || !text.ends_with(tail)) return false;

    std::string path;
    // For "'/a/orvane' hooks", 17 bytes long, one byte for the opening quote and 7 for the tail
    // come off, which leaves the 9 bytes of "/a/orvane".
    const std::string_view quoted(text.data() + 1, text.size() - 1 - tail.size());
    for (std::size_t i = 0; i < quoted.size();) {
        // Within single quotes, a shell needs these four characters for one quote: close, escaped
        // quote, open again. So "it'\''s" becomes "it's". A bare quote is copied as it is and then
        // fails the canonical comparison below.
        if (quoted.substr(i, 4) == "'\\''") {
            path += '\'';
            i += 4;
        } else {
            path += quoted[i++];
        }
    }
    const auto parts = text::path_components(path);
    if (parts.empty() || parts.front().kind != text::ComponentKind::RootDir) return false;
    if (text::file_name(path) != "orvane") return false;

    // The quoting must be canonical and the entry exactly the one we write.
    const auto canonical = bridge_command(path);
    if (!canonical || *canonical != text) return false;
    const json::Value expected{{"async", true}, {"command", text}, {"type", "command"}};
    return json::equal(entry, expected);
}

bool installed(const json::Value& settings) {
    if (!settings.is_object()) return false;
    // Only a literal true switches the hooks off; another type under this key is ignored.
    if (const auto disable = settings.find("disableAllHooks");
        disable != settings.end() && disable->is_boolean() && disable->get<bool>()) {
        return false;
    }
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    const auto groups = hooks->find("PermissionRequest");
    if (groups == hooks->end() || !groups->is_array() || groups->empty()) return false;
    return std::any_of(groups->begin(), groups->end(), group_has_bridge_hook);
}

// Gives nothing unless our hook is installed, so a state file left over from an earlier
// installation is not shown.
std::optional<HookSessionState> session_state(std::string_view session_id) {
    const auto config = claude::usage::config_dir();
    if (!config) return std::nullopt;
    const fs::path settings_path = *config / "settings.json";

    bool hooks_installed = false;
    if (const auto bytes = read_settings(settings_path)) {
        std::optional<bool> cached;
        {
            // If another thread holds the mutex, the settings are simply parsed again: the cache
            // saves work, and the answer does not depend on it. Comparing the whole bytes means
            // that an edit cannot slip by, as it could with file times.
            std::unique_lock lock(INSTALLED_CACHE.mutex, std::try_to_lock);
            const auto& entry = INSTALLED_CACHE.entry;
            if (lock && entry && entry->path == settings_path && entry->bytes == *bytes) cached = entry->installed;
        }
        if (cached) {
            hooks_installed = *cached;
        } else if (auto settings = json::parse_value(*bytes, json::Duplicates::LastWins);
                   settings && settings->is_object()) {
            hooks_installed = installed(*settings);
            // Taken anew, so that the mutex is not held while the settings are parsed. The entry
            // replaces the previous one, whichever path that was for.
            std::unique_lock lock(INSTALLED_CACHE.mutex, std::try_to_lock);
            if (lock) INSTALLED_CACHE.entry = InstalledCache::Entry{settings_path, *bytes, hooks_installed};
        } else {
            // This outcome is not cached, so unusable settings are parsed and reported again on
            // the next call.
            say_settings_unused(settings_path, settings ? "is not a JSON object" : "is not valid JSON");
        }
    }
    if (!hooks_installed) return std::nullopt;
    return read_state_in(*config / "orvane" / "hooks", session_id);
}

namespace {

// Says that a session's hook state is there but could not be used; a session that never had a
// hook run has no file, which is no fault.
void say_state_unused(const fs::path& path, std::string_view reason) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link counts as a file that is there and is
    // reported.
    if (::lstat(path.c_str(), &st) != 0 && support::partial_answer::is_absent(std::error_code(errno, std::system_category())))
        return;
    support::partial_answer::say(path, reason, "the permission prompts it records are not shown");
}

}  // namespace

std::optional<HookSessionState> read_state_in(const fs::path& folder, std::string_view session_id) {
    const auto path = state_path(folder, session_id);
    if (!path) return std::nullopt;
    auto directory = safe_directory(folder, false);
    if (!directory) {
        say_state_unused(*path, "cannot be read (" + directory.error() + ")");
        return std::nullopt;
    }
    auto file = safe_file(*directory, std::string(session_id) + ".json", false);
    if (!file) {
        say_state_unused(*path, "cannot be read (" + file.error() + ")");
        return std::nullopt;
    }
    // A hook run holding the file is never waited for.
    if (::flock(file->fd(), LOCK_SH | LOCK_NB) != 0) return std::nullopt;
    // Takes over the descriptor only once the lock is held; from here on every return releases it
    // through the destructor.
    const LockedFile locked(std::move(*file));
    const auto bytes = bounded_read(locked.file(), STATE_FILE_LIMIT);
    if (!bytes) {
        say_state_unused(*path, "cannot be read (" + bytes.error() + ")");
        return std::nullopt;
    }
    // A hook run makes the file before it locks it: empty, it is one being made.
    if (bytes->empty()) return std::nullopt;
    auto state = parse_state(*bytes);
    // A state with too many records is refused whole and not cut down to the limit.
    if (!state || state->pending.size() > MAX_RECORDS || state->resolved.size() > MAX_RECORDS) {
        say_state_unused(*path, "is not a hook state");
        return std::nullopt;
    }
    support::partial_answer::readable(*path);
    return state;
}

// ---- transcript tool calls ---------------------------------------------------------------------

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The member of an object, the last one when the key repeats; absent for a non-object.
std::optional<element> member(element value, std::string_view key) {
    if (value.type() != element_type::OBJECT) return std::nullopt;
    std::optional<element> found;
    const simdjson::dom::object object = value.get_object().value_unsafe();
    // Runs to the end without stopping at a match, so that the last duplicate wins. This agrees
    // with the LastWins rule used when the input is copied, whereas simdjson's own key lookup
    // returns the first match.
    for (simdjson::dom::key_value_pair pair : object) {
        if (pair.key == key) found = pair.value;
    }
    return found;
}

// The view points into the parser's memory and is good only until the next line is parsed, so
// whatever is kept has to be copied.
std::optional<std::string_view> string_member(element value, std::string_view key) {
    const auto found = member(value, key);
    if (!found || found->type() != element_type::STRING) return std::nullopt;
    return found->get_string().value_unsafe();
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Other also covers lines whose "type" is missing or not a string.
enum class LineRole { Assistant, User, Other };

// Sorts transcript lines into the caller's result. Here `complete` only ever goes from true to
// false, and nothing already taken is withdrawn: a line that is not understood weakens the scan
// but does not stop it.
class CallScanner {
public:
    explicit CallScanner(TranscriptCalls& out) : out_(out) {}

    void line(std::string_view bytes) {
        auto root = parser_.parse(bytes);
        if (!root || root->type() != element_type::OBJECT) {
            // A last line still being written ends up here as well; the lines before it keep their
            // worth.
            out_.complete = false;
            return;
        }
        const auto type = string_member(*root, "type");
        const auto subtype = string_member(*root, "subtype");
        // There is no return here: content on such a line is still looked at below.
        if (type == "summary" || subtype == "compact_boundary") out_.complete = false;

        const auto message = member(*root, "message");
        const auto content = message ? member(*message, "content") : std::nullopt;
        const LineRole role = type == "assistant" ? LineRole::Assistant
                              : type == "user"    ? LineRole::User
                                                  : LineRole::Other;
        // A line without message content holds no blocks to judge and leaves `complete` alone.
        if (!content) return;
        if (role == LineRole::Other) {
            if (content->type() == element_type::ARRAY) {
                const simdjson::dom::array blocks = content->get_array().value_unsafe();
                for (element block : blocks) foreign_block(block);
            } else {
                foreign_block(*content);
            }
            return;
        }
        switch (content->type()) {
            case element_type::STRING:
                // Plain text cannot hold a call or a result.
                return;
            case element_type::ARRAY: {
                const simdjson::dom::array blocks = content->get_array().value_unsafe();
                for (element block : blocks) block_of(block, role);
                return;
            }
            default:
                // Content that is neither a string nor a list is not understood. If it is a single
                // call object, the call is not taken but its id is marked, so that no input is
                // given out for it.
                out_.complete = false;
                if (string_member(*content, "type") == "tool_use") {
                    if (const auto id = string_member(*content, "id")) out_.ambiguous.emplace_back(*id);
                }
        }
    }

private:
    // A tool call or result where none belongs: the scan cannot vouch for it.
    void foreign_block(element block) {
        const auto type = string_member(block, "type");
        if (type != "tool_result" && type != "tool_use") return;
        // A misplaced result is not added to the results and so cannot close a prompt; a misplaced
        // call has its id marked as doubtful.
        out_.complete = false;
        if (type == "tool_use") {
            if (const auto id = string_member(block, "id")) out_.ambiguous.emplace_back(*id);
        }
    }

    void block_of(element block, LineRole role) {
        const auto type = string_member(block, "type");
        if (!type) {
            out_.complete = false;
        } else if (*type == "text") {
            if (!string_member(block, "text")) out_.complete = false;
        } else if (*type == "image" || *type == "thinking" || *type == "document" || *type == "redacted_thinking") {
            // understood, nothing to take
        } else if (*type == "tool_use") {
            tool_use(block, role);
        } else if (*type == "tool_result") {
            tool_result(block, role);
        } else {
            // A block of an unknown kind might carry a call or a result in a form not read here.
            out_.complete = false;
        }
    }

    void tool_use(element block, LineRole role) {
        const auto id = string_member(block, "id");
        const auto name = string_member(block, "name");
        const auto input = member(block, "input");
        // A call counts only on an assistant line, with an id, a name and an object as input. When
        // another part is wrong but the id is usable, the id is marked; an empty id would match no
        // real prompt.
        if (role != LineRole::Assistant || !id || id->empty() || !name || name->empty() || !input ||
            input->type() != element_type::OBJECT) {
            out_.complete = false;
            if (id && !id->empty()) out_.ambiguous.emplace_back(*id);
            return;
        }
        // Copies the input out of the parser's memory, which the next line reuses.
        auto value = support::json::to_value(*input, support::json::Duplicates::LastWins);
        if (!value) {
            out_.complete = false;
            out_.ambiguous.emplace_back(*id);
            return;
        }
        bool identical = false;
        bool conflicting = false;
        // The same call may be written more than once. Id "t1" seen twice with the same name and
        // input is stored once; "t1" with another input is stored as a second call and the id
        // becomes ambiguous. Both flags can be set when a third copy repeats the first.
        for (const TranscriptCall& call : out_.calls) {
            if (call.id != *id) continue;
            if (call.name == *name && support::json::equal(call.input, *value)) {
                identical = true;
            } else {
                conflicting = true;
            }
        }
        if (conflicting) {
            out_.complete = false;
            out_.ambiguous.emplace_back(*id);
        }
        if (!identical) out_.calls.push_back({std::string(*id), std::string(*name), std::move(*value)});
    }

    void tool_result(element block, LineRole role) {
        const auto content = member(block, "content");
        const auto is_error = member(block, "is_error");
        const auto id = string_member(block, "tool_use_id");
        const bool content_ok = !content || content->type() == element_type::STRING || content->type() == element_type::ARRAY;
        const bool error_ok = !is_error || is_error->type() == element_type::BOOL;
        // The value of "is_error" plays no part: a failed call has been answered just like a
        // successful one. Only its type is checked.
        if (role == LineRole::User && content_ok && error_ok && id && !id->empty()) {
            out_.results.emplace_back(*id);
        } else {
            out_.complete = false;
        }
    }

    TranscriptCalls& out_;
    support::json::Parser parser_;
};

bool same_times(const struct stat& a, const struct stat& b) {
    // The nanoseconds matter: a write within the same second would otherwise go unnoticed.
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::optional<TranscriptCalls> transcript_calls(const fs::path& transcript) {
    const SplitPath split = split_path(transcript);
    if (!split.parent || split.name.empty()) return std::nullopt;
    auto directory = safe_directory(*split.parent, false);
    if (!directory) return std::nullopt;
    auto file = safe_file(*directory, split.name, false);
    if (!file) return std::nullopt;
    return transcript_calls_from(std::move(*file));
}

// Takes over the open file and reads it from its current position. Nothing is returned only when
// the system refuses a call; doubts about the content show up in `complete` instead.
std::optional<TranscriptCalls> transcript_calls_from(File file) {
    struct stat before {};
    if (::fstat(file.fd(), &before) != 0) return std::nullopt;
    std::string bytes;
    // A negative size is raised to 0 before the cast, which would otherwise make it a huge number.
    // The size is only a first guess, as the file may grow during the read.
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(before.st_size, 0)), TRANSCRIPT_SCAN_LIMIT));
    std::size_t used = 0;
    while (used < TRANSCRIPT_SCAN_LIMIT) {
        // Keeps the count given to read above zero, so that a return of 0 can only mean the end of
        // the file. A 10000-byte file fills its buffer, which grows to 20000 (or to the limit, if
        // that is lower), and the next read finds the end. An empty start grows to 4096.
        if (used == bytes.size()) bytes.resize(std::min(std::max<std::size_t>(bytes.size() * 2, 4096), TRANSCRIPT_SCAN_LIMIT));
        const ssize_t n = ::read(file.fd(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    struct stat after {};
    if (::fstat(file.fd(), &after) != 0) return std::nullopt;
    file.close();

    TranscriptCalls out;
    // Has to be set before the scanner runs, which only clears it. It starts true when size and
    // modification time stayed the same during the read and every byte was read. A file beyond the
    // limit is still scanned as far as it was read.
    out.complete = before.st_size == after.st_size && same_times(before, after) &&
                   static_cast<std::uint64_t>(before.st_size) <= TRANSCRIPT_SCAN_LIMIT &&
                   used == static_cast<std::uint64_t>(before.st_size);
    CallScanner scanner(out);
    support::lines::for_each_line(bytes, [&](std::string_view line, bool) {
        // An empty line would fail to parse and wrongly mark the scan as incomplete.
        if (!line.empty()) scanner.line(line);
        return true;
    });
    return out;
}

namespace {

bool open_in(const PendingPermission& prompt, const std::optional<TranscriptCalls>& scan) {
    // Without an id or a scan there is nothing to prove an answer, so the prompt stays open.
    // `complete` is not consulted: a result that was seen closes the prompt even in a partial
    // scan.
    if (!prompt.tool_use_id || !scan) return true;
    // Tested before the results: when two different calls share an id, a result for it does not
    // tell which of them was answered.
    if (contains(scan->ambiguous, *prompt.tool_use_id)) return true;
    return !contains(scan->results, *prompt.tool_use_id);
}

}  // namespace

bool prompt_is_open(const PendingPermission& prompt, const fs::path& transcript) {
    // Returns before the transcript is opened, as no scan could change the answer.
    if (!prompt.tool_use_id) return true;
    return open_in(prompt, transcript_calls(transcript));
}

// The same test for a transcript that is already open; the descriptor is taken over, so a further
// scan needs a new one.
bool prompt_is_open_in(const PendingPermission& prompt, File transcript) {
    if (!prompt.tool_use_id) return true;
    return open_in(prompt, transcript_calls_from(std::move(transcript)));
}

std::optional<json::Value> input_given(const PendingPermission& prompt, const std::optional<TranscriptCalls>& scan) {
    if (!prompt.tool_use_id || !scan) return std::nullopt;
    const std::string& id = *prompt.tool_use_id;
    // An answered call gets no input either, since the prompt is no longer waiting.
    if (contains(scan->ambiguous, id) || contains(scan->results, id)) return std::nullopt;
    for (const TranscriptCall& call : scan->calls) {
        // Past the ambiguity test an id has at most one stored call, so the first match is the
        // only one. The name must also agree with the recorded prompt.
        if (call.id == id && call.name == prompt.tool_name) return call.input;
    }
    return std::nullopt;
}

// Nothing can mean an unreadable transcript, a doubtful id, an answered call or one not written
// yet; the caller cannot tell these apart.
std::optional<json::Value> prompt_input(const PendingPermission& prompt, const fs::path& transcript) {
    if (!prompt.tool_use_id) return std::nullopt;
    return input_given(prompt, transcript_calls(transcript));
}

std::optional<json::Value> prompt_input_in(const PendingPermission& prompt, File transcript) {
    if (!prompt.tool_use_id) return std::nullopt;
    return input_given(prompt, transcript_calls_from(std::move(transcript)));
}

}  // namespace orvane::claude::hooks
