#pragma once
// Report of a hidden child Claude Code session, listed in the detection diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::session::hidden_sessions {

enum class HiddenReason : std::uint8_t {
    ChildSessionMarker,
};

std::string_view json_name(HiddenReason reason);

template <class BasicJson>
void to_json(BasicJson& j, const HiddenReason& reason) {
    j = std::string(json_name(reason));
}

struct HiddenClaudeSession {
    // Working folder as text; bytes that are not UTF-8 already replaced by U+FFFD.
    std::optional<std::string> cwd;
    // CLAUDE_PID from the process's environment.
    std::optional<std::uint32_t> parent_claude_pid;
    std::uint32_t pid = 0;
    HiddenReason reason = HiddenReason::ChildSessionMarker;

    bool operator==(const HiddenClaudeSession&) const = default;
};

// All four keys are always present, absent values as null. Keys are inserted in byte order
// so an ordered document prints them the same way as a sorted one.
template <class BasicJson>
void to_json(BasicJson& j, const HiddenClaudeSession& s) {
    j = BasicJson::object();
    j["cwd"] = s.cwd ? BasicJson(*s.cwd) : BasicJson(nullptr);
    j["parentClaudePid"] = s.parent_claude_pid ? BasicJson(*s.parent_claude_pid) : BasicJson(nullptr);
    j["pid"] = s.pid;
    j["reason"] = s.reason;
}

}  // namespace orvane::session::hidden_sessions
