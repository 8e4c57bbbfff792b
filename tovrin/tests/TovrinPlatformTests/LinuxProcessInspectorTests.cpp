// Process observation against the real /proc with real child processes, and
// against a /proc-shaped folder for the cases a live system cannot stage.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "Common/Needs.hpp"
#include "TovrinModel/PlatformObservations.hpp"
#include "TovrinPlatform/LinuxProcessInspector.hpp"
#include "TovrinPlatform/ProcessState.hpp"
#include "TovrinPlatform/RegularFile.hpp"

extern char** environ;

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using States = std::map<std::string, bool>;
using Status = ProcessInspector::ExecutablePath::Status;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tovrin-proc.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A child process this test started; killed and reaped at the end.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Collected elsewhere: its number may be another process's now.
    void forget() { pid_ = -1; }

private:
    pid_t pid_;
};

fs::path copyOfSleep(const fs::path& folder, const std::string& name) {
    const fs::path target = folder / name;
    fs::copy_file("/bin/sleep", target);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
}

std::string exeOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool executableFileForTest(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

void waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<Child> spawnSleep(const fs::path& program) {
    std::string path = program.string();
    std::string seconds = "60";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return nullptr;
    auto child = std::make_unique<Child>(pid);
    waitUntil([&] { return exeOf(pid).rfind(path, 0) == 0; });
    return child;
}

// Whether every process of ours can be read here, so absent paths must be false.
bool listingIsComplete() {
    LinuxProcessInspector inspector;
    const auto listing = inspector.userProcesses();
    if (!listing || !listing->complete) return false;
    for (int pid : listing->pids) {
        if (inspector.executablePath(pid).status == Status::unreadable) return false;
    }
    return true;
}

TEST(LinuxProcessInspector, FindsTheUsersRunningExecutables) {
    TempDir dir;
    const fs::path program = copyOfSleep(dir.path(), "tovrin-sleep");
    const fs::path accented = copyOfSleep(dir.path(), "Cafe\u0301-sleep");
    const auto a = spawnSleep(program);
    const auto b = spawnSleep(accented);
    ASSERT_TRUE(a && b);

    LinuxProcessInspector inspector;
    const std::string upper = (dir.path() / "TOVRIN-SLEEP").string();
    const std::string composed = (dir.path() / "Caf\u00E9-sleep").string();
    const std::string absent = (dir.path() / "not-running").string();
    const States states = PlatformObservations::processes({program.string(), upper, composed, absent}, inspector);
    EXPECT_EQ(states.at(program.string()), true);
    EXPECT_EQ(states.at(composed), true);
    if (listingIsComplete()) {
        EXPECT_EQ(states.at(upper), false);
        EXPECT_EQ(states.at(absent), false);
    } else {
        EXPECT_FALSE(states.count(absent) && states.at(absent));
    }
}

TEST(LinuxProcessInspector, AReplacedExecutableStillCountsAsItsPath) {
    TempDir dir;
    const fs::path program = copyOfSleep(dir.path(), "replaced");
    const auto child = spawnSleep(program);
    ASSERT_TRUE(child);
    fs::remove(program);
    waitUntil([&] { return exeOf(child->pid()).ends_with(" (deleted)"); });
    LinuxProcessInspector inspector;
    const auto path = inspector.executablePath(child->pid());
    EXPECT_EQ(path.status, Status::found);
    EXPECT_EQ(path.path, program.string());
}

TEST(LinuxProcessInspector, AProcessThatEndedIsIgnored) {
    // A zombie: it has ended, and its path can no longer be read.
    std::string path = "/bin/true";
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    Child zombie(pid);
    waitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        return text.find(") Z ") != std::string::npos;
    });
    LinuxProcessInspector inspector;
    EXPECT_EQ(inspector.executablePath(pid).status, Status::ended);
    EXPECT_EQ(inspector.executablePath(999999999).status, Status::ended);
}

// A process whose main thread has ended (pthread_exit) while another thread
// runs on: the main thread's folder shows no executable and no command line,
// the other thread's shows both. It runs its program, for every question; once
// killed and not collected, it runs nothing.
TEST(LinuxProcessInspector, AProcessWhoseMainThreadEndedRunsItsProgram) {
    TempDir dir;
    const fs::path program = dir.path() / "tovrin-threads";
    fs::copy_file(ORVANE_LEADER_EXITS_BINARY, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::string path = program.string();
    std::string argument = "first-word";
    char* argv[] = {argument.data(), nullptr};
    // It runs until its standard input ends: a pipe this test holds.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);
    Child child(pid);
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } held{input[1]};
    // Its second thread starts once SIGUSR1 is blocked (before that, the
    // signal would end it).
    const auto threads = [&] {
        std::error_code error;
        const auto count = std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error),
                                         fs::directory_iterator());
        return error ? 0 : count;
    };
    waitUntil([&] { return threads() == 2; });
    ASSERT_EQ(threads(), 2);
    ASSERT_EQ(exeOf(pid), path);
    ::kill(pid, SIGUSR1);
    const auto state = [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        return text;
    };
    waitUntil([&] { return state().find(") Z ") != std::string::npos; });
    ASSERT_NE(state().find(") Z "), std::string::npos);
    ASSERT_EQ(exeOf(pid), "") << "the main thread's folder shows no program";

    struct Question {
        const char* what;
        std::function<bool()> runs;
    };
    const std::vector<Question> questions{
        {"its executable", [&] {
             LinuxProcessInspector inspector;
             const auto found = inspector.executablePath(pid);
             return found.status == Status::found && found.path == path;
         }},
        {"its command line", [&] {
             LinuxProcessInspector inspector;
             return inspector.appearance(pid).firstArgument == argument;
         }},
        {"the process condition", [&] {
             LinuxProcessInspector inspector;
             const States states = PlatformObservations::processes({path}, inspector);
             return states.count(path) != 0 && states.at(path);
         }},
    };
    for (const auto& question : questions) {
        EXPECT_TRUE(question.runs()) << question.what;
    }

    ::kill(pid, SIGKILL);
    waitUntil([&] { return ProcessState::statShowsEnded("/proc", pid); });
    ASSERT_TRUE(ProcessState::statShowsEnded("/proc", pid));
    LinuxProcessInspector inspector;
    EXPECT_EQ(inspector.executablePath(pid).status, Status::ended);
    const States states = PlatformObservations::processes({path}, inspector);
    EXPECT_FALSE(states.count(path) != 0 && states.at(path)) << "killed, not collected";
}

TEST(LinuxProcessInspector, OtherUsersProcessesAreNotListed) {
    TOVRIN_NEED_MACHINE(::geteuid() != 0 ? "root, to start a process as another user" : "");
    TempDir dir;
    const fs::path program = copyOfSleep(dir.path(), "someone-elses-sleep");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    Child other(pid);
    waitUntil([&] { return exeOf(pid) == program.string(); });
    ASSERT_EQ(exeOf(pid), program.string());

    LinuxProcessInspector inspector;
    const auto listing = inspector.userProcesses();
    ASSERT_TRUE(listing);
    EXPECT_EQ(std::count(listing->pids.begin(), listing->pids.end(), pid), 0);
    EXPECT_TRUE(std::count(listing->pids.begin(), listing->pids.end(), ::getpid()));
    const States states = PlatformObservations::processes({program.string()}, inspector);
    if (listingIsComplete()) {
        EXPECT_EQ(states, (States{{program.string(), false}}));
    }
}

// Root reads every executable; as root the test plays an ordinary user. A user of this
// program's own, taken before any fork: tests running beside it as nobody would otherwise
// add hidden processes of their own to what this user sees.
const uid_t ordinaryId = 0x40000000u + static_cast<uid_t>(::getpid());

bool becomeOrdinaryUser() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(ordinaryId) == 0 && ::setuid(ordinaryId) == 0;
}

// What `body` answers, run in a process of the ordinary user (forked, so
// nothing it starts or changes stays with the test); empty when it failed.
std::string answerAsOrdinaryUser(const std::function<std::string()>& body) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return {};
    const pid_t observer = ::fork();
    if (observer < 0) return {};
    if (observer == 0) {
        ::close(answer[0]);
        if (!becomeOrdinaryUser()) ::_exit(1);
        const std::string out = body();
        const bool written = ::write(answer[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(answer[0]);
    int status = 0;
    if (::waitpid(observer, &status, 0) != observer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return text;
}

// What a process of the ordinary user answers for `wanted`, and whether `pid`
// is hidden from it; the answer comes back over a pipe.
struct Observed {
    bool hidden = false;
    States states;
};

// `searchPath` and `home`, when given, are the observer's PATH and HOME.
Observed observeAsOrdinaryUser(pid_t pid, const std::set<std::string>& wanted, const std::string& searchPath = {},
                               const std::string& home = {}) {
    const std::string text = answerAsOrdinaryUser([&] {
        if (!searchPath.empty() && ::setenv("PATH", searchPath.c_str(), 1) != 0) ::_exit(1);
        if (!home.empty() && ::setenv("HOME", home.c_str(), 1) != 0) ::_exit(1);
        LinuxProcessInspector inspector;
        std::string out = inspector.executablePath(pid).status == Status::unreadable ? "hidden\n" : "visible\n";
        for (const auto& [path, running] : PlatformObservations::processes(wanted, inspector)) {
            out += path + "\t" + (running ? "1" : "0") + "\n";
        }
        return out;
    });
    Observed observed;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    observed.hidden = line == "hidden";
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        observed.states[line.substr(0, tab)] = line.substr(tab + 1) == "1";
    }
    return observed;
}

std::string commOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Waits until each of `paths` (links) is older than a process started now, by
// more than the margin the inspector allows for its clocks.
void waitUntilOlderThanNow(const std::vector<fs::path>& paths) {
    std::int64_t newest = 0;
    for (const auto& path : paths) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) {
            newest = std::max<std::int64_t>(newest, status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec);
        }
    }
    // A start is kept to a clock tick since boot.
    const std::int64_t tick = 1'000'000'000LL / ::sysconf(_SC_CLK_TCK);
    const std::int64_t after =
        newest + std::chrono::nanoseconds(LinuxProcessInspector::linkChangeMargin).count() + 2 * tick;
    const auto now = [] {
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        return wall.tv_sec * 1'000'000'000LL + wall.tv_nsec;
    };
    waitUntil([&] { return now() > after; });
}

// Points the link at `target` as a package update does: a new link renamed
// over the old one.
void retarget(const fs::path& link, const fs::path& target) {
    const fs::path fresh = link.parent_path() / (link.filename().string() + ".new");
    fs::create_symlink(target, fresh);
    fs::rename(fresh, link);
}

TEST(LinuxProcessInspector, AnUnreadableProcessLeavesUnknownEveryPathItCouldBeRunning) {
    // A program its user may run but not read is not dumpable once started,
    // so its executable is hidden from the user, as ssh-agent's is; its
    // command name and command line stay visible (its environment does not).
    // It is started by its own path, through links (as /usr/bin/python3
    // starts python3.11), and by a bare word found on the search path (as a
    // shell starts `ssh-agent`).
    TempDir dir;
    const auto executableOnly = [&](const std::string& name) {
        const fs::path program = dir.path() / name;
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
        return program;
    };
    const fs::path program = executableOnly("tovrin-sleep-9.9");
    // What a moved link names once the process runs.
    const fs::path newer = executableOnly("tovrin-sleep-10.0");
    const fs::path link = dir.path() / "tovrin-sleep";
    fs::create_symlink("tovrin-sleep-9.9", link);
    // The kernel keeps "tovrin-sleeping" of this name.
    const fs::path longLink = dir.path() / "tovrin-sleeping-for-long";
    fs::create_symlink("tovrin-sleep-9.9", longLink);
    fs::create_directory(dir.path() / "current");
    const fs::path chained = dir.path() / "current" / "sleeper";
    fs::create_symlink("../tovrin-sleep", chained);
    // Links an update moves while the process runs, one each.
    const fs::path movedLink = dir.path() / "tovrin-moved";
    fs::create_symlink("tovrin-sleep-9.9", movedLink);
    fs::create_directory(dir.path() / "alternatives");
    fs::create_symlink(program, dir.path() / "alternatives" / "tovrin-chosen");
    const fs::path chosen = dir.path() / "tovrin-chosen";
    fs::create_symlink(dir.path() / "alternatives" / "tovrin-chosen", chosen);
    // One name in two folders: in `toolLinks` a link to the program, in
    // `otherTools` another program. A search path that holds both finds the
    // one of the folder it names first; and in a home, the user's own.
    const fs::path toolLinks = dir.path() / "tool-links";
    const fs::path otherTools = dir.path() / "other-tools";
    const fs::path home = dir.path() / "home";
    const fs::path ownBin = home / ".local" / "bin";
    fs::create_directories(toolLinks);
    fs::create_directories(otherTools);
    fs::create_directories(ownBin);
    fs::create_symlink(program, toolLinks / "tovrin-tool");
    fs::create_symlink(program, ownBin / "tovrin-tool");
    fs::copy_file(program, otherTools / "tovrin-tool");
    // Every link was there well before any process of the table started.
    waitUntilOlderThanNow({link, longLink, chained, movedLink, dir.path() / "alternatives" / "tovrin-chosen", chosen,
                           toolLinks / "tovrin-tool", ownBin / "tovrin-tool"});

    const std::string target = program.string();
    const std::string absent = (dir.path() / "tovrin-absent").string();
    const std::string self = exeOf(::getpid());
    const std::string searchPath = "/nowhere:" + dir.path().string() + ":/usr/bin";
    const std::string linksFirst = toolLinks.string() + ":" + otherTools.string() + ":/usr/bin";
    const std::string othersFirst = otherTools.string() + ":" + toolLinks.string() + ":/usr/bin";
    // A desktop's: without the folder the process's program was found in.
    const std::string desktop = otherTools.string() + ":/usr/bin";
    const std::string tool = "tovrin-tool";

    struct Case {
        const char* name;
        std::string started;     // the path executed
        std::string firstWord;   // its first command-line word
        std::string folder;      // where it starts
        std::string comm;        // the command name the kernel shows
        std::string path;        // the observer's PATH
        fs::path moved;          // a link moved to the newer program once it runs
        const char* renamedTo;   // instead of a program: a process that renames itself
        bool pinned;             // absent paths read "not running"
        std::string ownPath = {};   // the process's PATH, hidden from the observer (else the observer's)
        std::string shellPath = {}; // a shell of the user with this PATH runs beside it
        bool inHome = false;        // the observer's HOME is the table's home
    };
    const std::string tovrinSleep = "tovrin-sleep";
    const Case cases[] = {
        {"its own path", target, target, "/", "tovrin-sleep-9.", searchPath, {}, nullptr, true},
        {"a bare word found on the search path", target, "tovrin-sleep-9.9", "/", "tovrin-sleep-9.", searchPath, {},
         nullptr, true},
        {"an absolute path through a link", link, link, "/", tovrinSleep, searchPath, {}, nullptr, true},
        {"a bare word found through a link", link, tovrinSleep, "/", tovrinSleep, searchPath, {}, nullptr, true},
        {"a long name cut at 15 bytes, through a link", longLink, longLink, "/", "tovrin-sleeping", searchPath, {},
         nullptr, true},
        {"a long name cut at 15 bytes, a bare word", longLink, "tovrin-sleeping-for-long", "/", "tovrin-sleeping",
         searchPath, {}, nullptr, true},
        {"a link to a link", chained, chained, "/", "sleeper", searchPath, {}, nullptr, true},
        {"a bare word found nowhere on the search path", link, tovrinSleep, "/", tovrinSleep, "/nowhere:/usr/bin", {},
         nullptr, false},
        {"a bare word behind a relative folder on the search path", link, tovrinSleep, "/", tovrinSleep,
         "bin:" + searchPath, {}, nullptr, false},
        {"a relative first word", link, "./tovrin-sleep", dir.path().string(), tovrinSleep, searchPath, {}, nullptr,
         false},
        {"a first word that is not what was started", link, "/usr/bin/tovrin-other", "/", tovrinSleep, searchPath, {},
         nullptr, false},
        {"another bare first word (exec -a)", link, "tovrin-worker", "/", tovrinSleep, searchPath, {}, nullptr, false},
        {"a process that renamed itself", {}, {}, "/", "tovrin-hidden-a", searchPath, {}, "tovrin-hidden-agent", false},
        {"a link moved while it runs", movedLink, movedLink, "/", "tovrin-moved", searchPath, movedLink, nullptr,
         false},
        {"a link moved while it runs, a bare word", movedLink, "tovrin-moved", "/", "tovrin-moved", searchPath,
         movedLink, nullptr, false},
        {"a link further on the way moved while it runs", chosen, chosen, "/", "tovrin-chosen", searchPath,
         dir.path() / "alternatives" / "tovrin-chosen", nullptr, false},
        // The process's search path is not the observer's: what the observer
        // finds first for its word may not be what it runs.
        {"a bare word its own search path found first, the observer's another file first",
         toolLinks / tool, tool, "/", tool, othersFirst, {}, nullptr, true, linksFirst},
        {"a bare word from a shell whose folder the observer's search path lacks", toolLinks / tool, tool, "/", tool,
         desktop, {}, nullptr, true, linksFirst, linksFirst},
        {"a bare word found in the user's own folder, which the observer's search path lacks", ownBin / tool, tool,
         "/", tool, desktop, {}, nullptr, true, ownBin.string() + ":" + desktop, {}, true},
        {"a first word rewritten to another file of the same name", toolLinks / tool, (otherTools / tool).string(),
         "/", tool, othersFirst, {}, nullptr, true, linksFirst},
        {"a bare word that found the other file of that name", otherTools / tool, tool, "/", tool, linksFirst, {},
         nullptr, true, othersFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(c.folder.c_str()) != 0 || !becomeOrdinaryUser()) ::_exit(1);
            if (c.renamedTo != nullptr) {
                ::prctl(PR_SET_NAME, c.renamedTo);
                ::prctl(PR_SET_DUMPABLE, 0);
                for (;;) ::pause();
            }
            std::string first = c.firstWord;
            std::string seconds = "60";
            char* argv[] = {first.data(), seconds.data(), nullptr};
            std::string searchVariable = "PATH=" + (c.ownPath.empty() ? c.path : c.ownPath);
            char* variables[] = {searchVariable.data(), nullptr};
            ::execve(c.started.c_str(), argv, variables);
            ::_exit(1);
        }
        Child hidden(pid);
        std::unique_ptr<Child> shell;
        if (!c.shellPath.empty()) {
            // Readable, as a shell is: its environment shows.
            const pid_t shellPid = ::fork();
            ASSERT_GE(shellPid, 0);
            if (shellPid == 0) {
                if (!becomeOrdinaryUser()) ::_exit(1);
                std::string name = "/bin/sleep";
                std::string seconds = "60";
                char* argv[] = {name.data(), seconds.data(), nullptr};
                std::string searchVariable = "PATH=" + c.shellPath;
                char* variables[] = {searchVariable.data(), nullptr};
                ::execve(name.c_str(), argv, variables);
                ::_exit(1);
            }
            shell = std::make_unique<Child>(shellPid);
            waitUntil([&] { return commOf(shellPid) == "sleep"; });
        }
        waitUntil([&] { return commOf(pid) == c.comm; });
        ASSERT_EQ(commOf(pid), c.comm);
        if (!c.moved.empty()) {
            retarget(c.moved, newer);
            ASSERT_EQ(fs::canonical(c.moved), newer);
        }

        const Observed observed =
            observeAsOrdinaryUser(pid, {target, newer.string(), absent, self}, c.path, c.inHome ? home.string() : "");
        ASSERT_TRUE(observed.hidden) << "the process's executable should be hidden from its own user";
        // What the hidden process runs is never decided "not running"; the
        // other paths are, only when the process is pinned to its program.
        States expected{{self, true}};
        if (c.pinned) {
            expected[absent] = false;
            expected[newer.string()] = false;
        }
        EXPECT_EQ(observed.states, expected);
        if (!c.moved.empty()) {
            retarget(c.moved, program);
            waitUntilOlderThanNow({c.moved});
        }
    }
}

TEST(LinuxProcessInspector, AProgramThatShowsItsExecutableIsThatProgramWhateverTheSearchPaths) {
    // Started by a bare word its own search path found in one folder, while
    // the observer's finds the other file of that name first: its executable
    // shows, so the other file is known not to run.
    TempDir dir;
    fs::create_directories(dir.path() / "first");
    fs::create_directories(dir.path() / "second");
    const fs::path started = copyOfSleep(dir.path() / "first", "tovrin-tool");
    const fs::path other = copyOfSleep(dir.path() / "second", "tovrin-tool");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!becomeOrdinaryUser()) ::_exit(1);
        std::string first = "tovrin-tool";
        std::string seconds = "60";
        char* argv[] = {first.data(), seconds.data(), nullptr};
        std::string searchVariable = "PATH=" + started.parent_path().string() + ":" + other.parent_path().string();
        char* variables[] = {searchVariable.data(), nullptr};
        ::execve(started.c_str(), argv, variables);
        ::_exit(1);
    }
    Child visible(pid);
    waitUntil([&] { return exeOf(pid) == started.string(); });
    ASSERT_EQ(exeOf(pid), started.string());
    const std::string self = exeOf(::getpid());
    const Observed observed = observeAsOrdinaryUser(pid, {started.string(), other.string(), self},
                                                    other.parent_path().string() + ":" + started.parent_path().string());
    ASSERT_FALSE(observed.hidden);
    EXPECT_EQ(observed.states, (States{{started.string(), true}, {other.string(), false}, {self, true}}));
}

TEST(LinuxProcessInspector, ARenamedUnreadableProcessCouldBeRunningAnything) {
    // Not dumpable, and named anew: neither its name nor its first word
    // tells what it runs.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!becomeOrdinaryUser()) ::_exit(1);
        ::prctl(PR_SET_NAME, "tovrin-hidden-agent");  // kept as "tovrin-hidden-a"
        ::prctl(PR_SET_DUMPABLE, 0);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    Child hidden(pid);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const std::string self = exeOf(::getpid());
    const Observed observed =
        observeAsOrdinaryUser(pid, {"/nowhere/tovrin-hidden-agent", "/nowhere/tovrin-hidden-a", "/nowhere/tovrin-absent", self});
    ASSERT_TRUE(observed.hidden) << "the process's executable should be hidden from its own user";
    // Its own executable runs; nothing else can be said.
    EXPECT_EQ(observed.states, (States{{self, true}}));
}


// Starts `words` as the ordinary user with only `variables` for its
// environment; a bare first word is looked up on the PATH among them, as a
// shell looks it up.
pid_t startAsOrdinaryUser(std::vector<std::string> words, std::vector<std::string> variables) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!becomeOrdinaryUser()) ::_exit(1);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    environ = envp.data();
    // What ssh-agent says of its socket is not the test's output.
    if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execvp(argv.front(), argv.data());
    ::_exit(1);
}

// A folder the ordinary user may write in, for an agent's socket.
fs::path writableFolder(const fs::path& parent) {
    const fs::path folder = parent / "sockets";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
    return folder;
}

// ssh-agent, as a shell starts it: by its bare name, found on the search
// path. Installed setgid, it is not dumpable, so its user cannot read its
// executable, environment or working folder; it runs in the foreground
// until killed.
std::vector<std::string> sshAgentWords(const fs::path& socket, const std::string& name = "ssh-agent") {
    return {name, "-D", "-a", socket.string()};
}

std::string sshAgentMissing() {
    return executableFileForTest("/usr/bin/ssh-agent") ? std::string() : "ssh-agent (openssh-client), a setgid program";
}

std::string statesText(const States& states) {
    std::string out;
    for (const auto& [path, running] : states) out += path + "\t" + (running ? "1" : "0") + "\n";
    return out;
}

States statesFrom(const std::string& text) {
    States states;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        states[line.substr(0, tab)] = line.substr(tab + 1) == "1";
    }
    return states;
}

TEST(LinuxProcessInspector, ARelativeFolderBehindEveryFolderOfTheNameKeepsAShellsAgentPinned) {
    // An ssh-agent started from a shell beside a relative folder on a search
    // path: Tovrin's own, or another process's of the user (a `sleep` here,
    // which shows its environment as a shell does). A shell looks a bare word
    // up folder by folder and stops at the first that holds it, so a
    // relative folder after /usr/bin is never where `ssh-agent` was found;
    // bash takes a leading "~" as the home. Only a relative folder a shell
    // looks in before every folder holding the name leaves it unpinned.
    TOVRIN_NEED(sshAgentMissing());
    TempDir dir;
    const fs::path sockets = writableFolder(dir.path());
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / "bin");
    // A program of another name reached through the home's bin: what it runs
    // is hidden, and the search folders must hold the home's bin, expanded.
    const fs::path link = home / "bin" / "tovrin-agent";
    fs::create_symlink("/usr/bin/ssh-agent", link);
    waitUntilOlderThanNow({link});

    const std::string agent = "/usr/bin/ssh-agent";
    const std::string absent = "/opt/never/installed";
    const std::string self = exeOf(::getpid());
    const std::string system = "/usr/local/bin:/usr/bin:/bin";
    // Where the other process's PATH and HOME lie in its environment, which
    // is read only as far as it must be to hold both whole.
    enum class Layout {
        small,            // both in the first read
        pathPastRoom,     // PATH only past the first read's room
        pathAcrossRoom,   // PATH begun in the first read's room, ended past it
        homePastRoom,     // HOME only past the first read's room
    };
    const auto shellVariables = [&](const std::string& shellPath, Layout layout) {
        const std::string searchPath = "PATH=" + shellPath;
        const std::string shellHome = "HOME=" + home.string();
        const std::string name = "TOVRIN_PADDING=";
        const auto padding = [&](std::size_t bytes) { return name + std::string(bytes, 'x'); };
        switch (layout) {
        case Layout::small: break;
        case Layout::pathPastRoom: return std::vector<std::string>{shellHome, padding(RegularFile::firstRoom), searchPath};
        case Layout::pathAcrossRoom: {
            // "PATH=~/b" in the first read, each entry ended by its NUL.
            const std::size_t before = shellHome.size() + 1 + name.size() + 1;
            return std::vector<std::string>{shellHome, padding(RegularFile::firstRoom - 8 - before), searchPath};
        }
        case Layout::homePastRoom: return std::vector<std::string>{searchPath, padding(RegularFile::firstRoom), shellHome};
        }
        return std::vector<std::string>{searchPath, shellHome};
    };
    struct Case {
        const char* name;
        std::string ownPath;    // Tovrin's own PATH
        std::string shellPath;  // another process's PATH, empty for none
        std::string started = "ssh-agent";
        std::string agentPath = "/usr/bin:/bin";  // the agent's own, hidden
        bool pinned = true;
        Layout layout = Layout::small;
    };
    const Case cases[] = {
        {"a trailing colon in another process's search path", system, system + ":"},
        {"'.' last in another process's search path", system, system + ":."},
        {"a literal ~/bin in another process's search path", system, "~/bin:" + system},
        {"a trailing colon in Tovrin's own search path", system + ":", {}},
        {"'.' last in Tovrin's own search path", system + ":.", {}},
        {"a literal ~/bin in Tovrin's own search path", "~/bin:" + system, {}},
        {"a program found only in a shell's literal ~/bin", system, "~/bin:" + system, "tovrin-agent",
         home.string() + "/bin:/usr/bin"},
        {"a shell's PATH only past the first read of its environment", system, "~/bin:" + system, "tovrin-agent",
         home.string() + "/bin:/usr/bin", true, Layout::pathPastRoom},
        {"a shell's PATH cut by the end of the first read of its environment", system, "~/bin:" + system,
         "tovrin-agent", home.string() + "/bin:/usr/bin", true, Layout::pathAcrossRoom},
        {"a shell's HOME only past the first read of its environment", system, "~/bin:" + system, "tovrin-agent",
         home.string() + "/bin:/usr/bin", true, Layout::homePastRoom},
        // Where a shell would have looked in its working folder first.
        {"'.' first in another process's search path", system, ".:" + system, "ssh-agent", "/usr/bin:/bin", false},
        {"a bare folder first in Tovrin's own search path", "bin:" + system, {}, "ssh-agent", "/usr/bin:/bin", false},
        {"the home of a user that does not exist", system, "~tovrin-no-such-user/bin:" + system, "ssh-agent",
         "/usr/bin:/bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = answerAsOrdinaryUser([&] {
            std::vector<std::unique_ptr<Child>> started;
            if (!c.shellPath.empty()) {
                started.push_back(
                    std::make_unique<Child>(startAsOrdinaryUser({"/bin/sleep", "60"}, shellVariables(c.shellPath, c.layout))));
            }
            const pid_t pid = startAsOrdinaryUser(sshAgentWords(sockets / "agent", c.started),
                                                  {"PATH=" + c.agentPath, "HOME=" + home.string()});
            started.push_back(std::make_unique<Child>(pid));
            const std::string comm = c.started.substr(0, ProcessInspector::commandNameBytes);
            waitUntil([&] { return commOf(pid) == comm; });
            for (const auto& child : started) {
                waitUntil([&] { return commOf(child->pid()) == "sleep" || commOf(child->pid()) == comm; });
            }
            // Tovrin's HOME is not the shell's: a "~" of the shell's is its own.
            const std::string ownHome = (dir.path() / "tovrin-home").string();
            if (::setenv("PATH", c.ownPath.c_str(), 1) != 0 || ::setenv("HOME", ownHome.c_str(), 1) != 0) {
                return std::string();
            }
            LinuxProcessInspector inspector;
            const bool hidden = inspector.executablePath(pid).status == Status::unreadable;
            const auto states = PlatformObservations::processes({agent, absent, self}, inspector);
            fs::remove(sockets / "agent");
            return std::string(hidden ? "hidden\n" : "visible\n") + statesText(states);
        });
        ASSERT_TRUE(answer.starts_with("hidden\n")) << "the agent's executable should be hidden from its user: "
                                                    << answer;
        // What the agent runs is never decided "not running".
        States expected{{self, true}};
        if (c.pinned) expected[absent] = false;
        EXPECT_EQ(statesFrom(answer), expected);
    }
}

// The real inspector, with the hidden process `pid` ended (killed, and
// collected or left a zombie) right before one step of the pass asks about
// it: as it can end at any moment of a pass.
class EndingDuringThePass : public ProcessInspector {
public:
    enum class Before { appearance, startedFrom };
    EndingDuringThePass(pid_t pid, Before before, bool collect) : pid_(pid), before_(before), collect_(collect) {}

    std::optional<Listing> userProcesses() override { return real_.userProcesses(); }
    ExecutablePath executablePath(int pid) override { return real_.executablePath(pid); }
    Appearance appearance(int pid) override {
        if (pid == pid_ && before_ == Before::appearance) end();
        return real_.appearance(pid);
    }
    std::optional<std::string> resolved(const std::string& path) override { return real_.resolved(path); }
    std::optional<std::vector<Start>> startedFrom(int pid, const std::string& firstWord) override {
        if (pid == pid_ && before_ == Before::startedFrom) end();
        return real_.startedFrom(pid, firstWord);
    }
    bool ended() const { return ended_; }

private:
    void end() {
        if (ended_) return;
        ended_ = true;
        ::kill(pid_, SIGKILL);
        if (collect_) {
            ::waitpid(pid_, nullptr, 0);
        } else {
            waitUntil([&] { return ProcessState::statShowsEnded("/proc", pid_); });
        }
    }

    LinuxProcessInspector real_;
    pid_t pid_;
    Before before_;
    bool collect_;
    bool ended_ = false;
};

TEST(LinuxProcessInspector, AHiddenProcessThatEndsDuringThePassIsSkipped) {
    // A hidden agent that ends after the pass found its executable hidden
    // shows less or nothing of itself; it runs nothing, as a readable process
    // that ends, and the answer stays whole.
    TOVRIN_NEED(sshAgentMissing());
    TempDir dir;
    const fs::path sockets = writableFolder(dir.path());
    const std::string agent = "/usr/bin/ssh-agent";
    const std::string absent = "/opt/never/installed";
    const std::string self = exeOf(::getpid());
    using Before = EndingDuringThePass::Before;
    struct Case {
        const char* name;
        Before before;
        bool collect;
    };
    const Case cases[] = {
        {"gone before its names are read", Before::appearance, true},
        {"a zombie before its names are read", Before::appearance, false},
        {"gone before its start is looked up", Before::startedFrom, true},
        {"a zombie before its start is looked up", Before::startedFrom, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = answerAsOrdinaryUser([&] {
            const pid_t pid = startAsOrdinaryUser(sshAgentWords(sockets / "agent"), {"PATH=/usr/bin:/bin"});
            Child child(pid);
            waitUntil([&] { return commOf(pid) == "ssh-agent"; });
            EndingDuringThePass inspector(pid, c.before, c.collect);
            const bool hidden = inspector.executablePath(pid).status == Status::unreadable;
            ::setenv("PATH", "/usr/bin:/bin", 1);
            const auto states = PlatformObservations::processes({agent, absent, self}, inspector);
            if (inspector.ended() && c.collect) child.forget();
            fs::remove(sockets / "agent");
            return std::string(hidden && inspector.ended() ? "hidden, ended\n" : "not as staged\n") +
                   statesText(states);
        });
        ASSERT_TRUE(answer.starts_with("hidden, ended\n")) << answer;
        EXPECT_EQ(statesFrom(answer), (States{{agent, false}, {absent, false}, {self, true}}));
    }
}

// A folder shaped like /proc.
class FakeProc {
public:
    void process(int pid, unsigned uid, std::optional<std::string> exe) {
        const fs::path dir = dir_.path() / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir / "status") << "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" << uid + 1 << "\t" << uid
                                      << "\t" << uid << "\t" << uid << "\nGid:\t0\t0\t0\t0\n";
        if (exe) fs::create_symlink(*exe, dir / "exe");
    }
    std::string root() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

TEST(LinuxProcessInspector, ListsByEffectiveUserAndReadsExecutables) {
    FakeProc proc;
    proc.process(100, 1000, "/usr/bin/zsh");
    proc.process(101, 2000, "/usr/bin/zsh");
    proc.process(102, 1000, std::nullopt);  // a kernel thread has no executable
    proc.process(103, 1000, "/opt/tool (deleted)");
    fs::create_directories(fs::path(proc.root()) / "self");
    fs::create_directories(fs::path(proc.root()) / "12ab");

    LinuxProcessInspector inspector(proc.root(), 1000);
    const auto listing = inspector.userProcesses();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->complete);
    std::vector<int> pids = listing->pids;
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{100, 102, 103}));

    EXPECT_EQ(inspector.executablePath(100).path, "/usr/bin/zsh");
    EXPECT_EQ(inspector.executablePath(102).status, Status::ended);
    EXPECT_EQ(inspector.executablePath(103).path, "/opt/tool");
    EXPECT_EQ(PlatformObservations::processes({"/usr/bin/zsh", "/opt/tool", "/bin/sh"}, inspector),
              (States{{"/usr/bin/zsh", true}, {"/opt/tool", true}, {"/bin/sh", false}}));

    EXPECT_FALSE(LinuxProcessInspector(proc.root() + "/missing", 1000).userProcesses());
    LinuxProcessInspector nobody(proc.root(), 3000);
    EXPECT_TRUE(PlatformObservations::processes({"/usr/bin/zsh"}, nobody).empty());
}

}  // namespace
}  // namespace tovrin
