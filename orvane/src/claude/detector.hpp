#pragma once
// Claude Code detection helpers shared by both backends, and the older of the two backends: it
// needs nothing from Claude Code but its processes and files. Running Claude Code processes are
// found in the process table and paired with the transcripts they write, by their registry
// record, their `--resume` argument, or the project folder of their working folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/source.hpp"
#include "support/process.hpp"
#include "support/time.hpp"

namespace orvane::claude::detector {

// The name Claude Code gives a working folder's project folder: every character that is not an
// ASCII letter or digit becomes one "-" (invalid UTF-8 is decoded lossily first, so each
// replaced sequence also becomes one "-"). "/Users/ann/my_app.web" gives "-Users-ann-my-app-web".
std::string encode_path_for_matching(const std::filesystem::path& path);

// ---- records read by the legacy backend ----------------------------------------------------

// A registry record "<pid>.json" as far as this backend reads it. Unknown keys are ignored; a
// known key of the wrong type or given twice, or a missing "sessionId", makes it unreadable.
struct PidSessionMeta {
    std::string sessionId;
    std::optional<std::string> procStart;
    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> startedAt;
};

std::optional<PidSessionMeta> read_pid_session_meta(const std::filesystem::path& path);

// One entry of a project's "sessions-index.json", read leniently: only "sessionId" is required.
struct SessionEntry {
    std::string sessionId;
    std::optional<std::string> projectPath;
    std::optional<std::string> fullPath;
    std::optional<std::string> firstPrompt;
    std::optional<std::string> summary;
    std::optional<std::string> gitBranch;
    std::optional<std::string> modified;
    std::optional<std::uint32_t> messageCount;
};

struct SessionsIndex {
    std::optional<std::uint32_t> version;
    std::optional<std::vector<SessionEntry>> entries;
};

// None when the file is missing or not a regular file, a known key has the wrong type or is
// given twice, or an entry has no "sessionId".
std::optional<SessionsIndex> read_sessions_index(const std::filesystem::path& path);

// ---- process discovery ---------------------------------------------------------------------

struct ClaudeProcess {
    // Absent when the process table could not read it.
    std::optional<std::filesystem::path> cwd;
    // The 36-character session id of a resume argument.
    std::optional<std::string> resume_session_id;
    // Seconds since the Unix epoch.
    std::uint64_t start_time = 0;
    std::uint32_t pid = 0;
};

// Whether a process is Claude Code, from its name, its arguments (as text) and its executable
// path. `home` is needed only to recognise the versioned installs below ~/.local/share/claude.
bool is_claude_process(std::string_view name, std::span<const std::string> args,
                       const std::optional<std::string>& exe,
                       const std::optional<std::filesystem::path>& home);

// The first well-formed session id given by "-r ID", "--resume ID" or "--resume=ID" after the
// program; each of "-r" and "--resume" consumes the next argument whatever it holds.
std::optional<std::string> resume_session_id(std::span<const std::string> args);

// Counts of the processes found; no hidden sessions.
session::source::DetectionDiagnostics diagnostics_for(std::span<const ClaudeProcess> processes);

// ---- transcripts -----------------------------------------------------------------------------

struct SessionFile {
    std::string session_id;
    std::filesystem::path project_dir;
    // The working folder the sessions index names, else the project folder itself.
    std::filesystem::path project_path;
    std::string project_name;
    support::time::Timestamp modified;
    bool project_path_from_index = false;
};

// ---- the backend -----------------------------------------------------------------------------

class LegacySessionSource final : public session::source::SessionSource {
public:
    // Fails with HomeDirectoryNotFound when there is no home folder.
    static tl::expected<LegacySessionSource, session::source::SessionDetectorError> create();
    // Works on Claude Code's folder for `home` (files::claude_dir_under).
    explicit LegacySessionSource(std::filesystem::path home);

    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect() override { return detect_sessions(); }
    std::string_view backend_name() const override { return "legacy"; }

    tl::expected<session::source::Detection, session::source::SessionDetectorError> detect_sessions();

    // Every running Claude Code process except the watcher's own, in pid order.
    std::vector<ClaudeProcess> find_claude_processes();

    // The transcripts of every project folder, newest first. Fails only when something other
    // than a folder stands in the projects folder's place; a projects folder that cannot be
    // listed, or only in part, is said, and the folders listed are the answer.
    tl::expected<std::vector<SessionFile>, session::source::SessionDetectorError> session_files() const;

    // The session ids named by the registry records.
    std::set<std::string> registry_session_ids() const;

    // Pairs the processes, newest first, with transcripts; at most one session per process.
    std::vector<session::source::DetectedSession> find_active_sessions(std::vector<ClaudeProcess> processes,
                                                              std::span<const SessionFile> files,
                                                              const std::set<std::string>& claimed) const;

    const std::filesystem::path& projects_dir() const { return projects_dir_; }
    const std::filesystem::path& registry_dir() const { return registry_dir_; }

private:
    std::filesystem::path home_;
    std::filesystem::path projects_dir_;
    std::filesystem::path registry_dir_;
    support::process::ProcessTable table_;
};

}  // namespace orvane::claude::detector
