/*
 * Connects orvane to Claude Code's status line and keeps a snapshot of the usage limits reported
 * there. To install, run passes the settings folder and executable path to install, which has
 * update_settings apply configured to settings.json. Otherwise run reads one JSON text from
 * standard input, record reduces it through sanitize and stores it, and either the input is passed
 * on or the text from status_line is printed. Both paths write files through atomic_write, so a
 * reader meets the old content or the new, not a half-written file.
 */
#include "claude/usage.hpp"

#include "claude/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/expected.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::claude::usage {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// The error text in run names this size as 1 MiB, so the two must change together.
constexpr std::size_t STATUS_LINE_INPUT_LIMIT = 1024 * 1024;
// The shell text between the bridge and the command it wraps. configured also uses it to recognise
// a command wrapped earlier, so after a change here an old wrapping would be wrapped again.
constexpr std::string_view PASSTHROUGH_SUFFIX = " --passthrough | (\n";

// The key is the member name in both the input and the snapshot; the label is what status_line
// prints.
struct Window {
    std::string_view key;
    std::string_view label;
};
// The order here is the order of printing, and a window not listed here is dropped by sanitize.
constexpr std::array<Window, 3> WINDOWS{{{"five_hour", "5h"}, {"seven_day", "7d"}, {"spend_limit", "spend"}}};

// $HOME when set and not empty, else the password database.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16384 bytes is then the first try.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the lookup runs again with twice the room. The
    // strings of the entry lie in buffer, which must therefore live until the path has been copied
    // from it.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
}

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
    // Joins every part but the last: /a/b.json gives / and then /a. A bare name has one part, so
    // the loop does not run and the parent stays empty.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        parent /= parts[i].kind == support::text::ComponentKind::RootDir ? fs::path("/") : fs::path(parts[i].text);
    }
    return parent;
}

// write may take only part of the bytes, as it can on a pipe, so each round drops what was taken
// and goes on with the rest. A call interrupted by a signal is tried again. After a false result,
// some of the bytes may already be out.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads a descriptor to its end, stopping once more than `limit` bytes arrived.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
    std::string out;
    std::array<char, 65536> buffer;
    while (out.size() <= limit) {
        // Asks for at most one byte beyond the limit. With a limit of 10 and 8 bytes held, want is
        // 3, and a result of 11 bytes tells the caller that the input was too long. The limit must
        // be below the largest size_t, or limit + 1 would wrap to zero.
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
    // Lets sanitize and status_line look into input of any shape: a null here makes them skip the
    // window.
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
    auto home = home_dir();
    if (!home) return tl::make_unexpected(std::string("Home directory unavailable"));
    return files::claude_dir_under(*home);
}

// The shell takes everything between single quotes literally, but a single quote cannot stand
// there itself. Each one closes the quoted text, adds an escaped quote and opens it again, so it's
// becomes 'it'\''s'. An empty text becomes '', which is still one argument.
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

// The temporary file lies in the target's own folder because rename replaces in one step only
// within a file system. The bytes are flushed before the rename, so that after a crash the
// target's name does not stand for data that never reached the disk. On a failure before the
// rename the target keeps its old content. The result has the new file's mode, readable by its
// owner only.
tl::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes) {
    const auto parent = parent_of(target);
    if (!parent) return tl::make_unexpected(std::string("Invalid snapshot path"));
    if (!parent->empty()) {
        std::error_code error;
        fs::create_directories(*parent, error);
        if (error) return tl::make_unexpected(std::string("Cannot create usage directory"));
    }
    const fs::path temporary = *parent / (".usage-" + random_uuid() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Nothing of ours to remove: the name may belong to a file this call did not create.
    if (fd < 0) return tl::make_unexpected(std::string("Cannot create usage snapshot"));
    const auto fail = [&](const char* message) {
        ::unlink(temporary.c_str());
        ::close(fd);
        return tl::make_unexpected(std::string(message));
    };
    if (!write_all(fd, bytes)) return fail("Cannot write usage snapshot");
    if (::fsync(fd) != 0) return fail("Cannot flush usage snapshot");
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("Cannot replace usage snapshot");
    ::close(fd);
    return {};
}

// A missing file counts as an empty object. A file that cannot be read or parsed ends the call
// before anything is written, so the user's settings are not replaced.
tl::expected<SettingsUpdate, std::string> update_settings(const fs::path& config, const SettingsChange& change) {
    const fs::path path = config / "settings.json";
    const auto symlink = [] {
        return tl::make_unexpected(std::string("Claude settings is a symlink; configure orvane manually"));
    };

    struct stat link_status {};
    if (::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) return symlink();

    std::optional<std::string> previous;
    json::Value settings = json::Value::object();
    // No-follow as well, so a link put in place after the check above is refused too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // ELOOP is how O_NOFOLLOW reports a link. ENOENT is let through with previous unset, which
    // later means that no backup is made.
    if (fd < 0) {
        if (errno == ELOOP) return symlink();
        if (errno != ENOENT) return tl::make_unexpected(std::string("Cannot read Claude settings"));
    } else {
        // One below the largest size, so that limit + 1 in read_bounded does not wrap; in effect
        // the file is read whole.
        auto bytes = read_bounded(fd, std::numeric_limits<std::size_t>::max() - 1);
        ::close(fd);
        if (!bytes) return tl::make_unexpected(std::string("Cannot read Claude settings"));
        auto parsed = json::parse_value(*bytes, json::Duplicates::LastWins);
        if (!parsed) return tl::make_unexpected(std::string("Invalid Claude settings JSON"));
        settings = std::move(*parsed);
        previous = std::move(*bytes);
    }

    auto changed = change(settings);
    if (!changed) return support::forward_error(changed);
    // Values are compared, not text, so a file that differs only in spacing is not rewritten.
    if (json::equal(*changed, settings)) return SettingsUpdate{SettingsUpdate::Kind::Unchanged, std::nullopt};

    std::optional<fs::path> backup;
    // The backup holds the exact bytes that were read and is written first: if that fails,
    // settings.json is still untouched. The random name keeps it apart from earlier backups.
    if (previous) {
        backup = config / ("settings.orvane-backup-" + random_uuid() + ".json");
        if (auto written = atomic_write(*backup, *previous); !written) {
            return support::forward_error(written);
        }
    }
    if (auto written = atomic_write(path, json::write(*changed, json::Layout::Pretty)); !written) {
        return support::forward_error(written);
    }
    return SettingsUpdate{SettingsUpdate::Kind::Changed, std::move(backup)};
}

// readlink cuts a long path without an error and adds no terminating null. A count equal to the
// buffer size may be a cut path, so 4096 bytes in a buffer of 4096 lead to another try with 8192.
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

    // Without a status line the bridge is set alone and prints its own text. An existing command
    // is wrapped, so that it goes on producing the line. An entry of another kind is an error, and
    // the settings stay as they are.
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
    // An old command of date becomes three lines: the bridge with --passthrough | (, then date,
    // then the closing parenthesis. The line break before the parenthesis matters when the old
    // command ends in a shell comment, which would otherwise swallow it.
    const std::string wrapped_prefix = bridge + std::string(PASSTHROUGH_SUFFIX);
    // Returning the settings unchanged makes update_settings report Unchanged, so a second install
    // neither wraps twice nor leaves another backup.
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

// Each window is judged alone: a bad one is left out and the others stay. With now at 1000, a
// window of 42.5 percent that resets at 1600 is kept, while one that resets at 1000 is dropped as
// already over. With no usable window, rate_limits is an empty object.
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
            // A larger value does not fit the signed type and would turn negative in the cast
            // below.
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

// Input that is not a JSON object returns before the write, so the last snapshot stays on disk. An
// object without usable limits does replace it, with no windows and a new updatedAt.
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

// With 5h at 42.5 and 7d at 61 the line is "Claude Code · 5h 42% · 7d 61%". Windows missing from
// the snapshot are skipped.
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
        write_all(STDOUT_FILENO, *message + "\n");
        return {};
    }

    const auto input = read_bounded(STDIN_FILENO, STATUS_LINE_INPUT_LIMIT);
    if (!input) return tl::make_unexpected(std::string("Cannot read status line"));
    // Checked before recording and forwarding, since only the beginning of such an input was read.
    if (input->size() > STATUS_LINE_INPUT_LIMIT) return tl::make_unexpected(std::string("Status-line input exceeds 1 MiB"));

    // Called at once, but its error is held rather than returned, because the two modes below
    // treat it differently.
    const auto recorded = [&]() -> tl::expected<json::Value, std::string> {
        auto config = config_dir();
        if (!config) return support::forward_error(config);
        return record(*input, *config / "orvane" / "subscription-usage.json", now_seconds());
    }();

    // The wrapped command gets its input byte for byte even when recording failed. That failure
    // goes to standard error only, so the user's own status line keeps working.
    if (passthrough) {
        if (!write_all(STDOUT_FILENO, *input)) return tl::make_unexpected(std::string("Cannot forward status line"));
        if (!recorded) write_all(STDERR_FILENO, "orvane: " + recorded.error() + "\n");
        return {};
    }
    if (!recorded) return tl::make_unexpected(recorded.error());
    write_all(STDOUT_FILENO, status_line(*recorded) + "\n");
    return {};
}

}  // namespace orvane::claude::usage
