#pragma once
// Decides which connections get service: only a process that polkit says
// may make this change without a password (the user at the machine, in an
// active session), that lives in the helper's own pid and user namespaces,
// and whose running program is the allowed executable (the installed
// application). Everything about the peer comes from the kernel, never from
// what the peer says.

#include "TovrinClamshellHelper/PolkitAuthority.hpp"

#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

namespace tovrin {

// The kernel's credentials of the process that connected to `socket`, as
// they were when it connected; none when the kernel has none, or when that
// process has no pid in the helper's pid namespace.
std::optional<ucred> connectedCredentials(int socket);

// The process at the other end of a connection, as the kernel fixed it when
// it connected, held by a pidfd so that a reused pid cannot pass for it.
class CheckedPeer {
public:
    CheckedPeer(ProcessSubject subject, int pidfd);
    ~CheckedPeer();
    CheckedPeer(CheckedPeer&& other) noexcept;
    CheckedPeer& operator=(CheckedPeer&&) = delete;
    CheckedPeer(const CheckedPeer&) = delete;
    CheckedPeer& operator=(const CheckedPeer&) = delete;

    const ProcessSubject& subject() const { return subject_; }
    pid_t pid() const { return subject_.pid; }
    int pidfd() const { return pidfd_; }

private:
    friend class ListenerDelegate;  // sets the start time once the pid is pinned

    ProcessSubject subject_;
    int pidfd_;
};

class ListenerDelegate {
public:
    ListenerDelegate(std::string allowedExecutable, PolkitAuthority authority);

    // `socket` is a connected Unix stream socket. The peer when, in this
    // order: it shares the helper's pid and user namespaces (a peer in
    // another one could name any process of its own in its messages, and its
    // credentials mean nothing to polkit); it runs the allowed executable,
    // compared by device and inode; polkit authorises it; and it is still
    // the same process afterwards. None otherwise.
    std::optional<CheckedPeer> shouldAcceptNewConnection(int socket) const;

    // Whether the peer is still the same process and still runs the allowed
    // executable: asked again once its request has been read, since a
    // process may exec another program at any time.
    bool stillAllowed(const CheckedPeer& peer) const;

private:
    std::string allowedExecutable_;
    PolkitAuthority authority_;
};

}  // namespace tovrin
