// The helper and its sleep switch tool as real processes: the helper on a
// socket in a temporary folder, serving this test program, running a fake
// tool that records what it was asked, and asking polkit (python-dbusmock's
// polkitd on a private system bus) about every peer.

#include "Common/Needs.hpp"
#include "Common/Namespaces.hpp"
#include "Common/PolkitWorld.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QList>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> result;
    for (auto& word : words) {
        result.push_back(word.data());
    }
    result.push_back(nullptr);
    return result;
}

// This process's environment with some names set or replaced.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& added : extra) {
            replaced = replaced || added.substr(0, added.find('=')) == name;
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

pid_t spawn(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> environment)
{
    arguments.insert(arguments.begin(), program);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
}

// The exit status, or -1 when it has not ended within 20 seconds (it is
// then killed).
int waitExitWithin(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int waitExit(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrin-helper-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Records each call's arguments and environment. Exits with the status in
// "exit-code" (0 without it). With "barrier" present it waits for a second
// run to start and notes in "overlaps" when it saw one.
std::string fakeTool(const fs::path& folder)
{
    std::string f = folder.string();
    return "#!/bin/sh\n"
           "echo \"$*\" >> '" + f + "/calls'\n"
           "env > '" + f + "/env'\n"
           "if [ -f '" + f + "/barrier' ]; then\n"
           "  touch '" + f + "/started.'$$\n"
           "  i=0\n"
           "  while [ $(ls '" + f + "' | grep -c '^started\\.') -lt 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
           "  [ $(ls '" + f + "' | grep -c '^started\\.') -ge 2 ] && echo overlap >> '" + f + "/overlaps'\n"
           "fi\n"
           "exit $(cat '" + f + "/exit-code' 2>/dev/null || echo 0)\n";
}

fs::path selfExecutable()
{
    return fs::read_symlink("/proc/self/exe");
}

int connectTo(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketPath.string();
    std::copy(path.begin(), path.end(), address.sun_path);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        if (std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Everything the helper sends until it closes; none when it never closes.
std::optional<std::string> readToEnd(int fd)
{
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[64];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// One byte within the deadline; none when the connection ends or stays silent.
std::optional<char> readByte(int fd)
{
    pollfd waiting{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&waiting, 1, 20000) <= 0 || recv(fd, &byte, 1, 0) != 1) {
        return std::nullopt;
    }
    return byte;
}

// As a client does it: the request only once the helper said it is ready.
// Everything the helper sends after "ready" until it closes; "" when it
// closes without saying it is ready.
std::optional<std::string> exchange(const fs::path& socketPath, const std::string& request, bool closeSending = false)
{
    int fd = connectTo(socketPath);
    if (fd < 0) {
        return std::nullopt;
    }
    auto ready = readByte(fd);
    if (!ready) {
        close(fd);
        return "";
    }
    EXPECT_EQ(*ready, tovrin::HelperInstallation::helperReady);
    if (!request.empty()) {
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    if (closeSending) {
        shutdown(fd, SHUT_WR);
    }
    auto reply = readToEnd(fd);
    close(fd);
    return reply;
}

namespace install = tovrin::HelperInstallation;

using Polkit = tovrin::testing::PolkitWorld;

class Helper {
public:
    Helper(const fs::path& socketPath, const fs::path& allowed, const fs::path& tool, const Polkit& polkit,
           std::vector<std::string> environment = {})
    {
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + polkit.address());
        pid_ = spawn(TOVRIN_HELPER_BINARY,
                     {"--socket", socketPath.string(), "--allow-exe", allowed.string(), "--sleep-tool", tool.string()},
                     environmentWith(environment));
    }
    ~Helper()
    {
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

// Each test's helper asks its own polkit, which by default grants the
// helper's action to this test's user at the active session.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(tool(), fakeTool(folder.path()), fs::perms::owner_all);
        ASSERT_TRUE(polkit.startGranting(geteuid())) << polkit.failure();
    }

    fs::path socket() const { return folder.path() / "helper.sock"; }
    fs::path tool() const { return folder.path() / "tool"; }
    fs::path file(const std::string& name) const { return folder.path() / name; }
    std::vector<std::string> calls() const { return lines(readFile(file("calls"))); }

    TemporaryFolder folder;
    Polkit polkit;
};

TEST_F(HelperTest, RunsTheToolAndRepliesTrueOnlyOnExitZero)
{
    struct Case {
        std::string request;
        bool closeSending;
        std::string exitCode;
        std::string reply;
        std::string call;
    };
    const std::vector<Case> cases = {
        {"1\n", false, "0", "1\n", "off"},
        {"0\n", false, "0", "1\n", "on"},
        {"1", true, "0", "1\n", "off"},
        {"0", true, "0", "1\n", "on"},
        {"1\n", false, "1", "0\n", "off"},
        {"0\n", false, "3", "0\n", "on"},
    };
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " exit " + c.exitCode);
        fs::remove(file("calls"));
        writeFile(file("exit-code"), c.exitCode);
        EXPECT_EQ(exchange(socket(), c.request, c.closeSending), c.reply);
        EXPECT_EQ(calls(), std::vector<std::string>{c.call});
    }
}

// Started by a parent that left SIGCHLD and SIGTERM ignored and every signal
// blocked (all of which survives exec): the tool's run is still waited for
// and its success replied, and SIGTERM still ends the helper.
TEST_F(HelperTest, ServesAndEndsOnSigtermWhateverItsParentLeftIt)
{
    pid_t helper = spawn(ORVANE_CARELESS_PARENT_BINARY,
                         {TOVRIN_HELPER_BINARY, "--socket", socket().string(), "--allow-exe", selfExecutable().string(),
                          "--sleep-tool", tool().string()},
                         environmentWith({"DBUS_SYSTEM_BUS_ADDRESS=" + polkit.address()}));
    EXPECT_EQ(exchange(socket(), "1\n"), "1\n");
    EXPECT_EQ(calls(), std::vector<std::string>{"off"});
    kill(helper, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(helper, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(helper, SIGKILL);
            waitpid(helper, &status, 0);
            ADD_FAILURE() << "SIGTERM did not end the helper";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(HelperTest, RepliesFalseWhenTheToolIsMissing)
{
    Helper helper(socket(), selfExecutable(), file("no-such-tool"), polkit);
    EXPECT_EQ(exchange(socket(), "1\n"), "0\n");
}

TEST_F(HelperTest, ClosesWithoutRunningAnythingOnAnyOtherRequest)
{
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    for (const std::string& request : std::vector<std::string>{"", "2\n", "yes\n", "11\n", "1x", "\n", "1\r\n", std::string("\0\n", 2)}) {
        SCOPED_TRACE(testing::PrintToString(request));
        EXPECT_EQ(exchange(socket(), request, true), "");
    }
    EXPECT_FALSE(fs::exists(file("calls")));
}

// What a client sends before "ready" counts for nothing: the connection is
// closed unanswered, even when it is the allowed program.
TEST_F(HelperTest, ARequestSentBeforeReadyIsNotServed)
{
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    int probe = connectTo(socket());
    ASSERT_GE(probe, 0);
    close(probe);
    kill(helper.pid(), SIGSTOP);
    int early = connectTo(socket());
    ASSERT_GE(early, 0);
    ASSERT_EQ(send(early, "1\n", 2, MSG_NOSIGNAL), 2);
    kill(helper.pid(), SIGCONT);
    EXPECT_EQ(readToEnd(early), "");
    close(early);
    EXPECT_FALSE(fs::exists(file("calls")));
    // The helper still serves a client that waits.
    EXPECT_EQ(exchange(socket(), "1\n"), "1\n");
}

TEST_F(HelperTest, ServesNoProgramButTheAllowedOne)
{
    // A byte-for-byte copy of this program is a different file: not allowed.
    fs::copy_file(selfExecutable(), file("copy"));
    for (const fs::path& allowed : {file("copy"), fs::path("/bin/sh"), file("missing")}) {
        SCOPED_TRACE(allowed.string());
        {
            Helper helper(socket(), allowed, tool(), polkit);
            EXPECT_EQ(exchange(socket(), "1\n"), "");
        }
        EXPECT_FALSE(fs::exists(file("calls")));
    }
}

TEST_F(HelperTest, RecognisesTheAllowedProgramByItsFileNotItsName)
{
    std::error_code error;
    fs::create_hard_link(selfExecutable(), file("link"), error);
    TOVRIN_NEED_MACHINE(error ? "a hard link to the test program, which lies on another file system" : "");
    Helper helper(socket(), file("link"), tool(), polkit);
    EXPECT_EQ(exchange(socket(), "0\n"), "1\n");
}

TEST_F(HelperTest, SlowRequestsDoNotWaitOnEachOther)
{
    writeFile(file("barrier"), "");
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    auto first = std::async(std::launch::async, [&] { return exchange(socket(), "1\n"); });
    auto second = std::async(std::launch::async, [&] { return exchange(socket(), "1\n"); });
    EXPECT_EQ(first.get(), "1\n");
    EXPECT_EQ(second.get(), "1\n");
    // Each run saw the other one running.
    EXPECT_EQ(lines(readFile(file("overlaps"))).size(), 2u);
}

TEST_F(HelperTest, ASilentClientIsDroppedAfterTheTimeOutAndHoldsNoOneUp)
{
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    int silent = connectTo(socket());
    ASSERT_GE(silent, 0);
    EXPECT_EQ(exchange(socket(), "1\n"), "1\n");
    EXPECT_EQ(readToEnd(silent), std::string(1, tovrin::HelperInstallation::helperReady));
    close(silent);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(HelperTest, TheToolGetsAFixedEnvironment)
{
    Helper helper(socket(), selfExecutable(), tool(), polkit,
                  {"TOVRIN_TEST_SECRET=leak", "PATH=/tmp/evil:/usr/bin", "TOVRIN_SIM_DIR=" + file("world").string()});
    ASSERT_EQ(exchange(socket(), "1\n"), "1\n");
    auto environment = readFile(file("env"));
    EXPECT_EQ(environment.find("TOVRIN_TEST_SECRET"), std::string::npos);
    EXPECT_EQ(environment.find("TOVRIN_SIM_DIR"), std::string::npos);
    EXPECT_NE(environment.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
    EXPECT_EQ(environment.find("/tmp/evil"), std::string::npos);
}

TEST_F(HelperTest, StartsOnlyInAFolderNoOneElseMayWrite)
{
    fs::create_directory(file("open"));
    fs::permissions(file("open"), fs::perms::all);
    pid_t refused = spawn(TOVRIN_HELPER_BINARY,
                          {"--socket", (file("open") / "helper.sock").string(), "--allow-exe",
                           selfExecutable().string(), "--sleep-tool", tool().string()},
                          environmentWith({}));
    EXPECT_EQ(waitExitWithin(refused), 1);
    EXPECT_FALSE(fs::exists(file("open") / "helper.sock"));
}

TEST_F(HelperTest, ReplacesASocketLeftBehindByAnEarlierRun)
{
    {
        Helper earlier(socket(), selfExecutable(), tool(), polkit);
        ASSERT_EQ(exchange(socket(), "0\n"), "1\n");
    }
    ASSERT_TRUE(fs::is_socket(socket()));
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    EXPECT_EQ(exchange(socket(), "1\n"), "1\n");
}

// ---- attacks on the helper ---------------------------------------------------

// The attacker, run as nobody. It connects to the helper's socket, then
// becomes the allowed program (exec with the socket inherited) while a child
// it forked keeps the socket and reports all the helper sent, then "END".
//   early: the request is written before the exec, so it waits for the
//          helper while the peer already runs the allowed program;
//   fork:  the child writes the request once the helper has checked the
//          peer (after its "ready", or after 3 seconds without one).
constexpr const char* attackerScript = R"(
import os, select, socket, sys, time
path, allowed, mode = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
for _ in range(1000):
    try:
        s.connect(path)
        break
    except OSError:
        time.sleep(0.01)
if mode == "early":
    s.sendall(b"1\n")
if os.fork() == 0:
    received = b""
    try:
        if mode == "fork":
            if select.select([s], [], [], 3)[0]:
                received += s.recv(1)
            s.sendall(b"1\n")
        while select.select([s], [], [], 20)[0]:
            chunk = s.recv(64)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    sys.stdout.write(repr(received) + "\nEND\n")
    sys.stdout.flush()
    os._exit(0)
os.set_inheritable(s.fileno(), True)
os.execv(allowed, [allowed, "30"])
)";

constexpr uid_t nobody = 65534;

// Runs `program` as nobody, its standard output into `output`.
pid_t spawnAsNobody(std::vector<std::string> words, int output)
{
    auto argv = pointers(words);
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    auto envp = pointers(environment);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(output, STDOUT_FILENO);
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(99);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(98);
    }
    return pid;
}

// Reads `fd` until a line "END" or the deadline; what came before it.
std::string readReport(int fd)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (text.find("END\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "no report from the attacker; so far: " << text;
            return text;
        }
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "the attacker ended without a report; so far: " << text;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find("END\n"));
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The allowed program whose main thread has ended while another thread runs
// on is still the allowed program: its folder in /proc shows no program any
// more, the running thread's does, and that thread's request is served.
TEST_F(HelperTest, ServesTheAllowedProgramWhoseMainThreadEnded)
{
    const fs::path allowed = file("tovrin-client");
    fs::copy_file(ORVANE_LEADER_EXITS_BINARY, allowed);
    fs::permissions(allowed, fs::perms::owner_all);
    Helper helper(socket(), allowed, tool(), polkit);
    ASSERT_TRUE(waitFor([&] { return fs::is_socket(socket()); }));

    // It runs until its standard input ends: a pipe this test holds.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<std::string> words{allowed.string()};
    auto argv = pointers(words);
    auto env = environmentWith({"LEADER_EXITS_CONNECT=" + socket().string(), "LEADER_EXITS_REPLY=" + file("reply").string()});
    auto envp = pointers(env);
    pid_t client = 0;
    const int spawned = posix_spawn(&client, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    ASSERT_EQ(spawned, 0);
    struct Ended {
        pid_t pid;
        int input;
        ~Ended()
        {
            close(input);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ended{client, input[1]};
    // Its second thread starts once SIGUSR1 is blocked (before that, the
    // signal would end it).
    const fs::path tasks = "/proc/" + std::to_string(client) + "/task";
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return std::distance(fs::directory_iterator(tasks, error), fs::directory_iterator()) == 2;
    }));
    kill(client, SIGUSR1);

    ASSERT_TRUE(waitFor([&] { return fs::exists(file("reply")); }));
    std::error_code error;
    EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(client) + "/exe", error).empty())
        << "its main thread's folder shows no program";
    EXPECT_EQ(readFile(file("reply")), std::string(1, install::helperReady) + "1\n");
    EXPECT_EQ(calls(), std::vector<std::string>{"off"});
}

class HelperAttackTest : public HelperTest {
protected:
    void SetUp() override
    {
        TOVRIN_NEED_MACHINE(geteuid() != 0 ? "root, to run the attacker as nobody" : "");
        HelperTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // polkit grants nobody too: what is tested here is what else stops it.
        polkit.activeUsers({geteuid(), nobody});
        // nobody must reach the socket; the folder stays writable by root alone.
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        writeFile(file("attacker.py"), attackerScript, fs::perms::owner_read | fs::perms::others_read);
    }

    // Runs one attack while the helper is stopped, so the peer already runs
    // the allowed program when the helper first looks at it. What the
    // attacker received.
    std::string attack(const std::string& mode)
    {
        const fs::path allowed = fs::canonical("/usr/bin/sleep");
        Helper helper(socket(), allowed, tool(), polkit);
        EXPECT_TRUE(waitFor([&] { return fs::is_socket(socket()); }));
        // Listening once a connection goes through (this one is refused).
        int probe = connectTo(socket());
        close(probe);
        kill(helper.pid(), SIGSTOP);

        int report[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        pid_t attacker = spawnAsNobody({"/usr/bin/python3", file("attacker.py").string(), socket().string(),
                                        allowed.string(), mode},
                                       report[1]);
        close(report[1]);
        std::string exe = "/proc/" + std::to_string(attacker) + "/exe";
        EXPECT_TRUE(waitFor([&] {
            std::error_code error;
            return fs::read_symlink(exe, error) == allowed;
        })) << "the attacker never became the allowed program";
        kill(helper.pid(), SIGCONT);

        std::string received = readReport(report[0]);
        close(report[0]);
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
        return received;
    }
};

// Bytes sent before the helper checked the peer count for nothing: the
// request written before the exec is not served, and nothing is answered.
TEST_F(HelperAttackTest, ARequestWrittenBeforeTheExecIsNotServed)
{
    EXPECT_EQ(attack("early"), "b''\n");
    EXPECT_FALSE(fs::exists(file("calls")));
}

// The request must come from the checked process itself, not from another
// process that holds the same connection.
TEST_F(HelperAttackTest, ARequestFromAnotherHolderOfTheConnectionIsNotServed)
{
    EXPECT_EQ(attack("fork"), "b'R'\n");
    EXPECT_FALSE(fs::exists(file("calls")));
}

// Held connections of one user cost the helper at most a few threads; the
// ones over the bound are closed at once, unanswered; and once the held ones
// go, a real request is served at once.
TEST_F(HelperTest, HeldConnectionsAreCappedPerUser)
{
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    std::vector<int> held;
    for (int i = 0; i < 4 * install::connectionsPerUser; ++i) {
        int fd = connectTo(socket());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    // Each connection the helper serves is told it may send; the others end.
    enum class State { silent, ready, closed };
    std::vector<State> states(held.size(), State::silent);
    auto count = [&](State wanted) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            char byte = 0;
            ssize_t got = states[i] == State::silent ? recv(held[i], &byte, 1, MSG_DONTWAIT) : -1;
            if (got == 1) {
                EXPECT_EQ(byte, install::helperReady);
                states[i] = State::ready;
            } else if (got == 0) {
                states[i] = State::closed;
            }
        }
        return std::count(states.begin(), states.end(), wanted);
    };
    ASSERT_TRUE(waitFor([&] {
        return count(State::ready) == install::connectionsPerUser &&
               count(State::closed) == static_cast<long>(held.size()) - install::connectionsPerUser;
    })) << count(State::ready) << " ready, " << count(State::closed) << " closed";
    std::string status = readFile("/proc/" + std::to_string(helper.pid()) + "/status");
    auto threads = std::stoi(status.substr(status.find("Threads:") + 8));
    EXPECT_LE(threads, install::connectionsPerUser + 1);

    for (int fd : held) {
        close(fd);
    }
    // The helper frees a slot once its thread has seen the connection end: a
    // request made before that is closed like any over the bound.
    std::optional<std::string> answer;
    EXPECT_TRUE(waitFor([&] {
        answer = exchange(socket(), "1\n");
        return answer == "1\n";
    })) << answer.value_or("(no answer)");
    EXPECT_EQ(calls().size(), 1u);
}

// ---- polkit ------------------------------------------------------------------

// Field 22 of /proc/<pid>/stat, as text.
std::string startTimeOf(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        fields >> field;
    }
    return field;
}

// polkit is asked about the process that connected, named by what the
// kernel says of it, for the helper's own action, and may not ask for a
// password.
TEST_F(HelperTest, AsksPolkitAboutTheConnectedProcess)
{
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    EXPECT_EQ(exchange(socket(), "1\n"), "1\n");
    EXPECT_EQ(polkit.subjects(), std::vector<std::string>{"unix-process pid=" + std::to_string(getpid()) +
                                                          " start-time=" + startTimeOf(getpid()) +
                                                          " uid=" + std::to_string(geteuid()) + " flags=0"});
}

TEST_F(HelperTest, ClosesUnansweredWhenPolkitDoesNotAuthorise)
{
    const QString action = QString::fromUtf8(install::polkitAction.data(), install::polkitAction.size());
    struct Case {
        std::string name;
        std::function<void()> world;
    };
    const std::vector<Case> cases = {
        {"the action is not granted", [&] { polkit.allow({}); }},
        {"only the password prompt's action is granted", [&] { polkit.allow({"org.tovrin.sleep-switch"}); }},
        {"the user is not at the active session", [&] { polkit.activeUsers({}); }},
        // Last: polkit stays silent from here on.
        {"polkit does not answer", [&] { polkit.hang(); }},
    };
    Helper helper(socket(), selfExecutable(), tool(), polkit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        polkit.allow({action});
        polkit.activeUsers({geteuid()});
        c.world();
        EXPECT_EQ(exchange(socket(), "1\n"), "");
    }
    EXPECT_FALSE(fs::exists(file("calls")));
}

// ---- peers that are the allowed program: a python client ------------------------

// Connects and, once told it may, asks for "off"; prints what it received
// (b'' when the helper closed unanswered). In "forged" mode a child of the
// connecting process sends the request, naming the connecting process as
// its writer in SCM_CREDENTIALS, as a process may inside a user and pid
// namespace of its own. In "later" mode it connects only once a line comes
// on its standard input, then goes on as "plain".
constexpr const char* peerScript = R"(
import os, select, socket, struct, sys
path, mode = sys.argv[1], sys.argv[2]
if mode == 'later':
    sys.stdin.readline()
    mode = 'plain'
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)

def rest():
    got = b''
    try:
        while select.select([s], [], [], 20)[0]:
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got

def ready():
    return select.select([s], [], [], 20)[0] and s.recv(1) == b'R'

if mode == 'plain':
    said = b''
    if ready():
        s.sendall(b'1\n')
        said = b'R' + rest()
    print(repr(said), flush=True)
else:
    connecting = os.getpid()
    if os.fork() == 0:
        said = b''
        try:
            if ready():
                said = b'R'
                credentials = struct.pack('3i', connecting, os.getuid(), os.getgid())
                s.sendmsg([b'1\n'], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, credentials)])
                said += rest()
        except OSError:
            pass
        print(repr(said), flush=True)
        os._exit(0)
    os.wait()
)";

// Opens `count` connections as fast as it can and holds them. For each line
// on its standard input it prints how many of them the helper told it may
// send and still holds open, and how many the helper closed unanswered.
// Given a request, it sends it on each connection as soon as the helper
// tells it may (not when next asked: the helper drops a connection that
// sends nothing within its request time-out, and a loaded machine may take
// longer than that between two questions), and counts the connection as held
// until the reply. A connection the helper closed meanwhile is counted, not
// a reason to end.
constexpr const char* holderScript = R"(
import os, select, socket, sys
path, count = sys.argv[1], int(sys.argv[2])
request = sys.argv[3].encode() if len(sys.argv) > 3 else None
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.setblocking(False)
    held.append([s, b'', False])
print('held', flush=True)

def take(h):
    while not h[2]:
        try:
            chunk = h[0].recv(64)
        except BlockingIOError:
            return
        except OSError:
            chunk = b''
        if chunk:
            if request and h[1] == b'' and chunk == b'R':
                try:
                    h[0].sendall(request)
                except OSError:
                    pass
            h[1] += chunk
        else:
            h[2] = True

pending = b''
while True:
    sockets = [h[0] for h in held if not h[2]]
    readable = select.select([0] + sockets, [], [])[0]
    for h in held:
        if h[0] in readable:
            take(h)
    if 0 not in readable:
        continue
    chunk = os.read(0, 256)
    if not chunk:
        break
    pending += chunk
    while b'\n' in pending:
        pending = pending[pending.index(b'\n') + 1:]
        for h in held:
            take(h)
        ready = sum(1 for h in held if h[1] == b'R' and not h[2])
        closed = sum(1 for h in held if h[1] == b'' and h[2])
        print(f'{ready} {closed}', flush=True)
)";

// A program run with pipes on its standard input and output, as root or as
// another user; killed at the end.
class Child {
public:
    Child(std::vector<std::string> words, std::optional<uid_t> user = std::nullopt) : words_(words)
    {
        int input[2];
        int output[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        auto argv = pointers(words);
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        auto envp = pointers(environment);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
                _exit(99);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(98);
        }
        close(input[0]);
        close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }
    ~Child()
    {
        close(in_);
        close(out_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // A child that has died fails the test here (the write fails), and ends nothing else.
    void say(const std::string& line)
    {
        EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()))
            << words_.back() << ": " << std::strerror(errno);
    }
    // The next line it prints, without its line break; "" after a minute or at its end.
    std::string line()
    {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (buffer_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{out_, POLLIN, 0};
            char chunk[256];
            ssize_t got = 0;
            if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0 ||
                (got = read(out_, chunk, sizeof chunk)) <= 0) {
                return std::exchange(buffer_, "");
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        std::string first = buffer_.substr(0, buffer_.find('\n'));
        buffer_.erase(0, first.size() + 1);
        return first;
    }

private:
    std::vector<std::string> words_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};


// The allowed program here is python, so that test peers pass the program
// check and only what is tested stops them; nobody may reach the socket.
class PythonPeerTest : public HelperTest {
protected:
    void SetUp() override
    {
        TOVRIN_NEED_MACHINE(geteuid() != 0 ? "root, to run peers as nobody and in namespaces of their own" : "");
        HelperTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        writeFile(file("peer.py"), peerScript, fs::perms::owner_read | fs::perms::others_read);
        writeFile(file("holder.py"), holderScript, fs::perms::owner_read | fs::perms::others_read);
        const std::string f = folder.path().string();
        writeFile(holdingTool(),
                  "#!/bin/sh\n[ \"$1\" = on ] && flock -s '" + f + "/hold' true\necho \"$*\" >> '" + f + "/calls'\n",
                  fs::perms::owner_all);
    }

    static fs::path python() { return fs::canonical("/usr/bin/python3"); }

    // A sleep tool that holds each request to switch sleep on while a
    // HeldRequests lives, so that connections waiting on it keep their slots
    // however long a test runs: a connection that sends nothing is dropped
    // after the request time-out, sooner than a busy machine may take to
    // check what a test expects of it. It waits without a limit of its own
    // (a limit is one more time a loaded machine can overrun): the lock goes
    // with this test's process whatever ends it. A request to switch sleep
    // off is answered at once.
    fs::path holdingTool() const { return file("holding-tool"); }

    class HeldRequests {
    public:
        explicit HeldRequests(const PythonPeerTest& test)
            : fd_(open(test.file("hold").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            EXPECT_EQ(flock(fd_, LOCK_EX), 0);
        }
        ~HeldRequests() { close(fd_); }
        HeldRequests(const HeldRequests&) = delete;
        HeldRequests& operator=(const HeldRequests&) = delete;

        // Lets them go, and waits until `helper` has run the tool for each.
        void letGo(pid_t helper)
        {
            close(std::exchange(fd_, -1));
            EXPECT_TRUE(waitFor([&] { return !hasChildren(helper); })) << "the held requests did not end";
        }

    private:
        static bool hasChildren(pid_t pid)
        {
            const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
            std::error_code error;
            for (const auto& task : fs::directory_iterator(tasks, error)) {
                if (!readFile(task.path() / "children").empty()) {
                    return true;
                }
            }
            return false;
        }

        int fd_;
    };

    // What a peer run as root received, as python prints bytes.
    std::string peer(const std::string& mode, bool ownNamespaces = false)
    {
        std::vector<std::string> words = {python().string(), file("peer.py").string(), socket().string(), mode};
        if (ownNamespaces) {
            words.insert(words.begin(), {"/usr/bin/unshare", "--user", "--pid", "--fork", "--map-root-user"});
        }
        Child child(words);
        return child.line();
    }
};

// A process in a user and pid namespace of its own may write any pid of
// that namespace as the sender of its messages; the helper refuses it before
// asking anything, even where polkit would grant its user. The same peers
// outside such a namespace are served, so the namespace is what refuses them.
TEST_F(PythonPeerTest, RefusesPeersInANamespaceOfTheirOwn)
{
    struct Case {
        std::string mode;
        bool ownNamespaces;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"plain", false, "b'R1\\n'"},
        {"forged", false, "b'R1\\n'"},
        {"plain", true, "b''"},
        {"forged", true, "b''"},
    };
    Helper helper(socket(), python(), tool(), polkit);
    int probe = connectTo(socket());
    ASSERT_GE(probe, 0);
    close(probe);
    // Where namespaces are refused, the rows outside them still run.
    const std::string& noNamespaces = tovrin::testing::missingUserNamespace();
    for (const auto& c : cases) {
        if (c.ownNamespaces && !noNamespaces.empty()) {
            continue;
        }
        SCOPED_TRACE(c.mode + (c.ownNamespaces ? " in namespaces of its own" : ""));
        fs::remove(file("calls"));
        auto asked = polkit.subjects().size();
        EXPECT_EQ(peer(c.mode, c.ownNamespaces), c.received);
        EXPECT_EQ(fs::exists(file("calls")), !c.ownNamespaces);
        if (c.ownNamespaces) {
            EXPECT_EQ(polkit.subjects().size(), asked) << "polkit was asked about a namespaced peer";
        }
    }
    TOVRIN_NEED_MACHINE(noNamespaces.empty() ? "" : "a user namespace, for the peers in namespaces of their own: " + noNamespaces);
}

// Another user holding hundreds of connections, through the allowed program,
// does not make the request of the user at the machine wait: it is served
// while the other user's connections within the bound still wait on the
// requests they sent, and all the others are closed unanswered.
TEST_F(PythonPeerTest, AnotherUsersConnectionsDoNotDelayARequest)
{
    struct Case {
        std::string name;
        std::vector<uid_t> activeUsers;
        int connections;
        int held;
    };
    const std::vector<Case> cases = {
        {"the other user is not at the active session", {0}, 300, 0},
        {"the other user is at an active session too", {0, nobody}, 300, install::connectionsPerUser},
        {"the other user holds fewer than the bound", {0, nobody}, install::connectionsPerUser - 1,
         install::connectionsPerUser - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        polkit.activeUsers(c.activeUsers);
        HeldRequests hold(*this);
        Helper helper(socket(), python(), holdingTool(), polkit);
        // Listening once a connection goes through (this one is refused: it
        // is not the allowed program); the last case's socket file is there
        // before.
        int probe = connectTo(socket());
        ASSERT_GE(probe, 0);
        close(probe);
        Child holder({python().string(), file("holder.py").string(), socket().string(), std::to_string(c.connections),
                      "0\n"},
                     nobody);
        ASSERT_EQ(holder.line(), "held");
        const std::string expected = std::to_string(c.held) + " " + std::to_string(c.connections - c.held);
        std::string report;
        EXPECT_TRUE(waitFor([&] {
            holder.say("?\n");
            report = holder.line();
            return report == expected;
        })) << report;

        fs::remove(file("calls"));
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(peer("plain"), "b'R1\\n'");
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        RecordProperty("request-ms-" + std::to_string(&c - cases.data()), static_cast<int>(took.count()));
        EXPECT_EQ(calls(), std::vector<std::string>{"off"});
        // The other user's requests are still in the tool: it waited for none of them.
        holder.say("?\n");
        EXPECT_EQ(holder.line(), expected);
        hold.letGo(helper.pid());
    }
}

// The helper's own polkit action: valid against polkit's document type,
// granted without a password to the user of an active session and to no one
// else, and never asking for one.
TEST(PolkitPolicyTest, TheHelpersActionIsForTheActiveSessionOnly)
{
    const std::string command = "xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd '" +
                                std::string(TOVRIN_HELPER_POLKIT_POLICY) + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string policy = readFile(TOVRIN_HELPER_POLKIT_POLICY);
    EXPECT_NE(policy.find("<action id=\"" + std::string(install::polkitAction) + "\">"), std::string::npos);
    EXPECT_NE(policy.find("<allow_any>no</allow_any>"), std::string::npos);
    EXPECT_NE(policy.find("<allow_inactive>no</allow_inactive>"), std::string::npos);
    EXPECT_NE(policy.find("<allow_active>yes</allow_active>"), std::string::npos);
    EXPECT_EQ(policy.find("auth_"), std::string::npos);
}

// Every folder on the socket's path counts: one that others may write lets
// them replace the folders below it, whoever owns those. A sticky one (like
// /tmp, where these tests run) does not.
TEST_F(HelperTest, StartsOnlyWhereNoFolderOnThePathMayBeReplaced)
{
    fs::create_directories(file("open") / "inner");
    fs::permissions(file("open"), fs::perms::all);
    fs::permissions(file("open") / "inner", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path socketPath = file("open") / "inner" / "helper.sock";
    pid_t refused = spawn(TOVRIN_HELPER_BINARY,
                          {"--socket", socketPath.string(), "--allow-exe", selfExecutable().string(), "--sleep-tool",
                           tool().string()},
                          environmentWith({}));
    EXPECT_EQ(waitExitWithin(refused), 1);
    EXPECT_FALSE(fs::exists(socketPath));

    // The same with the sticky bit: accepted.
    fs::permissions(file("open"), fs::perms::all | fs::perms::sticky_bit);
    Helper helper(socketPath, selfExecutable(), tool(), polkit);
    EXPECT_EQ(exchange(socketPath, "1\n"), "1\n");
}

// The polkit action that lets pkexec run the switch: valid against polkit's
// own document type, naming exactly the installed switch, with the prompt's
// text, and kept for a while in an active session.
TEST(PolkitPolicyTest, ValidatesAndNamesTheInstalledSwitch)
{
    const std::string dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
    ASSERT_TRUE(fs::exists(dtd)) << "polkit's document type comes with the pkexec package";
    std::string command = "xmllint --noout --dtdvalid " + dtd + " '" + std::string(TOVRIN_POLKIT_POLICY) + "' 2>&1";
    FILE* checker = popen(command.c_str(), "r");
    ASSERT_NE(checker, nullptr);
    std::string said;
    char buffer[256];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, checker)) {
        said.append(buffer, got);
    }
    int status = pclose(checker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << said;

    std::string policy = readFile(TOVRIN_POLKIT_POLICY);
    namespace install = tovrin::HelperInstallation;
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                          std::string(install::sleepSwitchPath) + "</annotate>"),
              std::string::npos);
    EXPECT_NE(policy.find("<message>Keep this computer awake with the lid closed</message>"), std::string::npos);
    EXPECT_NE(policy.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos);
    EXPECT_EQ(policy.find("@"), std::string::npos) << "a placeholder was left unfilled";
}

// The simulated switch: the installed one's words, the state in the world.
class SimulatedSwitchTest : public ::testing::Test {
protected:
    int run(std::vector<std::string> arguments)
    {
        return waitExit(spawn(std::string(install::simulatedSleepSwitchPath), std::move(arguments),
                              environmentWith({"TOVRIN_SIM_DIR=" + folder.path().string()})));
    }
    std::string state() const { return readFile(folder.path() / "sleep-disabled"); }

    TemporaryFolder folder;
};

TEST_F(SimulatedSwitchTest, WritesTheSimulatedState)
{
    EXPECT_EQ(run({"off"}), 0);
    EXPECT_EQ(state(), "1\n");
    EXPECT_EQ(run({"on"}), 0);
    EXPECT_EQ(state(), "0\n");
    EXPECT_EQ(run({"off", "--restart-helper"}), 0);
    EXPECT_EQ(state(), "1\n");
}

// Both switches take exactly the same words.
TEST_F(SimulatedSwitchTest, BothSwitchesRefuseAnyOtherArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"Off"},
        {"1"},
        {"-a", "disablesleep", "1"},
        {"off", "on"},
        {"off", "--restart-helper", "--restart-helper"},
        {"--restart-helper"},
        {"--restart-helper", "off"},
        {"off", "restart"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments), 2);
        EXPECT_EQ(waitExit(spawn(TOVRIN_SLEEP_SWITCH_BINARY, arguments, environmentWith({}))), 2);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "sleep-disabled"));
}

// The simulated switch finds its world where the application finds it with
// the same environment, as the environment's conventions read it: a variable
// set but empty is unset, a state folder that is no absolute path is none,
// and the home folder is $HOME before the account's. No row touches the
// world of the account's own home folder.
TEST(SimulatedSwitchWorld, IsWhereTheApplicationFindsItWithTheSameEnvironment)
{
    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const std::string homeIs = "HOME=" + home.string();
    const struct {
        const char* name;
        std::vector<std::string> environment;
        fs::path world;
    } cases[] = {
        {"named", {"TOVRIN_SIM_DIR=" + (folder.path() / "named").string(), homeIs}, folder.path() / "named"},
        {"namedEmptyStateHomeSet",
         {"TOVRIN_SIM_DIR=", "XDG_STATE_HOME=" + (folder.path() / "state").string(), homeIs},
         folder.path() / "state" / "tovrin" / "sim"},
        {"namedAndStateHomeEmpty", {"TOVRIN_SIM_DIR=", "XDG_STATE_HOME=", homeIs},
         home / ".local" / "state" / "tovrin" / "sim"},
        {"stateHomeRelative", {"XDG_STATE_HOME=state", homeIs}, home / ".local" / "state" / "tovrin" / "sim"},
    };
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const fs::path own = fs::path(account->pw_dir) / ".local" / "state" / "tovrin" / "sim" / "sleep-disabled";
    const bool ownWasThere = fs::exists(own);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.world);
        std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        EXPECT_EQ(waitExit(spawn(std::string(install::simulatedSleepSwitchPath), {"off"}, environment)), 0);
        EXPECT_EQ(readFile(c.world / "sleep-disabled"), "1\n");
        EXPECT_EQ(fs::exists(own), ownWasThere) << own;
        if (!ownWasThere) {
            fs::remove(own);
        }
    }
}

// The installed switch runs as root and must take no orders from its
// environment: with TOVRIN_SIM_DIR set it still works on the real system,
// and writes nothing into that folder. It is run as nobody here, so it
// cannot change this machine: with systemd, systemctl refuses it; without,
// it answers that systemd does not run the machine.
TEST(InstalledSwitchTest, IgnoresTheSimulatedWorld)
{
    TOVRIN_NEED_MACHINE(geteuid() != 0 ? "root, to run the switch as nobody" : "");
    TemporaryFolder world;
    fs::permissions(world.path(), fs::perms::all);
    // nobody runs a copy that it can reach: the build folder may lie in a home closed to others.
    TemporaryFolder reachable;
    fs::permissions(reachable.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path copy = reachable.path() / "tovrin_sleep_switch";
    fs::copy_file(TOVRIN_SLEEP_SWITCH_BINARY, copy);
    for (std::string word : {"off", "on"}) {
        SCOPED_TRACE(word);
        std::string program = copy.string();
        std::vector<std::string> arguments = {program, word};
        auto argv = pointers(arguments);
        std::vector<std::string> environment = {"TOVRIN_SIM_DIR=" + world.path().string(), "PATH=/usr/bin:/bin"};
        auto envp = pointers(environment);
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(errors[1], STDERR_FILENO);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(99);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(98);
        }
        close(errors[1]);
        std::string said;
        char buffer[512];
        for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;) {
            said.append(buffer, static_cast<std::size_t>(got));
        }
        close(errors[0]);
        int status = waitExit(pid);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, 98);
        EXPECT_NE(status, 99);
        if (!fs::is_directory("/run/systemd/system")) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(said.find("systemd does not run this machine"), std::string::npos) << said;
        }
        EXPECT_TRUE(fs::is_empty(world.path()));
    }
}

// ---- the user at the machine among many accounts --------------------------------

// logind as the helper sees it: python-dbusmock's logind template on the
// test's private system bus, with the active session of seat0 held by one
// user.
class SeatWorld {
public:
    SeatWorld(const std::string& address, uid_t seatUser)
    {
        std::vector<std::string> words = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"};
        auto argv = pointers(words);
        auto environment = environmentWith({"DBUS_SYSTEM_BUS_ADDRESS=" + address});
        auto envp = pointers(environment);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&quiet);
        static int next = 0;
        name_ = QStringLiteral("tovrin-seat-world-%1").arg(next++);
        auto bus = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
        const QString logind = QStringLiteral("org.freedesktop.login1");
        EXPECT_TRUE(waitFor([&] { return bus.interface()->isServiceRegistered(logind).value(); }))
            << "logind's stand-in did not start";
        addSession("seat0", seatUser);
    }
    // The active session of `seat` (made when missing) becomes one of `user`'s.
    void addSession(const std::string& seat, uid_t user)
    {
        static int next = 0;
        mock("AddSession", {QStringLiteral("c%1").arg(++next), QString::fromStdString(seat), static_cast<uint>(user),
                            QStringLiteral("user%1").arg(user), true});
    }
    // A seat nobody is logged in at: its active session is "/".
    void addSeat(const std::string& seat) { mock("AddSeat", {QString::fromStdString(seat)}); }
    // Whether the stand-in has ended (it may be told to, from its own code).
    bool ended()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ <= 0;
    }
    // From now on logind answers ListSeats by running `code`, python run in
    // the stand-in that sets `ret` (it may sleep, or raise an error).
    void answerListSeats(const std::string& code)
    {
        mock("AddMethod", {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListSeats"), QString(),
                           QStringLiteral("a(so)"), QString::fromStdString(code)});
    }
    // The stand-in's own answer: every seat there is.
    static constexpr const char* listedSeats = "ret = [(k.split('/')[-1], k) for k in objects.keys() if '/seat/' in k]\n";
    ~SeatWorld()
    {
        QDBusConnection::disconnectFromBus(name_);
        if (!ended()) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    void mock(const QString& method, const QList<QVariant>& arguments)
    {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                   QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.DBus.Mock"), method);
        call.setArguments(arguments);
        const auto reply = QDBusConnection(name_).call(call, QDBus::Block, 10000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    pid_t pid_ = -1;
    QString name_;
};

// Other local accounts, each holding all the connections it may through the
// allowed program (polkit would serve them: what is tested is the helper's
// bounds), more than the shared slots hold.
class OtherAccounts {
public:
    static constexpr uid_t first = 30000;

    // With a request, each account sends it once told it may.
    OtherAccounts(int count, const fs::path& python, const fs::path& holder, const fs::path& socket,
                  const std::string& request = "")
    {
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> words = {python.string(), holder.string(), socket.string(),
                                              std::to_string(install::connectionsPerUser)};
            if (!request.empty()) {
                words.push_back(request);
            }
            holders_.push_back(std::make_unique<Child>(words, first + static_cast<uid_t>(i)));
        }
        for (auto& holder : holders_) {
            EXPECT_EQ(holder->line(), "held");
        }
    }

    // The users polkit grants: this test's and the accounts'.
    static std::vector<uid_t> grantedWith(int count)
    {
        std::vector<uid_t> granted = {geteuid()};
        for (int i = 0; i < count; ++i) {
            granted.push_back(first + static_cast<uid_t>(i));
        }
        return granted;
    }

    // Ready connections held open, and connections closed unanswered, over all accounts.
    std::string held()
    {
        int ready = 0;
        int closed = 0;
        for (auto& holder : holders_) {
            holder->say("?\n");
            std::stringstream report(holder->line());
            int r = 0;
            int x = 0;
            report >> r >> x;
            ready += r;
            closed += x;
        }
        return std::to_string(ready) + " " + std::to_string(closed);
    }

    // What held() says once every shared slot is taken and the rest refused.
    std::string full() const
    {
        const int asked = static_cast<int>(holders_.size()) * install::connectionsPerUser;
        return std::to_string(install::connectionLimit) + " " + std::to_string(asked - install::connectionLimit);
    }

private:
    std::vector<std::unique_ptr<Child>> holders_;
};

// The other accounts ask to switch sleep on, and the holding tool keeps each
// such request, so their connections keep every shared slot however long the
// test runs. A request to switch it off, the user at the seat's, is answered
// at once.
class SeatReserveTest : public PythonPeerTest {
protected:
    static constexpr int accounts = 16;

    void SetUp() override
    {
        PythonPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        polkit.activeUsers(OtherAccounts::grantedWith(accounts));
    }

    // A helper whose shared slots `count` other accounts hold; at the end
    // their requests are let go and answered before the helper goes.
    struct FullPool {
        explicit FullPool(SeatReserveTest& test, int count = accounts)
            : hold(test),
              helper(test.socket(), python(), test.holdingTool(), test.polkit),
              probe(connectTo(test.socket())),
              others(count, python(), test.file("holder.py"), test.socket(), "0\n")
        {
            close(probe);
            // Sixteen accounts' connections: a loaded machine takes a while.
            EXPECT_TRUE(waitFor([&] { return (seen = others.held()) == others.full(); }, 120s)) << seen;
        }
        ~FullPool() { hold.letGo(helper.pid()); }

        HeldRequests hold;
        Helper helper;
        int probe;
        OtherAccounts others;
        std::string seen;
    };
};

// Twenty other local accounts fill every shared slot, and more connections
// of theirs are refused. The user of the seat's active session is served all
// the same, while they still hold theirs; the slots kept are that user's
// alone, and the helper's threads stay bounded.
TEST_F(SeatReserveTest, TheUserAtTheSeatIsServedWhileOtherAccountsFillEverySlot)
{
    constexpr int many = 20;
    struct Case {
        std::string name;
        uid_t seatUser;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"this user is at the seat", geteuid(), "b'R1\\n'"},
        {"someone else is at the seat", 4242, "b''"},
    };
    polkit.activeUsers(OtherAccounts::grantedWith(many));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeatWorld seat(polkit.address(), c.seatUser);
        FullPool pool(*this, many);
        ASSERT_EQ(pool.seen, pool.others.full());

        fs::remove(file("calls"));
        EXPECT_EQ(peer("plain"), c.received);
        EXPECT_EQ(calls(), c.received == "b''" ? std::vector<std::string>{} : std::vector<std::string>{"off"});
        // Answered while every other account still held its connections.
        EXPECT_EQ(pool.others.held(), pool.others.full());
        std::string status = readFile("/proc/" + std::to_string(pool.helper.pid()) + "/status");
        EXPECT_LE(std::stoi(status.substr(status.find("Threads:") + 8)),
                  install::connectionLimit + install::connectionsPerUser + 1);
    }
}

// How many times logind's stand-in noted a question in `progress`.
std::size_t questions(const fs::path& progress)
{
    return lines(readFile(progress)).size();
}

// Python for the stand-in's ListSeats: notes the question in `progress`, then
// does `then`.
std::string notingIn(const fs::path& progress, const std::string& then)
{
    return "import dbus, os, time\nwith open('" + progress.string() + "', 'a') as f:\n    f.write('asked\\n')\n" + then;
}

// Once logind has said who is at the seat, one late or failed answer does
// not hand that user's kept slots to the accounts filling the pool: each
// connection of theirs is served through the bad question and until the
// next one is asked. A call that fails or comes too late in the middle of a
// question fails it all the same. And while logind has never answered,
// nobody gets them.
TEST_F(SeatReserveTest, TheUserAtTheSeatKeepsTheirSlotsThroughALateOrFailedAnswer)
{
    const std::string fails = "raise dbus.exceptions.DBusException('busy', name='org.freedesktop.login1.Busy')\n";
    const std::string seat0 = "objects['/org/freedesktop/login1/seat/seat0'].props['org.freedesktop.login1.Seat']";
    // Once ListSeats has been answered, the stand-in stops answering for
    // longer than the helper waits for a call.
    const std::string stallsAfter = "from gi.repository import GLib\nGLib.idle_add(time.sleep, 5.5)\n";
    struct Case {
        std::string name;
        std::string listSeats;
        bool answeredBefore;
        std::string received;
        std::size_t questions;
    };
    const std::vector<Case> cases = {
        // Through the bad question and after it, until the next one is asked.
        {"one answer comes 1.5 s late", std::string("time.sleep(1.5)\n") + SeatWorld::listedSeats, true, "b'R1\\n'", 2},
        {"logind fails", fails, true, "b'R1\\n'", 2},
        {"a seat's active session comes 5.5 s late", stallsAfter + SeatWorld::listedSeats, true, "b'R1\\n'", 2},
        {"a seat's active session fails", seat0 + ".pop('ActiveSession', None)\n" + SeatWorld::listedSeats, true,
         "b'R1\\n'", 2},
        {"the user of a seat's session fails",
         seat0 + "['ActiveSession'] = ('gone', dbus.ObjectPath('/org/freedesktop/login1/session/gone'))\n" +
             SeatWorld::listedSeats,
         true, "b'R1\\n'", 2},
        {"logind has never answered", fails, false, "b''", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path progress = file("questions");
        fs::remove(progress);
        SeatWorld seat(polkit.address(), geteuid());
        if (!c.answeredBefore) {
            seat.answerListSeats(notingIn(progress, c.listSeats));
        }
        FullPool pool(*this);
        ASSERT_EQ(pool.seen, pool.others.full());
        if (c.answeredBefore) {
            // logind's good answer.
            ASSERT_EQ(peer("plain"), "b'R1\\n'");
            seat.answerListSeats(notingIn(progress, c.listSeats));
        }

        // Connections one after another until logind has been asked enough
        // times the bad way.
        int round = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string received = peer("plain");
                EXPECT_EQ(received, c.received) << "connection " << round;
                ++round;
                return received != c.received || questions(progress) >= c.questions;
            },
            60s));
        EXPECT_GE(questions(progress), c.questions);
        EXPECT_EQ(pool.others.held(), pool.others.full());
    }
}

// logind is never asked on the way of accepting: while a question to it is
// held in flight, the user at a seat (here the fourth of four) is served from
// logind's last answer, and the question still has not ended.
TEST_F(SeatReserveTest, AcceptingDoesNotWaitOnLogind)
{
    SeatWorld seat(polkit.address(), 4242);
    seat.addSession("seat1", 4243);
    seat.addSession("seat2", 4244);
    seat.addSession("seat3", geteuid());
    FullPool pool(*this);
    ASSERT_EQ(pool.seen, pool.others.full());
    ASSERT_EQ(peer("plain"), "b'R1\\n'");

    // From now on a question waits, in logind, until the test lets it go.
    const fs::path progress = file("questions");
    const fs::path release = file("release");
    seat.answerListSeats(notingIn(progress, "end = time.time() + 60\nwhile not os.path.exists('" + release.string() +
                                                "') and time.time() < end:\n    time.sleep(0.02)\n" +
                                                SeatWorld::listedSeats));
    // Served until one of these connections has set a question going.
    ASSERT_TRUE(waitFor(
        [&] {
            EXPECT_EQ(peer("plain"), "b'R1\\n'");
            return questions(progress) >= 1 || HasFailure();
        },
        60s));
    ASSERT_FALSE(HasFailure());
    fs::remove(file("calls"));
    EXPECT_EQ(peer("plain"), "b'R1\\n'");
    EXPECT_EQ(calls(), std::vector<std::string>{"off"});
    // Nothing let the question go: it was in flight all along.
    EXPECT_EQ(questions(progress), 1u);
    writeFile(release, "");
    EXPECT_EQ(pool.others.held(), pool.others.full());
}

// logind restarting while a question is in flight (gone after answering
// ListSeats, before the calls about each seat) fails that question: the user
// at the seat is served through it, through the outage and after logind is
// back.
TEST_F(SeatReserveTest, TheUserAtTheSeatKeepsTheirSlotsWhileLogindRestarts)
{
    std::optional<SeatWorld> seat(std::in_place, polkit.address(), geteuid());
    FullPool pool(*this);
    ASSERT_EQ(pool.seen, pool.others.full());
    ASSERT_EQ(peer("plain"), "b'R1\\n'");

    const fs::path progress = file("questions");
    seat->answerListSeats(notingIn(progress, "from gi.repository import GLib\nGLib.idle_add(os._exit, 0)\n" +
                                                 std::string(SeatWorld::listedSeats)));
    int round = 0;
    int served = 0;
    const auto connect = [&] {
        const std::string received = peer("plain");
        EXPECT_EQ(received, "b'R1\\n'") << "connection " << round;
        ++round;
        served += received == "b'R1\\n'" ? 1 : 0;
    };
    // Until a question has met logind going away.
    EXPECT_TRUE(waitFor(
        [&] {
            connect();
            return questions(progress) >= 1 && seat->ended();
        },
        60s));
    // logind stays away for three seconds: the helper asks it, and fails,
    // several times meanwhile.
    const auto back = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < back) {
        connect();
    }
    seat.reset();
    seat.emplace(polkit.address(), geteuid());
    seat->answerListSeats(notingIn(progress, SeatWorld::listedSeats));
    // Until the new logind has been asked.
    EXPECT_TRUE(waitFor(
        [&] {
            connect();
            return questions(progress) >= 2;
        },
        60s));
    RecordProperty("served", served);
    RecordProperty("connections", round);
    EXPECT_EQ(served, round) << "served " << served << " of " << round;
    EXPECT_EQ(pool.others.held(), pool.others.full());
}

// Someone who sits down at a seat right after a question is not refused on
// its answer: their connection waits for the next question, asked as soon as
// the interval allows, and is served on it. An empty seat beside names
// nobody and fails no question.
TEST_F(SeatReserveTest, AUserWhoSitsDownRightAfterAQuestionIsServedAfterTheNext)
{
    SeatWorld seat(polkit.address(), 4242);
    seat.addSeat("seat1");
    const fs::path progress = file("questions");
    seat.answerListSeats(notingIn(progress, SeatWorld::listedSeats));
    FullPool pool(*this);
    ASSERT_EQ(pool.seen, pool.others.full());
    // Started now, so that it connects at once when told.
    Child later({python().string(), file("peer.py").string(), socket().string(), "later"});

    EXPECT_EQ(peer("plain"), "b''");
    ASSERT_EQ(questions(progress), 1u);
    seat.addSession("seat0", geteuid());
    later.say("\n");
    EXPECT_EQ(later.line(), "b'R1\\n'");
    EXPECT_EQ(questions(progress), 2u);
    EXPECT_EQ(pool.others.held(), pool.others.full());
}

}  // namespace
