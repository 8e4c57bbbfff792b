#pragma once
// Whether a process still runs, as Linux tells it. A process that has ended
// but that its parent has not collected yet (a zombie) keeps its pid, its
// folder in /proc and its answer to signal 0 until it is collected, which a
// parent that never waits (the first process of many containers) never does.
// Only its exit status is left: no program, no open files. It has ended like
// a process that is gone, and every question whether a process runs comes
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tovrin::ProcessState {

// A main thread may end before the others (pthread_exit): the process runs on
// with them, its stat showing Z and more than one thread, but its own folder
// no longer shows what all its threads share (the links exe, cwd and the
// namespaces' in ns, the files cmdline, environ and cgroup, the folder fd):
// each other thread shows them in <procRoot>/<pid>/task/<tid>.

// True when <procRoot>/<pid>/stat shows a process that has ended: state X, or
// Z with no thread but the main one left (a main thread that ended before the
// others shows Z while they run on). False when it shows a running process or
// cannot be read.
bool statShowsEnded(const std::string& procRoot, pid_t pid);

// True when <procRoot>/<pid>/stat shows a process whose main thread has ended
// while other threads run on (Z with more than one thread).
bool mainThreadEnded(const std::string& procRoot, pid_t pid);

// When the process started, in clock ticks since boot (field 22 of its stat,
// shown whatever else the process hides); none when the stat cannot be read.
std::optional<std::uint64_t> startTicks(const std::string& procRoot, pid_t pid);

// The folders that show what all threads of the process share, to be read in
// order until one shows it: <procRoot>/<pid> while its main thread runs (or its
// stat cannot be read); each other thread's <procRoot>/<pid>/task/<tid> once
// the main thread has ended and they run on; none when the process has ended.
std::vector<std::string> factFolders(const std::string& procRoot, pid_t pid);

// Whether the process runs: it answers signal 0 (or exists but may not be
// signalled), and its stat does not show it ended.
bool isRunning(pid_t pid);

// Whether the process a pidfd holds has ended, collected or not: the pidfd
// reads as ready once its last thread has ended.
bool hasEnded(int pidfd);

}  // namespace tovrin::ProcessState
