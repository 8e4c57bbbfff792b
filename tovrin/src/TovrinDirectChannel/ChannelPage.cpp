/*
 * Holds the document that runs a WebRTC data channel in a web page and passes its text packets and
 * signalling to native code. The offering end creates the channel and sends its description; the
 * listening end answers once an offer arrives as a signal. Operations run one at a time, and a
 * failed one does not stop those queued behind it.
 */
#include "TovrinDirectChannel/ChannelPage.hpp"

namespace tovrin {

// qwebchannel.js is put into the page by the profile before this script runs.
const QString& channelPage()
{
    // The policy text must stay equal to channelPagePolicy. Candidates that arrive before the
    // remote description wait, at most 64 of them, and are added once it is set; further ones are
    // dropped. A signal before any offer or listen, or a send while the channel is not open, does
    // nothing yet settles as true. An IPv6 host gets brackets: "::1" gives "stun:[::1]:3478".
    // ready() comes after run is connected, so no operation emitted from then on is missed.
    static const QString page = QStringLiteral(R"page(<!DOCTYPE html>
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'">
<script>
"use strict";
let pc = null, dc = null, waiting = [], chain = Promise.resolve(), link = null;
function post(t, v) { if (link) link.post(t, v); }
function signal(x) { post("signal", JSON.stringify(x)); }
function bind(c) {
  dc = c;
  c.onopen = () => post("state", "open");
  c.onclose = () => post("state", "closed");
  c.onmessage = e => { if (typeof e.data === "string") post("packet", e.data); };
}
function stun(h) { return "stun:" + (h.includes(":") && !h.startsWith("[") ? "[" + h + "]" : h) + ":3478"; }
async function step(op, arg) {
  if (op === "offer" || op === "listen") {
    const p = new RTCPeerConnection({ iceServers: [{ urls: stun(arg) }] });
    pc = p;
    p.onicecandidate = e => { if (e.candidate && e.candidate.candidate) signal({ candidate: e.candidate.toJSON() }); };
    p.onconnectionstatechange = () => {
      const s = p.connectionState;
      if (s === "failed" || s === "disconnected" || s === "closed") post("state", "closed");
      else if (s === "connected" && dc && dc.readyState === "open") post("state", "open");
    };
    p.ondatachannel = e => bind(e.channel);
    if (op === "offer") {
      bind(p.createDataChannel("tovrin-v1"));
      await p.setLocalDescription(await p.createOffer());
      signal({ sdp: p.localDescription.toJSON() });
    }
  } else if (op === "signal") {
    if (!pc) return;
    const p = pc, m = JSON.parse(arg);
    if (m.sdp !== undefined) {
      await p.setRemoteDescription(m.sdp);
      const early = waiting;
      waiting = [];
      for (const c of early) await p.addIceCandidate(c);
      if (m.sdp.type === "offer") {
        await p.setLocalDescription(await p.createAnswer());
        signal({ sdp: p.localDescription.toJSON() });
      }
    } else if (m.candidate !== undefined) {
      if (p.remoteDescription) await p.addIceCandidate(m.candidate);
      else if (waiting.length < 64) waiting.push(m.candidate);
    }
  } else if (op === "send") {
    if (dc && dc.readyState === "open") dc.send(arg);
  }
}
window.handle = (op, arg) => {
  const done = chain.then(() => step(op, arg));
  chain = done.catch(() => {});
  return done;
};
new QWebChannel(qt.webChannelTransport, c => {
  link = c.objects.link;
  link.run.connect((id, op, arg) => window.handle(op, arg).then(() => link.settled(id, true), () => link.settled(id, false)));
  link.ready();
});
</script>
)page");
    return page;
}

}  // namespace tovrin
