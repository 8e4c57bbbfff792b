#include "TovrinClamshellHelper/ListenerDelegate.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Older C library headers lack it; kernels before 6.5 answer ENOPROTOOPT.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tovrin {

namespace {

// A handle on the very process that connected. The kernel fixes it at
// connect time where it can; otherwise the pid is opened now.
int peerProcess(int socket, pid_t pid)
{
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return pidfd;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Signal 0 only asks whether the process still exists.
bool stillRunning(int pidfd)
{
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

}  // namespace

CheckedPeer::CheckedPeer(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

CheckedPeer::~CheckedPeer()
{
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

CheckedPeer::CheckedPeer(CheckedPeer&& other) noexcept : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

ListenerDelegate::ListenerDelegate(std::string allowedExecutable) : allowedExecutable_(std::move(allowedExecutable)) {}

std::optional<CheckedPeer> ListenerDelegate::shouldAcceptNewConnection(int socket) const
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return std::nullopt;
    }
    CheckedPeer peer(credentials.pid, peerProcess(socket, credentials.pid));
    if (peer.pidfd() < 0 || !stillAllowed(peer)) {
        return std::nullopt;
    }
    return peer;
}

bool ListenerDelegate::stillAllowed(const CheckedPeer& peer) const
{
    struct stat allowed {};
    struct stat running {};
    std::string executable = "/proc/" + std::to_string(peer.pid()) + "/exe";
    if (stat(allowedExecutable_.c_str(), &allowed) != 0 || stat(executable.c_str(), &running) != 0) {
        return false;
    }
    if (running.st_dev != allowed.st_dev || running.st_ino != allowed.st_ino) {
        return false;
    }
    // Had the peer ended and its pid gone to another process, the program
    // just read would be that other one's.
    return stillRunning(peer.pidfd());
}

}  // namespace tovrin
