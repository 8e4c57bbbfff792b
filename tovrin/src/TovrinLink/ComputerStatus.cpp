/*
 * Writes the computer's status as JSON and reads it back under the same member names, so a name
 * changed on one side must change on the other. Optional values are left out when absent, and the
 * reader then keeps them empty. Mode texts are carried as they are, without a check against the
 * known modes.
 */
#include "TovrinLink/ComputerStatus.hpp"

#include "TovrinModel/RecordCoding.hpp"

namespace tovrin {

using linkjson::Json;

Json toJson(const RemoteRuleSet& ruleSet)
{
    Json json = Json::object();
    json["id"] = ruleSet.id.uuidString();
    json["name"] = ruleSet.name;
    return json;
}

Json toJson(const ComputerStatus& status)
{
    Json json = Json::object();
    json["awake"] = status.awake;
    json["holding"] = status.holding;
    json["duration"] = status.duration;
    json["agents"] = status.agents;
    // Tests whether a value is present, not the value itself, so a known false is still written.
    if (status.agentIdle) json["agentIdle"] = *status.agentIdle;
    json["wifi"] = status.wifi;
    if (status.ssid) json["ssid"] = *status.ssid;
    if (status.set) json["set"] = status.set->uuidString();
    Json sets = Json::array();
    for (const auto& set : status.sets) sets.push_back(toJson(set));
    // Written even when the list is empty, because the reader requires the member.
    json["sets"] = std::move(sets);
    json["tailscale"] = status.tailscale;
    json["vpn"] = status.vpn;
    json["sampled"] = coding::encodeDate(status.sampled);
    return json;
}

RemoteRuleSet remoteRuleSetFromJson(linkjson::Element value)
{
    const auto object = linkjson::object(value, "rule set");
    return RemoteRuleSet{linkjson::uuid(linkjson::requiredMember(object, "id")),
                         linkjson::string(linkjson::requiredMember(object, "name"))};
}

ComputerStatus macStatusFromJson(linkjson::Element value)
{
    using namespace linkjson;
    const auto object = linkjson::object(value, "status");
    // The status cannot be made without its sample time, so that member is read first; the
    // defaults of the other required members are then overwritten below.
    ComputerStatus status(date(requiredMember(object, "sampled")));
    status.awake = string(requiredMember(object, "awake"));
    status.holding = boolean(requiredMember(object, "holding"));
    status.duration = string(requiredMember(object, "duration"));
    status.agents = stringList(requiredMember(object, "agents"));
    if (const auto idle = optionalMember(object, "agentIdle")) status.agentIdle = boolean(*idle);
    status.wifi = string(requiredMember(object, "wifi"));
    if (const auto ssid = optionalMember(object, "ssid")) status.ssid = string(*ssid);
    if (const auto set = optionalMember(object, "set")) status.set = uuid(*set);
    simdjson::dom::array sets;
    // get() returns an error code, where nonzero means failure, so the throw happens when the
    // member is not an array.
    if (requiredMember(object, "sets").get_array().get(sets)) throw DecodeError("sets is not a list");
    // One bad entry throws and so fails the whole status; good ones keep their order.
    for (const Element entry : sets) status.sets.push_back(remoteRuleSetFromJson(entry));
    status.tailscale = string(requiredMember(object, "tailscale"));
    status.vpn = string(requiredMember(object, "vpn"));
    return status;
}

}  // namespace tovrin
