// Whether a process runs, over real processes: a live one, one that has
// ended but that this test (its parent) has not collected (a zombie), one
// collected, and one whose main thread ended while another runs on.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TovrinPlatform/ProcessState.hpp"

namespace tovrin::process_state_tests {
namespace {

// Field 3 (state) and field 20 (threads) of a process's stat.
std::pair<char, int> stateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name in field 2 stands in parentheses and may itself hold spaces or a ')', so
    // fields are counted from the last ')'. In "7 (a) b) Z 1" that leaves "Z 1", two characters
    // past it.
    const auto close = text.rfind(')');
    // A process that is gone gives an empty text, and {'\0', 0} matches no state the tests wait
    // for.
    if (close == std::string::npos || close + 2 >= text.size()) return {'\0', 0};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    char state = '\0';
    int threads = 0;
    // The count starts at 3 because the cut text begins with the state. A line with fewer fields
    // leaves threads at 0.
    for (int number = 3; number <= 20 && fields >> field; ++number) {
        if (number == 3) state = field[0];
        if (number == 20) threads = std::stoi(field);
    }
    return {state, threads};
}

// The condition is asked before the clock, so one that comes true during the last sleep still
// counts. It is asked every 2 ms, for about 10 seconds at the longest.
bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A child of this test; killed and collected at the end.
class Child {
public:
    explicit Child(std::function<void()> body)
    {
        pid_ = ::fork();
        // The copy leaves by _exit once the body returns, so it never goes on into the rest of the
        // test run or runs the parent's exit handlers.
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    ~Child()
    {
        if (pidfd_ >= 0) ::close(pidfd_);
        // After collect() or a failed fork pid_ is -1, which kill would take as every process it
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd()
    {
        // Opened at the first call and kept, so it has to be asked for before collect() sets pid_
        // to -1.
        if (pidfd_ < 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        return pidfd_;
    }
    // This waits without killing, so it suits only a body that ends by itself; after sleepLong it
    // would block.
    void collect()
    {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

void sleepLong() { ::pause(); }

TEST(ProcessState, AZombieHasEndedForEveryQuestion)
{
    struct Question {
        const char* what;
        std::function<bool(Child&)> runs;
    };
    const std::vector<Question> questions{
        {"stat", [](Child& c) { return !ProcessState::statShowsEnded("/proc", c.pid()); }},
        {"signal 0 and stat", [](Child& c) { return ProcessState::isRunning(c.pid()); }},
        {"pidfd", [](Child& c) { return !ProcessState::hasEnded(c.pidfd()); }},
    };
    for (const auto& question : questions) {
        SCOPED_TRACE(question.what);
        Child child(sleepLong);
        ASSERT_GT(child.pid(), 0);
        EXPECT_TRUE(question.runs(child)) << "while it runs";
        ASSERT_GE(child.pidfd(), 0);
        ::kill(child.pid(), SIGKILL);
        // The kill takes effect a little later. Since nothing collects the child here, it then
        // stays in state Z until the destructor.
        ASSERT_TRUE(waitFor([&] { return stateOf(child.pid()).first == 'Z'; }));
        EXPECT_FALSE(question.runs(child)) << "ended, not collected";
    }
}

TEST(ProcessState, AProcessWhoseMainThreadEndedRunsWhileAnotherThreadDoes)
{
    Child child([] {
        pthread_t thread;
        pthread_create(&thread, nullptr, [](void*) -> void* {
            ::pause();
            return nullptr;
        }, nullptr);
        // The main thread alone ends, without unwinding through the test's frames.
        ::syscall(SYS_exit, 0);
    });
    ASSERT_GT(child.pid(), 0);
    // The ended main thread is still counted, so 2 means that one and the paused one. State Z
    // alone would look the same as a wholly ended process.
    ASSERT_TRUE(waitFor([&] { return stateOf(child.pid()) == std::pair<char, int>{'Z', 2}; }));
    EXPECT_FALSE(ProcessState::statShowsEnded("/proc", child.pid()));
    EXPECT_TRUE(ProcessState::isRunning(child.pid()));
    EXPECT_FALSE(ProcessState::hasEnded(child.pidfd()));
}

TEST(ProcessState, CollectedAndImpossibleProcessesDoNotRun)
{
    Child child([] {});
    // Both are taken before collect(), which forgets the pid; the descriptor still refers to this
    // process afterwards.
    const pid_t pid = child.pid();
    const int pidfd = child.pidfd();
    child.collect();
    EXPECT_FALSE(ProcessState::isRunning(pid));
    EXPECT_TRUE(ProcessState::hasEnded(pidfd));
    // To kill, 0 names the caller's own process group and -1 every process it may signal, so
    // signal 0 alone could succeed for either.
    EXPECT_FALSE(ProcessState::isRunning(0));
    EXPECT_FALSE(ProcessState::isRunning(-1));
    EXPECT_TRUE(ProcessState::hasEnded(-1));
    // An unreadable stat says nothing of its own.
    EXPECT_FALSE(ProcessState::statShowsEnded("/nonexistent", ::getpid()));
    EXPECT_TRUE(ProcessState::isRunning(::getpid()));
}

}  // namespace
}  // namespace tovrin::process_state_tests
