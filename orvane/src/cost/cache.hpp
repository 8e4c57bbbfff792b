#pragma once
// The cost cache: the records of every Claude Code transcript already scanned, with the
// modification second each transcript had when it was listed, so a run parses only new and
// changed transcripts. Codex and Pi records never enter it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cost/record.hpp"

namespace orvane::cost {

inline constexpr std::uint32_t COST_CACHE_VERSION = 6;
inline constexpr std::string_view COST_CACHE_FILE_NAME = "cost-cache.json";

struct CostCache {
    std::uint32_t version = COST_CACHE_VERSION;
    // Transcript path text → modification time in whole seconds since the Unix epoch.
    std::unordered_map<std::string, std::uint64_t> file_mtimes;
    std::vector<SessionCostRecord> sessions;

    bool operator==(const CostCache&) const = default;
};

// The cache the file holds; the empty cache when the file is missing, unreadable, damaged in any
// way or of another version.
CostCache load_cost_cache(const std::filesystem::path& path);

// The file's compact JSON text: "version", "file_mtimes", "sessions".
std::string encode_cost_cache(const CostCache& cache);
// Reads that text strictly; an error for anything that is not a whole, well-formed cache (of any
// version).
tl::expected<CostCache, std::string> decode_cost_cache(std::string_view text);

// Replaces the file with a new 0600 file of its own name, renamed into place: a reader never sees
// half a file and a symbolic link at the path is replaced, never written through. A failure
// leaves the old file and is only logged.
void store_cost_cache(const std::filesystem::path& path, const CostCache& cache);

}  // namespace orvane::cost
