/*
 * Turns a textual process id into a stop request: the target is checked and parsed first, so a
 * malformed one fails before a backend is created. The session actions then get the id together
 * with a detection step, and the stop document is printed only when they succeed.
 */
#include "cli/stop.hpp"

#include <fmt/format.h>

#include <charconv>

#include "session/actions.hpp"
#include "cli/print.hpp"
#include "cli/session_json.hpp"
#include "session/backend.hpp"

namespace orvane::cli {

std::optional<std::uint32_t> stop::parse_target(std::string_view target) {
    // Only one sign is dropped: "+42" gives 42, while "++42" fails the digit check below.
    if (target.starts_with('+')) target.remove_prefix(1);
    if (target.empty()) return std::nullopt;
    for (const char c : target)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(target.data(), target.data() + target.size(), pid);
    // Digits alone can still overflow: "4294967296" gives a range error and so no id, while "0"
    // parses as 0.
    if (error != std::errc{} || end != target.data() + target.size()) return std::nullopt;
    return pid;
}

tl::expected<std::uint32_t, std::string> stop::check_target(const std::string& target) {
    if (target.empty()) return tl::make_unexpected(std::string("stop target required (PID or worker session id/prefix)"));
    const auto pid = stop::parse_target(target);
    if (!pid) return tl::make_unexpected(fmt::format("invalid stop target '{}': expected a numeric PID", target));
    return *pid;
}

tl::expected<void, std::string> cmd_stop(const std::string& target, bool pretty) {
    const auto pid = stop::check_target(target);
    if (!pid) return tl::make_unexpected(pid.error());

    // Only Claude Code sessions can be stopped, so the other providers are not asked.
    const session::actions::DetectStep detect = []() -> tl::expected<session::source::Detection,
                                                              session::source::SessionDetectorError> {
        auto backend = session::create_session_source();
        if (!backend) return tl::make_unexpected(std::move(backend.error()));
        return (*backend)->detect();
    };
    // The step's own errors, such as a backend that cannot be created, keep their detector error
    // type until here.
    if (auto stopped = session::actions::stop_session_by_pid_with(*pid, detect); !stopped)
        return tl::make_unexpected(std::move(stopped.error()));
    return print_json(session_json::stop_document(*pid), pretty);
}

}  // namespace orvane::cli
