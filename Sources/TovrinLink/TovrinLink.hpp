#pragma once
// Umbrella header of the TovrinLink module.

#include "TovrinLink/Base64.hpp"
#include "TovrinLink/LinkCrypto.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/LinkMessage.hpp"
#include "TovrinLink/LinkRole.hpp"
#include "TovrinLink/LinkSessionGate.hpp"
#include "TovrinLink/MacStatus.hpp"
#include "TovrinLink/RemoteCommand.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/PairCodeImage.hpp"
#include "TovrinLink/PairInvite.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinLink/RelayAddress.hpp"
