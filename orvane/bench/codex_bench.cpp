// Codex detection passes over a generated sessions folder: 50 live rollouts of 20 MB in today's
// folder, 1 GB in all, shaped like real ones (mostly tool output, a few messages and events).
//
// Cold: a new source per iteration, as every `orvane list` starts: each rollout is read and
// hashed from its first byte (the files sit in the page cache). Warm: the same source again, as
// `watch` polls: every rollout is unchanged and answered from the cache.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "codex/provider.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::codex::CodexSessionSource;
using Clock = std::chrono::system_clock;

// Also the number of sessions each pass must list, so every rollout needs its own thread id.
constexpr int ROLLOUTS = 50;
// 20 MiB is the least size of a rollout; the turn that crosses it is still written whole.
constexpr std::size_t ROLLOUT_BYTES = 20u << 20;

// Pads the number to twelve digits, the length of a UUID's last group, so ids stay well formed and
// distinct.
std::string thread_id(int i) { return fmt::format("0199c000-0000-7000-8000-{:012d}", i); }

// Minutes and seconds come from the count while the hour stays 10: 75 gives 10:01:15.075. Times
// would repeat after 3600, but a rollout has only some 320 turns.
std::string stamp(int second) {
    return fmt::format("2026-05-01T10:{:02}:{:02}.{:03}Z", (second / 60) % 60, second % 60, second % 1000);
}

// One turn of a thread: prompt, an approval-free tool call with a large output, an answer.
std::string turn(int n) {
    // All records of a turn share this time and the ordinal n, and order within the turn comes
    // from their place in the file.
    const std::string at = stamp(n);
    std::string block;
    // The id t{n} returns in turn_context and task_complete, so the turn is opened and closed
    // under one id. Every generated turn is closed, which leaves no thread in the middle of a
    // task.
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"event_msg","payload":{{"type":"task_started","turn_id":"t{}"}}}})",
                         at, n, n) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"turn_context","payload":{{"turn_id":"t{}","cwd":"/w/proj","model":"gpt-5","effort":"medium","summary":"{}"}}}})",
                         at, n, n, std::string(1500, 's')) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"Refactor part {} of the handler. {}"}}]}}}})",
                         at, n, n, std::string(300, 'p')) + "\n";
    // The arguments are a JSON string that itself holds JSON. The raw literal keeps the
    // backslashes, so the inner quotes arrive escaped in the file. The matching output below
    // carries the same call id.
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"rg handler src\"}}","call_id":"call_{}"}}}})",
                         at, n, n) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"token_usage_record","payload":{{"usage":{{"total_tokens":1234}}}}}})", at, n) + "\n";
    // This line makes up most of the turn's roughly 65 kB.
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"{}"}}}})",
                         at, n, n, std::string(60'000, 'o')) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":1000,"output_tokens":200}}}}}}}})",
                         at, n) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"Done with part {}. {}"}}]}}}})",
                         at, n, n, std::string(2000, 'a')) + "\n";
    block += fmt::format(R"({{"timestamp":"{}","ordinal":{},"type":"event_msg","payload":{{"type":"task_complete","turn_id":"t{}"}}}})",
                         at, n, n) + "\n";
    return block;
}

// The sessions folder, written once per process.
const fs::path& sessions_dir() {
    // The initializer runs on the first call only; later calls return the same folder. It starts
    // by removing what an earlier run left, so old rollouts cannot add to the session count.
    static const fs::path dir = [] {
        const fs::path root = fs::temp_directory_path() / "orvane-codex-bench";
        const fs::path sessions = root / "sessions";
        const std::time_t t = Clock::to_time_t(Clock::now());
        std::tm local{};
        ::localtime_r(&t, &local);
        // The day folder follows the local date at the time of the run, while names and timestamps
        // inside stay fixed. tm_year counts from 1900 and tm_mon from 0, so 126 and 4 become
        // 2026/05.
        const fs::path day = sessions / fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                                    local.tm_mday);
        fs::remove_all(root);
        fs::create_directories(day);
        for (int i = 0; i < ROLLOUTS; ++i) {
            std::ofstream out(day / fmt::format("rollout-2026-05-01T10-00-00-{}.jsonl", thread_id(i)), std::ios::binary);
            std::size_t written = 0;
            // The first line carries 20,000 bytes of instructions, so even the record that
            // identifies the thread is a long one. It counts towards the rollout's size.
            const std::string meta =
                fmt::format(R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}","cwd":"/w/proj{}","originator":"codex_exec","source":"exec","base_instructions":{{"text":"{}"}}}}}})",
                            stamp(0), thread_id(i), stamp(0), i, std::string(20'000, 'b')) + "\n";
            out << meta;
            written += meta.size();
            for (int n = 1; written < ROLLOUT_BYTES; ++n) {
                const std::string block = turn(n);
                out << block;
                written += block.size();
            }
        }
        return sessions;
    }();
    return dir;
}

// Totals the rollouts' sizes for the throughput figure. Calling it also generates the folder if
// needed, which keeps that work out of the cold benchmark's timed loop.
std::uint64_t folder_bytes() {
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(sessions_dir())) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    return bytes;
}

void BM_CodexColdPass(benchmark::State& state) {
    const auto bytes = folder_bytes();
    for (auto _ : state) {
        // Built inside the loop, so nothing learned in one iteration helps the next, and building
        // and destroying the source are part of the measured time.
        CodexSessionSource source(sessions_dir(), nullptr, false, false);
        // One reading of the clock serves both arguments, so the pass works with a single instant.
        const auto now = Clock::now();
        auto detected = source.detect_at_with_clock(now, now);
        // An empty result is caught before it is dereferenced. A pass that lists too few sessions
        // becomes an error instead of a fast time.
        if (!detected || detected->sessions.size() != ROLLOUTS) state.SkipWithError("not every rollout was listed");
        benchmark::DoNotOptimize(detected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_CodexColdPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexWarmPass(benchmark::State& state) {
    // Lives outside the loop so its cache survives between iterations. The first pass below fills
    // that cache untimed; without it, the first iteration would pay for reading every rollout.
    CodexSessionSource source(sessions_dir(), nullptr, false, false);
    const auto first = Clock::now();
    (void)source.detect_at_with_clock(first, first);
    for (auto _ : state) {
        // Time moves on between iterations while the files stay the same, as it does between two
        // polls.
        const auto now = Clock::now();
        auto detected = source.detect_at_with_clock(now, now);
        if (!detected || detected->sessions.size() != ROLLOUTS) state.SkipWithError("not every rollout was listed");
        benchmark::DoNotOptimize(detected);
    }
}
BENCHMARK(BM_CodexWarmPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
