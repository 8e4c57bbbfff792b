#pragma once
// What the OpenCode server said of one session, carried by its detected session.

#include <cstdint>
#include <optional>
#include <string>

#include "session/status.hpp"

namespace orvane::opencode {

struct OpenCodeSummary {
    // The session's last update as RFC 3339; empty when unknown.
    std::string updated_at;
    // The status the server reports; the provider decides it, not a transcript.
    session::SessionStatus status = session::SessionStatus::Connecting;
    // Why the status is what it is, shown as the session's latest message; empty while the
    // session works or waits for input.
    std::string reason;

    bool operator==(const OpenCodeSummary&) const = default;
};

}  // namespace orvane::opencode
