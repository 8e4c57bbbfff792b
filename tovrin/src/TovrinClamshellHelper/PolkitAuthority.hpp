#pragma once
// Asks polkit whether a process may have the helper switch system sleep:
// the platform's own answer to "is this the user at the machine". The
// process is named so that polkit cannot be fooled by a reused pid: its pid,
// its start time and its user, all as the kernel reported them to us (the
// polkit of Debian 12 takes no pidfd).

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace tovrin {

struct ProcessSubject {
    pid_t pid = 0;
    // Clock ticks since boot (field 22 of /proc/<pid>/stat).
    std::uint64_t startTime = 0;
    uid_t uid = 0;
};

class PolkitAuthority {
public:
    PolkitAuthority(std::string actionId, std::chrono::milliseconds timeout);

    // True only when polkit answers, within the time-out, that `subject` is
    // authorised for the action without any interaction. A refusal, an
    // answer that asks for a password, an error and silence are all false.
    // Safe to call from several threads at once: each call has its own
    // connection to the system bus.
    bool authorizes(const ProcessSubject& subject) const;

private:
    std::string actionId_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tovrin
