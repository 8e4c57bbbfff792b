/*
 * Stamps each message with the current time, writes it out through log_line unless quiet, and then
 * keeps it in a ring guarded by a mutex. Quiet mode silences the written line, not the ring.
 */
#include "support/debug_log.hpp"

#include <deque>
#include <mutex>

#include "support/log_line.hpp"
#include "support/time.hpp"

namespace orvane::support::debug_log {

std::atomic<bool> QUIET_MODE{false};

namespace {

struct Ring {
    std::mutex mutex;
    std::deque<LogEntry> entries;
};

Ring& ring() {
    // Never destroyed: a thread may still log while the process ends.
    static auto* r = new Ring;
    return *r;
}

}  // namespace

void debug_log(LogLevel level, std::string_view message) {
    LogEntry entry{support::time::format_rfc3339(support::time::now()), level, std::string(message)};
    if (!QUIET_MODE.load(std::memory_order_relaxed)) {
        log_line::write(level, "orvane", message);
    }
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    // Room is made before adding, so the 501st entry pushes out the oldest and the size stays at
    // 500.
    if (r.entries.size() >= LOG_CAPACITY) r.entries.pop_front();
    r.entries.push_back(std::move(entry));
}

std::vector<LogEntry> entries() {
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    return {r.entries.begin(), r.entries.end()};
}

}  // namespace orvane::support::debug_log
