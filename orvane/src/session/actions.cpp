/*
 * Stops a session's process once it is confirmed to be the one detected, and works out how a
 * session could be brought to the front. Stopping runs in a fixed order: fresh detection, match,
 * start time comparison, then the signal, each outside step being a function passed in. The other
 * half climbs the parent chain through ps_field and turns the command names found there into an
 * application, and that into a kind of target. No state is kept here: each call reads the
 * processes anew, so answers can change as processes come and go.
 */
#include "session/actions.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "support/debug_log.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace orvane::session::actions {
namespace {

namespace source = session::source;


// By absolute path: a PATH from outside must not choose which program answers.
constexpr const char* PS_PROGRAM = "/bin/ps";

// The step limits make a climb end even if the chain is very long or, with pids being reused
// between two reads, leads back to itself.
constexpr int MAX_APP_STEPS = 20;
constexpr int MAX_TTY_STEPS = 10;

std::string system_error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Only one sign is dropped: "+12" gives 12, while "++12" stops at the second "+" and gives
    // nothing.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value can reach at most 42949672959 before it is
        // refused and never comes near the 64-bit limit. "4294967295" passes; "4294967296" fails
        // on its last digit.
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters pass through as they
// are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

using Pair = std::pair<std::string_view, std::string_view>;

// Substrings of the lower-cased command, in the order they are tried.
constexpr std::array<Pair, 30> BUNDLES{{
    {"zed.app", "Zed"},
    {"tarsilo.app", "tarsilo"},
    {"visual studio code.app", "Visual Studio Code"},
    {"code.app", "Visual Studio Code"},
    {"cursor.app", "Cursor"},
    {"windsurf.app", "Windsurf"},
    {"iterm.app", "iTerm"},
    {"iterm2.app", "iTerm"},
    {"terminal.app", "Terminal"},
    {"alacritty.app", "Alacritty"},
    {"kitty.app", "kitty"},
    {"ghostty.app", "Ghostty"},
    {"warp.app", "Warp"},
    {"hyper.app", "Hyper"},
    {"sublime text.app", "Sublime Text"},
    {"intellij idea ce.app", "IntelliJ IDEA CE"},
    {"intellij idea.app", "IntelliJ IDEA"},
    {"pycharm ce.app", "PyCharm CE"},
    {"pycharm.app", "PyCharm"},
    {"phpstorm.app", "PhpStorm"},
    {"webstorm.app", "WebStorm"},
    {"goland.app", "GoLand"},
    {"clion.app", "CLion"},
    {"rider.app", "Rider"},
    {"rubymine.app", "RubyMine"},
    {"datagrip.app", "DataGrip"},
    {"android studio.app", "Android Studio"},
    {"aqua.app", "Aqua"},
    {"fleet.app", "Fleet"},
    {"rustrover.app", "RustRover"},
}};

// Exact lower-cased last path component of the command.
constexpr std::array<Pair, 41> EXECUTABLES{{
    {"zed", "Zed"},
    {"zed-editor", "Zed"},
    {"code", "Visual Studio Code"},
    {"electron", "Visual Studio Code"},
    {"code helper", "Visual Studio Code"},
    {"cursor", "Cursor"},
    {"windsurf", "Windsurf"},
    {"iterm", "iTerm"},
    {"iterm2", "iTerm"},
    {"terminal", "Terminal"},
    {"alacritty", "Alacritty"},
    {"kitty", "kitty"},
    {"ghostty", "Ghostty"},
    {"warp", "Warp"},
    {"hyper", "Hyper"},
    {"foot", "foot"},
    {"xterm", "xterm"},
    {"tilix", "Tilix"},
    {"terminator", "Terminator"},
    {"wezterm", "WezTerm"},
    {"wezterm-gui", "WezTerm"},
    {"konsole", "Konsole"},
    {"gnome-terminal", "GNOME Terminal"},
    {"gnome-terminal-server", "GNOME Terminal"},
    {"xfce4-terminal", "Xfce Terminal"},
    {"subl", "Sublime Text"},
    {"sublime_text", "Sublime Text"},
    {"atom", "Atom"},
    {"idea", "IntelliJ IDEA"},
    {"pycharm", "PyCharm"},
    {"phpstorm", "PhpStorm"},
    {"webstorm", "WebStorm"},
    {"goland", "GoLand"},
    {"clion", "CLion"},
    {"rider", "Rider"},
    {"rubymine", "RubyMine"},
    {"datagrip", "DataGrip"},
    {"studio", "Android Studio"},
    {"aqua", "Aqua"},
    {"fleet", "Fleet"},
    {"rustrover", "RustRover"},
}};

// Keyed by the display names that the two tables above produce and compared exactly, so a name
// changed there must be changed here too. The two IntelliJ IDEA names share a scheme, as do the
// two PyCharm names.
constexpr std::array<Pair, 15> URL_SCHEMES{{
    {"IntelliJ IDEA", "idea"},
    {"IntelliJ IDEA CE", "idea"},
    {"PyCharm", "pycharm"},
    {"PyCharm CE", "pycharm"},
    {"PhpStorm", "phpstorm"},
    {"WebStorm", "webstorm"},
    {"GoLand", "goland"},
    {"CLion", "clion"},
    {"Rider", "rider"},
    {"RubyMine", "rubymine"},
    {"DataGrip", "datagrip"},
    {"Android Studio", "studio"},
    {"Aqua", "aqua"},
    {"Fleet", "fleet"},
    {"RustRover", "rustrover"},
}};

// The editors' command-line tools, looked up on PATH in this order.
struct EditorTools {
    std::string_view application;
    std::array<std::string_view, 2> commands;
};

// The application names must equal the display names given by application_of_command, or
// get_app_cli finds no entry for them.
constexpr std::array<EditorTools, 4> EDITOR_TOOLS{{
    // Distributions package Zed's tool as "zeditor"; Zed's own installer calls it "zed".
    {"Zed", {"zed", "zeditor"}},
    {"Visual Studio Code", {"code", ""}},
    {"Cursor", {"cursor", ""}},
    {"Windsurf", {"windsurf", ""}},
}};

// The first executable regular file of that name in an absolute PATH folder; a relative entry
// names a folder relative to wherever the watcher runs, so it is passed over.
std::optional<std::string> find_on_path(std::string_view command) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a further colon this takes all that is left, and `rest` then becomes empty and
        // ends the loop. For "/usr/bin:bin:/opt/x" the folders tried are /usr/bin and /opt/x.
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') {
            continue;
        }
        std::string candidate(folder);
        candidate += '/';
        candidate += command;
        struct stat st {};
        // The regular file test is needed because a folder usually passes the X_OK check as well.
        // stat follows links, so a link to a program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Tries the most telling evidence first: a bundle name anywhere in the command, then the marks of
// iTerm's server, then the last path component. "/Applications/Cursor.app/Contents/MacOS/x" is
// settled by "cursor.app", while "/usr/bin/zed-editor" reaches the last table and gives "Zed". The
// views returned point at constants, so they outlive `command`.
std::optional<std::string_view> application_of_command(std::string_view command) {
    const std::string lower = ascii_lower(command);
    if (lower.find(".app") != std::string::npos) {
        // If a command names two bundles, the one earlier in the table wins, not the one earlier
        // in the path. A command with an unlisted bundle goes on to the checks below.
        for (const auto& [text, app] : BUNDLES) {
            if (lower.find(text) != std::string::npos) {
                return app;
            }
        }
    }
    if (lower.find("itermserver") != std::string::npos || lower.find("/iterm2/") != std::string::npos) {
        return "iTerm";
    }
    const auto slash = command.rfind('/');
    const std::string last = ascii_lower(slash == std::string_view::npos ? command : command.substr(slash + 1));
    for (const auto& [name, app] : EXECUTABLES) {
        if (last == name) {
            return app;
        }
    }
    return std::nullopt;
}

bool is_tab_terminal(std::string_view application) {
    return application == "iTerm" || application == "iTerm2" || application == "Terminal";
}

}  // namespace

// ---- stopping ----------------------------------------------------------------------------------

tl::expected<void, std::string> stop_session_by_pid_with(std::uint32_t pid, const DetectStep& detect,
                                                         const StartTimeReader& start_time,
                                                         const SignalSender& send) {
    // Detection runs even for pid 0, so a detection failure is reported ahead of any complaint
    // about the pid.
    auto detection = detect();
    if (!detection) {
        return tl::make_unexpected(fmt::format("Failed to detect sessions: {}", detection.error().display()));
    }
    const auto not_stoppable = [pid] {
        return tl::make_unexpected(fmt::format("PID {} is not a Claude Code session orvane can stop", pid));
    };
    // Refused before matching, so that a session listed with pid 0 can never be picked.
    if (pid == 0) {
        return not_stoppable();
    }
    // Points into `detection`, which therefore has to stay alive and unchanged until the checks
    // are done.
    const source::DetectedSession* session = nullptr;
    for (const auto& candidate : detection->sessions) {
        if (candidate.pid == pid && candidate.provider == source::SessionProvider::ClaudeCode && candidate.can_stop) {
            session = &candidate;
            break;
        }
    }
    if (session == nullptr) {
        return not_stoppable();
    }

    // The live time is read after detection, so a pid that passed to another process in between
    // shows up as a different start. If either time is missing nothing can be compared, and the
    // answer is a refusal.
    const auto recorded = session->pid_start_secs;
    const auto live = start_time(pid);
    if (!recorded || !live) {
        return tl::make_unexpected(std::string("Cannot confirm the process start time; not stopping it"));
    }
    // The smaller is taken from the larger because unsigned subtraction would wrap. Recorded 1000
    // against live 1001 gives 1 and goes ahead; 1000 against 1002 gives 2 and is refused.
    const std::uint64_t difference = *recorded > *live ? *recorded - *live : *live - *recorded;
    if (difference >= 2) {
        return tl::make_unexpected(std::string("The process has changed since it was detected; not stopping it"));
    }

    support::debug_log::debug_log(support::LogLevel::Info, fmt::format("[stop_session] Stopping PID: {}", pid));
    // Success means only that the signal was sent. Nothing here waits for the process to exit, and
    // SIGTERM can be handled or ignored by it.
    auto sent = send(pid);
    if (!sent) {
        return tl::make_unexpected(std::move(sent.error()));
    }
    support::debug_log::debug_log(support::LogLevel::Info, "[stop_session] SIGTERM sent successfully");
    return {};
}

tl::expected<void, std::string> send_sigterm(std::uint32_t pid) {
    // As a signed number, 0 and 1 and everything from 2147483648 up would address process
    // groups, init or every process.
    const auto signed_pid = static_cast<std::int32_t>(pid);
    // For example, 4294967295 turns into -1, which kill() takes as every process the caller may
    // signal.
    if (signed_pid < 2) {
        return tl::make_unexpected(fmt::format("Refusing to signal PID {}", pid));
    }
    if (::kill(signed_pid, SIGTERM) == 0) {
        return {};
    }
    // Saved at once, since the logging and formatting below may change errno.
    const int error = errno;
    support::debug_log::debug_log(support::LogLevel::Error, fmt::format("[stop_session] SIGTERM failed: {}", system_error_text(error)));
    if (error == EPERM) {
        return tl::make_unexpected(fmt::format("Not permitted to stop process {}", pid));
    }
    if (error == ESRCH) {
        return tl::make_unexpected(fmt::format("Process {} is no longer running", pid));
    }
    return tl::make_unexpected(fmt::format("Failed to stop process {}: {}", pid, system_error_text(error)));
}

std::optional<std::uint64_t> process_start_secs(std::uint32_t pid) {
    const support::process::Pid pids[] = {pid};
    auto found = support::process::read_processes(pids);
    // No entry means the process could not be found, which stop_session_by_pid_with treats as a
    // reason not to signal.
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front().start_secs();
}

namespace {

// The terminal name `ps` prints for a tty_nr: "?" for none, else the device name for the common
// kinds (pseudo terminals and virtual consoles); nothing for other devices, which `ps` itself
// then names.
std::optional<std::string> tty_name(std::uint32_t tty_nr) {
    if (tty_nr == 0) return std::string("?");
    // The major number sits in bits 8 to 19; the minor has its low 8 bits at the bottom and the
    // rest from bit 20 up. 34817 is 0x8801, so major 136 and minor 1, which gives "pts/1".
    const std::uint32_t major = (tty_nr >> 8) & 0xFFF;
    const std::uint32_t minor = (tty_nr & 0xFF) | ((tty_nr >> 12) & 0xFFF00);
    // Each of these eight majors covers 256 pseudo terminals, so major 137 with minor 3 is
    // pts/259.
    if (major >= 136 && major <= 143) return fmt::format("pts/{}", (major - 136) * 256 + minor);
    // Minors from 64 up on this major are serial ports, not virtual consoles, and are left to
    // `ps`.
    if (major == 4 && minor < 64) return fmt::format("tty{}", minor);
    return std::nullopt;
}

// The same answer `ps -o FIELD= -p PID` gives, read from /proc: running `ps` costs tens of
// milliseconds a time, and the open-target search asks a few fields per step up the parent chain
// for every listed session.
std::optional<std::string> proc_field(std::uint32_t pid, std::string_view field) {
    // Two kinds of "no" must be kept apart: nothing means that `ps` has to be asked, while an
    // empty string is itself the answer for a process that is not there.
    if (pid > INT32_MAX) return std::nullopt;
    support::process::Process process(static_cast<support::process::Pid>(pid));
    if (!process.readable()) return std::string();  // `ps` prints nothing for an unknown pid
    if (field == "comm") return *process.name();
    if (field == "ppid") {
        const auto parent = process.parent_pid();
        return parent ? std::optional<std::string>(std::to_string(*parent)) : std::nullopt;
    }
    if (field == "tty") {
        const auto nr = process.tty_nr();
        return nr ? tty_name(*nr) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

tl::expected<std::string, std::string> ps_field(std::uint32_t pid, std::string_view field) {
    // Both routes decode and trim in the same way, so callers need not know which one answered.
    // The trimming matters for numbers: `ps` may pad a parent pid with spaces, which parse_u32
    // does not accept.
    if (auto answer = proc_field(pid, field)) {
        return std::string(support::text::trim_whitespace(support::text::lossy_utf8(*answer)));
    }
    support::child::Command command;
    command.program = PS_PROGRAM;
    // The "=" after the field gives the column an empty heading, so `ps` prints the value without
    // a title line.
    command.args = {"-o", std::string(field) + "=", "-p", std::to_string(pid)};
    command.stdin_mode = support::child::Stdio::Null;
    command.stdout_mode = support::child::Stdio::Pipe;
    command.stderr_mode = support::child::Stdio::Pipe;
    auto result = support::child::run(command);
    if (!result) {
        return tl::make_unexpected(fmt::format("{}: {}", result.error().step_name(), result.error().code.message()));
    }
    // Exit status and standard error do not matter: an unknown pid simply prints nothing.
    return std::string(support::text::trim_whitespace(support::text::lossy_utf8(result->out)));
}

// ---- open target -------------------------------------------------------------------------------

std::string_view json_name(OpenTarget target) {
    switch (target) {
        case OpenTarget::Terminal:
            return "terminal";
        case OpenTarget::Project:
            return "project";
        case OpenTarget::Application:
            return "application";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new one is not handled.
    return "application";
}

tl::expected<std::string, std::string> find_parent_app(std::uint32_t pid) {
    support::debug_log::debug_log(support::LogLevel::Info, fmt::format("[open_session] Starting with PID: {}", pid));
    std::uint32_t current = pid;
    // The process itself is looked at first, then its ancestors, so the nearest recognised
    // application wins.
    for (int step = 0; step < MAX_APP_STEPS; ++step) {
        auto command = ps_field(current, "comm");
        if (!command) {
            return tl::make_unexpected(fmt::format("Failed to execute ps: {}", command.error()));
        }
        support::debug_log::debug_log(support::LogLevel::Info, fmt::format("[open_session] Step {}: PID {} -> comm: {}", step, current, *command));
        if (auto app = application_of_command(*command)) {
            support::debug_log::debug_log(support::LogLevel::Info, fmt::format("[open_session] Found app: {}", *app));
            return std::string(*app);
        }
        auto parent_text = ps_field(current, "ppid");
        if (!parent_text) {
            return tl::make_unexpected(fmt::format("Failed to execute ps: {}", parent_text.error()));
        }
        // A process that exits during the climb gives an empty parent, which does not parse; 1
        // then ends the climb as if the root had been reached.
        const std::uint32_t parent = parse_u32(*parent_text).value_or(1);
        support::debug_log::debug_log(support::LogLevel::Info, fmt::format("[open_session] Parent PID: {}", parent));
        if (parent == 0 || parent == 1) {
            support::debug_log::debug_log(support::LogLevel::Info, "[open_session] Reached root");
            break;
        }
        current = parent;
    }
    // Both reaching the root and using up all steps lead here, so an unrecognised host is a normal
    // answer and not an error.
    support::debug_log::debug_log(support::LogLevel::Warning, "[open_session] Falling back to Terminal");
    return std::string("Terminal");
}

std::optional<std::string> get_session_tty(std::uint32_t pid) {
    std::uint32_t current = pid;
    // The first process with a terminal decides: if the session shows "?" and its parent "pts/3",
    // the result is "pts/3". Unlike in find_parent_app, a failure to run `ps` is not passed on
    // here but simply gives no terminal.
    for (int step = 0; step < MAX_TTY_STEPS; ++step) {
        auto tty = ps_field(current, "tty");
        if (!tty) {
            return std::nullopt;
        }
        // No terminal reads "??" on some systems and "?" on Linux.
        if (!tty->empty() && *tty != "??" && *tty != "?") {
            return std::move(*tty);
        }
        auto parent_text = ps_field(current, "ppid");
        if (!parent_text) {
            return std::nullopt;
        }
        const auto parent = parse_u32(*parent_text);
        if (!parent || *parent < 2) {
            return std::nullopt;
        }
        current = *parent;
    }
    return std::nullopt;
}

std::optional<std::string> get_app_cli(std::string_view application) {
    for (const auto& tools : EDITOR_TOOLS) {
        if (tools.application != application) {
            continue;
        }
        // The commands are tried in table order across the whole PATH, so a "zed" in the last
        // folder still beats a "zeditor" in the first.
        for (const auto command : tools.commands) {
            if (command.empty()) {
                continue;
            }
            if (auto found = find_on_path(command)) {
                return found;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> jetbrains_url_scheme(std::string_view application) {
    for (const auto& [app, scheme] : URL_SCHEMES) {
        if (app == application) {
            return scheme;
        }
    }
    return std::nullopt;
}

std::optional<OpenTarget> session_open_target(std::uint32_t pid, bool can_open) {
    if (pid == 0 || !can_open) {
        return std::nullopt;
    }
    const auto application = find_parent_app(pid);
    if (!application) {
        return std::nullopt;
    }
    // "Terminal" is also the fallback of find_parent_app, so a session under an unrecognised host
    // counts as a terminal session if it has a device. Without a device it goes on and ends as an
    // application.
    if (is_tab_terminal(*application) && get_session_tty(pid)) {
        return OpenTarget::Terminal;
    }
    // The scheme lookup comes first and spares the PATH search when it succeeds. GoLand gives
    // Project at once, Cursor does so only if its tool is on PATH, and Alacritty, which is in
    // neither table, falls through to Application.
    if (jetbrains_url_scheme(*application) || get_app_cli(*application)) {
        return OpenTarget::Project;
    }
    return OpenTarget::Application;
}

}  // namespace orvane::session::actions
