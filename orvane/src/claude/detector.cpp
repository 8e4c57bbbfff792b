/*
 * Finds the Claude Code processes running on the machine and pairs them with transcripts in the
 * projects folder, giving one session per pair. detect_sessions drives a pass: it scans the
 * process table, lists the transcripts newest first, gathers the ids that records and resume
 * arguments already name, and hands all three to find_active_sessions. That matching takes the
 * first transcript that fits, so it relies on the order of the list and on the set of claimed ids
 * being complete beforehand. Folders that cannot be read mostly make the answer partial, through
 * partial_answer, instead of failing the pass.
 */
#include "claude/detector.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/debug_log.hpp"
#include "support/cache.hpp"
#include "claude/files.hpp"
#include "claude/pid_check.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::claude::detector {

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace text = support::text;
using session::source::DetectedSession;
using session::source::SessionDetectorError;

// A process may start this long after the transcript (or record) it is paired with.
constexpr std::uint64_t START_SLACK_SECS = 5;

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Lets an argument written with Windows separators be compared with the "/" paths used below.
std::string backslashes_to_slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool is_claude_file_name(std::string_view name) { return name == "claude" || name == "claude.exe"; }

bool is_runtime_name(std::string_view name) {
    return name == "node" || name == "node.exe" || name == "bun" || name == "bun.exe";
}

// Three non-empty runs of ASCII digits joined by two dots, such as "2.1.3".
bool is_version_file_name(std::string_view name) {
    int dots = 0;
    bool run = false;
    for (char c : name) {
        if (c == '.') {
            // A dot must follow a digit, so ".1.2" and "1..2" are refused here.
            if (!run) return false;
            ++dots;
            run = false;
        } else if (c >= '0' && c <= '9') {
            run = true;
        } else {
            return false;
        }
    }
    return dots == 2 && run;
}

// Component-wise: the path's last components are exactly those of `tail`.
bool path_ends_with(std::string_view path, std::string_view tail) {
    const auto whole = text::path_components(path);
    const auto end = text::path_components(tail);
    if (end.size() > whole.size()) return false;
    // The size check above keeps this start inside the vector: a tail of 3 components against a
    // path of 7 is compared from the fifth on.
    return std::equal(end.begin(), end.end(), whole.end() - static_cast<std::ptrdiff_t>(end.size()));
}

// Component-wise: `path` is `base` or lies inside it.
bool path_starts_with(std::string_view path, std::string_view base) {
    const auto whole = text::path_components(path);
    const auto start = text::path_components(base);
    if (start.size() > whole.size()) return false;
    // This form of std::equal does not know where `whole` ends, so the size check must come first.
    // Comparing components keeps "/a/bc" from counting as inside "/a/b".
    return std::equal(start.begin(), start.end(), whole.begin());
}

bool same_path(std::string_view a, std::string_view b) {
    return text::path_components(a) == text::path_components(b);
}

// The parent of a path as text: everything before its last Normal component.
std::optional<std::string_view> parent_of(std::string_view path) {
    const auto components = text::path_components(path);
    if (components.empty() || components.back().kind != text::ComponentKind::Normal) return std::nullopt;
    // The last component's text points into `path`.
    return path.substr(0, static_cast<std::size_t>(components.back().text.data() - path.data()));
}

bool is_session_id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Tests the length and the characters only, not where the hyphens stand.
bool is_resume_id(std::string_view value) {
    return value.size() == 36 && std::all_of(value.begin(), value.end(), is_session_id_char);
}

// The bytes of a small regular file, bounded. A named pipe is never waited on.
std::optional<std::string> read_regular_file(const fs::path& path) {
    return support::cache::read_regular_file(path);
}

// False means the field holds something that cannot be read as T, and the callers then reject the
// whole record. A field without a value gives true and leaves `out` as it was.
template <class T>
bool read_optional(const json::Field& field, std::optional<T>& out) {
    auto value = json::optional<T>(field);
    if (!value) return false;
    if (*value) out = T(**value);
    return true;
}

// Reads a view first and then copies it, since the view points into the parser's storage and the
// record outlives the parser.
bool read_optional_text(const json::Field& field, std::optional<std::string>& out) {
    std::optional<std::string_view> view;
    if (!read_optional(field, view)) return false;
    if (view) out = std::string(*view);
    return true;
}

std::optional<SessionEntry> decode_index_entry(simdjson::dom::element element) {
    // The order matters: the fields are taken by position below, the id at 0, the six texts at 1
    // to 6 and the count at 7.
    static constexpr std::array<std::string_view, 8> KEYS{"sessionId",   "projectPath", "fullPath",
                                                          "firstPrompt", "summary",     "gitBranch",
                                                          "modified",    "messageCount"};
    const auto fields = json::find_record_fields(element, KEYS, json::Duplicates::Fail);
    if (!fields) return std::nullopt;
    const auto id = json::required<std::string_view>((*fields)[0]);
    if (!id) return std::nullopt;
    SessionEntry entry;
    entry.sessionId = std::string(*id);
    std::array<std::optional<std::string>*, 6> texts{&entry.projectPath, &entry.fullPath, &entry.firstPrompt,
                                                     &entry.summary,     &entry.gitBranch, &entry.modified};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The texts start one place after the id, so field 1, "projectPath", goes to texts[0] and
        // field 6, "modified", to texts[5]. A change to KEYS has to be made in `texts` as well.
        if (!read_optional_text((*fields)[i + 1], *texts[i])) return std::nullopt;
    }
    if (!read_optional((*fields)[7], entry.messageCount)) return std::nullopt;
    return entry;
}

// The last component of an index's project path, or "unknown".
std::string name_of_project_path(std::string_view project_path) {
    const std::string_view name = text::file_name(project_path);
    if (name.empty()) return "unknown";
    return std::string(name);
}

// The part of a project folder's name after its last "-", or "unknown" when it has no UTF-8 name.
std::string name_of_project_dir(const fs::path& project_dir) {
    const std::string_view name = text::file_name(project_dir.native());
    if (name.empty() || !text::is_valid_utf8(name)) return "unknown";
    // Only the last part is kept, so a folder name with a hyphen of its own loses its front:
    // "-home-me-my-app" gives "app".
    const auto dash = name.rfind('-');
    return std::string(dash == std::string_view::npos ? name : name.substr(dash + 1));
}

std::optional<support::time::Timestamp> modified_time(const struct stat& st) {
    // A time the time type cannot hold cannot be compared; such a file has no time.
    return support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

constexpr std::string_view UNLISTED_SESSIONS = "the Claude Code sessions it holds are missing from this answer";

// The transcripts of one project folder; none when it cannot be listed. A folder that cannot be
// listed, or breaks off part-way, is said.
std::optional<std::vector<SessionFile>> project_files(const fs::path& project_dir) {
    std::error_code ec;
    fs::directory_iterator it(project_dir, ec);
    if (ec) {
        support::partial_answer::say_unreadable(project_dir, ec, UNLISTED_SESSIONS);
        // Nothing, as opposed to an empty list, tells the caller that the folder could not be
        // opened; it has been reported by then.
        return std::nullopt;
    }
    // Read once for the folder and kept for the whole loop, because indexed_path points into its
    // entries. Without a usable index, each transcript falls back to the folder's name.
    const auto index = read_sessions_index(project_dir / "sessions-index.json");

    std::vector<SessionFile> files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path path = it->path();
        // One look at the file (following a link, as both questions always did): regular, and when changed.
        struct stat st{};
        // A transcript that vanishes between the listing and this look, or a link that leads
        // nowhere, fails the stat and is passed over.
        if (path.extension() != ".jsonl" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string stem = path.stem().native();
        // The stem becomes the session id, which is handled as UTF-8 text, so a name that is not
        // UTF-8 cannot be used. Names beginning with "agent-" are not listed as sessions.
        if (starts_with(stem, "agent-") || !text::is_valid_utf8(stem)) continue;
        const auto modified = modified_time(st);
        if (!modified) continue;

        SessionFile file;
        file.session_id = stem;
        file.project_dir = project_dir;
        file.modified = *modified;
        const std::string* indexed_path = nullptr;
        if (index && index->entries && !index->entries->empty()) {
            for (const auto& entry : *index->entries) {
                // An entry for this id without a project path does not end the search; a later one
                // for the same id may still have it.
                if (entry.sessionId == stem && entry.projectPath) {
                    indexed_path = &*entry.projectPath;
                    break;
                }
            }
            // A transcript the index gives no path for borrows the first entry's. If the index
            // lists only session A under "/home/me/app", an unlisted B in the same folder gets
            // "/home/me/app" too.
            if (indexed_path == nullptr && index->entries->front().projectPath) {
                indexed_path = &*index->entries->front().projectPath;
            }
        }
        if (indexed_path != nullptr) {
            file.project_path = fs::path(*indexed_path);
            file.project_name = name_of_project_path(*indexed_path);
            // Tells find_active_sessions that project_path is a real project folder, to be
            // compared with a working directory by path.
            file.project_path_from_index = true;
        } else {
            // This is the folder of the transcripts, not a working directory. The flag is left
            // alone here, and matching then goes by the folder's encoded name.
            file.project_path = project_dir;
            file.project_name = name_of_project_dir(project_dir);
        }
        files.push_back(std::move(file));
    }
    // A read that fails part-way ends the listing as its end would, the error kept.
    if (ec) {
        support::partial_answer::say_cut_short(project_dir, ec, UNLISTED_SESSIONS);
    } else {
        support::partial_answer::readable(project_dir);
    }
    return files;
}

// The process must have a working directory, as it is dereferenced unchecked; find_active_sessions
// skips those without one.
DetectedSession session_of(const ClaudeProcess& process, const SessionFile& file) {
    DetectedSession session;
    session.provider = session::source::SessionProvider::ClaudeCode;
    session.surface = session::source::SessionSurface::ClaudeCode;
    session.kind = session::source::SessionKind::Interactive;
    session.agent_kind = session::source::AgentKind::Root;
    session.cli_status_trusted = false;
    session.can_open = true;
    session.can_stop = true;
    session.can_rename = true;
    session.pid = process.pid;
    // Zero when the process table gave no start time.
    session.pid_start_secs = process.start_time;
    session.cwd = *process.cwd;
    session.transcript_dir = file.project_dir;
    session.session_name = file.project_name;
    session.session_id = file.session_id;
    return session;
}

}  // namespace

// Gives the folder name to look for when no index tells the project path: "/home/me/my_app"
// becomes "-home-me-my-app". Different paths can give the same name, as "/a/b-c" and "/a/b/c" both
// give "-a-b-c", so it cannot be turned back into a path.
std::string encode_path_for_matching(const std::filesystem::path& path) {
    const std::string decoded = support::text::lossy_utf8(path.native());
    std::string out;
    out.reserve(decoded.size());
    for (char c : decoded) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            // For "é", the bytes C3 A9, the first masks to C0 and adds a "-", while the second
            // masks to 80 and adds nothing.
            out.push_back(c);
        } else if ((b & 0xC0) != 0x80) {
            // First byte of a character (continuation bytes are skipped): one "-" per character.
            out.push_back('-');
        }
    }
    return out;
}

// ---- records ---------------------------------------------------------------------------------

std::optional<PidSessionMeta> read_pid_session_meta(const fs::path& path) {
    const auto bytes = read_regular_file(path);
    if (!bytes) return std::nullopt;
    json::Parser parser;
    const auto root = parser.parse(*bytes);
    if (!root) return std::nullopt;
    static constexpr std::array<std::string_view, 3> KEYS{"sessionId", "procStart", "startedAt"};
    const auto fields = json::find_record_fields(*root, KEYS, json::Duplicates::Fail);
    if (!fields) return std::nullopt;
    const auto id = json::required<std::string_view>((*fields)[0]);
    if (!id) return std::nullopt;
    PidSessionMeta meta;
    meta.sessionId = std::string(*id);
    // Both fields may be absent, but one with a value of the wrong kind rejects the record, id
    // included.
    if (!read_optional_text((*fields)[1], meta.procStart) || !read_optional((*fields)[2], meta.startedAt)) {
        return std::nullopt;
    }
    return meta;
}

// The index is used whole or not at all: one entry that cannot be decoded drops it, and
// project_files then names the project after its folder.
std::optional<SessionsIndex> read_sessions_index(const fs::path& path) {
    const auto bytes = read_regular_file(path);
    if (!bytes) return std::nullopt;
    json::Parser parser;
    const auto root = parser.parse(*bytes);
    if (!root) return std::nullopt;
    static constexpr std::array<std::string_view, 2> KEYS{"version", "entries"};
    const auto fields = json::find_record_fields(*root, KEYS, json::Duplicates::Fail);
    if (!fields) return std::nullopt;
    SessionsIndex index;
    if (!read_optional((*fields)[0], index.version)) return std::nullopt;
    const auto entries = json::optional<simdjson::dom::array>((*fields)[1]);
    if (!entries) return std::nullopt;
    // Without "entries" the index is still returned, with its list unset, so callers must test for
    // the list as well as for the index.
    if (*entries) {
        index.entries.emplace();
        for (const simdjson::dom::element element : **entries) {
            auto entry = decode_index_entry(element);
            if (!entry) return std::nullopt;
            index.entries->push_back(std::move(*entry));
        }
    }
    return index;
}

// ---- process discovery -------------------------------------------------------------------------

bool is_claude_process(std::string_view name, std::span<const std::string> args,
                       const std::optional<std::string>& exe, const std::optional<fs::path>& home) {
    if (is_claude_file_name(name)) return true;
    // The program name in the arguments can differ from the process name, so both are tested.
    const std::string_view first_name = args.empty() ? std::string_view{} : text::file_name(args.front());
    if (!args.empty() && is_claude_file_name(first_name)) return true;
    if (exe) {
        const std::string_view exe_path = *exe;
        const std::string_view exe_name = text::file_name(exe_path);
        if (is_claude_file_name(exe_name)) return true;
        // The cheap name test first: every process of the machine passes here on each pass.
        if (home && is_version_file_name(exe_name) && text::is_valid_utf8(exe_name)) {
            const auto parent = parent_of(exe_path);
            // An executable such as ~/.local/share/claude/versions/2.1.3 is named by its version
            // alone, so only its folder shows what it is. Without a home folder this test is
            // skipped.
            const std::string versions = (*home / ".local" / "share" / "claude" / "versions").native();
            if (parent && same_path(*parent, versions)) return true;
        }
    }
    // Leaves out the program name. subspan(1) on an empty span would be undefined, hence the empty
    // case.
    const auto rest = args.size() > 1 ? args.subspan(1) : std::span<const std::string>{};
    for (const auto& arg : rest) {
        // Only an argument naming "cli.js" can end with that path.
        if (arg.find("cli.js") == std::string::npos) continue;
        if (path_ends_with(backslashes_to_slashes(arg), "@anthropic-ai/claude-code/cli.js")) return true;
    }
    // A script named "claude" counts only under a runtime, as in "node /usr/local/bin/claude".
    // Without this condition an editor opened on a file called "claude" would be taken for a
    // session.
    if ((is_runtime_name(name) || is_runtime_name(first_name)) && args.size() >= 2) {
        for (const auto& arg : rest) {
            if (is_claude_file_name(text::file_name(arg))) return true;
            // Matches the package anywhere in the argument, so other scripts in it count too,
            // unlike the "cli.js" test above, which needs the path's end.
            if (backslashes_to_slashes(arg).find("@anthropic-ai/claude-code") != std::string::npos) return true;
        }
    }
    return false;
}

// Returns the first well-formed id given to a resume option, or nothing. Scanning starts at 1
// because args[0] is the program.
std::optional<std::string> resume_session_id(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string_view> value;
        if (arg == "-r" || arg == "--resume") {
            if (i + 1 >= args.size()) break;
            // Steps over the value as well, so it is not looked at again as an option.
            value = args[++i];
        } else if (starts_with(arg, "--resume=")) {
            // 9 is the length of "--resume=".
            value = std::string_view(arg).substr(9);
        }
        // A value that is not an id does not end the search, so a later resume option can still
        // supply one.
        if (value && is_resume_id(*value)) return std::string(*value);
    }
    return std::nullopt;
}

session::source::DetectionDiagnostics diagnostics_for(std::span<const ClaudeProcess> processes) {
    session::source::DetectionDiagnostics diagnostics;
    diagnostics.claude_processes_found = static_cast<std::uint32_t>(processes.size());
    diagnostics.processes_with_cwd = static_cast<std::uint32_t>(
        std::count_if(processes.begin(), processes.end(), [](const ClaudeProcess& p) { return p.cwd.has_value(); }));
    // One readable working directory is enough to clear this: 3 processes with 0 directories set
    // it, 3 with 1 do not. With no processes it stays false.
    diagnostics.fda_likely_needed = !processes.empty() && diagnostics.processes_with_cwd == 0;
    return diagnostics;
}

// ---- the backend -------------------------------------------------------------------------------

tl::expected<LegacySessionSource, SessionDetectorError> LegacySessionSource::create() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(SessionDetectorError::home_directory_not_found());
    return LegacySessionSource(std::move(*home));
}

// The folders are built from home_, since the parameter has been moved from by then. This needs
// home_ to be declared before them in the class, as members are initialised in declaration order.
LegacySessionSource::LegacySessionSource(fs::path home)
    : home_(std::move(home)),
      projects_dir_(files::claude_dir_under(home_) / "projects"),
      registry_dir_(files::claude_dir_under(home_) / "sessions") {}

std::vector<ClaudeProcess> LegacySessionSource::find_claude_processes() {
    // Must come before the table is read, so that the pass sees the processes of this moment.
    table_.refresh_all();
    const std::optional<fs::path> home = home_;
    std::vector<ClaudeProcess> found;
    for (auto& process : table_.processes()) {
        const auto& raw_name = process.name();
        if (!raw_name) continue;
        // Passes over a process with "orvane" in its name even when its arguments or path mention
        // "claude".
        if (raw_name->find("orvane") != std::string::npos) continue;
        // Every test below needs "claude" in the name, an argument or the executable's path:
        // most processes of the machine are passed over here without copying their arguments.
        constexpr std::string_view CLAUDE = "claude";
        const auto has_claude = [&](const std::string& text) { return text.find(CLAUDE) != std::string::npos; };
        const bool named = has_claude(*raw_name) ||
                           std::any_of(process.argv().begin(), process.argv().end(), has_claude) ||
                           (process.exe() && has_claude(*process.exe()));
        if (!named) continue;
        const auto& raw_exe = process.exe();
        const std::string name = text::lossy_utf8(*raw_name);
        std::vector<std::string> args;
        args.reserve(process.argv().size());
        for (const auto& arg : process.argv()) args.push_back(text::lossy_utf8(arg));
        std::optional<std::string> exe;
        // Linux adds " (deleted)" to the executable's path once the file has been replaced, and
        // "claude (deleted)" would fail the exact name tests.
        if (raw_exe) exe = std::string(support::process::strip_deleted_suffix(*raw_exe));
        if (!is_claude_process(name, args, exe, home)) continue;

        ClaudeProcess claude;
        if (const auto& cwd = process.cwd()) claude.cwd = fs::path(*cwd);
        claude.resume_session_id = resume_session_id(args);
        // With 0 for an unknown start, the process sorts last in find_active_sessions and the
        // start time rules out no transcript there.
        claude.start_time = process.start_secs().value_or(0);
        claude.pid = process.pid();
        found.push_back(std::move(claude));
    }
    return found;
}

tl::expected<std::vector<SessionFile>, SessionDetectorError> LegacySessionSource::session_files() const {
    std::vector<SessionFile> files;
    std::error_code ec;
    // No projects folder means no transcripts yet: an empty list, with no error and no report.
    if (!fs::exists(projects_dir_, ec)) return files;
    fs::directory_iterator it(projects_dir_, ec);
    // Something else in its place fails the pass; a folder that is there but cannot be listed
    // is said, and the answer is given without it.
    if (ec && support::partial_answer::is_absent(ec)) return tl::make_unexpected(SessionDetectorError::directory_read(ec));
    if (ec) {
        support::partial_answer::say_unreadable(projects_dir_, ec, UNLISTED_SESSIONS);
        return files;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!fs::is_directory(it->path(), entry_ec)) continue;
        // A folder that could not be opened adds nothing and does not stop the others.
        if (auto found = project_files(it->path())) {
            for (auto& file : *found) files.push_back(std::move(file));
        }
    }
    // A read that fails part-way ends the listing as its end would, the error kept: the sessions
    // of the folders listed are the answer.
    if (ec) {
        support::partial_answer::say_cut_short(projects_dir_, ec, UNLISTED_SESSIONS);
    } else {
        support::partial_answer::readable(projects_dir_);
    }
    // find_active_sessions takes the first transcript that fits, so this order is what makes it
    // the most recently changed one.
    std::stable_sort(files.begin(), files.end(),
                     [](const SessionFile& a, const SessionFile& b) { return a.modified > b.modified; });
    return files;
}

// Collects the ids of all readable records, whether or not their processes still run, as no pid is
// compared here.
std::set<std::string> LegacySessionSource::registry_session_ids() const {
    // Without them a process without a record of its own may be paired with a session another
    // process's record names.
    constexpr std::string_view UNUSED_RECORDS = "the sessions its records name may be shown for another Claude Code process";
    std::set<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(registry_dir_, ec);
    if (ec) {
        support::partial_answer::say_unreadable(registry_dir_, ec, UNUSED_RECORDS);
        return ids;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        // A record that cannot be decoded is skipped without a report.
        if (auto meta = read_pid_session_meta(it->path())) ids.insert(std::move(meta->sessionId));
    }
    if (ec) {
        support::partial_answer::say_cut_short(registry_dir_, ec, UNUSED_RECORDS);
    } else {
        support::partial_answer::readable(registry_dir_);
    }
    return ids;
}

// Gives each process at most one transcript and each session id at most one process. The id in the
// process's own record is tried first, then its resume argument, and last the working folder and
// times. `files` must be sorted newest first.
std::vector<DetectedSession> LegacySessionSource::find_active_sessions(std::vector<ClaudeProcess> processes,
                                                                       std::span<const SessionFile> files,
                                                                       const std::set<std::string>& claimed) const {
    // The latest process picks first. Take starts at 100 and 200 in one folder and transcripts
    // changed at 150 and 250: 200 takes the 250 one and leaves 150 for 100. The other way round,
    // 100 would take the 250 one, and 150 is too old for 200.
    std::stable_sort(processes.begin(), processes.end(),
                     [](const ClaudeProcess& a, const ClaudeProcess& b) { return a.start_time > b.start_time; });
    std::set<std::string> used;
    std::vector<DetectedSession> sessions;

    // Should two folders hold the same id, the more recently changed transcript is found.
    const auto file_named = [&](const std::string& id) -> const SessionFile* {
        for (const auto& file : files) {
            if (file.session_id == id) return &file;
        }
        return nullptr;
    };

    for (const auto& process : processes) {
        // Without a working directory there is nothing to match a folder with, and session_of
        // needs one.
        if (!process.cwd) continue;

        std::vector<std::string> candidates;
        // Records are named after the pid, and pids are used again, so the start is checked before
        // the id is believed.
        if (auto meta = read_pid_session_meta(registry_dir_ / fmt::format("{}.json", process.pid))) {
            json::Value record = json::Value::object();
            if (meta->procStart) record["procStart"] = *meta->procStart;
            if (meta->startedAt) record["startedAt"] = *meta->startedAt;
            // A record whose process started well before this one belongs to an earlier owner of the pid.
            if (pid_check::RecordedStart::from_record(record).owned_by(process.start_time)) {
                candidates.push_back(std::move(meta->sessionId));
            }
        }
        if (process.resume_session_id) candidates.push_back(*process.resume_session_id);

        const SessionFile* chosen = nullptr;
        for (const auto& id : candidates) {
            // `claimed` is not consulted here: detect_sessions puts this process's own ids in it,
            // and they would rule themselves out.
            if (used.contains(id)) continue;
            if (const SessionFile* file = file_named(id)) {
                chosen = file;
                break;
            }
        }

        // Also reached when the process names a session but that one is taken or has no transcript
        // listed.
        if (chosen == nullptr) {
            const std::string encoded = encode_path_for_matching(*process.cwd);
            const std::string& cwd = process.cwd->native();
            for (const auto& file : files) {
                // Leaves a session that a record or a resume argument names to that process, even
                // if its turn comes later.
                if (used.contains(file.session_id) || claimed.contains(file.session_id)) continue;
                // A negative count of seconds would become a huge one in the unsigned cast below
                // and pass the start test, so such files are dropped first.
                if (file.modified < support::time::Timestamp{}) continue;
                const auto modified_secs = static_cast<std::uint64_t>(support::time::to_unix_seconds(file.modified));
                // A transcript last changed before the process began cannot be its own. With one
                // changed at 1000, a start at 1005 still passes and 1006 does not.
                if (process.start_time > modified_secs + START_SLACK_SECS) continue;
                bool folder_matches = false;
                if (file.project_path_from_index) {
                    // The process may have been started deeper in the project: "/home/me/app/src"
                    // matches the project "/home/me/app".
                    folder_matches = path_starts_with(cwd, file.project_path.native());
                } else {
                    const std::string_view dir_name = text::file_name(file.project_dir.native());
                    // The encoded name must be equal as a whole, so here a process in a subfolder
                    // of the project does not match.
                    folder_matches = text::is_valid_utf8(dir_name) && dir_name == encoded;
                }
                if (folder_matches) {
                    chosen = &file;
                    break;
                }
            }
        }

        if (chosen == nullptr) {
            // The process is left out of the sessions but still counts in the diagnostics, which
            // were taken beforehand.
            support::debug_log::debug_log(support::LogLevel::Warning, fmt::format("PID={}: no matching session found for cwd={}", process.pid,
                                                   text::lossy_utf8(process.cwd->native())));
            continue;
        }
        // Must follow each choice, or an older process in the same folder could be given this
        // session again.
        used.insert(chosen->session_id);
        sessions.push_back(session_of(process, *chosen));
    }
    return sessions;
}

tl::expected<session::source::Detection, SessionDetectorError> LegacySessionSource::detect_sessions() {
    auto processes = find_claude_processes();
    session::source::Detection detection;
    // Taken before the list is moved into the matching below, and returned even when no session is
    // found.
    detection.diagnostics = diagnostics_for(processes);
    // With no process running, the projects and records folders are not read at all.
    if (processes.empty()) return detection;

    auto files = session_files();
    if (!files) return tl::make_unexpected(files.error());
    std::set<std::string> claimed = registry_session_ids();
    for (const auto& process : processes) {
        // Adds the resume ids of all processes before any matching, so that a newer process in the
        // same folder cannot take a session that another one names in its arguments.
        if (process.resume_session_id) claimed.insert(*process.resume_session_id);
    }
    detection.sessions = find_active_sessions(std::move(processes), *files, claimed);
    return detection;
}

}  // namespace orvane::claude::detector
