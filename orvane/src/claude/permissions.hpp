#pragma once
// Which tool calls Claude Code runs without asking: the allow rules of the user's and the
// project's settings files, the "Agent" ask rules, and the tools that never ask. A session whose
// only open tool calls are approved here is still working, not waiting for the user.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace orvane::claude::permissions {

// One allow rule as the checker uses it.
struct AllowPattern {
    enum class Kind : std::uint8_t {
        // "Bash(<command>)" or "Bash(<prefix>:*)": `text` is the command or the prefix.
        Command,
        // A bare tool name such as "Edit"; `text` is the whole rule.
        ToolName,
        // A rule beginning with "mcp__"; `text` is the whole rule.
        ConnectorTool,
    };

    Kind kind = Kind::ToolName;
    std::string text;
    // Command rules only: `text` is a prefix of the command rather than the whole command.
    bool prefix = false;

    bool operator==(const AllowPattern&) const = default;
};

// None for rules the checker cannot use (an argument pattern other than Bash's, a "__" outside
// a connector tool's name).
std::optional<AllowPattern> parse_allow_rule(std::string_view rule);

// The settings files that may hold rules, most general first: the configuration folder's
// "settings.json" and "settings.local.json", then the same two in the project's ".claude"
// folder. Missing files are not weeded out here.
std::vector<std::filesystem::path> settings_files(const std::optional<std::filesystem::path>& project);

class PermissionChecker {
public:
    PermissionChecker() = default;
    PermissionChecker(std::vector<AllowPattern> allow, std::vector<std::string> agent_ask_rules)
        : allow_(std::move(allow)), agent_ask_(std::move(agent_ask_rules)) {}

    // The rules of every file that can be read and parsed, in order; the others are skipped.
    static PermissionChecker from_files(std::span<const std::filesystem::path> paths);

    // The checker of a project, shared with every caller asking about the same project within
    // 30 seconds (on the monotonic clock `now`). Never waits for another caller.
    static std::shared_ptr<const PermissionChecker> cached_for(
        const std::optional<std::filesystem::path>& project, std::chrono::steady_clock::time_point now);
    // The projects whose checker is kept: those asked about within the last 30 seconds, at most.
    static std::size_t cached_projects();

    // True when Claude Code runs the call without a permission prompt.
    bool is_auto_approved(std::string_view tool_name, const support::json::Value& input) const;

    const std::vector<AllowPattern>& allow_patterns() const { return allow_; }
    // Each exactly "Agent" or "Agent(<subagent type>)".
    const std::vector<std::string>& agent_ask_rules() const { return agent_ask_; }

private:
    std::vector<AllowPattern> allow_;
    std::vector<std::string> agent_ask_;
};

}  // namespace orvane::claude::permissions
