// One whole detection pass, as `orvane list` runs it, over a generated home folder: 50 live
// Claude Code processes (renamed copies of /bin/sleep, each in its own working folder with a
// registry record) and 50 transcripts of 40 MB, 2 GB in all. The legacy backend is chosen
// through ORVANE_DETECTOR_BACKEND, so no `claude` runs.
//
// A `list` starts with empty process-wide caches, so the cold figures come from a forked child
// per iteration; its peak memory is the resident high-water mark of the pass (reset through
// /proc/self/clear_refs just before it). The warm figure is what `watch` pays per poll.

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "session/actions.hpp"
#include "support/debug_log.hpp"
#include "session/backend.hpp"
#include "claude/detector.hpp"
#include "session/enrichment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::session;

constexpr int SESSIONS = 50;
constexpr std::size_t TRANSCRIPT_BYTES = 40u << 20;

std::string session_id(int i) { return fmt::format("8c5c2f0e-1d2b-4c1a-9b7e-{:012d}", i); }

// One block of lines of the kinds a real transcript holds.
std::string transcript_block(const std::string& id, const std::string& cwd) {
    const std::string base = fmt::format(
        R"("parentUuid":"0b6f2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","isSidechain":false,"userType":"external","cwd":"{}","sessionId":"{}","version":"2.1.346","gitBranch":"main","timestamp":"2026-05-01T10:11:12.345Z")",
        cwd, id);
    const std::string prose(420, 'p');
    std::string block;
    block += "{" + base + R"(,"type":"user","message":{"role":"user","content":"Please refactor the request handler. )" +
             prose + R"("},"uuid":"11111111-2222-4333-8444-555555555555"})" + "\n";
    block += "{" + base + R"(,"message":{"id":"msg_01A","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"thinking","thinking":")" +
             std::string(600, 't') + R"(","signature":"c2ln"}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1234,"output_tokens":321}},"type":"assistant","uuid":"22222222-2222-4333-8444-555555555555"})" + "\n";
    block += "{" + base + R"(,"message":{"id":"msg_01A","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"tool_use","id":"toolu_01XYZ","name":"Edit","input":{"file_path":"/src/handler.ts","old_string":")" +
             std::string(700, 'o') + R"(","new_string":")" + std::string(800, 'n') +
             R"("}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1234,"output_tokens":321}},"type":"assistant","uuid":"33333333-2222-4333-8444-555555555555"})" + "\n";
    block += "{" + base + R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01XYZ","type":"tool_result","content":")" +
             std::string(2500, 'r') + R"("}]},"uuid":"44444444-2222-4333-8444-555555555555"})" + "\n";
    block += "{" + base + R"(,"message":{"id":"msg_01B","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":"The handler now maps each error to its status code. )" +
             prose + R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":99,"output_tokens":512}},"type":"assistant","uuid":"55555555-2222-4333-8444-555555555555"})" + "\n";
    block += R"({"type":"system","subtype":"turn_duration","durationMs":51234,)" + base + "}\n";
    return block;
}

void write_transcript(const fs::path& path, const std::string& id, const std::string& cwd) {
    const std::string block = transcript_block(id, cwd);
    std::string chunk;
    while (chunk.size() < (4u << 20)) chunk += block;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < TRANSCRIPT_BYTES; written += chunk.size()) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out << R"({"type":"ai-title","aiTitle":"Refactor the handler","sessionId":")" << id << "\"}\n";
    if (!out) throw std::runtime_error("write failed: " + path.string());
}

// The generated home and its live processes, made once and removed at exit.
class World {
public:
    World() {
        std::string pattern = (fs::temp_directory_path() / "orvane-pass-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        home_ = fs::canonical(pattern);
        const fs::path program = home_ / "bin" / "claude";
        fs::create_directories(program.parent_path());
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_all);

        std::vector<fs::path> transcripts;
        for (int i = 0; i < SESSIONS; ++i) {
            const fs::path cwd = home_ / "work" / fmt::format("project-{}", i);
            fs::create_directories(cwd);
            const fs::path folder = home_ / ".claude" / "projects" / claude::detector::encode_path_for_matching(cwd);
            fs::create_directories(folder);
            transcripts.push_back(folder / (session_id(i) + ".jsonl"));
            write_transcript(transcripts.back(), session_id(i), cwd.string());
            pids_.push_back(start(program, cwd));
        }
        const auto now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        fs::create_directories(home_ / ".claude" / "sessions");
        for (int i = 0; i < SESSIONS; ++i) {
            std::ofstream(home_ / ".claude" / "sessions" / fmt::format("{}.json", pids_[static_cast<std::size_t>(i)]))
                << fmt::format(R"({{"sessionId":"{}","startedAt":{}}})", session_id(i), now_ms);
            ::utimes(transcripts[static_cast<std::size_t>(i)].c_str(), nullptr);
        }
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("ORVANE_DETECTOR_BACKEND", "legacy", 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        orvane::support::debug_log::QUIET_MODE = true;
    }

    ~World() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    const std::vector<pid_t>& pids() const { return pids_; }

private:
    static pid_t start(const fs::path& program, const fs::path& cwd) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execl(program.c_str(), "claude", "900", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    fs::path home_;
    std::vector<pid_t> pids_;
};

World& world() {
    static World w;
    return w;
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

struct Measure {
    double seconds = 0;
    double peak_mb = 0;       // high-water mark of the whole process during the pass
    double pass_mb = 0;       // that mark above the resident size before the pass
    double sessions = 0;
};

// Runs `body` once in a forked child with empty process-wide caches.
template <class Body>
Measure in_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kb("VmRSS:");
        const auto started = std::chrono::steady_clock::now();
        const std::size_t sessions = body();
        Measure m;
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long peak = status_kb("VmHWM:");
        m.peak_mb = static_cast<double>(peak) / 1024.0;
        m.pass_mb = static_cast<double>(peak - before) / 1024.0;
        m.sessions = static_cast<double>(sessions);
        [[maybe_unused]] const auto n = ::write(fds[1], &m, sizeof m);
        ::_exit(0);
    }
    ::close(fds[1]);
    Measure m;
    const auto got = ::read(fds[0], &m, sizeof m);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof m)) throw std::runtime_error("child failed");
    return m;
}

void report(benchmark::State& state, const Measure& m) {
    state.SetIterationTime(m.seconds);
    state.counters["peak_MB"] = m.peak_mb;
    state.counters["pass_MB"] = m.pass_mb;
    state.counters["sessions"] = m.sessions;
}

// The pass as `orvane list` runs it.
void BM_DetectionPassCold(benchmark::State& state) {
    world();
    for (auto _ : state) {
        report(state, in_child([] {
                   auto pass = enrichment::detect_and_enrich_sessions();
                   return pass ? pass->first.size() : 0;
               }));
    }
}
BENCHMARK(BM_DetectionPassCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same pass without the open-target search, which runs `ps` for every step up each live
// session's process chain: what reading 2 GB of transcripts costs on its own.
void BM_DetectionPassColdWithoutOpenTarget(benchmark::State& state) {
    world();
    for (auto _ : state) {
        report(state, in_child([] {
                   auto source = claude::detector::LegacySessionSource::create();
                   auto detected = source->detect();
                   for (auto& session : detected->sessions) session.can_open = false;
                   auto enriched =
                       enrichment::enrich_detected_sessions(std::move(detected->sessions), detected->diagnostics);
                   return enriched.first.size();
               }));
    }
}
BENCHMARK(BM_DetectionPassColdWithoutOpenTarget)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The open-target search alone, for the 50 live sessions.
void BM_OpenTargets(benchmark::State& state) {
    const auto& pids = world().pids();
    for (auto _ : state) {
        for (pid_t pid : pids) benchmark::DoNotOptimize(orvane::session::actions::session_open_target(static_cast<std::uint32_t>(pid), true));
    }
}
BENCHMARK(BM_OpenTargets)->Unit(benchmark::kMillisecond)->Iterations(1);

// A later pass in the same process (as `watch` polls), with warm caches.
void BM_DetectionPassWarm(benchmark::State& state) {
    world();
    benchmark::DoNotOptimize(enrichment::detect_and_enrich_sessions());
    for (auto _ : state) {
        auto pass = enrichment::detect_and_enrich_sessions();
        state.counters["sessions"] = pass ? static_cast<double>(pass->first.size()) : 0;
    }
}
BENCHMARK(BM_DetectionPassWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

// A later pass without the open-target search: the transcript work `watch` pays per poll.
void BM_DetectionPassWarmWithoutOpenTarget(benchmark::State& state) {
    world();
    const auto pass = [] {
        auto source = claude::detector::LegacySessionSource::create();
        auto detected = source->detect();
        for (auto& session : detected->sessions) session.can_open = false;
        return enrichment::enrich_detected_sessions(std::move(detected->sessions), detected->diagnostics);
    };
    benchmark::DoNotOptimize(pass());
    for (auto _ : state) {
        state.counters["sessions"] = static_cast<double>(pass().first.size());
    }
}
BENCHMARK(BM_DetectionPassWarmWithoutOpenTarget)->Unit(benchmark::kMillisecond)->Iterations(20);

// The automatic backend choice: `claude --version` and `claude agents --json`, here a shell
// script that answers at once, so the figure is the watcher's own cost of two runs.
void BM_BackendProbe(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("orvane-probe-bench-{}", ::getpid());
    fs::create_directories(dir);
    {
        std::ofstream script(dir / "claude");
        script << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '2.1.346 (Claude Code)'; else echo '[]'; fi\n";
    }
    fs::permissions(dir / "claude", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(probe_claude_supports_agents_json());
    }
    ::setenv("PATH", saved.c_str(), 1);
    fs::remove_all(dir);
}
BENCHMARK(BM_BackendProbe)->Unit(benchmark::kMillisecond);

}  // namespace
