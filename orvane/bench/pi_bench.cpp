// The Pi source's pass over live transcripts, and its process probe.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pi/liveness.hpp"
#include "pi/provider.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::pi::NoPiProcessProbe;
using orvane::pi::PiSessionSource;
using orvane::pi::SystemPiProcessProbe;

// A folder of `count` transcripts of about `bytes` each, shaped like Pi's: prompts, assistant
// replies with usage and tool calls, tool results with output. Removed when dropped.
class PiHome {
public:
    PiHome(int count, std::size_t bytes) {
        std::string pattern = (fs::temp_directory_path() / "orvane-pi-bench-XXXXXX").string();
        root_ = fs::path(::mkdtemp(pattern.data())) / ".pi/agent/sessions";
        const std::string user =
            R"({"type":"message","id":"14878f36","parentId":"26d88aa1","timestamp":"2026-12-13T12:49:46.715Z","message":{"role":"user","content":[{"type":"text","text":"Please look at the failing test in src/parser and fix the off-by-one error you find there."}],"timestamp":1797166186713}})";
        const std::string assistant =
            R"({"type":"message","id":"0c6de9c0","parentId":"4a238404","timestamp":"2026-12-13T12:49:54.416Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"The test fails at the boundary; I should read the parser first.","thinkingSignature":"reasoning_content"},{"type":"text","text":"I will run the tests first."},{"type":"toolCall","id":"call_258e2a77c6f7468f9c4a6e89","name":"bash","arguments":{"command":"make test 2>&1 | tail -40"}}],"api":"openai-completions","provider":"fake","model":"fake-chat","usage":{"input":100,"output":7,"cacheRead":20,"cacheWrite":0,"totalTokens":127,"cost":{"input":0.0003,"output":0.000105,"cacheRead":0.000006,"cacheWrite":0,"total":0.000411}},"stopReason":"toolUse","timestamp":1797166194349,"responseId":"chatcmpl-08eec6e8b1d1480ab2b19c2a"}})";
        const std::string result =
            R"({"type":"message","id":"1bc3b40e","parentId":"0c6de9c0","timestamp":"2026-12-13T12:49:54.485Z","message":{"role":"toolResult","toolCallId":"call_258e2a77c6f7468f9c4a6e89","toolName":"bash","content":[{"type":"text","text":")" +
            std::string(1500, 'o') + R"("}],"isError":false,"timestamp":1797166194485}})";
        for (int n = 0; n < count; ++n) {
            const auto dir = root_ / ("--work-project-" + std::to_string(n) + "--");
            fs::create_directories(dir);
            std::ofstream out(dir / ("2026-12-13T12-49-54-250Z_session-" + std::to_string(n) + ".jsonl"));
            out << R"({"type":"session","version":3,"id":"x","timestamp":"2026-12-13T12:49:54.250Z","cwd":"/work/project-)"
                << n << "\"}\n";
            std::size_t written = 0;
            while (written < bytes) {
                out << user << '\n' << assistant << '\n' << result << '\n';
                written += user.size() + assistant.size() + result.size() + 3;
            }
        }
    }
    ~PiHome() {
        std::error_code ec;
        fs::remove_all(root_.parent_path().parent_path().parent_path(), ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// A pass over unchanged transcripts: every summary comes from the cache. The process probe is
// left out here (it has its own benchmark below).
void BM_PiWarmPass(benchmark::State& state) {
    const PiHome home(20, 5 << 20);
    PiSessionSource source(home.root(), std::make_unique<NoPiProcessProbe>());
    benchmark::DoNotOptimize(source.detect());
    for (auto _ : state) {
        auto found = source.detect();
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_PiWarmPass)->Unit(benchmark::kMillisecond);

// The first pass of a new process (what each `orvane list` pays): every transcript summarised.
void BM_PiColdPass(benchmark::State& state) {
    const PiHome home(20, 5 << 20);
    for (auto _ : state) {
        PiSessionSource source(home.root(), std::make_unique<NoPiProcessProbe>());
        auto found = source.detect();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 20 * (5 << 20));
}
BENCHMARK(BM_PiColdPass)->Unit(benchmark::kMillisecond);

// The probe over a table of at least `range(0)` processes, with the reader kept between scans.
void BM_PiProcessProbe(benchmark::State& state) {
    std::vector<orvane::support::child::Child> extra;
    orvane::support::child::Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"600"};
    for (auto have = orvane::support::process::list_pids().size(); have < static_cast<std::size_t>(state.range(0));
         ++have) {
        auto child = orvane::support::child::Child::spawn(sleeper);
        if (!child) break;
        extra.push_back(std::move(*child));
    }
    SystemPiProcessProbe probe;
    for (auto _ : state) {
        auto map = probe.scan();
        benchmark::DoNotOptimize(map);
    }
    state.counters["processes"] = static_cast<double>(orvane::support::process::list_pids().size());
}
BENCHMARK(BM_PiProcessProbe)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
