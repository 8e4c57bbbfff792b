// The direct-channel module's one export (DirectChannels.hpp): the program
// calls it through dlsym and owns what it returns.
#include "TovrinDirectChannel/WebDirectChannel.hpp"

extern "C" __attribute__((visibility("default"))) tovrin::DirectChannel* tovrin_new_direct_channel()
{
    return new tovrin::WebDirectChannel();
}
