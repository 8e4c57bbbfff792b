#pragma once
// Records of agent-team teammates: the link of a teammate to its team and lead, the header of
// a transcript, and the identity of a teammate's transcript file.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::claude::teammates {

struct TeammateLink {
    std::string agent_name;
    std::string team_name;
    std::string lead_session_id;
    std::optional<std::string> agent_type;

    // "agentName", "teamName", "leadSessionId" and, only when present, "agentType".
    nlohmann::json serialize() const;

    bool operator==(const TeammateLink&) const = default;
};

// What the first timestamped line of a transcript says.
struct Header {
    std::optional<std::string> session_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> team_name;
    // Milliseconds since the Unix epoch, UTC.
    std::int64_t timestamp = 0;

    bool operator==(const Header&) const = default;
};

// A file time as the file system reports it.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    bool operator==(const FileTime&) const = default;
};

// Identifies a teammate transcript once found. Size and change time are deliberately not part
// of it, so a transcript that grows stays the same file.
struct TranscriptFile {
    Header header;
    std::optional<FileTime> created;
    std::int64_t folder_device = 0;
    std::uint64_t folder_inode = 0;
    std::int64_t file_device = 0;
    std::uint64_t file_inode = 0;

    bool operator==(const TranscriptFile&) const = default;
};

}  // namespace orvane::claude::teammates

// ---- agent-team flags, team link and teammate transcripts ----------------------------------

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/cache.hpp"

namespace orvane::claude::teammates {

// The agent-team flags of one command line.
struct TeammateArgs {
    std::string agent_name;
    std::string team_name;
    std::string parent_session_id;
    // Never empty when present.
    std::optional<std::string> agent_type;

    bool operator==(const TeammateArgs&) const = default;
};

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_plain_name(std::string_view text);
// Exactly 36 ASCII hexadecimal digits or dashes, in any arrangement.
bool is_session_id(std::string_view text);

// Reads --agent-id, --team-name, --agent-name, --agent-type and --parent-session-id (as
// "--key value" or "--key=value"; the first occurrence wins). Arguments are raw bytes, program
// path first; arguments that are not UTF-8 are passed over.
std::optional<TeammateArgs> parse_argv(std::span<const std::string> argv);

// One entry of "members" in a team's config.json.
struct Member {
    std::string name;
    std::optional<std::string> agentType;
    std::optional<std::filesystem::path> cwd;
};

// A team's config.json.
struct TeamConfig {
    std::string leadSessionId;
    std::vector<Member> members;
};

// A teammate tied to its team, and the folders (at most two) whose project folders may hold
// its transcript.
struct TeamLink {
    TeammateLink link;
    std::vector<std::filesystem::path> candidate_folders;
};

// Ties teammate flags to <Claude Code's folder>/teams/<team>/config.json: the lead session must match and
// the agent must be a member. A team file that is there but cannot be read is said.
std::optional<TeamLink> link_for(const std::filesystem::path& home, const TeammateArgs& args,
                                 const std::optional<std::filesystem::path>& cwd);

// Opens `name` relative to the folder handle with the extra flags plus O_NOFOLLOW and O_CLOEXEC.
std::optional<support::cache::File> open_at(int folder, const char* name, int flags);

// A project folder below the projects folder, opened one component at a time without following
// a link, and identified by its device and inode.
class ProjectDir {
public:
    // `error`, when given, gets the system's reason when a folder on the way could not be opened.
    static std::optional<ProjectDir> open(const std::filesystem::path& project_dir,
                                          const std::filesystem::path& projects_dir, std::error_code* error = nullptr);

    // A regular file of the folder, opened without following a link and without blocking.
    // `error`, when given, gets why it could not be: the system's reason, or not_regular_error.
    std::optional<support::cache::File> open_file(std::string_view name, std::error_code* error = nullptr) const;

    // The canonical projects folder joined with the project folder's own components.
    const std::filesystem::path& path() const { return path_; }
    std::int64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    int handle() const { return handle_.fd(); }

private:
    std::filesystem::path path_;
    std::int64_t device_ = 0;
    std::uint64_t inode_ = 0;
    support::cache::File handle_;
};

// Cheap change stamp of an open file.
struct Stamp {
    std::optional<FileTime> created;
    // Status-change time in nanoseconds since the Unix epoch.
    __int128 changed = 0;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;

    bool operator==(const Stamp&) const = default;
};

// The stamp of an open regular file; none for anything else.
std::optional<Stamp> stamp(const support::cache::File& file);

// The first line, from the current position and within 1 MiB, whose "timestamp" is a string;
// none when that text is not an RFC 3339 time.
std::optional<Header> header_of(const support::cache::File& file);

// Headers of transcripts already looked at, keyed by path, valid while the stamp holds.
struct HeaderCache {
    std::map<std::filesystem::path, std::pair<Stamp, Header>> entries;

    // Keeps only the entries whose path is in `seen`.
    void retain(const std::set<std::filesystem::path>& seen);
};

struct FoundTranscript {
    std::string session_id;
    TranscriptFile transcript;
};

// The newest transcript of the project folder whose header names this agent and team and whose
// session id is its file name, started at most 5 seconds before the process. Equally new
// candidates give none. Every file looked at is added to `seen`. A project folder that is there
// but cannot be opened or listed to its end is said, and so is a transcript name there, recent
// enough, that cannot be read or is no regular file.
std::optional<FoundTranscript> find_transcript(const std::filesystem::path& project_dir,
                                               const std::filesystem::path& projects_dir,
                                               const TeammateArgs& args, std::uint64_t start_secs,
                                               HeaderCache& cache,
                                               std::set<std::filesystem::path>& seen);

// Reopens a recorded transcript when folder and file are still the same ones; the file comes
// back positioned at its start.
std::optional<support::cache::File> still_names(const std::filesystem::path& transcript_path,
                                       const std::filesystem::path& projects_dir,
                                       const TranscriptFile& recorded);

// Opens <session id>/subagents/agent-<agent id>.jsonl of a project folder, but only when
// <session id>.jsonl there is the given open transcript. `error`, when given, gets why the
// sub-agent's folders or file could not be opened: the system's reason, or not_regular_error.
std::optional<support::cache::File> open_subagent_transcript(const std::filesystem::path& project_dir,
                                                    const std::filesystem::path& projects_dir,
                                                    const support::cache::File& transcript,
                                                    std::string_view session_id,
                                                    std::string_view agent_id,
                                                    std::error_code* error = nullptr);

}  // namespace orvane::claude::teammates
