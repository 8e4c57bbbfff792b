#include "TovrinPlatform/ProcessState.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace tovrin::ProcessState {

namespace {

// Field 3 (the state) and field 20 (the number of threads) of a stat file;
// none when it cannot be read.
struct StatShown {
    char state = '\0';
    std::optional<std::uint64_t> threads;
};

std::optional<StatShown> readStat(const std::string& procRoot, pid_t pid)
{
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // The kernel makes the whole file at the first read.
    std::array<char, 1024> buffer{};
    ssize_t got = -1;
    do {
        got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    // "pid (comm) state ...": the name may hold blanks and parentheses, so
    // the fields are counted from the last ')'.
    std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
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
    if (state.size() != 1) {
        return std::nullopt;
    }
    StatShown shown{state.front(), std::nullopt};
    std::uint64_t count = 0;
    const auto [rest, error] = std::from_chars(threads.data(), threads.data() + threads.size(), count);
    if (error == std::errc() && rest == threads.data() + threads.size()) {
        shown.threads = count;
    }
    return shown;
}

bool endedIn(const StatShown& shown)
{
    return shown.state == 'X' || (shown.state == 'Z' && (!shown.threads || *shown.threads <= 1));
}

bool mainThreadEndedIn(const StatShown& shown)
{
    return shown.state == 'Z' && shown.threads && *shown.threads > 1;
}

}  // namespace

bool statShowsEnded(const std::string& procRoot, pid_t pid)
{
    const auto shown = readStat(procRoot, pid);
    return shown && endedIn(*shown);
}

bool mainThreadEnded(const std::string& procRoot, pid_t pid)
{
    const auto shown = readStat(procRoot, pid);
    return shown && mainThreadEndedIn(*shown);
}

std::vector<std::string> factFolders(const std::string& procRoot, pid_t pid)
{
    const std::string folder = procRoot + "/" + std::to_string(pid);
    const auto shown = readStat(procRoot, pid);
    if (shown && endedIn(*shown)) {
        return {};
    }
    if (!shown || !mainThreadEndedIn(*shown)) {
        return {folder};
    }
    std::vector<std::string> folders;
    const std::string tasks = folder + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(tasks.c_str()), ::closedir);
    if (!listing) {
        return folders;
    }
    const std::string leader = std::to_string(pid);
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() < '1' || name.front() > '9' || name == leader) {
            continue;
        }
        folders.push_back(tasks + "/" + entry->d_name);
    }
    return folders;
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
