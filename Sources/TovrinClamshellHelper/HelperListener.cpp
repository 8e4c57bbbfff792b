/*
 * Provides the helper's listening socket and serves the connections made to it. The socket is
 * either taken over from systemd or bound at a path; the accept loop then gives each connection a
 * detached thread. That thread asks the delegate about the peer, reads one short request, has the
 * service carry it out and sends a two-byte reply. Connections share only the delegate and the
 * tool description, both by reference, so these must outlive every thread.
 */
#include "TovrinClamshellHelper/HelperListener.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovrin {

namespace {

namespace install = HelperInstallation;

// systemd's socket activation protocol passes descriptors from 3 upwards, right after the standard
// streams.
constexpr int systemdFirstDescriptor = 3;

// One request: "1" or "0", then a line break or the end of the client's
// sending side. None for anything else, or nothing within the time-out.
std::optional<bool> readRequest(int fd)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole request, so a client sending byte by byte gains no extra time.
    auto deadline = Clock::now() + std::chrono::seconds(install::requestTimeoutSeconds);
    char bytes[2] = {};
    std::size_t have = 0;
    while (have < sizeof bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return std::nullopt;
        }
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        ssize_t got = recv(fd, bytes + have, sizeof bytes - have, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        // The client has closed its sending side, which also completes a one-byte request. A
        // client that sends one byte and keeps its side open runs into the deadline instead and
        // gets none.
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    if (have == 0 || (bytes[0] != install::disableSleepRequest && bytes[0] != install::enableSleepRequest)) {
        return std::nullopt;
    }
    // "1" plus a line break passes, as does "1" followed by the end of the stream; "1x" is
    // refused. Bytes beyond the second are not read.
    if (have == 2 && bytes[1] != '\n') {
        return std::nullopt;
    }
    return bytes[0] == install::disableSleepRequest;
}

// Owns `fd` and closes it at the end. A refused peer or a malformed request gets no reply, only
// the close.
void serveConnection(int fd, const ListenerDelegate& delegate, const HelperService::Tool& tool)
{
    if (delegate.shouldAcceptNewConnection(fd)) {
        if (auto disable = readRequest(fd)) {
            HelperService service(tool);
            service.setDisableSleep(*disable, [fd](bool done) {
                // Bounds the send, so a client that doesn't read cannot hold the thread.
                // MSG_NOSIGNAL turns a vanished client into an ignored error instead of a SIGPIPE
                // that would end the process.
                timeval limit{install::requestTimeoutSeconds, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                const char reply[2] = {done ? install::successReply : install::failureReply, '\n'};
                (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL);
            });
        }
    }
    close(fd);
}

bool isListeningUnixStream(int fd)
{
    int type = 0;
    int domain = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    // getsockopt overwrites the length with the size it stored, so it is set anew before each
    // call.
    length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return false;
    }
    length = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// "/run/x/a.sock" gives "/run/x", "/a.sock" gives "/", and a bare "a.sock" gives ".".
std::string parentFolder(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<int> activatedListeningSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // LISTEN_PID guards against variables inherited from a parent they were meant for. Exactly one
    // descriptor is accepted.
    if (pid == nullptr || count == nullptr || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(count) != 1) {
        return std::nullopt;
    }
    // Removed before the socket is checked, so child processes don't inherit them whatever the
    // outcome.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!isListeningUnixStream(systemdFirstDescriptor)) {
        return std::nullopt;
    }
    fcntl(systemdFirstDescriptor, F_SETFD, FD_CLOEXEC);
    return systemdFirstDescriptor;
}

std::optional<int> bindListeningSocket(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the copy below includes.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or too long: " + path;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    std::string folder = parentFolder(path);
    // Creates only the last folder of the path; its parent must exist. An existing entry is fine
    // here because the next check judges it.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a folder is refused too. Mode 0755
    // passes, while 0775 fails on the group's write bit.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the socket's folder " + folder + " must be a folder of this user that no one else may write";
        return std::nullopt;
    }
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = path + " exists and is not a socket";
            return std::nullopt;
        }
        // bind fails when the name exists, so a socket file left by an earlier run has to go
        // first. Other kinds of file are kept and reported.
        unlink(path.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Connecting needs write permission on the socket file and bind applies the umask, hence the
    // chmod. Access is decided per connection by the delegate, not by the file mode.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
        // The text is built before close, which could change errno.
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return std::nullopt;
    }
    return fd;
}

void serveForever(int listener, const ListenerDelegate& delegate, const HelperService::Tool& tool)
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: give the running connections a
            // moment to end instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Other failures, such as an interrupted call or a client already gone, are simply
            // retried.
            continue;
        }
        try {
            std::thread(serveConnection, fd, std::cref(delegate), std::cref(tool)).detach();
        } catch (const std::system_error&) {
            // No thread started, so nobody else owns the descriptor.
            close(fd);
        }
    }
}

}  // namespace tovrin
