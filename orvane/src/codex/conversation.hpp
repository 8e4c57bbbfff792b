#pragma once
// The whole conversation of one Codex thread for `orvane view`: the messages of every rollout
// file of the thread, read line by line in full, merged in time order without repeats.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "codex/summary.hpp"

namespace orvane::codex {

// (bytes done, bytes total) over all rollout files of the thread.
using ConversationProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Codex's sessions folder for a home folder: "sessions" in $CODEX_HOME when set and not empty,
// else in .codex of the home folder.
std::filesystem::path codex_sessions_dir_under(const std::filesystem::path& home);

// The thread's rollout files: those the archive of this process knows for it, then every
// "rollout-…-<thread id>.jsonl" below the sessions folder; regular files only, sorted by path.
std::vector<std::filesystem::path> resolve_thread_rollout_paths_with_cache(const std::filesystem::path& sessions_dir,
                                                                           std::string_view thread_id);

// The messages of the thread in the user's Codex folder. Tool calls and results, and uncut
// answers, only with `include_tools`. Fails with "Codex session <id> not found" when no file
// belongs to the thread, or with the last file's error when none could be read.
tl::expected<std::vector<CodexMessage>, std::string> find_codex_conversation_with_progress(
    std::string_view thread_id, bool include_tools, const ConversationProgress& progress);

// The same below a given sessions folder.
tl::expected<std::vector<CodexMessage>, std::string> find_codex_conversation_under_with_progress(
    const std::filesystem::path& sessions_dir, std::string_view thread_id, bool include_tools,
    const ConversationProgress& progress);

}  // namespace orvane::codex
