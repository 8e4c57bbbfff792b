#pragma once
// What a program does to give its phone link the direct channel: prepare the
// engine before the application object exists, then install the factory.
//
// The channel runs on Qt WebEngine, which costs a start dozens of libraries
// and tens of megabytes that most users, who never pair a phone, never use.
// So it lives in a module, tovrin_direct_channel.so, that the factory loads
// the first time a link session goes direct: from the program's own folder
// (the build tree) or from ../lib/tovrin beside it (an installed tree). When
// the module or Qt WebEngine is missing, when the module or a folder above it
// belongs to another user or may be changed by one (anyone could have put it
// there, and it runs inside this program), or when the program runs as root
// (where Chromium would run without its sandbox), every channel is an
// unavailable one, the link stays on the relay, and the log says why once. In builds
// without the channel the factory gives unavailable ones from the start.

#include <QStringList>

#include "TovrinLink/DirectChannel.hpp"

namespace tovrin {

// Before the QGuiApplication: shares OpenGL contexts (Qt WebEngine needs it)
// and sets the engine's command line. Loads nothing. `extraFlags` are for tests.
void prepareDirectChannels(const QStringList& extraFlags = {});

// The application's factory of direct channels (see above).
DirectChannelFactory directChannels();

// Whether this build has the WebRTC channel.
bool directChannelsBuilt();

// The module's file name, and the one function it exports: a new channel,
// which the caller owns.
inline constexpr const char* directChannelModuleName = "tovrin_direct_channel.so";
inline constexpr const char* directChannelModuleEntry = "tovrin_new_direct_channel";

}  // namespace tovrin
