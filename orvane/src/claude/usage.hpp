#pragma once
// Claude Code's configuration folder and the one safe way to change its settings.json (read,
// refuse a symbolic link, back up, rewrite sorted and pretty, replace atomically), plus the
// status-line usage bridge: `orvane usage-bridge` records the subscription's rate-limit windows
// from Claude Code's status-line input and prints a status line of its own or forwards the input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/json.hpp"

namespace orvane::claude::usage {

// ---- configuration folder and settings editing ---------------------------------------------------

// $CLAUDE_CONFIG_DIR when set and not empty, else ".claude" in the home folder. Fails with
// "Home directory unavailable" when there is no home folder, whatever the variable says.
tl::expected<std::filesystem::path, std::string> config_dir();

// The text between single quotes, each single quote inside written as '\'' (always quoted).
std::string shell_quote(std::string_view text);

// Replaces the target's content through a new 0600 temporary file in the same folder (synced, then
// renamed over the target). Creates missing folders. The temporary file never outlives a failure;
// those a killed run left there (".usage-<uuid>.tmp", over an hour old) are removed.
tl::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes);

struct SettingsUpdate {
    enum class Kind { Unchanged, Changed };
    Kind kind = Kind::Unchanged;
    // Changed only: the backup of the previous settings file; absent when there was none.
    std::optional<std::filesystem::path> backup;

    bool operator==(const SettingsUpdate&) const = default;
};

// Takes the whole settings value and gives back the whole new value, or an error text.
using SettingsChange = std::function<tl::expected<support::json::Value, std::string>(support::json::Value)>;

// The largest settings file read or edited.
inline constexpr std::size_t SETTINGS_SIZE_LIMIT = 262'144;
// The lock file beside settings.json our editors hold while they edit it.
inline constexpr std::string_view SETTINGS_LOCK_NAME = ".orvane-settings.lock";

// Applies `change` to <config>/settings.json (an empty object when the file does not exist).
// Nothing is written when the result equals what was read; otherwise the bytes read are kept in
// "settings.orvane-backup-<uuid>.json" and the file is rewritten with sorted keys, two-space
// indentation, no final newline and its previous mode. A file this user may not write is refused.
// Our editors hold SETTINGS_LOCK_NAME while they edit; another program's change between the read
// and the rename is kept and the edit made again on top of it (a few times, then an error).
tl::expected<SettingsUpdate, std::string> update_settings(const std::filesystem::path& config,
                                                          const SettingsChange& change);

// The running executable's path as the system reports it.
std::optional<std::string> executable_path();

// ---- status-line usage bridge --------------------------------------------------------------------

// `orvane usage-bridge [--install | --passthrough]`.
tl::expected<void, std::string> run(bool install, bool passthrough);

// Points Claude Code's status line at the bridge; gives the line to print.
tl::expected<std::string, std::string> install(const std::filesystem::path& config,
                                               std::string_view executable);

// The settings change of `install`: sets the bridge as status-line command, or wraps the
// command already there so it still receives the input.
tl::expected<support::json::Value, std::string> configured(support::json::Value settings,
                                                           std::string_view executable);

// Parses one status-line input and writes its snapshot to `path`; gives the snapshot.
tl::expected<support::json::Value, std::string> record(std::string_view input,
                                                       const std::filesystem::path& path,
                                                       std::int64_t now);

// The snapshot of a status-line object: the rate-limit windows that reset after `now`.
support::json::Value sanitize(const support::json::Value& input, std::int64_t now);

// "Claude Code · 5h 24% · 7d 3%" or "Claude Code · usage unavailable", from a snapshot.
std::string status_line(const support::json::Value& snapshot);

}  // namespace orvane::claude::usage
