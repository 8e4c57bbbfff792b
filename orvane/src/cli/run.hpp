#pragma once
// The dispatcher: one command per process.

#include <string_view>

#include "cli/args.hpp"

namespace orvane::cli {

// Runs the command. Returns only on success; on failure (a write to standard output that failed
// too) writes {"error": text} to standard error and ends the process with status 1 (wait: with
// its own status).
void run(Cli cli);

// True for the words of the command family this program belongs to (exact bytes).
bool is_cli_invocation(std::string_view word);

// Exit statuses.
inline constexpr int EXIT_FAILURE_STATUS = 1;

}  // namespace orvane::cli
