#pragma once
// Records of agent-team teammates: the link of a teammate to its team and lead, the header of
// a transcript, and the identity of a teammate's transcript file.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::session::teammates {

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

}  // namespace orvane::session::teammates
