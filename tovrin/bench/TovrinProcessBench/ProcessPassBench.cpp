// One pass of the process conditions (PlatformObservations::processes through
// the Linux inspector, as the Wi-Fi engine makes it at every scene
// evaluation) over real processes of one user: `sleep`s, each with its own
// search path, and, when asked, one ssh-agent started by its bare name as a
// shell starts it. ssh-agent is installed setgid, so its user cannot read its
// executable: the pass then reads the search paths of the user's processes.
//
// Run as root, the program plays an ordinary user of its own (an unused user
// id), whose processes are only the ones it starts; as another user, its own
// other processes count too.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TovrinModel/PlatformObservations.hpp"
#include "TovrinPlatform/LinuxProcessInspector.hpp"

extern char** environ;

namespace tovrin {
namespace {

std::string commOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Starts `words` with `variables` for its environment, a bare first word
// looked up on their PATH.
pid_t start(std::vector<std::string> words, std::vector<std::string> variables)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    environ = envp.data();
    // What ssh-agent says of its socket is not the benchmark's output.
    if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execvp(argv.front(), argv.data());
    ::_exit(127);
}

// A desktop session's environment with `searchPath` for PATH: about the
// size of one (2-3 kB), PATH somewhere in the middle.
std::vector<std::string> sessionEnvironment(const std::string& searchPath)
{
    std::vector<std::string> variables{
        "SHELL=/bin/bash", "LANG=en_GB.UTF-8", "XDG_SESSION_TYPE=x11", "XDG_CURRENT_DESKTOP=GNOME",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "HOME=/home/someone", "USER=someone",
        "PATH=" + searchPath, "DISPLAY=:0", "TERM=xterm-256color", "EDITOR=vim"};
    variables.push_back("LS_COLORS=" + std::string(1600, 'x'));
    return variables;
}

// The processes of one benchmark's world: the `sleep`s are started once and
// kept while the next benchmark asks for the same, the agent started and
// ended as asked (so that repetitions can be interleaved cheaply).
class World {
public:
    struct Shape {
        int processes = 0;
        int folders = 0;  // distinct folders in each process's search path; 0: a desktop's PATH, shared
        bool hidden = false;
    };

    // Empty when the world stands; else what went wrong.
    std::string ensure(const Shape& shape)
    {
        if (!standing_ || shape.processes != shape_.processes || shape.folders != shape_.folders) {
            stop();
            if (auto failed = startSleeps(shape); !failed.empty()) return failed;
        }
        shape_ = shape;
        if (shape.hidden && agent_ < 0) return startAgent();
        if (!shape.hidden && agent_ >= 0) stopAgent();
        return {};
    }

    void stop()
    {
        stopAgent();
        for (const pid_t pid : sleeps_) ::kill(pid, SIGKILL);
        for (const pid_t pid : sleeps_) ::waitpid(pid, nullptr, 0);
        sleeps_.clear();
        if (!folder_.empty()) ::rmdir(folder_.c_str());
        folder_.clear();
        standing_ = false;
    }

    ~World() { stop(); }

private:
    static constexpr const char* desktop = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

    static bool waitForName(pid_t pid, const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (commOf(pid) != name) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string startSleeps(const Shape& shape)
    {
        standing_ = true;
        char folder[] = "/tmp/tovrin-process-bench.XXXXXX";
        if (::mkdtemp(folder) == nullptr) return "no temporary folder";
        folder_ = folder;
        for (int process = 0; process < shape.processes; ++process) {
            std::string searchPath;
            for (int index = 0; index < shape.folders; ++index) {
                searchPath += folder_ + "/p" + std::to_string(process) + "/f" + std::to_string(index) + ":";
            }
            searchPath += desktop;
            sleeps_.push_back(start({"/bin/sleep", "3600"}, sessionEnvironment(searchPath)));
        }
        for (const pid_t pid : sleeps_) {
            if (!waitForName(pid, "sleep")) return "the sleeps did not start";
        }
        return {};
    }

    std::string startAgent()
    {
        agent_ = start({"ssh-agent", "-D", "-a", folder_ + "/agent"}, sessionEnvironment(desktop));
        if (!waitForName(agent_, "ssh-agent")) return "ssh-agent did not start (is openssh-client installed?)";
        LinuxProcessInspector inspector;
        if (inspector.executablePath(agent_).status != ProcessInspector::ExecutablePath::Status::unreadable) {
            return "ssh-agent's executable is readable here: run as root or as a user ssh-agent hides from";
        }
        return {};
    }

    void stopAgent()
    {
        if (agent_ < 0) return;
        ::kill(agent_, SIGKILL);
        ::waitpid(agent_, nullptr, 0);
        agent_ = -1;
        std::remove((folder_ + "/agent").c_str());
    }

    Shape shape_;
    bool standing_ = false;
    std::string folder_;
    std::vector<pid_t> sleeps_;
    pid_t agent_ = -1;
};

World& world()
{
    static World instance;
    return instance;
}

void pass(benchmark::State& state, const World::Shape& shape)
{
    if (const auto failed = world().ensure(shape); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    // Kept from pass to pass, as the application keeps it.
    LinuxProcessInspector inspector;
    const std::set<std::string> wanted{"/opt/never/installed", "/usr/bin/ssh-agent", "/bin/sleep"};
    std::size_t answered = 0;
    for (auto _ : state) {
        const auto states = PlatformObservations::processes(wanted, inspector);
        answered = states.size();
        benchmark::DoNotOptimize(answered);
    }
    // 3 when every path is decided; 2 when the agent's own stays unknown.
    state.counters["answers"] = static_cast<double>(answered);
    state.counters["processes"] = shape.processes;
    state.SetComplexityN(shape.processes);
}

// Beside one hidden process and without it: `sleep`s with a desktop's PATH.
void BM_ProcessPass(benchmark::State& state)
{
    pass(state, {static_cast<int>(state.range(0)), 0, state.range(1) != 0});
}
BENCHMARK(BM_ProcessPass)
    ->ArgNames({"processes", "hidden"})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Growth with the processes, each with a search path of 100 folders of its
// own, beside one hidden process.
void BM_ProcessPassGrowth(benchmark::State& state)
{
    pass(state, {static_cast<int>(state.range(0)), 100, true});
}
BENCHMARK(BM_ProcessPassGrowth)
    ->ArgName("processes")
    ->Arg(300)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace tovrin

int main(int argc, char** argv)
{
    // Root reads every executable: as root, the benchmark plays a user of its own.
    if (::geteuid() == 0) {
        const auto user = static_cast<uid_t>(0x50000000u + static_cast<unsigned>(::getpid()));
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
            std::fprintf(stderr, "could not become an ordinary user\n");
            return 1;
        }
    }
    ::signal(SIGCHLD, SIG_DFL);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    tovrin::world().stop();
    benchmark::Shutdown();
    return 0;
}
