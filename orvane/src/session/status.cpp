/*
 * Turns a session status into its fixed name; Connecting leaves the switch and shares the last
 * return with any value that has no case.
 */
#include "session/status.hpp"

namespace orvane::session {

std::string_view json_name(SessionStatus status) {
    switch (status) {
        case SessionStatus::Working:
            return "Working";
        case SessionStatus::NeedsAttention:
            return "NeedsAttention";
        case SessionStatus::WaitingForInput:
            return "WaitingForInput";
        case SessionStatus::Connecting:
            break;
    }
    return "Connecting";
}

}  // namespace orvane::session
