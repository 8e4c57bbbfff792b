#pragma once
// The channel page: the document the hidden page loads. Both ends of a link
// load this same page, so what it signals and how it orders its work binds
// the phone as much as the computer.
//
// Native → page: the bridge object "link" emits run(id, op, arg); the page
// runs window.handle(op, arg), which chains every operation behind the one
// before, and answers settled(id, ok). Page → native: link.post(t, v) with
// t "signal", "packet" or "state". Operations: "offer"/"listen" with the
// relay host (STUN on its port 3478), "signal" with a signalling JSON text,
// "send" with the Base64 text of one sealed frame.

#include <QString>

namespace tovrin {

// The policy of the page's Content-Security-Policy meta element.
inline constexpr const char* channelPagePolicy = "default-src 'none'; script-src 'unsafe-inline'";

const QString& channelPage();

}  // namespace tovrin
