#pragma once
// Which of the wanted executables a process of the current user runs. A path
// is reported as not running only when no process of the user could be
// running it: a process whose executable cannot be read (Linux hides it for a
// non-dumpable one, such as a setgid ssh-agent) leaves unknown the paths it
// could be by the names it still shows, and every path when it shows none.

#include <cstddef>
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

    // What a process shows of itself besides its executable; each empty when
    // nothing can be read.
    struct Appearance {
        // The file name it was started by, cut by the kernel to
        // `commandNameBytes` bytes (the process may rename it).
        std::string commandName;
        // The first word of its command line (the process may rewrite it).
        std::string firstArgument;
    };

    // The kernel keeps at most this many bytes of a command name.
    static constexpr std::size_t commandNameBytes = 15;

    virtual ~ProcessInspector() = default;

    // The current user's processes; none when they cannot be listed.
    virtual std::optional<Listing> userProcesses() = 0;
    virtual ExecutablePath executablePath(int pid) = 0;
    // Asked only of a process whose executable is unreadable. Showing
    // nothing, it could be running anything.
    virtual Appearance appearance(int /*pid*/) { return {}; }
};

namespace PlatformObservations {

// Keys are always members of `paths`: true when a process of the user runs
// that executable, false when the listing was complete and no process of the
// user could be running it: none was seen, and no unreadable process shows a
// name the path's file name could have given (its first 15 bytes equal the
// command name, or it equals the first word's file name).
// Paths are compared as exact text, canonically equivalent sequences being
// equal; no case folding, no symbolic links resolved. Never fails.
std::map<std::string, bool> processes(const std::set<std::string>& paths, ProcessInspector& inspector);

}  // namespace PlatformObservations

}  // namespace tovrin
