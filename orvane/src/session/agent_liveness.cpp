/*
 * Judges whether agent sessions are alive by two signs: their file changed moments ago, or a
 * running agent process holds it open. A scan narrows the process table by name and owner,
 * classifies what is left and turns the agents' open paths into keys, against which candidates are
 * then checked. The Codex and Cursor probes run the same scan with different tests. A scan that
 * meets something it cannot settle gives nothing instead of a partial set, so that "not known"
 * stays distinct from "nothing open".
 */
#include "session/agent_liveness.hpp"

#include <unistd.h>

#include <climits>

#include "support/open_files.hpp"
#include "support/text.hpp"

namespace orvane::session::agent_liveness {
namespace {

namespace text = support::text;

constexpr std::int64_t RECENT_MS = 10'000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) {
        // Subtracting a negative number can only overflow upwards and a positive one only
        // downwards, so the sign of `b` picks the limit: 5 - INT64_MIN gives INT64_MAX.
        return b < 0 ? INT64_MAX : INT64_MIN;
    }
    return result;
}

}  // namespace

std::vector<bool> open_file_alive_flags(std::span<const OpenFileCandidate> candidates, std::int64_t now_ms,
                                        const OpenKeys& open_keys) {
    std::vector<bool> flags;
    flags.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        const std::int64_t age = saturating_sub(now_ms, candidate.modified_ms);
        // An age of 9999 ms is recent and 10000 is not. A file dated in the future has a negative
        // age and so counts as recent. Flags keep the order of the candidates.
        flags.push_back(age < RECENT_MS || open_keys.contains(std::string(candidate.key)));
    }
    return flags;
}

std::optional<OpenKeys> scan_open_files(support::process::ProcessTable& table, const NameTest& name_test,
                                        bool refresh_arguments, const Classifier& classify,
                                        const KeyFunction& key_of) {
    table.refresh_all();
    // A working listing would hold at least this process, so an empty table is taken as a failed
    // read.
    if (table.empty()) {
        return std::nullopt;
    }
    const std::uint32_t me = ::getuid();
    std::vector<support::process::Pid> candidates;
    for (auto& process : table.processes()) {
        const auto& name = process.name();
        if (!name || !text::is_valid_utf8(*name) || !name_test(*name)) {
            continue;
        }
        // A process whose owner cannot be read is kept as a candidate.
        const auto owner = process.uid();
        // Other users' processes are never looked at.
        if (owner && *owner != me) {
            continue;
        }
        candidates.push_back(process.pid());
    }
    if (refresh_arguments && !candidates.empty()) {
        table.refresh(candidates);
    }

    OpenKeys keys;
    for (const auto pid : candidates) {
        auto* process = table.find(pid);
        // A candidate that has vanished or lost its name since the listing voids the whole scan,
        // because what it held open can no longer be found out.
        if (process == nullptr || !process->name()) {
            return std::nullopt;
        }
        const std::string name = text::lossy_utf8(*process->name());
        std::vector<std::string> args;
        if (refresh_arguments) {
            for (const auto& arg : process->argv()) {
                args.push_back(text::lossy_utf8(arg));
            }
        }
        switch (classify(name, args)) {
            case ProcessClass::Other:
                break;
            case ProcessClass::Unknown:
                return std::nullopt;
            case ProcessClass::Agent: {
                auto paths = support::open_files::open_file_paths(pid);
                if (!paths) {
                    return std::nullopt;
                }
                for (const auto& path : *paths) {
                    if (auto key = key_of(path)) {
                        keys.insert(std::move(*key));
                    }
                }
                break;
            }
        }
    }
    return keys;
}

bool is_codex_candidate_name(std::string_view name) {
    return name == "codex";
}

bool is_cursor_candidate_name(std::string_view name) {
    // This test must admit every name that classify_cursor_process can call an agent. "node" is
    // far too general by itself, so the arguments decide later.
    return name == "node" || name == "agent" || name == "cursor-agent";
}

ProcessClass classify_codex_process(std::string_view name, std::span<const std::string>) {
    return name == "codex" ? ProcessClass::Agent : ProcessClass::Other;
}

// A "node" run with "/opt/cursor-agent/1/index.js" is an agent by the folder in that argument, and
// one run with "server.js" is not. With no arguments to look at the result is Unknown, even for
// the name "cursor-agent", and that ends the scan without an answer.
ProcessClass classify_cursor_process(std::string_view name, std::span<const std::string> args) {
    if (name != "cursor-agent" && name != "agent" && name != "node") {
        return ProcessClass::Other;
    }
    if (!args.empty()) {
        std::string_view first = text::file_name(args.front());
        if (first.empty()) {
            first = args.front();
        }
        if (first == "cursor-agent") {
            return ProcessClass::Agent;
        }
    }
    for (const auto& arg : args) {
        if (arg.find("/cursor-agent/") != std::string::npos) {
            return ProcessClass::Agent;
        }
    }
    return args.empty() ? ProcessClass::Unknown : ProcessClass::Other;
}

std::optional<std::string> codex_rollout_key(std::string_view path) {
    const auto components = text::path_components(path);
    if (components.empty() || components.back().kind != text::ComponentKind::Normal) {
        return std::nullopt;
    }
    const std::string_view name = components.back().text;
    if (!text::is_valid_utf8(name) || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) {
        return std::nullopt;
    }
    // The whole file name is the key, extension included, so candidates must be keyed in that form
    // to match.
    return std::string(name);
}

std::optional<std::string> cursor_chat_key(std::string_view path) {
    // chats / <one level> / <chat folder> / store.db…
    const auto c = text::path_components(path);
    const std::size_t n = c.size();
    if (n < 4) {
        return std::nullopt;
    }
    // Counted from the end, so the depth above "chats" does not matter:
    // "/h/chats/a1/c7/store.db-wal" gives "c7". The prefix test lets SQLite's side files stand for
    // the same chat as the database itself.
    const auto& file = c[n - 1];
    const auto& chat = c[n - 2];
    const auto& chats = c[n - 4];
    if (file.kind != text::ComponentKind::Normal || !text::is_valid_utf8(file.text) ||
        !file.text.starts_with("store.db")) {
        return std::nullopt;
    }
    if (chats.kind != text::ComponentKind::Normal || chats.text != "chats") {
        return std::nullopt;
    }
    if (chat.kind != text::ComponentKind::Normal || !text::is_valid_utf8(chat.text)) {
        return std::nullopt;
    }
    return std::string(chat.text);
}

std::optional<OpenKeys> SystemCodexOpenFileProbe::scan() {
    return scan_open_files(table_, is_codex_candidate_name, false, classify_codex_process, codex_rollout_key);
}

std::optional<OpenKeys> SystemCursorOpenFileProbe::scan() {
    // The arguments have to be refreshed here: without them the classifier would call each
    // candidate Unknown.
    return scan_open_files(table_, is_cursor_candidate_name, true, classify_cursor_process, cursor_chat_key);
}

}  // namespace orvane::session::agent_liveness
