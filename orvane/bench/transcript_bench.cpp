// Transcript readers on generated transcripts of Claude Code's shape: the tail read that every
// `orvane list` does per live session (should not grow with the file), the full title scan and
// message count (throughput), and the strict record reader per line.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "support/cache.hpp"
#include "claude/enrichment_caches.hpp"
#include "support/incremental.hpp"
#include "claude/parser.hpp"

namespace {

using namespace orvane;

// Lines of the kinds a real transcript holds, in a repeating mix.
std::vector<std::string> sample_lines() {
    // Fields shared by six of the seven records, kept without braces or outer commas; each line
    // that splices them in supplies its own.
    const std::string base =
        R"("parentUuid":"0b6f2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","isSidechain":false,"userType":"external","cwd":"/home/ann/projects/web-app","sessionId":"8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f","version":"2.1.346","gitBranch":"main","timestamp":"2026-05-01T10:11:12.345Z")";
    const std::string prose(420, 'p');
    std::vector<std::string> lines;
    lines.push_back(R"({)" + base + R"(,"type":"user","message":{"role":"user","content":"Please refactor the request handler so that errors are reported with their status codes and add tests for the new paths. )" +
                    prose + R"("},"uuid":"11111111-2222-4333-8444-555555555555"})");
    // This record and the next carry the same message id, as one reply split over two lines. The
    // message object comes before the record's own type here, so the first "type" in the line is
    // the message's, and a reader has to keep nesting levels apart to find the record kind.
    lines.push_back(R"({)" + base + R"(,"message":{"id":"msg_01ABCDEF","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"thinking","thinking":")" +
                    std::string(600, 't') + R"(","signature":"c2lnbmF0dXJl"}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1234,"cache_creation_input_tokens":456,"cache_read_input_tokens":78901,"output_tokens":321,"service_tier":"standard"}},"requestId":"req_011CAbc","type":"assistant","uuid":"22222222-2222-4333-8444-555555555555"})");
    lines.push_back(R"({)" + base + R"(,"message":{"id":"msg_01ABCDEF","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"tool_use","id":"toolu_01XYZ","name":"Edit","input":{"file_path":"/home/ann/projects/web-app/src/handler.ts","old_string":")" +
                    std::string(700, 'o') + R"(","new_string":")" + std::string(800, 'n') +
                    R"("}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1234,"output_tokens":321}},"type":"assistant","uuid":"33333333-2222-4333-8444-555555555555"})");
    // Answers the tool call above through the same tool id. It is the longest line of the mix,
    // with 2500 filler characters in the message and 1200 more in toolUseResult.
    lines.push_back(R"({)" + base + R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01XYZ","type":"tool_result","content":")" +
                    std::string(2500, 'r') + R"("}]},"uuid":"44444444-2222-4333-8444-555555555555","toolUseResult":{"stdout":")" +
                    std::string(1200, 's') + R"(","stderr":"","interrupted":false}})");
    lines.push_back(R"({)" + base + R"(,"message":{"id":"msg_01ABCDEG","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":"The handler now maps each error to its status code. )" +
                    prose + R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":99,"output_tokens":512}},"type":"assistant","uuid":"55555555-2222-4333-8444-555555555555"})");
    // The one record without the shared fields, so it has no sessionId or cwd.
    lines.push_back(R"({"type":"file-history-snapshot","messageId":"66666666-2222-4333-8444-555555555555","snapshot":{"messageId":"66666666","trackedFileBackups":{"src/handler.ts":{"backupFileName":"abc@v2","version":2,"backupTime":"2026-05-01T10:11:13.000Z"}},"timestamp":"2026-05-01T10:11:13.000Z"},"isSnapshotUpdate":false})");
    lines.push_back(R"({"type":"system","subtype":"turn_duration","durationMs":51234,)" + base + R"(,"uuid":"77777777-2222-4333-8444-555555555555"})");
    return lines;
}

// A transcript of about `bytes` bytes, written once per size and reused; a title every so often.
const std::filesystem::path& transcript(std::size_t bytes) {
    // Keyed by requested size, so benchmarks asking for the same size share one file. Map nodes do
    // not move, so a returned reference stays valid when another size is added.
    static std::map<std::size_t, std::filesystem::path> made;
    auto it = made.find(bytes);
    if (it != made.end()) return it->second;
    // The process id keeps simultaneous runs from writing over each other's files.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvane-transcript-bench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes) + ".jsonl");
    const std::vector<std::string> lines = sample_lines();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::size_t written = 0;
    // Whole lines are written until the total reaches the target, so the file ends on a complete
    // line and can run past the requested size. Binary mode keeps each newline at one byte, hence
    // the 1 added per line.
    for (std::size_t i = 0; written < bytes; ++i) {
        const std::string& line = lines[i % lines.size()];
        out << line << '\n';
        written += line.size() + 1;
        if (i % 5000 == 4999) {
            const std::string title = R"({"type":"ai-title","aiTitle":"Refactor the handler )" + std::to_string(i) +
                                      R"(","sessionId":"8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f"})";
            out << title << '\n';
            written += title.size() + 1;
        }
    }
    out.close();
    // Registered after the static map was built, so it runs before the map is destroyed. Each new
    // size registers it again and each run walks all paths; the error_code overload of remove lets
    // the repeats pass over files already deleted.
    std::atexit([] {
        for (const auto& [size, file] : made) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
    });
    return made.emplace(bytes, path).first->second;
}

// Decimal megabytes: Arg(50) asks for 50,000,000 bytes.
constexpr std::size_t MB = 1000 * 1000;

void BM_TailLines20(benchmark::State& state) {
    const auto& path = transcript(static_cast<std::size_t>(state.range(0)) * MB);
    for (auto _ : state) {
        // The open is timed together with the read, because the reader takes the file by move and
        // each pass needs a new one.
        auto file = support::cache::open_regular(path);
        auto lines = claude::parser::read_last_n_lines_from(std::move(*file), 20);
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_TailLines20)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_TailEntries20(benchmark::State& state) {
    const auto& path = transcript(static_cast<std::size_t>(state.range(0)) * MB);
    for (auto _ : state) {
        auto entries = claude::parser::parse_last_n_entries(path, 20);
        // Titles lie 5000 lines apart, so at most one of the last 20 lines is a title. Accepting
        // 19 entries leaves room for one line that gives none.
        if (!entries || entries->size() < 19) state.SkipWithError("tail read failed");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_TailEntries20)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_NativeTitleScan(benchmark::State& state) {
    const auto& path = transcript(static_cast<std::size_t>(state.range(0)) * MB);
    for (auto _ : state) {
        auto titles = claude::parser::native_titles_from(std::move(*support::cache::open_regular(path)));
        // A missing title counts as a failure, so the sizes given here must be large enough to
        // contain one; 1 would not be.
        if (!titles || !titles->ai_title) state.SkipWithError("title scan failed");
        benchmark::DoNotOptimize(titles);
    }
    // Uses the size on disk, since the file can run past the requested size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_NativeTitleScan)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_MessageCountFull(benchmark::State& state) {
    const auto& path = transcript(static_cast<std::size_t>(state.range(0)) * MB);
    for (auto _ : state) {
        auto file = support::cache::open_regular(path);
        // Each batch of lines is counted on its own and the lambda adds the partial counts into
        // the total.
        auto count = support::cache::build_from_line_batches<std::uint32_t>(
            *file, claude::enrichment::count_messages_in_lines, [](std::uint32_t a, std::uint32_t b) { return a + b; });
        if (!count || *count == 0) state.SkipWithError("count failed");
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_MessageCountFull)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

// The poll of an unchanged transcript through the process-wide cache.
void BM_MessageCountCachedUnchanged(benchmark::State& state) {
    const auto& path = transcript(static_cast<std::size_t>(state.range(0)) * MB);
    // Fills the cache before timing starts; otherwise the first timed pass would include counting
    // the whole transcript.
    claude::enrichment::count_messages_cached(path);
    for (auto _ : state) benchmark::DoNotOptimize(claude::enrichment::count_messages_cached(path));
}
BENCHMARK(BM_MessageCountCachedUnchanged)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_RecordReaderPerLine(benchmark::State& state) {
    const std::vector<std::string> lines = sample_lines();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // One iteration reads each of the seven lines once, from memory, so no file access is
        // timed; 10 iterations report 70 items.
        for (const std::string& line : lines) {
            auto entry = claude::parser::parse_session_entry(line);
            if (!entry) state.SkipWithError("a sample line did not read");
            benchmark::DoNotOptimize(entry);
            bytes += static_cast<std::int64_t>(line.size());
        }
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_RecordReaderPerLine);

}  // namespace
