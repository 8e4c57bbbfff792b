/*
 * Chooses which backend detects Claude Code sessions. The environment is read first, and only the
 * automatic mode goes on to run `claude`: once for its version, then once for its agents listing,
 * both through one helper that turns every kind of failure into no output. A failed probe
 * therefore leads to the legacy backend and not to an error.
 */
#include "session/backend.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "claude/provider.hpp"
#include "support/semver.hpp"
#include "support/child.hpp"
#include "support/debug_log.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace orvane::session {

namespace {

// `claude` with the given arguments, found through the search path as it is now; standard
// output captured, standard error dropped. None when it cannot be started, times out or fails.
std::optional<std::string> run_claude(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    support::child::Command command;
    command.program = "claude";
    command.args = std::move(args);
    command.stdin_mode = support::child::Stdio::Inherit;
    command.stdout_mode = support::child::Stdio::Pipe;
    command.stderr_mode = support::child::Stdio::Null;
    auto run = support::child::run(command, {.timeout = timeout});
    if (!run) {
        // The probe's answer is then "not supported"; why is kept for whoever reads the log.
        support::debug_log::debug_log(support::LogLevel::Warning,
                                      fmt::format("[backend] claude probe failed: {}: {}", run.error().step_name(),
                                                  run.error().code.message()));
        return std::nullopt;
    }
    // Truncated output counts as failure too, because a cut version or JSON text could be misread.
    if (run->timed_out || !support::child::exited_successfully(run->status) || run->out_truncated) {
        return std::nullopt;
    }
    return std::move(run->out);
}

}  // namespace

BackendMode mode_from_env() {
    const char* value = std::getenv("ORVANE_DETECTOR_BACKEND");
    if (value == nullptr) return BackendMode::Automatic;
    const std::string_view text = value;
    if (text == "cli") return BackendMode::Cli;
    if (text == "legacy") return BackendMode::Legacy;
    return BackendMode::Automatic;
}

bool probe_version_supports() {
    const auto out = run_claude({"--version"}, PROBE_VERSION_TIMEOUT);
    if (!out) return false;
    const auto version = support::parse_semver(support::text::lossy_utf8(*out));
    // Compared as a version, not as text: 2.1.144 fails, while 2.1.145 and 2.10.0 pass.
    return version && *version >= support::SemVer{2, 1, 145};
}

bool probe_command_works() {
    const auto out = run_claude({"agents", "--json"}, PROBE_LISTING_TIMEOUT);
    if (!out) return false;
    support::json::Parser parser;
    const auto root = parser.parse(*out);
    // An object or a bare value is refused although the command succeeded, since the listing has
    // to be an array.
    return root && root->is_array();
}

// The version is asked first, and a refusal there spares the second run; at worst the two timeouts
// add up to five seconds.
bool probe_claude_supports_agents_json() { return probe_version_supports() && probe_command_works(); }

tl::expected<std::unique_ptr<source::SessionSource>, source::SessionDetectorError> create_session_source() {
    BackendMode mode = mode_from_env();
    if (mode == BackendMode::Automatic) {
        mode = probe_claude_supports_agents_json() ? BackendMode::Cli : BackendMode::Legacy;
    }
    // By now the mode is Cli or Legacy, so whatever is not Cli here is the legacy backend.
    if (mode == BackendMode::Cli) {
        return std::make_unique<claude::detector_cli::CliSessionSource>();
    }
    auto legacy = claude::detector::LegacySessionSource::create();
    if (!legacy) return tl::make_unexpected(legacy.error());
    return std::make_unique<claude::detector::LegacySessionSource>(std::move(*legacy));
}

}  // namespace orvane::session
