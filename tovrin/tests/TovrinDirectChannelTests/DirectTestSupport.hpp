#pragma once
// What the direct channel's tests share: the namespace check, a STUN
// responder on the relay host's port 3478, and a record of one channel's reports.

#include <gtest/gtest.h>

#include <signal.h>

#include <QWebEnginePage>

#include <memory>
#include <string>
#include <vector>

#include "Common/Needs.hpp"
#include "LinkTestSupport.hpp"
#include "TovrinDirectChannel/WebDirectChannel.hpp"
#include "TovrinTestRelay/StunResponder.hpp"

namespace tovrin::directtest {

// Why the tests cannot run here, or empty when they can.
inline std::string missingNamespace()
{
    if (qEnvironmentVariable("TOVRIN_LOOPBACK_NETNS") == QStringLiteral("1")) return {};
    const QString why = qEnvironmentVariable("TOVRIN_LOOPBACK_NETNS_UNAVAILABLE");
    return why.isEmpty() ? std::string("not run through scripts/in-loopback-netns") : why.toStdString();
}

// The kernel refusing the namespace (unshare, or the loopback device in it) is the
// machine's refusal; anything else (not run through the script, iproute2 missing) is the
// setup's, and fails under CI.
inline bool machineRefusesNamespace(const std::string& why)
{
    return why.rfind("unshare", 0) == 0 || why.rfind("cannot bring lo up", 0) == 0;
}

#define TOVRIN_NEED_LOOPBACK_NAMESPACE()                                                              \
    do {                                                                                              \
        const std::string why = ::tovrin::directtest::missingNamespace();                             \
        if (::tovrin::directtest::machineRefusesNamespace(why)) {                                     \
            TOVRIN_NEED_MACHINE("a loopback-only network namespace: " + why);                         \
        }                                                                                             \
        TOVRIN_NEED(why.empty() ? std::string() : "a loopback-only network namespace: " + why);       \
    } while (false)

// The relay host of every test.
inline const std::string host = "127.0.0.1";

// What one channel reported.
struct Reports {
    std::vector<std::string> signalled;
    std::vector<Bytes> packets;
    std::vector<bool> states;
};

inline void record(WebDirectChannel& channel, Reports& reports)
{
    channel.onSignal = [&reports](const std::string& text) { reports.signalled.push_back(text); };
    channel.onPacket = [&reports](const Bytes& bytes) { reports.packets.push_back(bytes); };
    channel.onState = [&reports](bool open) { reports.states.push_back(open); };
}

inline bool killRenderer(QWebEnginePage* page)
{
    if (page == nullptr) return false;
    const qint64 pid = page->renderProcessPid();
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace tovrin::directtest
