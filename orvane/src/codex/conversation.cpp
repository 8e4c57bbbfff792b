/*
 * Finds the rollout files of one Codex thread and joins their messages into one conversation,
 * reporting progress in bytes as it reads. Both conversation lookups end in
 * find_codex_conversation_under_with_progress, which resolves the paths, measures the files, reads
 * each through one CodexSessionSource, then sorts the collected messages and removes repeats.
 * Sizes are taken before the first read, because the total is reported up front and each file's
 * share is counted against it. One readable file is enough for an answer.
 */
#include "codex/conversation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "codex/archive.hpp"
#include "codex/provider.hpp"
#include "support/environment.hpp"
#include "support/text.hpp"

namespace orvane::codex {
namespace {

namespace fs = std::filesystem;

// Stops at the largest 64-bit value instead of wrapping, so a sum never drops below either
// operand.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A file that cannot be examined counts as 0 bytes, so it adds nothing to the total.
std::uint64_t rollout_file_length(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool is_regular_rollout(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string codex_not_found(std::string_view thread_id) { return "Codex session " + std::string(thread_id) + " not found"; }

}  // namespace

fs::path codex_sessions_dir_under(const fs::path& home) {
    if (auto dir = support::environment::value("CODEX_HOME")) return fs::path(*dir) / "sessions";
    return home / ".codex" / "sessions";
}

std::vector<fs::path> resolve_thread_rollout_paths_with_cache(const fs::path& sessions_dir, std::string_view thread_id) {
    std::vector<fs::path> paths;
    if (auto cached = archive::cached_thread_paths(sessions_dir, thread_id)) paths = std::move(*cached);
    // Appended, not joined with operator+: GCC 12 at -O2 reports a false -Wrestrict overlap there.
    std::string suffix;
    // The 7 extra bytes are the dash and the six characters of ".jsonl".
    suffix.reserve(thread_id.size() + 7);
    suffix.append("-").append(thread_id).append(".jsonl");
    for (auto& path : collect_rollout_paths(sessions_dir)) {
        const std::string name = path.filename().string();
        // collect_rollout_paths keeps only valid UTF-8 "rollout-….jsonl" names longer than 7 bytes.
        if (!is_rollout_file_name(name) || !name.ends_with(suffix)) continue;
        // The walk can meet a file the cache already named, and a path listed twice would be read
        // twice.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    // Runs after both sources are joined, so a cached path whose file is gone is dropped as well.
    std::erase_if(paths, [](const fs::path& p) { return !is_regular_rollout(p); });
    std::sort(paths.begin(), paths.end());
    return paths;
}

tl::expected<std::vector<CodexMessage>, std::string> find_codex_conversation_under_with_progress(
    const fs::path& sessions_dir, std::string_view thread_id, bool include_tools, const ConversationProgress& progress) {
    const auto paths = resolve_thread_rollout_paths_with_cache(sessions_dir, thread_id);
    if (paths.empty()) return tl::make_unexpected(codex_not_found(thread_id));

    // A source of its own, reading every line whole; its caches end with this call.
    CodexSessionSource source(sessions_dir, nullptr, true, include_tools);

    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        sizes.push_back(rollout_file_length(path));
        total = add_saturating(total, sizes.back());
    }
    if (progress) progress(0, total);

    std::vector<CodexMessage> messages;
    std::optional<std::string> last_error;
    bool any_read = false;
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // With files of 100 and 50 bytes, the second sink starts at 100 and reports up to 150 of
        // 150.
        ProgressSink sink{progress, done, sizes[i], total};
        auto summary = source.summary_for_with_progress(paths[i], &sink);
        if (summary) {
            any_read = true;
            for (auto& message : summary->messages) messages.push_back(std::move(message));
        } else {
            last_error = summary.error().message;
        }
        // The share is the size measured up front, also for a file that failed, so the last report
        // has done equal to total.
        done = add_saturating(done, sizes[i]);
        if (progress) progress(done, total);
    }
    if (!any_read) return tl::make_unexpected(last_error.value_or(codex_not_found(thread_id)));
    sort_and_dedup_messages(messages);
    return messages;
}

tl::expected<std::vector<CodexMessage>, std::string> find_codex_conversation_with_progress(
    std::string_view thread_id, bool include_tools, const ConversationProgress& progress) {
    const auto dir = codex_home();
    if (!dir) return tl::make_unexpected(std::string("Failed to get home directory"));
    return find_codex_conversation_under_with_progress(*dir / "sessions", thread_id, include_tools, progress);
}

}  // namespace orvane::codex
