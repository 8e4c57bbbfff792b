#pragma once
// The process table as /proc shows it. Every fact is read on first use and kept for the life
// of the `Process` value, so a scan pays only for the fields it looks at.
//
// A process that has ended but that its parent has not collected yet (a zombie: state Z or X in
// stat) keeps its pid, its /proc folder and its answer to signal 0 until it is collected, which a
// parent that never waits (the first process of many containers) never does. The kernel keeps
// only its exit status: no program, working folder, arguments or open files. Here it has ended,
// like a process that is gone, in every answer.
//
// A main thread may end before the others (pthread_exit): the process runs on with them, and its
// stat shows Z and more than one thread. Its own folder then no longer shows what all its threads
// share: the links exe and cwd cannot be read, cmdline is empty, environ fails and fd is an empty
// folder. Each other thread shows them all in /proc/PID/task/TID, and they are read there; name,
// parent, start, terminal and owner stay in the main thread's stat and status.
//
// Environments of other programs hold secrets (API keys): only the variables a caller names
// are ever kept, and nothing of an environment is logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::support::process {

using Pid = std::uint32_t;

// Seconds since the Unix epoch at which the system booted ("btime" of /proc/stat), read once
// per run so that start times computed from it are the same integer on every call.
std::optional<std::uint64_t> boot_time_secs();

// Clock ticks since boot (the unit of /proc/PID/stat field 22) as whole seconds since the
// epoch; absent when the boot time cannot be read.
std::optional<std::uint64_t> ticks_to_epoch_secs(std::uint64_t ticks_since_boot);

// The link target of /proc/PID/exe names a replaced or removed file with " (deleted)" after
// it; callers that compare file names take it off with this.
std::string_view strip_deleted_suffix(std::string_view exe);

// Whether a process with this pid runs now, whether or not the caller may signal it; a zombie
// does not. Pid 0 and pids above the signed 32-bit range (which kill would read as process
// groups) never run. Every question "is this process still there" goes through here.
bool is_running(Pid pid);

class Process {
public:
    explicit Process(Pid pid) : pid_(pid) {}

    Pid pid() const { return pid_; }

    // The kernel's name of the process (comm, at most 15 bytes, raw). Absent when the process
    // has ended (a zombie too) or cannot be read; so is every fact below that stat gives.
    const std::optional<std::string>& name();
    std::optional<Pid> parent_pid();
    // Start in whole seconds since the epoch: boot time plus field 22 in whole seconds.
    std::optional<std::uint64_t> start_secs();
    // Controlling terminal as the kernel encodes it (stat field 7); 0 for none.
    std::optional<std::uint32_t> tty_nr();
    // Real user id of the owner.
    std::optional<std::uint32_t> uid();
    // The command line split at NUL bytes, raw. Empty when it cannot be read (also for kernel
    // threads and processes that have ended).
    const std::vector<std::string>& argv();
    // Executable path as the kernel reports it (may end in " (deleted)"); absent when unreadable.
    const std::optional<std::string>& exe();
    // Working folder; absent when unreadable (another user's process, an ended one).
    const std::optional<std::string>& cwd();
    // The entries "NAME=value" of the environment whose name is one of `names`, in the order
    // the environment holds them. Not kept: every call reads again. Absent when unreadable.
    std::optional<std::vector<std::string>> environment(std::span<const std::string_view> names);

    // The folders below /proc that show the facts all threads share (program, working folder,
    // arguments, environment, open files), to be read in order until one shows the fact: "PID"
    // while the main thread runs; each other thread's "PID/task/TID" once the main thread has
    // ended and they run on; none when the process has ended.
    std::vector<std::string> fact_folders();

    // True when /proc/PID/stat could be read and did not show an ended process, i.e. the process
    // ran when first asked.
    bool readable();
    // True when stat, when first asked, showed a process that has ended but is not collected yet.
    bool ended();
    // True when stat says this is a kernel thread (no command line, no executable).
    bool kernel_thread();
    // True when stat, when first asked, showed a process whose main thread has ended while other
    // threads run on: it runs (it is readable), and its shared facts are read through them.
    bool leader_ended();

private:
    void read_stat();
    void read_status();

    Pid pid_;
    bool stat_read_ = false;
    bool status_read_ = false;
    bool argv_read_ = false;
    bool exe_read_ = false;
    bool cwd_read_ = false;
    // From stat: a kernel thread has neither command line nor executable, so neither is read.
    bool kernel_thread_ = false;
    bool ended_ = false;
    bool leader_ended_ = false;
    std::optional<std::string> name_;
    std::optional<Pid> ppid_;
    std::optional<std::uint64_t> start_ticks_;
    std::optional<std::uint32_t> tty_nr_;
    std::optional<std::uint32_t> uid_;
    std::vector<std::string> argv_;
    std::optional<std::string> exe_;
    std::optional<std::string> cwd_;
};

// Pids of all processes (thread-group leaders), kernel threads included, ascending.
std::vector<Pid> list_pids();

// One reading of the process table for a whole detection pass. While one lives on a thread,
// the first ProcessTable::refresh_all on that thread lists /proc and every later one shares that
// list, facts read by one scanner included, so each /proc/PID file is read once per pass however
// many sources look for their agents. Other threads are not affected. Scopes may nest; the
// innermost one counts.
class SharedScan {
public:
    SharedScan();
    ~SharedScan();
    SharedScan(const SharedScan&) = delete;
    SharedScan& operator=(const SharedScan&) = delete;

private:
    friend class ProcessTable;
    std::shared_ptr<std::vector<Process>> processes_;
    SharedScan* outer_;
};

// A reader kept between scans. Refreshing drops what was read before, so facts are never older
// than the last refresh (or, inside a SharedScan, than the pass's one reading).
class ProcessTable {
public:
    // Every process that exists now; ended ones are gone, and so are kernel threads (and the
    // programs the kernel starts itself), which no scan looks for. A zombie may still be listed
    // but shows no facts: its name is absent.
    void refresh_all();
    // For each given pid: read anew when the process runs, removed when it does not (a zombie
    // is removed). Other entries are kept as they are. Pids above the signed 32-bit range never
    // exist.
    void refresh(std::span<const Pid> pids);

    // Ascending pid order.
    std::vector<Process>& processes() { return *processes_; }
    Process* find(Pid pid);
    bool empty() const { return processes_->empty(); }
    std::size_t size() const { return processes_->size(); }

private:
    // Shared with the other tables of a SharedScan; `refresh` reads chosen processes anew for
    // all of them.
    std::shared_ptr<std::vector<Process>> processes_ = std::make_shared<std::vector<Process>>();
};

// The given pids that have a running process now, ascending, each once.
std::vector<Process> read_processes(std::span<const Pid> pids);

}  // namespace orvane::support::process
