#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "helpers.hpp"
#include "support/process.hpp"

namespace orvane::support::process {
namespace {

using namespace orvane::process_testing;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::string_view MARKERS[] = {"CLAUDE_PID", "CLAUDE_CODE_CHILD_SESSION"};

TEST(ProcessTable, ReadsBackAHelperWithItsFolderArgumentsAndChosenVariables) {
    TempDir dir;
    fs::create_directories(dir / "work");
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto helper = Helper::sleeper(dir, "claude",
                                  {.cwd = dir / "work",
                                   .env = std::vector<std::string>{"HOME=/nowhere", "CLAUDE_PID=4321",
                                                                   "ANTHROPIC_API_KEY=sk-secret",
                                                                   "CLAUDE_CODE_CHILD_SESSION=1", "CLAUDE_PID=99"}});
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));

    Process p(static_cast<Pid>(helper.pid()));
    ASSERT_TRUE(p.readable());
    EXPECT_EQ(p.name(), "claude");
    EXPECT_EQ(p.argv(), (std::vector<std::string>{"claude", "300"}));
    EXPECT_EQ(p.exe(), (dir / "bin" / "claude").string());
    EXPECT_EQ(p.cwd(), (dir / "work").string());
    EXPECT_EQ(p.uid(), ::getuid());
    EXPECT_EQ(p.parent_pid(), static_cast<Pid>(::getpid()));
    ASSERT_TRUE(p.start_secs());
    // Whole seconds from boot time and ticks may sit one second either side of the wall clock.
    EXPECT_GE(*p.start_secs() + 2, before);
    EXPECT_LE(*p.start_secs(), after + 1);

    // Only the named variables come back, in environment order, repeated names included.
    const auto env = p.environment(MARKERS);
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, (std::vector<std::string>{"CLAUDE_PID=4321", "CLAUDE_CODE_CHILD_SESSION=1", "CLAUDE_PID=99"}));
}

TEST(ProcessTable, StartTimeIsTheSameIntegerOnEveryRead) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "codex");
    const Pid pid = static_cast<Pid>(helper.pid());
    const auto first = Process(pid).start_secs();
    ASSERT_TRUE(first);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Process(pid).start_secs(), first);
        ProcessTable table;
        table.refresh_all();
        ASSERT_NE(table.find(pid), nullptr);
        EXPECT_EQ(table.find(pid)->start_secs(), first);
    }
    // The own process started before the helper.
    EXPECT_LE(Process(static_cast<Pid>(::getpid())).start_secs(), first);
}

TEST(ProcessTable, RefreshDropsEndedProcessesAndNeverHoldsImpossiblePids) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "pi");
    const Pid pid = static_cast<Pid>(helper.pid());
    const Pid self = static_cast<Pid>(::getpid());

    ProcessTable table;
    table.refresh_all();
    ASSERT_NE(table.find(pid), nullptr);
    ASSERT_NE(table.find(self), nullptr);
    EXPECT_TRUE(std::is_sorted(table.processes().begin(), table.processes().end(),
                               [](const Process& a, const Process& b) { return a.pid() < b.pid(); }));

    helper.kill_and_reap();
    const Pid chosen[] = {pid, 0, 2147483648u, 4294967295u, self, self};
    table.refresh(chosen);
    EXPECT_EQ(table.find(pid), nullptr);
    EXPECT_NE(table.find(self), nullptr);
    table.refresh_all();
    EXPECT_EQ(table.find(pid), nullptr);

    const auto read = read_processes(chosen);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].pid(), self);
}

TEST(ProcessTable, TablesOfOnePassShareOneReadingOfProc) {
    TempDir dir;
    auto early = Helper::sleeper(dir, "codex");
    const Pid early_pid = static_cast<Pid>(early.pid());
    std::optional<Helper> late;
    Pid late_pid = 0;
    {
        const SharedScan pass;
        ProcessTable first;
        first.refresh_all();
        ASSERT_NE(first.find(early_pid), nullptr);
        EXPECT_EQ(first.find(early_pid)->name(), "codex");

        late.emplace(Helper::sleeper(dir, "pi"));
        late_pid = static_cast<Pid>(late->pid());
        ProcessTable second;
        second.refresh_all();
        // The pass's one reading: a process started since is not listed ...
        EXPECT_EQ(second.find(late_pid), nullptr);
        // ... and what one table read is the other's without reading again.
        early.kill_and_reap();
        ASSERT_NE(second.find(early_pid), nullptr);
        EXPECT_EQ(second.find(early_pid)->name(), "codex");

        // Reading chosen processes anew does it for every table of the pass.
        const Pid chosen[] = {early_pid, late_pid};
        second.refresh(chosen);
        EXPECT_EQ(first.find(early_pid), nullptr);
        ASSERT_NE(first.find(late_pid), nullptr);
        EXPECT_EQ(first.find(late_pid)->name(), "pi");

        // Another thread is no part of the pass.
        bool seen_elsewhere = false;
        std::thread([&] {
            ProcessTable other;
            other.refresh_all();
            seen_elsewhere = other.find(late_pid) != nullptr && other.find(early_pid) == nullptr;
        }).join();
        EXPECT_TRUE(seen_elsewhere);
    }
    // Once the pass is over, every refresh reads /proc again.
    late->kill_and_reap();
    ProcessTable after;
    after.refresh_all();
    EXPECT_EQ(after.find(late_pid), nullptr);
    auto again = Helper::sleeper(dir, "claude");
    after.refresh_all();
    EXPECT_NE(after.find(static_cast<Pid>(again.pid())), nullptr);
}

TEST(ProcessTable, NameWithBlanksAndParenthesesDoesNotShiftTheOtherFields) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "a) (b 1 2");
    Process p(static_cast<Pid>(helper.pid()));
    EXPECT_EQ(p.name(), "a) (b 1 2");
    EXPECT_EQ(p.parent_pid(), static_cast<Pid>(::getpid()));
    ASSERT_TRUE(p.start_secs());
    EXPECT_GE(*p.start_secs(), Process(static_cast<Pid>(::getpid())).start_secs().value_or(UINT64_MAX));
}

TEST(ProcessTable, ArgumentsAreSplitAtNulBytesAndKeptRaw) {
    TempDir dir;
    // A shell keeps running whatever its extra arguments are; sleep would refuse the empty one and
    // end, racing the read.
    const std::vector<std::string> argv{"node \xff", "-c", "sleep 300; :", "", "300"};
    auto helper = Helper::start({.program = dir.program_copy("node", "/bin/sh"), .argv = argv, .own_group = true});
    Process p(static_cast<Pid>(helper.pid()));
    EXPECT_EQ(p.argv(), argv);
}

TEST(ProcessTable, ExecutableReplacedOnDiskReadsAsDeleted) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const auto exe_path = (dir / "bin" / "claude").string();
    fs::remove(exe_path);
    Process p(static_cast<Pid>(helper.pid()));
    ASSERT_TRUE(p.exe());
    EXPECT_EQ(*p.exe(), exe_path + " (deleted)");
    EXPECT_EQ(strip_deleted_suffix(*p.exe()), exe_path);
    EXPECT_EQ(strip_deleted_suffix(exe_path), exe_path);
}

TEST(ProcessTable, AnotherUsersProcessShowsOwnerAndHidesItsPrivateFacts) {
    if (!running_as_root()) {
        TOVRIN_NEED_MACHINE("root, to start a process of another user");
    }
    TempDir dir;
    auto mine = Helper::sleeper(dir, "claude", {.cwd = dir.path(), .env = std::vector<std::string>{"CLAUDE_PID=1"}});
    auto theirs = Helper::sleeper(dir, "codex", {.run_as = RunAs::Nobody});

    Process other(static_cast<Pid>(theirs.pid()));
    EXPECT_EQ(other.uid(), nobody_uid());
    EXPECT_EQ(other.name(), "codex");

    // Seen from user nobody, root's helper has a name, an owner and arguments, but no working
    // folder, executable or environment.
    const Pid pid = static_cast<Pid>(mine.pid());
    const int code = run_as_nobody([pid] {
        Process p(pid);
        const bool ok = p.name() == "claude" && p.uid() == 0u && p.argv().size() == 2 && !p.cwd() && !p.exe() &&
                        !p.environment(MARKERS) && p.start_secs().has_value();
        return ok ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(ProcessTable, FactsOfAnEndedProcessAreAbsent) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const Pid pid = static_cast<Pid>(helper.pid());
    helper.kill_and_reap();
    Process p(pid);
    EXPECT_FALSE(p.readable());
    EXPECT_FALSE(p.name());
    EXPECT_FALSE(p.start_secs());
    EXPECT_FALSE(p.uid());
    EXPECT_TRUE(p.argv().empty());
    EXPECT_FALSE(p.cwd());
    EXPECT_FALSE(p.environment(MARKERS));
}

// What the kernel answers for a /proc file, read here without the table; nothing when it
// cannot be opened or read, as when the process ends between the two (the read fails with
// ESRCH, which the stream reports by throwing).
std::optional<std::string> kernel_file(Pid pid, const std::string& file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

// Field 9 (flags) of the stat line, counted after the last ")" as the kernel writes it.
std::optional<std::uint64_t> kernel_flags(Pid pid) {
    const auto stat = kernel_file(pid, "stat");
    if (!stat || stat->rfind(')') == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(stat->rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 9; ++i) {
        fields >> field;
    }
    return std::stoull(field);
}

// Pids in /proc now, read here without the table.
std::vector<Pid> kernel_pids() {
    std::vector<Pid> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(static_cast<Pid>(std::stoul(name)));
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST(ProcessTable, KernelThreadsHaveNoCommandLineOrExecutableExactlyAsTheKernelSays) {
    constexpr std::uint64_t KTHREAD = 0x00200000;
    int threads = 0;
    for (const Pid pid : kernel_pids()) {
        Process process(pid);
        // The detector's order: the name (stat) first, then arguments and executable.
        if (!process.name()) {
            continue;  // ended meanwhile
        }
        const auto flags = kernel_flags(pid);
        if (!flags) {
            continue;
        }
        const bool kernel = (*flags & KTHREAD) != 0;
        EXPECT_EQ(process.kernel_thread(), kernel) << pid;
        if (!kernel) {
            continue;
        }
        ++threads;
        EXPECT_TRUE(process.argv().empty()) << pid;
        EXPECT_EQ(kernel_file(pid, "cmdline").value_or(""), "") << pid;  // nothing, or ended meanwhile
        EXPECT_FALSE(process.exe()) << pid;
        char target[256];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        EXPECT_EQ(::readlink(link.c_str(), target, sizeof target), -1) << pid;
    }
    if (threads == 0) {
        TOVRIN_NEED_MACHINE("a /proc that shows a kernel thread");
    }

    // Processes of programs still read their own command line and executable.
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    Process mine(static_cast<Pid>(helper.pid()));
    EXPECT_FALSE(mine.kernel_thread());
    EXPECT_EQ(mine.argv(), (std::vector<std::string>{"claude", "300"}));
    EXPECT_EQ(mine.exe(), (dir / "bin" / "claude").string());
}

TEST(ProcessTable, TheTableLeavesOutKernelThreadsAndKeepsEveryProgram) {
    constexpr std::uint64_t KTHREAD = 0x00200000;
    TempDir dir;
    // A zombie runs no program either, but it is no kernel thread: it stays listed, as a process
    // that has ended, without facts.
    auto zombie = Helper::sleeper(dir, "node", {.argv = {"node", "0"}});
    auto helper = Helper::sleeper(dir, "claude");
    ASSERT_TRUE(eventually([&] { return Process(static_cast<Pid>(zombie.pid())).ended(); }));

    const auto before = kernel_pids();
    ProcessTable table;
    table.refresh_all();
    const auto after = kernel_pids();
    int threads = 0;
    for (const Pid pid : before) {
        // Only what lived through the table's reading is judged.
        const auto flags = kernel_flags(pid);
        if (!flags || !std::binary_search(after.begin(), after.end(), pid)) {
            continue;
        }
        const bool kernel = (*flags & KTHREAD) != 0;
        threads += kernel ? 1 : 0;
        EXPECT_EQ(table.find(pid) == nullptr, kernel) << pid << " " << kernel_file(pid, "stat").value_or("");
    }
    ASSERT_NE(table.find(static_cast<Pid>(zombie.pid())), nullptr);
    EXPECT_TRUE(table.find(static_cast<Pid>(zombie.pid()))->ended());
    EXPECT_EQ(table.find(static_cast<Pid>(zombie.pid()))->name(), std::nullopt);
    ASSERT_NE(table.find(static_cast<Pid>(helper.pid())), nullptr);
    EXPECT_EQ(table.find(static_cast<Pid>(helper.pid()))->argv(), (std::vector<std::string>{"claude", "300"}));
    if (threads == 0) {
        TOVRIN_NEED_MACHINE("a /proc that shows a kernel thread");
    }
}

TEST(ProcessTable, TicksSinceBootBecomeEpochSecondsThroughTheBootTime) {
    const auto btime = boot_time_secs();
    ASSERT_TRUE(btime);
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    EXPECT_EQ(ticks_to_epoch_secs(0), btime);
    EXPECT_EQ(ticks_to_epoch_secs(hz * 10 + hz - 1), *btime + 10);
}

}  // namespace
}  // namespace orvane::support::process
