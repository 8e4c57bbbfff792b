#pragma once
// `orvane self`: the session of the Claude Code process that runs this command (through a tool
// call or a script), found by walking up the process ancestry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::cli {

namespace self {

// What the walk needs of one process.
struct ProcessFacts {
    std::optional<std::uint32_t> parent;
    // /proc/PID/exe, " (deleted)" taken off; absent when unreadable.
    std::optional<std::string> exe;
    std::vector<std::string> argv;
};

// Looks a process up in one snapshot of the process table; nothing for a process not in it.
using Lookup = std::function<std::optional<ProcessFacts>(std::uint32_t pid)>;

// Parents tested before the walk gives up.
inline constexpr int MAX_STEPS = 20;

// A Claude Code process: its executable's file name is "claude" or begins with "claude-", or
// one of its arguments is "claude" or a path ending in "/claude" (or "\claude"). The native
// build runs as ".../claude-code/bin/claude.exe"; its argv[0] "claude" is what names it.
bool is_claude_process(const ProcessFacts& process);

// The nearest of the 20 nearest ancestors of `start` that is a Claude Code process.
std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t start, const Lookup& lookup);

}  // namespace self

tl::expected<void, std::string> cmd_self(bool pretty);

}  // namespace orvane::cli
