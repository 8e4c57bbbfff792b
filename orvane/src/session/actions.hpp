#pragma once
// What the watcher does to, or asks about, the process behind a session: stopping a Claude
// Code session, and finding how a session can be brought to the front.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "session/source.hpp"

namespace orvane::session::actions {

// ---- stopping ----------------------------------------------------------------------------------

using DetectStep = std::function<tl::expected<session::source::Detection, session::source::SessionDetectorError>()>;
using StartTimeReader = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;
using SignalSender = std::function<tl::expected<void, std::string>(std::uint32_t pid)>;

// Refuses pids below 2 and above the signed 32-bit range (process groups, every process).
tl::expected<void, std::string> send_sigterm(std::uint32_t pid);

// Start of the process in whole seconds since the epoch; none when there is no such process.
std::optional<std::uint64_t> process_start_secs(std::uint32_t pid);

// Sends SIGTERM to `pid` only when a Claude Code session detected now has that pid, may be
// stopped, and its process still started when it did at detection (within 2 seconds), so a
// pid the system has handed to another program is never signalled.
tl::expected<void, std::string> stop_session_by_pid_with(std::uint32_t pid, const DetectStep& detect,
                                                         const StartTimeReader& start_time = process_start_secs,
                                                         const SignalSender& send = send_sigterm);

// One column of "ps -o <field>= -p <pid>", trimmed; empty for an unknown pid. A failure to run
// ps gives the system's error text.
tl::expected<std::string, std::string> ps_field(std::uint32_t pid, std::string_view field);

// ---- open target -------------------------------------------------------------------------------

enum class OpenTarget : std::uint8_t { Terminal, Project, Application };

// "terminal", "project", "application".
std::string_view json_name(OpenTarget target);

template <class BasicJson>
void to_json(BasicJson& j, const OpenTarget& target) {
    j = std::string(json_name(target));
}

std::optional<OpenTarget> session_open_target(std::uint32_t pid, bool can_open);

// The application hosting the process, found up its parent chain; "Terminal" when none is
// recognised. Fails only when ps cannot be run.
tl::expected<std::string, std::string> find_parent_app(std::uint32_t pid);

// Terminal device of the process or of its nearest ancestor that has one (at most 10 looked at).
std::optional<std::string> get_session_tty(std::uint32_t pid);

// The editor's command-line tool found on PATH ("zed" or "zeditor", "code", "cursor",
// "windsurf"), when one is installed.
std::optional<std::string> get_app_cli(std::string_view application);

std::optional<std::string_view> jetbrains_url_scheme(std::string_view application);

}  // namespace orvane::session::actions
