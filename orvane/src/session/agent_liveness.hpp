#pragma once
// Is a Codex or Cursor session still running? A session file changed in the last ten seconds
// counts as alive; an older one only while an agent process of the current user holds it open.
// When the open-file scan cannot give a complete answer it answers nothing, and the providers
// then count every session as alive.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/process.hpp"

namespace orvane::session::agent_liveness {

struct OpenFileCandidate {
    std::string_view key;         // borrowed from the provider
    std::int64_t modified_ms = 0;  // last change, milliseconds since the epoch; 0 when unknown
};

enum class ProcessClass : std::uint8_t {
    Agent,    // scan its open files
    Other,    // ignore it
    Unknown,  // cannot tell: the whole scan gives up
};

using OpenKeys = std::unordered_set<std::string>;

class OpenFileProbe {
public:
    virtual ~OpenFileProbe() = default;
    // Keys of the session files the agent's processes hold open, or nothing when undecided.
    virtual std::optional<OpenKeys> scan() = 0;
};

// Codex processes and their open rollout files.
class SystemCodexOpenFileProbe final : public OpenFileProbe {
public:
    std::optional<OpenKeys> scan() override;

private:
    support::process::ProcessTable table_;
};

// Cursor agent processes and their open chat stores.
class SystemCursorOpenFileProbe final : public OpenFileProbe {
public:
    std::optional<OpenKeys> scan() override;

private:
    support::process::ProcessTable table_;
};

// One flag per candidate, in order.
std::vector<bool> open_file_alive_flags(std::span<const OpenFileCandidate> candidates, std::int64_t now_ms,
                                        const OpenKeys& open_keys);

using NameTest = std::function<bool(std::string_view name)>;
using Classifier = std::function<ProcessClass(std::string_view name, std::span<const std::string> args)>;
using KeyFunction = std::function<std::optional<std::string>(std::string_view path)>;

// The scan both probes share: processes of the current user (or of unknown owner) whose name
// passes the test are classified, and the open files of agents are keyed.
std::optional<OpenKeys> scan_open_files(support::process::ProcessTable& table, const NameTest& name_test,
                                        bool refresh_arguments, const Classifier& classify,
                                        const KeyFunction& key_of);

bool is_codex_candidate_name(std::string_view name);
bool is_cursor_candidate_name(std::string_view name);
ProcessClass classify_codex_process(std::string_view name, std::span<const std::string> args);
ProcessClass classify_cursor_process(std::string_view name, std::span<const std::string> args);

// The file name of a rollout ("rollout-….jsonl"); nothing for any other path.
std::optional<std::string> codex_rollout_key(std::string_view path);
// For ".../chats/<any>/<chat>/store.db…": the chat folder's name; nothing otherwise.
std::optional<std::string> cursor_chat_key(std::string_view path);

}  // namespace orvane::session::agent_liveness
