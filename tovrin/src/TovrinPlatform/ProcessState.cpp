#include "TovrinPlatform/ProcessState.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace tovrin::ProcessState {

bool statShowsEnded(const std::string& procRoot, pid_t pid)
{
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The kernel makes the whole file at the first read.
    std::array<char, 1024> buffer{};
    ssize_t got = -1;
    do {
        got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    // "pid (comm) state ...": the name may hold blanks and parentheses, so
    // the fields are counted from the last ')'. Field 3 is the state, field
    // 20 the number of threads.
    std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(close + 1);
    std::string_view state;
    std::string_view threads;
    for (int field = 3; field <= 20 && !text.empty(); ++field) {
        while (!text.empty() && text.front() == ' ') {
            text.remove_prefix(1);
        }
        const auto end = text.find_first_of(" \n");
        const std::string_view value = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        if (field == 3) {
            state = value;
        } else if (field == 20) {
            threads = value;
        }
    }
    if (state == "X") {
        return true;
    }
    if (state != "Z") {
        return false;
    }
    std::uint64_t count = 0;
    const auto [rest, error] = std::from_chars(threads.data(), threads.data() + threads.size(), count);
    return error != std::errc() || rest != threads.data() + threads.size() || count <= 1;
}

bool isRunning(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    return !statShowsEnded("/proc", pid);
}

bool hasEnded(int pidfd)
{
    // A descriptor that is no pidfd (or none at all) holds no process.
    if (pidfd < 0) {
        return true;
    }
    pollfd ready{pidfd, POLLIN, 0};
    int answer = 0;
    do {
        answer = ::poll(&ready, 1, 0);
    } while (answer < 0 && errno == EINTR);
    return answer != 0;
}

}  // namespace tovrin::ProcessState
