#include "TovrinPlatform/LinuxProcessInspector.hpp"

#include "TovrinPlatform/ProcessState.hpp"
#include "TovrinPlatform/RegularFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    const auto status = RegularFile::readStart(statusPath, 16384);
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// When the process started, on the wall clock in nanoseconds since the epoch;
// none when its stat cannot be read. Rather early than late: the start is kept
// in whole clock ticks since boot, and the wall clock is read before the boot
// clock.
std::optional<std::int64_t> startedAt(const std::string& procRoot, int pid) {
    const auto ticks = ProcessState::startTicks(procRoot, pid);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    timespec wall{};
    timespec boot{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    const auto rate = static_cast<std::uint64_t>(perSecond);
    const auto sinceBoot = static_cast<std::int64_t>(*ticks / rate * 1'000'000'000 + *ticks % rate * 1'000'000'000 / rate);
    return nanoseconds(wall) - nanoseconds(boot) + sinceBoot;
}

// The components of a path, the first one last.
void pushComponents(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const auto slash = std::min(path.find('/', at), path.size());
        const auto part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        at = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// The file an absolute path names, every link followed as the kernel follows
// them; none when it names nothing, or when a link on the way was changed at
// `since` or later: what it named before cannot be told.
std::optional<std::string> followedFrom(const std::string& path, std::int64_t since) {
    std::vector<std::string> pending;
    pushComponents(path, pending);
    // The folders walked so far, every link in them followed ("" is the root).
    std::string at;
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            at.resize(std::min(at.rfind('/'), at.size()));
            continue;
        }
        std::string next = at + "/" + part;
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) return std::nullopt;
        if (!S_ISLNK(status.st_mode)) {
            at = std::move(next);
            continue;
        }
        // As many as the kernel follows.
        if (++links > 40 || nanoseconds(status.st_ctim) >= since) return std::nullopt;
        std::array<char, 4096> target{};
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return std::nullopt;
        if (target.front() == '/') at.clear();
        pushComponents(std::string_view(target.data(), static_cast<std::size_t>(length)), pending);
    }
    return at.empty() ? std::string("/") : at;
}

// An executable regular file, as a shell takes one on its search path.
bool executableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string defaultSearchPath() {
    std::string searchPath(::confstr(_CS_PATH, nullptr, 0), '\0');
    ::confstr(_CS_PATH, searchPath.data(), searchPath.size());
    searchPath.resize(::strnlen(searchPath.data(), searchPath.size()));
    return searchPath;
}

// The home folder the user database gives a user; none when it gives none.
std::optional<std::string> homeOf(const passwd* entry) {
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    return std::string(entry->pw_dir);
}

std::optional<std::string> homeOfUser(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
    return homeOf(found);
}

std::optional<std::string> homeOfUser(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
    return homeOf(found);
}

// A folder of a search path as bash takes it when it looks a command up: a
// leading "~" is `home` (the HOME of the shell whose search path it is), and
// "~name" that user's home; "~+" and "~-" are working folders, and a "~name"
// of no user stays as written. Empty when the folder is relative then: the
// working folder of whoever looks (an empty folder is the working folder).
std::string shellFolder(std::string_view entry, const std::optional<std::string>& home) {
    if (entry.starts_with('/')) return std::string(entry);
    if (!entry.starts_with('~')) return {};
    const auto slash = std::min(entry.find('/'), entry.size());
    const std::string user(entry.substr(1, slash - 1));
    std::optional<std::string> expanded;
    if (user.empty()) {
        expanded = home;
    } else if (user != "+" && user != "-") {
        expanded = homeOfUser(user);
    }
    if (!expanded) return {};
    std::string folder = *expanded + std::string(entry.substr(slash));
    return folder.starts_with('/') ? folder : std::string();
}

// The values of PATH and HOME in an environment as /proc shows it
// (NUL-separated); each none when it is not set.
struct ShellVariables {
    std::optional<std::string_view> searchPath;
    std::optional<std::string> home;
};
// Whether the start of an environment holds the first PATH and the first HOME
// whole (each ended by its NUL): what follows cannot change them.
bool holdsShellVariables(std::string_view start) {
    bool searchPath = false;
    bool home = false;
    for (std::size_t at = 0; !searchPath || !home;) {
        const auto end = start.find('\0', at);
        if (end == std::string_view::npos) return false;
        const std::string_view entry = start.substr(at, end - at);
        searchPath = searchPath || entry.starts_with("PATH=");
        home = home || entry.starts_with("HOME=");
        at = end + 1;
    }
    return true;
}

ShellVariables shellVariablesIn(std::string_view environment) {
    ShellVariables found;
    while (!environment.empty() && (!found.searchPath || !found.home)) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        if (!found.searchPath && entry.starts_with("PATH=")) found.searchPath = entry.substr(5);
        if (!found.home && entry.starts_with("HOME=")) found.home = std::string(entry.substr(5));
        if (end == std::string_view::npos) break;
        environment.remove_prefix(end + 1);
    }
    return found;
}

}  // namespace

// Gathers the folders of search paths, each search path once, in time linear
// in what it is given.
class LinuxProcessInspector::SearchFolderGathering {
public:
    explicit SearchFolderGathering(uid_t user) : user_(user) {}

    // `home` is the HOME beside the search path; when it is not set, bash
    // takes the user's home from the user database for a "~".
    void add(std::string_view searchPath, const std::optional<std::string>& home) {
        std::string key = home ? "1" + *home : "0";
        key += '\0';
        key += searchPath;
        if (!seen_.insert(std::move(key)).second) return;
        std::vector<std::size_t> before;
        bool relative = false;
        for (std::size_t at = 0; at <= searchPath.size();) {
            const auto colon = std::min(searchPath.find(':', at), searchPath.size());
            const auto entry = searchPath.substr(at, colon - at);
            std::string folder = shellFolder(entry, home || !entry.starts_with('~') ? home : userHome());
            at = colon + 1;
            if (folder.empty()) {
                if (!relative) gathered_.beforeRelative.push_back(before);
                relative = true;
                continue;
            }
            const auto [slot, added] = indexes_.emplace(std::move(folder), gathered_.folders.size());
            if (added) gathered_.folders.push_back(slot->first);
            if (!relative) before.push_back(slot->second);
        }
    }

    SearchFolders done() { return std::move(gathered_); }

private:
    // Looked up once, and only when a "~" needs it.
    const std::optional<std::string>& userHome() {
        if (!userHome_) userHome_.emplace(homeOfUser(user_));
        return *userHome_;
    }

    uid_t user_;
    std::optional<std::optional<std::string>> userHome_;
    SearchFolders gathered_;
    std::unordered_set<std::string> seen_;
    std::unordered_map<std::string, std::size_t> indexes_;
};

uid_t LinuxProcessInspector::getCurrentUser() { return ::getuid(); }

LinuxProcessInspector::LinuxProcessInspector(std::string procRoot, uid_t user)
    : procRoot_(std::move(procRoot)), user_(user) {}

std::optional<ProcessInspector::Listing> LinuxProcessInspector::userProcesses() {
    searchFolders_.reset();
    named_.clear();
    listed_.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot_.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    procFiles_ = RegularFile::onProcFileSystem(::dirfd(dir.get())) ? RegularFile::Kind::procFile
                                                                     : RegularFile::Kind::unknown;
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
    listed_ = listing.pids;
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
    if (auto name = RegularFile::readStart(folder + "comm", commandNameBytes + 1)) {
        if (name->ends_with('\n')) name->pop_back();
        shown.commandName = std::move(*name);
    }
    for (const auto& facts : ProcessState::factFolders(procRoot_, pid)) {
        auto line = RegularFile::readStart(facts + "/cmdline", pathBuffer_.size());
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

std::string_view LinuxProcessInspector::environmentOf(int pid) {
    // Only PATH and HOME are wanted: a read that holds both is enough (most
    // environments fit in the first read, which then ends without a second
    // that would only meet the end).
    const auto read = [&](const std::string& path) {
        return RegularFile::readStartInto(path, environmentBytes, environmentRoom_, procFiles_, holdsShellVariables);
    };
    auto environment = read(procRoot_ + "/" + std::to_string(pid) + "/environ");
    if (environment && !environment->empty()) return *environment;
    // Its main thread ended: another thread shows it.
    if (!ProcessState::mainThreadEnded(procRoot_, pid)) return {};
    for (const auto& facts : ProcessState::factFolders(procRoot_, pid)) {
        environment = read(facts + "/environ");
        if (environment && !environment->empty()) return *environment;
    }
    return {};
}

const LinuxProcessInspector::SearchFolders& LinuxProcessInspector::searchFolders() {
    if (searchFolders_) return *searchFolders_;
    SearchFolderGathering gathering(user_);
    const char* ownHome = ::getenv("HOME");
    const auto home = ownHome != nullptr ? std::optional<std::string>(ownHome) : std::nullopt;
    const char* own = ::getenv("PATH");
    gathering.add(own != nullptr ? std::string(own) : defaultSearchPath(), home);
    // What execvp searches when a program is started without PATH.
    gathering.add(defaultSearchPath(), home);
    // Where the user's own programs are put for their search path, which a
    // desktop's PATH often lacks.
    if (ownHome != nullptr && ownHome[0] == '/') gathering.add(std::string(ownHome) + "/.local/bin", home);
    // Every search path the processes of this pass show: a shell's is where
    // it found the bare words it started. A process that ended meanwhile, or
    // hides its environment, shows none.
    for (const int pid : listed_) {
        const auto variables = shellVariablesIn(environmentOf(pid));
        if (variables.searchPath) gathering.add(*variables.searchPath, variables.home);
    }
    // Room for one large environment is not kept from pass to pass.
    if (environmentRoom_.size() > 64 * 1024) std::string().swap(environmentRoom_);
    return searchFolders_.emplace(gathering.done());
}

const LinuxProcessInspector::Named& LinuxProcessInspector::named(const std::string& name) {
    if (const auto known = named_.find(name); known != named_.end()) return known->second;
    const auto& known = searchFolders();
    Named found;
    std::vector<bool> holds(known.folders.size(), false);
    for (std::size_t index = 0; index < known.folders.size(); ++index) {
        std::string candidate = known.folders[index] + "/" + name;
        if (!executableFile(candidate)) continue;
        holds[index] = true;
        found.files.push_back(std::move(candidate));
    }
    for (const auto& before : known.beforeRelative) {
        if (std::none_of(before.begin(), before.end(), [&](std::size_t index) { return holds[index]; })) {
            found.behindRelative = true;
            break;
        }
    }
    return named_.emplace(name, std::move(found)).first->second;
}

std::optional<std::vector<ProcessInspector::Start>> LinuxProcessInspector::startedFrom(int pid,
                                                                                       const std::string& firstWord) {
    if (firstWord.empty()) return std::nullopt;
    const bool bare = firstWord.find('/') == std::string::npos;
    // A relative word names a file in the process's working folder, which is
    // hidden with its executable.
    if (!bare && firstWord.front() != '/') return std::nullopt;
    // The process's own search path is hidden with its executable, and its
    // first word may have been rewritten to any path of the same name: it may
    // have been started from that name in any folder of any search path.
    const std::string name = firstWord.substr(firstWord.rfind('/') + 1);
    const Named& found = named(name);
    // A relative folder is relative to a working folder that cannot be read.
    if (bare && found.behindRelative) return std::nullopt;
    std::vector<std::string> paths;
    if (!bare) paths.push_back(firstWord);
    for (const auto& file : found.files) {
        if (file != firstWord) paths.push_back(file);
    }
    // A bare word found nowhere here was found in a folder we do not know.
    if (paths.empty()) return std::nullopt;
    const auto started = startedAt(procRoot_, pid);
    if (!started) return std::nullopt;
    std::vector<Start> starts;
    for (auto& path : paths) {
        auto program = followedFrom(path, *started - std::chrono::nanoseconds(linkChangeMargin).count());
        if (!program) return std::nullopt;
        starts.push_back(Start{std::move(path), std::move(*program)});
    }
    return starts;
}

}  // namespace tovrin
