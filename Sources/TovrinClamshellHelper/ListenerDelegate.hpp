#pragma once
// Decides which connections get service: only a peer whose running program
// is the allowed executable (the installed application). The kernel's
// credentials of the peer are used, never anything the peer says.

#include <optional>
#include <string>

#include <sys/types.h>

namespace tovrin {

// The process at the other end of a connection, as the kernel fixed it when
// it connected, held by a pidfd so that a reused pid cannot pass for it.
class CheckedPeer {
public:
    CheckedPeer(pid_t pid, int pidfd);
    ~CheckedPeer();
    CheckedPeer(CheckedPeer&& other) noexcept;
    CheckedPeer& operator=(CheckedPeer&&) = delete;
    CheckedPeer(const CheckedPeer&) = delete;
    CheckedPeer& operator=(const CheckedPeer&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

private:
    pid_t pid_;
    int pidfd_;
};

class ListenerDelegate {
public:
    explicit ListenerDelegate(std::string allowedExecutable);

    // `socket` is a connected Unix stream socket. The peer when the process
    // that connected runs the allowed executable, compared by device and
    // inode, and is still that same process once looked at (its pid not
    // reused); none otherwise.
    std::optional<CheckedPeer> shouldAcceptNewConnection(int socket) const;

    // Whether the peer still runs the allowed executable: asked again once
    // its request has been read, since a process may exec another program
    // at any time.
    bool stillAllowed(const CheckedPeer& peer) const;

private:
    std::string allowedExecutable_;
};

}  // namespace tovrin
