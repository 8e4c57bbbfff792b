#include "opencode/provider.hpp"

namespace orvane::opencode {

namespace source = session::source;

std::vector<source::DetectedSession> detect_once() {
    // No server is asked yet: no OpenCode session is reported.
    return {};
}

}  // namespace orvane::opencode
