#pragma once
// What a program does to give its phone link the direct channel: prepare the
// engine before the application object exists, then install the factory.
// In builds without the channel both are there and the link stays on the
// relay.

#include <QStringList>

#include "TovrinLink/DirectChannel.hpp"

namespace tovrin {

// Before the QGuiApplication: shares OpenGL contexts (Qt WebEngine needs it)
// and sets the engine's command line; `--no-sandbox` only when running as
// root, where Chromium refuses its sandbox. `extraFlags` are for tests.
void prepareDirectChannels(const QStringList& extraFlags = {});

// A factory of direct channels: WebRTC ones where built, else unavailable ones.
DirectChannelFactory directChannels();

// Whether this build has the WebRTC channel.
bool directChannelsBuilt();

}  // namespace tovrin
