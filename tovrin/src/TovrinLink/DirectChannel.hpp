#pragma once
// The direct peer-to-peer channel a pipe may switch to. The pipe starts it for
// one link session, hands it the other side's signalling texts and the sealed
// frames to send (as Base64 text), and hears back through three callbacks.
// The WebRTC channel lives in its own library (TovrinDirectChannel), which the
// program installs at start-up; until then, and in builds without it, the
// unavailable one below keeps every link on the relay.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "TovrinLink/Base64.hpp"

namespace tovrin {

class DirectChannel {
public:
    virtual ~DirectChannel() = default;

    // A signalling text for the other side (offer, answer, candidate).
    std::function<void(const std::string&)> onSignal;
    // One sealed frame that arrived, decoded from Base64.
    std::function<void(const Bytes&)> onPacket;
    // true when the channel opened, false when it closed.
    std::function<void(bool)> onState;

    // `offer`: this side makes the offer; `host`: the relay's host, whose STUN
    // service the channel uses.
    virtual void start(bool offer, const std::string& host) = 0;
    // "signal" with a text from the other side, or "send" with Base64 of a frame.
    virtual void call(std::string_view operation, const std::string& text) = 0;
    virtual void stop() = 0;
};

using DirectChannelFactory = std::function<std::unique_ptr<DirectChannel>()>;

// A channel that never opens: the link stays on the relay.
class UnavailableDirectChannel final : public DirectChannel {
public:
    void start(bool, const std::string&) override {}
    void call(std::string_view, const std::string&) override {}
    void stop() override {}
};

// The channels the application's pipes get (PhoneLinkHost::Environment::application()):
// none, i.e. unavailable ones, until the program installs its own.
void setApplicationDirectChannels(DirectChannelFactory factory);
DirectChannelFactory applicationDirectChannels();

}  // namespace tovrin
