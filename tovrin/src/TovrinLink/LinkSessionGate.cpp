/*
 * Admits requests by client, session and rising sequence number; begin starts a new session.
 */
#include "TovrinLink/LinkSessionGate.hpp"

namespace tovrin {

LinkSessionGate::LinkSessionGate() : client_(Uuid::random()), session_(Uuid::random()) {}

void LinkSessionGate::begin(const Uuid& client)
{
    client_ = client;
    session_ = Uuid::random();
    sequence_ = 0;
}

bool LinkSessionGate::accept(const Uuid& client, const Uuid& session, std::uint64_t sequence)
{
    // Numbers may skip but not return: after 5, 7 passes and 6 fails.
    if (client != client_ || session != session_ || sequence <= sequence_) return false;
    sequence_ = sequence;
    return true;
}

}  // namespace tovrin
