// The Codex archive over a generated sessions folder: 500 rollouts of 2 MB (1 GB in all), shaped
// like real ones (mostly tool output, a few messages, token counts per turn).
//
// Cold: no cache file, every rollout read from its first byte. Warm: the cache file read back and
// every rollout found unchanged (one stamp each, nothing written). Append: one line added to a
// 20 MB rollout whose entry is cached.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "codex/archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = orvane::codex::archive;

// Also the number of entries the benchmarks expect in cache.files, so each generated rollout must
// keep its own file name and thread id.
constexpr int ROLLOUTS = 500;
// A lower bound: write_rollout stops after the first whole turn that reaches it, so files end
// slightly larger.
constexpr std::size_t ROLLOUT_BYTES = 2u << 20;
constexpr std::size_t LARGE_ROLLOUT_BYTES = 20u << 20;

// Twelve digits with leading zeros keep the last group at UUID length: 7 becomes 000000000007.
std::string thread_id(int i) { return fmt::format("0199d000-0000-7000-8000-{:012d}", i); }

// Turns a count of seconds into a time of day, with n % 1000 as milliseconds. Hours wrap at 24
// while the date stays fixed: 100000 gives 03:46:40.000, not a time on the next day.
std::string stamp(int n) { return fmt::format("2026-05-01T{:02}:{:02}:{:02}.{:03}Z", (n / 3600) % 24, (n / 60) % 60, n % 60, n % 1000); }

// Builds one turn as five JSON lines that share a timestamp. Doubled braces are fmt's escape for
// literal ones, and the newline is appended outside because a raw string would keep \n as two
// characters. A turn is about 63 kB, nearly all of it the tool output, so a 2 MB rollout holds
// about 34 turns.
std::string turn(int n) {
    const std::string at = stamp(n);
    std::string block;
    block += fmt::format(R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/w/proj","model":"gpt-5"}}}})", at) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"Refactor part {} of the handler. {}"}}]}}}})",
                         at, n, std::string(300, 'p')) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"{}"}}}})",
                         at, n, std::string(60'000, 'o')) + "\n";
    // The counts are running totals that grow with the turn number: turn 3 reports 3000 in, 600
    // out and 3600 in total.
    block += fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":{},"total_tokens":{}}}}}}}}})",
                         at, n * 1000, n * 200, n * 1200) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"Done with part {}. {}"}}]}}}})",
                         at, n, std::string(2000, 'a')) + "\n";
    return block;
}

// Writes the session_meta line first and then whole turns until the size is reached, so no line is
// cut. Turns start at 1 because stamp(0) belongs to the meta line.
void write_rollout(const fs::path& path, int i, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string meta =
        fmt::format(R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","cwd":"/w/proj{}","originator":"codex_exec","source":"exec"}}}})",
                    stamp(0), thread_id(i), i) + "\n";
    out << meta;
    std::size_t written = meta.size();
    for (int n = 1; written < bytes; ++n) {
        const std::string block = turn(n);
        out << block;
        written += block.size();
    }
}

// Builds the sessions folder on the first call and returns the same path afterwards. Leftovers of
// an earlier run are removed first, cache files included. The benchmarks call it before their
// timed loops, so generating the data is not measured.
const fs::path& bench_root() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / "orvane-codex-archive-bench";
        fs::remove_all(dir);
        const fs::path day = dir / "sessions/2026/05/01";
        fs::create_directories(day);
        for (int i = 0; i < ROLLOUTS; ++i) write_rollout(day / fmt::format("rollout-{}.jsonl", thread_id(i)), i, ROLLOUT_BYTES);
        return dir;
    }();
    return root;
}

// Sums the sizes of the regular files, which gives the cold benchmark its bytes per second.
std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    return bytes;
}

void BM_CodexArchiveCold(benchmark::State& state) {
    const auto sessions = bench_root() / "sessions";
    const auto bytes = folder_bytes(sessions);
    for (auto _ : state) {
        // Declared inside the loop so each iteration starts with an empty cache and has to read
        // every rollout.
        archive::ArchiveCache cache;
        archive::refresh_cache(cache, sessions);
        archive::trim_message_cache(cache);
        // A pass that missed rollouts would look fast, so it is reported as an error.
        if (cache.files.size() != ROLLOUTS) state.SkipWithError("not every rollout was read");
        benchmark::DoNotOptimize(cache);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_CodexArchiveCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the first load of a process does when nothing changed (cost and history): the cache file
// read back, the message budget, one stamp per rollout, the merged listing; nothing written.
void BM_CodexArchiveWarm(benchmark::State& state) {
    const auto sessions = bench_root() / "sessions";
    const auto cache_path = bench_root() / "orvane-archive-cache.json";
    {
        // Untimed setup: fills a cache and writes it out. The scope ends before the loop, so the
        // timed part can only start from the file.
        archive::ArchiveCache cache;
        archive::refresh_cache(cache, sessions);
        archive::trim_message_cache(cache);
        archive::write_cache_file(cache_path, cache);
    }
    for (auto _ : state) {
        auto cache = archive::read_cache_file(cache_path);
        archive::trim_message_cache(cache);
        // Must report no change, since the rollouts have not been touched since the cache was
        // written.
        const bool changed = archive::refresh_cache(cache, sessions);
        if (changed || cache.files.size() != ROLLOUTS) state.SkipWithError("the warm load changed something");
        benchmark::DoNotOptimize(archive::merge_listing(cache));
    }
    state.counters["cache_MB"] = static_cast<double>(fs::file_size(cache_path)) / 1e6;
}
BENCHMARK(BM_CodexArchiveWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with every thread merged whole, messages included (what full-text search loads).
void BM_CodexArchiveWarmWithMessages(benchmark::State& state) {
    const auto sessions = bench_root() / "sessions";
    // Reads the file that BM_CodexArchiveWarm writes. That benchmark is registered earlier and so
    // runs first; nothing here creates the file.
    const auto cache_path = bench_root() / "orvane-archive-cache.json";
    for (auto _ : state) {
        auto cache = archive::read_cache_file(cache_path);
        archive::trim_message_cache(cache);
        const bool changed = archive::refresh_cache(cache, sessions);
        if (changed || cache.files.size() != ROLLOUTS) state.SkipWithError("the warm load changed something");
        benchmark::DoNotOptimize(archive::merge_all(cache));
    }
}
BENCHMARK(BM_CodexArchiveWarmWithMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writing the cache file after a cold refresh.
void BM_CodexArchiveWrite(benchmark::State& state) {
    const auto sessions = bench_root() / "sessions";
    // A separate name, so the file used by the warm benchmarks is not overwritten.
    const auto cache_path = bench_root() / "orvane-archive-cache-written.json";
    archive::ArchiveCache cache;
    archive::refresh_cache(cache, sessions);
    archive::trim_message_cache(cache);
    for (auto _ : state) archive::write_cache_file(cache_path, cache);
    state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(cache_path) * state.iterations()));
    fs::remove(cache_path);
}
BENCHMARK(BM_CodexArchiveWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Works in its own folder with a single large rollout, removed before and after. The cache is
// filled once, untimed, and kept across iterations, so each timed refresh finds exactly one new
// line.
void BM_CodexArchiveAppend(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "orvane-codex-archive-append-bench";
    fs::remove_all(dir);
    const fs::path rollout = dir / "sessions/2026/05/01/rollout-large.jsonl";
    fs::create_directories(rollout.parent_path());
    write_rollout(rollout, 0, LARGE_ROLLOUT_BYTES);
    archive::ArchiveCache cache;
    archive::refresh_cache(cache, dir / "sessions");
    // Far above the turn numbers in the rollout, which has a few hundred turns, so appended
    // messages differ from generated ones.
    int n = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner scope closes the stream, and so flushes the line, before timing resumes
            // and the refresh looks at the file.
            std::ofstream out(rollout, std::ios::binary | std::ios::app);
            out << fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"more {}"}}]}}}})",
                               stamp(n), n) << "\n";
        }
        ++n;
        state.ResumeTiming();
        if (!archive::refresh_cache(cache, dir / "sessions")) state.SkipWithError("the appended line was not read");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_CodexArchiveAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
