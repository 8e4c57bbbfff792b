/*
 * Runs a batch of jobs on the calling thread and up to `workers` - 1 others, which draw indices
 * from one shared counter until it passes the count. The counter lives on the caller's stack, so
 * the threads must be joined before the function returns.
 */
#include "history/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "support/debug_log.hpp"

namespace orvane::history {

namespace {

// The processors this process may run on (taskset and cgroups narrow them), at least one.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail on a machine with more processors than cpu_set_t holds;
    // hardware_concurrency then answers, and may itself say 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t workers) {
    if (count == 0) return;
    if (workers == 0) workers = usable_cpus();
    workers = std::min(workers, count);
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        // Relaxed order is enough: fetch_add alone makes each index unique, and the joins make the
        // jobs' writes visible to the caller.
        for (auto i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            work(i);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(drain);
        } catch (const std::system_error& e) {
            support::debug_log::debug_log(support::LogLevel::Warning,
                                          std::string("search worker not started: ") + e.what());
            break;
        }
    }
    drain();
    for (auto& thread : threads) thread.join();
}

}  // namespace orvane::history
