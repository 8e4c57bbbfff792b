#pragma once
// The computer's guard against replayed and reordered requests: the one client
// and session it serves, and the highest request number taken in it.

#include <cstdint>

#include "TovrinModel/Uuid.hpp"

namespace tovrin {

class LinkSessionGate {
public:
    // Matches nobody: fresh random client and session.
    LinkSessionGate();

    // A new session for `client`, numbering from zero; also when the client is
    // the current one.
    void begin(const Uuid& client);

    // True when the request may run: same client and session, and a number
    // greater than any taken (unsigned). Records the number; false changes nothing.
    bool accept(const Uuid& client, const Uuid& session, std::uint64_t sequence);

    const Uuid& client() const { return client_; }
    const Uuid& session() const { return session_; }

private:
    Uuid client_;
    Uuid session_;
    std::uint64_t sequence_ = 0;
};

}  // namespace tovrin
