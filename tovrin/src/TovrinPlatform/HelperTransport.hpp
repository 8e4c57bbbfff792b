#pragma once
// How the application reaches the privileged helper: one request, one reply,
// over the helper's Unix socket, sent once the helper says it is ready. The
// application trusts only a peer running as the helper's user (root once
// installed), as the kernel reports it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class QObject;

namespace tovrin {

// One exchange under way. Destroying it closes the connection; its handler
// is not called afterwards.
class HelperCall {
public:
    virtual ~HelperCall() = default;
};

class HelperTransport {
public:
    // The helper's answer (true: the change was made), or none when the
    // helper cannot be reached, is not the expected user, or closes the
    // connection without a valid reply.
    using ReplyHandler = std::function<void(std::optional<bool>)>;

    virtual ~HelperTransport() = default;

    // Sends the request (true: switch system sleep off). `onReply` is called
    // on this thread from its event loop, never from inside this call.
    virtual std::unique_ptr<HelperCall> send(bool disableSleep, ReplyHandler onReply) = 0;
};

// The socket at `socketPath`; only a peer whose user id is `helperUid`
// counts as the helper. Uses the calling thread's Qt event loop.
std::shared_ptr<HelperTransport> makeLocalSocketHelperTransport(std::string socketPath, uid_t helperUid);

// For tests: answers from a script instead of a helper, and records what
// was asked. Each call plays `script` from its start; it may deliver more
// than one answer, to show that callers keep only the first.
class FakeHelperTransport final : public HelperTransport {
public:
    struct Event {
        std::chrono::milliseconds after;
        std::optional<bool> reply;
    };

    std::vector<Event> script{{std::chrono::milliseconds(0), true}};
    std::vector<bool> requests;

    std::unique_ptr<HelperCall> send(bool disableSleep, ReplyHandler onReply) override;

    // Calls whose handle is still alive (connections left open).
    int openCalls() const { return *open_; }

private:
    std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

}  // namespace tovrin
