// One record into a full Wi-Fi activity log: the entry, the cut to 200, the
// encoding of the whole list and the atomic rewrite of the defaults file,
// against the same record into defaults held in memory (encoding alone).
// Counters: the stored list's bytes and the defaults file's bytes.

#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace tovrin;

// What the engine ordinarily writes.
constexpr std::array<std::pair<const char*, const char*>, 8> ordinary = {{
    {"Visible rule networks", "Office-5G, Office, Guest"},
    {"Rule matched", "Office rule → Office-5G"},
    {"Connection attempt", "Office-5G"},
    {"Connection confirmed", "Office-5G"},
    {"Current connection", "Office-5G"},
    {"Scene entered", "Office"},
    {"Tailscale", "Connected to tailnet example.ts.net"},
    {"Connection failed", "Office-5G · macOS rejected the connection (4)"},
}};

void fill(WiFiActivityLog& log)
{
    for (std::size_t i = 0; log.entries().size() < WiFiActivityLog::capacity; ++i) {
        const auto& [event, detail] = ordinary[i % ordinary.size()];
        log.record(event, detail);
    }
}

void recordIntoFullLog(benchmark::State& state, std::shared_ptr<UserDefaults> defaults)
{
    WiFiActivityLog log(defaults, std::make_shared<CapturingSystemLog>());
    fill(log);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [event, detail] = ordinary[i++ % ordinary.size()];
        log.record(event, detail);
    }
    state.counters["stored_bytes"] = static_cast<double>(defaults->dataValue(WiFiActivityLog::key)->size());
    state.counters["entries"] = static_cast<double>(log.entries().size());
}

void BM_RecordFullLog_DefaultsFile(benchmark::State& state)
{
    char folderTemplate[] = "/tmp/tovrin-log-bench-XXXXXX";
    const std::filesystem::path folder = mkdtemp(folderTemplate);
    const auto file = folder / "defaults.json";
    recordIntoFullLog(state, std::make_shared<JsonFileUserDefaults>(file));
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordFullLog_DefaultsFile)->Unit(benchmark::kMicrosecond);

void BM_RecordFullLog_InMemory(benchmark::State& state)
{
    recordIntoFullLog(state, std::make_shared<InMemoryUserDefaults>());
}
BENCHMARK(BM_RecordFullLog_InMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
