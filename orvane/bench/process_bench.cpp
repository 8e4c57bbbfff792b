// One full read of the process table, as the scans of a detection pass make it.

#include <benchmark/benchmark.h>

#include <vector>

#include "support/child.hpp"
#include "support/process.hpp"

namespace {

using orvane::support::child::Child;
using orvane::support::child::Command;
using orvane::support::process::ProcessTable;

// Extra sleeping processes so the table holds at least `target` entries; killed when dropped.
std::vector<Child> fill_table_to(std::size_t target) {
    std::vector<Child> extra;
    Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"600"};
    std::size_t have = orvane::support::process::list_pids().size();
    while (have < target) {
        auto child = Child::spawn(sleeper);
        if (!child) {
            break;
        }
        extra.push_back(std::move(*child));
        ++have;
    }
    return extra;
}

// What every scan reads of every process: its name (the scans filter on it) and start time;
// owners, arguments and folders are read only for the few processes whose name passes.
void BM_ProcessTableScan(benchmark::State& state) {
    const auto extra = fill_table_to(static_cast<std::size_t>(state.range(0)));
    std::size_t count = 0;
    for (auto _ : state) {
        ProcessTable table;
        table.refresh_all();
        for (auto& p : table.processes()) {
            benchmark::DoNotOptimize(p.name());
            benchmark::DoNotOptimize(p.start_secs());
        }
        count = table.size();
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessTableScan)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

// The same with the owner of every process (a second file per process).
void BM_ProcessTableWithOwners(benchmark::State& state) {
    const auto extra = fill_table_to(static_cast<std::size_t>(state.range(0)));
    std::size_t count = 0;
    for (auto _ : state) {
        ProcessTable table;
        table.refresh_all();
        for (auto& p : table.processes()) {
            benchmark::DoNotOptimize(p.name());
            benchmark::DoNotOptimize(p.start_secs());
            benchmark::DoNotOptimize(p.uid());
        }
        count = table.size();
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessTableWithOwners)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

// Everything the reader offers except the environment, for every process.
void BM_ProcessTableAllFacts(benchmark::State& state) {
    const auto extra = fill_table_to(static_cast<std::size_t>(state.range(0)));
    std::size_t count = 0;
    for (auto _ : state) {
        ProcessTable table;
        table.refresh_all();
        for (auto& p : table.processes()) {
            benchmark::DoNotOptimize(p.name());
            benchmark::DoNotOptimize(p.uid());
            benchmark::DoNotOptimize(p.start_secs());
            benchmark::DoNotOptimize(p.parent_pid());
            benchmark::DoNotOptimize(p.argv());
            benchmark::DoNotOptimize(p.exe());
            benchmark::DoNotOptimize(p.cwd());
        }
        count = table.size();
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessTableAllFacts)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
