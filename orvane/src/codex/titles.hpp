#pragma once
// The names users give Codex threads, from Codex's thread index (session_index.jsonl in Codex's
// folder). A process-wide cache keeps the parsed index until the file's stamp changes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::codex {

// Thread id (trimmed) → title (trimmed); later lines win, and a later line without a usable name
// removes the title. Empty when the file cannot be read; unreadable lines are skipped.
std::map<std::string, std::string, std::less<>> read_codex_thread_titles(const std::filesystem::path& path);

// The title of exactly this thread id (not trimmed), from the cached index of Codex's folder.
std::optional<std::string> get_cached_codex_thread_title(std::string_view thread_id);

}  // namespace orvane::codex
