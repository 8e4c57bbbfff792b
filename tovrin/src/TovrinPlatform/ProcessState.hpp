#pragma once
// Whether a process still runs, as Linux tells it. A process that has ended
// but that its parent has not collected yet (a zombie) keeps its pid, its
// folder in /proc and its answer to signal 0 until it is collected, which a
// parent that never waits (the first process of many containers) never does.
// Only its exit status is left: no program, no open files. It has ended like
// a process that is gone, and every question whether a process runs comes
// here.

#include <string>

#include <sys/types.h>

namespace tovrin::ProcessState {

// True when <procRoot>/<pid>/stat shows a process that has ended: state X, or
// Z with no thread but the main one left (a main thread that ended before the
// others shows Z while they run on). False when it shows a running process or
// cannot be read.
bool statShowsEnded(const std::string& procRoot, pid_t pid);

// Whether the process runs: it answers signal 0 (or exists but may not be
// signalled), and its stat does not show it ended.
bool isRunning(pid_t pid);

// Whether the process a pidfd holds has ended, collected or not: the pidfd
// reads as ready once its last thread has ended.
bool hasEnded(int pidfd);

}  // namespace tovrin::ProcessState
