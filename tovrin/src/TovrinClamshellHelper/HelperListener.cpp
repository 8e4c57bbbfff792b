#include "TovrinClamshellHelper/HelperListener.hpp"

#include "TovrinClamshellHelper/SeatUsers.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovrin {

namespace {

namespace install = HelperInstallation;

constexpr int systemdFirstDescriptor = 3;
// logind answers at once. Nothing but a connection that waits for its first
// answer waits on it, so a busy machine may take its time.
constexpr std::chrono::milliseconds seatQuestionTimeout{5000};

// The request, "1" or "0", then a line break or the end of the client's
// sending side, every byte of it written by the peer process itself (the
// kernel's credentials of each piece name its writer). None for anything
// else, or nothing within the time-out.
std::optional<bool> readRequest(int fd, pid_t peer)
{
    using Clock = std::chrono::steady_clock;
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
        iovec piece{bytes + have, sizeof bytes - have};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) {
            return std::nullopt;
        }
        ucred writer{};
        std::memcpy(&writer, CMSG_DATA(header), sizeof writer);
        if (writer.pid != peer) {
            return std::nullopt;
        }
        have += static_cast<std::size_t>(got);
    }
    if (have == 0 || (bytes[0] != install::disableSleepRequest && bytes[0] != install::enableSleepRequest)) {
        return std::nullopt;
    }
    if (have == 2 && bytes[1] != '\n') {
        return std::nullopt;
    }
    return bytes[0] == install::disableSleepRequest;
}

// Bytes that arrived before the peer was checked: whoever sent them, they
// may have been written by a program that is no longer the one checked.
bool holdsUnreadBytes(int fd)
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) != 0 || waiting != 0;
}

void serveConnection(int fd, const ListenerDelegate& delegate, const HelperService::Tool& tool)
{
    // From here on the kernel notes who wrote each byte.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(fd);
        return;
    }
    timeval limit{install::requestTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    auto peer = delegate.shouldAcceptNewConnection(fd);
    if (!peer || holdsUnreadBytes(fd)) {
        close(fd);
        return;
    }
    const char ready = install::helperReady;
    if (send(fd, &ready, 1, MSG_NOSIGNAL) != 1) {
        close(fd);
        return;
    }
    auto disable = readRequest(fd, peer->pid());
    if (disable && delegate.stillAllowed(*peer)) {
        HelperService service(tool);
        service.setDisableSleep(*disable, [fd](bool done) {
            const char reply[2] = {done ? install::successReply : install::failureReply, '\n'};
            (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        });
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
    length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return false;
    }
    length = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

std::string parentFolder(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether anyone but root and this user could replace `folder` or a folder
// above it, and so put a socket of their own where the application looks.
// `folder` is canonical. Each folder must be root's or this user's; a folder
// above may be writable by others only when it is sticky (as /tmp is: no one
// may then rename or remove what another owns in it); the socket's own folder
// must be this user's and writable by this user alone.
bool folderChainIsSafe(const std::string& folder, std::string& error)
{
    std::string path = folder;
    for (bool own = true;; own = false) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            error = path + " is not a folder";
            return false;
        }
        const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (own ? (info.st_uid != geteuid() || othersMayWrite)
                : ((info.st_uid != 0 && info.st_uid != geteuid()) || (othersMayWrite && (info.st_mode & S_ISVTX) == 0))) {
            error = own ? "the socket's folder " + path + " must be a folder of this user that no one else may write"
                        : "the folder " + path + " above the socket's folder may be changed by others";
            return false;
        }
        if (path == "/") {
            return true;
        }
        path = parentFolder(path);
    }
}

}  // namespace

std::optional<int> activatedListeningSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(count) != 1) {
        return std::nullopt;
    }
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
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or too long: " + path;
        return std::nullopt;
    }

    std::string folder = parentFolder(path);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Checked and bound by its canonical path, so no link on the way can be
    // turned elsewhere in between.
    char* resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        error = "cannot resolve " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    folder = resolved;
    std::free(resolved);
    if (!folderChainIsSafe(folder, error)) {
        return std::nullopt;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string bound = (folder == "/" ? "" : folder) + "/" + name;
    if (name.empty() || bound.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or too long: " + bound;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);

    struct stat info {};
    if (lstat(bound.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = bound + " exists and is not a socket";
            return std::nullopt;
        }
        unlink(bound.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(bound.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + bound + ": " + std::strerror(errno);
        close(fd);
        return std::nullopt;
    }
    return fd;
}

void serveForever(int listener, const ListenerDelegate& delegate, const HelperService::Tool& tool)
{
    // Connections being served, per user and in all. Counted before any
    // thread starts, from the kernel's credentials of the peer, so a user
    // over the bound costs the helper one accept and one close.
    //
    // Any account may connect, so enough accounts, each holding its few,
    // would fill a shared pool however large, and the person at the machine
    // would be refused. So the user of a seat's active session (logind's
    // word, asked only once the pool is full, never by this loop itself) has
    // slots of their own beyond it: no other account can take them or end
    // them. Evicting the oldest connection of the busiest account instead
    // was not chosen: a thread waiting on polkit cannot be stopped, so
    // evicted ones would pile up, and before polkit answers nothing tells the
    // person at the machine from any other account. Threads stay bounded:
    // the pool, a few for each seat, and the one asking logind.
    enum class Slot { none, shared, atSeat, askSeat };
    static std::mutex lock;
    static std::map<uid_t, int> perUser;
    static int shared = 0;
    static SeatUsers seatUsers(seatQuestionTimeout);
    // Whether `user` may have one more; when so, counts it.
    auto mayTake = [](uid_t user, bool atSeat) {
        std::lock_guard<std::mutex> guard(lock);
        int& mine = perUser[user];
        if (mine >= install::connectionsPerUser || (!atSeat && shared >= install::connectionLimit)) {
            if (mine == 0) {
                perUser.erase(user);
            }
            return false;
        }
        ++mine;
        if (!atSeat) {
            ++shared;
        }
        return true;
    };
    auto take = [&mayTake](uid_t user) {
        if (mayTake(user, false)) {
            return Slot::shared;
        }
        std::lock_guard<std::mutex> guard(lock);
        auto mine = perUser.find(user);
        return mine != perUser.end() && mine->second >= install::connectionsPerUser ? Slot::none : Slot::askSeat;
    };
    auto release = [](uid_t user, Slot slot) {
        std::lock_guard<std::mutex> guard(lock);
        if (slot == Slot::shared) {
            --shared;
        }
        if (--perUser[user] == 0) {
            perUser.erase(user);
        }
    };
    // Runs on this loop's thread, or on the one asking logind once its
    // answer came.
    auto serve = [&delegate, &tool, release](int fd, uid_t user, Slot slot) {
        try {
            std::thread([fd, user, slot, &delegate, &tool, release] {
                serveConnection(fd, delegate, tool);
                release(user, slot);
            }).detach();
        } catch (const std::system_error&) {
            close(fd);
            release(user, slot);
        }
    };

    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: give the running connections a
            // moment to end instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        auto credentials = connectedCredentials(fd);
        const Slot slot = credentials ? take(credentials->uid) : Slot::none;
        if (slot == Slot::none) {
            close(fd);
            continue;
        }
        const uid_t user = credentials->uid;
        if (slot == Slot::shared) {
            serve(fd, user, slot);
            continue;
        }
        seatUsers.decide(user, [fd, user, mayTake, serve](bool atSeat) {
            if (atSeat && mayTake(user, true)) {
                serve(fd, user, Slot::atSeat);
            } else {
                close(fd);
            }
        });
    }
}

}  // namespace tovrin
