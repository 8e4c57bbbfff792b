#pragma once
// The stop command: ends a Claude Code session by the process id of its agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::cli {

// Stops the session whose agent process has the id in `target` (decimal digits, an optional
// leading "+") after one detection pass of a new Claude Code backend, then prints the stop
// document.
tl::expected<void, std::string> cmd_stop(const std::string& target, bool pretty);

namespace stop {

// The process id a stop target names, or the command's error for a target that names none.
tl::expected<std::uint32_t, std::string> check_target(const std::string& target);

// The process id written in `target`: an optional "+", then ASCII digits only, at most
// 4294967295.
std::optional<std::uint32_t> parse_target(std::string_view target);

}  // namespace stop
}  // namespace orvane::cli
