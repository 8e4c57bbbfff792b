#pragma once
// OpenCode sessions, asked of the configured local OpenCode server.

#include <memory>
#include <vector>

#include "session/source.hpp"
#include "opencode/connection.hpp"
#include "opencode/conversation.hpp"

namespace orvane::opencode {

// A discovery pass running on its own worker while the caller does other work. Joined, never
// detached: `join` (or the destructor) waits for the worker, which its budget bounds to 10 s.
class PendingDetection {
public:
    PendingDetection();
    PendingDetection(PendingDetection&&) noexcept;
    PendingDetection& operator=(PendingDetection&&) noexcept;
    ~PendingDetection();

    // The sessions found; empty when no server is configured or the pass failed.
    std::vector<session::source::DetectedSession> join();

private:
    friend PendingDetection start_detection();
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

// Starts a pass; without a configured server nothing starts and `join` gives no sessions.
PendingDetection start_detection();

// The sessions of the configured server, each carrying its summary, with `official_name` equal
// to `session_name`. Empty when no server is configured or it cannot be reached. Never fails.
std::vector<session::source::DetectedSession> detect_once();

}  // namespace orvane::opencode
