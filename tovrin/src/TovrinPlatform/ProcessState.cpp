/*
 * Tells whether a process runs, has ended, or runs on without its main thread, and where its
 * shared facts can be read. The questions asked by pid rest on one parse of the stat file,
 * readStat(), and on two tests of its result, endedIn() and mainThreadEndedIn(). Each call reads
 * the file anew, so two calls may see different states. hasEnded() uses no pid or stat at all,
 * only a pidfd.
 */
#include "TovrinPlatform/ProcessState.hpp"

#include "TovrinPlatform/RegularFile.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace tovrin::ProcessState {

namespace {

// Field 3 (the state), field 20 (the number of threads) and field 22 (the
// start, in clock ticks since boot) of a stat file; none when it cannot be read.
struct StatShown {
    char state = '\0';
    std::optional<std::uint64_t> threads;
    std::optional<std::uint64_t> started;
};

// The whole text must be digits: "12" gives 12, while "12a", an empty text or a value beyond 64
// bits gives none.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || text.empty() || rest != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<StatShown> readStat(const std::string& procRoot, pid_t pid)
{
    const auto read = RegularFile::readStart(procRoot + "/" + std::to_string(pid) + "/stat", 1024);
    if (!read || read->empty()) {
        return std::nullopt;
    }
    // "pid (comm) state ...": the name may hold blanks and parentheses, so
    // the fields are counted from the last ')'.
    std::string_view text(*read);
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(close + 1);
    std::string_view state;
    std::string_view threads;
    std::string_view started;
    // For "7 (a) b) S 1" the text left is " S 1", so the first field found is number 3. A line
    // that stops early leaves the later fields empty, and number() turns those into none.
    for (int field = 3; field <= 22 && !text.empty(); ++field) {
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
        } else if (field == 22) {
            started = value;
        }
    }
    if (state.size() != 1) {
        return std::nullopt;
    }
    return StatShown{state.front(), number(threads), number(started)};
}

// Z with one thread, or with a thread count that could not be read, is ended; Z with three threads
// is not.
bool endedIn(const StatShown& shown)
{
    return shown.state == 'X' || (shown.state == 'Z' && (!shown.threads || *shown.threads <= 1));
}

// Needs a known count above one, so it can never hold together with endedIn().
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

std::optional<std::uint64_t> startTicks(const std::string& procRoot, pid_t pid)
{
    const auto shown = readStat(procRoot, pid);
    return shown ? shown->started : std::nullopt;
}

std::vector<std::string> factFolders(const std::string& procRoot, pid_t pid)
{
    const std::string folder = procRoot + "/" + std::to_string(pid);
    const auto shown = readStat(procRoot, pid);
    if (shown && endedIn(*shown)) {
        return {};
    }
    // A stat that cannot be read proves nothing, so the process's own folder is still offered.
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
        // Drops "." and ".." as well as the main thread, whose task folder shows no more than the
        // process's own.
        if (name.empty() || name.front() < '1' || name.front() > '9' || name == leader) {
            continue;
        }
        folders.push_back(tasks + "/" + entry->d_name);
    }
    return folders;
}

bool isRunning(pid_t pid)
{
    // kill() takes zero and negative numbers for process groups, not for one process.
    if (pid <= 0) {
        return false;
    }
    // Signal 0 delivers nothing and only checks; EPERM means the process exists but belongs to
    // someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    return !statShowsEnded("/proc", pid);
}

bool hasEnded(int pidfd)
{
    // A descriptor that is no pidfd (or none at all) holds no process.
    if (pidfd < 0) {
        // poll() ignores a negative descriptor and would answer 0, which below means still
        // running.
        return true;
    }
    // The zero timeout makes this a question, not a wait. A closed descriptor is reported as
    // POLLNVAL, which also makes the answer nonzero.
    pollfd ready{pidfd, POLLIN, 0};
    int answer = 0;
    do {
        answer = ::poll(&ready, 1, 0);
    } while (answer < 0 && errno == EINTR);
    return answer != 0;
}

}  // namespace tovrin::ProcessState
