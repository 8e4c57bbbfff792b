#pragma once
// The commands the phone can send. Payloads travel as text (a ruleSet as a
// UUID): the computer parses them when it runs the command, so a command with
// any payload text still reads.

#include <string>

#include "TovrinModel/Uuid.hpp"
#include "TovrinLink/LinkJson.hpp"

namespace tovrin {

class RemoteCommand {
public:
    enum class Kind { read, wake, duration, wifi, ruleSet, tailscale };

    static RemoteCommand read() { return RemoteCommand(Kind::read, {}, {}); }
    static RemoteCommand wake(std::string mode) { return RemoteCommand(Kind::wake, std::move(mode), {}); }
    static RemoteCommand duration(std::string duration) { return RemoteCommand(Kind::duration, std::move(duration), {}); }
    static RemoteCommand wifi(std::string mode) { return RemoteCommand(Kind::wifi, std::move(mode), {}); }
    static RemoteCommand ruleSet(Uuid id) { return RemoteCommand(Kind::ruleSet, {}, id); }
    static RemoteCommand tailscale(std::string mode) { return RemoteCommand(Kind::tailscale, std::move(mode), {}); }

    Kind kind() const { return kind_; }
    // The payload of wake, duration, wifi and tailscale; empty otherwise.
    const std::string& text() const { return text_; }
    // The payload of ruleSet; nil otherwise.
    const Uuid& ruleSetID() const { return ruleSetID_; }

    // Same case, equal payloads.
    friend bool operator==(const RemoteCommand&, const RemoteCommand&) = default;

private:
    RemoteCommand(Kind kind, std::string text, Uuid id) : kind_(kind), text_(std::move(text)), ruleSetID_(id) {}
    Kind kind_;
    std::string text_;
    Uuid ruleSetID_;
};

linkjson::Json toJson(const RemoteCommand& command);
// Throws linkjson::DecodeError.
RemoteCommand remoteCommandFromJson(linkjson::Element value);

}  // namespace tovrin
