#pragma once
// The helper's socket: taken from systemd's socket activation or bound by
// the helper itself, and served for ever, each connection on its own thread
// so that no connection waits on another, up to a few at once per user.

#include "TovrinClamshellHelper/HelperService.hpp"
#include "TovrinClamshellHelper/ListenerDelegate.hpp"

#include <optional>
#include <string>

namespace tovrin {

// The one listening socket systemd passed to this process, if any.
std::optional<int> activatedListeningSocket();

// Binds and listens on `path`. Its folder is created when missing and must be
// a real folder owned by this process's user that nobody else may write, and
// no folder above it may be replaceable by anyone but root and this user, so
// no one else can have put a socket of their own there. Any user may connect;
// the delegate decides who gets service. On failure, `error` says why.
std::optional<int> bindListeningSocket(const std::string& path, std::string& error);

// Accepts connections for ever, at most HelperInstallation::connectionsPerUser
// at once for one user and connectionLimit in all, except that the user of a
// seat's active session (logind's word, asked on a thread of its own, see
// SeatUsers) is never refused for the bound in all; a connection over a
// bound is closed at once, or once logind's answer says it is over. For each one: the delegate's check of the peer
// (namespaces, program, polkit); "ready" (only when nothing has been sent
// yet); one request, written by the peer itself, read within the time-out;
// the delegate's check again; a new service's answer as the reply; and the
// close. A connection that fails a check or sends anything else is closed
// without an answer and without running anything.
[[noreturn]] void serveForever(int listener, const ListenerDelegate& delegate, const HelperService::Tool& tool);

}  // namespace tovrin
