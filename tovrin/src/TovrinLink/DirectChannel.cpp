/*
 * Keeps one process-wide channel factory: the setter replaces it, the getter returns a copy, empty
 * until first set.
 */
#include "TovrinLink/DirectChannel.hpp"

namespace tovrin {
namespace {

DirectChannelFactory& installed()
{
    static DirectChannelFactory factory;
    return factory;
}

}  // namespace

void setApplicationDirectChannels(DirectChannelFactory factory)
{
    installed() = std::move(factory);
}

DirectChannelFactory applicationDirectChannels()
{
    return installed();
}

}  // namespace tovrin
