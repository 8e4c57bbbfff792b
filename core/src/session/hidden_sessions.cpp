/*
 * Supplies the JSON text that to_json stores for a reason.
 */
#include "session/hidden_sessions.hpp"

namespace orvane::session::hidden_sessions {

std::string_view json_name(HiddenReason reason) {
    switch (reason) {
        case HiddenReason::ChildSessionMarker:
            return "childSessionMarker";
    }
    // Reached only when the value matches no enumerator, such as a cast integer.
    return "childSessionMarker";
}

}  // namespace orvane::session::hidden_sessions
