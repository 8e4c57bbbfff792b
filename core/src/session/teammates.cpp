/*
 * Turns a teammate's link into a JSON object, leaving the agentType key out rather than null when
 * unset.
 */
#include "session/teammates.hpp"

namespace orvane::session::teammates {

nlohmann::json TeammateLink::serialize() const {
    nlohmann::json j = nlohmann::json::object();
    j["agentName"] = agent_name;
    j["teamName"] = team_name;
    j["leadSessionId"] = lead_session_id;
    if (agent_type) {
        j["agentType"] = *agent_type;
    }
    return j;
}

}  // namespace orvane::session::teammates
