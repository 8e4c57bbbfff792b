#include "TovrinClamshellHelper/ListenerDelegate.hpp"

#include "TovrinPlatform/ProcessState.hpp"

#include <cstdint>
#include <string>
#include <utility>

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

// While the process has not ended its pid names it and no other. Ended but
// not yet collected (a zombie) is ended: it has no program left whose
// credentials could mean anything, though signal 0 still reaches it.
bool stillRunning(int pidfd)
{
    return !ProcessState::hasEnded(pidfd);
}

bool sameFile(const std::string& one, const std::string& other)
{
    struct stat first {};
    struct stat second {};
    return stat(one.c_str(), &first) == 0 && stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Whether `pid` lives in this process's pid and user namespaces. Only
// meaningful while the pid is pinned (checked with stillRunning after).
bool sharesOurNamespaces(pid_t pid)
{
    const std::string theirs = "/proc/" + std::to_string(pid) + "/ns/";
    for (const char* kind : {"pid", "user"}) {
        if (!sameFile(std::string("/proc/self/ns/") + kind, theirs + kind)) {
            return false;
        }
    }
    return true;
}

// Read where the program is shown: in the process's folder, or, once its main
// thread has ended while others run on, in the first other thread's that
// shows it (every thread runs the same program).
bool runsExecutable(pid_t pid, const std::string& executable)
{
    struct stat wanted {};
    if (stat(executable.c_str(), &wanted) != 0) {
        return false;
    }
    for (const auto& folder : ProcessState::factFolders("/proc", pid)) {
        struct stat running {};
        if (stat((folder + "/exe").c_str(), &running) == 0) {
            return running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
        }
    }
    return false;
}

}  // namespace

std::optional<ucred> connectedCredentials(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return std::nullopt;
    }
    return credentials;
}

CheckedPeer::CheckedPeer(ProcessSubject subject, int pidfd) : subject_(subject), pidfd_(pidfd) {}

CheckedPeer::~CheckedPeer()
{
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

CheckedPeer::CheckedPeer(CheckedPeer&& other) noexcept
    : subject_(other.subject_), pidfd_(std::exchange(other.pidfd_, -1))
{
}

ListenerDelegate::ListenerDelegate(std::string allowedExecutable, PolkitAuthority authority)
    : allowedExecutable_(std::move(allowedExecutable)), authority_(std::move(authority))
{
}

std::optional<CheckedPeer> ListenerDelegate::shouldAcceptNewConnection(int socket) const
{
    auto credentials = connectedCredentials(socket);
    if (!credentials) {
        return std::nullopt;
    }
    const int pidfd = peerProcess(socket, credentials->pid);
    if (pidfd < 0) {
        return std::nullopt;
    }
    // From here on the pid names that process for as long as it runs; each
    // step that read something by pid ends by checking it still does.
    CheckedPeer peer({credentials->pid, 0, credentials->uid}, pidfd);
    if (!sharesOurNamespaces(peer.pid()) || !stillRunning(peer.pidfd())) {
        return std::nullopt;
    }
    auto started = ProcessState::startTicks("/proc", peer.pid());
    if (!started) {
        return std::nullopt;
    }
    peer.subject_.startTime = *started;
    if (!stillAllowed(peer)) {
        return std::nullopt;
    }
    if (!authority_.authorizes(peer.subject())) {
        return std::nullopt;
    }
    // polkit looked at the process by pid and start time: it must be the
    // same one still.
    if (!stillAllowed(peer)) {
        return std::nullopt;
    }
    return peer;
}

bool ListenerDelegate::stillAllowed(const CheckedPeer& peer) const
{
    return runsExecutable(peer.pid(), allowedExecutable_) &&
           ProcessState::startTicks("/proc", peer.pid()) == peer.subject().startTime &&
           stillRunning(peer.pidfd());
}

}  // namespace tovrin
