#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

namespace orvane::support::process {
namespace {

// The flag of a kernel thread in field 9 of /proc/PID/stat (PF_KTHREAD; no header exports it).
constexpr std::uint64_t PF_KTHREAD = 0x00200000;

// /proc files report a size of 0, so they are read to their end; this only guards memory.
constexpr std::size_t MAX_PROC_FILE = 64u << 20;

int proc_dir_fd() {
    static const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

std::string proc_path(Pid pid, const char* file) {
    std::string path = std::to_string(pid);
    path += '/';
    path += file;
    return path;
}

// `rel` is a path below /proc.
int open_proc_file(const std::string& rel) {
    const int dir = proc_dir_fd();
    if (dir >= 0) {
        return ::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC);
    }
    return ::open(("/proc/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
}

// How a /proc file comes out of read().
enum class Piece : bool {
    // Made whole at open or first read (stat, status): a read that leaves room in the buffer
    // has had everything, so no second read is made to learn that the end is reached.
    Whole,
    // Copied out piece by piece (cmdline, environ): read until read() says the end.
    Streamed,
};

// Whole content of a file below /proc, or nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& rel, Piece piece = Piece::Streamed) {
    const int fd = open_proc_file(rel);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string data;
    std::size_t used = 0;
    data.resize(4096);
    for (;;) {
        if (used == data.size()) {
            if (data.size() >= MAX_PROC_FILE) {
                break;
            }
            data.resize(data.size() * 2);
        }
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        if (piece == Piece::Whole && used < data.size()) {
            break;
        }
    }
    ::close(fd);
    data.resize(used);
    return data;
}

std::optional<std::string> read_proc_file(Pid pid, const char* file, Piece piece = Piece::Streamed) {
    return read_proc_file(proc_path(pid, file), piece);
}

// The target of a link below /proc, or nothing when it cannot be read.
std::optional<std::string> read_proc_link(const std::string& rel) {
    const int dir = proc_dir_fd();
    const std::string abs = "/proc/" + rel;
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = dir >= 0 ? ::readlinkat(dir, rel.c_str(), buf.data(), buf.size())
                                   : ::readlink(abs.c_str(), buf.data(), buf.size());
        if (n < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) {
            return std::nullopt;
        }
        buf.resize(buf.size() * 2);
    }
}

// The folders below /proc of the threads of `pid` other than its main thread ("PID/task/TID"), in
// the kernel's order.
std::vector<std::string> other_thread_folders(Pid pid) {
    std::vector<std::string> folders;
    const std::string tasks = proc_path(pid, "task");
    const int dir = proc_dir_fd();
    const int fd = dir >= 0 ? ::openat(dir, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::open(("/proc/" + tasks).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return folders;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return folders;
    }
    const std::string leader = std::to_string(pid);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() < '1' || name.front() > '9' || name == leader) {
            continue;
        }
        folders.push_back(tasks + '/' + entry->d_name);
    }
    ::closedir(listing);
    return folders;
}

// The first answer `read` gives for one of `folders`, in order; nothing when none answers.
template <class Read>
auto first_shown(const std::vector<std::string>& folders, Read read) -> decltype(read(std::string())) {
    for (const auto& folder : folders) {
        if (auto answer = read(folder)) {
            return answer;
        }
    }
    return std::nullopt;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

long clock_ticks() {
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

std::optional<std::uint64_t> read_boot_time() {
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // "btime" sits after one line per processor; read everything.
    std::string data;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view rest(data);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        constexpr std::string_view key = "btime ";
        if (line.starts_with(key)) {
            std::string_view value = line.substr(key.size());
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return parse_decimal<std::uint64_t>(value);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> boot_time_secs() {
    static const std::optional<std::uint64_t> btime = read_boot_time();
    return btime;
}

std::optional<std::uint64_t> ticks_to_epoch_secs(std::uint64_t ticks_since_boot) {
    const auto btime = boot_time_secs();
    if (!btime) {
        return std::nullopt;
    }
    const std::uint64_t secs = ticks_since_boot / static_cast<std::uint64_t>(clock_ticks());
    if (secs > UINT64_MAX - *btime) {
        return std::nullopt;
    }
    return *btime + secs;
}

std::string_view strip_deleted_suffix(std::string_view exe) {
    constexpr std::string_view suffix = " (deleted)";
    if (exe.ends_with(suffix)) {
        exe.remove_suffix(suffix.size());
    }
    return exe;
}

// ---- Process ---------------------------------------------------------------------------------

void Process::read_stat() {
    if (stat_read_) {
        return;
    }
    stat_read_ = true;
    const auto data = read_proc_file(pid_, "stat", Piece::Whole);
    if (!data) {
        return;
    }
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the fields are
    // counted from the last ")".
    const std::string_view text(*data);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return;
    }
    name_ = std::string(text.substr(open + 1, close - open - 1));

    std::string_view rest = text.substr(close + 1);
    // Fields after the name: index 0 is field 3 (state), 1 is field 4 (ppid), 4 is field 7
    // (tty_nr), 6 is field 9 (flags), 17 is field 20 (threads), 19 is field 22 (start time).
    std::string_view state;
    std::optional<std::uint64_t> threads;
    std::size_t index = 0;
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) {
            rest.remove_prefix(1);
        }
        const auto end = rest.find_first_of(" \n");
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (field.empty()) {
            break;
        }
        if (index == 0) {
            state = field;
        } else if (index == 1) {
            if (auto v = parse_decimal<std::int64_t>(field); v && *v >= 0 && *v <= INT32_MAX) {
                ppid_ = static_cast<Pid>(*v);
            }
        } else if (index == 4) {
            if (auto v = parse_decimal<std::int64_t>(field); v && *v >= 0 && *v <= UINT32_MAX) {
                tty_nr_ = static_cast<std::uint32_t>(*v);
            }
        } else if (index == 6) {
            if (auto v = parse_decimal<std::uint64_t>(field)) {
                kernel_thread_ = (*v & PF_KTHREAD) != 0;
            }
        } else if (index == 17) {
            threads = parse_decimal<std::uint64_t>(field);
        } else if (index == 19) {
            start_ticks_ = parse_decimal<std::uint64_t>(field);
            break;
        }
        ++index;
    }
    // Z (zombie) and X (dead): ended, only its exit status is left. A thread-group leader that
    // ended before its other threads shows Z too, while they run: the process lives on with
    // them, so Z counts as ended only with at most the leader left.
    if (state == "X" || (state == "Z" && (!threads || *threads <= 1))) {
        *this = Process(pid_);
        stat_read_ = true;
        ended_ = true;
    } else if (state == "Z") {
        leader_ended_ = true;
    }
}

std::vector<std::string> Process::fact_folders() {
    read_stat();
    if (ended_) {
        return {};
    }
    if (leader_ended_) {
        return other_thread_folders(pid_);
    }
    return {std::to_string(pid_)};
}

void Process::read_status() {
    if (status_read_) {
        return;
    }
    status_read_ = true;
    const auto data = read_proc_file(pid_, "status", Piece::Whole);
    if (!data) {
        return;
    }
    std::string_view rest(*data);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        constexpr std::string_view key = "Uid:";
        if (!line.starts_with(key)) {
            continue;
        }
        // "Uid:\treal\teffective\tsaved\tfilesystem"
        std::string_view values = line.substr(key.size());
        while (!values.empty() && (values.front() == '\t' || values.front() == ' ')) {
            values.remove_prefix(1);
        }
        const auto end = values.find_first_of("\t ");
        uid_ = parse_decimal<std::uint32_t>(values.substr(0, end));
        return;
    }
}

bool Process::readable() {
    read_stat();
    return name_.has_value();
}

bool Process::ended() {
    read_stat();
    return ended_;
}

bool Process::leader_ended() {
    read_stat();
    return leader_ended_;
}

bool Process::kernel_thread() {
    read_stat();
    return kernel_thread_;
}

const std::optional<std::string>& Process::name() {
    read_stat();
    return name_;
}

std::optional<Pid> Process::parent_pid() {
    read_stat();
    return ppid_;
}

std::optional<std::uint32_t> Process::tty_nr() {
    read_stat();
    return tty_nr_;
}

std::optional<std::uint64_t> Process::start_secs() {
    read_stat();
    if (!start_ticks_) {
        return std::nullopt;
    }
    return ticks_to_epoch_secs(*start_ticks_);
}

std::optional<std::uint32_t> Process::uid() {
    read_status();
    return uid_;
}

const std::vector<std::string>& Process::argv() {
    if (argv_read_) {
        return argv_;
    }
    argv_read_ = true;
    // A kernel thread has no command line: the kernel would answer with nothing.
    if (kernel_thread()) {
        return argv_;
    }
    // Empty from a thread that is ending (its memory already gone): another thread may show it.
    const auto data = first_shown(fact_folders(), [](const std::string& folder) -> std::optional<std::string> {
        auto line = read_proc_file(folder + "/cmdline");
        return line && !line->empty() ? line : std::nullopt;
    });
    if (!data) {
        return argv_;
    }
    std::string_view rest(*data);
    // Arguments end in NUL; a program that rewrote its command line may leave the last one
    // without it.
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        argv_.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nul + 1);
    }
    return argv_;
}

const std::optional<std::string>& Process::exe() {
    if (!exe_read_) {
        exe_read_ = true;
        // Nor an executable: the link cannot be read.
        if (!kernel_thread()) {
            exe_ = first_shown(fact_folders(), [](const std::string& folder) { return read_proc_link(folder + "/exe"); });
        }
    }
    return exe_;
}

const std::optional<std::string>& Process::cwd() {
    if (!cwd_read_) {
        cwd_read_ = true;
        cwd_ = first_shown(fact_folders(), [](const std::string& folder) { return read_proc_link(folder + "/cwd"); });
    }
    return cwd_;
}

std::optional<std::vector<std::string>> Process::environment(std::span<const std::string_view> names) {
    auto data = first_shown(fact_folders(), [](const std::string& folder) -> std::optional<std::string> {
        auto environ = read_proc_file(folder + "/environ");
        return environ && !environ->empty() ? environ : std::nullopt;
    });
    if (!data) {
        return std::nullopt;
    }
    std::vector<std::string> kept;
    std::string_view rest(*data);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        const std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = entry.substr(0, eq);
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            kept.emplace_back(entry);
        }
    }
    // The rest of the environment is not ours to keep, not even in freed memory.
    ::explicit_bzero(data->data(), data->size());
    return kept;
}

bool is_running(Pid pid) {
    if (pid == 0 || pid > static_cast<Pid>(INT32_MAX)) {
        return false;
    }
    const auto signalled = [pid] { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; };
    if (!signalled()) {
        return false;
    }
    // Signal 0 reaches a zombie as it reaches a live process; stat tells them apart.
    Process process(pid);
    if (process.readable()) {
        return true;
    }
    if (process.ended()) {
        return false;
    }
    // No stat to read: collected since (signal 0 now fails), or hidden from this user (/proc
    // mounted with hidepid), where signal 0 is all there is to go by.
    return signalled();
}

// ---- table -------------------------------------------------------------------------------------

std::vector<Pid> list_pids() {
    std::vector<Pid> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() < '1' || name.front() > '9') {
            continue;
        }
        if (auto pid = parse_decimal<Pid>(name)) {
            pids.push_back(*pid);
        }
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

namespace {

thread_local SharedScan* current_scan = nullptr;

// Kernel threads are most of a machine's table and never run a program, so a scan leaves them
// out without reading their stat: they are the children of kthreadd, pid 2, which one read of its
// "children" file names. The few programs the kernel starts itself (module loading, core-dump
// handlers) are its children too; none is an agent or an agent's parent. In a pid namespace pid
// 2 is an ordinary process, and without that file nothing is known: all are then read.
std::vector<Pid> kernel_threads() {
    constexpr Pid KTHREADD = 2;
    std::vector<Pid> pids;
    if (!Process(KTHREADD).kernel_thread()) {
        return pids;
    }
    pids.push_back(KTHREADD);
    const auto children = read_proc_file(KTHREADD, "task/2/children");
    std::string_view rest = children ? std::string_view(*children) : std::string_view{};
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        if (auto pid = parse_decimal<Pid>(rest.substr(0, end))) {
            pids.push_back(*pid);
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::shared_ptr<std::vector<Process>> read_all() {
    auto processes = std::make_shared<std::vector<Process>>();
    const auto pids = list_pids();
    // After the listing: a pid named here was a kernel thread when or after it was listed.
    const auto left_out = kernel_threads();
    processes->reserve(pids.size() - std::min(pids.size(), left_out.size()));
    for (const Pid pid : pids) {
        if (!std::binary_search(left_out.begin(), left_out.end(), pid)) {
            processes->emplace_back(pid);
        }
    }
    return processes;
}

}  // namespace

SharedScan::SharedScan() : outer_(current_scan) { current_scan = this; }

SharedScan::~SharedScan() { current_scan = outer_; }

void ProcessTable::refresh_all() {
    if (current_scan == nullptr) {
        processes_ = read_all();
        return;
    }
    if (!current_scan->processes_) {
        current_scan->processes_ = read_all();
    }
    processes_ = current_scan->processes_;
}

void ProcessTable::refresh(std::span<const Pid> pids) {
    auto& processes = *processes_;
    for (const Pid pid : pids) {
        const auto it = std::lower_bound(processes.begin(), processes.end(), pid,
                                         [](const Process& p, Pid value) { return p.pid() < value; });
        const bool present = it != processes.end() && it->pid() == pid;
        Process fresh(pid);
        const bool exists = pid != 0 && pid <= static_cast<Pid>(INT32_MAX) && fresh.readable();
        if (present && exists) {
            *it = std::move(fresh);
        } else if (present) {
            processes.erase(it);
        } else if (exists) {
            processes.insert(it, std::move(fresh));
        }
    }
}

Process* ProcessTable::find(Pid pid) {
    auto& processes = *processes_;
    const auto it = std::lower_bound(processes.begin(), processes.end(), pid,
                                     [](const Process& p, Pid value) { return p.pid() < value; });
    return it != processes.end() && it->pid() == pid ? &*it : nullptr;
}

std::vector<Process> read_processes(std::span<const Pid> pids) {
    ProcessTable table;
    table.refresh(pids);
    return std::move(table.processes());
}

}  // namespace orvane::support::process
