// Built without the direct channel: every link stays on the relay.
#include "TovrinDirectChannel/DirectChannels.hpp"

namespace tovrin {

void prepareDirectChannels(const QStringList&) {}

DirectChannelFactory directChannels()
{
    return [] { return std::make_unique<UnavailableDirectChannel>(); };
}

bool directChannelsBuilt()
{
    return false;
}

}  // namespace tovrin
