#pragma once
// Pi's transcript tree: ~/.pi/agent/sessions/<working folder, "/" as "-">/<start>_<id>.jsonl.
// These walks keep no state and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::pi {

namespace fs = std::filesystem;

// home/.pi/agent/sessions
fs::path pi_sessions_root(const fs::path& home);

struct PiTranscriptPath {
    fs::path project_dir;
    fs::path transcript;
};
// Every transcript, paired with its project folder: the root's entries that are folders (a link
// to one counts), and their entries whose extension is exactly "jsonl", in listing order. A
// folder that is there but cannot be listed, or only in part, is said.
std::vector<PiTranscriptPath> pi_transcripts(const fs::path& root);

// The part of the file name (without extension) after its last "_" (the whole stem when there
// is none), trimmed; nothing when that is empty or the name is not UTF-8.
std::optional<std::string> pi_session_id_from_filename(const fs::path& path);

// The working folder a project folder's name stands for, approximately: "--a-b--" gives "/a/b".
std::string decode_pi_cwd_dir(const fs::path& folder);

// The working folder named by the first transcript header found in the folder's transcripts
// (at most 50 lines of each are read).
std::optional<std::string> pi_dir_header_cwd(const fs::path& folder);

// Modification time in ms since the epoch, negative before it; nothing when unreadable.
std::optional<std::int64_t> file_mtime_ms(const fs::path& path);

// The distinct session ids starting with `prefix` (bytewise), in the order found.
std::vector<std::string> pi_session_ids(const fs::path& home, std::string_view prefix);

// The first transcript whose session id equals `id`, as pi_transcripts lists them: a project
// folder that cannot be listed is said and passed over.
std::optional<fs::path> pi_conversation_path_for_session(const fs::path& home, std::string_view id);

}  // namespace orvane::pi
