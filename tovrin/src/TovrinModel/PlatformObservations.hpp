#pragma once
// Which of the wanted executables a process of the current user runs. A path
// is reported as not running only when every process of the user was seen;
// after a partial view nothing is said about paths that were not found, so
// their conditions stay unknown.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrin {

// The kernel's process information, as far as the observation needs it.
class ProcessInspector {
public:
    struct Listing {
        std::vector<int> pids;
        // False when the listing may have missed processes.
        bool complete = true;
    };

    struct ExecutablePath {
        enum class Status {
            found,       // `path` holds the executable's path as the kernel reports it
            ended,       // the process is gone (or has no executable): ignore it
            unreadable,  // the process exists but its path cannot be read
        };
        Status status = Status::ended;
        std::string path;
    };

    virtual ~ProcessInspector() = default;

    // The current user's processes; none when they cannot be listed.
    virtual std::optional<Listing> userProcesses() = 0;
    virtual ExecutablePath executablePath(int pid) = 0;
};

namespace PlatformObservations {

// Keys are always members of `paths`: true when a process of the user runs
// that executable, false when the listing was complete and none was seen.
// Paths are compared as exact text, canonically equivalent sequences being
// equal; no case folding, no symbolic links resolved. Never fails.
std::map<std::string, bool> processes(const std::set<std::string>& paths, ProcessInspector& inspector);

}  // namespace PlatformObservations

}  // namespace tovrin
