// The system log as the log daemon receives it: a child of the test, in user
// and mount namespaces of its own, holds /dev/log itself (a tmpfs over /dev)
// and reads the datagram syslog(3) sends there.

#include "TovrinPlatform/Syslog.hpp"

#include "Common/Namespaces.hpp"
#include "Common/Needs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrin {
namespace {

// Writes `text` to a /proc file of the process; false when refused.
bool writeProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// What the log daemon receives when Syslog writes `line`, or why nothing was
// received. Runs in a child: it alone can make the namespaces (the test
// program has threads) and only its view of /dev changes.
std::string receivedByTheLog(const std::string& line)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return "(no pipe)";
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        const auto answer = [&](const std::string& text) {
            (void)!::write(pipe[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
            answer("(no namespaces)");
        }
        const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
        if (log < 0 || ::bind(log, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            answer("(no /dev/log)");
        }
        Syslog().write(line);
        pollfd ready{log, POLLIN, 0};
        if (::poll(&ready, 1, 60000) != 1) {
            answer("(nothing received)");
        }
        std::vector<char> datagram(65536);
        const ssize_t got = ::recv(log, datagram.data(), datagram.size(), 0);
        answer(got < 0 ? "(nothing received)" : std::string(datagram.data(), static_cast<std::size_t>(got)));
    }
    ::close(pipe[1]);
    std::string received;
    char chunk[4096];
    for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) > 0;) {
        received.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return received;
}

// A line reaches the log whole; a NUL in it (a network name may hold one)
// would end the message there, so it is shown as U+2400.
TEST(Syslog, EachLineReachesTheLogWholeItsNulsShown)
{
    TOVRIN_NEED_MACHINE(testing::missingUserNamespace());
    struct Case {
        std::string line;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"Joined Home", "Joined Home"},
        {"Joined 100% %s %n", "Joined 100% %s %n"},
        {std::string("Joined Caf\0e", 12), "Joined Caf\u2400e"},
        {std::string("\0\0", 2), "\u2400\u2400"},
    };
    for (const auto& c : cases) {
        const std::string received = receivedByTheLog(c.line);
        ASSERT_NE(received, "(no namespaces)") << "a user and mount namespace of the test's own";
        // "<13>Dec 15 10:20:28 program: " then the message.
        EXPECT_TRUE(received.starts_with("<13>")) << received;
        EXPECT_TRUE(received.ends_with(": " + c.logged)) << received;
    }
}

}  // namespace
}  // namespace tovrin
