// A Codex rollout file as every reader of it takes it: the live summary and the archive's read
// into its cache (each continued after the file grew, which must equal a fresh read of the
// whole), the conversation with and without tools, the archive's document (which must write back
// the same after a round trip), the cost records made from it, and the thread index read from the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex/archive.hpp"
#include "codex/conversation.hpp"
#include "codex/provider.hpp"
#include "codex/titles.hpp"
#include "cost/codex_records.hpp"
#include "fuzz_files.hpp"

namespace codex = orvane::codex;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view THREAD = "0199a000-0000-7000-8000-000000000001";

codex::CodexRolloutSummary fresh_summary(const fs::path& sessions, const fs::path& path) {
    codex::CodexSessionSource source(sessions, nullptr, false, false);
    auto summary = source.summary_for_with_progress(path, nullptr);
    if (!summary) std::abort();  // a readable file always gives a summary
    return std::move(*summary);
}

void ignore_progress(std::uint64_t, std::uint64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& scratch = orvane::fuzzing::scratch();
    const fs::path sessions = scratch.root() / "codex" / "sessions";
    const fs::path name = fs::path("2026") / "01" / "05" / ("rollout-2026-01-05T10-00-00-" + std::string(THREAD) + ".jsonl");

    // Live summary: read whole in a fresh source, and resumed after the second half was appended.
    const fs::path whole = scratch.write(fs::path("codex") / "whole.jsonl", bytes);
    const auto expected = fresh_summary(whole.parent_path(), whole);
    const fs::path path = scratch.write(fs::path("codex") / "sessions" / name, bytes.substr(0, size / 2));
    codex::archive::ArchiveCache grown;
    (void)codex::archive::refresh_cache(grown, sessions);
    {
        codex::CodexSessionSource source(sessions, nullptr, false, false);
        if (!source.summary_for_with_progress(path, nullptr)) std::abort();
        scratch.append(fs::path("codex") / "sessions" / name, bytes.substr(size / 2));
        auto resumed = source.summary_for_with_progress(path, nullptr);
        if (!resumed || !(*resumed == expected)) std::abort();
    }
    for (const bool tools : {false, true}) {
        codex::CodexSessionSource full(sessions, nullptr, true, tools);
        (void)full.summary_for_with_progress(path, nullptr);
        (void)codex::find_codex_conversation_under_with_progress(sessions, THREAD, tools, ignore_progress);
    }

    // The archive: its cache continued over the grown file holds what one read of it gives, and
    // its document writes back the same after a round trip.
    (void)codex::archive::refresh_cache(grown, sessions);
    codex::archive::ArchiveCache cache;
    (void)codex::archive::refresh_cache(cache, sessions);
    const auto snapshots = codex::archive::merge_all(cache);
    if (codex::archive::merge_all(grown) != snapshots) std::abort();
    for (const auto& snapshot : snapshots) (void)codex::archive::search_rollout(snapshot, "a", false, true);
    (void)orvane::cost::codex_cost_records(codex::archive::merge_listing(cache));
    if (const auto text = codex::archive::encode_cache(cache)) {
        const auto again = codex::archive::decode_cache(*text);
        if (!again || codex::archive::encode_cache(*again) != text) std::abort();
    }

    (void)codex::read_codex_thread_titles(whole);
    return 0;
}
