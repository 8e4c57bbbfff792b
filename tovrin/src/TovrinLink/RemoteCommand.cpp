/*
 * Converts commands to their JSON envelope and back. Both directions share one table of case
 * names, indexed by the numeric value of the command's kind, and keep a payload under "_0" in the
 * inner object.
 */
#include "TovrinLink/RemoteCommand.hpp"

#include <array>

namespace tovrin {

namespace {

// The order must follow RemoteCommand::Kind, since both functions cast between index and
// enumerator: ruleSet has the value 4 and so takes the name at index 4.
constexpr std::array<std::string_view, 6> caseNames{"read", "wake", "duration", "wifi", "ruleSet", "tailscale"};

}  // namespace

linkjson::Json toJson(const RemoteCommand& command)
{
    using Json = linkjson::Json;
    const auto name = caseNames[static_cast<std::size_t>(command.kind())];
    Json inner = Json::object();
    switch (command.kind()) {
    case RemoteCommand::Kind::read:
        break;
    case RemoteCommand::Kind::ruleSet:
        inner["_0"] = command.ruleSetID().uuidString();
        break;
    // The remaining kinds carry text; a new kind without text needs its own case, or it is written
    // with an empty "_0".
    default:
        inner["_0"] = command.text();
        break;
    }
    return linkjson::envelope(name, std::move(inner));
}

RemoteCommand remoteCommandFromJson(linkjson::Element value)
{
    const auto object = linkjson::object(value, "command");
    const auto found = linkjson::caseEnvelope(object, caseNames);
    const auto kind = static_cast<RemoteCommand::Kind>(found.index);
    switch (kind) {
    case RemoteCommand::Kind::read:
        return RemoteCommand::read();
    case RemoteCommand::Kind::ruleSet:
        return RemoteCommand::ruleSet(linkjson::uuid(linkjson::requiredMember(found.inner, "_0")));
    case RemoteCommand::Kind::wake:
        return RemoteCommand::wake(linkjson::string(linkjson::requiredMember(found.inner, "_0")));
    case RemoteCommand::Kind::duration:
        return RemoteCommand::duration(linkjson::string(linkjson::requiredMember(found.inner, "_0")));
    case RemoteCommand::Kind::wifi:
        return RemoteCommand::wifi(linkjson::string(linkjson::requiredMember(found.inner, "_0")));
    case RemoteCommand::Kind::tailscale:
        return RemoteCommand::tailscale(linkjson::string(linkjson::requiredMember(found.inner, "_0")));
    }
    // Reached only when the index matches none of the enumerators.
    throw linkjson::DecodeError("unknown command");
}

}  // namespace tovrin
