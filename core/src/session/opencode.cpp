#include "session/opencode.hpp"

namespace orvane::session::opencode {

std::vector<source::DetectedSession> detect_once() {
    // No server is asked yet: no OpenCode session is reported.
    return {};
}

}  // namespace orvane::session::opencode
