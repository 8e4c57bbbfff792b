#include "claude/usage.hpp"

#include "claude/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/cache.hpp"
#include "support/expected.hpp"
#include "support/home.hpp"
#include "support/replace_file.hpp"
#include "support/standard_output.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::claude::usage {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using support::cache::write_all;

constexpr std::size_t STATUS_LINE_INPUT_LIMIT = 1024 * 1024;
constexpr std::string_view PASSTHROUGH_SUFFIX = " --passthrough | (\n";
constexpr std::int64_t STALE_TEMPORARY_AGE_SECONDS = 3600;
constexpr int SETTINGS_EDIT_ATTEMPTS = 5;
constexpr std::chrono::seconds SETTINGS_LOCK_WAIT{10};

struct Window {
    std::string_view key;
    std::string_view label;
};
constexpr std::array<Window, 3> WINDOWS{{{"five_hour", "5h"}, {"seven_day", "7d"}, {"spend_limit", "spend"}}};

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// The folder a path lives in, taken lexically: none for "" and "/", "" (the current folder) for a
// bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
    const auto parts = support::text::path_components(path.native());
    if (parts.empty() || parts.back().kind == support::text::ComponentKind::RootDir) return std::nullopt;
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        parent /= parts[i].kind == support::text::ComponentKind::RootDir ? fs::path("/") : fs::path(parts[i].text);
    }
    return parent;
}

// Reads a descriptor to its end, stopping once more than `limit` bytes arrived.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
    std::string out;
    std::array<char, 65536> buffer;
    while (out.size() <= limit) {
        const std::size_t want = std::min(buffer.size(), limit + 1 - out.size());
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// The member of an object; null for a missing member or a value that is not an object.
const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::string bridge_command(std::string_view executable) { return shell_quote(executable) + " usage-bridge"; }

// Whole Unix seconds of the UTC wall clock.
std::int64_t now_seconds() { return support::time::to_unix_seconds(support::time::now()); }

}  // namespace

// ---- configuration folder and settings editing ---------------------------------------------------

tl::expected<fs::path, std::string> config_dir() {
    auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Home directory unavailable"));
    return files::claude_dir_under(*home);
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace {

// Our temporary files are ".usage-<uuid>.tmp" with a lowercase random uuid.
bool is_our_temporary_name(std::string_view name) {
    constexpr std::string_view prefix = ".usage-";
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    const std::string_view id = name.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Which of our temporary files a tidy removes: in the settings folder, where every writer of ours
// holds the settings lock, all of them; elsewhere only those unchanged for more than an hour (a
// live run renames its file within moments).
enum class Leftovers { All, Stale };

// Removes the temporary files a killed run of ours left in `folder`: our name pattern, a regular
// file of this user.
void remove_our_temporaries(const fs::path& folder, Leftovers which) {
    const fs::path listed = folder.empty() ? fs::path(".") : folder;
    DIR* listing = ::opendir(listed.c_str());
    if (listing == nullptr) return;
    const std::int64_t now = support::time::to_unix_seconds(support::time::now());
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_our_temporary_name(entry->d_name)) continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
        const bool stale = static_cast<std::int64_t>(status.st_mtim.tv_sec) < now - STALE_TEMPORARY_AGE_SECONDS;
        if (which == Leftovers::All || stale) ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

// "<what> <folder>: <reason>" for the error number just set.
std::string folder_failure(std::string_view what, const fs::path& folder, int error) {
    return fmt::format("{} {}: {}", what, folder.empty() ? std::string(".") : folder.string(), std::strerror(error));
}

// The new bytes of `target`, written beside it and not yet in place; the folders on the way are
// created, and the temporaries an older version left there removed once they are stale.
tl::expected<support::replace_file::Replacement, std::string> write_beside(const fs::path& target,
                                                                           std::string_view bytes,
                                                                           const support::replace_file::Options& options) {
    const auto parent = parent_of(target);
    if (!parent) return tl::make_unexpected(std::string("Invalid snapshot path"));
    if (!parent->empty()) {
        std::error_code error;
        fs::create_directories(*parent, error);
        if (error) return tl::make_unexpected(folder_failure("Cannot create usage directory", *parent, error.value()));
    }
    remove_our_temporaries(*parent, Leftovers::Stale);
    auto replacement = support::replace_file::Replacement::begin(target, options);
    if (!replacement) return tl::make_unexpected(folder_failure("Cannot create usage snapshot in", *parent, replacement.error().error));
    if (auto written = replacement->write(bytes); !written) return tl::make_unexpected(written.error().message());
    return std::move(*replacement);
}

// What identifies one version of a file: replacing or rewriting it changes at least one of these.
struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_seconds = 0;
    long mtime_nanoseconds = 0;

    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& status) {
    return Stamp{true, status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// The stamp of the name as it is now, without following a link; absent when it cannot be known.
std::optional<Stamp> current_stamp(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return Stamp{};
        return std::nullopt;
    }
    return stamp_of(status);
}

// One reading of settings.json: its bytes (absent when there is no file), stamp and mode.
struct SettingsRead {
    std::optional<std::string> bytes;
    Stamp stamp;
    mode_t mode = 0600;
};

tl::unexpected<std::string> symlink_refusal() {
    return tl::make_unexpected(std::string("Claude settings is a symlink; configure orvane manually"));
}

// What an edit says of settings it cannot read: the file and the system's reason.
tl::unexpected<std::string> unreadable_settings(const fs::path& path, std::string_view reason) {
    return tl::make_unexpected(fmt::format("Cannot read Claude settings {}: {}", path.string(), reason));
}

tl::expected<SettingsRead, std::string> read_settings_file(const fs::path& path) {
    struct stat link_status {};
    if (::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) return symlink_refusal();

    // No-follow as well (the opener of a file whose last component must not be a link), so a
    // link put in place after the check above is refused too.
    struct stat status {};
    auto opened = support::cache::open_regular(path, status);
    if (!opened) {
        const auto& error = opened.error();
        if (error.kind != support::cache::ErrorKind::Os) {
            return unreadable_settings(path, support::cache::not_regular_error(status.st_mode).message());
        }
        if (error.code.value() == ELOOP) return symlink_refusal();
        if (error.code.value() != ENOENT) return unreadable_settings(path, error.message);
        return SettingsRead{};
    }
    const int fd = opened->fd();
    auto bytes = read_bounded(fd, SETTINGS_SIZE_LIMIT);
    const int read_error = errno;
    opened->close();
    if (!bytes) return unreadable_settings(path, std::strerror(read_error));
    if (bytes->size() > SETTINGS_SIZE_LIMIT) {
        return tl::make_unexpected(std::string("Claude settings exceed 256 KiB; configure orvane manually"));
    }
    // The file is replaced, so it is ours to replace only if we may write it.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return tl::make_unexpected(fmt::format("Claude settings {} cannot be written by this user ({}); left unchanged",
                                               path.string(), std::strerror(errno)));
    }
    return SettingsRead{std::move(bytes), stamp_of(status), static_cast<mode_t>(status.st_mode & 07777)};
}

// Our own editors wait for each other on a lock file beside the settings.
class SettingsLock {
public:
    static tl::expected<SettingsLock, std::string> take(const fs::path& config) {
        std::error_code error;
        fs::create_directories(config, error);
        if (error) return tl::make_unexpected(folder_failure("Cannot create Claude folder", config, error.value()));
        const fs::path path = config / std::string(SETTINGS_LOCK_NAME);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return tl::make_unexpected(folder_failure("Cannot open settings lock in", config, errno));
        SettingsLock lock(fd);
        const auto deadline = std::chrono::steady_clock::now() + SETTINGS_LOCK_WAIT;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                return tl::make_unexpected(std::string("Claude settings are being changed by another orvane run; try again"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return lock;
    }
    SettingsLock(SettingsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SettingsLock& operator=(SettingsLock&&) = delete;
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    ~SettingsLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }

private:
    explicit SettingsLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

enum class Replaced { Yes, FileChanged };

// Puts the new settings at `path` only when the settings are still the version read; when there
// was none, only when there is still none.
tl::expected<Replaced, std::string> replace_if_unchanged(support::replace_file::Replacement& replacement,
                                                         const fs::path& path, const Stamp& read) {
    const auto now = current_stamp(path);
    if (!now) return unreadable_settings(path, std::strerror(errno));
    if (*now != read) return Replaced::FileChanged;
    auto committed = read.exists ? replacement.commit() : replacement.commit_new();
    if (committed) return Replaced::Yes;
    if (!read.exists && committed.error().error == EEXIST) return Replaced::FileChanged;
    return tl::make_unexpected("Cannot replace Claude settings: " + committed.error().message());
}

}  // namespace

tl::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes) {
    support::replace_file::Options options;
    // Our own file, private whatever was done to it; a link at its name is replaced.
    options.links = support::replace_file::Links::Replace;
    options.keep_mode = false;
    auto replacement = write_beside(target, bytes, options);
    if (!replacement) return tl::make_unexpected(std::move(replacement.error()));
    if (auto committed = replacement->commit(); !committed) {
        return tl::make_unexpected("Cannot replace usage snapshot: " + committed.error().message());
    }
    return {};
}

tl::expected<SettingsUpdate, std::string> update_settings(const fs::path& config, const SettingsChange& change) {
    const fs::path path = config / "settings.json";

    // Without a folder there is nothing to lock against yet; an edit that changes nothing creates
    // nothing.
    std::optional<SettingsLock> lock;
    for (int attempt = 0; attempt < SETTINGS_EDIT_ATTEMPTS; ++attempt) {
        auto read = read_settings_file(path);
        if (!read) return tl::make_unexpected(std::move(read.error()));
        json::Value settings = json::Value::object();
        if (read->bytes) {
            auto parsed = json::parse_value(*read->bytes, json::Duplicates::LastWins);
            if (!parsed) return tl::make_unexpected(std::string("Invalid Claude settings JSON"));
            settings = std::move(*parsed);
        }

        auto changed = change(settings);
        if (!changed) return tl::make_unexpected(std::move(changed.error()));
        if (json::equal(*changed, settings)) return SettingsUpdate{SettingsUpdate::Kind::Unchanged, std::nullopt};

        if (!lock) {
            auto taken = SettingsLock::take(config);
            if (!taken) return tl::make_unexpected(std::move(taken.error()));
            lock.emplace(std::move(*taken));
            // Every writer of ours in this folder holds the lock: a temporary file of ours here
            // is what a killed run left.
            remove_our_temporaries(config, Leftovers::All);
            --attempt;  // read again, now that no editor of ours is between our read and write
            continue;
        }

        std::optional<fs::path> backup;
        if (read->bytes) {
            backup = config / ("settings.orvane-backup-" + random_uuid() + ".json");
            if (auto written = atomic_write(*backup, *read->bytes); !written) {
                return tl::make_unexpected(std::move(written.error()));
            }
        }
        support::replace_file::Options options;
        // The read refused a link; one put there since is replaced, never written through.
        options.links = support::replace_file::Links::Replace;
        options.new_mode = read->mode;
        auto temporary = write_beside(path, json::write(*changed, json::Layout::Pretty), options);
        if (!temporary) {
            if (backup) ::unlink(backup->c_str());
            return tl::make_unexpected(std::move(temporary.error()));
        }
        auto replaced = replace_if_unchanged(*temporary, path, read->stamp);
        if (replaced && *replaced == Replaced::Yes) return SettingsUpdate{SettingsUpdate::Kind::Changed, std::move(backup)};
        // Another program changed the file since it was read: its edit stays, ours is made again.
        if (backup) ::unlink(backup->c_str());
        if (!replaced) return tl::make_unexpected(std::move(replaced.error()));
    }
    return tl::make_unexpected(std::string("Claude settings kept changing while being edited; try again"));
}

std::optional<std::string> executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// ---- status-line usage bridge --------------------------------------------------------------------

tl::expected<json::Value, std::string> configured(json::Value settings, std::string_view executable) {
    if (!settings.is_object()) return tl::make_unexpected(std::string("Claude settings must be a JSON object"));
    if (!support::text::is_valid_utf8(executable)) return tl::make_unexpected(std::string("Invalid executable path"));
    const std::string bridge = bridge_command(executable);

    const auto line = settings.find("statusLine");
    if (line == settings.end() || line->is_null()) {
        settings["statusLine"] = json::Value{{"command", bridge}, {"type", "command"}};
        return settings;
    }
    const auto type = line->is_object() ? line->find("type") : line->end();
    if (!line->is_object() || type == line->end() || !type->is_string() || *type != "command") {
        return tl::make_unexpected(std::string("Unsupported status line type; configure bridge manually"));
    }
    const auto command = line->find("command");
    if (command == line->end() || !command->is_string()) {
        return tl::make_unexpected(std::string("Invalid status line command"));
    }
    const auto& text = command->get_ref<const std::string&>();
    const std::string wrapped_prefix = bridge + std::string(PASSTHROUGH_SUFFIX);
    if (text == bridge || text.starts_with(wrapped_prefix)) return settings;
    *command = wrapped_prefix + text + "\n)";
    return settings;
}

tl::expected<std::string, std::string> install(const fs::path& config, std::string_view executable) {
    const std::string path(executable);
    auto outcome = update_settings(config, [&](json::Value settings) { return configured(std::move(settings), path); });
    if (!outcome) return support::forward_error(outcome);
    if (outcome->kind == SettingsUpdate::Kind::Unchanged) return std::string("Claude usage bridge is already enabled");
    if (!outcome->backup) return std::string("Claude usage bridge enabled. No previous settings file existed.");
    return "Claude usage bridge enabled. Previous settings backup: " + outcome->backup->string();
}

json::Value sanitize(const json::Value& input, std::int64_t now) {
    json::Value windows = json::Value::object();
    const json::Value* limits = member(input, "rate_limits");
    for (const Window& window : WINDOWS) {
        const json::Value* entry = limits ? member(*limits, window.key) : nullptr;
        const json::Value* percentage = entry ? member(*entry, "used_percentage") : nullptr;
        const json::Value* resets = entry ? member(*entry, "resets_at") : nullptr;
        if (!percentage || !percentage->is_number() || !resets) continue;
        const double used = percentage->get<double>();
        if (!std::isfinite(used) || used < 0.0) continue;
        // Integers only, within the signed 64-bit range; 1700000000.0 is not one.
        std::int64_t resets_at = 0;
        if (resets->is_number_unsigned()) {
            if (resets->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
            resets_at = static_cast<std::int64_t>(resets->get<std::uint64_t>());
        } else if (resets->is_number_integer()) {
            resets_at = resets->get<std::int64_t>();
        } else {
            continue;
        }
        if (resets_at <= now) continue;
        windows[std::string(window.key)] = json::Value{{"resets_at", resets_at}, {"used_percentage", used}};
    }
    return json::Value{{"rate_limits", std::move(windows)}, {"schemaVersion", 1}, {"updatedAt", now}};
}

tl::expected<json::Value, std::string> record(std::string_view input, const fs::path& path, std::int64_t now) {
    auto parsed = json::parse_value(input, json::Duplicates::LastWins);
    if (!parsed) return tl::make_unexpected(std::string("Invalid status-line JSON"));
    if (!parsed->is_object()) return tl::make_unexpected(std::string("Expected status-line object"));
    json::Value snapshot = sanitize(*parsed, now);
    if (auto written = atomic_write(path, json::write(snapshot)); !written) {
        return support::forward_error(written);
    }
    return snapshot;
}

std::string status_line(const json::Value& snapshot) {
    std::string pieces;
    const json::Value* limits = member(snapshot, "rate_limits");
    for (const Window& window : WINDOWS) {
        const json::Value* entry = limits ? member(*limits, window.key) : nullptr;
        const json::Value* percentage = entry ? member(*entry, "used_percentage") : nullptr;
        if (!percentage || !percentage->is_number()) continue;
        // Ties go to the even neighbour; adding 0.0 turns a negative zero into "0".
        const double rounded = std::nearbyint(percentage->get<double>()) + 0.0;
        if (!pieces.empty()) pieces += " · ";
        pieces += fmt::format("{} {:.0f}%", window.label, rounded);
    }
    return "Claude Code · " + (pieces.empty() ? std::string("usage unavailable") : pieces);
}

tl::expected<void, std::string> run(bool install_flag, bool passthrough) {
    if (install_flag) {
        auto config = config_dir();
        if (!config) return support::forward_error(config);
        const auto executable = executable_path();
        if (!executable) return tl::make_unexpected(std::string("Cannot locate orvane executable"));
        auto message = install(*config, *executable);
        if (!message) return support::forward_error(message);
        // A line that cannot be written is reported on the command's way out.
        support::standard_output::write(*message + "\n");
        return {};
    }

    const auto input = read_bounded(STDIN_FILENO, STATUS_LINE_INPUT_LIMIT);
    if (!input) return tl::make_unexpected(std::string("Cannot read status line"));
    if (input->size() > STATUS_LINE_INPUT_LIMIT) return tl::make_unexpected(std::string("Status-line input exceeds 1 MiB"));

    const auto recorded = [&]() -> tl::expected<json::Value, std::string> {
        auto config = config_dir();
        if (!config) return support::forward_error(config);
        return record(*input, *config / "orvane" / "subscription-usage.json", now_seconds());
    }();

    if (passthrough) {
        if (!support::standard_output::write(*input)) {
            return tl::make_unexpected("Cannot forward status line: " + support::standard_output::failure().value_or(""));
        }
        if (!recorded) write_all(STDERR_FILENO, "orvane: " + recorded.error() + "\n");
        return {};
    }
    if (!recorded) return tl::make_unexpected(recorded.error());
    support::standard_output::write(status_line(*recorded) + "\n");
    return {};
}

}  // namespace orvane::claude::usage
