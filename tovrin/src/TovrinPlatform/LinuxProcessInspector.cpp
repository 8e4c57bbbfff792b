#include "TovrinPlatform/LinuxProcessInspector.hpp"

#include "TovrinPlatform/ProcessState.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace tovrin {

namespace {

std::optional<int> pidFromName(const char* name) {
    int pid = 0;
    const char* end = name + std::strlen(name);
    const auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

// The effective user id from the "Uid:" line of a status file.
std::optional<uid_t> effectiveUser(const std::string& statusPath) {
    std::ifstream status(statusPath);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

// Up to `limit` bytes of a small /proc file; none when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(fd, text.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

}  // namespace

uid_t LinuxProcessInspector::getCurrentUser() { return ::getuid(); }

LinuxProcessInspector::LinuxProcessInspector(std::string procRoot, uid_t user)
    : procRoot_(std::move(procRoot)), user_(user) {}

std::optional<ProcessInspector::Listing> LinuxProcessInspector::userProcesses() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot_.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    Listing listing;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) listing.complete = false;
            break;
        }
        const auto pid = pidFromName(entry->d_name);
        if (!pid) continue;
        // A status that cannot be read belongs to a process that is gone or
        // to another user's (the owner can always read its own).
        const auto owner = effectiveUser(procRoot_ + "/" + entry->d_name + "/status");
        if (owner && *owner == user_) listing.pids.push_back(*pid);
    }
    return listing;
}

ProcessInspector::ExecutablePath LinuxProcessInspector::executablePath(int pid) {
    const auto folders = ProcessState::factFolders(procRoot_, pid);
    // None: it has ended, not collected yet.
    if (folders.empty()) return {ExecutablePath::Status::ended, {}};
    const bool throughThreads = folders.front() != procRoot_ + "/" + std::to_string(pid);
    ssize_t length = -1;
    int error = 0;
    for (const auto& folder : folders) {
        pathBuffer_.fill(0);
        length = ::readlink((folder + "/exe").c_str(), pathBuffer_.data(), pathBuffer_.size());
        error = errno;
        // A thread that has ended since the listing is gone or shows nothing; another may.
        if (length > 0 || !throughThreads || (error != ENOENT && error != ESRCH)) break;
    }
    if (length <= 0) {
        // Its main thread ended and no other thread showed the program: it runs
        // on unless it has ended meanwhile, and what it runs cannot be told.
        if (throughThreads) {
            if (ProcessState::statShowsEnded(procRoot_, pid) || (::kill(pid, 0) != 0 && errno == ESRCH)) {
                return {ExecutablePath::Status::ended, {}};
            }
            return {ExecutablePath::Status::unreadable, {}};
        }
        // Gone, a zombie, or a kernel thread: nothing runs an executable there.
        // A main thread that ended since its stat was read shows nothing either:
        // its other threads do.
        if (error == ENOENT || error == ESRCH) {
            if (ProcessState::mainThreadEnded(procRoot_, pid)) return executablePath(pid);
            return {ExecutablePath::Status::ended, {}};
        }
        if (ProcessState::statShowsEnded(procRoot_, pid) || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            return {ExecutablePath::Status::ended, {}};
        }
        return {ExecutablePath::Status::unreadable, {}};
    }
    const auto size = static_cast<std::size_t>(length);
    std::string path(pathBuffer_.data(), ::strnlen(pathBuffer_.data(), size));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return {ExecutablePath::Status::found, std::move(path)};
}

ProcessInspector::Appearance LinuxProcessInspector::appearance(int pid) {
    // The command name and the command line stay readable when the
    // executable does not; either may be missing if the process just ended.
    // The name stays in the main thread's folder when that thread has ended;
    // the command line is read where the program is.
    const std::string folder = procRoot_ + "/" + std::to_string(pid) + "/";
    Appearance shown;
    if (auto name = readSmallFile(folder + "comm", commandNameBytes + 1)) {
        if (name->ends_with('\n')) name->pop_back();
        shown.commandName = std::move(*name);
    }
    for (const auto& facts : ProcessState::factFolders(procRoot_, pid)) {
        auto line = readSmallFile(facts + "/cmdline", pathBuffer_.size());
        if (line && !line->empty()) {
            shown.firstArgument = line->substr(0, line->find('\0'));
            break;
        }
    }
    return shown;
}

std::optional<std::string> LinuxProcessInspector::resolved(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

}  // namespace tovrin
