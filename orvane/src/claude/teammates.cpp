/*
 * Ties a running teammate process to its team and to its transcript. parse_argv reads the flags of
 * the command line, link_for confirms them against the team's config.json and names the folders to
 * look in, and find_transcript picks the one transcript there whose header fits. still_names later
 * reopens that transcript if it is still the recorded file, and open_subagent_transcript reaches a
 * sub-agent's file beside it. Folders are entered through ProjectDir, one open descriptor at a
 * time, so files are opened relative to the folder that was checked. The caller's HeaderCache
 * spares rereading unchanged files.
 */
#include "claude/teammates.hpp"

namespace orvane::claude::teammates {

nlohmann::json TeammateLink::serialize() const {
    nlohmann::json j = nlohmann::json::object();
    j["agentName"] = agent_name;
    j["teamName"] = team_name;
    j["leadSessionId"] = lead_session_id;
    // An absent type leaves the key out rather than writing null.
    if (agent_type) {
        j["agentType"] = *agent_type;
    }
    return j;
}

}  // namespace orvane::claude::teammates

// ---- agent-team flags, team link and teammate transcripts ----------------------------------

#include <algorithm>
#include <array>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claude/files.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::claude::teammates {

namespace {

namespace fs = std::filesystem;
namespace text = support::text;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The order is fixed: parse_argv reads its values by these positions, so a name moved or inserted
// here must be moved there too.
constexpr std::array<std::string_view, 5> FLAG_NAMES{"agent-id", "team-name", "agent-name",
                                                     "agent-type", "parent-session-id"};

std::optional<std::size_t> flag_index(std::string_view key) {
    for (std::size_t i = 0; i < FLAG_NAMES.size(); ++i) {
        if (FLAG_NAMES[i] == key) {
            return i;
        }
    }
    return std::nullopt;
}

// Lexical equality of two paths by their components, so "a/b/" equals "a/b".
bool same_components(const fs::path& a, const fs::path& b) {
    return text::path_components(a.native()) == text::path_components(b.native());
}

// The rest of `path` after `base`, component by component: only when every remaining component
// is an ordinary UTF-8 name and there is at least one.
std::optional<std::vector<std::string>> rest_below(const fs::path& path, const fs::path& base) {
    const auto p = text::path_components(path.native());
    const auto b = text::path_components(base.native());
    // The base must be a strict prefix: "/h/p/a/b" below "/h/p" gives "a", "b", while "/h/p"
    // itself gives nothing.
    if (p.size() <= b.size() || !std::equal(b.begin(), b.end(), p.begin())) {
        return std::nullopt;
    }
    std::vector<std::string> rest;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        // A ".." is not an ordinary name and is refused here, so the walk in ProjectDir::open
        // cannot climb out of the projects folder.
        if (p[i].kind != text::ComponentKind::Normal || !text::is_valid_utf8(p[i].text)) {
            return std::nullopt;
        }
        rest.emplace_back(p[i].text);
    }
    return rest;
}

// Computed in 128 bits because seconds times 1,000,000,000 can overflow a signed 64-bit value.
__int128 nanos_of(const struct timespec& ts) {
    return static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<FileTime> birth_time(int fd) {
    struct statx sx{};
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself. Not every file system
    // records a birth time, so the returned mask is checked before the field is used.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    return FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

std::optional<std::pair<std::int64_t, std::uint64_t>> identity_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Gathers what still_names compares later. Size and time of change are left out, since a
// transcript that is still being written changes both.
TranscriptFile transcript_file(const Header& header, const Stamp& stamp, const ProjectDir& dir) {
    TranscriptFile file;
    file.header = header;
    file.created = stamp.created;
    file.folder_device = dir.device();
    file.folder_inode = dir.inode();
    file.file_device = stamp.device;
    file.file_inode = stamp.inode;
    return file;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// With no dot or slash allowed, the id stays a single name when it is built into a folder or file
// name.
bool is_safe_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '_';
    });
}

// A team file: an object (unknown keys ignored, a repeated key refused) or an array of the
// values in field order.
std::optional<TeamConfig> parse_team_config(std::string_view text) {
    support::json::Parser parser;
    const auto root = parser.parse(text);
    if (!root) {
        return std::nullopt;
    }
    using support::json::Duplicates;
    const auto fields = support::json::find_record_fields(
        *root, std::array<std::string_view, 2>{"leadSessionId", "members"}, Duplicates::Fail);
    if (!fields) {
        return std::nullopt;
    }
    const auto lead = support::json::required<std::string_view>((*fields)[0]);
    if (!lead) {
        return std::nullopt;
    }
    TeamConfig config;
    // The parsed text belongs to the local parser, so each string kept in the config is copied out
    // before the parser goes.
    config.leadSessionId = std::string(*lead);
    // A file without members is accepted with an empty list; link_for then finds no member and
    // gives no link.
    if (const auto& members = (*fields)[1].value) {
        const auto list = support::json::get<simdjson::dom::array>(*members, "members");
        if (!list) {
            return std::nullopt;
        }
        for (const simdjson::dom::element entry : *list) {
            const auto member_fields = support::json::find_record_fields(
                entry, std::array<std::string_view, 3>{"name", "agentType", "cwd"}, Duplicates::Fail);
            if (!member_fields) {
                return std::nullopt;
            }
            const auto name = support::json::required<std::string_view>((*member_fields)[0]);
            const auto agent_type = support::json::optional<std::string_view>((*member_fields)[1]);
            const auto cwd = support::json::optional<std::string_view>((*member_fields)[2]);
            // For the two optional fields, a failed result means a value of the wrong kind and an
            // empty one inside means no value. One bad member refuses the whole file.
            if (!name || !agent_type || !cwd) {
                return std::nullopt;
            }
            Member member;
            member.name = std::string(*name);
            if (*agent_type) {
                member.agentType = std::string(**agent_type);
            }
            if (*cwd) {
                member.cwd = fs::path(std::string(**cwd));
            }
            config.members.push_back(std::move(member));
        }
    }
    return config;
}

// Nothing when the line does not decide (not JSON, or no string "timestamp"); otherwise the
// header, or none when the timestamp is not an RFC 3339 time.
std::optional<std::optional<Header>> header_line(support::json::Parser& parser, std::string_view line) {
    const auto root = parser.parse(line);
    if (!root || !root->is_object()) {
        return std::nullopt;
    }
    const auto fields = support::json::find_fields(
        root->get_object().value_unsafe(),
        std::array<std::string_view, 4>{"timestamp", "sessionId", "agentName", "teamName"},
        support::json::Duplicates::LastWins);
    if (!fields || !(*fields)[0].value || !(*fields)[0].value->is_string()) {
        return std::nullopt;
    }
    const auto when = support::time::parse_rfc3339((*fields)[0].value->get_string().value_unsafe());
    if (!when) {
        // The outer optional is set and the inner one empty: header_of stops here with no header
        // instead of trying the next line.
        return std::optional<Header>{};
    }
    // A field that is missing or not a string is left absent without failing the line;
    // find_transcript then finds it unequal to the name it wants.
    const auto text_of = [](const support::json::Field& field) -> std::optional<std::string> {
        if (!field.value || !field.value->is_string()) {
            return std::nullopt;
        }
        return std::string(field.value->get_string().value_unsafe());
    };
    Header header;
    header.timestamp = support::time::to_unix_millis(*when);
    header.session_id = text_of((*fields)[1]);
    header.agent_name = text_of((*fields)[2]);
    header.team_name = text_of((*fields)[3]);
    return std::optional<Header>{std::move(header)};
}

}  // namespace

// The name becomes a folder below "teams" in link_for, so a slash and a leading dot are refused:
// "core.v2" passes, ".." does not.
bool is_plain_name(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    });
}

// Checks length and characters only; where the hyphens stand is not checked.
bool is_session_id(std::string_view text) {
    return text.size() == 36 &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_hex(c) || c == '-'; });
}

// Takes both "--key value" and "--key=value" and passes over unknown arguments. The result is all
// or nothing: a missing required flag, or flags that disagree with each other, give nothing.
std::optional<TeammateArgs> parse_argv(std::span<const std::string> argv) {
    // Arguments that are not UTF-8 count as absent, also as the value of a "--key value" pair.
    std::vector<std::string_view> args;
    for (const auto& a : argv) {
        if (text::is_valid_utf8(a)) {
            args.emplace_back(a);
        }
    }
    std::array<std::optional<std::string>, FLAG_NAMES.size()> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            continue;
        }
        const std::string_view name = arg.substr(2);
        std::optional<std::size_t> index;
        std::string_view value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            index = flag_index(name.substr(0, eq));
            if (!index) {
                continue;
            }
            value = name.substr(eq + 1);
        } else {
            index = flag_index(name);
            if (!index) {
                continue;
            }
            // A known flag at the end without a value refuses the whole command line.
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            // The next argument is taken as the value whatever it looks like, even one that starts
            // with "--", and the index moves past it so that it is not read again as a flag.
            value = args[++i];
        }
        // The first occurrence of a repeated flag wins.
        if (!values[*index]) {
            values[*index] = std::string(value);
        }
    }
    const auto& agent_id = values[0];
    const auto& team_name = values[1];
    const auto& agent_name_flag = values[2];
    const auto& agent_type = values[3];
    const auto& parent = values[4];
    if (!agent_id || !team_name || !parent) {
        return std::nullopt;
    }
    // Split at the first "@": "ann@core" gives the name "ann" and the team "core". A second "@"
    // would land in the team part, which is_plain_name then refuses.
    const auto at = agent_id->find('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string name_part = agent_id->substr(0, at);
    const std::string team_part = agent_id->substr(at + 1);
    const std::string agent_name = agent_name_flag ? *agent_name_flag : name_part;
    // The id repeats what the other flags say, so a separate agent name or team name must match
    // its half exactly.
    if (agent_name != name_part || team_part != *team_name) {
        return std::nullopt;
    }
    if (!is_plain_name(agent_name) || !is_plain_name(*team_name) || !is_session_id(*parent)) {
        return std::nullopt;
    }
    TeammateArgs out;
    out.agent_name = agent_name;
    out.team_name = *team_name;
    out.parent_session_id = *parent;
    // An empty type counts as absent, which lets link_for fall back to the type in the team file.
    if (agent_type && !agent_type->empty()) {
        out.agent_type = *agent_type;
    }
    return out;
}

// `args` must have passed parse_argv, since the team name goes into the path as it stands. The
// flags alone are not enough for a link: the team file has to name the same lead session and list
// the agent.
std::optional<TeamLink> link_for(const fs::path& home, const TeammateArgs& args,
                                 const std::optional<fs::path>& cwd) {
    // Read whole, links followed, regular files only, never blocking; UTF-8 text only.
    const fs::path team_file = files::claude_dir_under(home) / "teams" / args.team_name / "config.json";
    const auto bytes = support::cache::read_regular_file_or_reason(team_file);
    if (!bytes) {
        // An empty reason stands for a file that is not there, which is no failure to report; any
        // other reason is said.
        if (!bytes.error().empty()) {
            support::partial_answer::say(team_file, "cannot be read (" + bytes.error() + ")",
                                         "the teammates of its team are missing from this answer");
        }
        return std::nullopt;
    }
    support::partial_answer::readable(team_file);
    const auto text = text::is_valid_utf8(*bytes) ? std::optional<std::string>(*bytes) : std::nullopt;
    if (!text) {
        return std::nullopt;
    }
    const auto config = parse_team_config(*text);
    if (!config || config->leadSessionId != args.parent_session_id) {
        return std::nullopt;
    }
    const auto member = std::find_if(config->members.begin(), config->members.end(),
                                     [&](const Member& m) { return m.name == args.agent_name; });
    if (member == config->members.end()) {
        return std::nullopt;
    }
    TeamLink out;
    // The folder passed in comes first and the member's recorded folder second. The second is
    // dropped when it differs only in spelling, so "/w/app" and "/w/app/" give one candidate and
    // the folder is not searched twice.
    if (cwd) {
        out.candidate_folders.push_back(*cwd);
    }
    if (member->cwd && !(cwd && same_components(*member->cwd, *cwd))) {
        out.candidate_folders.push_back(*member->cwd);
    }
    out.link.agent_name = args.agent_name;
    out.link.team_name = args.team_name;
    out.link.lead_session_id = args.parent_session_id;
    // The command line's type is preferred; the team file fills in when the flag is absent.
    out.link.agent_type = args.agent_type ? args.agent_type : member->agentType;
    return out;
}

// O_NOFOLLOW guards only the last component of `name`, which is why ProjectDir::open passes one
// component at a time. An absolute name ignores `folder`. On failure errno is still that of
// openat, and callers read it at once.
std::optional<support::cache::File> open_at(int folder, const char* name, int flags) {
    const int fd = ::openat(folder, name, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return support::cache::File(fd);
}

namespace {

// A regular file of an open folder, opened without following a link or blocking on a pipe.
// `error`, when given, gets why it could not be.
std::optional<support::cache::File> open_regular_at(int folder, const char* name, std::error_code* error = nullptr) {
    // Without O_NONBLOCK, opening a pipe that has no writer would hang before the type check below
    // is reached.
    auto file = open_at(folder, name, O_RDONLY | O_NONBLOCK);
    const auto failed = [&](std::error_code why) {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (!file) {
        return failed(std::error_code(errno, std::system_category()));
    }
    struct stat st{};
    if (::fstat(file->fd(), &st) != 0) {
        return failed(std::error_code(errno, std::system_category()));
    }
    // The type is taken from the open descriptor, not from the name, so the file that was checked
    // is the file that gets read.
    if (!S_ISREG(st.st_mode)) {
        return failed(support::cache::not_regular_error(st.st_mode));
    }
    return file;
}

}  // namespace

// Walks from the resolved projects folder down to the project folder and keeps the last descriptor
// with its device and inode. `error` is filled only when opening a folder fails; a path outside
// the projects folder, or a projects folder that cannot be resolved, leaves it as it was, and
// find_transcript then reports nothing.
std::optional<ProjectDir> ProjectDir::open(const fs::path& project_dir, const fs::path& projects_dir,
                                           std::error_code* error) {
    const auto failed = [&] {
        if (error != nullptr) *error = std::error_code(errno, std::system_category());
        return std::nullopt;
    };
    std::error_code ec;
    const fs::path canonical = fs::canonical(projects_dir, ec);
    if (ec) {
        return std::nullopt;
    }
    // The project path may be spelled with the projects folder as given or as resolved; both are
    // tried, since the comparison is by text and would miss a folder reached through a link.
    auto rest = rest_below(project_dir, projects_dir);
    if (!rest) {
        rest = rest_below(project_dir, canonical);
    }
    if (!rest) {
        return std::nullopt;
    }
    auto handle = open_at(AT_FDCWD, canonical.c_str(), O_RDONLY | O_DIRECTORY);
    if (!handle) {
        return failed();
    }
    fs::path path = canonical;
    // Each step opens relative to the folder just entered and refuses a link, so renaming a parent
    // midway cannot lead the walk elsewhere. Replacing the handle gives up the previous folder.
    for (const auto& component : *rest) {
        auto next = open_at(handle->fd(), component.c_str(), O_RDONLY | O_DIRECTORY);
        if (!next) {
            return failed();
        }
        *handle = std::move(*next);
        path /= component;
    }
    const int dup = ::fcntl(handle->fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return std::nullopt;
    }
    // `probe` owns the duplicate and closes it on return; the original descriptor stays in
    // `handle` and moves into the result.
    const support::cache::File probe(dup);
    const auto identity = identity_of(probe.fd());
    if (!identity) {
        return std::nullopt;
    }
    ProjectDir out;
    // Built from the resolved base, so one folder gives the same path, and the same cache keys in
    // find_transcript, under either spelling.
    out.path_ = std::move(path);
    out.device_ = identity->first;
    out.inode_ = identity->second;
    out.handle_ = std::move(*handle);
    return out;
}

std::optional<support::cache::File> ProjectDir::open_file(std::string_view name, std::error_code* error) const {
    // One name of this folder: a zero byte would cut it, a "/" would reach past the folder.
    if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
        if (error != nullptr) *error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // openat needs a terminating zero, which a string_view does not promise.
    const std::string owned(name);
    return open_regular_at(handle_.fd(), owned.c_str(), error);
}

std::optional<Stamp> stamp(const support::cache::File& file) {
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    Stamp out;
    out.created = birth_time(file.fd());
    // The time of status change is used because a write or a rename moves it, and a program that
    // sets the modification time back moves it as well. A missing birth time does not fail the
    // stamp.
    out.changed = nanos_of(st.st_ctim);
    out.device = static_cast<std::int64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

// Searches from the file's current position, so a caller hands over a file that still stands at
// its start. The position afterwards is not restored.
std::optional<Header> header_of(const support::cache::File& file) {
    // A header stands on the first lines: only the first MiB is searched.
    constexpr std::uint64_t LIMIT = 1024 * 1024;
    const off_t at = ::lseek(file.fd(), 0, SEEK_CUR);
    if (at < 0) {
        return std::nullopt;
    }
    const auto start = static_cast<std::uint64_t>(at);
    // The file counts as ending at the limit, so nothing past it is read, however long the line
    // that crosses it: that line counts with its part within the limit.
    support::lines::LineReader reader(file.fd(), start, LIMIT, 8192, start + LIMIT);
    support::json::Parser parser;
    std::string_view line;
    while (true) {
        const auto step = reader.next(line);
        if (step != support::lines::LineReader::Step::Line) {
            return std::nullopt;
        }
        // The first line whose "timestamp" is a string settles the answer.
        if (auto value = header_line(parser, line)) {
            return std::move(*value);
        }
        // A line without its newline is the last one within the limit, so there is nothing further
        // to look at.
        if (!reader.terminated()) {
            return std::nullopt;
        }
    }
}

// Run with the paths gathered by find_transcript, this drops headers of transcripts that were not
// come across, which would otherwise stay in the cache for good.
void HeaderCache::retain(const std::set<fs::path>& seen) {
    std::erase_if(entries, [&](const auto& entry) { return !seen.contains(entry.first); });
}

// Lists the folder first, then opens the entries that may fit, and keeps the newest matching
// header. Each path tried goes into `seen`, and headers read go into `cache`, both owned by the
// caller.
std::optional<FoundTranscript> find_transcript(const fs::path& project_dir, const fs::path& projects_dir,
                                               const TeammateArgs& args, std::uint64_t start_secs,
                                               HeaderCache& cache, std::set<fs::path>& seen) {
    constexpr std::string_view UNSEEN_TRANSCRIPTS = "the teammates whose transcripts it holds are missing from this answer";
    constexpr std::string_view UNREAD_TRANSCRIPT = "the teammate whose transcript it may be is missing from this answer";
    std::error_code unopened;
    const auto dir = ProjectDir::open(project_dir, projects_dir, &unopened);
    if (!dir) {
        if (unopened) support::partial_answer::say_unreadable(project_dir, unopened, UNSEEN_TRANSCRIPTS);
        return std::nullopt;
    }
    // Widened to a signed 128-bit value before subtracting, as an unsigned start below 5 would
    // wrap. Both floors lie five seconds before the start: for 1000 they are 995 seconds in
    // nanoseconds and 995,000 milliseconds.
    const __int128 start = start_secs;
    const __int128 time_floor_ns = start < 5 ? 0 : (start - 5) * 1'000'000'000;
    const __int128 header_floor_ms = start * 1000 - 5000;

    struct Entry {
        std::string name;
        __int128 modified_ns;
        mode_t mode;
    };
    std::vector<Entry> entries;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // folder's own handle stays usable for opening files. The two share one read position, hence
    // the rewind.
    if (const int dup = ::fcntl(dir->handle(), F_DUPFD_CLOEXEC, 0); dup >= 0) {
        if (DIR* listing = ::fdopendir(dup)) {
            ::rewinddir(listing);
            while (const dirent* e = support::partial_answer::next_entry(listing, project_dir, UNSEEN_TRANSCRIPTS)) {
                const std::string_view name = e->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                struct stat st{};
                // A link is described as itself here, not as its target. An entry that vanished
                // since it was listed, or dates from before 1970, is skipped.
                if (::fstatat(dir->handle(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_mtim.tv_sec < 0) {
                    continue;
                }
                entries.push_back({std::string(name), nanos_of(st.st_mtim), st.st_mode});
            }
            ::closedir(listing);
        } else {
            ::close(dup);
        }
    }

    struct Best {
        FoundTranscript found;
        bool tied = false;
    };
    std::optional<Best> best;
    for (const auto& entry : entries) {
        // A file last written before the process started cannot be its transcript; this test
        // spares opening the old ones.
        if (!text::is_valid_utf8(entry.name) || !ends_with(entry.name, ".jsonl") ||
            entry.modified_ns < time_floor_ns) {
            continue;
        }
        // One that cannot be read, or is no file, may be the teammate's: said.
        std::error_code unopened;
        // A link is let through on purpose: open_file refuses to follow it and supplies the reason
        // that is reported. Other kinds get their reason here without being opened.
        if (!S_ISREG(entry.mode) && !S_ISLNK(entry.mode)) {
            unopened = support::cache::not_regular_error(entry.mode);
        }
        const fs::path path = dir->path() / entry.name;
        // Entered before the file is opened, so a transcript that cannot be read this time still
        // keeps its cached header.
        seen.insert(path);
        auto file = unopened ? std::nullopt : dir->open_file(entry.name, &unopened);
        if (!file) {
            support::partial_answer::say_unreadable(project_dir / entry.name, unopened, UNREAD_TRANSCRIPT);
            continue;
        }
        support::partial_answer::readable(project_dir / entry.name);
        // Taken before the header is read: a file changed in between gets a different stamp on the
        // next pass and is read again rather than matched to an outdated header.
        const auto file_stamp = stamp(*file);
        if (!file_stamp) {
            continue;
        }
        Header header;
        if (const auto cached = cache.entries.find(path);
            cached != cache.entries.end() && cached->second.first == *file_stamp) {
            header = cached->second.second;
        } else {
            const auto read = header_of(*file);
            // A file without a header is not cached, so a transcript whose first lines are still
            // to come is tried again next time.
            if (!read) {
                continue;
            }
            header = *read;
            cache.entries.insert_or_assign(path, std::pair{*file_stamp, header});
        }
        file->close();
        // Six is the length of ".jsonl": "abc.jsonl" gives the id "abc", which the header's own
        // session id must repeat.
        const std::string id = entry.name.substr(0, entry.name.size() - 6);
        if (header.agent_name != args.agent_name || header.team_name != args.team_name ||
            header.session_id != id || header.timestamp < header_floor_ms) {
            continue;
        }
        // A newer header replaces the best and clears the tie: times 100, 100, 200 give the third
        // file, while 200, 200, 100 give none.
        if (!best || header.timestamp > best->found.transcript.header.timestamp) {
            best = Best{{id, transcript_file(header, *file_stamp, *dir)}, false};
        } else if (header.timestamp == best->found.transcript.header.timestamp) {
            best->tied = true;
        }
    }
    // Two equally new matches cannot be told apart, and the order of the listing must not decide,
    // so neither is returned.
    if (!best || best->tied) {
        return std::nullopt;
    }
    return best->found;
}

// Checks the folder's identity first, then the file's identity, birth time and header against the
// record. A file replaced under the same name therefore gives nothing, while one that has merely
// grown is still accepted.
std::optional<support::cache::File> still_names(const fs::path& transcript_path, const fs::path& projects_dir,
                                       const TranscriptFile& recorded) {
    const auto dir = ProjectDir::open(transcript_path.parent_path(), projects_dir);
    if (!dir || dir->device() != recorded.folder_device || dir->inode() != recorded.folder_inode) {
        return std::nullopt;
    }
    auto file = dir->open_file(transcript_path.filename().native());
    if (!file) {
        return std::nullopt;
    }
    const auto file_stamp = stamp(*file);
    if (!file_stamp) {
        return std::nullopt;
    }
    const auto header = header_of(*file);
    if (!header || transcript_file(*header, *file_stamp, *dir) != recorded) {
        return std::nullopt;
    }
    // header_of may have moved the position, and the caller reads the returned file from its
    // start.
    if (::lseek(file->fd(), 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return file;
}

// Opens <session id>/subagents/agent-<agent id>.jsonl below the project folder, one folder at a
// time. `error` stays untouched for a refused id, a project folder that does not open or a
// transcript that no longer matches.
std::optional<support::cache::File> open_subagent_transcript(const fs::path& project_dir, const fs::path& projects_dir,
                                                    const support::cache::File& transcript,
                                                    std::string_view session_id, std::string_view agent_id,
                                                    std::error_code* error) {
    if (!is_safe_id(session_id) || !is_safe_id(agent_id)) {
        return std::nullopt;
    }
    const auto dir = ProjectDir::open(project_dir, projects_dir);
    if (!dir) {
        return std::nullopt;
    }
    struct stat given{};
    struct stat named{};
    const std::string transcript_name = std::string(session_id) + ".jsonl";
    // The transcript the caller holds open must still be the file its name leads to; otherwise the
    // folder beside that name might belong to a different session file.
    if (::fstat(transcript.fd(), &given) != 0 ||
        ::fstatat(dir->handle(), transcript_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || named.st_dev != given.st_dev || named.st_ino != given.st_ino) {
        return std::nullopt;
    }
    // From here on the folders and the file are the sub-agent's: why one could not be opened is
    // kept.
    const auto failed = [&] {
        if (error != nullptr) *error = std::error_code(errno, std::system_category());
        return std::nullopt;
    };
    const std::string session_folder(session_id);
    const auto session_dir = open_at(dir->handle(), session_folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!session_dir) {
        return failed();
    }
    const auto subagents = open_at(session_dir->fd(), "subagents", O_RDONLY | O_DIRECTORY);
    if (!subagents) {
        return failed();
    }
    const std::string file_name = "agent-" + std::string(agent_id) + ".jsonl";
    // The folder descriptors close on return; the opened file does not depend on them.
    return open_regular_at(subagents->fd(), file_name.c_str(), error);
}

}  // namespace orvane::claude::teammates
